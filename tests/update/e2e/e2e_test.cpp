// Self-update end to end: a release of version 0.17.0 built for a test key and a loopback
// site, copied into a folder of its own, updates itself through the window's bridge.
//
// The release is built once per run by scripts/release.sh into $BRISVANE_E2E_BUILD (default:
// <build>/update-e2e-release).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/json.hpp"
#include "support/bridge_address.hpp"
#include "testsupport/bridge.hpp"
#include "testsupport/files.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/updates.hpp"
#include "update/relaunch.hpp"
#include "update/update.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using testsupport::slurp;
using testsupport::spit;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Every process running the executable at path.
std::vector<int> processesOf(const fs::path& path) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::error_code lec;
    if (fs::read_symlink(e.path() / "exe", lec) == path) out.push_back(pid);
  }
  return out;
}

// The release, built once: the site and its key live as long as the test program.
struct Release {
  testsupport::HttpServer server;
  testsupport::FakeUpdates site{server};
  fs::path exe;
  std::string buildKind;
  std::string error;

  Release() {
    const char* env = std::getenv("BRISVANE_E2E_BUILD");
    const fs::path build = env && *env ? fs::path(env) : fs::path(BRISVANE_BINARY_DIR) / "update-e2e-release";
    fs::create_directories(build);
    const fs::path key = build / "test-release-key.pem";
    spit(key, site.signer.privateKeyPEM(), fs::perms(0600));
    const std::string cmd = std::string(BRISVANE_SOURCE_DIR) + "/scripts/release.sh --version 0.17.0 --site " +
                            server.url() + " --build '" + build.string() + "' '" + key.string() + "'";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && !std::feof(p)) {
      std::size_t n = std::fread(buf, 1, sizeof buf, p);
      out.append(buf, n);
      if (n == 0) break;
    }
    int rc = p ? ::pclose(p) : -1;
    if (rc != 0) {
      error = "release.sh failed: " + out;
      return;
    }
    auto j = support::parseJson(out);
    if (!j || !j->is_object() || j->size() != 1) {
      error = "release.sh printed: " + out;
      return;
    }
    buildKind = j->begin().key();
    update::File f;
    update::fromJson(j->begin().value(), f);
    // The entry it printed is signed for this version and build kind with the test key.
    if (auto v = update::VerifySignature("0.17.0", buildKind, f, site.signer.publicKey()); !v) {
      error = "release.sh signature: " + v.error().msg;
      return;
    }
    exe = build / "release" / f.name;
    if (testsupport::sha256Hex(slurp(exe)) != f.sha256) error = "release.sh digest differs";
    if (f.url != server.url() + "/telechargements/" + f.name) error = "release.sh url: " + f.url;
  }
};

Release& release() {
  static Release r;
  return r;
}

// A copy of the release in a folder of its own, running headless for a data folder.
struct Installed : ::testing::Test {
  testsupport::TempDataDir root;
  fs::path app = root.path() / "app";
  fs::path exe = app / "brisvane-worker";
  fs::path data = root.path() / "data";
  fs::path tmp = root.path() / "tmp";
  fs::path run = root.path() / "run";  // the runtime folder, the user's own
  std::string original;
  std::unique_ptr<testsupport::ChildProcess> proc;
  const std::vector<std::string> args{"--headless", "--ui-port", "0"};

  void SetUp() override {
    ASSERT_EQ(release().error, "");
    fs::create_directories(app);
    fs::create_directories(data);
    fs::create_directories(tmp);
    fs::create_directories(run);
    fs::permissions(run, fs::perms(0700));
    fs::copy_file(release().exe, exe);
    fs::permissions(exe, fs::perms(0755));
    original = slurp(exe);
    // Not automatic: the copy would otherwise find "0.18.0" again a minute after each start.
    spit(data / "worker.json", R"({"auto_update": false})", fs::perms(0600));
  }
  void TearDown() override {
    proc.reset();
    // A relaunched copy is in a session of its own: end it too.
    std::vector<int> left = processesOf(exe);
    for (int pid : processesOf(update::sibling(exe, ".old"))) left.push_back(pid);
    for (int pid : left) {
      ::kill(pid, SIGTERM);
      if (!update::waitExit(pid, 30s)) ::kill(pid, SIGKILL);
    }
  }
  void start() {
    proc = std::make_unique<testsupport::ChildProcess>(
        exe.string(), args,
        std::vector<std::pair<std::string, std::string>>{{"BRISVANE_WORKER_DIR", data.string()}, {"TMPDIR", tmp.string()},
                                                            {"XDG_RUNTIME_DIR", run.string()}});
    ASSERT_TRUE(testsupport::awaitBridge(data, 60s)) << proc->output();
  }
  // Calls a bound operation through the bridge of the worker that is up; the status and the
  // body.
  std::pair<long, support::Json> call(const std::string& op) {
    auto address = support::BridgeAddress::read(data);
    if (!address) return {0, nullptr};
    auto r = testsupport::BridgeClient(*address, 120s).call(op);
    if (!r) return {0, support::Json(r.error().msg)};
    auto j = support::parseJson(r->body);
    return {r->status, j ? *j : support::Json(r->body)};
  }
  void noLeftovers() {
    EXPECT_FALSE(present(update::sibling(exe, ".old")));
    EXPECT_FALSE(present(update::sibling(exe, ".new")));
    // The marker lives in the runtime folder (or the data folder), never in the shared
    // temporary one.
    for (const auto& folder : {tmp, run, data})
      for (const auto& e : fs::directory_iterator(folder))
        EXPECT_FALSE(e.path().filename().string().starts_with("brisvane-update-")) << e.path();
  }
};

