// GLB reading and writing.
#include "mesh/glb.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "mesh/geom.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"

namespace brisvane::mesh {

namespace {

using support::fail;
using support::Json;

// Turns GLB bytes into vertex and face lists and a Mesh back into GLB bytes. On the way in,
// parseGLB splits the chunks and decodeDoc fills a GltfDoc; its indices and offsets stay
// unverified until accessorView or resolveImage checks them against the binary chunk, which must
// happen before bytes are read. ReadGLB merges the triangle primitives into one geometry, while
// ReadTextured picks a single textured one. On the way out, one GlbLayout fixes the offsets that
// both the JSON and the binary writer use, so the two must agree on view order.
std::uint32_t le32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the worker runs on little-endian machines only
}

// --- JSON decoding of the glTF document -----------------------------------------------

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The path in where is built up by the callers, giving for instance "cannot read
// accessors[2].count: integer expected". The exception is caught in parseGLB, which turns it into
// an ordinary failed Result.
[[noreturn]] void bad(const std::string& where, const char* want) {
  throw DecodeError("cannot read " + where + ": " + want + " expected");
}

// Accepts a number in any JSON notation as long as it denotes a whole 64-bit value: 3 and 3.0 both
// give 3, while 3.5 or a string throws.
std::int64_t asInt(const Json& j, const std::string& where) {
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    // Without this check a value above the signed maximum would turn negative in the cast below.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) bad(where, "integer");
    return static_cast<std::int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number_float()) {
    // An integral float (1.0, 1e2) is taken as the integer it denotes.
    double d = j.get<double>();
    // The limits sit just inside the int64 range (about ±9.22e18), where the cast is defined. NaN
    // fails the first comparison and infinities fail the limits.
    if (d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
  }
  bad(where, "integer");
}

// Member key of obj when present and not null.
const Json* present(const Json& obj, const char* key) {
  const Json* m = support::member(obj, key);
  return m && !m->is_null() ? m : nullptr;
}

// A missing or null member leaves out untouched, so the default already in the struct stands. A
// member of the wrong type throws instead.
void readInt(const Json& obj, const char* key, const std::string& where, std::int64_t& out) {
  if (const Json* m = present(obj, key)) out = asInt(*m, where + "." + key);
}

// Differs from readInt in that absence stays visible: an empty optional is not the same as index
// 0, which is a valid reference.
void readOptInt(const Json& obj, const char* key, const std::string& where, std::optional<std::int64_t>& out) {
  if (const Json* m = present(obj, key)) out = asInt(*m, where + "." + key);
}

// Null means absent or JSON null, which callers treat as optional; any other non-object throws, so
// a returned pointer can be iterated or searched for members.
const Json* objectMember(const Json& obj, const char* key, const std::string& where) {
  const Json* m = present(obj, key);
  if (m && !m->is_object()) bad(where + "." + key, "object");
  return m;
}

// Calls f(element, "key[i]") for each element of the array member key (objects only).
template <class F>
void eachObject(const Json& doc, const char* key, F&& f) {
  const Json* arr = present(doc, key);
  if (!arr) return;
  if (!arr->is_array()) bad(key, "array");
  std::size_t i = 0;
  for (const Json& e : *arr) {
    std::string where = std::string(key) + "[" + std::to_string(i++) + "]";
    if (e.is_null()) {
      // A null entry is passed on as an empty object rather than skipped. The document refers to
      // elements by position, so dropping one would shift every later index.
      f(Json::object(), where);
      continue;
    }
    if (!e.is_object()) bad(where, "object");
    f(e, where);
  }
}

// Copies the members this reader needs into doc and checks only their JSON types. Ranges and cross
// references are left to accessorView and resolveImage, so a bad index in an unused primitive does
// not fail the document.
void decodeDoc(const Json& j, GltfDoc& doc) {
  if (!j.is_object()) bad("the document", "object");
  // Starting afresh means a second JSON chunk replaces the first instead of adding to its lists.
  doc = GltfDoc{};
  eachObject(j, "meshes", [&](const Json& m, const std::string& w) {
    GltfMesh mesh;
    eachObject(m, "primitives", [&](const Json& p, const std::string& pw0) {
      std::string pw = w + "." + pw0;
      GltfPrimitive prim;
      if (const Json* attrs = objectMember(p, "attributes", pw)) {
        for (auto it = attrs->begin(); it != attrs->end(); ++it) {
          if (it->is_null()) continue;
          // Each non-null attribute must be an integer, even one that is not kept, so a malformed
          // NORMAL also rejects the document.
          std::int64_t v = asInt(*it, pw + ".attributes." + it.key());
          if (it.key() == "POSITION") prim.position = v;
          if (it.key() == "TEXCOORD_0") prim.texcoord0 = v;
        }
      }
      readOptInt(p, "indices", pw, prim.indices);
      readOptInt(p, "mode", pw, prim.mode);
      readOptInt(p, "material", pw, prim.material);
      mesh.primitives.push_back(prim);
    });
    doc.meshes.push_back(std::move(mesh));
  });
  eachObject(j, "materials", [&](const Json& m, const std::string& w) {
    GltfMaterial mat;
    if (const Json* pbr = objectMember(m, "pbrMetallicRoughness", w)) {
      std::string pw = w + ".pbrMetallicRoughness";
      if (const Json* t = objectMember(*pbr, "baseColorTexture", pw)) {
        // A texture object without an index refers to texture 0; only a missing texture object
        // leaves the material's optional empty.
        std::int64_t idx = 0;
        readInt(*t, "index", pw + ".baseColorTexture", idx);
        mat.baseColorTexture = idx;
      }
      if (const Json* t = objectMember(*pbr, "metallicRoughnessTexture", pw)) {
        std::int64_t idx = 0;
        readInt(*t, "index", pw + ".metallicRoughnessTexture", idx);
        mat.metallicRoughnessTexture = idx;
      }
    }
    doc.materials.push_back(mat);
  });
  eachObject(j, "textures", [&](const Json& t, const std::string& w) {
    GltfTexture tex;
    readOptInt(t, "source", w, tex.source);
    doc.textures.push_back(tex);
  });
  eachObject(j, "images", [&](const Json& t, const std::string& w) {
    GltfImage img;
    readOptInt(t, "bufferView", w, img.bufferView);
    doc.images.push_back(img);
  });
  eachObject(j, "accessors", [&](const Json& a, const std::string& w) {
    GltfAccessor acc;
    readOptInt(a, "bufferView", w, acc.bufferView);
    readInt(a, "byteOffset", w, acc.byteOffset);
    readInt(a, "componentType", w, acc.componentType);
    readInt(a, "count", w, acc.count);
    if (const Json* t = present(a, "type")) {
      if (!t->is_string()) bad(w + ".type", "string");
      acc.type = t->get<std::string>();
    }
    doc.accessors.push_back(std::move(acc));
  });
  eachObject(j, "bufferViews", [&](const Json& v, const std::string& w) {
    GltfBufferView bv;
    readInt(v, "byteOffset", w, bv.byteOffset);
    readInt(v, "byteLength", w, bv.byteLength);
    readInt(v, "byteStride", w, bv.byteStride);
    doc.bufferViews.push_back(bv);
  });
}

// --- accessors ------------------------------------------------------------------------

// A checked accessor: element i, component j lives at base + stride·i + csize·j.
struct AccView {
  const char* base = nullptr;
  std::int64_t stride = 0;
  std::int64_t count = 0;
  std::int64_t componentType = 0;
  int csize = 0;
  int comps = 0;
};

// Checks everything eachValue, appendVec3 and the index readers rely on, so they can walk the view
// without bounds tests. Any failure gives an error and no view.
Result<AccView> accessorView(std::string_view bin, std::int64_t index, const GltfDoc& doc) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= doc.accessors.size()) return fail("accesseur inconnu");
  const GltfAccessor& a = doc.accessors[static_cast<std::size_t>(index)];
  int csize = componentSize(a.componentType);
  int comps = elementComponents(a.type);
  if (csize == 0 || comps == 0 || !a.bufferView || *a.bufferView < 0 ||
      static_cast<std::uint64_t>(*a.bufferView) >= doc.bufferViews.size())
    return fail("accesseur non pris en charge");
  const GltfBufferView& bv = doc.bufferViews[static_cast<std::size_t>(*a.bufferView)];
  const std::int64_t e = static_cast<std::int64_t>(csize) * comps;
  // A stride of 0 means tightly packed elements: VEC3 floats have e = 4 × 3 = 12, so the stride
  // becomes 12. An explicit stride may be larger, for interleaved data, but never below e, or
  // elements would overlap.
  const std::int64_t stride = bv.byteStride != 0 ? bv.byteStride : e;
  const auto len = static_cast<std::int64_t>(bin.size());
  // The order matters: the view offset is known to be within len before it is subtracted, and
  // count is capped at len so that the products below cannot overflow.
  if (stride < e || stride > 256 || bv.byteOffset < 0 || a.byteOffset < 0 || a.count < 0 || a.count > len ||
      bv.byteOffset > len || a.byteOffset > len - bv.byteOffset)
    return fail("données hors du GLB");
  const std::int64_t start = bv.byteOffset + a.byteOffset;
  // The last element needs only its own e bytes, not a whole stride. Three VEC3 floats at stride
  // 32 need 12 + 32 × 2 = 76 bytes from start, not 96. With count 0 nothing is read and the test
  // is skipped.
  if (a.count > 0 && len - start < e + stride * (a.count - 1)) return fail("données hors du GLB");
  return AccView{bin.data() + start, stride, a.count, a.componentType, csize, comps};
}

