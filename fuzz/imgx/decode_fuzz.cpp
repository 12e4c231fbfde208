// Feeds arbitrary bytes to Decode; pictures that decode are read whole and, when small,
// go through the encoders and the resampler too, and are decoded again brought down to a
// side (the codec's own reduction for JPEG).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imgx/imgx.hpp"

using namespace brisvane::imgx;

// Pictures above this many pixels (but within the decoder's limits) take seconds to
// decode under the sanitizers, which would read as hangs; only their headers are checked.
constexpr long kFuzzPixels = 4L << 20;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto h = ReadHeader(bytes); h && long(h->width) * h->height > kFuzzPixels && h->width <= kMaxSide &&
                                  h->height <= kMaxSide && long(h->width) * h->height <= kMaxPixels)
    return 0;
  auto img = Decode(bytes);
  if (!img) return 0;
  if (img->width() <= 0 || img->height() <= 0 || !img->atOrigin()) __builtin_trap();
  unsigned sum = 0;
  for (int y = 0; y < img->height(); ++y) sum += img->rowRel(y)[4 * (img->width() - 1) + 3];
  if (long(img->width()) * img->height() <= 64 * 64) {
    auto png = EncodePNG(*img);
    auto back = Decode(png);
    if (!back || back->width() != img->width() || back->height() != img->height()) __builtin_trap();
    EncodeJPEG(*img, 75);
    Resize(*img, 7, 5);
    const int side = 1 + int(size % 13);
    auto fit = DecodeFit(bytes, side);
    if (!fit || std::max(fit->width(), fit->height()) > std::max(side, 1) || fit->width() <= 0 || fit->height() <= 0)
      __builtin_trap();
  }
  return int(sum & 0);
}
