/*
 * Reads the process's peak working set in bytes and rounds it to tenths of a MB, or gives 0 when
 * the query fails.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <psapi.h>

#include <cmath>

#include "peak.hpp"

double peakMemoryMB() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
  return std::round(static_cast<double>(pmc.PeakWorkingSetSize) / (1024 * 1024) * 10) / 10;
}
