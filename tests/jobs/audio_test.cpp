/*
 * Checks the audio job from its raw JSON parameters to the uploaded MP3. ParseAudio, AudioModel
 * and AudioGraph are called directly, while the job tests run against a world with a fake site and
 * a fake ComfyUI that record graphs, uploads and progress. Outcomes, served files and the encoder
 * list are set before the run, because the job meets them on its way. Refused parameters are
 * expected to be final; a missing model or a ComfyUI failure is expected to be retryable.
 */
#include <gtest/gtest.h>

#include "comfy_world.hpp"
#include "jobs/audio.hpp"

using namespace brisvane;
using jobtest::canonical;
using jobtest::ComfyWorld;

namespace {

const std::string kSfx = "stable_audio_small_sfx.safetensors";
const std::string kMedium = "stable_audio_medium.safetensors";
const std::string kEncoder = "t5gemma_2b.safetensors";

// The cases sit on both sides of each limit: sfx takes 30 s but not 30.5, music takes 120, a loop
// takes 1 but not 121. Texts are measured after trimming, so 600 letters between spaces pass. The
// kind is case-sensitive, and the duration is printed with one decimal, 121 becoming "121.0".
TEST(ParseAudio, RulesInOrder) {
  std::string accented;
  // In UTF-8 an "é" is two bytes, so this prompt has 600 characters but 1200 bytes. Its acceptance
  // shows that the limit counts characters.
  for (int i = 0; i < 600; ++i) accented += "é";
  struct Case {
    std::string raw;
    std::string msg;  // empty: accepted
  } cases[] = {
      {"{", "paramètres de son illisibles"},
      {R"({"prompt":"pluie","kind":"sfx","seconds":"long"})", "paramètres de son illisibles"},
      {R"({"prompt":"  ","kind":"sfx","seconds":3})", "description du son absente ou trop longue"},
      {R"({"prompt":")" + std::string(601, 'p') + R"(","kind":"sfx","seconds":3})",
       "description du son absente ou trop longue"},
      {R"({"prompt":")" + accented + R"(","kind":"sfx","seconds":3})", ""},
      {R"({"prompt":"pluie","negative":")" + std::string(601, 'n') + R"(","kind":"sfx","seconds":3})",
       "« sans » trop long"},
      {R"({"prompt":"pluie","negative":"  )" + std::string(600, 'n') + R"(  ","kind":"sfx","seconds":3})", ""},
      {R"({"prompt":"pluie","kind":"Music","seconds":3})", "sorte de son inconnue : Music"},
      {R"({"prompt":"pluie","kind":"","seconds":3})", "sorte de son inconnue : "},
      {R"({"prompt":"pluie","kind":"sfx","seconds":30})", ""},
      {R"({"prompt":"pluie","kind":"sfx","seconds":30.5})", "durée hors des bornes : 30.5 s"},
      {R"({"prompt":"pluie","kind":"music","seconds":0.5})", "durée hors des bornes : 0.5 s"},
      {R"({"prompt":"pluie","kind":"music","seconds":120})", ""},
      {R"({"prompt":"pluie","kind":"loop","seconds":121})", "durée hors des bornes : 121.0 s"},
      {R"({"prompt":"pluie","kind":"loop","seconds":1})", ""},
      // The first failing rule wins.
      {R"({"prompt":"","kind":"Music","seconds":0})", "description du son absente ou trop longue"},
  };
  for (const auto& c : cases) {
    auto r = jobs::ParseAudio(c.raw);
    if (c.msg.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.raw.substr(0, 100) << " -> " << r.error().msg;
      continue;
    }
    ASSERT_FALSE(r) << c.raw.substr(0, 100);
    EXPECT_EQ(r.error().msg, c.msg);
    EXPECT_FALSE(jobs::Retryable(r.error())) << c.msg;
  }
}

// Music prefers the medium model even when it is listed second, while sfx and loop take the small
// one. A lone model serves whatever the kind, the name comes back spelled as it was lent, and an
// empty list gives an empty string.
TEST(AudioModel, PreferenceByKind) {
  struct Case {
    std::vector<std::string> list;
    const char* sort;
    std::string want;
  } cases[] = {
      {{kSfx, kMedium}, "music", kMedium},
      {{kSfx, kMedium}, "sfx", kSfx},
      {{kSfx, kMedium}, "loop", kSfx},
      {{"Stable_Audio_SMALL_MUSIC.safetensors", kSfx}, "music", "Stable_Audio_SMALL_MUSIC.safetensors"},
      {{"stable_audio_open_1.0.safetensors"}, "music", "stable_audio_open_1.0.safetensors"},
      {{"stable_audio_open_1.0.safetensors"}, "sfx", "stable_audio_open_1.0.safetensors"},
      {{}, "sfx", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jobs::AudioModel(c.list, c.sort), c.want) << c.sort;
}

// Node 3 holds the positive prompt. The ambience suffix goes to loops alone, and is left out when
// the prompt already contains "loop" in any case.
TEST(AudioGraph, LoopPrompts) {
  auto text = [](const std::string& prompt, const char* sort) {
    auto g = jobs::AudioGraph(kSfx, kEncoder, 1, prompt, "", sort, 10);
    return g["3"].inputs["text"].get<std::string>();
  };
  EXPECT_EQ(text("pluie sur un toit de tôle", "loop"), "pluie sur un toit de tôle, continuous seamless ambience");
  EXPECT_EQ(text("forêt en LOOP douce", "loop"), "forêt en LOOP douce");
  EXPECT_EQ(text("pluie sur un toit de tôle", "sfx"), "pluie sur un toit de tôle");
}

struct AudioWorld : ComfyWorld {
  // The encoder comes second, so a job that took the first choice would load the wrong file.
  AudioWorld() { report.comfyui.choices["CLIPLoader.clip_name"] = {"clip_l.safetensors", kEncoder}; }
};

TEST(AudioJob, EndToEnd) {
  AudioWorld w;
  // The prompt has outer spaces to be trimmed, and the seed is above 2^32, so cutting it to 32
  // bits would show in the graph and in the metadata.
  auto prep = w.prepare(jobs::kAudioKind,
                        R"({"prompt":" pluie sur un toit de tôle ","negative":"voix","kind":"loop","seconds":12.5,)"
                        R"("name":"Averse","seed":123456789012})",
                        {kSfx, kMedium});
  ASSERT_TRUE(prep);
  EXPECT_EQ(prep->model, kSfx);
  auto done = w.runPrepared(*prep);
  ASSERT_TRUE(done) << done.error().msg;
  EXPECT_EQ(canonical(*done), canonical(std::string(R"({"files":[1000]})")));

  auto graphs = w.graphs();
  ASSERT_EQ(graphs.size(), 1u);
  // A link is a pair of node id and output index. The model and the VAE come from outputs 0 and 2
  // of the checkpoint, but the text encoder comes from its own loader, node 2.
  auto want = nlohmann::json::parse(R"({
    "1": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "stable_audio_small_sfx.safetensors"}},
    "2": {"class_type": "CLIPLoader", "inputs": {"clip_name": "t5gemma_2b.safetensors", "type": "stable_audio",
          "device": "default"}},
    "3": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["2", 0],
          "text": "pluie sur un toit de tôle, continuous seamless ambience"}},
    "4": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["2", 0], "text": "voix"}},
    "5": {"class_type": "EmptyLatentAudio", "inputs": {"seconds": 12.5, "batch_size": 1}},
    "6": {"class_type": "KSampler", "inputs": {"model": ["1", 0], "positive": ["3", 0], "negative": ["4", 0],
          "latent_image": ["5", 0], "seed": 123456789012, "steps": 8, "cfg": 1.0, "sampler_name": "lcm",
          "scheduler": "simple", "denoise": 1.0}},
    "7": {"class_type": "VAEDecodeAudio", "inputs": {"samples": ["6", 0], "vae": ["1", 2]}},
    "8": {"class_type": "SaveAudioMP3", "inputs": {"audio": ["7", 0], "filename_prefix": "brisvane/son",
          "quality": "V0"}}
  })");
  // dump() writes object keys in sorted order, so the order in which the job adds its inputs does
  // not matter.
  EXPECT_EQ(canonical(graphs[0]), want.dump());

  auto ups = w.site.uploads();
  ASSERT_EQ(ups.size(), 1u);
  const auto* file = jobtest::part(ups[0], "file");
  ASSERT_TRUE(file);
  // A sound is sent without a thumbnail; part() gives a null pointer for an absent part.
  EXPECT_EQ(jobtest::part(ups[0], "thumb"), nullptr);
  EXPECT_EQ(file->contentType, "audio/mpeg");
  ASSERT_GT(file->data.size(), 1000u);
  // Plain char may be signed, and 0xFF would then compare as -1, hence the cast. An MPEG audio
  // frame starts with this byte.
  EXPECT_EQ(static_cast<unsigned char>(file->data[0]), 0xFF);
  // The whole map is compared, so an extra field, such as the name given in the parameters, would
  // fail here.
  EXPECT_EQ(jobtest::meta(ups[0]),
            (std::map<std::string, std::string>{{"model", kSfx}, {"seed", "123456789012"}}));

  auto prog = w.progress();
  EXPECT_TRUE(jobtest::monotonic(prog));
  EXPECT_EQ(prog.front(), std::make_pair(10, std::string("sound")));
  EXPECT_EQ(prog.back(), std::make_pair(95, std::string("upload")));
}

