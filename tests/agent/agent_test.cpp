/*
 * Tests the agent against a temporary data folder and a fake detection function, so that no real
 * engine is probed. Tests of the stored state write worker.json or history.json first, build the
 * agent and read its view without starting it. Tests of the detection loop start it with a
 * cancellable token, wait on counters with eventually, then cancel and call Wait. The callbacks
 * capture locals and fixture members by reference, so these must outlive the agent's loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "agent/agent.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/tempdir.hpp"

#ifdef _WIN32
#include "support/win.hpp"
#endif

using namespace brisvane;
using namespace std::chrono_literals;
using support::Token;

namespace {

using testsupport::eventually;

// Reports a single capability, audio; a configuration that exposes audio can therefore become
// Ready after one pass.
detect::Report readyReport() {
  detect::Report r;
  r.at = std::chrono::system_clock::now();
  r.capabilities = {{"audio", true, {"stable_audio_open.safetensors"}, {}, {}}};
  return r;
}

class AgentTest : public ::testing::Test {
 protected:
  testsupport::TempDataDir dir;
  // Atomic because the detection function runs on the agent's thread while the test body polls the
  // count.
  std::atomic<int> passes{0};

  agent::Options options() {
    agent::Options o;
    o.detectEvery = 1h;  // only refreshes trigger passes in these tests
    // Captures the fixture, which outlives the agents: they are locals of the test bodies.
    o.detect = [this](const support::Token&, const std::string&, const std::string&) {
      ++passes;
      return readyReport();
    };
    return o;
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next line builds an agent.
  void writeConfig(const std::string& text) { std::ofstream(dir.path() / "worker.json") << text; }
};

TEST_F(AgentTest, ViewHidesTokenAndAlwaysListsJobs) {
  writeConfig(R"({"token": "tok-SECRET", "worker_id": 7, "owner": "Ann", "exposed": {"audio": true}})");
  // Never started, so no detection runs and the view shows only what was loaded from worker.json.
  auto a = agent::Agent::New("dev", options());
  auto v = a->view();
  EXPECT_TRUE(v.linked);
  EXPECT_EQ(v.config.token, "");
  EXPECT_EQ(v.config.owner, "Ann");
  EXPECT_EQ(v.lending, (state::Lending{false, state::Reason::None}));  // nothing detected yet
  std::string text = support::dumpJson(agent::toJson(v));
  EXPECT_EQ(text.find("tok-SECRET"), std::string::npos);
  // The secret's value and the key itself are both looked for: an empty "token" field in the JSON
  // would fail here too.
  EXPECT_EQ(text.find("\"token\""), std::string::npos);
  EXPECT_NE(text.find("\"jobs\":[]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"linked\":true"), std::string::npos);
  EXPECT_NE(text.find("\"capabilities\":[]"), std::string::npos);
  EXPECT_EQ(text.find("config_error"), std::string::npos);
}

TEST_F(AgentTest, StartDetectsEvaluatesAndNotifies) {
  writeConfig(R"({"exposed": {"audio": true}})");
  // Declared before the agent, so that it is destroyed after it and the callback never refers to a
  // dead counter.
  std::atomic<int> changes{0};
  auto a = agent::Agent::New("dev", options(), {.OnChange = [&] { ++changes; }});
  Token root = Token().child();
  a->Start(root);
  ASSERT_TRUE(eventually([&] { return a->detections() == 1; }));
  EXPECT_EQ(a->view().lending, (state::Lending{true, state::Reason::Ready}));
  // Polled rather than read once, because the notification may come a moment after the pass has
  // been counted.
  EXPECT_TRUE(eventually([&] { return changes.load() >= 1; }));  // notified right after the pass
  root.cancel();
  a->Wait();
}

TEST_F(AgentTest, ManyRefreshesCauseOneExtraDetection) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto o = options();
  o.detect = [&](const support::Token&, const std::string&, const std::string&) {
    // Holds the first pass open until the test releases it, so that all the refreshes below fall
    // within it.
    if (++passes == 1) {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return release; });
    }
    return readyReport();
  };
  auto a = agent::Agent::New("dev", o);
  Token root = Token().child();
  a->Start(root);
  ASSERT_TRUE(eventually([&] { return passes.load() == 1; }));
  // The hundred requests must merge into one: the pass under way plus a single further one gives 2
  // detections, not 101.
  for (int i = 0; i < 100; ++i) a->Refresh();  // all during the first pass
  {
    // Set under the mutex, so that the change cannot slip between the waiter's check of release
    // and its sleep, which would lose the wake-up.
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return a->detections() == 2; }));
  // Leaves time for a surplus pass to show itself; waiting for 2 alone would succeed even if more
  // were to follow.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a->detections(), 2u);
  // A request made after the merged ones must still be served, which shows that the pending mark
  // is cleared.
  a->Refresh();
  ASSERT_TRUE(eventually([&] { return a->detections() == 3; }));
  root.cancel();
  a->Wait();
}

TEST_F(AgentTest, FailedChangeChangesNothing) {
  int changes = 0;
  auto a = agent::Agent::New("dev", options(), {.OnChange = [&] { ++changes; }});
  // A successful change first, so that there is a saved file and a value, 2, to compare with after
  // the failures.
  ASSERT_TRUE(a->Change([](config::Config& c) -> support::Result<> {
    c.max_jobs = 2;
    return {};
  }));
  std::string saved = **support::readFile(dir.path() / "worker.json");
  // Drops whatever the successful change has counted; from here on any notification is an error.
  changes = 0;

  // The edit fails.
  auto r = a->Change([](config::Config& c) -> support::Result<> {
    // 5 is within the allowed range, so only the failure returned by the edit can keep it out.
    c.max_jobs = 5;
    return support::fail("non");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "non");
  // Validation fails.
  r = a->Change([](config::Config& c) -> support::Result<> {
    // Here the edit succeeds and the value is refused afterwards: 50 is outside 1 to 8.
    c.max_jobs = 50;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "max_jobs : 50 (1 à 8)");
  // The write fails.
#ifdef _WIN32
  // Another program holding worker.json open without sharing its deletion (a scanner, a
  // backup) makes the replacement fail.
  const HANDLE held = ::CreateFileW((dir.path() / "worker.json").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  // Without the handle the write would succeed and the test would prove nothing about failed
  // writes.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
#else
  // A data folder that others may write into is refused (by root too).
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0777));
#endif
  // A valid edit, so the refusal can only come from saving it.
  r = a->Change([](config::Config& c) -> support::Result<> {
    c.paused = true;
    return {};
  });
#ifdef _WIN32
  ::CloseHandle(held);
#endif
  ASSERT_FALSE(r);

  // Still the 2 of the first change, neither 5 nor 50. Memory, file and notifications are each
  // checked, since a failure could leave any one of them changed.
  EXPECT_EQ(a->view().config.max_jobs, 2);
  EXPECT_FALSE(a->view().config.paused);
  EXPECT_EQ(**support::readFile(dir.path() / "worker.json"), saved);
  EXPECT_EQ(changes, 0);
}

TEST_F(AgentTest, ConfigErrorShownUntilAChangeSucceeds) {
  writeConfig("{broken");
  auto a = agent::Agent::New("dev", options());
  EXPECT_NE(a->view().config_error.find("worker.json : "), std::string::npos);
  // A file that cannot be parsed leaves the default configuration in use, and the agent is built
  // all the same.
  EXPECT_EQ(a->view().config, config::Config{});
  // This change starts from those defaults; its success clears the error.
  ASSERT_TRUE(a->Change([](config::Config& c) -> support::Result<> {
    c.paused = true;
    return {};
  }));
  EXPECT_EQ(a->view().config_error, "");
  EXPECT_EQ(a->view().lending.reason, state::Reason::Paused);
}

TEST_F(AgentTest, HistoryLoadedAndCutToHistoryMax) {
  writeConfig(R"({"history_max": 2})");
  std::ofstream(dir.path() / "history.json")
      << R"([{"id":3,"capability":"text","status":"done","pct":100,"started":"2026-01-01T10:00:00Z","finished":"2026-01-01T10:01:00.5Z"},)"
         R"({"id":2,"capability":"audio","status":"failed","pct":10,"error":"x","started":"2026-01-01T09:00:00Z"},)"
         R"({"id":1,"capability":"audio","status":"done","pct":100,"started":"2026-01-01T08:00:00Z"}])";
  auto a = agent::Agent::New("dev", options());
  auto v = a->view();
  // Three entries cut to two: the first ones in the file, ids 3 and 2, are kept and id 1 is
  // dropped.
  ASSERT_EQ(v.jobs.size(), 2u);
  EXPECT_EQ(v.jobs[0].id, 3);
  // The finishing time of this entry has a fraction of a second (00.5Z), which the reader must
  // accept.
  EXPECT_TRUE(v.jobs[0].finished);
  EXPECT_EQ(v.jobs[1].error, "x");
  // Unreadable history: empty.
  std::ofstream(dir.path() / "history.json") << "[{\"id\": \"x\"}]";
  // A second agent is built because the first read its history before the file was replaced; an id
  // given as a string makes the list unreadable.
  EXPECT_TRUE(agent::Agent::New("dev", options())->view().jobs.empty());
}

TEST_F(AgentTest, AFailingPassIsLoggedAndTheLoopGoesOn) {
  std::vector<std::string> logged;
  // The sink may be called from the agent's thread while the test still runs, so the list is
  // guarded.
  std::mutex lm;
  auto old = support::setLogSink([&](std::string_view s) {
    std::lock_guard lk(lm);
    logged.emplace_back(s);
  });
  auto o = options();
  o.detect = [&](const support::Token&, const std::string&, const std::string&) -> detect::Report {
    // The throwing pass counts in passes but not in detections, so the second pass brings
    // detections to 1.
    if (++passes == 1) throw std::runtime_error("boom");
    return readyReport();
  };
  auto a = agent::Agent::New("dev", o);
  Token root = Token().child();
  a->Start(root);
  ASSERT_TRUE(eventually([&] { return passes.load() == 1; }));
  // With ticks an hour apart, only this request can bring the second pass.
  a->Refresh();
  ASSERT_TRUE(eventually([&] { return a->detections() == 1; }));
  root.cancel();
  a->Wait();
  // Put back after Wait, when the loop no longer logs, and before the captured list and mutex go
  // out of scope.
  support::setLogSink(old);
  std::lock_guard lk(lm);
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged[0].find("boom"), std::string::npos);
}

TEST_F(AgentTest, TicksDetectAgainAndCancelStopsPromptly) {
  auto o = options();
  o.detectEvery = 10ms;
  auto a = agent::Agent::New("dev", o);
  Token root = Token().child();
  a->Start(root);
  // No Refresh is called, so passes beyond the first can only come from the 10 ms ticks.
  ASSERT_TRUE(eventually([&] { return a->detections() >= 3; }));
  root.cancel();
  // Has no time limit of its own: a loop that ignored the cancellation would hang the test here.
  a->Wait();
}

}  // namespace
