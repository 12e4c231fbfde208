// GLB reading and writing.
#include <gtest/gtest.h>

#include <cmath>

#include "helpers.hpp"

using namespace meshtest;

namespace {

// Folds both outcomes into one string so a test can compare with a single EXPECT_EQ. A read that
// succeeds when it should have failed then shows up as "(no error)" in the mismatch instead of
// dereferencing a missing error.
std::string err(const Result<Geometry>& r) { return r ? std::string("(no error)") : r.error().msg; }
std::string terr(const Result<Textured>& r) { return r ? std::string("(no error)") : r.error().msg; }

// One triangle, indexed, positions as floats.
Builder triangle() {
  // The smallest input that ReadGLB turns into a face. Tests also take its doc and bin separately
  // to assemble containers by hand, so changing its size affects the chunk tests below.
  Builder b;
  int p = b.positions({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  int i = b.indices({0, 1, 2});
  b.mesh({prim(p, i)});
  return b;
}

}  // namespace

// The two short inputs differ on purpose: the zeros have neither length nor magic, while the
// 19-byte prefix starts with the right magic and so exercises the length check alone. 20 bytes is
// the 12-byte file header plus one 8-byte chunk header. The magic is compared case-sensitively,
// and ReadTextured gives the same message as ReadGLB.
TEST(ParseGLB, RefusesShortOrWrongMagic) {
  EXPECT_EQ(err(ReadGLB(std::string(19, '\0'))), "fichier GLB invalide");
  std::string g = triangle().glb();
  EXPECT_EQ(err(ReadGLB(g.substr(0, 19))), "fichier GLB invalide");
  std::string upper = g;
  upper.replace(0, 4, "GLTF");
  EXPECT_EQ(err(ReadGLB(upper)), "fichier GLB invalide");
  EXPECT_EQ(terr(ReadTextured(upper)), "fichier GLB invalide");
  EXPECT_TRUE(ReadGLB(g));
}

TEST(ParseGLB, VersionAndLengthWordsAreNotChecked) {
  Builder b = triangle();
  std::string bin = b.bin;
  std::string g = glbFrom(b.doc.dump(), &bin, 1);
  put32(g, 0);  // 4 trailing bytes: fewer than 8, ignored
  // The word at offset 8 is the declared total length. Setting it to 7, far below the real size,
  // shows that the reader works from the size of the string it was given and not from the header.
  std::uint32_t bogus = 7;
  std::memcpy(g.data() + 8, &bogus, 4);
  auto r = ReadGLB(g);
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->faces.size(), 1u);
}

TEST(ParseGLB, ChunkRules) {
  // Only a BIN chunk.
  std::string g = "glTF";
  // The header words are appended in file order: version, total length (left at 0, since it is not
  // checked), then the chunk's length and its type. 0x004E4942 is "BIN" followed by a zero byte
  // when stored little-endian, and 0x4E4F534A further down is "JSON".
  put32(g, 2);
  put32(g, 0);
  put32(g, 8);
  put32(g, 0x004E4942);
  g += std::string(8, '\0');
  EXPECT_EQ(err(ReadGLB(g)), "pas de JSON dans le GLB");

  // An unknown chunk between JSON and BIN is skipped.
  Builder b = triangle();
  // The text is padded with spaces to a multiple of 4, as the format asks. Spaces are harmless to
  // the parser, so the same string serves for the three containers built below.
  std::string json = b.doc.dump();
  while (json.size() % 4) json += ' ';
  std::string s = "glTF";
  put32(s, 2);
  put32(s, 0);
  put32(s, static_cast<std::uint32_t>(json.size()));
  put32(s, 0x4E4F534A);
  s += json;
  // The declared length is exactly 5, so the BIN header starts at an unaligned offset. A reader
  // that rounded chunk lengths up to 4 would look for that header 3 bytes too late and this test
  // would fail.
  put32(s, 5);
  put32(s, 0x12345678);
  s += "odd!!";  // not aligned: no alignment is required
  put32(s, static_cast<std::uint32_t>(b.bin.size()));
  put32(s, 0x004E4942);
  s += b.bin;
  auto r = ReadGLB(s);
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->verts.size(), 3u);

  // A JSON chunk one byte longer than what is left.
  std::string t = "glTF";
  put32(t, 2);
  put32(t, 0);
  // Off by a single byte, to pin the exact comparison: a chunk may end at the end of the file but
  // not one byte after it. The JSON itself is intact, so only the declared length can cause the
  // error.
  put32(t, static_cast<std::uint32_t>(json.size() + 1));
  put32(t, 0x4E4F534A);
  t += json;
  EXPECT_EQ(err(ReadGLB(t)), "GLB tronqué");
  EXPECT_EQ(terr(ReadTextured(t)), "GLB tronqué");

  // Several BIN chunks: the last one counts.
  std::string two = "glTF";
  put32(two, 2);
  put32(two, 0);
  put32(two, static_cast<std::uint32_t>(json.size()));
  put32(two, 0x4E4F534A);
  two += json;
  // The first BIN chunk holds 4 bytes, too few for the triangle's 36 bytes of positions. If the
  // first chunk were kept instead of the last, the read would fail with an out-of-data error.
  put32(two, 4);
  put32(two, 0x004E4942);
  two += std::string(4, '\0');
  put32(two, static_cast<std::uint32_t>(b.bin.size()));
  put32(two, 0x004E4942);
  two += b.bin;
  EXPECT_TRUE(ReadGLB(two));
}

TEST(ParseGLB, UnreadableJSON) {
  // The text stops inside an array. No BIN chunk is supplied, which does not matter because
  // decoding the JSON fails first.
  std::string g = glbFrom("{\"meshes\": [", nullptr);
  auto r = ReadGLB(g);
  ASSERT_FALSE(r);
  // Only the prefix is compared: what follows it is the detail of the failure, which differs from
  // one input to the next.
  EXPECT_TRUE(r.error().msg.starts_with("JSON du GLB illisible : ")) << r.error().msg;
  // A member of the wrong type does not decode either.
  r = ReadGLB(glbFrom(R"({"accessors":[{"count":"three"}]})", nullptr));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("JSON du GLB illisible : ")) << r.error().msg;
  // Valid JSON, but the root is an array where an object is needed, so it is reported in the same
  // way as a syntax error.
  r = ReadGLB(glbFrom("[1,2]", nullptr));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("JSON du GLB illisible : ")) << r.error().msg;
  // Unknown members are ignored.
  EXPECT_EQ(err(ReadGLB(glbFrom(R"({"asset":{"version":"2.0"},"extras":{"x":[1]}})", nullptr))),
            "le GLB ne contient aucun maillage");
}