// Copies the bytes instead of casting the pointer, because offsets and strides in the file need
// not be aligned for T.
template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Calls f(double) for every component, element by element, typed once per accessor.
template <class F>
void eachValue(const AccView& v, F&& f) {
  // The argument's value is ignored; only its type matters, so the switch on the component type
  // runs once and each inner loop is compiled for one T.
  auto run = [&](auto tag) {
    using T = decltype(tag);
    for (std::int64_t i = 0; i < v.count; ++i) {
      const char* p = v.base + v.stride * i;
      for (int j = 0; j < v.comps; ++j) f(static_cast<double>(load<T>(p + sizeof(T) * j)));
    }
  };
  switch (v.componentType) {
    case 5120: run(std::int8_t{}); break;
    case 5121: run(std::uint8_t{}); break;
    case 5122: run(std::int16_t{}); break;
    case 5123: run(std::uint16_t{}); break;
    case 5125: run(std::uint32_t{}); break;
    case 5126: run(float{}); break;
    default: break;
  }
}

// Appends the positions of a VEC3 accessor.
void appendVec3(const AccView& v, std::vector<Vec3>& out) {
  if (v.componentType == 5126) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(v.count));
    Vec3* dst = out.data() + at;
    for (std::int64_t i = 0; i < v.count; ++i) {
      float f[3];
      std::memcpy(f, v.base + v.stride * i, sizeof f);
      dst[i] = {f[0], f[1], f[2]};
    }
    return;
  }
  out.reserve(out.size() + static_cast<std::size_t>(v.count));
  double c[3];
  int k = 0;
  // Values arrive one at a time; c gathers x, y and z, and every third value completes a vertex
  // and restarts the count.
  eachValue(v, [&](double d) {
    c[k++] = d;
    if (k == 3) {
      out.push_back({c[0], c[1], c[2]});
      k = 0;
    }
  });
}

