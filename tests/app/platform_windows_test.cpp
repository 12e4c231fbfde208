// The shell's system layer on Windows: stop requests, a terminal's Ctrl+C, the browser.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/platform.hpp"
#include "support/win.hpp"

using namespace brisvane;
using namespace std::chrono_literals;

namespace {

TEST(WindowsPlatform, StopRequestsReachTheWaiter) {
  ASSERT_TRUE(app::installStop());
  std::thread asker([] {
    std::this_thread::sleep_for(100ms);
    app::requestStop();
  });
  EXPECT_EQ(app::waitStop(), "quit");
  asker.join();
}

TEST(WindowsPlatform, InterruptsWaitAndEnd) {
  app::Interrupts interrupts;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(interrupts.wait(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
}

}  // namespace
