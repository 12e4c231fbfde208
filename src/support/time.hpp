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

// The local date of t, days later (or earlier, when negative), as "YYYY-MM-DD".
std::string localDate(Time t, int days = 0);
// The first local midnight after t.
Time nextLocalMidnight(Time t);
// The first time after t when the local clock shows hour:minute (tomorrow's when today's
// has passed or is now).
Time nextLocalTime(Time t, int hour, int minute);

// True when tz has the form the Microsoft C runtime reads in TZ: a zone name of three letters
// or more, an offset of hours with optional minutes and seconds ("EST5", "CET-1",
// "NST3:30"), and an optional daylight name ("EST5EDT"). Zone names such as
// "America/Toronto" are not: that runtime reads them as UTC.
bool crtZoneForm(std::string_view tz);

}  // namespace brisvane::support
