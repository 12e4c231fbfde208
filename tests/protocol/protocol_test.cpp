/*
 * Pins the JSON text of the messages between worker and hub and checks that it decodes back to
 * equal records. Worker records go through roundTrip, which encodes, compares the text, opens the
 * envelope and decodes its data. The other tests start from hand-written JSON or compare one
 * record's dump, so they also cover refused input, defaults and left-out fields. The expected
 * strings are exact: field order and the choice between omitting and writing an empty value are
 * part of what is tested.
 */
#include <gtest/gtest.h>

#include "protocol/protocol.hpp"
#include "support/json.hpp"

using namespace brisvane;
using namespace brisvane::protocol;

namespace {

// The text is compared before anything is decoded, so a renamed or reordered field shows even when
// encoder and decoder still agree with each other. The decoded record is returned for checks on
// single fields.
template <class T>
T roundTrip(const std::string& type, const T& v, const std::string& wantMessage) {
  std::string msg = Encode(type, v);
  EXPECT_EQ(msg, wantMessage);
  auto env = decodeEnvelope(msg);
  EXPECT_TRUE(env);
  EXPECT_EQ(env->type, type);
  auto back = decode<T>(env->data);
  EXPECT_TRUE(back) << back.error().msg;
  return *back;
}

TEST(Messages, WorkerToHubRecords) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: an id passing through one would come
  // back as 9007199254740992.
  auto p = roundTrip("progress", Progress{9007199254740993LL, 40, "download"},
                     R"({"type":"progress","data":{"id":9007199254740993,"pct":40,"step":"download"}})");
  EXPECT_EQ(p.id, 9007199254740993LL);
  // A pct of 0 is still written, while an empty step is left out.
  roundTrip("progress", Progress{1, 0, ""}, R"({"type":"progress","data":{"id":1,"pct":0}})");
  roundTrip("partial", Partial{2, "Il était"}, R"({"type":"partial","data":{"id":2,"text":"Il était"}})");
  roundTrip("done", Done{3, "réponse"}, R"({"type":"done","data":{"id":3,"text":"réponse"}})");
  roundTrip("failed", Failed{4, "client occupé", true},
            R"({"type":"failed","data":{"id":4,"error":"client occupé","retry":true}})");
  // A file job's result travels as JSON inside a text.
  std::string files = support::dumpJson(toJson(FilesResult{{11, 12}}));
  auto d = roundTrip("done", Done{5, files}, R"({"type":"done","data":{"id":5,"text":"{\"files\":[11,12]}"}})");
  // The second decode, this time of the text itself; the first one only removed the escaping.
  EXPECT_EQ(decode<FilesResult>(d.text)->files, (std::vector<std::int64_t>{11, 12}));
  // Without a record the envelope has no data key at all, not an empty object.
  EXPECT_EQ(Encode("allow"), R"({"type":"allow"})");
}

TEST(Messages, HubToWorkerRecords) {
  auto env = decodeEnvelope(
      R"({"type":"job","data":{"id":7,"capability":"text","params":{"model":"qwen3:4b","prompt":"Salut","schema":{"type":"object"}},"by":"Ann","mine":true,"extra":1}})");
  ASSERT_TRUE(env);
  auto job = decode<Job>(env->data);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, 7);
  EXPECT_EQ(job->by, "Ann");
  EXPECT_TRUE(job->mine);
  // The params stay undecoded inside the job and need a decode of their own, into the record that
  // fits the capability.
  auto tp = decode<TextParams>(job->params);
  ASSERT_TRUE(tp);
  EXPECT_EQ(tp->model, "qwen3:4b");
  EXPECT_EQ(tp->schema, R"({"type":"object"})");
  // The unknown "extra" is dropped, and the schema, held as text in TextParams, goes out as a
  // nested object, not as a quoted string.
  EXPECT_EQ(support::dumpJson(toJson(*job)),
            R"({"id":7,"capability":"text","params":{"model":"qwen3:4b","prompt":"Salut","schema":{"type":"object"}},"by":"Ann","mine":true})");

  // One field of the wrong type fails the whole strict decode, as does an array where an object is
  // expected.
  EXPECT_FALSE(decode<Job>(R"({"id":"seven"})"));
  EXPECT_FALSE(decode<JobRef>("[1]"));
  EXPECT_FALSE(decodeEnvelope("not json"));
  EXPECT_FALSE(decodeEnvelope("[]"));
  EXPECT_FALSE(decodeEnvelope(R"({"type": 5})"));
  // Welcome and bye keep what decodes.
  auto w = decodeLenient<Welcome>(R"({"worker_id":"x","owner":"Ann","latest_version":"1.4.0"})");
  // The worker_id is text where a number belongs, so it stays 0 without costing the owner and
  // version next to it.
  EXPECT_EQ(w, (Welcome{0, "Ann", "1.4.0", ""}));
  EXPECT_EQ(decodeLenient<Bye>("").reason, "");
  EXPECT_EQ(decodeLenient<Bye>(R"({"reason":"revoked"})").reason, "revoked");
}

