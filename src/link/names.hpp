#pragma once
// Names used by the site's allow list: entry kinds and the codes of refused changes.
#include <array>
#include <string_view>

namespace brisvane::link {

// "pseudo" for an account name, "email" for an address.
inline constexpr std::array<std::string_view, 2> kEntryKinds{"pseudo", "email"};

// Codes the site gives when it refuses an allow-list change.
inline constexpr std::array<std::string_view, 7> kRefusalCodes{"email", "pseudo", "self", "dup",
                                                               "full",  "rate",   "action"};

}  // namespace brisvane::link