// The index values of an accessor (any element type), flat.
void readIndices(const AccView& v, std::vector<double>& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(v.count) * static_cast<std::size_t>(v.comps));
  eachValue(v, [&](double d) { out.push_back(d); });
}

// Integral index types read straight into Faces (the common case, kept fast).
// Returns false on an index outside [0, n).
template <class T>
bool appendFacesTyped(const AccView& v, std::int64_t n, Index offset, std::vector<Face>& out) {
  // Works on the flat run of values, whatever the element type. One or two values left over after
  // the last whole triangle are neither read nor checked: 8 values give 2 faces.
  const std::int64_t total = v.count * v.comps;
  const std::int64_t tris = total / 3;
  if (tris == 0) return true;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(tris));
  Face* dst = out.data() + at;
  // Maps a flat position to its element and component. With 3 components, k = 7 is component 1 of
  // element 2.
  auto value = [&](std::int64_t k) -> std::int64_t {
    std::int64_t i = k / v.comps, j = k % v.comps;
    return static_cast<std::int64_t>(load<T>(v.base + v.stride * i + static_cast<std::int64_t>(sizeof(T)) * j));
  };
  // The faces as a flat list of indices, written in place (checked as a whole at the end;
  // the sum is taken unsigned so that a bad index never overflows).
  static_assert(sizeof(Face) == 3 * sizeof(Index));
  Index* o = dst[0].v;
  const std::int64_t m = 3 * tris;
  bool ok = true;
  // Tightly packed scalars need no division per index, so they get a loop of their own;
  // interleaved or multi-component accessors go through value().
  if (v.comps == 1 && v.stride == static_cast<std::int64_t>(sizeof(T))) {
    for (std::int64_t k = 0; k < m; ++k) {
      const auto x = static_cast<std::int64_t>(load<T>(v.base + sizeof(T) * static_cast<std::size_t>(k)));
      // The result is accumulated without leaving the loop, so entries already written may be
      // wrong until ok is tested after it.
      ok &= x >= 0 && x < n;
      o[k] = static_cast<Index>(x) + offset;
    }
  } else {
    for (std::int64_t k = 0; k < m; ++k) {
      const std::int64_t x = value(k);
      ok &= x >= 0 && x < n;
      o[k] = static_cast<Index>(x) + offset;
    }
  }
  // Cuts out back to its length on entry, so the invalid faces never reach a caller.
  if (!ok) out.resize(at);
  return ok;
}

// n is the vertex count of the primitive itself and offset the place where its vertices start in
// the merged list. With n = 4 and offset 10, index 3 is accepted and stored as 13, while index 4
// is refused. On failure out keeps its former contents.
bool appendFaces(const AccView& v, std::int64_t n, Index offset, std::vector<Face>& out) {
  switch (v.componentType) {
    case 5120: return appendFacesTyped<std::int8_t>(v, n, offset, out);
    case 5121: return appendFacesTyped<std::uint8_t>(v, n, offset, out);
    case 5122: return appendFacesTyped<std::int16_t>(v, n, offset, out);
    case 5123: return appendFacesTyped<std::uint16_t>(v, n, offset, out);
    case 5125: return appendFacesTyped<std::uint32_t>(v, n, offset, out);
    default: break;
  }
  // Float indices: each value must be ≥ 0 and < n; it is then truncated.
  std::vector<double> vals;
  readIndices(v, vals);
  std::size_t tris = vals.size() / 3;
  std::size_t at = out.size();
  out.reserve(at + tris);
  for (std::size_t t = 0; t < tris; ++t) {
    Face f;
    for (int c = 0; c < 3; ++c) {
      double x = vals[3 * t + c];
      // Written as a negation so that NaN is refused as well. The bound is tested before
      // truncation: with n = 3, the value 2.9 passes and becomes 2, and −0.5 fails.
      if (!(x >= 0 && x < static_cast<double>(n))) {
        out.resize(at);
        return false;
      }
      f.v[c] = static_cast<Index>(x) + offset;
    }
    out.push_back(f);
  }
  return true;
}