TEST(ReadGLB, NoBinChunk) {
  // Zero elements need zero bytes, so a missing BIN chunk is no error by itself. The primitive is
  // read, gives no face, and the file is refused for having no mesh rather than for missing data.
  std::string json0 = R"({"accessors":[{"bufferView":0,"componentType":5126,"count":0,"type":"VEC3"}],
    "bufferViews":[{"buffer":0,"byteLength":0}],"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})";
  EXPECT_EQ(err(ReadGLB(glbFrom(json0, nullptr))), "le GLB ne contient aucun maillage");
  std::string json1 = json0;
  // The 9 replaced characters are "count" with its quotes, the colon and the digit. One VEC3 of
  // floats needs 12 bytes and there are none, so the same document now fails on its positions.
  json1.replace(json1.find("\"count\":0"), 9, "\"count\":1");
  EXPECT_EQ(err(ReadGLB(glbFrom(json1, nullptr))), "positions : données hors du GLB");
}

TEST(ReadGLB, SkipsNonTrianglePrimitives) {
  Builder b;
  int p = b.positions(someVerts(6));
  Json lines = prim(p);
  // Mode 1 is a line list in glTF and mode 4 is a triangle list. The primitive with only a NORMAL
  // attribute is passed over too: a missing POSITION is a reason to skip, not an error.
  lines["mode"] = 1;
  Json noPos = {{"attributes", {{"NORMAL", p}}}};
  b.mesh({lines, noPos});
  EXPECT_EQ(err(ReadGLB(b.glb())), "le GLB ne contient aucun maillage");
  Json tris = prim(p);
  tris["mode"] = 4;
  // mesh() adds to the document, so the two skipped primitives are still there on the second read.
  // They share the position accessor with the new one, and the expected 6 vertices, not 12 or
  // more, prove that a skipped primitive adds no vertices either.
  b.mesh({tris});
  auto r = ReadGLB(b.glb());
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->verts.size(), 6u);
  EXPECT_EQ(r->faces.size(), 2u);
}

TEST(ReadGLB, NonIndexedAndTrailingIndices) {
  Builder b;
  // Without indices the vertices are taken three by three in order: 7 vertices give faces 0-1-2
  // and 3-4-5, and vertex 6 belongs to no face.
  int p = b.positions(someVerts(7));
  b.mesh({prim(p)});
  auto r = ReadGLB(b.glb());
  ASSERT_TRUE(r) << err(r);
  ASSERT_EQ(r->faces.size(), 2u);
  EXPECT_EQ(r->faces[0], (Face{0, 1, 2}));
  EXPECT_EQ(r->faces[1], (Face{3, 4, 5}));

  Builder c;
  int q = c.positions(someVerts(7));
  // The same rule applies to an index list: 8 indices give 8 / 3 = 2 faces and the last two are
  // dropped without an error.
  int i = c.indices({0, 1, 2, 3, 4, 5, 6, 6});
  c.mesh({prim(q, i)});
  r = ReadGLB(c.glb());
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->faces.size(), 2u);
}

TEST(ReadGLB, SecondPrimitiveOffset) {
  Builder b;
  int p1 = b.positions(someVerts(3));
  int i1 = b.addData(std::vector<std::uint16_t>{2, 1, 0}, 5123, "SCALAR");
  int p2 = b.positions(someVerts(4));
  // Each primitive numbers its vertices from 0, so the reader must add the count of vertices
  // already read. Here that is 3: {0, 1, 2} becomes {3, 4, 5} and {3, 2, 1} becomes {6, 5, 4}. The
  // two lists also use different widths, 16 and 8 bits, so the index type has to be taken per
  // accessor.
  int i2 = b.addData(std::vector<std::uint8_t>{0, 1, 2, 3, 2, 1}, 5121, "SCALAR");
  b.mesh({prim(p1, i1)});
  b.mesh({prim(p2, i2)});
  auto r = ReadGLB(b.glb());
  ASSERT_TRUE(r) << err(r);
  ASSERT_EQ(r->verts.size(), 7u);
  ASSERT_EQ(r->faces.size(), 3u);
  EXPECT_EQ(r->faces[0], (Face{2, 1, 0}));
  EXPECT_EQ(r->faces[1], (Face{3, 4, 5}));
  EXPECT_EQ(r->faces[2], (Face{6, 5, 4}));
  EXPECT_EQ(r->verts[3], someVerts(4)[0]);
}

TEST(ReadGLB, IndexOutsidePrimitive) {
  Builder b;
  int p = b.positions(someVerts(3));
  // Index 3 is the first one past 3 vertices. The limit is the primitive's own vertex count, not
  // that of the merged mesh: otherwise a bad index could silently point at a neighbour's vertices.
  int i = b.indices({0, 1, 3});
  b.mesh({prim(p, i)});
  EXPECT_EQ(err(ReadGLB(b.glb())), "indice hors du maillage");
  Builder s;
  int q = s.positions(someVerts(3));
  // Index accessors may be read from signed types, so a negative value has to be refused as well
  // as one that is too large.
  int j = s.addData(std::vector<std::int8_t>{0, -1, 2}, 5120, "SCALAR");
  s.mesh({prim(q, j)});
  EXPECT_EQ(err(ReadGLB(s.glb())), "indice hors du maillage");
}

TEST(ReadGLB, AccessorErrorsArePrefixed) {
  Builder b;
  int p = b.positions(someVerts(3));
  // Accessor 7 does not exist. The prefix tells which role the accessor was playing, since the
  // message after it is the same for indices and positions.
  b.mesh({prim(p, 7)});
  EXPECT_EQ(err(ReadGLB(b.glb())), "indices : accesseur inconnu");
  Builder c;
  c.positions(someVerts(3));
  c.mesh({prim(5)});
  EXPECT_EQ(err(ReadGLB(c.glb())), "positions : accesseur inconnu");
  Builder v2;
  // A readable accessor with the wrong shape: two components cannot be a position. The error still
  // has to carry the positions prefix.
  int uv = v2.addData(std::vector<float>{0, 0, 1, 0, 0, 1}, 5126, "VEC2");
  v2.mesh({prim(uv)});
  auto r = ReadGLB(v2.glb());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("positions : ")) << r.error().msg;
}

