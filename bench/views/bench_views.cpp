// Camera fitting and baking on generated shapes.
//
//   bench_views [benchmark flags]   runs the benchmarks
//   bench_views once fit|raster|views|sheet  runs one operation once on the same inputs (for
//                                   instruction counts: valgrind --tool=callgrind);
//   bench_views once fit-setup|views-setup|sheet-setup  builds the inputs only
//   bench_views once finish|finish-setup  FinishViews of the 200 000-face raw shape
//   bench_views once slivers|slivers-setup  the depth sheet of 100 000 sliver triangles
//   bench_views write-finish DIR FACES  writes DIR/raw.glb, DIR/ref.png and DIR/side.png
//                                   (for brisvane-mesh finish, e.g. its peak memory)
//
// The shape: a lumpy ovoid with an arm, so that its silhouette has one best pose. The
// fit's mask is the shape itself seen through a known camera at 2048 × 2048.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numbers>
#include <fstream>
#include <string>
#include <string_view>

#include "imgx/imgx.hpp"
#include "masks/mask.hpp"
#include "mesh/geom.hpp"
#include "views/camera.hpp"
#include "views/finish.hpp"
#include "views/fit_internal.hpp"
#include "views/multiview.hpp"
#include "views/paint.hpp"

#include "../shapes.hpp"

using namespace brisvane;
using namespace brisvane::views;

