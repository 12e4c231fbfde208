// The owner's machine first: the video memory given back once lending stops, the timed pause,
// and lending only while the owner is away.
#include <atomic>

#include "support/log.hpp"
#include "world.hpp"

using namespace brisvane;
using namespace brisvane::testworld;
using Lines = std::vector<std::pair<std::string, std::chrono::milliseconds>>;

namespace {

// A text machine with one GPU whose memory in use the test sets.
struct RestWorld : World {
  testsupport::FakeComfy comfy;
  std::atomic<int> usedMB{9000};
  RestWorld() {
    opts.detect = [this](const support::Token&, const std::string&, const std::string&) {
      auto r = textMachine();
      r.gpus.push_back(detect::GPU{0, "RTX 4070", 12282, usedMB.load(), true, 0, "551", 60});
      return r;
    };
    // The lent qwen3:4b is loaded, and a model of the owner's own that stays.
    ollama.setLoaded({"qwen3:4b", "mine:1b"});
  }
  void writeRestConfig(const std::string& extra = "") {
    writeConfig(true, R"(, "comfy_url": ")" + comfy.url() + "\"" + extra);
  }
  agent::Result<> setPaused(bool on) {
    return agent->Change([&](config::Config& c) {
      c.paused = on;
      return agent::Result<>{};
    });
  }
  // The reason of the last announcement the hub received (the first, or a later "status").
  std::string lastReason() {
    auto sent = hub.received("status");
    if (sent.empty()) sent = hub.received("hello");
    return sent.empty() ? "" : protocol::decode<protocol::Hello>(sent.back().data)->reason;
  }
};

// A text job that runs until the test lets it end (its last line comes after `last`).
Lines slowAnswer(std::chrono::milliseconds last) {
  return {{testsupport::FakeOllama::pieceLine("a"), 0ms}, {testsupport::FakeOllama::doneLine(), last}};
}

TEST(AgentRest, ThePauseGivesTheMemoryBackOnceTheJobHasEnded) {
  RestWorld w;
  w.writeRestConfig();
  w.ollama.setChat({200, "", slowAnswer(1500ms)});
  w.startOnline();
  w.sendJob(1, "text", kText);
  ASSERT_TRUE(eventually([&] { return w.agent->view().jobs.size() == 1 && w.agent->view().jobs[0].status == agent::JobStatus::Running; }));
  ASSERT_TRUE(w.setPaused(true));
  EXPECT_EQ(w.agent->view().lending.reason, state::Reason::Paused);
  w.usedMB = 1200;  // what the next detection reads, after the release
  // While the job runs nothing is unloaded.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(w.agent->view().jobs[0].status, agent::JobStatus::Running);
  EXPECT_TRUE(w.comfy.frees().empty());
  EXPECT_TRUE(w.ollama.unloaded().empty());

  ASSERT_TRUE(w.hub.waitFor("done", 1, 20s)) << (failedFor(w.hub, 1) ? failedFor(w.hub, 1)->error : "no failure");
  ASSERT_TRUE(eventually([&] { return w.comfy.frees().size() == 1; }));
  EXPECT_EQ(support::parseJson(w.comfy.frees()[0]).value(), (support::Json{{"unload_models", true}, {"free_memory", true}}));
  ASSERT_TRUE(eventually([&] { return w.ollama.unloaded().size() == 1; }));
  EXPECT_EQ(w.ollama.unloaded(), std::vector<std::string>{"qwen3:4b"});
  EXPECT_EQ(w.ollama.loaded(), std::set<std::string>{"mine:1b"});  // not lent: left alone

  // The memory before, then after from the next detection.
  ASSERT_TRUE(eventually([&] {
    auto f = w.agent->view().freed;
    return f && f->after_mb == 1200;
  }));
  EXPECT_EQ(w.agent->view().freed->before_mb, 9000);

  // Once per stop of lending: more changes and detections while paused send nothing more.
  w.agent->Refresh();
  ASSERT_TRUE(w.agent->Change([](config::Config& c) {
    c.max_jobs = 2;
    return agent::Result<>{};
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(w.comfy.frees().size(), 1u);
  // Lending again, then stopped again (by the schedule): a second release, at once (no job).
  ASSERT_TRUE(w.setPaused(false));
  ASSERT_TRUE(eventually([&] { return w.agent->view().lending.ready; }));
  ASSERT_TRUE(w.agent->Change([](config::Config& c) {
    c.schedule = {{{}, "00:00", "00:00"}};  // no day: never
    return agent::Result<>{};
  }));
  EXPECT_TRUE(eventually([&] { return w.comfy.frees().size() == 2; }));
}

TEST(AgentRest, NoReleaseWhenTurnedOffAndARefusingServerIsLoggedOnce) {
  std::vector<std::string> logged;
  std::mutex logMu;
  struct Sink {
    support::LogSink previous;
    ~Sink() { support::setLogSink(previous); }
  } sink{support::setLogSink([&](std::string_view line) {
    std::lock_guard lk(logMu);
    logged.emplace_back(line);
  })};
  {
    RestWorld w;
    w.writeRestConfig(R"(, "free_vram": false)");
    w.startOnline();
    ASSERT_TRUE(w.setPaused(true));
    ASSERT_TRUE(w.setPaused(false));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(w.comfy.frees().empty());
    EXPECT_TRUE(w.ollama.unloaded().empty());

    ASSERT_TRUE(w.agent->Change([](config::Config& c) {
      c.free_vram = true;
      return agent::Result<>{};
    }));
    w.comfy.setFreeStatus(500);
    for (int round = 1; round <= 2; ++round) {
      ASSERT_TRUE(eventually([&] { return w.agent->view().lending.ready; }));
      ASSERT_TRUE(w.setPaused(true));
      ASSERT_TRUE(eventually([&] { return w.comfy.frees().size() == static_cast<std::size_t>(round); }));
      ASSERT_TRUE(eventually([&] { return w.agent->view().freed.has_value(); }));
      ASSERT_TRUE(w.setPaused(false));
    }
    // No error for the owner: the verdict and the configuration are untouched.
    EXPECT_TRUE(w.agent->view().config_error.empty());
    EXPECT_EQ(w.ollama.unloaded().size(), 1u);  // unloaded once; the second time nothing was loaded
  }
  std::lock_guard lk(logMu);
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.find("ComfyUI n’a pas libéré") != std::string::npos; }),
            1);
}