TEST(ReadAccessor, Errors) {
  Builder b;
  // 48 bytes hold exactly four VEC3 of floats (4 × 12), which is what the boundary cases below are
  // computed from. The accessor numbers in the comments are the order of insertion, and msg()
  // relies on them, so new cases go at the end; msg(12) must then move too, as it stands for the
  // first unknown number.
  int v = b.addView(std::string(48, '\0'));
  b.addAccessor(v, 5126, 4, "VEC3");         // 0: fine
  b.addAccessor(v, 5124, 4, "SCALAR");       // 1: signed int: not supported
  b.addAccessor(v, 5126, 1, "MAT4");         // 2: matrix type: not supported
  b.doc["accessors"].push_back({{"componentType", 5126}, {"count", 1}, {"type", "VEC3"}});  // 3: no view
  b.addAccessor(9, 5126, 1, "VEC3");         // 4: view outside
  b.addAccessor(v, 5126, 5, "VEC3");         // 5: past the end
  b.addAccessor(v, 5126, 1, "VEC3", -4);     // 6: negative offset
  b.addAccessor(v, 5126, 49, "SCALAR");      // 7: count larger than the chunk
  b.addAccessor(v, 5126, 0, "VEC3", 48);     // 8: offsets reach the end: fine with count 0
  b.addAccessor(v, 5126, 0, "VEC3", 52);     // 9: offsets pass the end
  b.addAccessor(v, 5126, 1, "VEC3", 36);     // 10: last element exactly at the end
  b.addAccessor(v, 5126, 1, "VEC3", 37);     // 11: one byte over
  const std::string file = b.glb();  // the parsed views point into it
  auto parsed = parseGLB(file);
  ASSERT_TRUE(parsed);
  // Reads one accessor by its number and returns "ok" or the bare message, without the "positions
  // : " or "indices : " prefix that ReadGLB puts in front.
  auto msg = [&](std::int64_t i) {
    auto r = readAccessor(parsed->bin, i, parsed->doc);
    return r ? std::string("ok") : r.error().msg;
  };
  EXPECT_EQ(msg(0), "ok");
  EXPECT_EQ(msg(-1), "accesseur inconnu");
  EXPECT_EQ(msg(12), "accesseur inconnu");
  EXPECT_EQ(msg(1), "accesseur non pris en charge");
  EXPECT_EQ(msg(2), "accesseur non pris en charge");
  EXPECT_EQ(msg(3), "accesseur non pris en charge");
  EXPECT_EQ(msg(4), "accesseur non pris en charge");
  // Five VEC3 need 60 bytes of the 48. The limit is exact: offset 36 plus 12 bytes ends at 48 and
  // passes, while offset 37 ends at 49 and fails. With count 0 only the offset matters, so 48
  // passes and 52 does not.
  EXPECT_EQ(msg(5), "données hors du GLB");
  EXPECT_EQ(msg(6), "données hors du GLB");
  EXPECT_EQ(msg(7), "données hors du GLB");
  EXPECT_EQ(msg(8), "ok");
  EXPECT_EQ(msg(9), "données hors du GLB");
  EXPECT_EQ(msg(10), "ok");
  EXPECT_EQ(msg(11), "données hors du GLB");
}

TEST(ReadAccessor, StrideRules) {
  // Interleaved: position (12 bytes) + 4 bytes of something else; stride 16.
  std::vector<float> data{1, 2, 3, 99, 4, 5, 6, 99};
  std::string bytes(reinterpret_cast<const char*>(data.data()), data.size() * 4);
  // Strides 260 and 8 are refused for their value, not for lack of bytes: the view holds 332
  // bytes, and with stride 260 the second element would end at 272. 256 is still accepted, and 8
  // is less than the 12 bytes of one element.
  for (int stride : {0, 16, 256, 260, 8}) {
    Builder b;
    std::string padded = bytes + std::string(300, '\0');
    int v = b.addView(padded, stride);
    b.addAccessor(v, 5126, 2, "VEC3");
    const std::string file = b.glb();  // the parsed views point into it
  auto parsed = parseGLB(file);
    ASSERT_TRUE(parsed);
    auto r = readAccessor(parsed->bin, 0, parsed->doc);
    if (stride == 260 || stride == 8) {
      ASSERT_FALSE(r) << stride;
      EXPECT_EQ(r.error().msg, "données hors du GLB");
      continue;
    }
    ASSERT_TRUE(r) << stride;
    EXPECT_EQ(r->components, 3);
    if (stride == 0) {
      // Stride 0 means tightly packed: the second element starts at byte 12, so it picks up the 99
      // that the stride of 16 steps over.
      EXPECT_EQ(r->values, (std::vector<double>{1, 2, 3, 99, 4, 5}));
    } else if (stride == 16) {
      EXPECT_EQ(r->values, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    } else {
      EXPECT_EQ(r->values, (std::vector<double>{1, 2, 3, 0, 0, 0}));  // 256 bytes on: padding
    }
  }
}

TEST(ReadAccessor, RawIntegersNeverNormalized) {
  Builder b;
  int colors = b.addData(std::vector<std::uint8_t>{255, 128, 0, 255}, 5121, "VEC4");
  // The flag asks consumers to map 0..255 to 0..1. readAccessor leaves that to its caller and
  // returns 255 as 255, whatever the flag says.
  b.doc["accessors"][colors]["normalized"] = true;
  int pos = b.addData(std::vector<std::int16_t>{32767, -32768, 1}, 5122, "VEC3");
  int upos = b.addData(std::vector<std::uint16_t>{65535, 0, 7}, 5123, "VEC3");
  int sb = b.addData(std::vector<std::int8_t>{-128, 127}, 5120, "VEC2");
  // 4,000,000,000 does not fit in a signed 32-bit integer, so it would come out negative if read
  // as one. A double holds it exactly.
  int u32 = b.addData(std::vector<std::uint32_t>{4000000000u}, 5125, "SCALAR");
  const std::string file = b.glb();  // the parsed views point into it
  auto parsed = parseGLB(file);
  ASSERT_TRUE(parsed);
  // Dereferences the result without testing it, so it is only for accessors that are expected to
  // read.
  auto values = [&](int i) { return readAccessor(parsed->bin, i, parsed->doc)->values; };
  EXPECT_EQ(values(colors), (std::vector<double>{255, 128, 0, 255}));
  EXPECT_EQ(values(pos), (std::vector<double>{32767, -32768, 1}));
  EXPECT_EQ(values(upos), (std::vector<double>{65535, 0, 7}));
  EXPECT_EQ(values(sb), (std::vector<double>{-128, 127}));
  EXPECT_EQ(values(u32), (std::vector<double>{4e9}));
  EXPECT_EQ(readAccessor(parsed->bin, colors, parsed->doc)->components, 4);

  // 16-bit positions through ReadGLB.
  b.mesh({prim(pos)});
  b.mesh({prim(upos)});
  auto r = ReadGLB(b.glb());
  ASSERT_FALSE(r);  // one vertex per primitive: no face
  EXPECT_EQ(r.error().msg, "le GLB ne contient aucun maillage");
}

TEST(ReadGLB, SixteenBitPositionsReadRaw) {
  Builder b;
  // 32767 would become 1.0 if 16-bit positions were normalized. The expected vertex keeps the
  // stored number.
  int pos = b.addData(std::vector<std::int16_t>{32767, 0, 0, 0, 1, 0, 0, 0, 1}, 5122, "VEC3");
  b.mesh({prim(pos)});
  auto r = ReadGLB(b.glb());
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->verts[0], (Vec3{32767, 0, 0}));
}

