// The worker's own share of an object job, without its ComfyUI passes: the subject mask of a
// 1024 × 1024 photo on white, the square references, the finishing of a 200 000-face raw
// shape down to 40 000 faces, and the thumbnail. Goal: at most 6 s of CPU time.
//
//   bench_objects3d [benchmark flags]
//
// The counter cpu_ms is the process CPU time per iteration (the machine may be shared, so
// wall time says less); the *_ms counters split the last iteration by step.
//
//   bench_objects3d big-views [SIDE]
//     the peak memory of a whole object job (RunObject3D on a ready-made 200 000-face shape,
//     no ComfyUI needed) with a main picture and four extra pictures of SIDE × SIDE pixels
//     (default 8000): the pictures are made first, the peak is then counted from there (Linux).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <numbers>
#include <string>

#include "imgx/imgx.hpp"
#include "jobs/objects3d.hpp"
#include "masks/mask.hpp"
#include "mesh/geom.hpp"
#include "mesh/glb.hpp"
#include "views/camera.hpp"
#include "views/finish.hpp"

#include "../shapes.hpp"

using namespace brisvane;

namespace {

using bench::cpuSeconds;

// About `faces` faces: a lumpy ovoid body and a bent arm, standing on a thin slab (as raw
// generated shapes often do).
mesh::Geometry rawShape(std::size_t faces, std::size_t& bodyFaces) {
  mesh::Geometry g = bench::bodyAndArm(faces, 0.78);
  bodyFaces = g.faces.size();
  bench::addSlab(g, std::max(2, int(std::sqrt(double(faces) * 0.01))), -1.25);
  return g;
}

// A side × side photo of the body and arm (without the slab) on white, lightly shaded,
// seen from yaw (degrees).
imgx::Image photo(const mesh::Geometry& g, std::size_t bodyFaces, int side = 1024, double yaw = 23) {
  mesh::Geometry plain;
  plain.verts = g.verts;
  plain.faces.assign(g.faces.begin(), g.faces.begin() + std::ptrdiff_t(bodyFaces));
  views::Camera c;
  c.Yaw = yaw;
  c.Pitch = 12;
  c.R = views::viewMatrix(c.Yaw, c.Pitch);
  c.D = 2.5;
  c.S = side * 0.3;
  c.Tx = c.Ty = side * 0.5;
  views::SilTarget t;
  t.W = t.H = side;
  t.k = 1;
  const auto cells = views::silRaster(plain.verts, plain.faces, c, t);
  imgx::Image img(side, side, imgx::RGBA{252, 252, 250, 255});
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      if (cells[std::size_t(y) * side + std::size_t(x)])
        img.set(x, y, imgx::RGBA{std::uint8_t(60 + x * 150 / side), std::uint8_t(50 + y * 120 / side),
                                 std::uint8_t(90 + (x + y) % 48), 255});
  return img;
}

constexpr std::size_t kRawFaces = 200000;
constexpr std::int64_t kTarget = 40000;

struct Input {
  std::size_t body = 0;
  mesh::Geometry g = rawShape(kRawFaces, body);
  std::string glb;
  imgx::Image picture;
  Input() {
    glb = mesh::WriteGLB(bench::greyMesh(g, views::unitNormals(g.verts, g.faces)));
    picture = photo(g, body);
  }
};

void BM_ObjectWorkerShare(benchmark::State& st) {
  static const Input in;
  // Never called: the picture's white border gives the mask without ComfyUI.
  auto client = comfy::Client::New("http://127.0.0.1:9");
  std::map<std::string, double> ms;
  views::FinishReport rep;
  const double c0 = cpuSeconds();
  for (auto _ : st) {
    ms.clear();
    auto lap = [&ms, t = std::chrono::steady_clock::now()](const char* name) mutable {
      const auto now = std::chrono::steady_clock::now();
      ms[name] = std::chrono::duration<double, std::milli>(now - t).count();
      t = now;
    };
    auto mask = jobs::subjectMask(support::Token(), *client, in.picture, "", {});
    if (!mask) {
      st.SkipWithError(mask.error().msg.c_str());
      return;
    }
    lap("mask");
    auto ref = masks::PrepareReference(in.picture, mask->mask, jobs::kReferenceSide);
    if (!ref) {
      st.SkipWithError(ref.error().msg.c_str());
      return;
    }
    lap("reference");
    auto out = views::FinishViews(in.glb, kTarget, "banc", {}, *ref, rep);
    if (!out) {
      st.SkipWithError(out.error().msg.c_str());
      return;
    }
    lap("finish");
    const std::string thumb = jobs::thumbOf(*ref);
    lap("thumb");
    benchmark::DoNotOptimize(thumb);
  }
  st.counters["cpu_ms"] = (cpuSeconds() - c0) * 1000 / double(st.iterations());
  st.counters["raw_faces"] = double(in.g.faces.size());
  st.counters["faces"] = double(rep.FaceCount);
  st.counters["view_fit"] = rep.ViewFit;
  for (const auto& [name, v] : ms) st.counters[name + "_ms"] = v;
}
BENCHMARK(BM_ObjectWorkerShare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A line of /proc/self/status, in MiB ("VmHWM", "VmRSS"); −1 where there is none.
double statusMiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::stod(line.substr(n + 1)) / 1024;
  return -1;
}

int bigViews(int side) {
  std::size_t body = 0;
  const mesh::Geometry g = rawShape(kRawFaces, body);
  jobs::ObjectInputs in;
  in.comfyURL = "http://127.0.0.1:9";  // never called: the pictures' white borders give the masks
  {
    in.shape = mesh::WriteGLB(bench::greyMesh(g, views::unitNormals(g.verts, g.faces)));
    in.picture = imgx::EncodePNG(photo(g, body, side));
    const char* sides[] = {"left", "back", "right", "top"};
    for (int k = 0; k < 4; ++k) {
      in.extras.push_back({imgx::EncodePNG(photo(g, body, side, 23 + 90 * (k + 1))), sides[k]});
      in.params.views.push_back({"/api/worker/files/x", sides[k]});
    }
  }
  in.params.input = "/api/worker/files/x";
  in.params.faces = kTarget;
  in.params.candidates = 1;
  in.params.seed = 7;
  std::size_t bytes = in.picture.size();
  for (const auto& e : in.extras) bytes += e.src.size();
  // The peak counted from here: what the job itself takes.
  const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  const double before = statusMiB("VmRSS");
  const double c0 = cpuSeconds();
  auto res = jobs::RunObject3D(support::Token(), in, {});
  const double cpu = cpuSeconds() - c0;
  if (!res) {
    std::fprintf(stderr, "object job failed: %s\n", res.error().msg.c_str());
    return 1;
  }
  std::printf("a main picture and four extra pictures of %d x %d (%.1f MB of PNG): peak %.0f MiB (%.0f MiB before the job%s), "
              "%.1f s CPU, %lld views baked, %lld faces\n",
              side, side, double(bytes) / 1e6, statusMiB("VmHWM"), before, reset ? "" : ", peak not reset", cpu,
              static_cast<long long>(res->report.Views), static_cast<long long>(res->report.FaceCount));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "big-views") == 0) return bigViews(argc >= 3 ? std::atoi(argv[2]) : 8000);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