namespace {

using bench::cpuSeconds;

// About `faces` faces: a bumpy ellipsoid (rings × segs grid) and a bent arm.
mesh::Geometry shape(std::size_t faces) { return bench::bodyAndArm(faces, 0.8); }

// The shape's silhouette through a camera on a side × side mask.
masks::Mask silhouette(const mesh::Geometry& g, const Camera& cam, int side) {
  SilTarget t;
  t.W = t.H = side;
  t.k = 1;
  masks::Mask m = masks::NewMask(side, side);
  m.B = silRaster(g.verts, g.faces, cam, t);
  return m;
}

// S, Tx and Ty grow with side, so the framing is the same at each size: 2048 gives S 614.4 and Tx
// 1024, 1024 gives 307.2 and 512. R is derived from Yaw and Pitch here, so a caller that changes
// either must compute R again.
Camera knownCamera(const mesh::Geometry& g, int side) {
  const mesh::Box bb = mesh::bounds(g.verts);
  Camera c;
  c.Yaw = 23;
  c.Pitch = 12;
  c.R = viewMatrix(c.Yaw, c.Pitch);
  c.C = bb.min.Add(bb.max).Scale(0.5);
  c.D = 2.5;
  c.S = side * 0.3;
  c.Tx = side * 0.5;
  c.Ty = side * 0.5;
  return c;
}

// A picture of the shape through cam: colours that vary over the picture, white around.
imgx::Image picture(const masks::Mask& m) {
  const int w = int(m.W), h = int(m.H);
  imgx::Image img(w, h, imgx::RGBA{255, 255, 255, 255});
  for (int y = 0; y < h; ++y) {
    std::uint8_t* p = img.rowRel(y);
    for (int x = 0; x < w; ++x)
      if (m.At(x, y)) {
        // Red stays within 40 to 219, green within 60 to 209 and blue within 90 to 153, so no byte
        // overflows and the shape never takes the background's white. Alpha keeps the 255 of the
        // fill.
        p[4 * x] = std::uint8_t(40 + (x * 180) / w);
        p[4 * x + 1] = std::uint8_t(60 + (y * 150) / h);
        p[4 * x + 2] = std::uint8_t(90 + ((x + y) % 64));
      }
  }
  return img;
}

struct FitInput {
  mesh::Geometry g = shape(40000);
  // Reads g, so it must stay declared below it: members are initialised in declaration order.
  masks::Mask mask = silhouette(g, knownCamera(g, 2048), 2048);
};

struct ViewsInput {
  mesh::Geometry g = shape(40000);
  std::vector<ImageView> views;
  ViewsInput() {
    const int sides[] = {2048, 1024, 1024};
    const double yaws[] = {23, 80, -40};
    for (int i = 0; i < 3; ++i) {
      Camera c = knownCamera(g, sides[i]);
      c.Yaw = yaws[i];
      c.R = viewMatrix(c.Yaw, c.Pitch);
      // Mask and picture are made through the very camera that is handed over with them, so the
      // three agree without a fit.
      const masks::Mask m = silhouette(g, c, sides[i]);
      views.push_back(CameraView(g.verts, g.faces, picture(m), i == 0 ? 1 : 0.9, m, c));
    }
  }
};

struct SheetInput {
  mesh::Geometry g = shape(100000);
  // Also depends on g being declared first. The picture takes its size and painted area from the
  // mask of a 512 sheet, so it must be baked with a sheet of the same mesh made with the same 512.
  imgx::Image painted = [this] {
    const Sheet s = DepthSheet(g.verts, g.faces, 512);
    return picture(s.mask);
  }();
};

void BM_FitCameraWith(benchmark::State& st) {
  // Static, so the input is built once, before the timed loop, and kept if the library calls the
  // function again.
  static const FitInput in;
  double iou = 0, cpu = 0;
  for (auto _ : st) {
    const double c0 = cpuSeconds();
    const Fit f = FitCameraWith(in.g.verts, in.g.faces, kMainFit, in.mask);
    cpu += cpuSeconds() - c0;
    iou = f.iou;
    benchmark::DoNotOptimize(f);
  }
  st.counters["faces"] = double(in.g.faces.size());
  st.counters["iou"] = iou;
  // CPU time of all threads per fit (the machine is shared: wall time depends on the load).
  st.counters["cpu_ms"] = cpu * 1000 / double(st.iterations());
}
BENCHMARK(BM_FitCameraWith)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SilRaster(benchmark::State& st) {
  static const FitInput in;
  const SilTarget t = newSilTarget(in.mask, 256);
  // Camera and buffer are made before the loop, so the time covers only the raster and its
  // comparison, with buf reused between passes.
  Camera c = boxFit(in.g.verts, knownCamera(in.g, 2048), t);
  RasterBuffer buf;
  for (auto _ : st) benchmark::DoNotOptimize(silIoU(silRaster(in.g.verts, in.g.faces, buf, c, t), t));
  st.counters["faces"] = double(in.g.faces.size());
}
BENCHMARK(BM_SilRaster)->Unit(benchmark::kMicrosecond);

void BM_BakeViews(benchmark::State& st) {
  static const ViewsInput in;
  for (auto _ : st) benchmark::DoNotOptimize(BakeViews(in.g.verts, in.g.faces, in.views, 1024));
  st.counters["faces"] = double(in.g.faces.size());
}
BENCHMARK(BM_BakeViews)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DepthSheetAndBake(benchmark::State& st) {
  static const SheetInput in;
  for (auto _ : st) {
    const Sheet s = DepthSheet(in.g.verts, in.g.faces, 512);
    benchmark::DoNotOptimize(Bake(in.g.verts, in.g.faces, in.painted, 2048, s));
  }
  st.counters["faces"] = double(in.g.faces.size());
}
BENCHMARK(BM_DepthSheetAndBake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The sides of a finely segmented cylinder: 100 000 long thin triangles (50 000 segments, no
// cap), the worst case of a splat whose steps follow a face's longest edge.
mesh::Geometry slivers() {
  mesh::Geometry g;
  constexpr int kSegs = 50000;
  for (int i = 0; i < kSegs; ++i) {
    const double a = 2 * std::numbers::pi * i / kSegs;
    g.verts.push_back({0.4 * std::cos(a), 0, 0.4 * std::sin(a)});
    g.verts.push_back({0.4 * std::cos(a), 1, 0.4 * std::sin(a)});
  }
  for (int i = 0; i < kSegs; ++i) {
    const mesh::Index a = 2 * i, b = a + 1, c = 2 * ((i + 1) % kSegs), d = c + 1;
    g.faces.push_back(mesh::Face{a, b, d});
    g.faces.push_back(mesh::Face{a, d, c});
  }
  return g;
}

void BM_DepthSheetSlivers(benchmark::State& st) {
  static const mesh::Geometry g = slivers();
  const double c0 = cpuSeconds();
  std::int64_t covered = 0;
  for (auto _ : st) {
    const Sheet s = DepthSheet(g.verts, g.faces, 512);
    covered = s.mask.count();
  }
  st.counters["cpu_ms"] = (cpuSeconds() - c0) * 1000 / double(st.iterations());
  st.counters["faces"] = double(g.faces.size());
  st.counters["covered"] = double(covered);
}
BENCHMARK(BM_DepthSheetSlivers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A raw generated shape: the bench shape standing on a wide two-layer slab; its reference
// (the silhouette through the known camera on 1024², squared by PrepareReference at 2048)
// and one extra picture from the side.
struct FinishInput {
  mesh::Geometry g;
  std::string glb;
  imgx::Image refPicture, sidePicture;
  masks::Reference ref;
  ViewSource side;

  explicit FinishInput(std::size_t faces) : g(shape(std::size_t(double(faces) * 0.96))) {
    const mesh::Box bb = mesh::bounds(g.verts);
    const mesh::Geometry plain = g;  // the pictures show the object without its slab
    const int n = std::max(2, int(std::sqrt(double(faces) * 0.01)));
    for (double y : {bb.min.y - 0.04, bb.min.y - 0.01}) bench::addSlab(g, n, y);
    glb = mesh::WriteGLB(bench::greyMesh(g, unitNormals(g.verts, g.faces)));
    const masks::Mask main = silhouette(plain, knownCamera(plain, 1024), 1024);
    refPicture = picture(main);
    ref = masks::PrepareReference(refPicture, main, 2048).value();
    Camera c = knownCamera(plain, 1024);
    c.Yaw = 80;
    c.R = viewMatrix(c.Yaw, c.Pitch);
    const masks::Mask sm = silhouette(plain, c, 1024);
    sidePicture = picture(sm);
    side = ViewSource{sidePicture, sm, FitOpts{80, 20, -5, 30}, 0.9, false};
  }
};

// The count asked for, not the exact one: the shape gives 190320 faces and the slab 7744, so the
// raw mesh has 198064.
constexpr std::size_t kFinishFaces = 200000;
constexpr std::int64_t kFinishTarget = 40000;

void BM_FinishViews(benchmark::State& st) {
  static const FinishInput in(kFinishFaces);
  // Ignores its arguments and returns a copy of the side view made beforehand, so rendering that
  // picture is not part of the timing.
  const ViewsProvider provider = [&](const FitOperation&, const Camera&) { return std::vector<ViewSource>{in.side}; };
  FinishReport rep;
  FinishSteps steps;
  const double c0 = cpuSeconds();
  for (auto _ : st) {
    steps.ms.clear();
    auto out = FinishViews(in.glb, kFinishTarget, "banc", provider, in.ref, rep, &steps);
    benchmark::DoNotOptimize(out);
  }
  st.counters["cpu_ms"] = (cpuSeconds() - c0) * 1000 / double(st.iterations());
  st.counters["raw_faces"] = double(in.g.faces.size());
  st.counters["faces"] = double(rep.FaceCount);
  st.counters["views"] = double(rep.Views);
  st.counters["view_fit"] = rep.ViewFit;
  // The last run's steps, milliseconds of wall time.
  for (const auto& [name, ms] : steps.ms) st.counters[name + "_ms"] = ms;
}
BENCHMARK(BM_FinishViews)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The raw shape as engines may also deliver it: 0 clean, 1 a triangle soup (every face with
// vertices of its own), 2 one vertex thrown 50 units up, 3 one vertex 10^6 out; its
// finishing (without extra view) against the clean one's faces and time.
void BM_FinishViewsSane(benchmark::State& st) {
  static const FinishInput in(kFinishFaces);
  std::string glb = in.glb;
  if (st.range(0) > 0) {
    mesh::Geometry g = in.g;
    if (st.range(0) == 1) {
      mesh::Geometry soup;
      for (const mesh::Face& f : g.faces) {
        const auto at = static_cast<mesh::Index>(soup.verts.size());
        for (int k = 0; k < 3; ++k) soup.verts.push_back(g.verts[std::size_t(f.v[k])]);
        soup.faces.push_back(mesh::Face{at, at + 1, at + 2});
      }
      g = std::move(soup);
    } else {
      const std::size_t v = std::size_t(g.faces[g.faces.size() / 3].v[0]);
      g.verts[v] = st.range(0) == 2 ? g.verts[v].Add({0, 50, 0}) : Vec3{1e6, -1e6, 1e6};
    }
    glb = mesh::WriteGLB(bench::greyMesh(g, std::vector<Vec3>(g.verts.size(), Vec3{0, 1, 0})));
  }
  FinishReport rep;
  const double c0 = cpuSeconds();
  bool ok = true;
  for (auto _ : st) ok = FinishViews(glb, kFinishTarget, "banc", {}, in.ref, rep).has_value();
  if (!ok) st.SkipWithError("finishing failed");
  st.counters["cpu_ms"] = (cpuSeconds() - c0) * 1000 / double(st.iterations());
  st.counters["faces"] = double(rep.FaceCount);
  st.counters["view_fit"] = rep.ViewFit;
}
BENCHMARK(BM_FinishViewsSane)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int once(std::string_view what) {
  // The inputs alone, to subtract from the instruction counts.
  if (what == "fit-setup") return FitInput{}.g.faces.empty();
  if (what == "views-setup") return ViewsInput{}.views.empty();
  if (what == "sheet-setup") return SheetInput{}.painted.empty();
  if (what == "finish-setup") return FinishInput(kFinishFaces).glb.empty();
  if (what == "slivers-setup") return slivers().faces.empty();
  if (what == "slivers") {
    const mesh::Geometry g = slivers();
    const Sheet s = DepthSheet(g.verts, g.faces, 512);
    std::printf("slivers: %zu faces, %lld cells covered\n", g.faces.size(), static_cast<long long>(s.mask.count()));
    return 0;
  }
  if (what == "finish") {
    const FinishInput in(kFinishFaces);
    const ViewsProvider provider = [&](const FitOperation&, const Camera&) { return std::vector<ViewSource>{in.side}; };
    FinishReport rep;
    FinishSteps steps;
    auto out = FinishViews(in.glb, kFinishTarget, "banc", provider, in.ref, rep, &steps);
    std::printf("finish: %zu raw faces, %lld faces, %lld views, view fit %.3f;", in.g.faces.size(),
                static_cast<long long>(rep.FaceCount), static_cast<long long>(rep.Views), rep.ViewFit);
    for (const auto& [name, ms] : steps.ms) std::printf(" %s %.0f ms", name.c_str(), ms);
    std::printf("\n");
    return out ? 0 : 1;
  }
  if (what == "fit") {
    const FitInput in;
    detail::FitTrace trace;
    const double c0 = cpuSeconds();
    const Fit f = detail::fitCamera(in.g.verts, in.g.faces, kMainFit, in.mask, &trace);
    std::printf("fit: %zu faces, yaw %g pitch %g dist %g iou %.4f; %zu + %zu + %d cameras at most (%d descent rounds), "
                "%zu evaluated, %.0f ms of CPU\n",
                in.g.faces.size(), f.cam.Yaw, f.cam.Pitch, f.cam.D, f.iou, trace.coarse.size(), trace.refined,
                trace.descentRounds * 8, trace.descentRounds, trace.evaluated, (cpuSeconds() - c0) * 1000);
  } else if (what == "raster") {
    const FitInput in;
    const SilTarget t = newSilTarget(in.mask, 256);
    const Camera c = boxFit(in.g.verts, knownCamera(in.g, 2048), t);
    RasterBuffer buf;
    double iou = 0;
    const int reps = std::getenv("REPS") ? std::atoi(std::getenv("REPS")) : 20;
    for (int i = 0; i < reps; ++i) iou += silIoU(silRaster(in.g.verts, in.g.faces, buf, c, t), t);
    std::printf("raster: %d × %zu faces, iou %.4f\n", reps, in.g.faces.size(), iou / reps);
  } else if (what == "views") {
    const ViewsInput in;
    const mesh::Mesh m = BakeViews(in.g.verts, in.g.faces, in.views, 1024);
    std::printf("views: %zu faces, %zu vertices out, texture %zu bytes\n", m.faces.size(), m.verts.size(), m.texture.size());
  } else if (what == "sheet") {
    const SheetInput in;
    const Sheet s = DepthSheet(in.g.verts, in.g.faces, 512);
    const mesh::Mesh m = Bake(in.g.verts, in.g.faces, in.painted, 2048, s);
    std::printf("sheet: %zu faces, %zu vertices out, texture %zu bytes\n", m.faces.size(), m.verts.size(), m.texture.size());
  } else {
    std::fprintf(stderr, "once: fit, raster, views or sheet\n");
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // These modes are tested before the benchmark library sees argv, since it would report their
  // words as unrecognised arguments.
  if (argc == 3 && std::strcmp(argv[1], "once") == 0) return once(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "write-finish") == 0) {
    const FinishInput in(std::stoull(argv[3]));
    const std::string dir = argv[2];
    // Each stream is a temporary, closed at the end of its statement. DIR must exist already, as
    // ofstream creates no directories.
    std::ofstream(dir + "/raw.glb", std::ios::binary) << in.glb;
    std::ofstream(dir + "/ref.png", std::ios::binary) << imgx::EncodePNG(in.refPicture);
    std::ofstream(dir + "/side.png", std::ios::binary) << imgx::EncodePNG(in.sidePicture);
    std::printf("%s: %zu raw faces\n", dir.c_str(), in.g.faces.size());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
