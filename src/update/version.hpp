#pragma once
// Version texts: an optional leading "v", up to three dot-separated decimal numbers,
// optionally "-" and a suffix (ignored when comparing).
#include <array>
#include <cstdint>
#include <string_view>

namespace brisvane::update {

// The three numbers of a version text; missing or unreadable parts are 0, a fourth part
// and beyond are ignored ("1.2.3.4" reads as 1, 2, 3).
std::array<std::uint64_t, 3> versionNumbers(std::string_view v);

// True when current is an older version than other.
bool Older(std::string_view current, std::string_view other);

}  // namespace brisvane::update
