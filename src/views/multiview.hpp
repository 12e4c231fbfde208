#pragma once
// Multi-view baking: fitted pictures of an object become ImageViews; each face goes to the
// view that sees it most squarely, the views are evened out in colour (levelViews), packed
// into an atlas (layout) and the faces get UVs into their view's tile. Faces no view sees
// take vertex colours spread from their neighbours.
#include <array>
#include <cstdint>
#include <vector>

#include "imgx/image.hpp"
#include "masks/mask.hpp"
#include "mesh/glb.hpp"
#include "support/cancel.hpp"
#include "views/camera.hpp"
#include "views/color.hpp"

namespace brisvane::views {

struct ImageView {
  ColorBuffer Col;                 // W × H, three floats per pixel, sRGB 0…255
  int W = 0, H = 0;
  std::vector<double> PX, PY;      // per mesh vertex: where it projects, pixels
  std::vector<std::uint8_t> Vis;   // per mesh vertex: seen by this view
  std::vector<Vec3> To;            // per mesh vertex: unit direction toward the eye
  double Weight = 1;               // the main picture has 1
};

struct Tile {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Tile&, const Tile&) = default;
};

struct WeldedMesh {
  std::vector<Index> map;           // mesh vertex → welded vertex
  std::vector<Vec3> verts;          // welded positions (first vertex of each key)
  std::vector<Face> faces;          // the mesh's faces through map, same order
  std::vector<Vec3> normals;        // VertexNormals of the welded mesh
  std::vector<Index> rep;           // welded vertex → last mesh vertex with its key
};

// Nearest depth per cell of a gw × gh grid, −∞ where nothing lands: every face is splatted
// in rows parallel to its longest edge, samples and rows at most half a cell apart (no
// rasterisation), so a face costs its area and outline. Once tok has ended the faces left
// are not splatted (the caller asks the token).
std::vector<double> zbuffer(const std::vector<double>& gx, const std::vector<double>& gy,
                            const std::vector<double>& depth, const std::vector<Face>& faces, int gw, int gh,
                            const support::Token& tok = {});

// The view of a fitted picture (picture and mask of the same size).
ImageView CameraView(const std::vector<Vec3>& verts, const std::vector<Face>& faces, const imgx::Image& img,
                     double weight, const masks::Mask& m, const Camera& cam, const support::Token& tok = {});

// The textured mesh baked from the views (the main view first) with atlas tiles of T. An
// empty mesh once tok has ended.
mesh::Mesh BakeViews(const std::vector<Vec3>& verts, const std::vector<Face>& faces,
                     const std::vector<ImageView>& views, int tileSize, const support::Token& tok = {});

// The face assignment BakeViews makes: per face its view, or views.size() for none.
std::vector<std::int32_t> assignFaces(const std::vector<Vec3>& verts, const std::vector<Face>& faces,
                                      const std::vector<ImageView>& views);

// The bake for a given face assignment.
mesh::Mesh bakeAssigned(const std::vector<Vec3>& verts, const std::vector<Face>& faces,
                        const std::vector<ImageView>& views, const std::vector<std::int32_t>& assignment,
                        int tileSize, const support::Token& tok = {});

WeldedMesh weldMesh(const std::vector<Vec3>& verts, const std::vector<Face>& faces);

struct Levelled {
  // Per view: its levelled colours, or empty when they are the view's own (the pictures are
  // large, so unchanged ones are not copied).
  std::vector<ColorBuffer> cols;
  std::vector<std::vector<Vec3>> gains;  // per view, per welded vertex, three factors

  const ColorBuffer& col(const std::vector<ImageView>& views, std::size_t v) const {
    return v < cols.size() && !cols[v].empty() ? cols[v] : views[v].Col;
  }
};

// Views evened out in exposure and colour against each other where their faces meet.
Levelled levelViews(const std::vector<ImageView>& views, const std::vector<std::int32_t>& assignment,
                    const WeldedMesh& wm);

struct Atlas {
  std::vector<Tile> tiles;
  int width = 0, height = 0;
};

// Tile 0 is T × T; the next four half size to its right, the rest in rows of four below.
Atlas layout(int n, int T);

// Breadth-first from every vertex of weight > 0: unreached vertices take the colour of the
// vertex they were reached from and weight 0.15.
void nearestFill(const std::vector<Face>& faces, std::vector<Vec3>& colors, std::vector<double>& weights);

// Every value scaled by f[channel] in linear light (clamped to 1), back in sRGB 0…255.
ColorBuffer scaleLinear(const ColorBuffer& col, const std::array<double, 3>& f);

// Mean over a (2r + 1)² window shrunk at the borders, per channel.
ColorBuffer boxBlur(const ColorBuffer& col, int w, int h, int r);

}  // namespace brisvane::views