TEST(ReadGLB, SizeLimit) {
  // One accessor of 1,000,000 signed-byte vertices shared by several primitives.
  Builder b;
  // Signed bytes keep the input at 3 MB for a million vertices. Repeating the accessor multiplies
  // the output without enlarging the binary chunk, so the limit has to be applied to the merged
  // mesh and not to the file size.
  int pos = b.addData(std::vector<std::int8_t>(3'000'000, 1), 5120, "VEC3");
  b.mesh({prim(pos), prim(pos), prim(pos), prim(pos)});
  auto r = ReadGLB(b.glb());
  ASSERT_TRUE(r) << err(r);
  // 4,000,000 vertices are accepted. Each primitive gives 1,000,000 / 3 = 333,333 faces with one
  // vertex left over, and faces never join vertices of two primitives. The fifth copy added next
  // brings the total to 5,000,000, which is refused.
  EXPECT_EQ(r->verts.size(), 4'000'000u);
  EXPECT_EQ(r->faces.size(), 4u * 333'333u);
  b.mesh({prim(pos)});
  EXPECT_EQ(err(ReadGLB(b.glb())), "maillage trop grand");

  // The oversized primitive's own index errors come first.
  Builder c;
  int p2 = c.addData(std::vector<std::int8_t>(3'000'000, 1), 5120, "VEC3");
  // Valid indices go up to 999,999, so this one is just past the end. The fifth primitive
  // therefore breaks two rules at once, and the expected message fixes the order: its accessors
  // are read and its indices checked before the total size is.
  int bad = c.indices({0, 1, 1'000'000});
  c.mesh({prim(p2), prim(p2), prim(p2), prim(p2), prim(p2, bad)});
  EXPECT_EQ(err(ReadGLB(c.glb())), "indice hors du maillage");
  Builder d = c;
  d.doc["meshes"][0]["primitives"][4]["indices"] = 99;
  EXPECT_EQ(err(ReadGLB(d.glb())), "indices : accesseur inconnu");

  // Faces: 4,000,001 faces from an index accessor of signed bytes over 3 vertices.
  Builder e;
  int p3 = e.positions(someVerts(3));
  // 12,000,003 indices make 4,000,001 faces. Taking them modulo 3 keeps each one valid, and with
  // only 3 vertices the face count alone can trigger the refusal.
  std::vector<std::uint8_t> idx(12'000'003);
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<std::uint8_t>(i % 3);
  int i3 = e.addData(idx, 5121, "SCALAR");
  e.mesh({prim(p3, i3)});
  EXPECT_EQ(err(ReadGLB(e.glb())), "maillage trop grand");
  // ReadTextured applies no limit (here it finds no material).
  EXPECT_EQ(terr(ReadTextured(e.glb())), "le GLB ne contient aucun maillage texturé");
}

namespace {

// A textured primitive with n triangles on the image in view `image`.
Json texturedPrim(Builder& b, int tris, int material, std::uint32_t badIndex = 0) {
  // Triangles share no vertices, so n triangles give 3n vertices, 3n coordinate pairs and the
  // indices 0 to 3n - 1 in order. Tests use this to tell from the counts which primitive was
  // picked.
  std::vector<Vec3> vs;
  std::vector<float> uv;
  std::vector<std::uint32_t> idx;
  for (int t = 0; t < tris; ++t) {
    for (int k = 0; k < 3; ++k) {
      vs.push_back({double(t), double(k), 0});
      uv.push_back(0.25f * k);
      uv.push_back(0.5f);
      idx.push_back(static_cast<std::uint32_t>(3 * t + k));
    }
  }
  // 0 means "leave the indices alone", so this parameter cannot be used to write index 0. Only the
  // last index is replaced, and the vertices stay as they are.
  if (badIndex) idx.back() = badIndex;
  int p = b.positions(vs);
  int u = b.addData(uv, 5126, "VEC2");
  int i = b.indices(idx);
  return {{"attributes", {{"POSITION", p}, {"TEXCOORD_0", u}}}, {"indices", i}, {"material", material}};
}

// Materials: 0 with base colour (texture 0) and metallic-roughness (texture 1), 1 without
// a base-colour texture, 2 with base colour only.
void texturedMaterials(Builder& b) {
  // Plain marker text instead of real images: ReadTextured hands the bytes over without decoding
  // them, so a test can see which image it got by comparing strings.
  int img0 = b.addView("JPEGBYTES");
  int img1 = b.addView("MRBYTES");
  b.doc["images"] = {{{"bufferView", img0}, {"mimeType", "image/jpeg"}}, {{"bufferView", img1}}};
  // A material leads to its bytes in steps: texture index, then the texture's source, then the
  // image's bufferView. Tests break one of these links at a time.
  b.doc["textures"] = {{{"source", 0}}, {{"source", 1}}};
  b.doc["materials"] = {
      {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}, {"metallicRoughnessTexture", {{"index", 1}}}}}},
      {{"pbrMetallicRoughness", {{"baseColorFactor", {1, 0, 0, 1}}}}},
      {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}};
}

}  // namespace

