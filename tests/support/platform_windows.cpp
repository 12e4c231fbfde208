#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform.hpp"

namespace brisvane::testing {

// The C runtime understands only the POSIX forms of TZ ("EST5EDT"), not zone names.
void setZone(const char* tz) {
  ::_putenv_s("TZ", tz);
  ::_tzset();
  // Windows' runtime gives a POSIX form with a summer-time name an hour of bias. Wine's keeps
  // the bias it read from the system's zone (none on a machine in UTC) once a time has been
  // converted before: it is set as on Windows, so that no test depends on which one ran first.
  if (_daylight) _dstbias = -3600;
}

std::optional<unsigned> modeOf(const std::filesystem::path&) { return std::nullopt; }

std::filesystem::path scratchDir(const char* prefix) {
  return std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(::GetCurrentProcessId()));
}

}  // namespace brisvane::testing
