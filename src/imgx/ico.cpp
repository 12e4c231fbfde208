// Windows icons with PNG entries (the form Windows Vista and later read): a 6-byte header,
// a 16-byte directory entry per picture, then the PNG files.
#include <cstdint>

#include "imgx/imgx.hpp"

namespace brisvane::imgx {

namespace {
constexpr std::size_t kHeader = 6, kEntry = 16;
constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
// Low half first, which completes the little-endian order: 0x00012345 is written as 45 23 01 00.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
// The bytes go through uint8_t because char may be signed, and 0xff would otherwise widen to a
// negative number. The caller must have checked that at + 1 is inside d.
std::uint32_t get16(std::string_view d, std::size_t at) {
  return static_cast<std::uint8_t>(d[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[at + 1])) << 8;
}
std::uint32_t get32(std::string_view d, std::size_t at) { return get16(d, at) | get16(d, at + 2) << 16; }
}  // namespace

// Takes square pictures of 1 to 256 pixels a side, at most 65535 of them since the count field has
// 16 bits. The PNGs are made first because the directory, written before them, needs their
// lengths.
support::Result<std::string> EncodeICO(const std::vector<Image>& sizes) {
  if (sizes.empty() || sizes.size() > 0xffff) return support::fail("icône : nombre d'images invalide");
  std::vector<std::string> pngs;
  for (const auto& img : sizes) {
    if (img.width() != img.height() || img.width() < 1 || img.width() > 256)
      return support::fail(support::format("icône : image de %d × %d", img.width(), img.height()));
    pngs.push_back(EncodePNGBest(img));
  }
  std::string out;
  put16(out, 0);  // reserved
  put16(out, 1);  // icon
  put16(out, static_cast<std::uint32_t>(sizes.size()));
  // File position of the next PNG. With two pictures the first starts at 6 + 2 × 16 = 38, and the
  // second at 38 plus the first one's length.
  std::size_t offset = kHeader + kEntry * sizes.size();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const int side = sizes[i].width();
    out += static_cast<char>(side == 256 ? 0 : side);  // width, 0 meaning 256
    out += static_cast<char>(side == 256 ? 0 : side);  // height
    out += '\0';                                       // no palette
    out += '\0';                                       // reserved
    put16(out, 1);                                     // colour planes
    put16(out, 32);                                    // bits per pixel
    put32(out, static_cast<std::uint32_t>(pngs[i].size()));
    put32(out, static_cast<std::uint32_t>(offset));
    offset += pngs[i].size();
  }
  for (const auto& p : pngs) out += p;
  return out;
}

// Reads back every entry in directory order; the first bad one fails the whole file. Unlike
// EncodeICO it accepts pictures that are not square.
support::Result<std::vector<Image>> DecodeICO(std::string_view data) {
  if (data.size() < kHeader || get16(data, 0) != 0 || get16(data, 2) != 1) return support::fail("icône : en-tête invalide");
  const std::size_t count = get16(data, 4);
  if (count == 0 || data.size() < kHeader + kEntry * count) return support::fail("icône : répertoire tronqué");
  std::vector<Image> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = kHeader + kEntry * i;
    const int side = static_cast<std::uint8_t>(data[e]) == 0 ? 256 : static_cast<std::uint8_t>(data[e]);
    const int height = static_cast<std::uint8_t>(data[e + 1]) == 0 ? 256 : static_cast<std::uint8_t>(data[e + 1]);
    // Held in 64 bits so that the sum below cannot wrap: 0xffffffff + 2 would come out as 1 in 32
    // bits and pass the check.
    const std::uint64_t size = get32(data, e + 8), at = get32(data, e + 12);
    if (at + size > data.size()) return support::fail("icône : image hors du fichier");
    std::string_view png = data.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(size));
    // Decode would also take a JPEG, so the signature is tested here.
    if (!png.starts_with(kPNGSignature)) return support::fail("icône : image qui n'est pas un PNG");
    auto img = Decode(png);
    if (!img) return std::unexpected(img.error());
    if (img->width() != side || img->height() != height) return support::fail("icône : taille annoncée différente");
    out.push_back(std::move(*img));
  }
  return out;
}

}  // namespace brisvane::imgx