TEST(AudioJob, NegativeSeedIsReplaced) {
  AudioWorld w;
  auto done = w.run(jobs::kAudioKind, R"({"prompt":"cloche","kind":"sfx","seconds":2,"seed":-5})", {kSfx});
  ASSERT_TRUE(done) << done.error().msg;
  auto seed = w.graphs().at(0)["6"]["inputs"]["seed"].get<std::int64_t>();
  EXPECT_GE(seed, 0);
  // The replacement is drawn below 2^40, that is 1099511627776.
  EXPECT_LT(seed, std::int64_t{1} << 40);
  // The site must receive the seed that was really used in the graph, not the -5 of the request.
  EXPECT_EQ(jobtest::meta(w.site.uploads().at(0))["seed"], std::to_string(seed));
}

TEST(AudioJob, Messages) {
  using Outcome = testsupport::FakeComfy::Outcome;
  Outcome tiny;
  // The output names the file that the loop below serves with 999 bytes, just short enough to be
  // taken for an empty sound.
  tiny.outputs = support::Json::parse(R"({"8":{"audio":[{"filename":"son_00001_.mp3","subfolder":"brisvane"}]}})");
  Outcome crashed;
  crashed.status = "error";
  crashed.messages = support::Json::parse(
      R"([["execution_error",{"node_type":"VAEDecodeAudio","exception_message":"boom"}]])");
  Outcome empty;
  empty.execute = true;
  // The graph runs to its end but lists no output, which is a different failure from a graph in
  // error.
  empty.dropOutputs = true;
  struct Case {
    const char* name;
    std::vector<std::string> lent;
    bool encoder;
    // Without a value the fake ComfyUI keeps its default behaviour.
    std::optional<Outcome> outcome;
    std::string msg;
  } cases[] = {
      {"no checkpoint", {}, true, {}, "aucun modèle de son prêté"},
      {"no encoder", {kSfx}, false, {}, "aucun modèle de son prêté"},
      {"tiny file", {kSfx}, true, tiny, "son vide rendu par ComfyUI"},
      {"graph failed", {kSfx}, true, crashed, "ComfyUI : VAEDecodeAudio : boom"},
      {"no file", {kSfx}, true, empty, "ComfyUI : aucun fichier produit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case keeps an outcome or an upload from leaking into the next one.
    AudioWorld w;
    // This removes the encoder that AudioWorld had put in, so the checkpoint alone must not be
    // enough.
    if (!c.encoder) w.report.comfyui.choices.clear();
    w.comfy.putFile("son_00001_.mp3", std::string(999, 'x'));
    if (c.outcome) w.comfy.setOutcome(*c.outcome);
    auto done = w.run(jobs::kAudioKind, R"({"prompt":"cloche","kind":"sfx","seconds":2})", c.lent);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().msg, c.msg);
    EXPECT_TRUE(jobs::Retryable(done.error()));
    EXPECT_TRUE(w.site.uploads().empty());
  }
}

