#pragma once
// Shared by the fuzz targets: a failed invariant is a finding.
#include <cstdlib>

namespace brisvane::fuzz {
inline void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace brisvane::fuzz
