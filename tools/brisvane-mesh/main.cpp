// brisvane-mesh: reads, repairs and writes GLB shapes with the worker's mesh code.
//
//   brisvane-mesh info FILE.glb
//   brisvane-mesh run IN.glb OUT.glb OP...
//
// Operations: clean, weld, plates, skirt, main (KeepMainParts 0.02), decimate=N, visible,
// outward, normalize. Each command prints one JSON line on standard output. The output
// file is untextured: the vertices the faces use, normals from VertexNormals, colours 0.
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/geom.hpp"
#include "mesh/glb.hpp"
#include "mesh/visible.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

using namespace brisvane;
using support::Json;

namespace {

int usage() {
  std::fputs(
      "usage: brisvane-mesh info FILE.glb\n"
      "       brisvane-mesh run IN.glb OUT.glb OP...\n"
      "operations: clean weld plates skirt main decimate=N visible outward normalize\n",
      stderr);
  return 2;
}

int failWith(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

std::optional<std::string> load(const char* path, std::string& err) {
  auto r = support::readFile(path);
  if (!r) {
    err = r.error().msg;
    return std::nullopt;
  }
  if (!*r) {
    err = std::string("fichier introuvable : ") + path;
    return std::nullopt;
  }
  return std::move(**r);
}

double msSince(std::chrono::steady_clock::time_point t0) {
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return std::round(ms * 1000) / 1000;
}

Json counts(const mesh::Geometry& g) {
  Json j = Json::object();
  j["vertices"] = g.verts.size();
  j["faces"] = g.faces.size();
  return j;
}

int info(const char* path) {
  std::string err;
  auto bytes = load(path, err);
  if (!bytes) return failWith(err);
  auto g = mesh::ReadGLB(*bytes);
  if (!g) return failWith(g.error().msg);
  Json out = Json::object();
  out["file"] = path;
  out["vertices"] = g->verts.size();
  out["faces"] = g->faces.size();
  auto t = mesh::ReadTextured(*bytes);
  if (t) {
    Json tj = Json::object();
    tj["vertices"] = t->verts.size();
    tj["faces"] = t->faces.size();
    tj["texture_bytes"] = t->texture.size();
    tj["metal_rough_bytes"] = t->metalRough.size();
    out["textured"] = tj;
  } else {
    out["textured_error"] = t.error().msg;
  }
  std::printf("%s\n", support::dumpJson(out).c_str());
  return 0;
}

int run(const char* in, const char* outPath, const std::vector<std::string_view>& ops) {
  // Check the operations before doing any work.
  for (std::string_view op : ops) {
    if (op == "clean" || op == "weld" || op == "plates" || op == "skirt" || op == "main" || op == "visible" ||
        op == "outward" || op == "normalize")
      continue;
    if (op.starts_with("decimate=")) {
      std::string n(op.substr(9));
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(n.c_str(), &end, 10);
      (void)v;
      if (!n.empty() && *end == '\0' && errno == 0) continue;
    }
    std::fprintf(stderr, "unknown operation %s\n", std::string(op).c_str());
    return usage();
  }
  std::string err;
  auto t0 = std::chrono::steady_clock::now();
  auto bytes = load(in, err);
  if (!bytes) return failWith(err);
  auto read = mesh::ReadGLB(*bytes);
  if (!read) return failWith(read.error().msg);
  const double readMs = msSince(t0);
  mesh::Geometry g = std::move(*read);
  Json out = Json::object();
  out["before"] = counts(g);
  out["read_ms"] = readMs;
  Json steps = Json::array();
  for (std::string_view op : ops) {
    Json step = Json::object();
    step["op"] = std::string(op);
    auto t = std::chrono::steady_clock::now();
    if (op == "clean") {
      g.faces = mesh::CleanFaces(g.faces);
    } else if (op == "weld") {
      g = mesh::Weld(g.verts, g.faces);
    } else if (op == "plates") {
      g.faces = mesh::StripPlates(g.verts, g.faces);
    } else if (op == "skirt") {
      g.faces = mesh::StripSkirt(g.verts, g.faces);
    } else if (op == "main") {
      g = mesh::KeepMainParts(g.verts, g.faces, 0.02);
    } else if (op.starts_with("decimate=")) {
      g = mesh::Decimate(g.verts, g.faces, std::strtoll(std::string(op.substr(9)).c_str(), nullptr, 10));
    } else if (op == "visible") {
      auto r = mesh::KeepVisible(g.verts, g.faces);
      g.faces = std::move(r.faces);
      step["removed"] = r.removed;
      step["changed"] = r.changed;
    } else if (op == "outward") {
      mesh::orientOutward(g.verts, g.faces);
    } else if (op == "normalize") {
      mesh::normalize(g.verts);
    }
    step["ms"] = msSince(t);
    step["vertices"] = g.verts.size();
    step["faces"] = g.faces.size();
    steps.push_back(std::move(step));
  }
  out["ops"] = std::move(steps);
  out["after"] = counts(g);
  if (g.verts.empty() || g.faces.empty()) return failWith("maillage vide");

  auto tw = std::chrono::steady_clock::now();
  // Vertices no face uses are dropped (they would carry zero normals, which glTF
  // forbids); a normal that is still zero (faces cancelling out) is written as +Y.
  g = mesh::compact(g.verts, g.faces);
  mesh::Mesh m;
  m.normals = mesh::VertexNormals(g.verts, g.faces);
  std::size_t zero = 0;
  for (auto& n : m.normals) {
    if (n.Len() > 0.5) continue;
    n = {0, 1, 0};
    ++zero;
  }
  if (zero) out["zero_normals"] = zero;
  m.colors.assign(g.verts.size(), mesh::Vec3{});
  m.verts = std::move(g.verts);
  m.faces = std::move(g.faces);
  std::string glb = mesh::WriteGLB(m);
  auto w = support::writeFileAtomic(outPath, glb);
  if (!w) return failWith(w.error().msg);
  out["write_ms"] = msSince(tw);
  out["bytes"] = glb.size();
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  out["max_rss_mb"] = std::round(static_cast<double>(ru.ru_maxrss) / 1024 * 10) / 10;
  std::printf("%s\n", support::dumpJson(out).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "info" && argc == 3) return info(argv[2]);
  if (argc >= 4 && std::string_view(argv[1]) == "run") {
    std::vector<std::string_view> ops(argv + 4, argv + argc);
    return run(argv[2], argv[3], ops);
  }
  return usage();
}
