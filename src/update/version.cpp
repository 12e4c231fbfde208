#include "update/version.hpp"

#include <limits>

namespace brisvane::update {

namespace {
// The number written by the leading decimal digits of s (none gives 0); saturates
// instead of wrapping on absurdly long digit runs.
std::uint64_t leadingNumber(std::string_view s) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    auto d = static_cast<std::uint64_t>(c - '0');
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
  }
  return n;
}
}  // namespace

std::array<std::uint64_t, 3> versionNumbers(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  if (auto dash = v.find('-'); dash != std::string_view::npos) v = v.substr(0, dash);
  std::array<std::uint64_t, 3> out{0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    // The third part keeps any further dots; its leading digits stop at the first of them.
    auto dot = i < 2 ? v.find('.') : std::string_view::npos;
    out[i] = leadingNumber(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

bool Older(std::string_view current, std::string_view other) {
  return versionNumbers(current) < versionNumbers(other);
}

}  // namespace brisvane::update
