// Image helpers and masks on 2048 × 2048 pictures, beside libjpeg-turbo and libpng
// called directly (the floor for the codec wrappers).
#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include <jpeglib.h>

#include "imgx/imgx.hpp"
#include "masks/mask.hpp"
#include "../bare_codecs.hpp"

using namespace brisvane;
using imgx::Image;
using imgx::RGBA;

namespace {

constexpr int kSide = 2048;

std::uint8_t clampByte(double v) { return std::uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); }

// An object on a plain background: a shaded ellipse with texture, a light grey halo and
// a grey ground shadow, with a little sensor noise everywhere.
Image scene(RGBA bg) {
  Image img(kSide, kSide);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> noise(-3, 3);
  const double cx = kSide * 0.5, cy = kSide * 0.45, rx = kSide * 0.3, ry = kSide * 0.35;
  for (int y = 0; y < kSide; ++y) {
    std::uint8_t* p = img.rowRel(y);
    for (int x = 0; x < kSide; ++x, p += 4) {
      const double dx = (x - cx) / rx, dy = (y - cy) / ry, d = std::sqrt(dx * dx + dy * dy);
      const double sx = (x - cx) / (rx * 1.1), sy = (y - kSide * 0.82) / (kSide * 0.05);
      double r = bg.r, g = bg.g, b = bg.b;
      if (d < 1.0) {
        const double shade = 0.6 + 0.4 * (1 - d);
        r = (140 + 60 * std::sin(x * 0.02)) * shade;
        g = (90 + 40 * std::cos(y * 0.015)) * shade;
        b = (50 + 30 * std::sin((x + y) * 0.01)) * shade;
      } else if (d < 1.01) {
        r = g = b = 205;
      } else if (sx * sx + sy * sy < 1.0) {
        r = g = b = 160;
      }
      const int n = noise(rng);
      p[0] = clampByte(r + n), p[1] = clampByte(g + n), p[2] = clampByte(b + n), p[3] = 255;
    }
  }
  return img;
}

const Image& whiteScene() {
  static const Image img = scene(RGBA{250, 250, 250, 255});
  return img;
}
const Image& blueScene() {
  static const Image img = scene(RGBA{60, 90, 140, 255});
  return img;
}
const std::string& jpegFile() {
  static const std::string f = imgx::EncodeJPEG(whiteScene(), 90);
  return f;
}
const std::string& pngFile() {
  static const std::string f = imgx::EncodePNG(whiteScene());
  return f;
}

// ---- The codecs called directly ----------------------------------------------------

std::unique_ptr<std::uint8_t[]> bareJpegDecode(const std::string& f) {
  jpeg_decompress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(f.data()), f.size());
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&c);
  const std::size_t stride = std::size_t(c.output_width) * 4;
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(stride * c.output_height);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = buf.get() + stride * c.output_scanline;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return buf;
}

std::unique_ptr<std::uint8_t[]> barePngDecode(const std::string& f) {
  std::unique_ptr<std::uint8_t[]> buf;
  bench::bareDecodePNG(f, [&](std::size_t n) {
    buf = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    return buf.get();
  });
  return buf;
}

// ---- Benchmarks ----------------------------------------------------------------------

void BM_DecodeJPEG(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(imgx::Decode(jpegFile()));
}
void BM_DecodeJPEG_Bare(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(bareJpegDecode(jpegFile()));
}
void BM_DecodePNG(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(imgx::Decode(pngFile()));
}
void BM_DecodePNG_Bare(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(barePngDecode(pngFile()));
}
void BM_EncodeJPEG(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(imgx::EncodeJPEG(whiteScene(), 90));
  s.counters["bytes"] = double(imgx::EncodeJPEG(whiteScene(), 90).size());
}
void BM_EncodeJPEG_Bare(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(bench::bareEncodeJPEG(whiteScene(), 90));
}
void BM_EncodePNG(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(imgx::EncodePNG(whiteScene()));
  s.counters["bytes"] = double(pngFile().size());
}
void BM_EncodePNG_Bare(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(bench::bareEncodePNG(whiteScene()));
}
void BM_EncodePNGBest(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(imgx::EncodePNGBest(whiteScene()));
  s.counters["bytes"] = double(imgx::EncodePNGBest(whiteScene()).size());
}
void BM_Resize(benchmark::State& s) {
  const int side = int(s.range(0));
  for (auto _ : s) benchmark::DoNotOptimize(imgx::Resize(whiteScene(), side, side));
}
void BM_BlendTileable(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(imgx::BlendTileable(whiteScene(), 0.25));
}
void BM_ObjectMask(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(masks::ObjectMask(whiteScene(), 22));
  s.counters["share"] = masks::ObjectMask(whiteScene(), 22).Share();
}
void BM_UniformBgMask(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(masks::UniformBgMask(blueScene(), 30));
  s.counters["share"] = masks::UniformBgMask(blueScene(), 30).mask.Share();
}
void BM_AlphaMask(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(masks::AlphaMask(whiteScene()));
}
void BM_PrepareReference(benchmark::State& s) {
  const masks::Mask m = masks::ObjectMask(whiteScene(), 22);
  for (auto _ : s) benchmark::DoNotOptimize(masks::PrepareReference(whiteScene(), m, 2048));
}

// The cost of a fresh opaque 2048 × 2048 picture (memory from the system, every pixel
// written once): a floor for anything that returns new pictures.
void BM_NewPicture(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(Image(kSide, kSide, RGBA{255, 255, 255, 255}));
}

BENCHMARK(BM_NewPicture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeJPEG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeJPEG_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePNG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePNG_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJPEG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJPEG_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePNG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePNG_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePNGBest)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Resize)->Arg(256)->Arg(1536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlendTileable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectMask)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UniformBgMask)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlphaMask)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
