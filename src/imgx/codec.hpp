#pragma once
// Codec entry points shared by the files of this package (not part of its interface).
#include <string>
#include <string_view>

#include "imgx/imgx.hpp"

namespace brisvane::imgx::detail {

support::Result<Image> decodePNG(std::string_view data, const Header& hdr);
support::Result<Image> decodeJPEG(std::string_view data, const Header& hdr);
std::string encodePNG(const Image& img, bool best);
std::string encodeJPEG(const Image& img, int quality);

}  // namespace brisvane::imgx::detail
