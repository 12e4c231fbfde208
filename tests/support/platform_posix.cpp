/*
 * Implements the tests' helpers for time zone, permission bits and scratch folder names with POSIX
 * calls.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform.hpp"

namespace brisvane::testing {

void setZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

std::optional<unsigned> modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  // The mask drops the file type bits: 0100600 becomes 0600.
  return static_cast<unsigned>(st.st_mode & 0777);
}

std::filesystem::path scratchDir(const char* prefix) {
  return std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(::getpid()));
}

}  // namespace brisvane::testing