TEST(AudioJob, CancelWhileRunningWithdrawsTheGraph) {
  AudioWorld w;
  testsupport::FakeComfy::Outcome slow;
  slow.execute = true;
  // The run has to last far longer than the cancellation takes, or the job could finish first.
  slow.runFor = std::chrono::seconds(60);
  slow.progressSteps = 50;
  w.comfy.setOutcome(slow);
  auto done = w.run(jobs::kAudioKind, R"({"prompt":"cloche","kind":"sfx","seconds":2})", {kSfx},
                    [&](int pct, const std::string&) {
                      // The job reports 10 before the graph makes progress, so a higher value
                      // means that ComfyUI is already executing it. Cancelling at 10 would test
                      // another path.
                      if (pct > 10) w.tok.cancel();
                    });
  ASSERT_FALSE(done);
  EXPECT_TRUE(support::Token::isTokenError(done.error()));
  // A running graph is interrupted, by its id; there is nothing to take out of the queue.
  EXPECT_TRUE(w.comfy.deleted().empty());
  EXPECT_EQ(w.comfy.interrupted(), std::vector<std::string>{"prompt-1"});
  EXPECT_EQ(w.comfy.interrupts(), 1);
}

TEST(AudioKind, Entry) {
  EXPECT_EQ(jobs::kAudioKind.id, "audio");
  EXPECT_EQ(jobs::kAudioKind.limit(config::Config{}), std::chrono::seconds(290));
  // This world offers no encoder, yet the error is about the kind: parameters are refused in
  // prepare, before the job runs.
  ComfyWorld w;
  auto prep = w.prepare(jobs::kAudioKind, R"({"prompt":"x","kind":"noise","seconds":2})", {kSfx});
  ASSERT_FALSE(prep);
  EXPECT_EQ(prep.error().msg, "sorte de son inconnue : noise");
}

}  // namespace
