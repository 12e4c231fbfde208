// Mesh benchmarks on generated meshes of 100 k, 1 M and 4 M faces.
//
//   bench_mesh [benchmark flags]     runs the benchmarks
//   bench_mesh gen FACES OUT.glb     writes the generated mesh (for peak-memory runs with
//                                    brisvane-mesh run OUT.glb X.glb weld decimate=40000)
//   bench_mesh once OP FACES         runs one operation once in this fresh process, cold (for
//                                    instruction counts: valgrind --tool=callgrind), and prints
//                                    its CPU time and page faults (with DIGEST=1 also a digest
//                                    of the result, counted by callgrind); OP is decimate, sloppy
//                                    (meshoptimizer's, to 40 000 faces), visible (KeepVisible of
//                                    the welded shape), or setup / sloppy-setup / visible-setup
//                                    (the inputs only)
//
// Each benchmark runs its operation once untimed first, so that the heap has grown and
// been touched (first touches of memory are very slow in some virtual machines).
//
// The mesh: a bumpy sphere (87 % of the faces, seam and pole vertices duplicated as
// exporters leave them), a thin square slab under it (8 %) and small debris parts (5 %).
#include <benchmark/benchmark.h>
#include <meshoptimizer.h>
#include <tiny_gltf.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>

#include <sys/resource.h>

#include "mesh/geom.hpp"
#include "mesh/glb.hpp"
#include "mesh/visible.hpp"

#include "../shapes.hpp"

using namespace brisvane::mesh;

namespace {

// Debris: tetrahedra of 4 faces added until g has the given count.
void addDebris(Geometry& g, std::size_t faces) {
  std::uint64_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  while (g.faces.size() + 4 <= faces) {
    Vec3 c{rnd() * 1.8 - 0.9, rnd() * 2.2 - 0.9, rnd() * 1.8 - 0.9};
    auto b = static_cast<Index>(g.verts.size());
    g.verts.push_back(c);
    g.verts.push_back(c.Add({0.004, 0, 0}));
    g.verts.push_back(c.Add({0, 0.004, 0}));
    g.verts.push_back(c.Add({0, 0, 0.004}));
    g.faces.push_back(Face{b, b + 2, b + 1});
    g.faces.push_back(Face{b, b + 1, b + 3});
    g.faces.push_back(Face{b, b + 3, b + 2});
    g.faces.push_back(Face{b + 1, b + 2, b + 3});
  }
}

Geometry generate(std::size_t faces) {
  Geometry g;
  const auto sphereFaces = static_cast<std::size_t>(static_cast<double>(faces) * 0.87);
  brisvane::bench::addAngleGrid(g, sphereFaces, [](double th, double ph) {
    const double rad = 1 + 0.05 * std::sin(5 * th) * std::cos(7 * ph);
    return Vec3{rad * std::sin(th) * std::cos(ph), rad * std::cos(th), rad * std::sin(th) * std::sin(ph)};
  });
  // Slab: a grid of n × n cells at y = -1.1, side 3.
  brisvane::bench::addSlab(g, static_cast<int>(std::sqrt(static_cast<double>(faces) * 0.08 / 2)), -1.1);
  addDebris(g, faces);
  return g;
}

// One kind of part alone, or the raw shape of bench_views' FinishViews (the body with its
// arm on a two-layer slab, 198 064 faces at 200 000), as KeepVisible may meet them:
// SHAPE=slab, debris or views for `once visible`; any other value the mixed shape.
Geometry generateKind(std::string_view kind, std::size_t faces) {
  Geometry g;
  if (kind == "slab") {
    brisvane::bench::addSlab(g, static_cast<int>(std::sqrt(static_cast<double>(faces) / 2)), -1.1);
  } else if (kind == "debris") {
    addDebris(g, faces);
  } else if (kind == "views") {
    g = brisvane::bench::bodyAndArm(static_cast<std::size_t>(static_cast<double>(faces) * 0.96), 0.8);
    const Box bb = bounds(g.verts);
    const int n = std::max(2, static_cast<int>(std::sqrt(static_cast<double>(faces) * 0.01)));
    for (double y : {bb.min.y - 0.04, bb.min.y - 0.01}) brisvane::bench::addSlab(g, n, y);
  } else {
    g = generate(faces);
  }
  return g;
}

std::string toGLB(const Geometry& g) { return WriteGLB(brisvane::bench::greyMesh(g, VertexNormals(g.verts, g.faces))); }

struct Data {
  Geometry g;
  std::string glb;
};

const Data& data(std::size_t faces) {
  static std::map<std::size_t, Data> cache;
  auto it = cache.find(faces);
  if (it == cache.end()) {
    Data d;
    d.g = generate(faces);
    d.glb = toGLB(d.g);
    it = cache.emplace(faces, std::move(d)).first;
  }
  return it->second;
}

using brisvane::bench::cpuSeconds;

void perFace(benchmark::State& st, std::size_t faces) {
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(faces));
  st.counters["ns_per_face"] = benchmark::Counter(static_cast<double>(st.iterations()) * static_cast<double>(faces),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                  benchmark::Counter::kIs1000);
}

