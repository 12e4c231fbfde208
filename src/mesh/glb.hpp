#pragma once
// The geometry types shared by all mesh code, and GLB (binary glTF 2.0) reading
// and writing. Every operation is a pure function from bytes to records and back.
//
// Bytes travel as std::string (owned) and std::string_view (borrowed), as elsewhere in
// the worker.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace brisvane::mesh {

using support::Error;
using support::Result;

// Three doubles. The operations take and return values.
struct Vec3 {
  double x = 0, y = 0, z = 0;

  constexpr Vec3 Add(Vec3 b) const { return {x + b.x, y + b.y, z + b.z}; }
  constexpr Vec3 Sub(Vec3 b) const { return {x - b.x, y - b.y, z - b.z}; }
  constexpr Vec3 Scale(double s) const { return {s * x, s * y, s * z}; }
  constexpr double Dot(Vec3 b) const { return x * b.x + y * b.y + z * b.z; }
  constexpr Vec3 Cross(Vec3 b) const { return {y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x}; }
  double Len() const { return std::sqrt(x * x + y * y + z * z); }

  constexpr Vec3 operator+(Vec3 b) const { return Add(b); }
  constexpr Vec3 operator-(Vec3 b) const { return Sub(b); }
  constexpr Vec3 operator*(double s) const { return Scale(s); }
  constexpr bool operator==(const Vec3&) const = default;
};

// 3×3 doubles, row-major: m[row][column].
struct Mat3 {
  std::array<std::array<double, 3>, 3> m{};

  constexpr Vec3 Apply(Vec3 v) const {
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
  }
  constexpr bool operator==(const Mat3&) const = default;
};

// A vertex index (a subscript of a vertex list), as GLB stores it.
using Index = std::uint32_t;
// "No vertex" in maps from indices to indices: never a valid index (no vertex list comes
// near 2^32 entries).
inline constexpr Index kNoIndex = ~Index{0};

// A triangle: three vertex indices; the winding gives its side by the right-hand rule.
// A trivial aggregate (so that large face lists are cheap to size): Face{} is (0, 0, 0),
// a plain `Face f;` is uninitialized.
struct Face {
  Index v[3];

  constexpr Index& operator[](int i) { return v[i]; }
  constexpr Index operator[](int i) const { return v[i]; }
  constexpr bool operator==(const Face& o) const { return v[0] == o.v[0] && v[1] == o.v[1] && v[2] == o.v[2]; }
};

// Texture coordinates (u, v).
using UV = std::array<float, 2>;

// The record WriteGLB writes. Textured when uv.size() == verts.size() and texture is not
// empty; metalRough is used only for a textured mesh.
struct Mesh {
  std::vector<Vec3> verts;
  std::vector<Vec3> normals;  // one per vertex
  std::vector<Face> faces;
  std::vector<Vec3> colors;   // one per vertex, red, green, blue in 0…1
  std::vector<UV> uv;         // may be empty
  std::string texture;        // encoded base-colour image (JPEG); may be empty
  std::string metalRough;     // encoded metallic-roughness image (JPEG); may be empty
  std::string name;           // empty means "objet"
};

// Vertex and face lists: what ReadGLB returns and the repair operations pass along.
struct Geometry {
  std::vector<Vec3> verts;
  std::vector<Face> faces;
};

// The record ReadTextured returns. The image fields view the input bytes (no copy): they
// stay valid only as long as those bytes do.
struct Textured {
  std::vector<Vec3> verts;
  std::vector<UV> uv;  // one per vertex
  std::vector<Face> faces;
  std::string_view texture;
  std::string_view metalRough;  // empty when there is none
};

// glTF componentType → bytes per component (0: not supported).
int componentSize(std::int64_t componentType);
// glTF accessor type → components per element (0: not supported).
int elementComponents(std::string_view type);

// The part of the glTF JSON that is read; every other member is ignored.
struct GltfPrimitive {
  std::optional<std::int64_t> position;   // attributes.POSITION
  std::optional<std::int64_t> texcoord0;  // attributes.TEXCOORD_0
  std::optional<std::int64_t> indices;
  std::optional<std::int64_t> mode;
  std::optional<std::int64_t> material;
};
struct GltfMesh {
  std::vector<GltfPrimitive> primitives;
};
struct GltfMaterial {
  std::optional<std::int64_t> baseColorTexture;          // its "index" (0 when absent)
  std::optional<std::int64_t> metallicRoughnessTexture;  // its "index" (0 when absent)
};
struct GltfTexture {
  std::optional<std::int64_t> source;
};
struct GltfImage {
  std::optional<std::int64_t> bufferView;
};
struct GltfAccessor {
  std::optional<std::int64_t> bufferView;
  std::int64_t byteOffset = 0;
  std::int64_t componentType = 0;
  std::int64_t count = 0;
  std::string type;
};
struct GltfBufferView {
  std::int64_t byteOffset = 0;
  std::int64_t byteLength = 0;
  std::int64_t byteStride = 0;
};
struct GltfDoc {
  std::vector<GltfMesh> meshes;
  std::vector<GltfMaterial> materials;
  std::vector<GltfTexture> textures;
  std::vector<GltfImage> images;
  std::vector<GltfAccessor> accessors;
  std::vector<GltfBufferView> bufferViews;
};

struct ParsedGLB {
  GltfDoc doc;
  std::string_view bin;  // the binary chunk (a view into the input; may be empty)
};

// The container: header, chunks, JSON decoding.
Result<ParsedGLB> parseGLB(std::string_view glb);

struct AccessorValues {
  std::vector<double> values;  // count × components, element by element
  int components = 0;
};

// An accessor's values as doubles (integers raw, never normalized).
Result<AccessorValues> readAccessor(std::string_view bin, std::int64_t index, const GltfDoc& doc);

// Positions and faces of every triangle primitive (no transform, no welding).
Result<Geometry> ReadGLB(std::string_view glb);

// The largest textured primitive. The image fields view glb.
Result<Textured> ReadTextured(std::string_view glb);

// A GLB file. Never fails. An empty vertex list (which callers refuse first) is written
// with position bounds of 0; non-finite bounds are written clamped to the float range or
// 0, so the JSON is always valid.
std::string WriteGLB(const Mesh& m);

// Size limit of ReadGLB, in vertices and in faces.
inline constexpr std::size_t kMaxGLBElements = 4'000'000;

}  // namespace brisvane::mesh
