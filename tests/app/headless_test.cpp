// The built program itself, started as a child process with --headless on a data folder of
// its own, on Linux and on Windows (under Wine in the cross build).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>

#include "protocol/protocol.hpp"
#include "support/bridge_address.hpp"
#include "support/json.hpp"
#include "testsupport/bridge.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/hub.hpp"
#include "testsupport/machine.hpp"
#include "testsupport/process.hpp"
#include "testsupport/site.hpp"
#include "testsupport/tempdir.hpp"
#include "worker.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
using support::Json;

namespace {

using apptest::kProgram;
using apptest::kSystem;
using apptest::slurp;

void quit(testsupport::ChildProcess& p, const std::filesystem::path& dir) {
  ASSERT_TRUE(apptest::quit(dir)) << p.output();
}

// How each system asks a program to stop from outside.
enum class Stop { Quit, Term, Interrupt };

void askToStop(testsupport::ChildProcess& p, const std::filesystem::path& dir, Stop how) {
  switch (how) {
    case Stop::Quit: quit(p, dir); return;
#ifndef _WIN32
    case Stop::Term: p.signal(SIGTERM); return;
    case Stop::Interrupt: p.signal(SIGINT); return;
#else
    default: FAIL() << "no such stop request on Windows";
#endif
  }
}

std::vector<Stop> stopRequests() {
#ifdef _WIN32
  return {Stop::Quit};
#else
  return {Stop::Term, Stop::Interrupt, Stop::Quit};
#endif
}

TEST(Headless, StartsStaysUpAndStopsCleanly) {
  for (Stop how : stopRequests()) {
    SCOPED_TRACE(static_cast<int>(how));
    testsupport::TempDataDir dir;
    testsupport::ChildProcess p(kProgram, {"--headless"}, {{"BRISVANE_WORKER_DIR", dir.path().string()}});
    ASSERT_TRUE(apptest::up(dir.path())) << p.output();
    EXPECT_FALSE(p.waitExit(300ms)) << "exited on its own: " << p.output();
    auto t0 = std::chrono::steady_clock::now();
    askToStop(p, dir.path(), how);
    auto code = p.waitExit(30s);
    ASSERT_TRUE(code) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
    // The program's own bound is 2 s; the test allows slow sanitizer builds some room.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_NE(p.output().find("arrêt"), std::string::npos) << p.output();
  }
}

TEST(Headless, RunsOnDefaultsWithABrokenConfig) {
  testsupport::TempDataDir dir;
  std::ofstream(dir.path() / "worker.json") << "{nope";
  testsupport::ChildProcess p(kProgram, {"--headless"}, {{"BRISVANE_WORKER_DIR", dir.path().string()}});
  ASSERT_TRUE(apptest::up(dir.path())) << p.output();
  quit(p, dir.path());
  auto code = p.waitExit(30s);
  ASSERT_TRUE(code) << p.output();
  EXPECT_EQ(*code, 0);
}

TEST(Headless, BridgeAddressFileAndSingleInstance) {
  testsupport::TempDataDir dir;
  auto ui = dir.path() / "ui-url";
  testsupport::ChildProcess p(kProgram, {"--headless", "--ui-port", "0"},
                              {{"BRISVANE_WORKER_DIR", dir.path().string()}});
  auto address = testsupport::awaitBridge(dir.path());
  ASSERT_TRUE(address) << p.output();
#ifndef _WIN32
  // Windows has no file modes: the profile's access list guards the data folder.
  struct stat st {};
  ASSERT_EQ(::stat(ui.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  std::string line;
  { std::ifstream(ui) >> line; }
  auto hash = line.find('#');
  ASSERT_NE(hash, std::string::npos);
  EXPECT_EQ(line, address->url());
  std::string token = line.substr(hash + 1);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(p.waitForLine("ui: " + line.substr(0, hash), 30s)) << p.output();
  EXPECT_TRUE(p.waitForLine("démarré", 30s)) << p.output();
  // Not linked yet: the log says how to link.
  EXPECT_TRUE(p.waitForLine("« brisvane-worker link »", 30s)) << p.output();
  EXPECT_EQ(p.output().find(token), std::string::npos);  // the token never reaches the log

  // A second start on the same folder asks the first to show itself and leaves.
  testsupport::ChildProcess second(kProgram, {"--headless"}, {{"BRISVANE_WORKER_DIR", dir.path().string()}});
  auto code = second.waitExit(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(p.waitForLine("show", 30s)) << p.output();

  // Another data folder runs side by side.
  testsupport::TempDataDir other;
  testsupport::ChildProcess third(kProgram, {"--headless"}, {{"BRISVANE_WORKER_DIR", other.path().string()}});
  ASSERT_TRUE(apptest::up(other.path())) << third.output();
  quit(third, other.path());
  EXPECT_EQ(third.waitExit(30s), 0);

  quit(p, dir.path());
  EXPECT_EQ(p.waitExit(30s), 0);
  EXPECT_FALSE(std::filesystem::exists(ui));
  EXPECT_EQ(p.output().find(token), std::string::npos) << "the token reached the log";
}

// The whole road once against the fakes of the site, the hub and Ollama: a fresh worker is
// paired through its bridge, comes online, runs a text job and reports the answer, keeps it
// in its history and stops cleanly.
TEST(Headless, PairsComesOnlineAndRunsATextJob) {
  testsupport::TempDataDir dir;
  testsupport::FakeOllama ollama;
  ollama.setModels({testsupport::qwen3Model()});
  const std::vector<std::string> pieces = {"Une ", "taverne ", "enfumée ", "près ", "du ", "port."};
  ollama.setChat(testsupport::streamedChat(pieces, 50ms));

  testsupport::FakeSite site;
  site.pollAnswers("approved");
  site.interval = 1;
  site.approvedToken = "tok-headless-e2e";
  site.approvedOwner = "Ann";
  site.expectToken(site.approvedToken);
  testsupport::FakeHub hub;
  hub.expectToken(site.approvedToken);
  hub.autoWelcome(protocol::Welcome{7, "Ann", "", ""});

  Json cfg = Json::object();
  cfg["server_url"] = site.url();
  cfg["hub_url"] = hub.url();
  cfg["ollama_url"] = ollama.url();
  cfg["comfy_url"] = "http://127.0.0.1:9";  // nothing listens: ComfyUI is missing
  cfg["exposed"] = Json{{"text", true}};
  cfg["ollama_models"] = Json::array({"qwen3:4b"});
  std::ofstream(dir.path() / "worker.json") << support::dumpJson(cfg, true);

  testsupport::ChildProcess p(kProgram, {"--headless"}, {{"BRISVANE_WORKER_DIR", dir.path().string()}});
  auto bridge = apptest::findBridge(dir.path());
  ASSERT_TRUE(bridge) << p.output();

  Json snap = bridge->result("Snapshot");
  ASSERT_TRUE(snap.is_object()) << p.output();
  EXPECT_EQ(support::text(snap, "os"), kSystem);
  EXPECT_FALSE(snap.value("linked", true));

  Json pairing = bridge->result("StartLink");
  ASSERT_TRUE(pairing.is_object()) << p.output();
  EXPECT_FALSE(support::text(pairing, "code").empty());

  // Online, and ready to lend once Ollama's model is seen.
  auto ready = [&] {
    auto msgs = hub.received("hello");
    auto status = hub.received("status");
    msgs.insert(msgs.end(), status.begin(), status.end());
    for (const auto& m : msgs)
      if (auto h = protocol::decode<protocol::Hello>(m.data); h && h->ready && h->os == kSystem) return true;
    return false;
  };
  ASSERT_TRUE(testsupport::eventually(ready, 60s)) << p.output();
  ASSERT_FALSE(hub.authorizations().empty());
  EXPECT_EQ(hub.authorizations().back(), "Bearer " + site.approvedToken);

  Json params = {{"model", "qwen3:4b"}, {"prompt", "Décris une taverne."}};
  ASSERT_TRUE(hub.send(protocol::Encode("job", protocol::Job{1, "text", support::dumpJson(params), "Ann", true})));
  std::optional<protocol::Done> done;
  ASSERT_TRUE(testsupport::eventually([&] {
    for (const auto& m : hub.received("done"))
      if (auto d = protocol::decode<protocol::Done>(m.data); d && d->id == 1) done = *d;
    for (const auto& m : hub.received("failed"))
      if (auto f = protocol::decode<protocol::Failed>(m.data); f && f->id == 1) return true;
    return done.has_value();
  }, 120s)) << p.output();
  ASSERT_TRUE(done) << "the job failed: " << hub.received("failed").back().data << "\n" << p.output();
  std::string whole;
  for (const auto& w : pieces) whole += w;
  EXPECT_EQ(done->text, whole);

  quit(p, dir.path());
  auto code = p.waitExit(30s);
  ASSERT_TRUE(code) << p.output();
  EXPECT_EQ(*code, 0) << p.output();
  EXPECT_FALSE(std::filesystem::exists(support::BridgeAddress::file(dir.path())));

  // What the worker keeps: the pairing in worker.json, the finished job in history.json.
  auto saved = support::parseJson(slurp(dir.path() / "worker.json"));
  ASSERT_TRUE(saved && saved->is_object());
  EXPECT_EQ(support::text(*saved, "token"), site.approvedToken);
  auto history = support::parseJson(slurp(dir.path() / "history.json"));
  ASSERT_TRUE(history && history->is_array() && history->size() == 1) << (history ? support::dumpJson(*history) : "");
  EXPECT_EQ((*history)[0].value("id", 0), 1);
  EXPECT_EQ(support::text((*history)[0], "capability"), "text");
  EXPECT_EQ(support::text((*history)[0], "status"), "done");
}

}  // namespace