TEST(ReadTextured, PicksTheLargestQualifyingPrimitive) {
  Builder b;
  texturedMaterials(b);
  // The 500-triangle primitive is the largest, but its material has no base-colour texture. Among
  // the other two, 120 beats 100. The winner uses material 2, which is why metalRough must be
  // empty.
  b.mesh({texturedPrim(b, 100, 0), texturedPrim(b, 120, 2), texturedPrim(b, 500, 1)});
  // Keep the GLB in a named string: the texture in the result points into it. Calling
  // ReadTextured(b.glb()) and using the texture afterwards would read freed memory.
  std::string g = b.glb();
  auto r = ReadTextured(g);
  ASSERT_TRUE(r) << terr(r);
  EXPECT_EQ(r->faces.size(), 120u);
  EXPECT_EQ(r->verts.size(), 360u);
  EXPECT_EQ(r->uv.size(), 360u);
  EXPECT_EQ(r->texture, "JPEGBYTES");
  EXPECT_TRUE(r->metalRough.empty());
  // Views into the input, not copies.
  EXPECT_GE(r->texture.data(), g.data());
  EXPECT_LT(r->texture.data(), g.data() + g.size());
  EXPECT_EQ(r->uv[1], (UV{0.25f, 0.5f}));
  EXPECT_EQ(r->faces[119], (Face{357, 358, 359}));

  Builder tie;
  texturedMaterials(tie);
  // Equal sizes, in two separate meshes. Only material 0 has a metallic-roughness image, so
  // finding "MRBYTES" identifies the first primitive; a later one must be strictly larger to
  // replace it.
  tie.mesh({texturedPrim(tie, 100, 0)});
  tie.mesh({texturedPrim(tie, 100, 2)});
  std::string gt = tie.glb();
  r = ReadTextured(gt);
  ASSERT_TRUE(r) << terr(r);
  EXPECT_EQ(r->metalRough, "MRBYTES");  // the first one: material 0
}

TEST(ReadTextured, SkipsWhatDoesNotQualify) {
  Builder b;
  texturedMaterials(b);
  // Largest one has a bad index: skipped (ReadGLB fails on it).
  b.mesh({texturedPrim(b, 10, 0), texturedPrim(b, 50, 0, 150)});
  std::string g = b.glb();
  auto r = ReadTextured(g);
  ASSERT_TRUE(r) << terr(r);
  EXPECT_EQ(r->faces.size(), 10u);
  EXPECT_EQ(err(ReadGLB(g)), "indice hors du maillage");

  Builder none;
  texturedMaterials(none);
  none.mesh({texturedPrim(none, 10, 1)});
  EXPECT_EQ(terr(ReadTextured(none.glb())), "le GLB ne contient aucun maillage texturé");

  // Unresolvable image: the texture's source is missing.
  Builder nosrc;
  texturedMaterials(nosrc);
  // Without a source the base-colour texture leads to no image. That image is required, so the
  // primitive does not qualify, and it was the only one.
  nosrc.doc["textures"][0].erase("source");
  nosrc.mesh({texturedPrim(nosrc, 10, 0)});
  EXPECT_EQ(terr(ReadTextured(nosrc.glb())), "le GLB ne contient aucun maillage texturé");

  // Unresolvable metallic-roughness image: left empty.
  Builder nomr;
  texturedMaterials(nomr);
  // The metallic-roughness image is optional, so a broken link to it costs only that image and the
  // primitive is still returned.
  nomr.doc["images"][1]["bufferView"] = 999;
  nomr.mesh({texturedPrim(nomr, 10, 0)});
  std::string gm = nomr.glb();
  r = ReadTextured(gm);
  ASSERT_TRUE(r) << terr(r);
  EXPECT_TRUE(r->metalRough.empty());
  EXPECT_EQ(r->texture, "JPEGBYTES");

  // Texture coordinates of another count.
  Builder uvc;
  texturedMaterials(uvc);
  Json p = texturedPrim(uvc, 10, 0);
  // The position accessor has the same 30 elements as the vertices, so it is the three components
  // per element that rule the primitive out.
  p["attributes"]["TEXCOORD_0"] = p["attributes"]["POSITION"];  // VEC3, not VEC2
  uvc.mesh({p});
  EXPECT_EQ(terr(ReadTextured(uvc.glb())), "le GLB ne contient aucun maillage texturé");

  // Non-indexed primitives never qualify.
  Builder ni;
  texturedMaterials(ni);
  Json q = texturedPrim(ni, 10, 0);
  // ReadGLB accepts primitives without indices and numbers the vertices itself; ReadTextured does
  // not.
  q.erase("indices");
  ni.mesh({q});
  EXPECT_EQ(terr(ReadTextured(ni.glb())), "le GLB ne contient aucun maillage texturé");
}

// --- writing --------------------------------------------------------------------------

