#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

using namespace brisvane;
using namespace std::chrono_literals;

namespace {

const std::string kProgram = std::string(BRISVANE_BINARY_DIR) + "/brisvane-worker";

TEST(Headless, StartsStaysUpAndStopsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    testsupport::TempDataDir dir;
    testsupport::ChildProcess p(kProgram, {"--headless"}, {{"BRISVANE_WORKER_DIR", dir.path().string()}});
    ASSERT_TRUE(p.waitForLine("démarré", 30s)) << p.output();
    EXPECT_FALSE(p.waitExit(300ms)) << "exited on its own: " << p.output();
    auto t0 = std::chrono::steady_clock::now();
    p.signal(sig);
    auto code = p.waitExit(30s);
    ASSERT_TRUE(code) << p.output();
    EXPECT_EQ(*code, 0) << p.output();
    // The program's own bound is 2 s; the test allows slow sanitizer builds some room.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
}

TEST(Headless, RunsOnDefaultsWithABrokenConfig) {
  testsupport::TempDataDir dir;
  { std::FILE* f = std::fopen((dir.path() / "worker.json").c_str(), "w"); std::fputs("{nope", f); std::fclose(f); }
  testsupport::ChildProcess p(kProgram, {"--headless"}, {{"BRISVANE_WORKER_DIR", dir.path().string()}});
  ASSERT_TRUE(p.waitForLine("démarré", 30s)) << p.output();
  p.signal(SIGTERM);
  auto code = p.waitExit(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

}  // namespace

namespace {

TEST(Headless, BridgeAddressFileAndSingleInstance) {
  testsupport::TempDataDir dir;
  auto ui = dir.path() / "ui-url";
  testsupport::ChildProcess p(kProgram, {"--headless", "--ui-port", "0"},
                              {{"BRISVANE_WORKER_DIR", dir.path().string()}});
  ASSERT_TRUE(p.waitForLine("démarré", 30s)) << p.output();
  struct stat st {};
  ASSERT_EQ(::stat(ui.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string line;
  { std::ifstream(ui) >> line; }
  auto hash = line.find('#');
  ASSERT_NE(hash, std::string::npos);
  std::string token = line.substr(hash + 1);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(p.output().find("ui: " + line.substr(0, hash)), std::string::npos) << p.output();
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
  ASSERT_TRUE(third.waitForLine("démarré", 30s)) << third.output();
  third.signal(SIGTERM);
  EXPECT_EQ(third.waitExit(30s), 0);

  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(30s), 0);
  EXPECT_FALSE(std::filesystem::exists(ui));
}

}  // namespace
