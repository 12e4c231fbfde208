// The real GLB files of tests/fixtures/gltf (see its README): reading, the repair
// chain, and writing back (the written files go to the glTF validator in CI).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "helpers.hpp"
#include "mesh/visible.hpp"

using namespace meshtest;

namespace {

// Built on the BRISVANE_SOURCE_DIR macro, so nothing here looks at the current directory.
std::filesystem::path fixtureDir() {
  return std::filesystem::path(BRISVANE_SOURCE_DIR) / "tests" / "fixtures" / "gltf";
}

// Binary mode keeps the bytes free of newline translation. A file that cannot be opened gives an
// empty string and no error, so a caller that needs to tell the two apart has to check for it.
std::string fixture(const std::string& name) {
  std::ifstream in(fixtureDir() / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Expect {
  const char* file;
  std::size_t verts, faces;
  std::size_t weld;  // distinct positions after Weld, 0: not checked
};

}  // namespace

class Fixtures : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing fixture directory is
  // reported once, with its path; box.glb stands in for the whole set.
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(fixtureDir() / "box.glb")) << fixtureDir(); }
};

TEST_F(Fixtures, CountsMatchTheREADME) {
  // The box has 4 vertices for each of its 6 sides, 24 in all, which Weld reduces to the 8
  // corners. The fox shares no vertex between triangles: 576 × 3 = 1728.
  const Expect all[] = {
      {"box.glb", 24, 12, 8},
      {"box_interleaved.glb", 24, 12, 8},
      {"orientation.glb", 1048, 524, 0},
      {"negative_scale.glb", 2032, 3884, 0},
      {"fox.glb", 1728, 576, 290},
      {"transmission.glb", 66902, 128775, 0},
      {"vase_flowers.glb", 5989, 10218, 0},
      {"spheres.glb", 528291, 1040409, 0},
      {"aniso_strength.glb", 53311, 97240, 0},
  };
  for (const Expect& e : all) {
    std::string bytes = fixture(e.file);
    ASSERT_FALSE(bytes.empty()) << e.file;
    auto r = ReadGLB(bytes);
    ASSERT_TRUE(r) << e.file << ": " << r.error().msg;
    EXPECT_EQ(r->verts.size(), e.verts) << e.file;
    EXPECT_EQ(r->faces.size(), e.faces) << e.file;
    if (e.weld) {
      EXPECT_EQ(Weld(r->verts, r->faces).verts.size(), e.weld) << e.file;
    }
  }
}