namespace {

Mesh smallMesh() {
  Mesh m;
  // A closed tetrahedron with its faces wound outwards. The first colour lies outside 0..1 on
  // purpose, so that ColourRounding can check the clamping.
  m.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  m.faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
  m.normals = VertexNormals(m.verts, m.faces);
  m.colors = {{-0.2, 1.3, 0.5}, {0, 0, 0}, {1, 1, 1}, {0.25, 0.75, 0.1}};
  return m;
}

// Reads a 32-bit word in the machine's byte order; memcpy avoids an unaligned access. There is no
// bounds check, so at + 4 must not exceed the size. In a GLB, 4 is the version, 8 the total length
// and 12 the length of the JSON chunk.
std::uint32_t word(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

}  // namespace

TEST(WriteGLB, ExactUntexturedJSON) {
  Mesh m;
  m.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  m.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  m.colors = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  m.faces = {{0, 1, 2}};
  m.name = "a<b>&\"c\"";
  std::string g = WriteGLB(m);
  std::string j = jsonChunk(g);
  while (!j.empty() && j.back() == ' ') j.pop_back();
  // Compares text, not parsed JSON, so key order and number forms count: in a buffer view
  // byteOffset comes before byteLength. The views follow each other without gaps: 3 vertices take
  // 36 bytes of positions, 36 of normals and 12 of RGBA colours, then 12 of indices, giving
  // offsets 0, 36, 72 and 84 and a total of 96.
  EXPECT_EQ(j,
            R"({"accessors":[{"bufferView":0,"componentType":5126,"count":3,"max":[1,1,0],"min":[0,0,0],"type":"VEC3"},)"
            R"({"bufferView":1,"componentType":5126,"count":3,"type":"VEC3"},)"
            R"({"bufferView":2,"componentType":5121,"count":3,"normalized":true,"type":"VEC4"},)"
            R"({"bufferView":3,"componentType":5125,"count":3,"type":"SCALAR"}],)"
            R"("asset":{"generator":"Brisvane","version":"2.0"},)"
            R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36,"target":34962},)"
            R"({"buffer":0,"byteOffset":36,"byteLength":36,"target":34962},)"
            R"({"buffer":0,"byteOffset":72,"byteLength":12,"target":34962},)"
            R"({"buffer":0,"byteOffset":84,"byteLength":12,"target":34963}],)"
            R"("buffers":[{"byteLength":96}],)"
            R"("materials":[{"name":"couleurs","pbrMetallicRoughness":{"baseColorFactor":[1,1,1,1],"metallicFactor":0,"roughnessFactor":0.85}}],)"
            R"("meshes":[{"name":"a\u003cb\u003e\u0026\"c\"","primitives":[{"attributes":{"COLOR_0":2,"NORMAL":1,"POSITION":0},"indices":3,"material":0}]}],)"
            R"("nodes":[{"mesh":0,"name":"a\u003cb\u003e\u0026\"c\""}],"scene":0,"scenes":[{"nodes":[0]}]})");
  EXPECT_EQ(g.size(), word(g, 8));
  EXPECT_EQ(word(g, 4), 2u);
  saveForValidator("write_exact_untextured", g);
}

TEST(WriteGLB, DefaultNameAndNumberForms) {
  Mesh m = smallMesh();
  // The values are spread so that each bound comes from a known vertex: this one gives the y
  // maximum and the z minimum, the next one the x maximum, the y minimum and the z maximum.
  m.verts[1] = {1e-7, 0.1, -2.5};
  m.verts[2] = {1e30, -1e-8, 3};
  std::string g = WriteGLB(m);
  Json j = jsonOf(g);
  EXPECT_EQ(j["meshes"][0]["name"], "objet");
  EXPECT_EQ(j["nodes"][0]["name"], "objet");
  std::string text = jsonChunk(g);
  // Narrowed to 32-bit floats, written in the shortest form that reads back.
  EXPECT_NE(text.find(R"("max":[1.0000000150474662e+30,0.10000000149011612,3])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("min":[0,-9.99999993922529e-9,-2.5])"), std::string::npos) << text;
  // The bounds must be those of the stored floats. Written as the double 0.1, the maximum would be
  // slightly below the stored value, and the vertex would fall outside its own bounds.
  EXPECT_EQ(j["accessors"][0]["max"][1].get<double>(), double(float(0.1)));
  Mesh n = smallMesh();
  n.verts[0] = {0.1, 1e-7, 123456.789};
  text = jsonChunk(WriteGLB(n));
  EXPECT_NE(text.find(R"("max":[1,1,123456.7890625])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("min":[0,0,0])"), std::string::npos) << text;
  // With a single vertex the maximum is that vertex, which puts three small numbers in one string.
  // 1e-6 as a float is just below one millionth, hence the 9.99…e-7. Exponents are written without
  // a leading zero.
  n.verts = {{0.1, 1e-7, 1e-6}};
  n.faces = {{0, 0, 0}};
  text = jsonChunk(WriteGLB(n));
  EXPECT_NE(text.find(R"("max":[0.10000000149011612,1.0000000116860974e-7,9.999999974752427e-7])"), std::string::npos) << text;
  saveForValidator("write_number_forms", WriteGLB(m));
}

TEST(WriteGLB, ColourRounding) {
  Mesh m = smallMesh();
  std::string g = WriteGLB(m);
  Json j = jsonOf(g);
  // Skips the 12-byte file header and the 8-byte JSON chunk header (20), then the JSON with its
  // padding, then the 8-byte BIN chunk header.
  std::size_t binStart = 20 + word(g, 12) + 8;
  std::size_t off = binStart + j["bufferViews"][2]["byteOffset"].get<std::size_t>();
  // Colours take 4 bytes per vertex, so i is 4 × vertex + channel: 12 to 14 are the red, green and
  // blue of vertex 3.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(g[off + i]); };
  EXPECT_EQ(byte(0), 0);    // -0.2
  EXPECT_EQ(byte(1), 255);  // 1.3
  EXPECT_EQ(byte(2), 128);  // 0.5: 127.5 rounded away from zero
  EXPECT_EQ(byte(3), 255);  // alpha
  EXPECT_EQ(byte(12), 64);  // 0.25 → 63.75
  EXPECT_EQ(byte(13), 191); // 0.75 → 191.25
  EXPECT_EQ(byte(14), 26);  // 0.1 → 25.5
  saveForValidator("write_colours", g);
}

