// Image helpers and masks on 2048 × 2048 pictures, beside libjpeg-turbo and libpng
// called directly (the floor for the codec wrappers).
//
//   bench_imgx [benchmark flags]  runs the benchmarks
//   bench_imgx once OP            runs one operation once in this fresh process, cold (for
//                                 instruction counts: valgrind --tool=callgrind), and prints its
//                                 CPU time and page faults. OP: masks (the object job's mask
//                                 pass on the white scene: AlphaMask, WhiteBorder, ObjectMask,
//                                 the share, PrepareReference at 2048), object, alpha,
//                                 reference, uniform (UniformBgMask of the blue scene),
//                                 jpeg (the bare libjpeg-turbo decode of the scene), or setup /
//                                 jpeg-setup / uniform-setup (the inputs only). With DIGEST=1
//                                 a digest of the result is printed too (outside the timing,
//                                 but counted by callgrind)
#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>

#include <sys/resource.h>
#include <time.h>

#include <jpeglib.h>

#include "imgx/imgx.hpp"
#include "masks/mask.hpp"
#include "../bare_codecs.hpp"

using namespace brisvane;
using imgx::Image;
using imgx::RGBA;

namespace {

constexpr int kSide = 2048;

// Clamping comes before the cast, so a sum outside the byte range sticks at its end instead of
// wrapping: 257 gives 255 and -2 gives 0. Halves round away from zero, so 127.5 gives 128.
std::uint8_t clampByte(double v) { return std::uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); }

// An object on a plain background: a shaded ellipse with texture, a light grey halo and
// a grey ground shadow, with a little sensor noise everywhere.
Image scene(RGBA bg) {
  Image img(kSide, kSide);
  // The fixed seed repeats the same noise in each call, so the white and the blue scene differ
  // only in their background colour.
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> noise(-3, 3);
  // With a side of 2048 the ellipse is centred at (1024, 921.6) with radii 614.4 and 716.8, so it
  // reaches from y = 204.8 down to y = 1638.4.
  const double cx = kSide * 0.5, cy = kSide * 0.45, rx = kSide * 0.3, ry = kSide * 0.35;
  for (int y = 0; y < kSide; ++y) {
    std::uint8_t* p = img.rowRel(y);
    for (int x = 0; x < kSide; ++x, p += 4) {
      // d is the distance from the centre in units of the radii: 0 in the middle, 1 on the
      // outline.
      const double dx = (x - cx) / rx, dy = (y - cy) / ry, d = std::sqrt(dx * dx + dy * dy);
      // The shadow is a flat ellipse around y = 1679.4 with a half height of 102.4, so its top,
      // near y = 1577, lies behind the object. Testing the object first below keeps that overlap
      // hidden.
      const double sx = (x - cx) / (rx * 1.1), sy = (y - kSide * 0.82) / (kSide * 0.05);
      double r = bg.r, g = bg.g, b = bg.b;
      if (d < 1.0) {
        // The shade falls from 1.0 at the centre to 0.6 at the outline.
        const double shade = 0.6 + 0.4 * (1 - d);
        r = (140 + 60 * std::sin(x * 0.02)) * shade;
        g = (90 + 40 * std::cos(y * 0.015)) * shade;
        b = (50 + 30 * std::sin((x + y) * 0.01)) * shade;
      } else if (d < 1.01) {
        // The ring from d = 1.0 to 1.01 is about 6 pixels wide at the sides and 7 at the top and
        // bottom.
        r = g = b = 205;
      } else if (sx * sx + sy * sy < 1.0) {
        r = g = b = 160;
      }
      // One draw serves all three channels, so the noise changes brightness and not hue. A
      // background of 250 ends up between 247 and 253.
      const int n = noise(rng);
      p[0] = clampByte(r + n), p[1] = clampByte(g + n), p[2] = clampByte(b + n), p[3] = 255;
    }
  }
  return img;
}

