#pragma once
// Times: RFC 3339 with fractional seconds and the local offset; the local calendar.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::support {

using Time = std::chrono::system_clock::time_point;

// The unset time. Written as "0001-01-01T00:00:00Z".
inline constexpr Time kZeroTime{};

// RFC 3339 in the local zone, fractional seconds without trailing zeros, "Z" for UTC.
std::string formatTime(Time t);
// Accepts any RFC 3339 text (with or without fraction, "Z" or an offset).
std::optional<Time> parseTime(std::string_view s);

struct LocalTime {
  int weekday = 0;  // 0 = Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
};
LocalTime localTime(Time t);

}  // namespace brisvane::support
