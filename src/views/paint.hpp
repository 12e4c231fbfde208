#pragma once
// Depth sheets and the repaint bake: an object rendered as six grey depth views in a 3 × 2
// grid of square cells (the geometry of each view kept), and the bake of a repainted sheet
// back onto the mesh as a texture, with a transparent thumbnail of the front cell.
#include <array>
#include <string>
#include <vector>

#include "imgx/image.hpp"
#include "masks/mask.hpp"
#include "mesh/glb.hpp"
#include "support/cancel.hpp"

namespace brisvane::views {

using mesh::Face;
using mesh::Vec3;

struct Basis {
  Vec3 R;  // right
  Vec3 U;  // up
  Vec3 D;  // toward the viewer
};

// Yaw 0, pitch 0 gives x, y, +z. Angles in degrees.
Basis viewBasis(double yaw, double pitch);

struct SheetView {
  std::vector<double> PX, PY;     // per mesh vertex, sheet pixels
  std::vector<std::uint8_t> Vis;  // per mesh vertex
  Vec3 D;                         // unit direction toward this cell's viewer
};

// The sheet's cells in order (top row left to right, then the bottom row).
struct SheetAngle {
  double yaw, pitch, weight;  // weight: the face weight of the bake
};
inline constexpr std::array<SheetAngle, 6> kSheetViews{{
    {0, 15, 1.0}, {90, 15, 1.0}, {180, 15, 1.0}, {270, 15, 1.0}, {0, 89.9, 0.85}, {45, 40, 0.9}}};

struct Sheet {
  imgx::Image picture;  // 3c × 2c, opaque; grey 51…255 where a cell shows the object
  masks::Mask mask;     // 3c × 2c, set where a cell shows the object
  std::array<SheetView, 6> views;
  int cell = 0;
};

// Once tok has ended the cells left stay black (the caller asks the token).
Sheet DepthSheet(const std::vector<Vec3>& verts, const std::vector<Face>& faces, int cell,
                 const support::Token& tok = {});

// The mesh textured from the repainted sheet (any size with the sheet's 3 : 2 proportions);
// the texture is at most maxWidth + 8 pixels wide. The name is left to the caller. An empty
// mesh once tok has ended.
mesh::Mesh Bake(const std::vector<Vec3>& verts, const std::vector<Face>& faces, const imgx::Image& painted,
                int maxWidth, const Sheet& sheet, const support::Token& tok = {});

// 256 × 256 PNG of the repainted front cell, transparent outside the object.
std::string FrontThumb(const imgx::Image& painted, const Sheet& sheet);

}  // namespace brisvane::views