TEST(WriteGLB, UntexturedWhenUVOrTextureMissing) {
  for (int variant = 0; variant < 3; ++variant) {
    Mesh m = smallMesh();
    // Set in each variant to show that a metallic-roughness image alone is not enough: the
    // textured form needs both the coordinates and the base texture, and without them this image
    // is left out too.
    m.metalRough = "MR";
    if (variant == 0) m.uv = {{0, 0}, {1, 0}};         // another count
    if (variant == 1) m.uv.assign(4, UV{0.5f, 0.5f});  // no texture
    if (variant == 2) m.texture = "JPEG";               // no UV
    std::string g = WriteGLB(m);
    Json j = jsonOf(g);
    EXPECT_EQ(j["accessors"].size(), 4u);
    EXPECT_EQ(j["bufferViews"].size(), 4u);
    EXPECT_FALSE(j.contains("images"));
    EXPECT_FALSE(j.contains("samplers"));
    EXPECT_FALSE(j.contains("textures"));
    EXPECT_EQ(j["materials"][0]["pbrMetallicRoughness"]["roughnessFactor"].get<double>(), 0.85);
    EXPECT_FALSE(j["meshes"][0]["primitives"][0]["attributes"].contains("TEXCOORD_0"));
    saveForValidator("write_untextured_" + std::to_string(variant), g);
  }
}

namespace {
// A minimal baseline JPEG (1×1 grey), so the validator can read the images.
std::string tinyJPEG() {
  static const unsigned char b[] = {
      0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
      0x00, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0x08, 0x06, 0x06, 0x07, 0x06, 0x05, 0x08, 0x07, 0x07, 0x07, 0x09, 0x09, 0x08,
      0x0A, 0x0C, 0x14, 0x0D, 0x0C, 0x0B, 0x0B, 0x0C, 0x19, 0x12, 0x13, 0x0F, 0x14, 0x1D, 0x1A, 0x1F, 0x1E, 0x1D, 0x1A,
      0x1C, 0x1C, 0x20, 0x24, 0x2E, 0x27, 0x20, 0x22, 0x2C, 0x23, 0x1C, 0x1C, 0x28, 0x37, 0x29, 0x2C, 0x30, 0x31, 0x34,
      0x34, 0x34, 0x1F, 0x27, 0x39, 0x3D, 0x38, 0x32, 0x3C, 0x2E, 0x33, 0x34, 0x32, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00,
      0x01, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xC4, 0x00, 0x1F, 0x00, 0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01,
      0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
      0x0A, 0x0B, 0xFF, 0xC4, 0x00, 0xB5, 0x10, 0x00, 0x02, 0x01, 0x03, 0x03, 0x02, 0x04, 0x03, 0x05, 0x05, 0x04, 0x04,
      0x00, 0x00, 0x01, 0x7D, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
      0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33,
      0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36,
      0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
      0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83, 0x84,
      0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5,
      0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6,
      0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6,
      0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFF, 0xDA, 0x00, 0x08, 0x01,
      0x01, 0x00, 0x00, 0x3F, 0x00, 0xFB, 0xD3, 0x28, 0xA0, 0x0F, 0xFF, 0xD9};
  // The length is passed explicitly because the data contains zero bytes: building the string from
  // the pointer alone would stop at the first one.
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}
}  // namespace

TEST(WriteGLB, TexturedLayout) {
  for (bool withMR : {false, true}) {
    Mesh m = smallMesh();
    m.uv = {{0, 0}, {1, 0}, {0, 1}, {0.5f, 0.25f}};
    m.texture = tinyJPEG();
    m.texture += "x";  // odd length: padding after the image
    if (withMR) m.metalRough = tinyJPEG();
    std::string g = WriteGLB(m);
    Json j = jsonOf(g);
    // The coordinates come after the indices, as accessor 4, so accessors 0 to 3 keep the numbers
    // they have in the untextured layout.
    ASSERT_EQ(j["accessors"].size(), 5u);
    EXPECT_EQ(j["accessors"][4], Json::parse(R"({"bufferView":4,"componentType":5126,"count":4,"type":"VEC2"})"));
    // Five views for the geometry, then one per image. Image views have no target, since they are
    // not vertex or index data.
    ASSERT_EQ(j["bufferViews"].size(), withMR ? 7u : 6u);
    EXPECT_FALSE(j["bufferViews"][5].contains("target"));
    // The view records the image's real size, without the padding that follows it. This is what
    // lets ReadTextured return exactly the same bytes further down.
    EXPECT_EQ(j["bufferViews"][5]["byteLength"], m.texture.size());
    EXPECT_EQ(j["images"].size(), withMR ? 2u : 1u);
    EXPECT_EQ(j["textures"].size(), withMR ? 2u : 1u);
    EXPECT_EQ(j["samplers"][0], Json::parse(R"({"magFilter":9729,"minFilter":9987,"wrapS":33071,"wrapT":33071})"));
    auto pbr = j["materials"][0]["pbrMetallicRoughness"];
    EXPECT_EQ(pbr["baseColorTexture"]["index"], 0);
    EXPECT_EQ(pbr.contains("metallicRoughnessTexture"), withMR);
    // In glTF the factor multiplies the texture's value. With a metallic-roughness image it must
    // be 1 for the image to apply unchanged; 0.85 is only the value used without one.
    EXPECT_EQ(pbr["roughnessFactor"].get<double>(), withMR ? 1.0 : 0.85);
    EXPECT_EQ(j["meshes"][0]["primitives"][0]["attributes"]["TEXCOORD_0"], 4);
    for (auto& v : j["bufferViews"]) EXPECT_EQ(v["byteOffset"].get<std::size_t>() % 4, 0u);
    EXPECT_EQ(j["buffers"][0]["byteLength"].get<std::size_t>() % 4, 0u);
    EXPECT_EQ(g.size(), word(g, 8));
    // Key order of the bufferViews and of the whole text.
    std::string text = jsonChunk(g);
    EXPECT_NE(text.find(R"({"buffer":0,"byteOffset":)"), std::string::npos);
    EXPECT_LT(text.find("\"images\""), text.find("\"materials\""));
    EXPECT_LT(text.find("\"samplers\""), text.find("\"scene\""));
    EXPECT_LT(text.find("\"scenes\""), text.find("\"textures\""));

    auto t = ReadTextured(g);
    ASSERT_TRUE(t) << terr(t);
    EXPECT_EQ(t->texture, m.texture);
    EXPECT_EQ(t->metalRough, withMR ? m.metalRough : std::string());
    // Coordinates are already floats in the mesh, so they come back exactly, unlike positions,
    // which are narrowed.
    EXPECT_EQ(t->uv, m.uv);
    EXPECT_EQ(t->faces, m.faces);
    saveForValidator(withMR ? "write_textured_mr" : "write_textured", g);
  }
}

