/*
 * Tells a picture's format from its first bytes, then judges the size its header declares.
 * sniffPicture tries one signature after another and the first match wins; it reads GIF, BMP and
 * WebP sizes itself through small little-endian readers, while PNG and JPEG sizes come from imgx.
 * checkPicture builds on it and turns what it finds into a job error or a pass.
 */
#include "jobs/picture.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "imgx/imgx.hpp"

namespace brisvane::jobs {

namespace {

using Bytes = const unsigned char*;

// These readers check no length: the caller must have made sure that 2, 3 or 4 bytes stand at p.
// Widening before the shift keeps a top byte of 0x80 or more from overflowing a signed int.
std::uint32_t picLE16(Bytes p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
std::uint32_t picLE24(Bytes p) { return picLE16(p) | std::uint32_t(p[2]) << 16; }
std::uint32_t picLE32(Bytes p) { return picLE24(p) | std::uint32_t(p[3]) << 24; }

bool picAt(std::string_view s, std::size_t pos, std::string_view sig) {
  // The length test comes first because compare throws when pos lies past the end.
  return s.size() >= pos + sig.size() && s.compare(pos, sig.size(), sig) == 0;
}

// A declared side as an int, capped (anything past the cap is refused all the same).
int picSide(std::int64_t v) { return static_cast<int>(std::min<std::int64_t>(std::llabs(v), 1 << 30)); }

void picWebPSize(std::string_view s, PictureHeader& h) {
  const auto* d = reinterpret_cast<Bytes>(s.data());
  // The three chunk kinds store the size differently; a chunk cut short leaves width and height
  // unset.
  if (picAt(s, 12, "VP8X") && s.size() >= 30) {
    // Canvas sides are stored less one in 24 bits: bytes FF 03 00 read as 1023, a width of 1024.
    h.width = picSide(std::int64_t(picLE24(d + 24)) + 1);
    h.height = picSide(std::int64_t(picLE24(d + 27)) + 1);
  } else if (picAt(s, 12, "VP8L") && s.size() >= 25 && d[20] == 0x2f) {
    // Two 14-bit fields, each stored less one, share this word: the width in the low bits, the
    // height just above.
    const std::uint32_t bits = picLE32(d + 21);
    h.width = int(bits & 0x3fff) + 1;
    h.height = int((bits >> 14) & 0x3fff) + 1;
  } else if (picAt(s, 12, "VP8 ") && s.size() >= 30 && d[23] == 0x9d && d[24] == 0x01 && d[25] == 0x2a) {
    // The mask drops the two scaling bits above the side. Nothing is added here, so 0 can come
    // out, and checkPicture refuses it.
    h.width = int(picLE16(d + 26) & 0x3fff);
    h.height = int(picLE16(d + 28) & 0x3fff);
  }
}

}  // namespace

std::optional<PictureHeader> sniffPicture(std::string_view s) {
  const auto* d = reinterpret_cast<Bytes>(s.data());
  PictureHeader h;
  if (picAt(s, 0, "\x89PNG\r\n\x1a\n")) {
    h.format = PictureFormat::PNG;
  } else if (s.size() >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff) {
    h.format = PictureFormat::JPEG;
  } else if (picAt(s, 0, "GIF87a") || picAt(s, 0, "GIF89a")) {
    h.format = PictureFormat::GIF;
    if (s.size() >= 10) {
      h.width = int(picLE16(d + 6));
      h.height = int(picLE16(d + 8));
    }
  } else if (picAt(s, 0, "BM") && s.size() >= 18 && picLE32(d + 14) >= 12 && picLE32(d + 14) <= 124) {
    h.format = PictureFormat::BMP;
    // The 12-byte header has 16-bit sides, those from 40 bytes up have 32-bit ones.
    const std::uint32_t dib = picLE32(d + 14);
    if (dib == 12 && s.size() >= 22) {
      h.width = int(picLE16(d + 18));
      h.height = int(picLE16(d + 20));
    } else if (dib >= 40 && s.size() >= 26) {
      // Signed: a negative height is a top-down picture.
      h.width = picSide(std::int32_t(picLE32(d + 18)));
      h.height = picSide(std::int32_t(picLE32(d + 22)));
    }
  } else if (picAt(s, 0, "RIFF") && picAt(s, 8, "WEBP")) {
    h.format = PictureFormat::WebP;
    picWebPSize(s, h);
  } else if (picAt(s, 0, std::string_view("II*\0", 4)) || picAt(s, 0, std::string_view("MM\0*", 4))) {
    // The explicit length keeps the zero byte that a plain literal would end at.
    h.format = PictureFormat::TIFF;
  } else if (picAt(s, 0, std::string_view("\0\0\1\0", 4)) && s.size() >= 6 && picLE16(d + 4) > 0) {
    h.format = PictureFormat::ICO;
  } else if (picAt(s, 4, "ftyp") && (picAt(s, 8, "avif") || picAt(s, 8, "avis") || picAt(s, 8, "heic") ||
                                     picAt(s, 8, "heix") || picAt(s, 8, "mif1") || picAt(s, 8, "msf1"))) {
    h.format = PictureFormat::HEIF;
  } else if (picAt(s, 0, "\xff\x0a") || picAt(s, 0, std::string_view("\0\0\0\x0cJXL \r\n\x87\n", 12))) {
    h.format = PictureFormat::JXL;
  } else if (picAt(s, 0, "8BPS")) {
    h.format = PictureFormat::PSD;
  } else if (picAt(s, 0, "qoif")) {
    h.format = PictureFormat::QOI;
  } else if (s.size() >= 3 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7' &&
             (d[2] == ' ' || d[2] == '\n' || d[2] == '\r' || d[2] == '\t')) {
    h.format = PictureFormat::PNM;
  } else {
    return std::nullopt;
  }
  if (h.format == PictureFormat::PNG || h.format == PictureFormat::JPEG) {
    if (auto hdr = imgx::ReadHeader(s)) {
      h.width = hdr->width;
      h.height = hdr->height;
    }
  }
  return h;
}

Result<> checkPicture(std::string_view bytes) {
  auto h = sniffPicture(bytes);
  if (!h) return std::unexpected(JobError("l'entrée n'est pas une image", false));
  if (h->format == PictureFormat::PNG || h->format == PictureFormat::JPEG) {
    // These the decoders here read: a header they cannot read is a broken file.
    auto hdr = imgx::ReadHeader(bytes);
    if (!hdr) return std::unexpected(JobError("image illisible : " + hdr.error().msg, false));
  }
  // A picture whose size is unset, such as a TIFF, passes.
  if (h->width && h->height) {
    // The sides are bounded before they are multiplied. 16384 by 8192 has both sides in range but
    // 128 Mi pixels, so it is refused.
    const long long w = *h->width, ht = *h->height;
    if (w <= 0 || ht <= 0 || w > imgx::kMaxSide || ht > imgx::kMaxSide || w * ht > imgx::kMaxPixels)
      return std::unexpected(JobError("image trop grande", false));
  }
  return {};
}

}  // namespace brisvane::jobs