TEST(Messages, HelloAndLimits) {
  Hello h;
  h.protocol = 1;
  h.version = "dev";
  h.os = "linux";
  h.name = "pc";
  h.visibility = {};
  h.policy = "public";
  h.max_jobs = 1;
  EXPECT_EQ(h.Limits(), (TextLimits{4096, 4096, 170}));
  h.text_limits = TextLimits{0, 1, 2};
  // A zero in one limit discards the whole set: the 1 and 2 beside it are not kept, and all three
  // defaults apply.
  EXPECT_EQ(h.Limits(), (TextLimits{4096, 4096, 170}));
  h.text_limits = TextLimits{8192, 2048, 600};
  EXPECT_EQ(h.Limits(), (TextLimits{8192, 2048, 600}));
  // The sizes are given b first and come out a first, sorted by key, while the models list keeps
  // its order b, a.
  Capability text{"text", true, true, {"b", "a"}, {"a"}, {{"b", 2}, {"a", 1}}, {}};
  h.capabilities = {text};
  h.gpus = {{"RTX", 12282, 512}};
  std::string msg = Encode("hello", h);
  EXPECT_EQ(msg,
            R"({"type":"hello","data":{"protocol":1,"version":"dev","os":"linux","name":"pc","ready":false,"reason":"",)"
            R"("gpus":[{"name":"RTX","memory_total_mb":12282,"memory_used_mb":512}],)"
            R"("capabilities":[{"id":"text","available":true,"lent":true,"models":["b","a"],"loaded":["a"],"sizes":{"a":1,"b":2}}],)"
            R"("visibility":{"owner":true,"gpu":true,"models":false,"state":true},"policy":"public","max_jobs":1,)"
            R"("text_limits":{"max_ctx":8192,"max_tokens":2048,"max_seconds":600}}})");
  auto back = decode<Hello>(decodeEnvelope(msg)->data);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

TEST(Messages, JobParameterRecords) {
  Object3DParams o{"/api/worker/files/1", "", 20000, 2, 42, {{"/api/worker/files/2", "back"}}, false, "", "trellis2", ""};
  EXPECT_EQ(support::dumpJson(toJson(o)),
            R"({"input":"/api/worker/files/1","faces":20000,"candidates":2,"seed":42,"views":[{"input":"/api/worker/files/2","side":"back"}],"engine":"trellis2"})");
  // The fields left out above must decode to the same empty values, or the records would differ.
  EXPECT_EQ(*decode<Object3DParams>(support::dumpJson(toJson(o))), o);
  TextureParams t{"sdxl.safetensors", "cobbles", "floor", "painted", "", 1024, 2, true, std::nullopt};
  EXPECT_EQ(support::dumpJson(toJson(t)),
            R"({"model":"sdxl.safetensors","prompt":"cobbles","kind":"floor","style":"painted","size":1024,"count":2,"seamless":true})");
  auto seeded = decode<TextureParams>(R"({"seed": 0})");
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->seed, 0);  // a zero seed is present, not absent
  // This seed is also beyond what a double holds exactly: it would be rounded to
  // 18446744073709552.
  AudioParams a{"rain", "", "loop", 12.5, "", 18446744073709551LL};
  EXPECT_EQ(*decode<AudioParams>(support::dumpJson(toJson(a))), a);
  RetextureParams r{"/api/worker/files/3", "", "m", "p", "s", std::nullopt};
  EXPECT_EQ(*decode<RetextureParams>(support::dumpJson(toJson(r))), r);
  EXPECT_EQ(support::dumpJson(toJson(BgRemovalParams{"/api/worker/files/4", ""})), R"({"input":"/api/worker/files/4"})");
}

}  // namespace
