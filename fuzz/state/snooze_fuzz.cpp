// libFuzzer target: a timed pause as the page, the tray and the terminal ask for it. The first
// byte chooses the form ("for" a duration, "until" a time of day), the rest is the value. A
// value that reads ends the pause after now and within the longest pause (a time of day within
// a day and an hour, for a change of the clock).
#include <chrono>
#include <cstdint>
#include <string_view>

#include "../fuzz_check.hpp"
#include "state/state.hpp"

using namespace brisvane;
using brisvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view how = data[0] & 1 ? "until" : "for";
  const std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto end = state::SnoozeEnd(how, value, now);
  if (!end) return 0;
  check(*end > now);
  check(*end - now <= (how == "for" ? std::chrono::hours(state::kSnoozeMost) : std::chrono::hours(25)));
  return 0;
}
