/*
 * Checks that compact drops vertices no face uses, numbers the rest in the order the faces first
 * mention them and keeps the UVs in step.
 */
#include <gtest/gtest.h>

#include "mesh/textured.hpp"

namespace {

using namespace brisvane::mesh;

TEST(CompactTextured, RenumbersInOrderOfFirstUseWithUVs) {
  Textured t;
  t.verts = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}};
  t.uv = {{0.0f, 0.5f}, {0.1f, 0.5f}, {0.2f, 0.5f}, {0.3f, 0.5f}, {0.4f, 0.5f}, {0.5f, 0.5f}};
  t.faces = {Face{4, 2, 5}, Face{2, 0, 4}};
  t.texture = "base colour bytes";
  t.metalRough = "mr bytes";
  const Textured c = compact(t);
  // The faces read 4, 2, 5, 2, 0, 4, so old 4, 2, 5, 0 become 0, 1, 2, 3.
  EXPECT_EQ(c.verts, (std::vector<Vec3>{{4, 0, 0}, {2, 0, 0}, {5, 0, 0}, {0, 0, 0}}));
  EXPECT_EQ(c.uv, (std::vector<UV>{{0.4f, 0.5f}, {0.2f, 0.5f}, {0.5f, 0.5f}, {0.0f, 0.5f}}));
  EXPECT_EQ(c.faces, (std::vector<Face>{Face{0, 1, 2}, Face{1, 3, 0}}));
  // Equal pointers: the result refers to the same texture bytes.
  EXPECT_EQ(c.texture.data(), t.texture.data());
  EXPECT_EQ(c.metalRough.data(), t.metalRough.data());

  t.faces.clear();
  const Textured none = compact(t);
  EXPECT_TRUE(none.verts.empty());
  EXPECT_TRUE(none.uv.empty());
}

}  // namespace
