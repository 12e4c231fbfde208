#pragma once
// The catalog files compiled into the program (see CMakeLists.txt). Internal.
#include <string_view>

namespace brisvane::i18n::detail {

// One embedded file each: the bytes of the file by its path ("locales/en.json"), or an
// empty view for any other path.
namespace file0 { std::string_view embedded(std::string_view name); }
namespace file1 { std::string_view embedded(std::string_view name); }
namespace file2 { std::string_view embedded(std::string_view name); }

// The bytes of an embedded file by its path; empty when unknown.
inline std::string_view embedded(std::string_view name) {
  for (auto* f : {&file0::embedded, &file1::embedded, &file2::embedded}) {
    if (auto bytes = f(name); !bytes.empty()) return bytes;
  }
  return {};
}

}  // namespace brisvane::i18n::detail
