#pragma once
// Standard padded base64 (RFC 4648 section 4).
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::support {

std::string base64Encode(std::string_view data);
// Strict decoding: standard alphabet, padding required; line breaks are skipped.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace brisvane::support
