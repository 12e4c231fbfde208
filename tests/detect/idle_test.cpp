/*
 * Runs three idle-time helpers through tables of fixed values, so no real clock, input or display
 * is involved. The first two turn a pair of times into whole idle seconds, from microseconds since
 * the epoch and from 32-bit millisecond ticks. The third picks the X display to ask, or none.
 * SCOPED_TRACE names the failing row, as the rows share one assertion.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "detect/idle.hpp"

using namespace brisvane;
using namespace std::chrono_literals;

namespace {

TEST(IdleFromLogind, Cases) {
  // A fixed "now": 2024-05-01 12:00:00 UTC, in µs.
  const std::uint64_t nowUs = 1'714'564'800ull * 1'000'000ull;
  const auto now = std::chrono::system_clock::time_point(std::chrono::microseconds(nowUs));
  struct Case {
    const char* name;
    bool hint;
    std::uint64_t since;
    std::chrono::seconds want;
  };
  // A start of 0 means never set, while 1 is a real time and gives 1'714'564'799 s. Starts after
  // now count as 0 s; read as signed, (1ull << 63) + 5 would lie far in the past instead.
  const Case cases[] = {
      {"not idle, whatever the time", false, nowUs - 300'000'000, 0s},
      {"idle for five minutes", true, nowUs - 300'000'000, 300s},
      {"fractions of a second are dropped", true, nowUs - 300'999'999, 300s},
      {"under a second", true, nowUs - 999'999, 0s},
      {"idle since just now", true, nowUs, 0s},
      {"idle since a year", true, nowUs - 365ull * 86'400 * 1'000'000, 365s * 86'400},
      {"since one µs after the epoch", true, 1, std::chrono::seconds((nowUs - 1) / 1'000'000)},
      {"never set", true, 0, 0s},
      {"later than now (clock set back)", true, nowUs + 10'000'000, 0s},
      {"beyond the clock's range", true, std::numeric_limits<std::uint64_t>::max(), 0s},
      {"beyond the signed range", true, (1ull << 63) + 5, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect::idleFromLogind(c.hint, c.since, now), c.want);
  }
}

TEST(IdleFromTicks, Cases) {
  struct Case {
    const char* name;
    std::uint32_t now, last;
    std::chrono::seconds want;
  };
  // With last at 2^32 - 2'000 and now at 1'000, the difference modulo 2^32 is 3'000 ms, so 3 s. A
  // last of 1'500 against 1'000 would wrap to nearly 50 days and must give 0 s, yet twenty days,
  // 1'728'000'000 ms, must survive.
  const Case cases[] = {
      {"three seconds", 5'000, 2'000, 3s},
      {"fractions of a second are dropped", 5'999, 1'000, 4s},
      {"input just now", 7'000, 7'000, 0s},
      {"across the wrap", 1'000, 0xFFFF'FFFFu - 1'999, 3s},
      {"input read after the tick count", 1'000, 1'500, 0s},
      {"input after the tick count, across the wrap", 0xFFFF'FF00u, 0x0000'0100u, 0s},
      {"twenty days", 20u * 86'400'000u + 500, 500, 20s * 86'400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect::idleFromTicks(c.now, c.last), c.want);
  }
}

TEST(IdleDisplay, Cases) {
  using Env = std::optional<std::string>;
  struct Case {
    const char* name;
    Env display, wayland;
    Env want;
  };
  // A named Wayland display rules out the X answer even when DISPLAY is set too.
  const Case cases[] = {
      {"an X session", ":0", std::nullopt, ":0"},
      {"a remote display", "localhost:10.0", std::nullopt, "localhost:10.0"},
      {"WAYLAND_DISPLAY set but empty", ":1", "", ":1"},
      {"a Wayland session with Xwayland", ":0", "wayland-0", std::nullopt},
      {"a Wayland session without X", std::nullopt, "wayland-0", std::nullopt},
      {"no display", std::nullopt, std::nullopt, std::nullopt},
      {"DISPLAY empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect::idleDisplay(c.display, c.wayland), c.want);
  }
}

}  // namespace
