#pragma once
// Helpers shared by the node tables of the ComfyUI fake.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/comfy_nodes.hpp"

namespace brisvane::testsupport::comfynodes::detail {

std::uint64_t fnv(std::string_view s, std::uint64_t h = 1469598103934665603ull);
std::uint64_t mix(std::uint64_t x);
Value named(const std::string& type, std::string text);
support::Json fileUI(const SavedFile& f);
// Saves bytes under the prefix ("sub/name" gives subfolder "sub") as name_NNNNN_.ext.
SavedFile save(Exec& exec, const std::string& prefix, const char* ext, std::string bytes);
imgx::Image opaque(const imgx::Image& img);

// VAEDecode of a 3D or multi-view latent: SV3D's orbit frames, or DuzerIze's painted views.
std::vector<Value> decodeViews(const Value& lat, Exec& e);

// The classes of the 3D node packs.
void addObjectBuiltins(std::map<std::string, NodeClass>& t);

}  // namespace brisvane::testsupport::comfynodes::detail