void BM_ReadGLB(benchmark::State& st, std::size_t faces) {
  const Data& d = data(faces);
  auto once = [&] {
    auto r = ReadGLB(d.glb);
    if (!r) st.SkipWithError(r.error().msg.c_str());
    benchmark::DoNotOptimize(r);
  };
  once();  // untimed warm-up: the heap is grown and touched before timing
  for (auto _ : st) once();
  perFace(st, faces);
}

// tinygltf: parse the container and JSON (copying the buffer), then extract the same
// lists ReadGLB returns (positions as doubles, faces).
void BM_TinyGLTFRead(benchmark::State& st, std::size_t faces) {
  const Data& d = data(faces);
  auto once = [&] {
    tinygltf::TinyGLTF loader;
    tinygltf::Model model;
    std::string err, warn;
    bool ok = loader.LoadBinaryFromMemory(&model, &err, &warn, reinterpret_cast<const unsigned char*>(d.glb.data()),
                                          static_cast<unsigned int>(d.glb.size()));
    if (!ok) st.SkipWithError(err.c_str());
    Geometry g;
    for (const auto& mesh : model.meshes)
      for (const auto& p : mesh.primitives) {
        const auto& pa = model.accessors[static_cast<std::size_t>(p.attributes.at("POSITION"))];
        const auto& pv = model.bufferViews[static_cast<std::size_t>(pa.bufferView)];
        const auto* pos = reinterpret_cast<const float*>(model.buffers[static_cast<std::size_t>(pv.buffer)].data.data() +
                                                         pv.byteOffset + pa.byteOffset);
        auto base = static_cast<Index>(g.verts.size());
        for (std::size_t i = 0; i < pa.count; ++i) g.verts.push_back({pos[3 * i], pos[3 * i + 1], pos[3 * i + 2]});
        const auto& ia = model.accessors[static_cast<std::size_t>(p.indices)];
        const auto& iv = model.bufferViews[static_cast<std::size_t>(ia.bufferView)];
        const auto* idx = reinterpret_cast<const std::uint32_t*>(model.buffers[static_cast<std::size_t>(iv.buffer)].data.data() +
                                                                 iv.byteOffset + ia.byteOffset);
        for (std::size_t i = 0; i + 2 < ia.count; i += 3)
          g.faces.push_back(Face{base + static_cast<Index>(idx[i]), base + static_cast<Index>(idx[i + 1]),
                                 base + static_cast<Index>(idx[i + 2])});
      }
    benchmark::DoNotOptimize(g);
  };
  once();  // untimed warm-up: the heap is grown and touched before timing
  for (auto _ : st) once();
  perFace(st, faces);
}

void BM_WriteGLB(benchmark::State& st, std::size_t faces) {
  const Data& d = data(faces);
  const Mesh m = brisvane::bench::greyMesh(d.g, VertexNormals(d.g.verts, d.g.faces));
  auto once = [&] {
    std::string out = WriteGLB(m);
    benchmark::DoNotOptimize(out);
  };
  once();  // untimed warm-up: the heap is grown and touched before timing
  for (auto _ : st) once();
  perFace(st, faces);
}

void BM_Weld(benchmark::State& st, std::size_t faces) {
  const Data& d = data(faces);
  auto once = [&] {
    Geometry w = Weld(d.g.verts, d.g.faces);
    benchmark::DoNotOptimize(w);
  };
  once();  // untimed warm-up: the heap is grown and touched before timing
  for (auto _ : st) once();
  perFace(st, faces);
}

