#include <atomic>
#include <filesystem>
#include <fstream>

#include "protocol/protocol.hpp"
#include "testsupport/files.hpp"
#include "testsupport/updates.hpp"
#include "update/relaunch.hpp"
#include "world.hpp"

using namespace brisvane;
using namespace brisvane::testworld;
namespace fs = std::filesystem;
using testsupport::slurp;

namespace {

// The options, the published entry and the expected "aucun fichier publié" message all use this
// value, so they stay in step.
constexpr const char* kBuildKind = "linux-amd64";
// Requests counted on this path tell a download of the build from a mere read of the manifest. It
// has to match the file name given to publish.
constexpr const char* kFilePath = "/telechargements/brisvane-worker-0.18.0";

// symlink_status does not follow links, so a dangling link counts as present. With ec, a failing
// lookup gives false instead of an exception.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// An agent of version 0.17.0 whose executable is a stand-in file, with the site publishing
// 0.18.0 for its build kind, and a shell whose restart answers as told.
struct Updating {
  World w;
  testsupport::FakeUpdates site{w.site.server};
  fs::path exe = w.dir.path() / "brisvane-worker";
  std::string newBytes = "new build 0.18.0";
  // Atomic because the restart may run on one of the agent's threads while the test polls the
  // count.
  std::atomic<int> restarts{0};
  std::string restartedWith;
  // What the shell's restart gives back.
  std::function<support::Result<bool>()> restart = [] { return true; };
  // Seen from inside the restart: the announcement then.
  protocol::Hello helloDuringRestart;

  // extraConfig is pasted after the auto_update value, so it is empty or starts with a comma, as
  // in `, "max_jobs": 2`.
  explicit Updating(const std::string& extraConfig = "", bool autoUpdate = false) {
    w.version = "0.17.0";
    w.opts.buildKind = kBuildKind;
    w.opts.executable = [this]() -> support::Result<fs::path> { return exe; };
    // The agent checks against the key of the site's own signer; the failure case for a foreign
    // key replaces this one.
    w.opts.releaseKey = site.signer.publicKey();
    w.opts.selfUpdate = true;
    // An hour keeps the loop's first check out of the way, so a test sees only the checks it
    // causes. Tests of the loop itself shorten it.
    w.opts.firstUpdateCheck = std::chrono::hours(1);
    w.callbacks.OnRestart = [this](const std::string& path) -> support::Result<bool> {
      restartedWith = path;
      // Hello is asked from within the callback because the installation is still in progress only
      // here. It would hang if the agent made this call while holding a lock that Hello needs.
      helloDuringRestart = w.agent->Hello();
      // Counted after the two fields are written, so a thread that sees the new count sees them
      // too, and before the answer, so a refused restart counts as well.
      ++restarts;
      return restart();
    };
    w.writeConfig(true, std::string(", \"auto_update\": ") + (autoUpdate ? "true" : "false") + extraConfig);
    std::ofstream(exe, std::ios::binary) << "old build 0.17.0";
    site.setVersions("0.18.0");
    site.publish("0.18.0", kBuildKind, "brisvane-worker-0.18.0", newBytes);
  }
  // The agent ends before the site that its checks may still be reading.
  ~Updating() {
    // Members are destroyed after this body, last declared first: restart, exe and site would
    // already be gone by the time ~World stopped the agent.
    w.root.cancel();
    if (w.agent) w.agent->Wait();
  }
  agent::UpdateStatus status() { return w.agent->view().update; }
};

TEST(AgentUpdate, InstallSwapsRestartsAndAnnouncesUpdating) {
  Updating u;
  u.w.startOnline();
  auto r = u.w.agent->InstallUpdate();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(u.restarts, 1);
  // The shell is given the usual path, which by now holds the new build, and not the ".new" name.
  EXPECT_EQ(u.restartedWith, u.exe.string());
  EXPECT_EQ(slurp(u.exe), u.newBytes);
  EXPECT_EQ(slurp(update::sibling(u.exe, ".old")), "old build 0.17.0");
  EXPECT_FALSE(present(update::sibling(u.exe, ".new")));
  EXPECT_EQ(u.status().state, agent::UpdateState::Restarting);
  EXPECT_EQ(u.status().error, "");
  // While it installed, the hub heard "updating".
  EXPECT_FALSE(u.helloDuringRestart.ready);
  EXPECT_EQ(u.helloDuringRestart.reason, "updating");
  // The state stays Restarting, yet the announcement is ready again: "updating" covers the
  // installation only. The fake restart leaves this process running, which is why it can be asked.
  EXPECT_TRUE(u.w.agent->Hello().ready);
}

TEST(AgentUpdate, JobsAreRefusedWhileInstalling) {
  Updating u;
  // The job is sent from inside the restart, which does not return until the refusal has arrived,
  // so the refusal has to be made while the installation is under way.
  u.restart = [&u]() -> support::Result<bool> {
    u.w.sendJob(9, "text", R"({"model":"qwen3:4b","prompt":"hi"})");
    EXPECT_TRUE(u.w.hub.waitFor("failed", 1, 20s));
    return true;
  };
  u.w.startOnline();
  ASSERT_TRUE(u.w.agent->InstallUpdate());
  auto failed = u.w.hub.received("failed");
  ASSERT_EQ(failed.size(), 1u);
  auto f = protocol::decode<protocol::Failed>(failed[0].data);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, 9);
  EXPECT_EQ(f->error, "mise à jour du client en cours");
  EXPECT_TRUE(f->retry);
}

