/*
 * Turns raw readings into whole idle seconds, from a wall-clock timestamp or a pair of 32-bit
 * ticks, and filters which display may be asked.
 */
#include "detect/idle.hpp"

namespace brisvane::detect {

std::chrono::seconds idleFromLogind(bool idleHint, std::uint64_t idleSinceMicros,
                                    std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (!idleHint || idleSinceMicros == 0) return seconds(0);
  // In µs as integers: a time_point of a huge IdleSinceHint would overflow the clock's
  // nanoseconds.
  auto nowMicros = duration_cast<microseconds>(now.time_since_epoch()).count();
  // Without this check the unsigned subtraction below would wrap to a huge idle time.
  if (nowMicros <= 0 || idleSinceMicros >= static_cast<std::uint64_t>(nowMicros)) return seconds(0);
  return seconds((static_cast<std::uint64_t>(nowMicros) - idleSinceMicros) / 1'000'000);
}

std::chrono::seconds idleFromTicks(std::uint32_t now, std::uint32_t lastInput) {
  // Unsigned subtraction carries across the wrap: now 500 and lastInput 0xFFFFFE0C (500 before the
  // wrap) give 1000 ms, so 1 s.
  std::uint32_t elapsed = now - lastInput;
  if (elapsed > 0x8000'0000u) return std::chrono::seconds(0);
  return std::chrono::seconds(elapsed / 1000);
}

std::optional<std::string> idleDisplay(const std::optional<std::string>& display,
                                       const std::optional<std::string>& waylandDisplay) {
  if (waylandDisplay && !waylandDisplay->empty()) return std::nullopt;
  if (!display || display->empty()) return std::nullopt;
  return display;
}

}  // namespace brisvane::detect
