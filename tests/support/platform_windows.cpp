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
}

std::optional<unsigned> modeOf(const std::filesystem::path&) { return std::nullopt; }

std::filesystem::path scratchDir(const char* prefix) {
  return std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(::GetCurrentProcessId()));
}

}  // namespace brisvane::testing