TEST(AgentUpdate, InstallationFailures) {
  struct Case {
    const char* name;
    std::function<void(Updating&)> setup;
    std::string error;
    // True for the wrong digest alone, since the bytes must be there to be hashed. The other four
    // cases are refused before the build is requested.
    bool downloads;  // the file was fetched
  };
  // Equal versions count as not newer: 0.17.0 is published and 0.17.0 is running.
  const std::string notNewer = "la version publiée (0.17.0) n'est pas plus récente que celle-ci (0.17.0)";
  const Case cases[] = {
      {"same version", [](Updating& u) { u.site.setVersions("0.17.0"); }, notNewer, false},
      {"no file for the kind", [](Updating& u) { u.site.setEntry(kBuildKind, std::nullopt); },
       std::string("aucun fichier publié pour ") + kBuildKind, false},
      {"signed with another key",
       [](Updating& u) {
         // The site goes on signing with its own key, so the manifest is intact but does not match
         // the key the agent holds.
         testsupport::ReleaseSigner other;
         u.w.opts.releaseKey = other.publicKey();
       },
       "signature invalide : fichier refusé", false},
      {"wrong digest", [](Updating& u) { u.site.serveFile("brisvane-worker-0.18.0", "new build 0.18.1"); },
       "empreinte différente : fichier refusé", true},
      {"manifest unreadable",
       [](Updating& u) { u.site.answerManifest(testsupport::HttpReply::json("nope", 500)); }, "manifeste : HTTP 500",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Updating u;
    // Before start, because the foreign key case changes opts.
    c.setup(u);
    u.w.start();
    auto r = u.w.agent->InstallUpdate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.error);
    EXPECT_EQ(u.status().state, agent::UpdateState::Failed);
    EXPECT_EQ(u.status().error, c.error);
    EXPECT_EQ(u.restarts, 0);
    // A refusal leaves the folder as it was: the old build in place, with neither ".new" nor
    // ".old" beside it.
    EXPECT_EQ(slurp(u.exe), "old build 0.17.0");
    EXPECT_FALSE(present(update::sibling(u.exe, ".new")));
    EXPECT_FALSE(present(update::sibling(u.exe, ".old")));
    EXPECT_EQ(u.w.site.server.count(kFilePath) > 0, c.downloads);
    // Only the reason is compared: start does not wait for the hub or for a detection, so the
    // agent may be unready for other causes.
    EXPECT_TRUE(u.w.agent->Hello().reason != "updating");
  }
}

TEST(AgentUpdate, ANewVersionThatDoesNotStartIsRolledBack) {
  struct Case {
    const char* name;
    std::function<support::Result<bool>()> restart;
    std::string error;
  };
  // A restart can fail in two ways: an error, whose message reaches the owner unchanged, or a
  // plain false, which gets the general message.
  const Case cases[] = {
      {"did not start", [] { return support::Result<bool>(std::unexpected(support::Error{std::string(update::kNotStarted), "notstarted"})); },
       std::string(update::kNotStarted)},
      {"no reason given", [] { return support::Result<bool>(false); }, "redémarrage impossible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Updating u;
    u.restart = c.restart;
    u.w.start();
    auto r = u.w.agent->InstallUpdate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.error);
    EXPECT_EQ(u.restarts, 1);
    // The rollback puts the old build back under its usual name, which uses up ".old", and keeps
    // the refused one as ".failed".
    EXPECT_EQ(slurp(u.exe), "old build 0.17.0");
    EXPECT_EQ(slurp(update::sibling(u.exe, ".failed")), u.newBytes);
    EXPECT_FALSE(present(update::sibling(u.exe, ".old")));
    EXPECT_EQ(u.status().state, agent::UpdateState::Failed);
    EXPECT_EQ(u.status().error, c.error);
  }
}

