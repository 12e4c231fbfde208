#include "support/os.hpp"

#include <cstdlib>

#include "support/time.hpp"
#include "support/win.hpp"

namespace brisvane::support::os {

namespace {
// The local calendar in the system's own zone, whatever TZ says.
bool systemCalendar(std::time_t secs, std::tm& tm) {
  ULARGE_INTEGER t;
  t.QuadPart = (static_cast<ULONGLONG>(secs) + 11644473600ULL) * 10000000ULL;
  FILETIME ft{t.LowPart, t.HighPart};
  SYSTEMTIME utc, local;
  if (secs < 0 || !::FileTimeToSystemTime(&ft, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return false;
  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int y = local.wYear;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  tm = std::tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = local.wMonth - 1;
  tm.tm_mday = local.wDay;
  tm.tm_hour = local.wHour;
  tm.tm_min = local.wMinute;
  tm.tm_sec = local.wSecond;
  tm.tm_wday = local.wDayOfWeek;
  tm.tm_yday = kDaysBefore[tm.tm_mon] + tm.tm_mday - 1 + (leap && tm.tm_mon >= 2 ? 1 : 0);
  tm.tm_isdst = -1;
  return true;
}
}  // namespace

// The C runtime takes TZ before the system's zone, but reads only its POSIX-like forms: a
// zone name there (Wine hands the Unix TZ on; Cygwin and Git's shells set one) would give UTC.
std::tm localCalendar(std::time_t secs) {
  std::tm tm{};
  const char* tz = std::getenv("TZ");
  if (tz && *tz && !crtZoneForm(tz) && systemCalendar(secs, tm)) return tm;
  localtime_s(&tm, &secs);
  return tm;
}

const char* name() { return "windows"; }

// The name the user sees in the system's settings (the DNS host name, not the NetBIOS one
// cut to 15 capitals).
std::string hostName() {
  wchar_t buf[256] = {};
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return win::utf8(std::wstring_view(buf, n));
  n = static_cast<DWORD>(std::size(buf));
  if (::GetComputerNameW(buf, &n)) return win::utf8(std::wstring_view(buf, n));
  return "";
}

bool stderrIsJournal() { return false; }

// The Windows heap has no per-thread arenas and decommits free memory itself.
void fewHeaps() {}
void returnFreeMemory() {}

}  // namespace brisvane::support::os
