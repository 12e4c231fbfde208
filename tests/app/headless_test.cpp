#include <gtest/gtest.h>
#include <signal.h>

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
