#include "support/os.hpp"

namespace brisvane::support::os {

std::tm localCalendar(std::time_t secs) {
  std::tm tm{};
  localtime_s(&tm, &secs);
  return tm;
}

bool stderrIsJournal() { return false; }

}  // namespace brisvane::support::os