// The picture is built on the first call and kept until the process ends. Callers share this one
// object, so they must only read it.
const Image& whiteScene() {
  static const Image img = scene(RGBA{250, 250, 250, 255});
  return img;
}
const Image& blueScene() {
  static const Image img = scene(RGBA{60, 90, 140, 255});
  return img;
}
// Both JPEG decode benchmarks read this same string, which makes their times comparable.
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
  // The standard handler prints the message and ends the process on a fatal error, so no code
  // below checks for one. It has to be in place before the create call, which can already report
  // errors through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  // The source reads straight from f without copying it, so f must stay alive until decoding has
  // finished.
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(f.data()), f.size());
  jpeg_read_header(&c, TRUE);
  // Reading the header picks a default output colour space, so this override must follow it and
  // must come before decompression starts. The libjpeg-turbo extension writes four bytes per pixel
  // with alpha 255.
  c.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&c);
  // The output size is settled by the start call above. For the 2048 × 2048 scene a row is 8192
  // bytes and the whole buffer 16 MiB.
  const std::size_t stride = std::size_t(c.output_width) * 4;
  // The memory is left unset because the decoder writes every row; zeroing it would add work to
  // the floor being measured.
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(stride * c.output_height);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = buf.get() + stride * c.output_scanline;
    // The call advances output_scanline by the number of rows it delivered, which moves the row
    // pointer and ends the loop.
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
// The object job's mask pass on a white-background photo: the alpha test (it fails), the
// border test, the object mask, its share and the reference pictures.
void BM_MaskPass(benchmark::State& s) {
  for (auto _ : s) {
    const masks::FlaggedMask alpha = masks::AlphaMask(whiteScene());
    if (alpha.ok || !masks::WhiteBorder(whiteScene())) s.SkipWithError("not a white-background picture");
    const masks::Mask m = masks::ObjectMask(whiteScene(), 22);
    benchmark::DoNotOptimize(m.count());
    benchmark::DoNotOptimize(masks::PrepareReference(whiteScene(), m, 2048));
  }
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
BENCHMARK(BM_MaskPass)->Unit(benchmark::kMillisecond);

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// FNV-1a over bytes, to compare results across builds.
std::uint64_t digest(const std::uint8_t* p, std::size_t n, std::uint64_t h = 1469598103934665603ULL) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  return h;
}
std::uint64_t digest(const Image& img, std::uint64_t h = 1469598103934665603ULL) {
  for (int y = 0; y < img.height(); ++y) h = digest(img.rowRel(y), std::size_t(img.width()) * 4, h);
  return h;
}

int once(std::string_view op) {
  const bool digests = std::getenv("DIGEST") && std::string_view(std::getenv("DIGEST")) == "1";
  if (op == "jpeg-setup") return jpegFile().empty();
  if (op == "uniform-setup") return blueScene().empty();
  const Image& img = op == "uniform" ? blueScene() : whiteScene();
  if (op == "setup") return img.empty();
  const std::string* jpeg = op == "jpeg" ? &jpegFile() : nullptr;
  // The operation's inputs are ready; what follows is counted.
  const long f0 = minorFaults();
  const double c0 = cpuSeconds();
  std::uint64_t h = 0;
  double share = 0, ms = 0;
  long pf = 0;
  auto stop = [&] {
    ms = (cpuSeconds() - c0) * 1000;
    pf = minorFaults() - f0;
  };
  if (op == "masks") {
    // As the object job's subject mask and reference: the alpha test fails on an opaque
    // picture, the border is white, the object mask is judged by its share.
    const masks::FlaggedMask alpha = masks::AlphaMask(img);
    if (alpha.ok || !masks::WhiteBorder(img)) return 1;
    const masks::Mask m = masks::ObjectMask(img, 22);
    share = double(m.count()) / double(m.W * m.H);
    const auto ref = masks::PrepareReference(img, m, 2048);
    if (!ref) return 1;
    stop();
    if (digests) h = digest(ref->square.B.data(), ref->square.B.size(), digest(ref->cutout, digest(ref->flat)));
  } else if (op == "object") {
    const masks::Mask m = masks::ObjectMask(img, 22);
    share = m.Share();
    stop();
    if (digests) h = digest(m.B.data(), m.B.size());
  } else if (op == "alpha") {
    const masks::FlaggedMask m = masks::AlphaMask(img);
    share = m.mask.Share();
    stop();
    if (digests) h = digest(m.mask.B.data(), m.mask.B.size());
  } else if (op == "reference") {
    const masks::Mask m = masks::ObjectMask(img, 22);
    const double c1 = cpuSeconds();
    const long f1 = minorFaults();
    const auto ref = masks::PrepareReference(img, m, 2048);
    if (!ref) return 1;
    stop();
    if (digests) h = digest(ref->square.B.data(), ref->square.B.size(), digest(ref->cutout, digest(ref->flat)));
    std::printf("(the object mask first: %.1f ms CPU, %ld page faults)\n", (c1 - c0) * 1000, f1 - f0);
  } else if (op == "uniform") {
    const masks::FlaggedMask m = masks::UniformBgMask(img, 30);
    share = m.mask.Share();
    stop();
    if (digests) h = digest(m.mask.B.data(), m.mask.B.size());
  } else if (op == "jpeg") {
    auto px = bareJpegDecode(*jpeg);
    stop();
    if (digests) h = digest(px.get(), std::size_t(kSide) * kSide * 4);
  } else {
    std::fprintf(stderr, "once: masks, object, alpha, reference, uniform or jpeg\n");
    return 2;
  }
  std::printf("%.*s: share %.4f (digest %016llx); %.1f ms CPU, %ld page faults\n", int(op.size()), op.data(), share,
              static_cast<unsigned long long>(h), ms, pf);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "once") == 0) return once(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
