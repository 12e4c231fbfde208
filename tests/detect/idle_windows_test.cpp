#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "detect/idle.hpp"
#include "support/win.hpp"

using namespace brisvane;
using namespace std::chrono_literals;

namespace {

// GetLastInputInfo answers in any desktop session, Wine's included: the idle time is known and
// no longer than the machine has been up (a wrong unit or a wrapped subtraction would give
// more). `scripts/wine-run.sh build-windows/tests/detect/brisvane_detect_tests.exe
// --gtest_filter=SystemIdle.*` shows it by hand.
TEST(SystemIdle, KnownAndWithinTheUptime) {
  auto idle = detect::SystemIdle();
  ASSERT_TRUE(idle);
  auto got = idle();
  ASSERT_TRUE(got);
  auto up = std::chrono::milliseconds(::GetTickCount64());
  EXPECT_LE(*got, std::chrono::ceil<std::chrono::seconds>(up));
  std::printf("idle for %lld s (up for %lld s)\n", static_cast<long long>(got->count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  EXPECT_FALSE(detect::LogindIdle()) << "a Linux source";
  EXPECT_FALSE(detect::XIdle(":0")) << "a Linux source";
}

}  // namespace
