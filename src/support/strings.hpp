#pragma once
// Small text helpers shared across packages.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace brisvane::support {

// The text without any trailing "/" (base addresses).
inline std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// ASCII lower case.
inline std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace brisvane::support
