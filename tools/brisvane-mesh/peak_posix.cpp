/*
 * Rounds getrusage's peak, kilobytes on Linux, to tenths of a MB.
 */
#include <sys/resource.h>

#include <cmath>

#include "peak.hpp"

double peakMemoryMB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return std::round(static_cast<double>(ru.ru_maxrss) / 1024 * 10) / 10;
}
