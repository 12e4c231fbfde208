// The page's address: its port kept between runs, and the browser opened without the
// bridge's secret in a log or on another program's command line.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/bridge_address.hpp"
#include "testsupport/bridge.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"
#include "worker.hpp"

using namespace brisvane;
using namespace std::chrono_literals;

namespace {

using apptest::kProgram;
using apptest::slurp;

// Stops a worker as every system can: SIGTERM, or the window's Quit on Windows.
void stop(testsupport::ChildProcess& p, const std::filesystem::path& dir) {
#ifdef _WIN32
  EXPECT_TRUE(apptest::quit(dir)) << p.output();
#else
  (void)dir;
  p.signal(SIGTERM);
#endif
}

// The bridge's address of a worker that is up.
support::BridgeAddress uiAddress(const std::filesystem::path& dir) {
  return testsupport::awaitBridge(dir).value_or(support::BridgeAddress{});
}

using testsupport::eventually;

TEST(Launch, BrowserIsOpenedWithoutTheSecretOnItsCommandLineOrInTheLog) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows finds the browser through the shell's file associations (ShellExecuteW), "
                  "which a test cannot stand in for as it does for xdg-open on the search path (the app window's "
                  "browser is: app_window_windows_test.cpp)";
#else
  testsupport::TempDataDir dir;
  // A desktop session whose xdg-open only notes its arguments.
  auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  auto calls = dir.path() / "xdg-open-calls";
  {
    std::ofstream s(bin / "xdg-open");
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << calls.string() << "'; done\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  testsupport::ChildProcess p(kProgram, {"--browser"},
                              {{"BRISVANE_WORKER_DIR", dir.path().string()},
                               {"DISPLAY", ":97"},
                               {"WAYLAND_DISPLAY", ""},
                               {"PATH", path}});
  const auto address = uiAddress(dir.path());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(calls); })) << p.output();
  ASSERT_TRUE(p.waitForLine("open:", 10s)) << p.output();
  const std::string &base = address.base, &token = address.token;
  ASSERT_EQ(token.size(), 64u);
  std::string args = slurp(calls);
  EXPECT_EQ(args.find(token), std::string::npos) << args;
  EXPECT_EQ(p.output().find(token), std::string::npos) << p.output();

  // The browser is handed an owner-only file of the data folder that leads to the page.
  auto opener = dir.path() / "ui-open.html";
  EXPECT_EQ(args, "file://" + opener.string() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(opener.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(slurp(opener).find(base + "#" + token), std::string::npos);

  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(30s), 0);
  EXPECT_FALSE(std::filesystem::exists(opener));
#endif
}

TEST(Launch, PortIsKeptAcrossRunsWhileFree) {
  testsupport::TempDataDir dir;
  auto run = [&] {
    testsupport::ChildProcess p(kProgram, {"--headless"}, {{"BRISVANE_WORKER_DIR", dir.path().string()}});
    int port = uiAddress(dir.path()).port;
    EXPECT_GT(port, 0) << p.output();
    stop(p, dir.path());
    EXPECT_EQ(p.waitExit(30s), 0) << p.output();
    return port;
  };
  int first = run();
  ASSERT_GT(first, 0);
  EXPECT_EQ(run(), first);

  // Taken by someone else (a worker of another data folder, told to listen there): another
  // port, remembered from then on.
  int second = 0;
  {
    testsupport::TempDataDir otherDir;
    testsupport::ChildProcess other(kProgram, {"--headless", "--ui-port", std::to_string(first)},
                                    {{"BRISVANE_WORKER_DIR", otherDir.path().string()}});
    ASSERT_EQ(uiAddress(otherDir.path()).port, first) << other.output();
    second = run();
    stop(other, otherDir.path());
    EXPECT_EQ(other.waitExit(30s), 0) << other.output();
  }
  EXPECT_NE(second, first);
  EXPECT_EQ(run(), second);

  // An explicit port is used as given and not remembered.
  testsupport::ChildProcess p(kProgram, {"--headless", "--ui-port", "0"}, {{"BRISVANE_WORKER_DIR", dir.path().string()}});
  ASSERT_TRUE(apptest::up(dir.path())) << p.output();
  stop(p, dir.path());
  EXPECT_EQ(p.waitExit(30s), 0);
  EXPECT_EQ(run(), second);
}

}  // namespace
