/*
 * Runs jobs through a whole agent against a fake hub and a fake Ollama, from intake to the final
 * message and the history. Each test writes its config and sets the options and the chat answer
 * before startOnline, then sends jobs and waits for the messages or for the agent's view. The hub
 * and the view are updated separately, so a message at the hub does not prove that the view has
 * changed, and both are polled. Failures are looked up by job id because jobs running side by side
 * may end in another order.
 */
#include "world.hpp"

using namespace brisvane;
using namespace brisvane::testworld;
using Lines = std::vector<std::pair<std::string, std::chrono::milliseconds>>;

namespace {


TEST(AgentJobs, TextJobStreamsAndEndsDone) {
  World w;
  w.writeConfig(true);
  // Each entry is a line of the answer with its delay. The six pieces at 100 ms spread the stream
  // over more than half a second, long enough for several partial messages.
  Lines lines{{testsupport::FakeOllama::pieceLine("  Il "), 0ms}};
  for (int i = 0; i < 6; ++i) lines.push_back({testsupport::FakeOllama::pieceLine("était "), 100ms});
  lines.push_back({testsupport::FakeOllama::pieceLine("fin. "), 0ms});
  lines.push_back({testsupport::FakeOllama::doneLine(), 0ms});
  w.ollama.setChat({200, "", lines});
  w.startOnline();
  auto hello = protocol::decode<protocol::Hello>(w.hub.received("hello").at(0).data);
  EXPECT_EQ(hello->runs, (std::vector<std::string>{"text", "vision", "textures", "bg_removal", "objects3d", "retexture", "audio"}));
  w.sendJob(1, "text", kText);
  ASSERT_TRUE(w.hub.waitFor("done", 1, 20s));
  auto done = protocol::decode<protocol::Done>(w.hub.received("done")[0].data);
  // The final text is trimmed, while the partials below keep the spaces at both ends, so joining
  // them gives back the raw stream.
  EXPECT_EQ(done->text, "Il était était était était était était fin.");
  auto partials = w.hub.received("partial");
  ASSERT_GE(partials.size(), 2u);
  EXPECT_LT(partials.size(), 8u);  // batched, not one message per piece
  // The first piece goes out by itself, without waiting for a batch to fill.
  EXPECT_EQ(protocol::decode<protocol::Partial>(partials[0].data)->text, "  Il ");
  std::string all;
  for (const auto& p : partials) all += protocol::decode<protocol::Partial>(p.data)->text;
  EXPECT_EQ(all, "  Il était était était était était était fin. ");
  auto progress = w.hub.received("progress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(protocol::decode<protocol::Progress>(progress[0].data)->step, "loading");

  // Polled, since done may reach the hub before the view shows the end of the job.
  ASSERT_TRUE(eventually([&] { return !w.agent->view().jobs.empty() && w.agent->view().jobs[0].status == agent::JobStatus::Done; }));
  auto v = w.agent->view().jobs[0];
  EXPECT_EQ(v.pct, 100);
  EXPECT_EQ(v.model, "qwen3:4b");
  EXPECT_EQ(v.by, "Bob");
  // The step is cleared at the end, so no stale "generating" stays in the view.
  EXPECT_EQ(v.step, "");
  EXPECT_TRUE(v.finished);
  auto history = support::readFile(w.dir.path() / "history.json");
  // Two layers must hold before the double dereference below: the read itself and the content.
  ASSERT_TRUE(history && history->has_value());
  EXPECT_EQ((**history).front(), '[');
  EXPECT_NE((**history).find("\"status\":\"done\""), std::string::npos);
}

TEST(AgentJobs, Refusals) {
  World w;
  // The extra text is spliced into the config's JSON, hence the leading comma.
  w.writeConfig(true, R"(, "max_jobs": 1)");
  // The closing line comes with a delay of 60 s, so job 1 holds the only slot until it is
  // cancelled.
  w.ollama.setChat({200, "", {{testsupport::FakeOllama::pieceLine("a"), 0ms}, {testsupport::FakeOllama::doneLine(), 60s}}});
  w.startOnline();
  w.sendJob(1, "text", kText);
  ASSERT_TRUE(eventually([&] { return w.agent->view().jobs.size() == 1; }));
  w.sendJob(2, "text", kText);
  w.sendJob(3, "sculpture", "{}");
  // waitFor counts all failures so far, so the number grows with each refusal: 2 here, then 3,
  // then 4.
  ASSERT_TRUE(w.hub.waitFor("failed", 2, 20s));
  EXPECT_EQ(failedFor(w.hub, 2)->error, "client occupé");
  EXPECT_TRUE(failedFor(w.hub, 2)->retry);
  // An unknown kind also gets the busy answer: the free slot is checked before the kind. Job 4,
  // sent once the slot is free, gets the answer about its kind.
  EXPECT_EQ(failedFor(w.hub, 3)->error, "client occupé");

  // Cancel the running job: it ends "canceled" and reports nothing.
  ASSERT_TRUE(w.hub.sendType("cancel", R"({"id":1})"));
  ASSERT_TRUE(eventually([&] {
    auto v = w.agent->view();
    // A size of 1 also shows that the refused jobs 2 and 3 never entered the list.
    return v.jobs.size() == 1 && v.jobs[0].status == agent::JobStatus::Canceled;
  }));
  w.sendJob(4, "sculpture", "{}");
  ASSERT_TRUE(w.hub.waitFor("failed", 3, 20s));
  EXPECT_EQ(failedFor(w.hub, 4)->error, "travail non pris en charge : sculpture");
  ASSERT_TRUE(w.hub.sendType("cancel", R"({"id":999})"));  // unknown: nothing happens

  // The pause goes through the running agent, not the file, and an empty result accepts the
  // change.
  ASSERT_TRUE(w.agent->Change([](config::Config& c) -> support::Result<> {
    c.paused = true;
    return {};
  }));
  w.sendJob(5, "text", kText);
  ASSERT_TRUE(w.hub.waitFor("failed", 4, 20s));
  EXPECT_EQ(failedFor(w.hub, 5)->error, "client pas prêt (paused)");
  EXPECT_TRUE(failedFor(w.hub, 5)->retry);
  // Leaves time for a late failure of the cancelled job 1, since the next checks are about
  // messages that must not come.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(failedFor(w.hub, 1));
  EXPECT_TRUE(w.hub.received("done").empty());
}

// Four jobs fail in four ways: an empty prompt, an error from Ollama, an exception and a passed
// deadline. A fifth then shows that the agent survived them. With max_jobs at 8, none is refused
// as busy.
TEST(AgentJobs, FailuresDeadlinesAndCrashes) {
  World w;
  w.writeConfig(true, R"(, "max_jobs": 8, "text_seconds_max": 60)");
  jobs::Kind crash{
      .id = "crash",
      .order = 100,
      .limit = [](const config::Config&) { return std::chrono::seconds(60); },
      .prepare = [](const jobs::Intake&) -> support::Result<jobs::Prepared> {
        jobs::Prepared p;
        // Throws out of the run itself; the agent must catch it and put its text into the failure.
        p.run = [](jobs::RunContext&) -> support::Result<std::string> { throw std::runtime_error("oups"); };
        return p;
      },
  };
  jobs::Kind slow{
      .id = "slow",
      .order = 101,
      .limit = [](const config::Config&) { return std::chrono::seconds(1); },
      .prepare = [](const jobs::Intake&) -> support::Result<jobs::Prepared> {
        jobs::Prepared p;
        p.run = [](jobs::RunContext& rc) -> support::Result<std::string> {
          rc.progress(40, "generating");
          // A lower percentage after 40; the loop over the progress messages below checks that it
          // never reaches the hub as 30.
          rc.progress(30, "generating");
          // The wait is far longer than the kind's limit of 1 s, so the token ends it, and its
          // error becomes the result of the run.
          rc.tok.waitFor(std::chrono::minutes(5));
          return std::unexpected(rc.tok.err());
        };
        return p;
      },
  };
  // Set before startOnline, like the detect option. A kind needs both: the code to run it, and a
  // report that calls it available.
  w.opts.extraKinds = {crash, slow};
  // Report both test kinds as available and lent.
  w.opts.detect = [](const support::Token&, const std::string&, const std::string&) {
    auto r = textMachine();
    r.capabilities.push_back({"crash", true, {}, {}, {}});
    r.capabilities.push_back({"slow", true, {}, {}, {}});
    return r;
  };
  w.ollama.setChat({404, R"({"error":"model not found"})", {}});
  w.startOnline();
  // A prompt of spaces only counts as empty. It would fail the same way again, so it is not marked
  // for retry, unlike the missing model of job 2.
  w.sendJob(1, "text", R"({"model":"qwen3:4b","prompt":"  "})");
  w.sendJob(2, "text", kText);
  w.sendJob(3, "crash", "{}");
  w.sendJob(4, "slow", "{}");
  ASSERT_TRUE(w.hub.waitFor("failed", 4, 30s));
  EXPECT_EQ(failedFor(w.hub, 1)->error, "demande vide");
  EXPECT_FALSE(failedFor(w.hub, 1)->retry);
  EXPECT_EQ(failedFor(w.hub, 2)->error, "Ollama : 404 model not found");
  EXPECT_TRUE(failedFor(w.hub, 2)->retry);
  EXPECT_EQ(failedFor(w.hub, 3)->error, "le travail a planté : oups");
  EXPECT_FALSE(failedFor(w.hub, 3)->retry);
  EXPECT_FALSE(failedFor(w.hub, 4)->retry);  // the deadline is not retryable
  // Progress never goes back.
  for (const auto& m : w.hub.received("progress")) {
    auto p = protocol::decode<protocol::Progress>(m.data);
    // Only the slow job is checked, and each of its reports must say exactly 40.
    if (p->id == 4) {
      EXPECT_EQ(p->pct, 40);
    }
  }
  // The agent keeps running.
  w.ollama.setChat({200, "", {{testsupport::FakeOllama::pieceLine("ok"), 0ms}, {testsupport::FakeOllama::doneLine(), 0ms}}});
  w.sendJob(5, "text", kText);
  ASSERT_TRUE(w.hub.waitFor("done", 1, 20s));
}

// With history_max at 0 a finished job leaves the view, and even a history file left from before
// is removed.
TEST(AgentJobs, HistoryMaxZeroKeepsNoFile) {
  World w;
  w.writeConfig(true, R"(, "history_max": 0)");
  // Written before the start, and not valid JSON, so the agent must also come up with an
  // unreadable history.
  std::ofstream(w.dir.path() / "history.json") << "garbage";
  w.ollama.setChat({200, "", {{testsupport::FakeOllama::pieceLine("ok"), 0ms}, {testsupport::FakeOllama::doneLine(), 0ms}}});
  w.startOnline();
  EXPECT_TRUE(w.agent->view().jobs.empty());
  w.sendJob(1, "text", kText);
  ASSERT_TRUE(w.hub.waitFor("done", 1, 20s));
  // Polled: the job may still be listed for a moment after its done message.
  ASSERT_TRUE(eventually([&] { return w.agent->view().jobs.empty(); }));
  EXPECT_FALSE(std::filesystem::exists(w.dir.path() / "history.json"));
}

TEST(AgentJobs, ClearHistory) {
  World w;
  w.writeConfig(true);
  w.ollama.setChat({200, "", {{testsupport::FakeOllama::pieceLine("ok"), 0ms}, {testsupport::FakeOllama::doneLine(), 0ms}}});
  w.startOnline();
  w.sendJob(1, "text", kText);
  ASSERT_TRUE(w.hub.waitFor("done", 1, 20s));
  ASSERT_TRUE(eventually([&] { return w.agent->view().jobs.size() == 1; }));
  // Waits for the file to be written first; otherwise the check that it is gone could pass without
  // anything having been removed.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(w.dir.path() / "history.json"); }));
  ASSERT_TRUE(w.agent->ClearHistory());
  EXPECT_TRUE(w.agent->view().jobs.empty());
  EXPECT_FALSE(std::filesystem::exists(w.dir.path() / "history.json"));
}

// A job stuck in Ollama's answer until it is cancelled.
void stuckChat(World& w) {
  w.ollama.setChat({200, "", {{testsupport::FakeOllama::pieceLine("a"), 0ms}, {testsupport::FakeOllama::doneLine(), 60s}}});
}

// Counts the "loading" reports of one job. A run sends one as it starts, so the count stands for
// the number of runs.
int loadingReports(testsupport::FakeHub& hub, std::int64_t id) {
  int n = 0;
  for (const auto& m : hub.received("progress")) {
    auto p = protocol::decode<protocol::Progress>(m.data);
    if (p && p->id == id && p->step == "loading") ++n;
  }
  return n;
}

// One look at a hot GPU leaves the agent ready, a second in a row would not. The run that ends
// after a cancel must not bring about that second look, or the owner's lending would stop because
// of a cancelled job.
TEST(AgentJobs, ACancelDoesNotCountAsASecondLookAtABusyGPU) {
  World w;
  w.writeConfig(true, R"(, "max_jobs": 2)");
  w.opts.detect = [](const support::Token&, const std::string&, const std::string&) {
    auto r = textMachine();
    r.gpus = {{0, "RTX 4070", 12282, 4000, true, 90, "551", {}}};  // the owner's own use keeps it hot
    return r;
  };
  stuckChat(w);
  w.startOnline();  // one detection: hot once, still ready
  w.sendJob(1, "text", kText);
  ASSERT_TRUE(eventually([&] { return w.agent->view().jobs.size() == 1; }));
  ASSERT_TRUE(w.hub.sendType("cancel", R"({"id":1})"));
  // A progress report proves that job 1 had really begun to run, so the cancel ends a run and not
  // just an entry.
  ASSERT_TRUE(w.hub.waitFor("progress", 1, 20s));
  ASSERT_TRUE(eventually([&] { return w.agent->view().jobs.at(0).status == agent::JobStatus::Canceled; }));
  std::this_thread::sleep_for(300ms);  // the cancelled run returns meanwhile
  EXPECT_EQ(w.agent->view().lending, (state::Lending{true, state::Reason::Ready}));
  w.sendJob(2, "text", kText);
  // Ends on either outcome, job 2 listed or refused, so a refusal shows at once in the check below
  // and not as a timeout.
  ASSERT_TRUE(eventually([&] {
    for (const auto& j : w.agent->view().jobs)
      if (j.id == 2) return true;
    return !failedFor(w.hub, 2).has_value() ? false : true;
  }));
  // The streamed text is evaluated only when the check fails, and then the optional holds a value.
  EXPECT_FALSE(failedFor(w.hub, 2)) << failedFor(w.hub, 2)->error;
}

// The duplicate must be dropped without a second run, a failure message or a lost slot. With
// max_jobs at 2, job 2 can only start if the duplicate took no slot.
TEST(AgentJobs, ADuplicateIdLeavesTheRunningJobAlone) {
  World w;
  w.writeConfig(true, R"(, "max_jobs": 2)");
  stuckChat(w);
  w.startOnline();
  w.sendJob(1, "text", kText);
  // Job 1 must be running before its id is sent again, so that the duplicate meets a live job.
  ASSERT_TRUE(eventually([&] { return loadingReports(w.hub, 1) == 1; }));
  w.sendJob(1, "text", kText);
  w.sendJob(2, "text", kText);  // read after the duplicate: once it runs, the duplicate was handled
  ASSERT_TRUE(eventually([&] { return loadingReports(w.hub, 2) == 1; }));
  EXPECT_EQ(loadingReports(w.hub, 1), 1);  // no second run
  EXPECT_FALSE(failedFor(w.hub, 1));
  // The first job can still be cancelled.
  ASSERT_TRUE(w.hub.sendType("cancel", R"({"id":1})"));
  // Searches by id, because job 2 is in the list too.
  ASSERT_TRUE(eventually([&] {
    for (const auto& j : w.agent->view().jobs)
      if (j.id == 1) return j.status == agent::JobStatus::Canceled;
    return false;
  }));
}

// A job with one of the owner's refused words, in any text of any kind, fails at intake with
// retry: nothing is downloaded, run or uploaded, the history shows the refusal without the
// job's name, and the log holds nothing of its texts.
TEST(AgentJobs, RefusedWordsFailEveryKindAtIntake) {
  World w;
  // The blank entries must match nothing, or the job sent after the loop would be refused as well.
  // Matching ignores case, accents, ligatures and the kind of gap: "Dark Elf" is found in "DARK
  // élf" and "dark-elf", "cœur" in "Coeur".
  w.writeConfig(true, R"(, "max_jobs": 8, "refused_words": ["", "  ", "Dark Elf", "cœur"])");
  // The file really exists at the site, so a download would succeed and be counted below.
  w.site.putFile("/api/worker/files/9", "picture");
  const std::string in = R"("input":"/api/worker/files/9")";
  // Each row hides a word in another place: prompt, system text, an earlier message, negative
  // prompt or name. A kind that gains a text field needs a row here.
  struct Case {
    std::string kind, params;
  } cases[] = {
      {"text", R"({"model":"qwen3:4b","prompt":"un DARK  élf"})"},
      {"text", R"({"model":"qwen3:4b","system":"Tu es un dark-elf","prompt":"Raconte"})"},
      {"text", R"({"model":"qwen3:4b","prompt":"Raconte","messages":[{"role":"user","content":"bonjour"},{"role":"assistant","content":"mon Coeur"}]})"},
      {"vision", R"({"model":"llava:7b","prompt":"Décris ce CŒUR","images":["aGk="]})"},
      {"textures", R"({"model":"m","prompt":"dalles du dark elf","kind":"floor","style":"classic","size":512,"count":1,"seamless":true})"},
      {"textures", R"({"model":"m","prompt":"dalles","negative":"coeur","kind":"floor","style":"classic","size":512,"count":1,"seamless":true})"},
      {"bg_removal", "{" + in + R"(,"name":"Dark elf"})"},
      {"objects3d", "{" + in + R"(,"name":"Cœur","faces":1000,"candidates":1})"},
      {"retexture", "{" + in + R"(,"model":"m","prompt":"écailles de dark elf","style":"classic"})"},
      {"retexture", "{" + in + R"(,"name":"coeur","model":"m","prompt":"bois","style":"classic"})"},
      {"audio", R"({"prompt":"rire du dark elf","kind":"sfx","seconds":2})"},
      {"audio", R"({"prompt":"cloche","negative":"cœur","kind":"sfx","seconds":2})"},
      {"audio", R"({"prompt":"cloche","kind":"sfx","seconds":2,"name":"DARK ELF"})"},
  };
  std::vector<std::string> logged;
  std::mutex logMu;
  // The sink may be called from the agent's threads, hence the mutex. The former sink is kept to
  // be put back.
  auto old = support::setLogSink([&](std::string_view s) {
    std::lock_guard lk(logMu);
    logged.emplace_back(s);
  });
  w.startOnline();
  std::int64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    w.sendJob(id, c.kind, c.params);
    // One job at a time, with the ids 1 to 13, so each failure belongs to the row just sent.
    ASSERT_TRUE(eventually([&] { return failedFor(w.hub, id).has_value(); })) << c.params;
    EXPECT_EQ(failedFor(w.hub, id)->error, "refusé par ce prêteur") << c.params;
    EXPECT_TRUE(failedFor(w.hub, id)->retry) << c.params;
  }
  // A job without a refused word goes on (here to its own failure: the model is not lent).
  w.sendJob(++id, "textures", R"({"model":"m","prompt":"elfe noir, dark, elves","kind":"floor","style":"classic","size":512,"count":1,"seamless":true})");
  ASSERT_TRUE(eventually([&] { return failedFor(w.hub, id).has_value(); }));
  EXPECT_NE(failedFor(w.hub, id)->error, "refusé par ce prêteur");
  // All 14 jobs are listed: a refusal for its words enters the history, unlike a busy one.
  ASSERT_TRUE(eventually([&] { return w.agent->view().jobs.size() == std::size(cases) + 1; }));
  // The sink holds references to logged and logMu, which are destroyed before the World, so it is
  // replaced while they still exist.
  support::setLogSink(old);

  // Three kinds named this file as input; a count of 0 shows that the words are checked before any
  // download.
  EXPECT_EQ(w.site.server.count("/api/worker/files/9"), 0u);
  EXPECT_TRUE(w.site.uploads().empty());
  EXPECT_TRUE(w.hub.received("progress").empty());
  EXPECT_TRUE(w.hub.received("done").empty());
  const auto jobs = w.agent->view().jobs;
  // Starts at 1 because the newest job comes first: entry 0 is the last job, which failed for
  // another reason.
  for (std::size_t i = 1; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].status, agent::JobStatus::Failed);
    EXPECT_EQ(jobs[i].error, "refusé par ce prêteur");
    // The model column can show a job's name, as it does for cut-outs, so it must stay empty here.
    EXPECT_EQ(jobs[i].model, "");
  }
  auto history = support::readFile(w.dir.path() / "history.json");
  ASSERT_TRUE(history && history->has_value());
  // The search is exact, so several spellings are tried; leaving out the first letter of "cœur"
  // covers both of its cases. The last job's prompt also holds "dark", so the texts of a job that
  // was not refused must stay out too.
  for (const char* secret : {"dark", "Dark", "DARK", "œur", "oeur"}) {
    EXPECT_EQ((**history).find(secret), std::string::npos) << secret;
    std::lock_guard lk(logMu);
    for (const auto& line : logged) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