TEST_F(Fixtures, CompressedGeometryIsRefusedCleanly) {
  auto d = ReadGLB(fixture("box_draco.glb"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().msg, "positions : accesseur non pris en charge");
  auto m = ReadGLB(fixture("box_meshopt.glb"));
  ASSERT_FALSE(m);
  // The reader may meet the compressed data in either accessor first, so both prefixes are
  // accepted.
  EXPECT_TRUE(m.error().msg.starts_with("positions : ") || m.error().msg.starts_with("indices : ")) << m.error().msg;
  EXPECT_FALSE(ReadTextured(fixture("box_draco.glb")));
  EXPECT_FALSE(ReadTextured(fixture("box_meshopt.glb")));
}

TEST_F(Fixtures, Textured) {
  struct T {
    const char* file;
    bool ok;
    std::size_t mr;  // metallic-roughness bytes
  } all[] = {{"box.glb", false, 0}, {"fox.glb", false, 0},  // fox is not indexed
             {"negative_scale.glb", true, 0}, {"transmission.glb", true, 0},
             {"vase_flowers.glb", true, 213840}, {"aniso_strength.glb", true, 0}};
  for (const T& t : all) {
    // Needs a name: the texture views in r point into this string, which has to outlive them.
    std::string bytes = fixture(t.file);
    auto r = ReadTextured(bytes);
    ASSERT_EQ(bool(r), t.ok) << t.file;
    if (!r) {
      EXPECT_EQ(r.error().msg, "le GLB ne contient aucun maillage texturé");
      continue;
    }
    EXPECT_EQ(r->uv.size(), r->verts.size()) << t.file;
    EXPECT_GT(r->faces.size(), 0u);
    EXPECT_GT(r->texture.size(), 8u);
    EXPECT_EQ(r->metalRough.size(), t.mr) << t.file;
    for (const Face& f : r->faces)
      for (int k = 0; k < 3; ++k) ASSERT_LT(f.v[k], static_cast<int>(r->verts.size()));
    // Views into the file's bytes.
    EXPECT_GE(r->texture.data(), bytes.data());
    // The image may be the last thing in the file, so its end may equal the end of the buffer.
    EXPECT_LE(r->texture.data() + r->texture.size(), bytes.data() + bytes.size());
  }
  const std::string vase = fixture("vase_flowers.glb");  // the views point into it
  auto v = ReadTextured(vase);
  ASSERT_TRUE(v);
  // PNG base colour (alpha), JPEG metallic-roughness.
  EXPECT_EQ(v->texture.substr(1, 3), "PNG");
  // Where char is signed, 0xFF reads as -1 and would not compare equal without the cast.
  EXPECT_EQ(static_cast<unsigned char>(v->metalRough[0]), 0xFF);
}

TEST_F(Fixtures, RepairChainAndWriteBack) {
  for (const char* name : {"box.glb", "box_interleaved.glb", "orientation.glb", "negative_scale.glb", "fox.glb",
                           "vase_flowers.glb", "transmission.glb", "aniso_strength.glb", "spheres.glb"}) {
    auto r = ReadGLB(fixture(name));
    ASSERT_TRUE(r) << name;
    Geometry g{r->verts, CleanFaces(r->faces)};
    g.faces = StripPlates(g.verts, g.faces);
    // A part stays if it has at least 2 % of the largest part's faces: beside 1000 faces, 20 stay
    // and 19 go. A part of fewer than 8 faces goes even when it is alone.
    g = KeepMainParts(g.verts, g.faces, 0.02);
    g = Weld(g.verts, g.faces);
    g.faces = StripSkirt(g.verts, g.faces);
    // Run again because welding joins parts and stripping the skirt can cut pieces loose.
    g = KeepMainParts(g.verts, g.faces, 0.02);
    g = Decimate(g.verts, g.faces, 4000);
    g = KeepMainParts(g.verts, g.faces, 0.02);
    // KeepMainParts can drop every face of a small mesh. The bounds of no vertices are infinite,
    // so the checks below would fail.
    if (g.faces.empty()) continue;
    // Has to come before VertexNormals, which takes its directions from the winding.
    orientOutward(g.verts, g.faces);
    normalize(g.verts);
    // Decimate returns its coarsest grid, 16, even when that misses the target, so the limit is
    // worth checking.
    EXPECT_LE(g.faces.size(), 4000u) << name;
    Box b = bounds(g.verts);
    // The wider of x and z becomes 1 and height follows the same scale: a 2 × 6 × 1 box ends up 3
    // high.
    EXPECT_NEAR(std::max(b.max.x - b.min.x, b.max.z - b.min.z), 1, 1e-9) << name;
    EXPECT_EQ(b.min.y, 0) << name;
    Mesh m;
    m.normals = VertexNormals(g.verts, g.faces);
    m.colors.assign(g.verts.size(), Vec3{0.8, 0.5, 0.2});
    m.verts = g.verts;
    m.faces = g.faces;
    m.name = std::string("fixture ") + name;
    std::string out = WriteGLB(m);
    auto back = ReadGLB(out);
    ASSERT_TRUE(back) << name;
    // Compares indices in order, so a reordered face or a changed winding fails too.
    EXPECT_EQ(back->faces, m.faces);
    saveForValidator(std::string("fixture_") + std::filesystem::path(name).stem().string(), out);
  }
}

TEST_F(Fixtures, TexturedRoundTrip) {
  std::string bytes = fixture("vase_flowers.glb");
  auto t = ReadTextured(bytes);
  ASSERT_TRUE(t);
  Mesh m;
  m.verts = t->verts;
  m.faces = t->faces;
  m.uv = t->uv;
  m.normals = VertexNormals(m.verts, m.faces);
  m.colors.assign(m.verts.size(), Vec3{1, 1, 1});
  // Copied into a string of its own, since t only holds views into bytes. The base colour of this
  // file is a PNG, hence the other image.
  m.texture = std::string(t->metalRough);  // a JPEG, as the writer announces
  m.metalRough = std::string(t->metalRough);
  std::string out = WriteGLB(m);
  auto back = ReadTextured(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->faces, m.faces);
  // No tolerance: the coordinates have to come back exactly as read.
  EXPECT_EQ(back->uv, m.uv);
  EXPECT_EQ(back->texture, m.texture);
  EXPECT_EQ(back->metalRough, m.metalRough);
  saveForValidator("fixture_vase_textured", out);
}

TEST_F(Fixtures, VisibilityOnARealShape) {
  auto r = ReadGLB(fixture("negative_scale.glb"));
  ASSERT_TRUE(r);
  Geometry g = Weld(r->verts, r->faces);
  KeepVisibleResult k = KeepVisible(g.verts, g.faces);
  // Each input face is either kept or counted as removed.
  EXPECT_EQ(k.faces.size() + k.removed, g.faces.size());
  // Kept faces still index g.verts, as the result is not renumbered.
  for (const Face& f : k.faces)
    for (int c = 0; c < 3; ++c) ASSERT_LT(f.v[c], static_cast<int>(g.verts.size()));
}

// Inputs that once broke the reader (tests/fixtures/fuzz) are refused with the reader's
// message, never thrown through it.
TEST(FuzzFindings, RefusedWithAnError) {
  auto dir = std::filesystem::path(BRISVANE_SOURCE_DIR) / "tests" / "fixtures" / "fuzz";
  // Without this check a missing file would be read as empty input.
  ASSERT_TRUE(std::filesystem::exists(dir / "glb-number-overflow.glb")) << dir;
  for (const char* name : {"glb-number-overflow.glb"}) {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto mesh = brisvane::mesh::ReadGLB(ss.str());
    ASSERT_FALSE(mesh) << name;
    // Matches only part of the message, leaving room for details around it.
    EXPECT_NE(mesh.error().msg.find("JSON du GLB illisible"), std::string::npos) << mesh.error().msg;
    EXPECT_FALSE(brisvane::mesh::ReadTextured(ss.str())) << name;
  }
}