TEST(AgentUpdate, APackagedBuildShowsTheUpdateButNeverSwaps) {
  Updating u("", true);
  u.w.opts.selfUpdate = false;
  u.w.start();
  // Called directly, the check is over when it returns, so the status is read without polling.
  u.w.agent->checkUpdate(u.w.root, "");
  EXPECT_EQ(u.status().available, "0.18.0");
  EXPECT_EQ(u.status().state, agent::UpdateState::None);  // no automatic attempt
  auto r = u.w.agent->InstallUpdate();
  ASSERT_FALSE(r);
#ifdef _WIN32
  EXPECT_NE(r.error().msg.find("l'outil qui l'a installé"), std::string::npos) << r.error().msg;
#else
  EXPECT_NE(r.error().msg.find("gestionnaire de paquets"), std::string::npos) << r.error().msg;
#endif
  EXPECT_EQ(u.status().state, agent::UpdateState::Failed);
  // Still one after InstallUpdate: a packaged build is refused before the site is asked again.
  EXPECT_EQ(u.w.site.server.count("/telechargements/versions.json"), 1u);  // the check's only
  EXPECT_EQ(u.w.site.server.count(kFilePath), 0u);
  EXPECT_EQ(slurp(u.exe), "old build 0.17.0");
}

TEST(AgentUpdate, ChecksRecordTheNewerVersion) {
  {
    SCOPED_TRACE("auto_update off: available only");
    Updating u;
    // No wait at all, so the loop makes this check by itself.
    u.w.opts.firstUpdateCheck = std::chrono::milliseconds(0);
    u.w.start();
    ASSERT_TRUE(eventually([&] { return u.status().available == "0.18.0"; }));
    EXPECT_EQ(u.status().state, agent::UpdateState::None);
    EXPECT_EQ(u.w.site.server.count(kFilePath), 0u);
    EXPECT_EQ(u.restarts, 0);
  }
  {
    SCOPED_TRACE("not newer, or unreadable: silent");
    Updating u("", true);
    u.w.start();
    u.site.setVersions("0.17.0");
    u.w.agent->checkUpdate(u.w.root, "");
    u.w.agent->checkUpdate(u.w.root, "0.16.9");
    // The request succeeds, but the body is cut-off JSON.
    u.site.answerManifest(testsupport::HttpReply::json("{", 200));
    u.w.agent->checkUpdate(u.w.root, "");
    // Compared with a default status as a whole, so a version, a state or an error left behind
    // would each fail the test.
    EXPECT_EQ(u.status(), agent::UpdateStatus{});
  }
  for (const char* why : {"dev", "no build kind"}) {
    SCOPED_TRACE(why);
    Updating u("", true);
    if (std::string(why) == "dev") u.w.version = "dev";
    else u.w.opts.buildKind.clear();
    u.w.start();
    u.w.agent->checkUpdate(u.w.root, "");
    // Even when told of a newer version, such an agent does not ask for the manifest.
    u.w.agent->checkUpdate(u.w.root, "0.18.0");
    EXPECT_EQ(u.w.site.server.count("/telechargements/versions.json"), 0u);
    EXPECT_EQ(u.status(), agent::UpdateStatus{});
  }
}

TEST(AgentUpdate, TheWelcomesLatestVersionIsCheckedAndInstalled) {
  Updating u("", true);
  // Replaces the World's welcome, which names no version. With the loop an hour away, this message
  // is what sets off the update.
  u.w.hub.autoWelcome(protocol::Welcome{7, "Ann", "0.18.0", ""});
  u.w.startOnline();
  ASSERT_TRUE(eventually([&] { return u.restarts == 1; }));
  // Polled separately because the count goes up inside the restart, before its answer can set the
  // state.
  ASSERT_TRUE(eventually([&] { return u.status().state == agent::UpdateState::Restarting; }));
  EXPECT_EQ(u.status().available, "0.18.0");
  EXPECT_EQ(slurp(u.exe), u.newBytes);
}

