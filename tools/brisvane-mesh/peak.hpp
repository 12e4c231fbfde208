#pragma once
// The process's peak memory (resident set / working set) in MB, to one decimal.
double peakMemoryMB();
