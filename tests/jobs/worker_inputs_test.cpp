// What the job layer takes from outside before it acts on it: a server's step counters,
// a user's picture before it is sent to ComfyUI, and the names of the pictures it uploads.
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <set>

#include "comfy_world.hpp"
#include "imgx/imgx.hpp"
#include "jobs/comfyjob.hpp"
#include "jobs/picture.hpp"

using namespace brisvane;

namespace {


// A server's step counters past their range (value above max, negative, near the 64-bit
// limits) are reported within the pass's own percent range, never beyond it.
TEST(PassProgress, StaysWithinItsRange) {
  // The passes and the reporter all append to this one vector, so position tells which call
  // reported a percent. It is cleared before each case, which makes got[0] the cutout's and got[1]
  // the sampler's.
  std::vector<int> got;
  const jobs::Progress record = [&](int pct, const std::string&) { got.push_back(pct); };
  // The callback multiplies by 70 before it divides, which would overflow for a value near kTop.
  // The table below therefore holds only if passProgress first brings the pair down to a small
  // range, with the value between 0 and max: 2 of 4 gives 15 + 140 / 4 = 50, and a full count
  // gives 15 + 70 = 85.
  const auto cutout = jobs::passProgress(record, "cutout", [](long long value, long long max) {
    return static_cast<int>(15 + value * 70 / max);
  });
  const auto steps = jobs::samplerProgress(record, "colors", 60, 95, 12);
  constexpr long long kTop = std::numeric_limits<long long>::max(), kBottom = std::numeric_limits<long long>::min();
  struct Case {
    long long value, max;
    int cutout;  // the percent reported
  };
  // A maximum of zero or less must not reach the division: 3 of 0 is expected as a finished pass,
  // 85, and -1 of -1 as one not begun, 15. Half of kTop gives 49 because integer division cuts a
  // result just under 35 to 34.
  const Case cases[] = {
      {2, 4, 50},        {4, 4, 85},           {5, 4, 85},      {9'200'000'000'000'000'000, 4, 85},
      {-3, 4, 15},       {kBottom, 4, 15},     {kTop, kTop, 85}, {kTop / 2, kTop, 49 /* a hair below half */},
      {1, kTop, 15},     {3, 0, 85},           {-1, -1, 15},
  };
  for (const auto& c : cases) {
    got.clear();
    cutout(c.value, c.max);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.cutout) << c.value << " / " << c.max;
    // For the sampler the test pins the bounds 60 and 95 it was made with, not exact percents.
    steps(c.value, c.max);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_GE(got[1], 60) << c.value << " / " << c.max;
    EXPECT_LE(got[1], 95) << c.value << " / " << c.max;
  }
  // The job's reporter never passes on a percent outside 0…100.
  got.clear();
  const auto forward = jobs::forwardOnly(record);
  forward(395313167, "cutout");
  // A step backwards is still reported, but as the highest percent so far: after 100 the -5 comes
  // out as 100 again, not as 0 and not as silence.
  forward(-5, "cutout");
  EXPECT_EQ(got, (std::vector<int>{100, 100}));
}

// The value is held between 0 and max, and a max of 0 becomes 1 so that it can be divided by. A
// pair at the 64-bit limit comes back as 2^31 - 1 over itself, which leaves room to multiply by a
// percent range.
TEST(PassProgress, StepCountKeepsTheRatio) {
  struct Case {
    long long value, max, wantValue, wantMax;
  };
  const Case cases[] = {
      {3, 7, 3, 7},
      {9, 7, 7, 7},
      {-2, 7, 0, 7},
      {1, 0, 1, 1},
      {std::numeric_limits<long long>::max(), std::numeric_limits<long long>::max(), (1LL << 31) - 1, (1LL << 31) - 1},
  };
  for (const auto& c : cases) {
    const auto s = jobs::stepCount(c.value, c.max);
    EXPECT_EQ(s.value, c.wantValue) << c.value << " / " << c.max;
    EXPECT_EQ(s.max, c.wantMax) << c.value << " / " << c.max;
  }
}

TEST(OwnUploadName, SeedMadeWithARandomPart) {
  // A set drops repeats, so 20 entries after the loop mean that no two names were equal, although
  // prefix, seed and extension were the same in each call.
  std::set<std::string> names;
  const std::regex shape("brisvane_ref_44_[0-9a-f]{8}\\.png");
  for (int i = 0; i < 20; ++i) {
    const std::string n = jobs::ownUploadName("brisvane_ref", 44, ".png");
    EXPECT_TRUE(std::regex_match(n, shape)) << n;
    EXPECT_EQ(jobtest::withoutTag(n), "brisvane_ref_44.png");
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 20u);
}


