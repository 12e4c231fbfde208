#pragma once
// Shared helpers of the mesh tests: hand-made GLB files and simple shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mesh/geom.hpp"
#include "mesh/glb.hpp"
#include "support/json.hpp"
#include "testsupport/glb_out.hpp"

namespace meshtest {

using namespace brisvane::mesh;
using brisvane::support::Json;

inline void put32(std::string& s, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  s.append(b, 4);
}

// A GLB file from a JSON text and a binary chunk (both padded as the format wants).
inline std::string glbFrom(std::string json, const std::string* bin, std::uint32_t version = 2) {
  while (json.size() % 4) json += ' ';
  std::string b = bin ? *bin : std::string();
  while (b.size() % 4) b += '\0';
  std::string out = "glTF";
  put32(out, version);
  put32(out, static_cast<std::uint32_t>(12 + 8 + json.size() + (bin ? 8 + b.size() : 0)));
  put32(out, static_cast<std::uint32_t>(json.size()));
  put32(out, 0x4E4F534A);
  out += json;
  if (bin) {
    put32(out, static_cast<std::uint32_t>(b.size()));
    put32(out, 0x004E4942);
    out += b;
  }
  return out;
}

// Builds the JSON and the binary chunk of a test file piece by piece.
struct Builder {
  std::string bin;
  Json doc = Json::object();

  Builder() {
    doc["asset"] = {{"version", "2.0"}};
    doc["accessors"] = Json::array();
    doc["bufferViews"] = Json::array();
    doc["meshes"] = Json::array();
  }

  int addView(const std::string& bytes, int stride = 0) {
    while (bin.size() % 4) bin += '\0';
    Json v = {{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", bytes.size()}};
    if (stride) v["byteStride"] = stride;
    bin += bytes;
    doc["bufferViews"].push_back(v);
    return static_cast<int>(doc["bufferViews"].size()) - 1;
  }

  int addAccessor(int view, int componentType, std::int64_t count, const std::string& type, std::int64_t byteOffset = 0) {
    Json a = {{"bufferView", view}, {"componentType", componentType}, {"count", count}, {"type", type}};
    if (byteOffset) a["byteOffset"] = byteOffset;
    doc["accessors"].push_back(a);
    return static_cast<int>(doc["accessors"].size()) - 1;
  }

  template <class T>
  int addData(const std::vector<T>& vals, int componentType, const std::string& type) {
    std::string bytes(vals.size() * sizeof(T), '\0');
    if (!vals.empty()) std::memcpy(bytes.data(), vals.data(), bytes.size());
    int comps = elementComponents(type);
    return addAccessor(addView(bytes), componentType, static_cast<std::int64_t>(vals.size()) / comps, type);
  }

  int positions(const std::vector<Vec3>& vs) {
    std::vector<float> f;
    for (auto& v : vs) {
      f.push_back(static_cast<float>(v.x));
      f.push_back(static_cast<float>(v.y));
      f.push_back(static_cast<float>(v.z));
    }
    return addData(f, 5126, "VEC3");
  }

  int indices(const std::vector<std::uint32_t>& idx) { return addData(idx, 5125, "SCALAR"); }

  // Adds a mesh with one primitive per entry.
  void mesh(const std::vector<Json>& prims) {
    Json m = {{"primitives", Json::array()}};
    for (auto& p : prims) m["primitives"].push_back(p);
    doc["meshes"].push_back(m);
  }

  std::string glb(bool withBin = true) const {
    std::string b = bin;
    return glbFrom(doc.dump(), withBin ? &b : nullptr);
  }
};

inline Json prim(int position, int indices = -1) {
  Json p = {{"attributes", {{"POSITION", position}}}};
  if (indices >= 0) p["indices"] = indices;
  return p;
}

// Unit square lists: a triangle (0,0,0) (1,0,0) (0,1,0)…
inline std::vector<Vec3> someVerts(int n) {
  std::vector<Vec3> v;
  for (int i = 0; i < n; ++i) v.push_back({double(i), double(i % 3), double(i % 5) * 0.5});
  return v;
}

// A cube of 8 vertices and 12 faces, wound outward (or inward).
inline Geometry cube(Vec3 c, double h, bool outward = true, Index base = 0) {
  Geometry g;
  for (int i = 0; i < 8; ++i)
    g.verts.push_back({c.x + ((i & 1) ? h : -h), c.y + ((i & 2) ? h : -h), c.z + ((i & 4) ? h : -h)});
  // Each side as a quad (a, b, c, d) counter-clockwise seen from outside.
  const Index quads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
  for (auto& q : quads) {
    g.faces.push_back(Face{base + q[0], base + q[1], base + q[2]});
    g.faces.push_back(Face{base + q[0], base + q[2], base + q[3]});
  }
  if (!outward)
    for (auto& f : g.faces) std::swap(f.v[1], f.v[2]);
  return g;
}

inline void append(Geometry& a, const Geometry& b) {
  auto base = static_cast<Index>(a.verts.size());
  a.verts.insert(a.verts.end(), b.verts.begin(), b.verts.end());
  for (Face f : b.faces) a.faces.push_back(Face{f.v[0] + base, f.v[1] + base, f.v[2] + base});
}

// Six times the signed volume.
inline double volume6(const Geometry& g) {
  double s = 0;
  for (auto& f : g.faces) s += g.verts[f.v[0]].Dot(g.verts[f.v[1]].Cross(g.verts[f.v[2]]));
  return s;
}

using brisvane::testsupport::saveForValidator;

// The JSON text of a GLB written by WriteGLB (padding included).
inline std::string jsonChunk(const std::string& glb) {
  std::uint32_t len;
  std::memcpy(&len, glb.data() + 12, 4);
  return glb.substr(20, len);
}

inline Json jsonOf(const std::string& glb) { return Json::parse(jsonChunk(glb)); }

}  // namespace meshtest