void BM_KeepMainParts(benchmark::State& st, std::size_t faces) {
  const Data& d = data(faces);
  auto once = [&] {
    Geometry k = KeepMainParts(d.g.verts, d.g.faces, 0.02);
    benchmark::DoNotOptimize(k);
  };
  once();  // untimed warm-up: the heap is grown and touched before timing
  for (auto _ : st) once();
  perFace(st, faces);
}

void BM_Decimate(benchmark::State& st, std::size_t faces) {
  const Data& d = data(faces);
  std::size_t out = 0;
  auto once = [&] {
    Geometry r = Decimate(d.g.verts, d.g.faces, 40000);
    out = r.faces.size();
    benchmark::DoNotOptimize(r);
  };
  once();  // untimed warm-up: the heap is grown and touched before timing
  for (auto _ : st) once();
  st.counters["faces_out"] = static_cast<double>(out);
  perFace(st, faces);
}

void BM_MeshoptSloppy(benchmark::State& st, std::size_t faces) {
  const Data& d = data(faces);
  std::vector<float> pos;
  pos.reserve(3 * d.g.verts.size());
  for (const Vec3& v : d.g.verts) {
    pos.push_back(static_cast<float>(v.x));
    pos.push_back(static_cast<float>(v.y));
    pos.push_back(static_cast<float>(v.z));
  }
  std::vector<unsigned int> idx;
  idx.reserve(3 * d.g.faces.size());
  for (const Face& f : d.g.faces)
    for (int c = 0; c < 3; ++c) idx.push_back(static_cast<unsigned int>(f.v[c]));
  std::vector<unsigned int> dst(idx.size());
  std::size_t out = 0;
  auto once = [&] {
    out = meshopt_simplifySloppy(dst.data(), idx.data(), idx.size(), pos.data(), d.g.verts.size(), 12, 3 * 40000, 1.0f,
                                 nullptr);
    benchmark::DoNotOptimize(dst.data());
  };
  once();  // untimed warm-up: the heap is grown and touched before timing
  for (auto _ : st) once();
  st.counters["faces_out"] = static_cast<double>(out / 3);
  perFace(st, faces);
}

void BM_StripPlates(benchmark::State& st, std::size_t faces) {
  const Data& d = data(faces);
  std::size_t out = 0;
  auto once = [&] {
    std::vector<Face> f = StripPlates(d.g.verts, d.g.faces);
    out = f.size();
    benchmark::DoNotOptimize(f);
  };
  once();  // untimed warm-up: the heap is grown and touched before timing
  for (auto _ : st) once();
  st.counters["faces_out"] = static_cast<double>(out);
  perFace(st, faces);
}

void BM_KeepVisible(benchmark::State& st, std::size_t faces) {
  // SHAPE as for `once visible`.
  const char* kind = std::getenv("SHAPE");
  const Geometry in = kind ? generateKind(kind, faces) : Geometry{};
  Geometry w = kind ? Weld(in.verts, in.faces) : Weld(data(faces).g.verts, data(faces).g.faces);
  std::size_t removed = 0;
  auto once = [&] {
    KeepVisibleResult r = KeepVisible(w.verts, w.faces);
    removed = r.removed;
    benchmark::DoNotOptimize(r);
  };
  once();  // untimed warm-up: the heap is grown and touched before timing
  const double c0 = cpuSeconds();
  for (auto _ : st) once();
  // The directions are rendered on several threads: the CPU time of all of them per call.
  st.counters["cpu_ms"] = (cpuSeconds() - c0) * 1000 / static_cast<double>(st.iterations());
  st.counters["removed"] = static_cast<double>(removed);
  perFace(st, faces);
}

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Meshoptimizer's inputs: positions as floats, indices as a flat list.
struct SloppyInput {
  std::vector<float> pos;
  std::vector<unsigned int> idx;
  explicit SloppyInput(const Geometry& g) {
    pos.reserve(3 * g.verts.size());
    for (const Vec3& v : g.verts) pos.insert(pos.end(), {float(v.x), float(v.y), float(v.z)});
    idx.reserve(3 * g.faces.size());
    for (const Face& f : g.faces) idx.insert(idx.end(), {unsigned(f.v[0]), unsigned(f.v[1]), unsigned(f.v[2])});
  }
};

// FNV-1a over the bytes of a list, to compare results across builds.
template <class T>
std::uint64_t digest(const std::vector<T>& v, std::uint64_t h = 1469598103934665603ULL) {
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  for (std::size_t i = 0; i < v.size() * sizeof(T); ++i) h = (h ^ p[i]) * 1099511628211ULL;
  return h;
}