// --- writing --------------------------------------------------------------------------

void appendInt(std::string& out, std::int64_t v) {
  // The longest 64-bit value, the most negative one, takes 20 characters, so the conversion cannot
  // run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  auto u = [&](unsigned code) {
    out += "\\u";
    for (int shift : {12, 8, 4, 0}) out += support::hexDigit(code >> shift);
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': u(c); break;
        default:
          if (c < 0x20) u(c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A valid UTF-8 sequence is copied (U+2028 and U+2029 escaped); an invalid byte
    // becomes U+FFFD.
    int n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // The three-byte arm above also takes in the bytes from F5 up, which cannot start a sequence,
    // so they are reset here.
    if (c >= 0xF5) n = 0;
    // A sequence cut off by the end of the string is invalid; testing its length first keeps the
    // loop below inside s.
    bool ok = n > 0 && i + n <= s.size();
    unsigned cp = 0;
    if (ok) {
      // The lead byte keeps only its payload bits, and each following byte adds six more: C3 A9
      // gives 3, then (3 << 6) | 0x29 = 0xE9.
      cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
      for (int k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Well-formed bytes may still encode a forbidden value: an overlong form such as E0 80 80, a
      // surrogate, or a number above 10FFFF. Overlong two-byte forms are already out, since their
      // lead bytes C0 and C1 get n = 0.
      if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
        ok = false;
    }
    if (!ok) {
      u(0xFFFD);
      // Only one byte is consumed, so the bytes after a broken lead are examined afresh. E2 82 41
      // becomes two replacement characters followed by the letter A, which is not swallowed.
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) u(cp);
    else out.append(s.substr(i, static_cast<std::size_t>(n)));
    i += static_cast<std::size_t>(n);
  }
  out += '"';
}

// Shortest form that reads back to the same double; plain decimal unless the magnitude
// is below 1e-6 or at least 1e21. Non-finite values are never written (0 instead).
void appendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded so that it is written as a plain 0 rather than in scientific form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    // e-07 → e-7
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void put32(char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

// The return value 0 marks a type this reader does not support. accessorView refuses it, so the
// switches in eachValue and appendFaces see just the six types listed here.
int componentSize(std::int64_t componentType) {
  switch (componentType) {
    case 5120: case 5121: return 1;
    case 5122: case 5123: return 2;
    case 5125: case 5126: return 4;
    default: return 0;
  }
}

// Matrix types and an empty or unknown name give 0, which accessorView treats as unsupported.
int elementComponents(std::string_view type) {
  if (type == "SCALAR") return 1;
  if (type == "VEC2") return 2;
  if (type == "VEC3") return 3;
  if (type == "VEC4") return 4;
  return 0;
}

// Walks the chunks after the 12-byte header and needs at least one JSON chunk. The minimum of 20
// bytes is that header plus one chunk header. A missing binary chunk is not an error here: bin
// stays empty, and accessors with elements then fail their range check.
Result<ParsedGLB> parseGLB(std::string_view glb) {
  if (glb.size() < 20 || glb.substr(0, 4) != "glTF") return fail("fichier GLB invalide");
  ParsedGLB out;
  bool sawJSON = false;
  std::size_t off = 12;
  // off never passes the end, because each length is checked before it is added, so this unsigned
  // subtraction cannot wrap. Fewer than 8 bytes at the end are ignored.
  while (glb.size() - off >= 8) {
    std::uint64_t len = le32(glb.data() + off);
    std::uint32_t type = le32(glb.data() + off + 4);
    off += 8;
    if (len > glb.size() - off) return fail("GLB tronqué");
    std::string_view data = glb.substr(off, static_cast<std::size_t>(len));
    off += static_cast<std::size_t>(len);
    // Chunks of other types are stepped over, since off has already moved past their data. When a
    // type is repeated, the last chunk wins.
    if (type == 0x004E4942) {
      out.bin = data;
    } else if (type == 0x4E4F534A) {
      auto j = support::parseJson(data);
      if (!j) return fail("JSON du GLB illisible : " + j.error().msg);
      try {
        decodeDoc(*j, out.doc);
      } catch (const DecodeError& e) {
        return fail(std::string("JSON du GLB illisible : ") + e.what());
      }
      sawJSON = true;
    }
  }
  if (!sawJSON) return fail("pas de JSON dans le GLB");
  return out;
}

// Returns the values flat, element after element: component c of element i is at i × components +
// c.
Result<AccessorValues> readAccessor(std::string_view bin, std::int64_t index, const GltfDoc& doc) {
  auto v = accessorView(bin, index, doc);
  if (!v) return std::unexpected(v.error());
  AccessorValues out;
  out.components = v->comps;
  out.values.reserve(static_cast<std::size_t>(v->count) * static_cast<std::size_t>(v->comps));
  eachValue(*v, [&](double d) { out.values.push_back(d); });
  return out;
}

// Appends each triangle primitive to one shared vertex list and shifts its indices by the vertices
// already there. A primitive without positions or with another mode is skipped, but an unreadable
// accessor or an out-of-range index in a used one fails the whole read.
Result<Geometry> ReadGLB(std::string_view glb) {
  auto parsed = parseGLB(glb);
  if (!parsed) return std::unexpected(parsed.error());
  const GltfDoc& doc = parsed->doc;
  std::string_view bin = parsed->bin;
  Geometry g;
  for (const GltfMesh& mesh : doc.meshes) {
    for (const GltfPrimitive& p : mesh.primitives) {
      // An absent mode counts as 4, the glTF default of separate triangles.
      if (!p.position || (p.mode && *p.mode != 4)) continue;
      auto pos = accessorView(bin, *p.position, doc);
      if (!pos) return fail("positions : " + pos.error().msg);
      if (pos->comps != 3) return fail("positions : accesseur de type " + doc.accessors[static_cast<std::size_t>(*p.position)].type + ", VEC3 attendu");
      const std::size_t base = g.verts.size();
      const std::int64_t n = pos->count;
      if (base + static_cast<std::size_t>(n) > kMaxGLBElements) {
        // The read fails whatever follows: report what the full read would, without
        // building the oversized lists.
        if (p.indices) {
          auto idx = accessorView(bin, *p.indices, doc);
          if (!idx) return fail("indices : " + idx.error().msg);
          std::vector<Face> probe;
          // The faces go to a throwaway list with offset 0, because only the index check matters
          // here: a bad index is reported ahead of the size.
          if (!appendFaces(*idx, n, 0, probe)) return fail("indice hors du maillage");
        }
        return fail("maillage trop grand");
      }
      // base was taken before this append, so it still marks the primitive's first vertex when the
      // indices are shifted below.
      appendVec3(*pos, g.verts);
      if (p.indices) {
        auto idx = accessorView(bin, *p.indices, doc);
        if (!idx) return fail("indices : " + idx.error().msg);
        if (!appendFaces(*idx, n, static_cast<Index>(base), g.faces)) return fail("indice hors du maillage");
      } else {
        const auto b = static_cast<Index>(base);
        g.faces.reserve(g.faces.size() + static_cast<std::size_t>(n / 3));
        // Without indices, consecutive vertices form the triangles and an incomplete last group is
        // dropped: 7 vertices give 2 faces.
        for (std::int64_t k = 0; k + 2 < n; k += 3) {
          auto kk = static_cast<Index>(k);
          g.faces.push_back(Face{b + kk, b + kk + 1, b + kk + 2});
        }
      }
      // The test before the append covers vertices only. An index list can be far longer than the
      // vertex list, so the face total needs its own check.
      if (g.verts.size() > kMaxGLBElements || g.faces.size() > kMaxGLBElements) return fail("maillage trop grand");
    }
  }
  // Positions that are not finite or far out of the body are put back among their
  // neighbours here, so that no later step sees them.
  MakeSane(g.verts, g.faces);
  // Tested after MakeSane, which can remove faces and so leave a mesh that had some with none.
  if (g.verts.empty() || g.faces.empty()) return fail("le GLB ne contient aucun maillage");
  return g;
}

namespace {

// The bytes of the image a texture index leads to, when every link resolves.
std::optional<std::string_view> resolveImage(std::int64_t texIndex, const GltfDoc& doc, std::string_view bin) {
  // Follows texture → image → buffer view and checks each index before using it. A view without
  // bytes counts as unresolved. The result points into bin and is valid only as long as those
  // bytes are.
  if (texIndex < 0 || static_cast<std::uint64_t>(texIndex) >= doc.textures.size()) return std::nullopt;
  const GltfTexture& t = doc.textures[static_cast<std::size_t>(texIndex)];
  if (!t.source || *t.source < 0 || static_cast<std::uint64_t>(*t.source) >= doc.images.size()) return std::nullopt;
  const GltfImage& img = doc.images[static_cast<std::size_t>(*t.source)];
  if (!img.bufferView || *img.bufferView < 0 || static_cast<std::uint64_t>(*img.bufferView) >= doc.bufferViews.size())
    return std::nullopt;
  const GltfBufferView& bv = doc.bufferViews[static_cast<std::size_t>(*img.bufferView)];
  const auto len = static_cast<std::int64_t>(bin.size());
  // The offset is tested against len before the subtraction, so the remaining length is never
  // negative and no sum can overflow.
  if (bv.byteOffset < 0 || bv.byteLength <= 0 || bv.byteOffset > len || bv.byteLength > len - bv.byteOffset)
    return std::nullopt;
  return bin.substr(static_cast<std::size_t>(bv.byteOffset), static_cast<std::size_t>(bv.byteLength));
}

}  // namespace

// Keeps the textured primitive with the most triangles. Unlike ReadGLB, a primitive with a defect
// is passed over, so that another can still be chosen; only an unreadable container or the lack of
// a usable candidate is an error.
Result<Textured> ReadTextured(std::string_view glb) {
  auto parsed = parseGLB(glb);
  if (!parsed) return std::unexpected(parsed.error());
  const GltfDoc& doc = parsed->doc;
  std::string_view bin = parsed->bin;
  std::optional<Textured> best;
  std::int64_t bestTris = -1;
  for (const GltfMesh& mesh : doc.meshes) {
    for (const GltfPrimitive& p : mesh.primitives) {
      // 1. attributes, indices, mode
      if (!p.position || !p.texcoord0 || !p.indices || (p.mode && *p.mode != 4)) continue;
      // 2. a material with a base-colour texture
      if (!p.material || *p.material < 0 || static_cast<std::uint64_t>(*p.material) >= doc.materials.size()) continue;
      const GltfMaterial& mat = doc.materials[static_cast<std::size_t>(*p.material)];
      if (!mat.baseColorTexture) continue;
      // 3. indices readable and more triangles than the best so far
      auto idx = accessorView(bin, *p.indices, doc);
      if (!idx) continue;
      const std::int64_t nvals = idx->count * idx->comps;
      const std::int64_t tris = nvals / 3;
      // Strictly more triangles are needed, so the first of equals stays. The test comes before
      // the costlier work of reading positions and indices. Starting from −1 lets even an empty
      // primitive become the candidate, which the check at the end then rejects.
      if (tris <= bestTris) continue;
      // 4. positions VEC3, texture coordinates VEC2 of the same count
      auto pos = accessorView(bin, *p.position, doc);
      if (!pos || pos->comps != 3) continue;
      auto uv = accessorView(bin, *p.texcoord0, doc);
      if (!uv || uv->comps != 2 || uv->count != pos->count) continue;
      // 5. the base-colour image
      auto image = resolveImage(*mat.baseColorTexture, doc, bin);
      if (!image) continue;
      // 6. every index within the primitive's vertices
      std::vector<double> vals;
      readIndices(*idx, vals);
      const auto n = static_cast<double>(pos->count);
      bool ok = true;
      // All values are checked, including any left over after the last whole triangle, and the
      // negated test refuses NaN from float indices. The casts to Index further down depend on
      // this.
      for (double x : vals) {
        if (!(x >= 0 && x < n)) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      Textured t;
      appendVec3(*pos, t.verts);
      t.uv.reserve(static_cast<std::size_t>(uv->count));
      {
        std::size_t k = 0;
        float pair[2] = {0, 0};
        // k counts the values seen: an even one fills the first slot and an odd one the second,
        // which completes the pair.
        eachValue(*uv, [&](double d) {
          pair[k++ % 2] = static_cast<float>(d);
          if (k % 2 == 0) t.uv.push_back({pair[0], pair[1]});
        });
      }
      t.faces.resize(static_cast<std::size_t>(tris));
      for (std::size_t i = 0; i < t.faces.size(); ++i)
        for (int c = 0; c < 3; ++c) t.faces[i].v[c] = static_cast<Index>(vals[3 * i + static_cast<std::size_t>(c)]);
      t.texture = *image;
      // This texture is optional: when its chain does not resolve, the primitive is still used
      // without it.
      if (mat.metallicRoughnessTexture) {
        if (auto mr = resolveImage(*mat.metallicRoughnessTexture, doc, bin)) t.metalRough = *mr;
      }
      best = std::move(t);
      bestTris = tris;
    }
  }
  if (best) {
    // Repair runs once, on the winner only. Texture coordinates are matched to vertices by
    // position in the list, so the two lists must keep the same length and order.
    MakeSane(best->verts, best->faces);
    for (UV& t : best->uv)
      for (float& c : t)
        if (!std::isfinite(c)) c = 0;
  }
  if (!best || best->faces.empty()) return fail("le GLB ne contient aucun maillage texturé");
  return std::move(*best);
}

namespace {

// Layout of the binary buffer: every view starts at a multiple of 4.
struct BufferView {
  std::size_t offset, length;
  int target;  // 0: none
};

// Decides, before anything is written, which views exist and where they start. A view's number is
// its place in the order of the add calls; the JSON text and putBuffer hard-code those numbers, so
// a change of order must be made in all three.
struct GlbLayout {
  bool textured = false, withMR = false;
  std::vector<BufferView> views;
  std::size_t bufLen = 0;

  explicit GlbLayout(const Mesh& m) {
    // Texture coordinates without an image, or in a number that differs from the vertices, are
    // left out together with the image. The metal and roughness image is written only alongside a
    // base texture.
    textured = m.uv.size() == m.verts.size() && !m.texture.empty();
    withMR = textured && !m.metalRough.empty();
    add(12 * m.verts.size(), 34962);
    add(12 * m.normals.size(), 34962);
    add(4 * m.colors.size(), 34962);
    add(12 * m.faces.size(), 34963);
    if (textured) {
      add(8 * m.uv.size(), 34962);
      // Images carry target 0, for which appendBufferViews writes no "target" key.
      add(m.texture.size(), 0);
      if (withMR) add(m.metalRough.size(), 0);
    }
  }
  void add(std::size_t length, int target) {
    views.push_back({bufLen, length, target});
    // length stays exact while the next start is rounded up: an image of 1001 bytes advances
    // bufLen by 1004.
    bufLen += (length + 3) / 4 * 4;
  }
};

// Position bounds over the values narrowed to 32-bit floats (NaN skipped; 0 when none).
struct FloatBounds {
  float mn[3] = {0, 0, 0}, mx[3] = {0, 0, 0};

  explicit FloatBounds(const std::vector<Vec3>& verts) {
    // The first usable value on an axis sets both ends. Comparing against the initial 0 instead
    // would give a minimum of 0 for values between 5 and 9.
    bool seen[3] = {false, false, false};
    for (const Vec3& v : verts) {
      // Narrowed in the same way as in putFloats, so the bounds match the numbers stored in the
      // buffer rather than the original doubles.
      const float f[3] = {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
      for (int k = 0; k < 3; ++k) {
        if (std::isnan(f[k])) continue;
        if (!seen[k]) {
          mn[k] = mx[k] = f[k];
          seen[k] = true;
        } else {
          mn[k] = std::min(mn[k], f[k]);
          mx[k] = std::max(mx[k], f[k]);
        }
      }
    }
  }
};

// The "accessors" array, without its key.
void appendAccessors(std::string& j, const Mesh& m, const GlbLayout& l) {
  const FloatBounds b(m.verts);
  auto putBounds = [&](const float (&v)[3]) {
    for (int k = 0; k < 3; ++k) {
      if (k) j += ',';
      float f = v[k];
      // A double beyond the float range narrows to infinity, which JSON cannot express. It must be
      // replaced here, because appendDouble would write 0, a bound on the wrong side of the data.
      if (std::isinf(f)) f = f > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
      appendDouble(j, static_cast<double>(f));
    }
  };
  j += R"([{"bufferView":0,"componentType":5126,"count":)";
  appendInt(j, static_cast<std::int64_t>(m.verts.size()));
  j += R"(,"max":[)";
  putBounds(b.mx);
  j += R"(],"min":[)";
  putBounds(b.mn);
  j += R"(],"type":"VEC3"},{"bufferView":1,"componentType":5126,"count":)";
  appendInt(j, static_cast<std::int64_t>(m.normals.size()));
  j += R"(,"type":"VEC3"},{"bufferView":2,"componentType":5121,"count":)";
  appendInt(j, static_cast<std::int64_t>(m.colors.size()));
  j += R"(,"normalized":true,"type":"VEC4"},{"bufferView":3,"componentType":5125,"count":)";
  // The index accessor counts single indices, not faces, hence three per face.
  appendInt(j, 3 * static_cast<std::int64_t>(m.faces.size()));
  j += R"(,"type":"SCALAR"})";
  if (l.textured) {
    j += R"(,{"bufferView":4,"componentType":5126,"count":)";
    appendInt(j, static_cast<std::int64_t>(m.uv.size()));
    j += R"(,"type":"VEC2"})";
  }
  j += ']';
}

// The "bufferViews" array, without its key.
void appendBufferViews(std::string& j, const GlbLayout& l) {
  j += '[';
  for (std::size_t i = 0; i < l.views.size(); ++i) {
    if (i) j += ',';
    j += R"({"buffer":0,"byteOffset":)";
    appendInt(j, static_cast<std::int64_t>(l.views[i].offset));
    j += R"(,"byteLength":)";
    appendInt(j, static_cast<std::int64_t>(l.views[i].length));
    if (l.views[i].target) {
      j += R"(,"target":)";
      appendInt(j, l.views[i].target);
    }
    j += '}';
  }
  j += ']';
}

// The glTF JSON, keys in ascending byte order, padded with spaces to a multiple of 4.
std::string glbJson(const Mesh& m, const GlbLayout& l) {
  // An empty mesh name is replaced by a default, used for both the mesh and its node.
  const std::string_view name = m.name.empty() ? std::string_view("objet") : std::string_view(m.name);
  std::string j;
  j.reserve(1400 + 2 * name.size());
  j += R"({"accessors":)";
  appendAccessors(j, m, l);
  j += R"(,"asset":{"generator":"Brisvane","version":"2.0"},"bufferViews":)";
  appendBufferViews(j, l);
  j += R"(,"buffers":[{"byteLength":)";
  appendInt(j, static_cast<std::int64_t>(l.bufLen));
  j += "}]";
  if (l.textured) {
    // Views 5 and 6 are the image views added last by GlbLayout. The texture entries further down
    // refer to these images as sources 0 and 1.
    j += R"(,"images":[{"bufferView":5,"mimeType":"image/jpeg"})";
    if (l.withMR) j += R"(,{"bufferView":6,"mimeType":"image/jpeg"})";
    j += ']';
  }
  j += R"(,"materials":[{"name":"couleurs","pbrMetallicRoughness":{"baseColorFactor":[1,1,1,1],)";
  if (l.textured) j += R"("baseColorTexture":{"index":0},)";
  j += R"("metallicFactor":0,)";
  if (l.withMR) j += R"("metallicRoughnessTexture":{"index":1},)";
  // With a metal and roughness texture the factor is 1, so the texture's values apply unscaled;
  // otherwise a constant roughness of 0.85 is written.
  j += l.withMR ? R"("roughnessFactor":1}}])" : R"("roughnessFactor":0.85}}])";
  j += R"(,"meshes":[{"name":)";
  appendString(j, name);
  j += R"(,"primitives":[{"attributes":{"COLOR_0":2,"NORMAL":1,"POSITION":0)";
  if (l.textured) j += R"(,"TEXCOORD_0":4)";
  j += R"(},"indices":3,"material":0}]}],"nodes":[{"mesh":0,"name":)";
  appendString(j, name);
  j += "}]";
  if (l.textured) j += R"(,"samplers":[{"magFilter":9729,"minFilter":9987,"wrapS":33071,"wrapT":33071}])";
  j += R"(,"scene":0,"scenes":[{"nodes":[0]}])";
  if (l.textured) {
    j += R"(,"textures":[{"sampler":0,"source":0})";
    if (l.withMR) j += R"(,{"sampler":0,"source":1})";
    j += ']';
  }
  j += '}';
  while (j.size() % 4 != 0) j += ' ';
  return j;
}

void putFloats(char* dst, const std::vector<Vec3>& vs) {
  for (const Vec3& v : vs) {
    const float f[3] = {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
    std::memcpy(dst, f, 12);
    dst += 12;
  }
}

// Colours as bytes (0…1 rounded to 0…255, NaN as 0), alpha 255.
void putColors(char* c, const std::vector<Vec3>& colors) {
  auto byte = [](double x) -> char {
    // NaN has to go before the clamp, which would let it through to a cast that is undefined for
    // it. An input of 0.5 gives 127.5, rounded to 128.
    if (std::isnan(x)) x = 0;
    return static_cast<char>(static_cast<unsigned char>(std::round(std::clamp(x, 0.0, 1.0) * 255)));
  };
  for (const Vec3& col : colors) {
    c[0] = byte(col.x);
    c[1] = byte(col.y);
    c[2] = byte(col.z);
    c[3] = static_cast<char>(255);
    c += 4;
  }
}

// The binary chunk's views, written at their offsets (the padding is left as it is).
void putBuffer(char* bin, const Mesh& m, const GlbLayout& l) {
  // The view numbers follow the order of the add calls in GlbLayout, and bin must have at least
  // bufLen bytes.
  putFloats(bin + l.views[0].offset, m.verts);
  putFloats(bin + l.views[1].offset, m.normals);
  putColors(bin + l.views[2].offset, m.colors);
  static_assert(sizeof(Face) == 12);
  // Copied as raw memory, which works because a Face is exactly three 32-bit indices without
  // padding. The empty case is skipped since data() may then be null, which memcpy does not allow
  // even for 0 bytes.
  if (!m.faces.empty()) std::memcpy(bin + l.views[3].offset, m.faces.data(), 12 * m.faces.size());
  if (l.textured) {
    static_assert(sizeof(UV) == 8);
    if (!m.uv.empty()) std::memcpy(bin + l.views[4].offset, m.uv.data(), 8 * m.uv.size());
    std::memcpy(bin + l.views[5].offset, m.texture.data(), m.texture.size());
    if (l.withMR) std::memcpy(bin + l.views[6].offset, m.metalRough.data(), m.metalRough.size());
  }
}

}  // namespace

// The fixed 28 bytes are the 12-byte file header and two 8-byte chunk headers. The JSON starts at
// byte 20 and the binary header follows it directly, which is why glbJson pads its text to a
// multiple of 4.
std::string WriteGLB(const Mesh& m) {
  const GlbLayout layout(m);
  const std::string j = glbJson(m, layout);
  // The file, allocated once; the binary chunk is written in place (zero padding
  // included, from the zero-filled allocation).
  std::string out(28 + j.size() + layout.bufLen, '\0');
  char* p = out.data();
  std::memcpy(p, "glTF", 4);
  put32(p + 4, 2);
  put32(p + 8, static_cast<std::uint32_t>(out.size()));
  // The stored length includes the padding spaces, so a reader that adds it to the chunk's start
  // lands on the next chunk header.
  put32(p + 12, static_cast<std::uint32_t>(j.size()));
  put32(p + 16, 0x4E4F534A);
  std::memcpy(p + 20, j.data(), j.size());
  p += 20 + j.size();
  put32(p, static_cast<std::uint32_t>(layout.bufLen));
  put32(p + 4, 0x004E4942);
  putBuffer(p + 8, m, layout);
  return out;
}

}  // namespace brisvane::mesh
