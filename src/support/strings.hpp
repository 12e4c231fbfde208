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

// The lower-case hexadecimal digit of the low four bits of v.
inline char hexDigit(unsigned v) { return "0123456789abcdef"[v & 15]; }

// Bytes as lower-case hexadecimal, two digits each.
inline std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(hexDigit(c >> 4));
    out.push_back(hexDigit(c));
  }
  return out;
}

// ASCII lower case.
inline std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace brisvane::support
