#pragma once
// Light header for declaring JSON conversions; include support/json.hpp in .cpp files.
#include <nlohmann/json_fwd.hpp>

namespace brisvane::support {
// Objects keep insertion order, so records are written in their field order and maps
// are written sorted by inserting their keys in order.
using Json = nlohmann::ordered_json;
}  // namespace brisvane::support
