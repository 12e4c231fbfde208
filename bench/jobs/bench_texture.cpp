// The worker's own time per seamless texture picture outside ComfyUI: decoding the three
// pass outputs, the PNG uploads of the detail and seam passes, the seam cut and mix, the JPEG
// and its thumbnail. Beside it, the bare libpng / libjpeg calls the same steps make, with
// the same settings, on pixels prepared in advance: the floor the worker's time is held to.
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "imgx/imgx.hpp"
#include "jobs/texture.hpp"
#include "../bare_codecs.hpp"

using namespace brisvane;

namespace {

// A texture-like picture: two colours in soft blotches with fine grain.
imgx::Image texture(int n, unsigned seed) {
  imgx::Image img(n, n);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grain(-10, 10);
  // The seed changes the blotches as well as the grain: seeds 1, 2 and 3 give f1 = 0.024, 0.027
  // and 0.030.
  const double f1 = 0.021 + seed * 0.003, f2 = 0.047;
  for (int y = 0; y < n; ++y) {
    std::uint8_t* p = img.rowRel(y);
    for (int x = 0; x < n; ++x, p += 4) {
      // The two sine terms add at most 0.25 each way, so t stays between 0 and 1.
      const double t = 0.5 + 0.25 * std::sin(x * f1 + std::cos(y * f2) * 3) + 0.25 * std::sin(y * f1 * 1.3);
      // The same grain goes to all three channels, so it varies brightness only.
      const int g = grain(rng);
      // Red runs from 90 to 170 before the grain and from 80 to 180 after it. The clamp guards the
      // cast if these constants are changed.
      p[0] = static_cast<std::uint8_t>(std::clamp(int(90 + 80 * t) + g, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(int(85 + 60 * t) + g, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(int(70 + 40 * t) + g, 0, 255));
      p[3] = 255;
    }
  }
  return img;
}

// --- bare codec calls ---

void bareDecodePNG(const std::string& f, std::vector<std::uint8_t>& pixels) {
  bench::bareDecodePNG(f, [&](std::size_t n) {
    pixels.resize(n);
    return pixels.data();
  });
}

struct Inputs {
  std::string picture, detail, seams;  // the three pass outputs, as ComfyUI gives them (PNG)
  imgx::Image image, hole, thumb;      // what the bare encoders are given
};

// Builds the inputs for side n once and then returns the stored set. The references stay valid
// when another size is added, because a std::map does not move its elements. There is no lock, so
// calls must come from one thread.
const Inputs& inputs(int n) {
  static std::map<int, Inputs> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Inputs in;
  in.picture = imgx::EncodePNG(texture(n, 1));
  in.detail = imgx::EncodePNG(texture(n, 2));
  in.seams = imgx::EncodePNG(texture(n, 3));
  in.image = texture(n, 2);
  // The worker's own seam step makes the cut picture. Decoding its PNG gives back the pixels, so
  // the bare encoder can later compress the same content.
  jobs::SeamInput s = jobs::seamInput(in.image);
  in.hole = *imgx::Decode(s.png);
  auto t = imgx::ThumbSize(n, n);
  in.thumb = imgx::Resize(in.image, t.x, t.y);
  // The set is moved into the cache only once it is complete.
  return cache.emplace(n, std::move(in)).first->second;
}

// Everything the worker does for one picture between and after the three passes.
void BM_TexturePicture_Worker(benchmark::State& st) {
  const int n = int(st.range(0));
  // The inputs are fetched before the loop, so generating and encoding them is not timed.
  const Inputs& in = inputs(n);
  for (auto _ : st) {
    imgx::Image img = *imgx::Decode(in.picture);
    // The first pass's picture is encoded again here as the upload for the detail pass.
    std::string refUpload = imgx::EncodePNG(img);
    // From here on img is the detail pass's output; the first picture is no longer used.
    img = *jobs::passOutput(in.detail, n, n);
    // The seam input feeds two steps: making it includes the PNG upload for the seam pass, and
    // seamMix needs it again to combine the painted result.
    jobs::SeamInput seam = jobs::seamInput(img);
    imgx::Image painted = *jobs::passOutput(in.seams, n, n);
    img = jobs::seamMix(painted, seam);
    jobs::Encoded enc = jobs::encodeTexture(img);
    // Using the results' data pointers keeps the compiler from dropping the work that filled them.
    benchmark::DoNotOptimize(refUpload.data());
    benchmark::DoNotOptimize(enc.jpeg.data());
    benchmark::DoNotOptimize(enc.thumb.data());
  }
}

// The codec calls alone: three PNG decodes, the opaque and the cut PNG encodes, the JPEG
// and the thumbnail's JPEG.
void BM_TexturePicture_BareCodecs(benchmark::State& st) {
  const int n = int(st.range(0));
  const Inputs& in = inputs(n);
  std::vector<std::uint8_t> pixels;
  for (auto _ : st) {
    bareDecodePNG(in.picture, pixels);
    std::string refUpload = bench::bareEncodePNG(in.image, true);
    bareDecodePNG(in.detail, pixels);
    std::string hole = bench::bareEncodePNG(in.hole, false);
    bareDecodePNG(in.seams, pixels);
    std::string jpeg = bench::bareEncodeJPEG(in.image, 90);
    std::string thumb = bench::bareEncodeJPEG(in.thumb, 82);
    benchmark::DoNotOptimize(refUpload.data());
    benchmark::DoNotOptimize(hole.data());
    benchmark::DoNotOptimize(jpeg.data());
    benchmark::DoNotOptimize(thumb.data());
  }
}

}  // namespace

// Both benchmarks take the same sides, so each worker time has its bare counterpart at 512 and at
// 1024.
BENCHMARK(BM_TexturePicture_Worker)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TexturePicture_BareCodecs)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

namespace {

// The steps between the codec calls, one by one, at 1024.
void BM_TextureStep(benchmark::State& st) {
  const int n = 1024;
  const Inputs& in = inputs(n);
  const imgx::Image img = in.image;
  const jobs::SeamInput seam = jobs::seamInput(img);
  auto t = imgx::ThumbSize(n, n);
  for (auto _ : st) {
    switch (st.range(0)) {
      case 0: benchmark::DoNotOptimize(imgx::CrossMask(n, n, jobs::seamRadius(n)).data()); break;
      case 1: benchmark::DoNotOptimize(imgx::Roll(img).rowRel(0)); break;
      case 2: benchmark::DoNotOptimize(imgx::Mix(img, seam.rolled, *seam.mask).rowRel(0)); break;
      case 3: benchmark::DoNotOptimize(imgx::Resize(img, t.x, t.y).rowRel(0)); break;
      case 4: benchmark::DoNotOptimize(imgx::WithHole(seam.rolled, *seam.mask).data()); break;
      case 5: benchmark::DoNotOptimize(bench::bareEncodePNG(in.hole, false).data()); break;
      case 6: benchmark::DoNotOptimize(imgx::Decode(in.picture)->rowRel(0)); break;
      case 7: { std::vector<std::uint8_t> px; bareDecodePNG(in.picture, px); benchmark::DoNotOptimize(px.data()); break; }
      case 8: benchmark::DoNotOptimize(imgx::EncodeJPEG(img, 90).data()); break;
      case 9: benchmark::DoNotOptimize(bench::bareEncodeJPEG(img, 90).data()); break;
      case 10: benchmark::DoNotOptimize(imgx::EncodePNG(img).data()); break;
      case 11: benchmark::DoNotOptimize(bench::bareEncodePNG(img, true).data()); break;
    }
  }
}

}  // namespace

// DenseRange includes both ends, giving twelve runs, one per case. A new case needs a higher upper
// bound here, and a number without a case would time an empty loop.
BENCHMARK(BM_TextureStep)->DenseRange(0, 11)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
