#include "support/time.hpp"

#include <cstdio>
#include <ctime>

#include "support/error.hpp"
#include "support/os.hpp"

namespace brisvane::support {

namespace {
// Days since 1970-01-01 for a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, which keeps yoe within 0
  // to 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The year is counted from March, so a leap day falls at its end: 1 March is day 0 and 1 January
  // day 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}
}  // namespace

std::string formatTime(Time t) {
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long long frac = ns % 1000000000;
  // Division truncates toward zero, so one nanosecond before the epoch arrives as 0 s and -1 ns;
  // it becomes -1 s and 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm = os::localCalendar(secs);
  std::string out = format("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    std::string f = format("%09lld", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // The zone's offset at that moment: the local calendar read as UTC, less the moment itself
  // (struct tm has no tm_gmtoff on every system).
  long off = static_cast<long>(daysFromCivil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                                             static_cast<unsigned>(tm.tm_mday)) * 86400 +
                               tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec - static_cast<long long>(secs));
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // An offset of -12600 seconds is written "-03:30".
    out += format("%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::optional<Time> parseTime(std::string_view s) {
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  if (s.size() < 20 || !digits(0, 4, Y) || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' ||
      !digits(17, 2, sec))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int nd = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (nd < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++nd;
      }
      ++pos;
    }
    if (nd == 0) return std::nullopt;
    for (; nd < 9; ++nd) frac *= 10;
  }
  long off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om))
      return std::nullopt;
    off = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && frac == 0 && off == 0) return kZeroTime;
  long long days = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
  long long total = days * 86400 + h * 3600LL + m * 60LL + sec - off;
  // Only what the clock can hold (about 1678 to 2262 with nanoseconds): beyond, the
  // conversion would overflow.
  using Secs = std::chrono::seconds;
  const long long most = std::chrono::duration_cast<Secs>(Time::duration::max()).count() - 1;
  const long long least = std::chrono::duration_cast<Secs>(Time::duration::min()).count() + 1;
  if (total > most || total < least) return std::nullopt;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(total) + std::chrono::nanoseconds(frac)));
}

LocalTime localTime(Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm = os::localCalendar(secs);
  return LocalTime{tm.tm_wday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string localDate(Time t, int days) {
  std::tm tm = os::localCalendar(std::chrono::system_clock::to_time_t(t));
  if (days != 0) {
    // Noon of that day, normalised: the calendar's own arithmetic, whatever the summer time.
    tm.tm_mday += days;
    tm.tm_hour = 12;
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    std::time_t secs = std::mktime(&tm);
    tm = os::localCalendar(secs);
  }
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return out;
}

Time nextLocalMidnight(Time t) {
  std::tm tm = os::localCalendar(std::chrono::system_clock::to_time_t(t));
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

Time nextLocalTime(Time t, int hour, int minute) {
  const std::tm today = os::localCalendar(std::chrono::system_clock::to_time_t(t));
  for (int days = 0; days < 3; ++days) {
    std::tm tm = today;
    tm.tm_mday += days;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    const Time at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    if (at > t) return at;
  }
  return t + std::chrono::hours(24);
}

bool crtZoneForm(std::string_view tz) {
  auto letters = [&](std::size_t& i) {
    std::size_t start = i;
    while (i < tz.size() && ((tz[i] >= 'A' && tz[i] <= 'Z') || (tz[i] >= 'a' && tz[i] <= 'z'))) ++i;
    return i - start;
  };
  auto digits = [&](std::size_t& i, std::size_t most) {
    std::size_t start = i;
    while (i < tz.size() && i - start < most && tz[i] >= '0' && tz[i] <= '9') ++i;
    return i - start;
  };
  std::size_t i = 0;
  // "EST5EDT" passes as three letters, one digit and three letters. "America/Toronto" stops at the
  // slash, where a digit is needed.
  if (letters(i) < 3) return false;
  if (i < tz.size() && (tz[i] == '+' || tz[i] == '-')) ++i;
  if (digits(i, 2) == 0) return false;
  for (int part = 0; part < 2 && i < tz.size() && tz[i] == ':'; ++part) {
    ++i;
    if (digits(i, 2) != 2) return false;
  }
  if (i == tz.size()) return true;
  return letters(i) >= 3 && i == tz.size();
}

}  // namespace brisvane::support