// Appending one int at a time keeps zero bytes in the string, where a std::string built from a
// plain literal would end at the first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// What the signature and header of a picture tell, and the verdict before any upload.
TEST(CheckPicture, SignaturesAndDeclaredSizes) {
  const std::string png = imgx::EncodePNG(imgx::Image(30, 20, {1, 2, 3, 255}));
  const std::string jpeg = imgx::EncodeJPEG(imgx::Image(30, 20, {1, 2, 3, 255}), 80);
  // The four length bytes stay zero, so WebP has to be recognised without a true RIFF length.
  const std::string riff = bytes({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'});
  struct Case {
    const char* name;
    std::string data;
    std::optional<jobs::PictureFormat> format;
    int width, height;   // -1: not told
    std::string verdict;  // empty: sent on
  };
  // An untold size is no reason to refuse: the bare GIF signature, TIFF and AVIF rows have -1 and
  // are still sent on. PNG and JPEG differ, as a recognised signature with a broken header gives
  // "image illisible" plus the decoder's message. A width of zero gets the same verdict as one
  // that is too large.
  const Case cases[] = {
      {"png", png, jobs::PictureFormat::PNG, 30, 20, ""},
      {"jpeg", jpeg, jobs::PictureFormat::JPEG, 30, 20, ""},
      {"gif", "GIF87a" + bytes({0x40, 0x01, 0xf0, 0x00}), jobs::PictureFormat::GIF, 320, 240, ""},
      {"gif, no size yet", "GIF89a", jobs::PictureFormat::GIF, -1, -1, ""},
      {"gif too wide", "GIF89a" + bytes({0x01, 0x41, 0x01, 0x00}), jobs::PictureFormat::GIF, 16641, 1, "image trop grande"},
      {"bmp", "BM" + std::string(12, '\0') + bytes({40, 0, 0, 0, 0x00, 0x02, 0, 0, 0x00, 0xff, 0xff, 0xff}),
       jobs::PictureFormat::BMP, 512, 256, ""},
      {"bmp zero wide", "BM" + std::string(12, '\0') + bytes({40, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}),
       jobs::PictureFormat::BMP, 0, 1, "image trop grande"},
      {"webp lossy", riff + "VP8 " + bytes({0, 0, 0, 0, 0, 0, 0, 0x9d, 0x01, 0x2a, 0x80, 0x02, 0xe0, 0x01}),
       jobs::PictureFormat::WebP, 640, 480, ""},
      {"webp extended", riff + "VP8X" + bytes({0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0x00, 0xff, 0xff, 0x00}),
       jobs::PictureFormat::WebP, 65536, 65536, "image trop grande"},
      {"webp lossless", riff + "VP8L" + bytes({0, 0, 0, 0, 0x2f, 0x3f, 0xc0, 0x0f, 0x00}), jobs::PictureFormat::WebP,
       64, 64, ""},
      {"tiff", bytes({'I', 'I', 42, 0, 8, 0, 0, 0}), jobs::PictureFormat::TIFF, -1, -1, ""},
      {"avif", bytes({0, 0, 0, 0x1c}) + "ftypavif", jobs::PictureFormat::HEIF, -1, -1, ""},
      {"png declaring 20000 × 100",
       bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0x4e, 0x20, 0, 0, 0,
              100}),
       jobs::PictureFormat::PNG, 20000, 100, "image trop grande"},
      {"png without IHDR", png.substr(0, 8) + std::string(16, 'x'), jobs::PictureFormat::PNG, -1, -1,
       "image illisible : png: invalid format: missing IHDR chunk"},
      {"jpeg cut short", jpeg.substr(0, 4), jobs::PictureFormat::JPEG, -1, -1, "image illisible : jpeg: unexpected EOF"},
      {"text", "bonjour", std::nullopt, -1, -1, "l'entrée n'est pas une image"},
      {"empty", "", std::nullopt, -1, -1, "l'entrée n'est pas une image"},
      {"two bytes of jpeg", bytes({0xff, 0xd8}), std::nullopt, -1, -1, "l'entrée n'est pas une image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = jobs::sniffPicture(c.data);
    // Asserted first, because the block below dereferences c.format whenever a header came back.
    ASSERT_EQ(h.has_value(), c.format.has_value());
    if (h) {
      EXPECT_EQ(h->format, *c.format);
      EXPECT_EQ(h->width.value_or(-1), c.width);
      EXPECT_EQ(h->height.value_or(-1), c.height);
    }
    auto ok = jobs::checkPicture(c.data);
    // Success is turned into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(ok ? std::string() : ok.error().msg, c.verdict);
    if (!ok) {
      // Whatever the verdict, a refusal must count as final, since the same bytes would be refused
      // again.
      EXPECT_FALSE(jobs::Retryable(ok.error()));
    }
  }
}

}  // namespace
