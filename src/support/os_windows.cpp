#include "support/os.hpp"
#include "support/win.hpp"

namespace brisvane::support::os {

std::tm localCalendar(std::time_t secs) {
  std::tm tm{};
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

}  // namespace brisvane::support::os
