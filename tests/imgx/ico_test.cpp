/*
 * Builds icon files in memory with EncodeICO, checks their directory bytes, and reads them back
 * with DecodeICO to compare pixels. The refusal tests give the encoder picture lists it must
 * reject, and give the decoder damaged copies of one valid file.
 */
#include <gtest/gtest.h>

#include "imgx/imgx.hpp"
#include "testimages.hpp"

using namespace brisvane;
using imgx::Image;
using imgx::testing::samePixels;

namespace {

// A square icon picture with varied colours and alphas.
Image iconPattern(int side) {
  Image img(side, side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      img.set(x, y, {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5),
                     static_cast<std::uint8_t>(side), static_cast<std::uint8_t>((x + y) % 256)});
  return img;
}

TEST(Ico, TheTraySizesRoundTripAsPngEntries) {
  std::vector<Image> sizes{iconPattern(16), iconPattern(24), iconPattern(32), iconPattern(64), iconPattern(256)};
  auto ico = imgx::EncodeICO(sizes);
  ASSERT_TRUE(ico) << ico.error().msg;
  // Header: reserved 0, type 1 (icon), 5 entries; the first entry 16 × 16, 32 bits, its PNG
  // right after the directory; 256 is written as 0.
  EXPECT_EQ(ico->substr(0, 6), std::string("\0\0\1\0\5\0", 6));
  EXPECT_EQ(ico->substr(6, 8), std::string("\x10\x10\0\0\1\0\x20\0", 8));
  // The fifth entry follows the 6-byte header and four 16-byte entries; its first byte is the
  // width.
  EXPECT_EQ(static_cast<unsigned char>((*ico)[6 + 4 * 16]), 0u);
  EXPECT_EQ(ico->substr(6 + 5 * 16, 4), "\x89PNG");
  auto back = imgx::DecodeICO(*ico);
  ASSERT_TRUE(back) << back.error().msg;
  ASSERT_EQ(back->size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_TRUE(samePixels((*back)[i], sizes[i])) << i;
}

TEST(Ico, PicturesThatAnIconCannotHoldAreRefused) {
  // In turn: no picture, one that is not square, one larger than 256, and a good one followed by
  // an empty one.
  const std::vector<Image> cases[] = {{}, {Image(16, 24)}, {Image(300, 300)}, {iconPattern(16), Image(0, 0)}};
  for (const auto& c : cases) EXPECT_FALSE(imgx::EncodeICO(c)) << c.size();
}

TEST(Ico, DamagedFilesAreErrors) {
  auto good = *imgx::EncodeICO({iconPattern(16), iconPattern(32)});
  // Changes one byte in a copy of the valid file. With two pictures the directory ends at byte 6 +
  // 2 × 16 = 38, where the first PNG starts. An entry's offset is in its bytes 12 to 15, low byte
  // first, so 0x7f in the last one points about 2 GB ahead.
  auto patched = [&](std::size_t at, char v) {
    auto s = good;
    s[at] = v;
    return s;
  };
  const struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"short header", good.substr(0, 4)},
      {"cursor type", patched(2, 2)},
      {"no entries", patched(4, 0)},
      {"truncated directory", good.substr(0, 6 + 16)},
      {"truncated picture", good.substr(0, good.size() - 10)},
      {"offset past the end", patched(6 + 12 + 3, 0x7f)},
      {"size that lies", patched(6, 17)},
      {"entry that is not PNG", patched(6 + 2 * 16, 'B')},
  };
  for (const auto& c : cases) EXPECT_FALSE(imgx::DecodeICO(c.data)) << c.what;
}

}  // namespace
