#pragma once
// Codec entry points shared by the files of this package (not part of its interface).
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "imgx/imgx.hpp"

namespace brisvane::imgx::detail {

support::Result<Image> decodePNG(std::string_view data, const Header& hdr);
// denom 2, 4 or 8 decodes at that fraction of the size (rounded up); anything else in full.
support::Result<Image> decodeJPEG(std::string_view data, const Header& hdr, int denom = 1);
std::string encodePNG(const Image& img, bool best);
std::string encodeJPEG(const Image& img, int quality);

// True when every alpha byte of n RGBA pixels is 255 (the AND of the pixels' words keeps
// alpha 255 only then; a loop the compiler vectorises).
inline bool rowOpaque(const std::uint8_t* p, int n) {
  static_assert(std::endian::native == std::endian::little);
  std::uint32_t all = ~0u;
  for (int i = 0; i < n; ++i) {
    std::uint32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    all &= v;
  }
  return (all >> 24) == 255;
}

}  // namespace brisvane::imgx::detail