TEST_F(Installed, UpdatesAndComesBackWithTheSameArguments) {
  release().site.setVersions("0.18.0");
  release().site.publish("0.18.0", release().buildKind, "brisvane-worker-0.18.0", original);
  // The published address sends the download on to another one, as to a content network.
  const std::string cdn = "/cdn/brisvane-worker-0.18.0";
  release().server.route("GET", cdn, [this](const testsupport::HttpRequest&) {
    testsupport::HttpReply r;
    r.body = original;
    r.contentType = "application/octet-stream";
    return r;
  });
  testsupport::HttpReply moved;
  moved.status = 302;
  moved.headers = {{"Location", release().server.url() + cdn}};
  release().site.answerFile("brisvane-worker-0.18.0", moved);
  start();
  const int oldPid = processesOf(exe).empty() ? 0 : processesOf(exe).front();
  ASSERT_GT(oldPid, 0);
  const auto oldAddress = support::BridgeAddress::read(data);
  ASSERT_TRUE(oldAddress);

  auto [status, body] = call("InstallUpdate");
  // The old process may leave before its answer is written.
  EXPECT_TRUE(status == 200 || status == 0) << status << " " << body.dump();

  auto code = proc->waitExit(60s);
  ASSERT_TRUE(code) << "the old process did not leave: " << proc->output();
  EXPECT_EQ(*code, 0) << proc->output();
  // The new one serves the bridge anew, and writes to the same output.
  ASSERT_TRUE(testsupport::awaitBridge(data, 60s, oldAddress)) << proc->output();
  // The old one's start, then the new one's.
  EXPECT_TRUE(proc->waitForLine("démarré", 60s) && proc->waitForLine("démarré", 60s)) << proc->output();
  auto pids = processesOf(exe);
  ASSERT_EQ(pids.size(), 1u) << proc->output();
  EXPECT_NE(pids[0], oldPid);
  std::string cmdline = slurp("/proc/" + std::to_string(pids[0]) + "/cmdline");
  std::string expected = exe.string() + '\0';
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(cmdline, expected);
  auto [snapStatus, snap] = call("Snapshot");
  ASSERT_EQ(snapStatus, 200) << snap.dump();
  EXPECT_EQ(snap["result"]["version"], "0.17.0");
  EXPECT_EQ(slurp(exe), original);
  EXPECT_EQ(release().server.count(cdn), 1u);
  noLeftovers();
  EXPECT_FALSE(present(update::sibling(exe, ".failed")));
}

TEST_F(Installed, ANewVersionThatExitsAtOnceIsRolledBack) {
  const std::string bad = "#!/bin/sh\nexit 0\n";
  release().site.setVersions("0.18.0");
  release().site.publish("0.18.0", release().buildKind, "brisvane-worker-bad", bad);
  spit(data / "worker.json", R"({"auto_update": true})", fs::perms(0600));
  start();
  const auto downloads = release().server.count("/telechargements/brisvane-worker-bad");

  auto t0 = std::chrono::steady_clock::now();
  auto [status, body] = call("InstallUpdate");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body["error"], std::string(update::kNotStarted));
  EXPECT_LT(took, 15s);

  EXPECT_EQ(slurp(exe), original);  // byte for byte
  EXPECT_EQ(slurp(update::sibling(exe, ".failed")), bad);
  noLeftovers();
  auto [snapStatus, snap] = call("Snapshot");
  ASSERT_EQ(snapStatus, 200) << snap.dump();
  EXPECT_EQ(snap["result"]["update"]["state"], "failed");
  EXPECT_EQ(snap["result"]["update"]["error"], std::string(update::kNotStarted));
  // No automatic second attempt.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(release().server.count("/telechargements/brisvane-worker-bad"), downloads + 1);
  EXPECT_FALSE(proc->waitExit(0ms));  // still running, as before
  ASSERT_TRUE(proc->requestStop());
  EXPECT_EQ(proc->waitExit(30s), 0);
}

}  // namespace