// A timed pause ends by itself at its time, is kept across a restart, and the hub hears "paused".
TEST(AgentRest, ASnoozeEndsByItselfAndSurvivesARestart) {
  std::atomic<support::Time> now{support::parseTime("2027-01-04T10:00:00Z").value()};
  auto until = support::formatTime(now.load() + std::chrono::hours(2));
  {
    RestWorld w;
    w.opts.now = [&] { return now.load(); };
    w.writeRestConfig(R"(, "snooze_until": ")" + until + "\"");
    w.start();
    ASSERT_TRUE(eventually([&] { return w.agent->view().hub.state == hubconn::State::Online; }));
    ASSERT_TRUE(eventually([&] { return w.agent->view().lending.reason == state::Reason::Snoozed; }));
    ASSERT_TRUE(eventually([&] { return w.lastReason() == "paused"; }));
    EXPECT_NE(w.config().find("snooze_until"), std::string::npos);
  }
  {
    // After a restart, still snoozed; then the time comes.
    RestWorld w;
    w.opts.now = [&] { return now.load(); };
    w.opts.detectEvery = 50ms;
    w.writeRestConfig(R"(, "snooze_until": ")" + until + "\"");
    w.start();
    ASSERT_TRUE(eventually([&] { return w.agent->view().lending.reason == state::Reason::Snoozed; }));
    now = now.load() + std::chrono::hours(2);
    ASSERT_TRUE(eventually([&] { return w.agent->view().lending.ready; }));
    // Over, it leaves worker.json.
    EXPECT_TRUE(eventually([&] { return w.config().find("snooze_until") == std::string::npos; }));
    EXPECT_TRUE(w.agent->view().config.snooze_until.empty());
  }
}

// away_only with an injected idle source: input stops the lending at the next look, time away
// starts it again, and a session that cannot tell leaves lending as it is.
TEST(AgentRest, AwayOnly) {
  RestWorld w;
  std::atomic<int> idleSeconds{0};
  std::atomic<bool> known{true};
  w.opts.idle = [&]() -> std::optional<std::chrono::seconds> {
    if (!known) return std::nullopt;
    return std::chrono::seconds(idleSeconds.load());
  };
  w.opts.idleEvery = 20ms;
  w.writeRestConfig(R"(, "away_only": 5)");
  w.start();
  ASSERT_TRUE(eventually([&] { return w.agent->view().hub.state == hubconn::State::Online; }));
  ASSERT_TRUE(eventually([&] { return w.agent->view().lending.reason == state::Reason::Present; }));
  EXPECT_TRUE(w.agent->view().away_available);
  ASSERT_TRUE(eventually([&] { return w.lastReason() == "busy"; }));

  idleSeconds = 5 * 60;
  ASSERT_TRUE(eventually([&] { return w.agent->view().lending.ready; }));
  ASSERT_TRUE(eventually([&] { return w.lastReason() == "ready"; }));

  // Back at the keyboard while a job runs: the job goes on (away_stop_jobs off).
  w.ollama.setChat({200, "", slowAnswer(600ms)});
  w.sendJob(1, "text", kText);
  ASSERT_TRUE(eventually([&] { return w.agent->view().jobs.size() == 1; }));
  idleSeconds = 3;
  ASSERT_TRUE(eventually([&] { return w.agent->view().lending.reason == state::Reason::Present; }));
  ASSERT_TRUE(w.hub.waitFor("done", 1, 20s));
  EXPECT_FALSE(failedFor(w.hub, 1));

  // "Stop at once": the running job is cancelled and reported failed, for another lender.
  ASSERT_TRUE(w.agent->Change([](config::Config& c) {
    c.away_stop_jobs = true;
    return agent::Result<>{};
  }));
  idleSeconds = 600;
  ASSERT_TRUE(eventually([&] { return w.agent->view().lending.ready; }));
  w.ollama.setChat({200, "", slowAnswer(60s)});
  w.sendJob(2, "text", kText);
  ASSERT_TRUE(eventually([&] {
    auto jobs = w.agent->view().jobs;
    return !jobs.empty() && jobs[0].id == 2 && jobs[0].status == agent::JobStatus::Running;
  }));
  idleSeconds = 0;
  ASSERT_TRUE(w.hub.waitFor("failed", 1, 20s));
  auto f = failedFor(w.hub, 2);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->retry);
  EXPECT_EQ(f->error, agent::kOwnerBackMessage);
  ASSERT_TRUE(eventually([&] { return w.agent->view().jobs[0].status == agent::JobStatus::Failed; }));
  EXPECT_EQ(w.agent->view().jobs[0].error, agent::kOwnerBackMessage);

  // No source (a service without a desktop session): shown unavailable, lending as if off.
  known = false;
  ASSERT_TRUE(eventually([&] { return !w.agent->view().away_available; }));
  EXPECT_TRUE(eventually([&] { return w.agent->view().lending.ready; }));
}

}  // namespace