TEST(AgentUpdate, AfterAFailureChecksInstallNothingUntilAsked) {
  Updating u("", true);
  u.restart = [] { return support::Result<bool>(false); };
  u.w.start();
  u.w.agent->checkUpdate(u.w.root, "");
  ASSERT_EQ(u.restarts, 1);  // installed at once, and failed
  EXPECT_EQ(u.status().state, agent::UpdateState::Failed);
  // A still newer version shows that the hold covers later releases too, and not just the one that
  // failed. The file name stays the same; only the version and its entry change.
  u.site.setVersions("0.18.1");
  u.site.publish("0.18.1", kBuildKind, "brisvane-worker-0.18.0", u.newBytes);
  u.w.agent->checkUpdate(u.w.root, "");
  u.w.agent->checkUpdate(u.w.root, "0.18.1");
  EXPECT_EQ(u.status().available, "0.18.1");
  EXPECT_EQ(u.status().state, agent::UpdateState::Failed);
  EXPECT_EQ(u.status().error, "redémarrage impossible");
  EXPECT_EQ(u.restarts, 1);
  // Asked from the window: tried again, the error cleared once it works.
  u.restart = [] { return support::Result<bool>(true); };
  ASSERT_TRUE(u.w.agent->InstallUpdate());
  EXPECT_EQ(u.restarts, 2);
  EXPECT_EQ(u.status().state, agent::UpdateState::Restarting);
  EXPECT_EQ(u.status().error, "");
}

TEST(AgentUpdate, WaitsForTheRunningJobThenInstalls) {
  // Declared before u and so destroyed after it: the job may still read it while ~Updating waits
  // for the agent.
  std::atomic<bool> release{false};
  // Static so that the run lambda, which captures nothing, can reach the flag.
  static std::atomic<bool>* gRelease = nullptr;
  gRelease = &release;
  jobs::Kind hold{
      .id = "hold",
      .order = 100,
      .limit = [](const config::Config&) { return std::chrono::seconds(120); },
      .prepare = [](const jobs::Intake&) -> support::Result<jobs::Prepared> {
        jobs::Prepared p;
        p.run = [](jobs::RunContext& rc) -> support::Result<std::string> {
          while (!gRelease->load() && !rc.tok.cancelled()) rc.tok.waitFor(std::chrono::milliseconds(5));
          return std::string("fini");
        };
        return p;
      },
  };
  // Two slots leave one free during the held job, so the update waits for the job itself and not
  // for a full agent.
  Updating u(R"(, "max_jobs": 2)", true);
  u.w.opts.extraKinds = {hold};
  u.w.opts.detect = [](const support::Token&, const std::string&, const std::string&) {
    auto r = textMachine();
    // The report has to list "hold" as a capability besides registering the kind, or the agent
    // would have nothing to lend under that name.
    r.capabilities.push_back({"hold", true, {}, {}, {}});
    return r;
  };
  u.w.startOnline();
  u.w.sendJob(1, "hold", "{}");
  ASSERT_TRUE(eventually([&] { return !u.w.agent->view().jobs.empty(); }));
  u.w.agent->checkUpdate(u.w.root, "");
  EXPECT_EQ(u.status().available, "0.18.0");
  EXPECT_EQ(u.status().state, agent::UpdateState::Waiting);
  EXPECT_EQ(u.restarts, 0);
  EXPECT_EQ(u.w.site.server.count(kFilePath), 0u);
  // Waiting is not installing: the hub still hears the verdict, and jobs still come in.
  EXPECT_NE(u.w.agent->Hello().reason, "updating");
  // An explicit request meanwhile also waits.
  EXPECT_TRUE(u.w.agent->InstallUpdate());
  EXPECT_EQ(u.status().state, agent::UpdateState::Waiting);

  release = true;
  ASSERT_TRUE(u.w.hub.waitFor("done", 1, 20s));
  ASSERT_TRUE(eventually([&] { return u.restarts == 1; }));
  ASSERT_TRUE(eventually([&] { return u.status().state == agent::UpdateState::Restarting; }));
  EXPECT_EQ(slurp(u.exe), u.newBytes);
  // The job has reported done, so nothing reads the pointer any more.
  gRelease = nullptr;
}

TEST(AgentUpdate, TheLoopChecksAfterTheFirstWaitThenPeriodically) {
  Updating u;
  u.w.opts.firstUpdateCheck = std::chrono::milliseconds(50);
  u.w.opts.updateEvery = std::chrono::milliseconds(100);
  u.w.start();
  // With these periods the checks fall at about 50, 150 and 250 ms, so three requests prove that
  // the loop repeats.
  ASSERT_TRUE(eventually([&] { return u.w.site.server.count("/telechargements/versions.json") >= 3; }));
  // Waking for the checks does not add detections (the detection period is an hour here).
  EXPECT_EQ(u.w.agent->detections(), 1u);
}

}  // namespace
