/*
 * Runs the ComfyUI client against a fake server in the same process, and its answer readers
 * against JSON written by hand. A run posts a graph to /prompt, follows /history until there is a
 * result, passes progress messages to a callback and then fetches the files through /view. A test
 * sets the server's outcome first, lets the run block its own thread, and uses a second thread
 * when messages or a cancel must arrive in the middle. The run durations are chosen around those
 * arrivals, so shortening one can make a test miss the moment it is about.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "comfy/client.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/fakes.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
using support::Json;
using support::Token;

namespace {

// A chain of three nodes, where "3" is the one whose files the tests ask for. A link names the
// source node and the index of its output, and goes out in the request as a two-element array such
// as ["1",0].
comfy::Graph sampleGraph() {
  comfy::Graph g;
  g["1"] = {"CheckpointLoaderSimple", Json{{"ckpt_name", "sdxl.safetensors"}}};
  g["2"] = {"KSampler", Json{{"model", comfy::Link("1", 0)}, {"seed", 42}, {"cfg", 6.5}}};
  g["3"] = {"SaveImage", Json{{"images", comfy::Link("2", 0)}, {"filename_prefix", "brisvane/tex"}}};
  return g;
}

// Gives the output of one node as /history reports it, with the files in the order of the
// arguments. Each name must also be put on the fake server, or its download answers 404.
Json images(std::initializer_list<const char*> names) {
  Json list = Json::array();
  for (auto n : names) list.push_back(Json{{"filename", n}, {"subfolder", "brisvane"}, {"type", "output"}});
  return Json{{"images", list}};
}

TEST(ComfyClient, RunsAGraphWithProgressAndDownloads) {
  testsupport::FakeComfy server;
  server.putFile("a.png", "PNG-A");
  server.putFile("b.png", "PNG-B");
  server.putFile("c.png", "PNG-C");
  testsupport::FakeComfy::Outcome o;
  o.outputs = Json{{"3", images({"a.png", "b.png", "c.png"})}};
  o.progressSteps = 4;
  o.runFor = 600ms;
  server.setOutcome(o);
  // The two slashes added here must be dropped from the stored address, otherwise every path
  // joined to it would start with several.
  auto c = comfy::Client::New(server.url() + "//");
  EXPECT_EQ(c->URL, server.url());
  // The id is 25 characters long, and the same text must go out as client_id with the prompt,
  // which is checked below.
  EXPECT_EQ(c->id().size(), 9u + 16u);
  // The callback can run on another thread than the test's, so the list of steps is guarded both
  // when written and when read.
  std::mutex m;
  std::vector<std::pair<long long, long long>> steps;
  // A plain node id returns its first file under that id, while a starred one returns all of its
  // files under numbered keys. "3" thus gives PNG-A, and "*3" gives "3#0" for PNG-A up to "3#2"
  // for PNG-C.
  auto r = c->RunOutputs(Token(), sampleGraph(), {"3", "*3"}, [&](long long v, long long max) {
    std::lock_guard lk(m);
    steps.emplace_back(v, max);
  });
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->at("3"), "PNG-A");
  EXPECT_EQ(r->at("3#0"), "PNG-A");
  EXPECT_EQ(r->at("3#2"), "PNG-C");
  {
    std::lock_guard lk(m);
    ASSERT_FALSE(steps.empty());
    // Just the last step is fixed, at 4 of 4. How many earlier ones reached the callback is left
    // open beyond there being at least one.
    EXPECT_EQ(steps.back(), (std::pair<long long, long long>{4, 4}));
  }
  auto sent = server.prompts().at(0);
  EXPECT_EQ(sent["client_id"], c->id());
  EXPECT_EQ(sent["prompt"]["2"]["inputs"]["model"], Json::parse(R"(["1",0])"));
  EXPECT_EQ(sent["prompt"]["3"]["class_type"], "SaveImage");

  // RunAll takes a single node and returns its files in the order the server listed them. A null
  // callback is accepted by a run that needs no progress.
  auto all = c->RunAll(Token(), sampleGraph(), "3", nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"PNG-A", "PNG-B", "PNG-C"}));
  // Progress for another prompt is not passed on; messages without a prompt id are.
  std::atomic<int> calls{0};
  // The server's own progress is switched off, so what the callback adds up can come from the
  // three broadcasts alone.
  o.progressSteps = 0;
  o.runFor = 800ms;
  server.setOutcome(o);
  // The messages go out 300 ms into a run of 800 ms, late enough for the client to be listening
  // and early enough for the graph to be unfinished.
  std::thread noise([&] {
    std::this_thread::sleep_for(300ms);
    server.broadcast(R"({"type":"progress","data":{"value":1,"max":9,"prompt_id":"someone-else"}})");
    server.broadcast(R"({"type":"progress","data":{"value":2,"max":9}})");
    server.broadcast(R"({"type":"progress","data":{"value":2,"max":0}})");
  });
  // The callback adds up the values instead of counting calls, so the sum tells which message got
  // through: 2 is right, 3 would mean that the other prompt's was passed on, and 4 that the one
  // with a max of 0 was.
  ASSERT_TRUE(c->RunOutputs(Token(), sampleGraph(), {"3"}, [&](long long v, long long) { calls += static_cast<int>(v); }));
  noise.join();
  EXPECT_EQ(calls.load(), 2);
}

// Each case makes the server fail in one way and fixes the full message, French wording included.
// One client serves all the cases, so a failed run must also leave it fit for the next.
TEST(ComfyClient, Failures) {
  testsupport::FakeComfy server;
  auto c = comfy::Client::New(server.url());
  struct Case {
    testsupport::FakeComfy::Outcome o;
    std::string msg;
  };
  std::vector<Case> cases;
  {
    testsupport::FakeComfy::Outcome o;
    o.promptStatus = 400;
    // The answer's body is quoted in the message without its outer white space: the leading space
    // and the final newline are gone from the expected text.
    o.promptAnswer = " {\"error\": \"bad\"}\n";
    cases.push_back({o, "ComfyUI : POST /prompt : 400 {\"error\": \"bad\"}"});
  }
  {
    testsupport::FakeComfy::Outcome o;
    // An answer without a prompt id is a refusal. Its error and node_errors members are appended
    // as compact JSON, one right after the other.
    o.promptAnswer = R"({"error":{"type":"x"},"node_errors":{"2":1}})";
    cases.push_back({o, R"(ComfyUI : graphe refusé {"type":"x"}{"2":1})"});
  }
  {
    // A prompt id that is not a text is no prompt id.
    testsupport::FakeComfy::Outcome o;
    o.promptAnswer = R"({"prompt_id":5,"error":"x"})";
    cases.push_back({o, R"(ComfyUI : graphe refusé "x")"});
  }
  {
    testsupport::FakeComfy::Outcome o;
    o.status = "error";
    // The execution_error entry is looked for among the messages, here in second place. The end of
    // the exception's text is trimmed but its start is not, which explains the two spaces before
    // CUDA in the expected text.
    o.messages = Json::parse(R"([["execution_start",{}],["execution_error",{"node_type":"KSampler","exception_message":" CUDA out of memory\n"}]])");
    cases.push_back({o, "ComfyUI : KSampler :  CUDA out of memory"});
  }
  {
    testsupport::FakeComfy::Outcome o;
    // An error status without messages falls back to a general sentence.
    o.status = "error";
    cases.push_back({o, "ComfyUI : échec du graphe"});
  }
  {
    testsupport::FakeComfy::Outcome o;
    // A graph that finishes without listing a file is an error too, not an empty success.
    o.outputs = Json{{"3", Json{{"images", Json::array()}}}};
    cases.push_back({o, "ComfyUI : aucun fichier produit"});
  }
  {
    testsupport::FakeComfy::Outcome o;
    // This name was not put on the server, so the graph succeeds and the failure comes from the
    // download.
    o.outputs = Json{{"3", images({"missing.png"})}};
    cases.push_back({o, "ComfyUI : /view : 404"});
  }
  for (auto& c2 : cases) {
    c2.o.runFor = 50ms;
    server.setOutcome(c2.o);
    auto r = c->RunOutputs(Token(), sampleGraph(), {"3"}, nullptr);
    ASSERT_FALSE(r) << c2.msg;
    EXPECT_EQ(r.error().msg, c2.msg);
  }
}

// A cancel withdraws our graph and nothing else: out of the queue while it waits, an
// interrupt naming it while it runs, nothing once it has finished (its files being fetched).
TEST(ComfyClient, CancellingWithdrawsOnlyOurGraph) {
  // The three moments call for different requests, because ComfyUI keeps waiting graphs in a queue
  // and stops a running one through an interrupt.
  enum class When { Queued, Running, Downloading };
  struct Case {
    const char* name;
    When when;
    bool deleted, interrupted;
  };
  const Case cases[] = {
      {"queued", When::Queued, true, false},
      {"running", When::Running, false, true},
      {"downloading", When::Downloading, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeComfy server;
    testsupport::FakeComfy::Outcome o;
    o.progressSteps = 0;
    // An hour keeps the graph running until the cancel arrives. The other two cases use 10 ms, so
    // that the downloading one reaches its files quickly, while the queued one is held by its own
    // hour of waiting.
    o.runFor = c.when == When::Running ? 1h : 10ms;
    if (c.when == When::Queued) o.queuedFor = 1h;
    o.outputs = Json{{"3", images({"a.png"})}};
    server.setOutcome(o);
    Token tok = Token().child();
    std::mutex m;
    std::condition_variable cv;
    bool returned = false;
    // The download is held until the run has returned: the cancel always lands in it.
    server.server.route("GET", "/view", [&](const testsupport::HttpRequest&) {
      // Cancelling from inside the download handler proves that the graph is finished and its file
      // asked for. A cancel sent from the other thread could land before or after that point.
      tok.cancel();
      std::unique_lock lk(m);
      // The handler answers once the run has returned, so a client that waited for the reply would
      // be held up here. The 20 s limit keeps such a client from hanging the test.
      cv.wait_for(lk, 20s, [&] { return returned; });
      return testsupport::HttpReply::json("PNG");
    });
    auto c2 = comfy::Client::New(server.url());
    std::thread canceller([&] {
      // The cancel waits until the server has received the prompt, as an earlier one would leave
      // no graph to withdraw.
      if (c.when != When::Downloading) {
        testsupport::eventually([&] { return server.prompts().size() == 1; });
        tok.cancel();
      }
    });
    auto r = c2->RunOutputs(tok, sampleGraph(), {"3"}, nullptr);
    {
      // The flag is set under the mutex that the handler waits with, so the wake-up cannot slip in
      // between its check and its sleep.
      std::lock_guard lk(m);
      returned = true;
    }
    cv.notify_all();
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "canceled");
    // The client keeps the id of its last prompt. Comparing whole lists shows that this id was
    // withdrawn, once, and no other.
    const std::vector<std::string> mine{c2->prompt()}, none;
    EXPECT_EQ(server.deleted(), c.deleted ? mine : none);
    EXPECT_EQ(server.interrupted(), c.interrupted ? mine : none);
    EXPECT_EQ(server.interrupts(), c.interrupted ? 1 : 0);
  }
}

// A run fetches a bounded number of files and bytes, whatever the server lists.
TEST(ComfyClient, DownloadsAreCapped) {
  // Five files of 100 bytes each make 500 bytes, the figures that the limits below are set around.
  testsupport::FakeComfy server;
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    names.push_back("f" + std::to_string(i) + ".png");
    server.putFile(names.back(), std::string(100, 'x'));
  }
  Json list = Json::array();
  for (const auto& n : names) list.push_back(Json{{"filename", n}, {"type", "output"}});
  testsupport::FakeComfy::Outcome o;
  o.outputs = Json{{"3", Json{{"images", list}}}};
  o.progressSteps = 0;
  o.runFor = 10ms;
  server.setOutcome(o);
  struct Case {
    comfy::DownloadLimits limits;
    std::string error;  // empty: the five files
  };
  // The first number is the limit of files and the second that of bytes, and both are inclusive:
  // exactly 5 and 500 pass, while one less of either fails with its own message.
  const Case cases[] = {
      {{5, 500}, ""},
      {{4, 500}, "ComfyUI : trop de fichiers produits (5)"},
      {{5, 499}, "ComfyUI : fichiers produits trop lourds"},
  };
  for (const auto& c : cases) {
    auto client = comfy::Client::New(server.url());
    client->limits = c.limits;
    auto r = client->RunAll(Token(), sampleGraph(), "3", nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(r->size(), 5u);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().msg, c.error);
    }
  }
  // The built-in caps: a run that lists more files than any graph of ours makes fails.
  Json many = Json::array();
  // Repeated names are not merged: 40 entries for the same small file count as 40, which also
  // keeps the total size far from being the cause.
  for (int i = 0; i < 40; ++i) many.push_back(Json{{"filename", names[0]}});
  o.outputs = Json{{"3", Json{{"images", many}}}};
  server.setOutcome(o);
  auto r = comfy::Client::New(server.url())->RunAll(Token(), sampleGraph(), "3", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "ComfyUI : trop de fichiers produits (40)");
}

// Files are found by searching the output at any of the shown depths, not under a fixed key.
TEST(ComfyClient, FindsFilesAndUploads) {
  // The list sits one level down, under "ui", and the blank type must come back as "output".
  auto nested = Json::parse(R"({"ui": {"3d": [{"filename": "mesh.glb", "subfolder": "brisvane", "type": ""}]}})");
  auto f = comfy::firstFile(nested);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->filename, "mesh.glb");
  EXPECT_EQ(f->type, "output");
  EXPECT_FALSE(comfy::firstFile(Json::parse(R"({"text": ["x"], "images": []})")));
  // The file under "audio" is chosen although the text lists the one under "zzz" before it.
  auto pref = Json::parse(R"({"zzz": [{"filename": "late.png"}], "audio": [{"filename": "first.mp3"}]})");
  EXPECT_EQ(comfy::firstFile(pref)->filename, "first.mp3");
  EXPECT_EQ(comfy::allFiles(Json::parse(R"({"images": [{"filename": ""}, {"filename": "a"}]})")).size(), 1u);

  testsupport::FakeComfy server;
  auto c = comfy::Client::New(server.url());
  // The returned reference is the folder and the name joined by a slash, or the bare name when
  // there is no folder.
  auto ref = c->UploadTo(Token(), "brisvane", "brisvane_in.png", "PNGDATA");
  ASSERT_TRUE(ref) << ref.error().msg;
  EXPECT_EQ(*ref, "brisvane/brisvane_in.png");
  EXPECT_EQ(*c->UploadTo(Token(), "", "brisvane_x.png", "P"), "brisvane_x.png");
  EXPECT_NE(server.server.requests().back().body.find("name=\"overwrite\""), std::string::npos);
}

// The readers are called directly here, without a server, so each odd shape is tried by itself and
// at no cost in time.
TEST(ComfyAnswers, HostileAnswersAreReadWithoutThrowing) {
  // Members of an unexpected type read as absent.
  EXPECT_EQ(*comfy::readUploaded(Json::parse(R"({"name":"a.png","subfolder":7})")), "a.png");
  EXPECT_FALSE(comfy::readUploaded(Json::parse("[]")));
  EXPECT_FALSE(comfy::readPromptAnswer(Json::parse(R"({"prompt_id":[1]})")));
  EXPECT_FALSE(comfy::readPromptAnswer(Json::parse("5")));
  EXPECT_EQ(*comfy::readPromptAnswer(Json::parse(R"({"prompt_id":"p1"})")), "p1");

  struct ProgressCase {
    const char* message;
    bool read;
    long long value = 0;  // as read: within 0…max
  };
  // A whole number outside the range is pulled into it: 7 of 4 reads as 4, and -3 as 0. The row
  // with the smallest and largest 64-bit values would overflow if the two were subtracted. Values
  // such as 1e300, a max of 0 and text that is not JSON make the message unread.
  const ProgressCase progress[] = {
      {R"({"type":"progress","data":{"value":2,"max":4,"prompt_id":"p"}})", true, 2},
      {R"({"type":"progress","data":{"value":7,"max":4}})", true, 4},
      {R"({"type":"progress","data":{"value":9200000000000000000,"max":4}})", true, 4},
      {R"({"type":"progress","data":{"value":-3,"max":4}})", true, 0},
      {R"({"type":"progress","data":{"value":-9223372036854775808,"max":9223372036854775807}})", true, 0},
      {R"({"type":5,"data":{"value":2,"max":4}})", false},
      {R"({"type":"progress","data":{"value":1e300,"max":4}})", false},
      {R"({"type":"progress","data":{"value":NaN,"max":4}})", false},
      {R"({"type":"progress","data":{"value":1,"max":0}})", false},
      {R"({"type":"progress","data":[]})", false},
      {R"(["progress"])", false},
      {"not json", false},
  };
  for (const auto& c : progress) {
    auto e = comfy::readProgress(c.message);
    ASSERT_EQ(e.has_value(), c.read) << c.message;
    if (e) {
      EXPECT_EQ(e->value, c.value) << c.message;
    }
  }

  // An empty state means that the answer was no queue at all, which differs from Absent, where a
  // readable queue does not hold the prompt.
  struct QueueCase {
    const char* answer;
    std::optional<comfy::QueueState> state;
  };
  using QS = comfy::QueueState;
  // The id is looked for in second place of an array entry, or in the prompt_id member of an
  // object. Entries of another shape are skipped: ["p"] holds the right text in the wrong place
  // and does not match.
  const QueueCase queue[] = {
      {R"({"queue_running":[[0,"p",{},{},[]]],"queue_pending":[]})", QS::Running},
      {R"({"queue_running":[[0,"other",{},{},[]]],"queue_pending":[[1,"p",{},{},[]]]})", QS::Pending},
      {R"({"queue_running":[{"prompt_id":"p"}]})", QS::Running},
      {R"({"queue_running":[[0,"other"]],"queue_pending":[]})", QS::Absent},
      {R"({"queue_running":5,"queue_pending":[["p"],[1,7],"p",null]})", QS::Absent},
      {R"([])", std::nullopt},
  };
  for (const auto& c : queue) EXPECT_EQ(comfy::readQueue(Json::parse(c.answer), "p"), c.state) << c.answer;

  const std::vector<std::string> outputs{"3"};
  struct HistoryCase {
    const char* history;
    const char* result;  // "wait", "files" or the error's message
  };
  // An unreadable status does not hide usable files, as the first row shows, and unusable outputs
  // without an error mean another poll. An error entry without details still fails the run, with
  // the node and the text left blank.
  const HistoryCase history[] = {
      {R"({"p":{"status":{"status_str":5},"outputs":{"3":{"images":[{"filename":"a.png"}]}}}})", "files"},
      {R"({"p":{"status":{"status_str":"error","messages":[["execution_error",5]]}}})", "ComfyUI : :"},
      {R"({"p":{"status":{"status_str":"error","messages":{"a":1}}}})", "ComfyUI : échec du graphe"},
      {R"({"p":{"status":{"status_str":"success"},"outputs":{"3":{"images":[{"filename":7}]}}}})",
       "ComfyUI : aucun fichier produit"},
      {R"({"p":{"status":[],"outputs":[]}})", "wait"},
      {R"({"p":5})", "wait"},
      {R"([])", "wait"},
  };
  for (const auto& c : history) {
    auto r = comfy::readHistory(Json::parse(c.history), "p", outputs);
    // The result has two layers: a failure carries the message, and a success may be empty, which
    // means that the graph has not finished.
    std::string got = !r ? r.error().msg : (*r ? "files" : "wait");
    EXPECT_EQ(got, c.result) << c.history;
  }
}

}  // namespace

// Answers and progress messages a broken or hostile server might send: each one is an error
// or ignored, never an exception through the job or the watcher thread.
TEST(ComfyClient, HostileAnswersNeverThrowOrCrash) {
  testsupport::FakeComfy server;
  server.putFile("a.png", "PNG-A");
  testsupport::FakeComfy::Outcome o;
  o.outputs = Json{{"3", images({"a.png"})}};
  o.progressSteps = 0;
  // The messages sent after 300 ms must land while the run is still going, and it must then finish
  // as usual with its file.
  o.runFor = 900ms;
  server.setOutcome(o);
  auto c = comfy::Client::New(server.url());
  std::atomic<int> calls{0};
  std::thread noise([&] {
    std::this_thread::sleep_for(300ms);
    // The last message would be valid but for its numeric prompt id. It is dropped, whereas a
    // message with no prompt id at all is passed on.
    for (const char* m : {R"({"type": null})", R"({"type": 5})", R"([1, 2])", R"({"type":"progress","data":null})",
                          R"({"type":"progress","data":{"value":"x","max":[]}})",
                          R"({"type":"progress","data":{"value":1e300,"max":1e300}})",
                          R"({"type":"progress","data":{"value":1,"max":2,"prompt_id":7}})"})
      server.broadcast(m);
  });
  auto r = c->RunOutputs(Token(), sampleGraph(), {"3"}, [&](long long, long long) { ++calls; });
  noise.join();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->at("3"), "PNG-A");
  EXPECT_EQ(calls.load(), 0);

  // A prompt id of the wrong type is a refusal, not a crash.
  server.server.route("POST", "/prompt", [](const testsupport::HttpRequest&) {
    return testsupport::HttpReply::json(R"({"prompt_id": 12, "error": "x"})");
  });
  auto refused = c->RunOutputs(Token(), sampleGraph(), {"3"}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, R"(ComfyUI : graphe refusé "x")");

  // A history nested two million levels deep (4 MB, under the 8 MiB cap) is an unreadable
  // answer: polled again until the job's time runs out.
  server.server.route("POST", "/prompt", [](const testsupport::HttpRequest&) {
    return testsupport::HttpReply::json(R"({"prompt_id": "p1"})");
  });
  server.server.route("GET", "/history/*", [](const testsupport::HttpRequest&) {
    return testsupport::HttpReply::json(std::string(2'000'000, '[') + std::string(2'000'000, ']'));
  });
  // Without a time limit this run would go on polling, so the expected end is the deadline and not
  // a parse error.
  auto nested = c->RunOutputs(Token().withTimeout(1500ms), sampleGraph(), {"3"}, nullptr);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().code, "deadline");
  // A status of the wrong type reads as "no status yet".
  server.server.route("GET", "/history/*", [](const testsupport::HttpRequest&) {
    // The entry stands under the id that /prompt answers, so it is the wrong types inside it that
    // keep the client waiting, not a missing entry.
    return testsupport::HttpReply::json(R"({"p1": {"status": {"status_str": 3, "messages": 4}, "outputs": 5}})");
  });
  auto wrongTypes = c->RunOutputs(Token().withTimeout(1200ms), sampleGraph(), {"3"}, nullptr);
  ASSERT_FALSE(wrongTypes);
  EXPECT_EQ(wrongTypes.error().code, "deadline");
}
