// libFuzzer target: the check of a user's picture before it is sent to ComfyUI, on
// arbitrary bytes. A picture passed on has a known signature and, where its header tells a
// size, one the decoders accept; a refusal is a job error without retry.
#include <cstdint>
#include <string_view>

#include "../fuzz_check.hpp"
#include "imgx/imgx.hpp"
#include "jobs/picture.hpp"

using namespace brisvane;
using brisvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto h = jobs::sniffPicture(in);
  auto ok = jobs::checkPicture(in);
  if (!h) {
    check(!ok);
  }
  if (!ok) {
    check(!ok.error().msg.empty() && !jobs::Retryable(ok.error()));
    return 0;
  }
  check(h.has_value());
  if (h->width && h->height) {
    check(*h->width > 0 && *h->height > 0 && *h->width <= imgx::kMaxSide && *h->height <= imgx::kMaxSide);
    check(static_cast<long long>(*h->width) * *h->height <= imgx::kMaxPixels);
  }
  // What passes and is PNG or JPEG has a header the decoder reads, within its limits: the
  // decoder then never refuses it as too large.
  if (h->format == jobs::PictureFormat::PNG || h->format == jobs::PictureFormat::JPEG) {
    check(imgx::ReadHeader(in).has_value());
    if (auto img = imgx::Decode(in); !img) check(img.error().msg != "image trop grande");
  }
  return 0;
}