int once(std::string_view op, std::size_t faces) {
  const bool digests = std::getenv("DIGEST") && std::string_view(std::getenv("DIGEST")) == "1";
  const Geometry g = generate(faces);
  if (op == "setup") return g.faces.empty();
  if (op == "visible-setup" || op == "visible") {
    const char* kind = std::getenv("SHAPE");
    const Geometry in = kind ? generateKind(kind, faces) : Geometry{};
    const Geometry w = kind ? Weld(in.verts, in.faces) : Weld(g.verts, g.faces);
    if (op == "visible-setup") return w.faces.empty();
    const long f0 = minorFaults();
    const double c0 = cpuSeconds();
    const KeepVisibleResult r = KeepVisible(w.verts, w.faces);
    const double ms = (cpuSeconds() - c0) * 1000;
    const long pf = minorFaults() - f0;
    std::printf("visible: %zu faces, %zu removed, %zu turned (digest %016llx); %.1f ms CPU over all threads, %ld page faults\n",
                w.faces.size(), r.removed, r.changed, static_cast<unsigned long long>(digests ? digest(r.faces) : 0), ms, pf);
    return 0;
  }
  if (op == "decimate") {
    const long f0 = minorFaults();
    const double c0 = cpuSeconds();
    const Geometry r = Decimate(g.verts, g.faces, 40000);
    const double ms = (cpuSeconds() - c0) * 1000;
    const long pf = minorFaults() - f0;
    std::printf("decimate: %zu faces to %zu (digest %016llx); %.2f ms CPU, %ld page faults\n", g.faces.size(),
                r.faces.size(), static_cast<unsigned long long>(digests ? digest(r.verts, digest(r.faces)) : 0), ms, pf);
    return 0;
  }
  if (op == "sloppy" || op == "sloppy-setup") {
    const SloppyInput in(g);
    if (op == "sloppy-setup") return in.idx.empty();
    // The destination is the caller's, as Decimate's result is its own: fresh, untouched.
    std::unique_ptr<unsigned int[]> dst(new unsigned int[in.idx.size()]);
    const long f0 = minorFaults();
    const double c0 = cpuSeconds();
    const std::size_t out = meshopt_simplifySloppy(dst.get(), in.idx.data(), in.idx.size(), in.pos.data(),
                                                   g.verts.size(), 12, 3 * 40000, 1.0f, nullptr);
    std::printf("sloppy: %zu faces to %zu; %.2f ms CPU, %ld page faults\n", g.faces.size(), out / 3,
                (cpuSeconds() - c0) * 1000, minorFaults() - f0);
    return 0;
  }
  std::fprintf(stderr, "once: decimate, sloppy, visible, setup, sloppy-setup or visible-setup\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "once") == 0) return once(argv[2], std::stoull(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "gen") == 0) {
    std::string glb = toGLB(generate(std::stoull(argv[2])));
    std::ofstream(argv[3], std::ios::binary) << glb;
    std::printf("%s: %zu bytes\n", argv[3], glb.size());
    return 0;
  }
  struct Size {
    std::size_t faces;
    int iterations;  // 0: let the library decide
  };
  const Size sizes[] = {{100'000, 0}, {1'000'000, 5}, {4'000'000, 3}};
  using Fn = void (*)(benchmark::State&, std::size_t);
  const std::pair<const char*, Fn> benches[] = {
      {"ReadGLB", BM_ReadGLB},         {"TinyGLTFRead", BM_TinyGLTFRead}, {"WriteGLB", BM_WriteGLB},
      {"Weld", BM_Weld},               {"KeepMainParts", BM_KeepMainParts}, {"Decimate40k", BM_Decimate},
      {"MeshoptSloppy40k", BM_MeshoptSloppy}, {"StripPlates", BM_StripPlates}};
  for (auto [name, fn] : benches)
    for (const Size& s : sizes) {
      auto* b = benchmark::RegisterBenchmark((std::string(name) + "/" + std::to_string(s.faces)).c_str(), fn, s.faces);
      b->Unit(benchmark::kMillisecond);
      if (s.iterations) b->Iterations(s.iterations);
    }
  for (std::size_t faces : {100'000, 200'000})
    benchmark::RegisterBenchmark(("KeepVisible/" + std::to_string(faces)).c_str(), BM_KeepVisible, faces)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