TEST(WriteGLB, PaddingAndLengths) {
  // Find a name giving a JSON text of exactly 1,001 bytes.
  Mesh m = smallMesh();
  bool found = false;
  // The name is written twice, for the mesh and for the node, so each extra character adds 2 bytes
  // and the parity of the length never changes. If an edit to the writer alters the rest of the
  // JSON by an odd number of bytes, 1,001 is never reached and found stays false.
  for (int len = 1; len < 200 && !found; ++len) {
    m.name = std::string(static_cast<std::size_t>(len), 'n');
    std::string g = WriteGLB(m);
    std::string j = jsonChunk(g);
    std::size_t end = j.find_last_not_of(' ') + 1;
    if (end != 1001) continue;
    found = true;
    // 1,001 is one past a multiple of 4, the case that needs the most padding: 3 spaces, up to
    // 1,004. The chunk length includes them.
    EXPECT_EQ(j.size(), 1004u);
    EXPECT_EQ(j.substr(1001), "   ");
    EXPECT_EQ(word(g, 12), 1004u);
    EXPECT_EQ(word(g, 8), g.size());
    // 28 is the 12-byte file header plus two chunk headers of 8. The BIN header starts at 20 +
    // 1004, with its length first and its type 4 bytes later.
    EXPECT_EQ(word(g, 8), 28 + 1004 + word(g, 20 + 1004));
    EXPECT_EQ(word(g, 20 + 1004 + 4), 0x004E4942u);
    Json doc = Json::parse(j);
    for (auto& v : doc["bufferViews"]) EXPECT_EQ(v["byteOffset"].get<std::size_t>() % 4, 0u);
    EXPECT_EQ(doc["buffers"][0]["byteLength"].get<std::size_t>(), word(g, 20 + 1004));
    saveForValidator("write_padding_1001", g);
  }
  EXPECT_TRUE(found);
}

TEST(WriteGLB, RoundTrip) {
  Mesh m;
  for (int i = 0; i < 50; ++i) m.verts.push_back({std::sin(i) * 1.1, std::cos(i * 0.7) / 3, i * 0.013});
  // A strip over 50 vertices: i runs from 0 to 47, giving 48 faces.
  for (Index i = 0; i + 2 < 50; ++i) m.faces.push_back({i, i + 1, i + 2});
  m.normals = VertexNormals(m.verts, m.faces);
  m.colors.assign(m.verts.size(), Vec3{0.2, 0.4, 0.6});
  m.name = "forme";
  std::string g = WriteGLB(m);
  auto r = ReadGLB(g);
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->faces, m.faces);
  ASSERT_EQ(r->verts.size(), m.verts.size());
  for (std::size_t i = 0; i < m.verts.size(); ++i) {
    // Positions are stored as 32-bit floats, so the expected value is the double narrowed and
    // widened again. Comparing with the original would fail for a value such as 0.013.
    EXPECT_EQ(r->verts[i].x, double(float(m.verts[i].x)));
    EXPECT_EQ(r->verts[i].y, double(float(m.verts[i].y)));
    EXPECT_EQ(r->verts[i].z, double(float(m.verts[i].z)));
  }
  // The bounds equal the stored data.
  Json j = jsonOf(g);
  Box b = bounds(r->verts);
  EXPECT_EQ(j["accessors"][0]["min"][0].get<double>(), b.min.x);
  EXPECT_EQ(j["accessors"][0]["max"][2].get<double>(), b.max.z);
  saveForValidator("write_round_trip", g);
}

TEST(WriteGLB, NeverWritesNonFiniteNumbers) {
  // With no vertex there is nothing to take a minimum of. The bounds must come out as zeros,
  // because JSON has no way to write an infinity or a NaN.
  Mesh empty;
  std::string g = WriteGLB(empty);
  Json j = jsonOf(g);  // parses: valid JSON
  EXPECT_EQ(j["accessors"][0]["min"], Json::parse("[0,0,0]"));
  EXPECT_EQ(g.size(), word(g, 8));

  Mesh odd = smallMesh();
  // 1e300 fits a double but not a float, and narrowing it would give infinity. The writer is
  // expected to stop at the largest finite float, and at the lowest one for -1e300. The NaN must
  // not reach the x minimum, which stays 0.
  odd.verts[0] = {std::nan(""), 1e300, -1e300};
  odd.colors[0] = {std::nan(""), std::numeric_limits<double>::infinity(), -1};
  j = jsonOf(WriteGLB(odd));
  EXPECT_EQ(j["accessors"][0]["max"][1].get<double>(), double(std::numeric_limits<float>::max()));
  EXPECT_EQ(j["accessors"][0]["min"][2].get<double>(), double(std::numeric_limits<float>::lowest()));
  EXPECT_EQ(j["accessors"][0]["min"][0].get<double>(), 0.0);
}

TEST(Vec3, Operations) {
  Vec3 a{1, 2, 3}, b{4, 5, 6};
  EXPECT_EQ(a.Add(b), (Vec3{5, 7, 9}));
  EXPECT_EQ(a.Sub(b), (Vec3{-3, -3, -3}));
  EXPECT_EQ(a.Scale(2), (Vec3{2, 4, 6}));
  EXPECT_EQ(a.Dot(b), 32);
  EXPECT_EQ(a.Cross(b), (Vec3{-3, 6, -3}));
  EXPECT_EQ((Vec3{3, 4, 0}).Len(), 5);
  // The rows are given first: the x result is (0, -1, 0) · (1, 2, 3) = -2. If they were taken as
  // columns, Apply would give (2, -1, 6), so the test also fixes the layout.
  Mat3 m{{{{0, -1, 0}, {1, 0, 0}, {0, 0, 2}}}};
  EXPECT_EQ(m.Apply(a), (Vec3{-2, 1, 6}));
  EXPECT_EQ(componentSize(5126), 4);
  // 0 stands for a type that is not supported. These are the same component type and element type
  // that readAccessor refuses in the Errors test above.
  EXPECT_EQ(componentSize(5124), 0);
  EXPECT_EQ(elementComponents("MAT4"), 0);
}
