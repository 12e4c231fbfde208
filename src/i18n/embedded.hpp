#pragma once
// The catalog files compiled into the program (see CMakeLists.txt). Internal.
#include <string_view>

namespace brisvane::i18n::detail {

// The bytes of an embedded file by its path ("locales/en.json"); empty when unknown.
std::string_view embedded(std::string_view name);

}  // namespace brisvane::i18n::detail
