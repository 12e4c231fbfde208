// The 3D node packs of the ComfyUI fake: Hunyuan3D v2, TRELLIS 2 and Pixal3D (with MoGe),
// SV3D, and the DuzerIze painter. Shapes are made from the object of the conditioning
// picture, so a fitted camera finds that picture again; pictures and textures take their
// colours from it.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <numbers>
#include <set>
#include <stdexcept>

#include "mesh/geom.hpp"
#include "testsupport/comfy_nodes.hpp"
#include "testsupport/comfy_nodes_internal.hpp"

namespace brisvane::testsupport::comfynodes {

using support::Json;
using mesh::Face;
using mesh::Vec3;

namespace {

using namespace detail;
using Outs = std::vector<Value>;

// Gives an empty string when the value equals one of the allowed strings, else a message that
// refuses the graph. The comparison is exact and case-sensitive, and a link is refused too, since
// it equals no string.
std::string oneOf(const Json& in, const char* key, std::initializer_list<const char*> allowed) {
  const Json& v = in[key];
  for (const char* a : allowed)
    if (v == a) return "";
  return std::string(key) + ": value not in list";
}

// Both bounds are allowed values: with 0 and 100, a value of 100 passes and 100.5 gives "cfg: out
// of range" for the key "cfg". A linked input passes here because its number is known only when
// the graph runs, so a node that depends on the range has to test it again in its run function.
std::string inRange(const Json& in, const char* key, double lo, double hi) {
  const Json& v = in[key];
  if (!v.is_number()) return "";  // a link
  double d = v.get<double>();
  return d < lo || d > hi ? std::string(key) + ": out of range" : "";
}

// The first non-empty message.
std::string firstOf(std::initializer_list<std::string> msgs) {
  // The messages are built before this function is entered, so each check in a list runs even when
  // an earlier one has failed. The order of the list decides only which message is reported; a
  // check must not count on the one before it having passed.
  for (const auto& m : msgs)
    if (!m.empty()) return m;
  return "";
}

// The other fields keep their defaults: empty pictures, no mesh, zero numbers. The bare value also
// serves as the negative conditioning and as a token that merely connects two nodes.
Value valueOf(const std::string& type) {
  Value v;
  v.type = type;
  return v;
}

// Starts a latent without a picture. The kind is what the decoding nodes test before they accept
// it, so it has to match their strings exactly. Width and height stay 0 for the 3D kinds, whose
// decoders do not read them.
Value latent(const std::string& kind, int w = 0, int h = 0) {
  Value v = valueOf("LATENT");
  v.kind = kind;
  v.w = w;
  v.h = h;
  return v;
}

// The picture a conditioning or latent carries, with its mask when it has one.
Value carried(const std::string& type, const Value& from) {
  // Copies what later nodes need to rebuild the object: picture, mask, size, mean colour, batch,
  // kind and seed. Text, mesh, origin, number, views and the spoiled mark are left behind, so a
  // caller that needs one of them has to set it afterwards, as VAEDecodeHunyuan3D does with
  // spoiled.
  Value v = valueOf(type);
  v.image = from.image;
  v.mask = from.mask;
  v.w = from.w;
  v.h = from.h;
  v.colour = from.colour;
  v.batch = from.batch;
  v.kind = from.kind;
  v.seed = from.seed;
  return v;
}

// Moves the mesh into shared, read-only storage, so copies of the Value along several links share
// one mesh. A node that changes a mesh must work on its own copy and wrap that again. The origin
// has to be handed on at that point, because SaveGLB picks the form of its answer by it.
Value meshValue(mesh::Mesh m, const std::string& origin) {
  Value v = valueOf("MESH");
  v.mesh = std::make_shared<const mesh::Mesh>(std::move(m));
  v.origin = origin;
  return v;
}

// The reference is good for as long as some Value still holds the shared mesh. A value without a
// mesh ends the node with an execution error.
const mesh::Mesh& meshOf(const Value& v) {
  if (!v.mesh) throw std::runtime_error("no mesh");
  return *v.mesh;
}

// Unit normals (+Y for a vertex without area around it).
std::vector<Vec3> unitNormals(const mesh::Mesh& m) {
  auto n = mesh::VertexNormals(m.verts, m.faces);
  for (auto& v : n) {
    double l = v.Len();
    // The length test keeps a vertex whose face normals cancel out, or that has no area around it,
    // from being divided by zero.
    v = l > 1e-12 ? v.Scale(1 / l) : Vec3{0, 1, 0};
  }
  return n;
}

// A mesh without texture coordinates, with fresh normals and light grey vertex colours.
mesh::Mesh plain(std::vector<Vec3> verts, std::vector<Face> faces) {
  // Whatever else a mesh can hold, such as texture coordinates and texture images, starts empty. A
  // mesh that went through here therefore needs UnwrapMesh before ApplyTextureToMesh accepts it.
  mesh::Mesh m;
  m.verts = std::move(verts);
  m.faces = std::move(faces);
  // Must follow the two moves above: the normals are computed from the vertices and faces already
  // inside m, not from the moved-out parameters.
  m.normals = unitNormals(m);
  m.colors.assign(m.verts.size(), Vec3{0.6, 0.6, 0.6});
  return m;
}

// Reads "#rrggbb" two digits at a time: "#ff8000" gives 255, 128, 0 and full opacity. A string of
// another length or without the leading # gives opaque black. Digits are expected to be
// hexadecimal already, which hexCheck establishes, because std::stoi throws when it finds none.
imgx::RGBA parseHex(const std::string& hex) {
  imgx::RGBA c{0, 0, 0, 255};
  if (hex.size() == 7 && hex[0] == '#') {
    auto byte = [&](int i) { return static_cast<std::uint8_t>(std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16)); };
    c = {byte(0), byte(1), byte(2), 255};
  }
  return c;
}

std::string hexCheck(const Json& in, const char* key) {
  const auto s = in[key].get<std::string>();
  // The length is tested first, so s[0] and s.begin() + 1 exist when they are used. The cast to
  // unsigned char is needed because std::isxdigit is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  bool ok = s.size() == 7 && s[0] == '#' &&
            std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  return ok ? "" : std::string(key) + ": not a colour";
}

// Picture crop to the object's box (the texture of a front-projected mesh).
imgx::Image boxCrop(const imgx::Image& img, const imgx::Rect& box, int side) {
  // The box counts from the picture's top left corner, while sub() gets coordinates in the
  // picture's own bounds, whose origin need not be 0, so the origin is added to each edge.
  imgx::Image crop = img.sub({img.bounds().x0 + box.x0, img.bounds().y0 + box.y0, img.bounds().x0 + box.x1,
                              img.bounds().y0 + box.y1})
                         .clone();
  // The crop is stretched to a square whatever its shape. That fits withUV, which stretches the
  // width and the height of the mesh to 0..1 separately, so the two distortions cancel on the
  // textured mesh.
  return imgx::Resize(crop, side, side);
}

// Mean colour of the picture where the mask (or, without one, the silhouette) is set.
imgx::RGBA meanColour(const imgx::Image& img, const imgx::WeightMap* mask) {
  // silhouetteOf takes the mask only when it has as many weights as the picture has pixels;
  // otherwise the object is found by colour. Callers resample their mask first for that reason.
  Silhouette s = silhouetteOf(img, mask);
  double r = 0, g = 0, b = 0;
  std::int64_t n = 0;
  for (int y = 0; y < s.h; ++y)
    for (int x = 0; x < s.w; ++x)
      if (s.on[std::size_t(y) * s.w + x]) {
        const std::uint8_t* p = img.pixel(img.bounds().x0 + x, img.bounds().y0 + y);
        r += p[0];
        g += p[1];
        b += p[2];
        ++n;
      }
  // Without an object pixel there is nothing to divide by, so the answer is a middle grey instead
  // of an error.
  if (n == 0) return {128, 128, 128, 255};
  return {static_cast<std::uint8_t>(std::lround(r / n)), static_cast<std::uint8_t>(std::lround(g / n)),
          static_cast<std::uint8_t>(std::lround(b / n)), 255};
}

// --- rendering ---

// Rotation about Y by yaw, then about X by pitch (degrees); the view looks along −Z.
mesh::Mat3 turn(double yaw, double pitch) {
  // The product below is rx times ry, so on a column vector yaw acts first and pitch second. Yaw
  // 90 carries +Z to +X. Pitch 90 carries +Y to +Z, towards the viewer, which is why orbit uses it
  // for the view from the top and −90 for the one from the bottom.
  const double a = yaw * std::numbers::pi / 180, b = pitch * std::numbers::pi / 180;
  const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
  mesh::Mat3 ry{{{{ca, 0, sa}, {0, 1, 0}, {-sa, 0, ca}}}};
  mesh::Mat3 rx{{{{1, 0, 0}, {0, cb, -sb}, {0, sb, cb}}}};
  mesh::Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r.m[i][j] += rx.m[i][k] * ry.m[k][j];
  return r;
}

// Both members cover the same W × H pixels, row by row from the top. A weight is 1 where a face
// covers the pixel's centre and 0 where the background shows.
struct Render {
  imgx::Image image;
  imgx::WeightMap mask;
};

// An orthographic view of the mesh turned by r, framed so that its longer side spans 80 %
// of the picture; world normals as colours, or plain white for a solid view.
Render render(const mesh::Mesh& m, const mesh::Mat3& r, int W, int H, bool normals, imgx::RGBA bg) {
  Render out{imgx::Image(W, H, bg), imgx::WeightMap(static_cast<std::size_t>(W) * H, 0.f)};
  // A mesh without vertices gives the bare background and an empty mask. Leaving here also keeps
  // the extreme starting values below from reaching the scale.
  if (m.verts.empty()) return out;
  std::vector<Vec3> p(m.verts.size());
  double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i] = r.Apply(m.verts[i]);
    x0 = std::min(x0, p[i].x), x1 = std::max(x1, p[i].x);
    y0 = std::min(y0, p[i].y), y1 = std::max(y1, p[i].y);
  }
  // The longer side of the turned mesh, not of the original one, sets the scale, so each view is
  // framed on its own. For a 512 × 512 picture and a mesh 1 unit wide that is 0.8 * 512 / 1 =
  // 409.6 pixels per unit. The 1e-9 avoids a division by zero when the vertices fall on one point.
  const double s = 0.8 * std::min(W, H) / std::max({x1 - x0, y1 - y0, 1e-9});
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  // Moves the middle of the mesh to the middle of the picture. Y is negated because it points up
  // in the mesh while rows count downwards; z keeps its units, as it is used just to compare
  // depths.
  for (auto& q : p) q = {W / 2.0 + (q.x - cx) * s, H / 2.0 - (q.y - cy) * s, q.z};
  // The view looks along −Z, so a larger z is nearer. Starting at minus infinity lets the first
  // face at a pixel win whatever its depth.
  std::vector<float> depth(static_cast<std::size_t>(W) * H, -std::numeric_limits<float>::infinity());
  for (const Face& f : m.faces) {
    const Vec3 a = p[f[0]], b = p[f[1]], c = p[f[2]];
    // Twice the signed area of the projected triangle. Its sign depends on the winding and is kept
    // on purpose below: the weights are divided by it and so come out positive inside for either
    // winding. Faces turned away are drawn too, and the depth test hides them. Triangles seen
    // edge-on are skipped, as they would divide by zero.
    const double area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    if (std::abs(area) < 1e-12) continue;
    imgx::RGBA col{255, 255, 255, 255};
    if (normals) {
      // Taken from the unturned vertices, so the colour names a direction of the object and stays
      // the same from view to view. Each component goes from −1..1 to 0..255: a face towards +Z
      // gives 128, 128, 255.
      Vec3 n = (m.verts[f[1]] - m.verts[f[0]]).Cross(m.verts[f[2]] - m.verts[f[0]]);
      double l = n.Len();
      if (l > 0) n = n.Scale(1 / l);
      col = {static_cast<std::uint8_t>(std::lround((n.x + 1) * 127.5)),
             static_cast<std::uint8_t>(std::lround((n.y + 1) * 127.5)),
             static_cast<std::uint8_t>(std::lround((n.z + 1) * 127.5)), 255};
    }
    // The triangle's bounding box, clamped to the picture. The clamping keeps the index into depth
    // and mask in range for whatever part of a face might fall outside.
    const int px0 = std::max(0, static_cast<int>(std::floor(std::min({a.x, b.x, c.x}))));
    const int px1 = std::min(W - 1, static_cast<int>(std::ceil(std::max({a.x, b.x, c.x}))));
    const int py0 = std::max(0, static_cast<int>(std::floor(std::min({a.y, b.y, c.y}))));
    const int py1 = std::min(H - 1, static_cast<int>(std::ceil(std::max({a.y, b.y, c.y}))));
    for (int y = py0; y <= py1; ++y)
      for (int x = px0; x <= px1; ++x) {
        const double X = x + 0.5, Y = y + 0.5;
        // Weights of the three corners at the pixel's centre; they add up to 1, so the third
        // follows from the other two. A negative weight means that the centre lies outside the
        // triangle.
        const double w0 = ((b.x - X) * (c.y - Y) - (b.y - Y) * (c.x - X)) / area;
        const double w1 = ((c.x - X) * (a.y - Y) - (c.y - Y) * (a.x - X)) / area;
        const double w2 = 1 - w0 - w1;
        if (w0 < 0 || w1 < 0 || w2 < 0) continue;
        const auto z = static_cast<float>(w0 * a.z + w1 * b.z + w2 * c.z);
        const std::size_t k = std::size_t(y) * W + x;
        // At equal depth the later face overwrites the earlier one, so the order of the faces
        // matters where surfaces coincide, as on the rim of a puffed shape.
        if (z < depth[k]) continue;
        depth[k] = z;
        out.mask[k] = 1.f;
        out.image.set(x, y, col);
      }
  }
  return out;
}

// The views of a camera orbit: `count` around the object, then the poles.
std::vector<mesh::Mat3> orbit(int count, const std::string& poles) {
  std::vector<mesh::Mat3> out;
  // The first view is the front, and the rest are spread evenly: a count of 4 gives yaw 0, 90, 180
  // and 270. The poles come last, top before bottom, so "top and bottom" makes six views. Callers
  // that pair views with pictures rely on this order.
  for (int i = 0; i < count; ++i) out.push_back(turn(360.0 * i / std::max(count, 1), 0));
  if (poles == "top" || poles == "top and bottom") out.push_back(turn(0, 90));
  if (poles == "bottom" || poles == "top and bottom") out.push_back(turn(0, -90));
  return out;
}

// --- SV3D frames ---

// Frame k of the object turning by 18k degrees: its silhouette squeezed horizontally, in the
// picture's colours, on white.
imgx::Image sv3dFrame(const imgx::Image& img, const Silhouette& s, int k, int W, int H) {
  imgx::Image out(W, H, {255, 255, 255, 255});
  if (s.box.empty()) return out;
  // About the width of a puffed shape turned by that angle: the front's width times |cos|,
  // plus its thickness times |sin|.
  const double a = 18.0 * k * std::numbers::pi / 180;
  // Frame 0 keeps the full width. At frame 2, 36 degrees, the sum is 0.81 + 0.29, so it is capped
  // at 1; at frame 5, 90 degrees, the cosine is 0 and half the width remains. Frame 20 is back at
  // 360 degrees and shows the front again.
  const double squeeze = std::min(1.0, std::abs(std::cos(a)) + 0.5 * std::abs(std::sin(a)));
  // The same 80 % framing as in render(), so a frame and a rendered view of the shape have
  // comparable sizes. The scale comes from the unsqueezed box, hence the height is the same in
  // each frame.
  const double scale = 0.8 * std::min(W, H) / std::max(s.box.dx(), s.box.dy());
  const double fw = s.box.dx() * scale * squeeze, fh = s.box.dy() * scale;
  const double left = (W - fw) / 2, top = (H - fh) / 2;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // Runs backwards from the output pixel to a position in the object's box, so the drawn
      // object has no gaps however far it is enlarged. Values outside 0..1 lie beside the object
      // and stay white.
      const double u = (x + 0.5 - left) / fw, v = (y + 0.5 - top) / fh;
      if (u < 0 || u >= 1 || v < 0 || v >= 1) continue;
      // u and v are below 1, but the product can still round up to the full width, so the index is
      // held at the last column and row of the box.
      const int sx = s.box.x0 + std::min(s.box.dx() - 1, static_cast<int>(u * s.box.dx()));
      const int sy = s.box.y0 + std::min(s.box.dy() - 1, static_cast<int>(v * s.box.dy()));
      if (!s.on[std::size_t(sy) * s.w + sx]) continue;
      const std::uint8_t* p = img.pixel(img.bounds().x0 + sx, img.bounds().y0 + sy);
      // Shade the turned-away frames a little, and keep the object clear of pure white.
      const double shade = 0.75 + 0.25 * squeeze;
      // The cap matters to silhouetteOf, which finds the object in such a frame again by colour. A
      // white object becomes at most 225 per channel, which differs from the white background by 3
      // * 30 = 90 in sum, well over the limit of 40 used there.
      auto ch = [&](int c) { return static_cast<std::uint8_t>(std::min(225.0, p[c] * shade)); };
      out.set(x, y, {ch(0), ch(1), ch(2), 255});
    }
  return out;
}

}  // namespace

// --- shapes ---

Silhouette silhouetteOf(const imgx::Image& img, const imgx::WeightMap* mask) {
  Silhouette s;
  s.w = img.width();
  s.h = img.height();
  s.on.assign(static_cast<std::size_t>(s.w) * s.h, 0);
  // An empty picture has no border to vote on, so it returns with an empty box. Callers test the
  // box before they use it.
  if (s.w == 0 || s.h == 0) return s;
  const auto px = [&](int x, int y) { return img.pixel(img.bounds().x0 + x, img.bounds().y0 + y); };
  // A mask of another size is ignored without an error and the colours decide instead. Weights of
  // exactly 0.5 count as background.
  if (mask && mask->size() == s.on.size()) {
    for (std::size_t i = 0; i < s.on.size(); ++i) s.on[i] = (*mask)[i] > 0.5f;
  } else {
    // The border's most common colour (in steps of 16) is the background.
    std::map<int, int> votes;
    // Packs the upper four bits of red, green and blue into one key, so slightly noisy or
    // compressed background pixels still vote together. The corner pixels are counted twice, once
    // for their row and once for their column.
    auto vote = [&](int x, int y) {
      const std::uint8_t* p = px(x, y);
      votes[(p[0] >> 4) << 8 | (p[1] >> 4) << 4 | (p[2] >> 4)]++;
    };
    for (int x = 0; x < s.w; ++x) vote(x, 0), vote(x, s.h - 1);
    for (int y = 0; y < s.h; ++y) vote(0, y), vote(s.w - 1, y);
    // The map is ordered by key and max_element returns the first of several maxima, so a tie goes
    // to the smallest key and the result stays the same from run to run.
    int key = std::max_element(votes.begin(), votes.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    double br = 0, bg = 0, bb = 0;
    int n = 0;
    // A second walk over the same border averages the true colours inside the winning group, which
    // gives a finer background colour than the steps of 16. At least one pixel matches, because
    // the key came from this border, so n is not 0 at the division.
    auto add = [&](int x, int y) {
      const std::uint8_t* p = px(x, y);
      if (((p[0] >> 4) << 8 | (p[1] >> 4) << 4 | (p[2] >> 4)) != key) return;
      br += p[0], bg += p[1], bb += p[2], ++n;
    };
    for (int x = 0; x < s.w; ++x) add(x, 0), add(x, s.h - 1);
    for (int y = 0; y < s.h; ++y) add(0, y), add(s.w - 1, y);
    br /= n, bg /= n, bb /= n;
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x) {
        const std::uint8_t* p = px(x, y);
        // The differences of the three channels are summed. Against a white background, 245, 245,
        // 245 differs by 30 and stays background, while 240, 240, 240 differs by 45 and is object.
        // A pixel must also be at least half opaque: with alpha below 128 it is background
        // whatever its colour.
        const double d = std::abs(p[0] - br) + std::abs(p[1] - bg) + std::abs(p[2] - bb);
        s.on[std::size_t(y) * s.w + x] = p[3] >= 128 && d > 40;
      }
  }
  // x1 stays at −1 when no pixel is set, and the box is then left empty. Otherwise the right and
  // bottom edges lie one past the last pixel: columns 3 to 7 give x0 = 3, x1 = 8 and a width of 5.
  int x0 = s.w, y0 = s.h, x1 = -1, y1 = -1;
  for (int y = 0; y < s.h; ++y)
    for (int x = 0; x < s.w; ++x)
      if (s.on[std::size_t(y) * s.w + x]) x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  if (x1 >= 0) s.box = {x0, y0, x1 + 1, y1 + 1};
  return s;
}

mesh::Mesh puffedShape(const Silhouette& s, int cells) {
  // The box's longer side is divided into cells next, so an empty box has to be refused first.
  if (s.box.empty()) throw std::runtime_error("no object in the picture");
  // For a box of 200 × 100 pixels and 80 cells this is 2.5 pixels per cell, giving a grid of 80 ×
  // 40. The small value taken off before rounding up keeps a quotient such as 80.0000000001 from
  // adding an empty column. A small object gives less than one pixel per cell, and neighbouring
  // cells then read the same pixel.
  const double cs = static_cast<double>(std::max(s.box.dx(), s.box.dy())) / cells;  // pixels per cell
  const int gx = std::max(1, static_cast<int>(std::ceil(s.box.dx() / cs - 1e-9)));
  const int gy = std::max(1, static_cast<int>(std::ceil(s.box.dy() / cs - 1e-9)));
  // Occupied cells: the object's pixel at the cell's centre.
  std::vector<std::uint8_t> occ(static_cast<std::size_t>(gx) * gy, 0);
  for (int j = 0; j < gy; ++j)
    for (int i = 0; i < gx; ++i) {
      // With 2.5 pixels per cell, cell 0 reads the pixel at offset 1 and cell 1 the one at offset
      // 3. The clamp keeps a partly filled last column or row inside the box.
      const int x = std::min(s.box.x1 - 1, s.box.x0 + static_cast<int>((i + 0.5) * cs));
      const int y = std::min(s.box.y1 - 1, s.box.y0 + static_cast<int>((j + 0.5) * cs));
      occ[std::size_t(j) * gx + i] = s.on[std::size_t(y) * s.w + x];
    }
  // Cells beyond the grid count as empty, so an object that touches the edge of its box gets a rim
  // there and the shape closes.
  const auto at = [&](int i, int j) { return i >= 0 && j >= 0 && i < gx && j < gy && occ[std::size_t(j) * gx + i]; };
  // Distance in cells to the outside (8-neighbour steps).
  std::vector<int> dist(occ.size(), 0);
  // A breadth-first search that starts from the cells on the outline at once. These have distance
  // 1, and each ring further in gets one more. Because the queue is worked off in order, a cell's
  // first value is also its smallest, and no cell has to be visited twice.
  std::deque<std::pair<int, int>> queue;
  for (int j = 0; j < gy; ++j)
    for (int i = 0; i < gx; ++i) {
      if (!at(i, j)) continue;
      bool edge = false;
      for (int dj = -1; dj <= 1; ++dj)
        for (int di = -1; di <= 1; ++di) edge = edge || !at(i + di, j + dj);
      if (edge) {
        dist[std::size_t(j) * gx + i] = 1;
        queue.emplace_back(i, j);
      }
    }
  // Starts at 1 because the heights below are divided by it.
  int dmax = 1;
  while (!queue.empty()) {
    auto [i, j] = queue.front();
    queue.pop_front();
    const int d = dist[std::size_t(j) * gx + i];
    dmax = std::max(dmax, d);
    for (int dj = -1; dj <= 1; ++dj)
      for (int di = -1; di <= 1; ++di) {
        if (!at(i + di, j + dj)) continue;
        // A reference into dist, so the assignment below marks the cell as reached. Zero can stand
        // for "not reached yet" because an occupied cell ends up with 1 or more.
        int& n = dist[std::size_t(j + dj) * gx + i + di];
        if (n == 0) {
          n = d + 1;
          queue.emplace_back(i + di, j + dj);
        }
      }
  }
  // Corners: on the rim (next to an empty cell) the front and back surfaces meet.
  const double unit = 1.0 / std::max(gx, gy);
  const double depth = 0.45;  // half thickness at the deepest point, in units
  // One entry per grid corner, which is one more than the cells in each direction. Corners that
  // touch no occupied cell keep kNoIndex; the faces do not refer to them, because a face is made
  // only for an occupied cell and that cell gives its four corners a vertex.
  std::vector<mesh::Index> front(static_cast<std::size_t>(gx + 1) * (gy + 1), mesh::kNoIndex), back(front.size(), mesh::kNoIndex);
  std::vector<Vec3> verts;
  for (int j = 0; j <= gy; ++j)
    for (int i = 0; i <= gx; ++i) {
      // Looks at the four cells that meet in this corner: how many are occupied, and the smallest
      // distance among them. Taking the smallest keeps the surface low next to the outline.
      int used = 0, inner = std::numeric_limits<int>::max();
      for (int dj = -1; dj <= 0; ++dj)
        for (int di = -1; di <= 0; ++di)
          if (at(i + di, j + dj)) {
            ++used;
            inner = std::min(inner, dist[std::size_t(j + dj) * gx + i + di]);
          }
      if (used == 0) continue;
      // Centres the grid on the origin. Row 0 is the top of the picture and gets the largest y, so
      // the shape stands upright.
      const double x = (i - gx / 2.0) * unit, y = (gy / 2.0 - j) * unit;
      const std::size_t c = std::size_t(j) * (gx + 1) + i;
      // Front and back share a single vertex at z = 0 here. That sharing closes the surface: two
      // separate vertices at the same place would leave an open seam along the outline and around
      // holes.
      if (used < 4) {
        front[c] = back[c] = static_cast<mesh::Index>(verts.size());
        verts.push_back({x, y, 0});
        continue;
      }
      // The root makes the surface rise quickly at the outline and flatten towards the middle.
      // With dmax = 4, a corner of distance 1 gets 0.45 * 0.5 = 0.225 and one of distance 4 the
      // full 0.45. The back mirrors the front, so the greatest thickness is 0.9 units.
      const double z = depth * std::sqrt(static_cast<double>(inner) / dmax);
      front[c] = static_cast<mesh::Index>(verts.size());
      verts.push_back({x, y, z});
      back[c] = static_cast<mesh::Index>(verts.size());
      verts.push_back({x, y, -z});
    }
  std::vector<Face> faces;
  for (int j = 0; j < gy; ++j)
    for (int i = 0; i < gx; ++i) {
      if (!at(i, j)) continue;
      const std::size_t tl = std::size_t(j) * (gx + 1) + i, tr = tl + 1, bl = tl + gx + 1, br = bl + 1;
      // Counter-clockwise seen from +Z, so the front's normals point to the viewer. The back pair
      // below uses the reverse order and points to −Z. Changing one pair without the other would
      // turn part of the surface inside out and spoil the vertex normals on the rim.
      faces.push_back(Face{{front[bl], front[br], front[tr]}});
      faces.push_back(Face{{front[bl], front[tr], front[tl]}});
      faces.push_back(Face{{back[bl], back[tr], back[br]}});
      faces.push_back(Face{{back[bl], back[tl], back[tr]}});
    }
  return plain(std::move(verts), std::move(faces));
}

mesh::Mesh squashedBox() {
  Silhouette s;
  // A fully set silhouette of 100 × 24 pixels over 60 cells makes a grid of 60 × 15, because 14.4
  // rows are rounded up: a shape 1 unit wide and 0.25 high. It ignores the conditioning picture,
  // so its outline generally does not match that picture.
  s.w = 100;
  s.h = 24;
  s.on.assign(static_cast<std::size_t>(s.w) * s.h, 1);
  s.box = {0, 0, s.w, s.h};
  return puffedShape(s, 60);
}

std::string glbOf(const mesh::Mesh& m) {
  std::string glb = mesh::WriteGLB(m);
  // Without an image, or without one texture coordinate per vertex, the bytes are returned as the
  // writer made them.
  if (m.uv.size() != m.verts.size() || m.texture.empty()) return glb;
  // The writer labels its images as JPEG; these are PNG. Same length: the JSON stays valid
  // and the chunk keeps its size.
  const std::string jpeg = R"("mimeType":"image/jpeg")", png = R"("mimeType":"image/png" )";
  std::uint32_t jsonLen = 0;
  // A GLB starts with a header of 12 bytes, followed by the JSON chunk's length, its type and,
  // from byte 20, its text. The length limits the search, so image data further on that happens to
  // contain the same characters is not changed. The bytes are copied as they are, which expects a
  // little-endian machine like the format itself.
  std::memcpy(&jsonLen, glb.data() + 12, 4);
  for (std::size_t at = glb.find(jpeg, 20); at != std::string::npos && at < 20 + jsonLen; at = glb.find(jpeg, at))
    glb.replace(at, jpeg.size(), png);
  return glb;
}

namespace detail {

std::vector<Value> decodeViews(const Value& lat, Exec& e) {
  // The latent's kind chooses how the pictures are made; other kinds end in an execution error.
  // The result carries the whole series in batch and its first picture in image, so nodes that
  // handle a single picture work as well. For "sv3d", Exec::sv3dFrames has to be at least 1, as
  // the first frame is read at the end.
  Value v = valueOf("IMAGE");
  if (lat.kind == "sv3d") {
    // Found once for the series, as it depends on the latent's picture and not on the frame. An
    // empty picture or one without an object gives plain white frames.
    Silhouette s = silhouetteOf(lat.image);
    for (int k = 0; k < e.sv3dFrames; ++k) v.batch.push_back(sv3dFrame(lat.image, s, k, lat.w, lat.h));
  } else if (lat.kind == "flux2") {
    // The albedo pass paints the reference's mean colour; the metallic/roughness pass a fixed
    // material (red unused, green roughness, blue metallic).
    imgx::RGBA c = lat.text.find("metallic") != std::string::npos ? imgx::RGBA{0, 180, 40, 255} : lat.colour;
    // Paints each view in one solid colour of the latent's size. A latent with views = 0 still
    // gives one picture, so there is a first one to return.
    for (int k = 0; k < std::max(lat.views, 1); ++k) v.batch.push_back(imgx::Image(lat.w, lat.h, c));
  } else {
    throw std::runtime_error("cannot decode a " + lat.kind + " latent to pictures");
  }
  v.image = v.batch.front();
  return {v};
}

// --- the node classes ---

namespace {

using Check = std::function<std::string(const Json&, const Exec&)>;
using Run = std::function<std::vector<Value>(const Args&, Exec&, Json&)>;

// A loader: one file name, one value of each output type naming it.
NodeClass loader(const std::string& input, std::vector<std::string> outputs, std::vector<std::pair<std::string, std::string>> more = {},
                 Check check = {}) {
  // The file name comes first, and further inputs follow in the order given. They are declared for
  // validation but do not reach the outputs.
  std::vector<std::pair<std::string, std::string>> inputs{{input, "STRING"}};
  for (auto& m : more) inputs.push_back(m);
  auto outs = outputs;
  // The lambda takes copies of the name and the output list. It lives on in the class table long
  // after this call, when references to the parameters would no longer be valid.
  return {inputs, outputs, false, std::move(check), [input, outs](const Args& a, Exec&, Json&) {
            Outs v;
            for (const auto& o : outs) v.push_back(named(o, a.s(input)));
            return v;
          }};
}

// A model patch: the model passes on, its text extended.
NodeClass patch(std::vector<std::pair<std::string, std::string>> more, Check check) {
  // The model comes out just as it went in; the extra inputs matter to the check alone. A model's
  // text grows only in LoraLoaderModelOnly, so tests cannot tell from the model value whether one
  // of these patches was applied.
  std::vector<std::pair<std::string, std::string>> inputs{{"model", "MODEL"}};
  for (auto& m : more) inputs.push_back(m);
  return {inputs, {"MODEL"}, false, std::move(check), [](const Args& a, Exec&, Json&) { return Outs{a.v("model")}; }};
}

// Conditioning stages that hand on both conditionings and start a new latent of the kind.
NodeClass stage(std::vector<std::pair<std::string, std::string>> inputs, const std::string& needs, Check check = {}) {
  return {inputs, {"CONDITIONING", "CONDITIONING", "LATENT"}, false, std::move(check),
          [needs](const Args& a, Exec&, Json&) {
            // `needs` names the input whose kind must be "trellis"; an empty name skips the test.
            // This catches a graph that links, for example, a Hunyuan3D latent, whose type
            // "LATENT" is right but whose content is not.
            if (!needs.empty() && a.v(needs).kind != "trellis") throw std::runtime_error(needs + ": expected a TRELLIS latent");
            // The new latent holds neither picture nor mask, and nothing is copied from the voxel
            // or latent that came in. The object has to come back in from the conditioning, which
            // is why both conditionings are handed on.
            return Outs{a.v("positive"), a.v("negative"), latent("trellis")};
          }};
}

const Value& trellisLatent(const Args& a) {
  const Value& lat = a.v("samples");
  // Link validation compares types, and "LATENT" covers several kinds, so the kind is tested when
  // the node runs. The returned reference points into the node's arguments and must not outlive
  // them.
  if (lat.kind != "trellis") throw std::runtime_error("expected a TRELLIS latent");
  return lat;
}

// A mask that travelled with the picture, as from ImageCropToMask, takes precedence over guessing
// the object by colour. An empty mask is passed as null so that silhouetteOf looks at the colours.
Silhouette silhouetteOfValue(const Value& v) { return silhouetteOf(v.image, v.mask.empty() ? nullptr : &v.mask); }

// A weight map resampled (nearest) to w × h.
imgx::WeightMap resampled(const imgx::WeightMap& m, int W, int H, int w, int h) {
  // Needed before silhouetteOf, which disregards a mask that differs in size from the picture.
  // Columns are picked by whole-number division: from 4 to 2 columns, x = 0 reads column 0 and x =
  // 1 reads column 2, so the index stays below the source width.
  if (W == w && H == h) return m;
  imgx::WeightMap out(static_cast<std::size_t>(w) * h, 0.f);
  // A mask without a size gives zero weights, which callers then see as a picture without an
  // object.
  if (W <= 0 || H <= 0) return out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out[std::size_t(y) * w + x] = m[std::size_t(y * H / h) * W + (x * W / w)];
  return out;
}

mesh::Mesh withUV(mesh::Mesh m) {
  // The extent in x and y is stretched to 0..1 each, and the 1e-9 keeps a flat mesh from dividing
  // by zero. One coordinate is added per vertex and no vertex is split, so the two counts match as
  // ApplyTextureToMesh and glbOf demand.
  double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
  for (const auto& v : m.verts) x0 = std::min(x0, v.x), x1 = std::max(x1, v.x), y0 = std::min(y0, v.y), y1 = std::max(y1, v.y);
  const double sx = std::max(x1 - x0, 1e-9), sy = std::max(y1 - y0, 1e-9);
  m.uv.clear();
  // Projected from the front: the texture is the picture's view of the object.
  for (const auto& v : m.verts) m.uv.push_back({static_cast<float>((v.x - x0) / sx), static_cast<float>((y1 - v.y) / sy)});
  return m;
}

imgx::Image channel(const imgx::Image& img, int c) {
  // The picture starts with undefined content, so the loop has to write all four bytes of each
  // pixel: the chosen channel three times, for a grey picture, and full opacity.
  imgx::Image out = imgx::Image::uninitialized(img.width(), img.height());
  for (int y = 0; y < img.height(); ++y) {
    const std::uint8_t* p = img.rowRel(y);
    std::uint8_t* o = out.rowRel(y);
    for (int x = 0; x < img.width(); ++x) o[x * 4] = o[x * 4 + 1] = o[x * 4 + 2] = p[x * 4 + c], o[x * 4 + 3] = 255;
  }
  return out;
}

// The loaders and the model patches.
void addLoadersAndPatches(std::map<std::string, NodeClass>& t) {
  // The three outputs come from one checkpoint, so they name the same file. The loaders here
  // declare no test of the file name; only their other inputs, such as weight_dtype below, have
  // one.
  t["ImageOnlyCheckpointLoader"] = loader("ckpt_name", {"MODEL", "CLIP_VISION", "VAE"});
  t["UNETLoader"] = loader("unet_name", {"MODEL"}, {{"weight_dtype", "STRING"}}, [](const Json& in, const Exec&) {
    return oneOf(in, "weight_dtype", {"default", "fp8_e4m3fn", "fp8_e4m3fn_fast", "fp8_e5m2"});
  });
  t["VAELoader"] = loader("vae_name", {"VAE"});
  t["CLIPVisionLoader"] = loader("clip_name", {"CLIP_VISION"});
  t["LoadMoGeModel"] = loader("model_name", {"MOGE_MODEL"});
  t["ConditioningLoader"] = loader("conditioning_name", {"CONDITIONING"});
  t["LoraLoaderModelOnly"] = {{{"model", "MODEL"}, {"lora_name", "STRING"}, {"strength_model", "FLOAT"}},
                              {"MODEL"},
                              false,
                              [](const Json& in, const Exec&) { return inRange(in, "strength_model", -100, 100); },
                              [](const Args& a, Exec&, Json&) {
                                // A copy, so the model value on the incoming link stays as it was
                                // for other nodes that use it.
                                Value m = a.v("model");
                                // Names the LoRA after the model, separated by a bar, and several
                                // in a row are appended in the order they are applied. The
                                // strength is not part of the text.
                                m.text += "|" + a.s("lora_name");
                                return Outs{m};
                              }};

  // Model patches.
  t["ModelSamplingAuraFlow"] = patch({{"shift", "FLOAT"}}, [](const Json& in, const Exec&) { return inRange(in, "shift", 0, 100); });
  t["ModelSamplingSD3"] = patch({{"shift", "FLOAT"}}, [](const Json& in, const Exec&) { return inRange(in, "shift", 0, 100); });
  t["CFGOverride"] = patch({{"cfg", "FLOAT"}, {"start_percent", "FLOAT"}, {"end_percent", "FLOAT"}}, [](const Json& in, const Exec&) {
    return firstOf({inRange(in, "cfg", 0, 100), inRange(in, "start_percent", 0, 1), inRange(in, "end_percent", 0, 1)});
  });
  t["RescaleCFG"] = patch({{"multiplier", "FLOAT"}}, [](const Json& in, const Exec&) { return inRange(in, "multiplier", 0, 1); });
  t["VideoLinearCFGGuidance"] = patch({{"min_cfg", "FLOAT"}}, [](const Json& in, const Exec&) { return inRange(in, "min_cfg", 0, 100); });
  // The dotted name is one flat key of the inputs object, not a nested member. Its percentage runs
  // from 0 to 100, whereas start_percent and end_percent are fractions from 0 to 1.
  t["BlockSparseAttention"] = patch({{"selection", "STRING"},
                                     {"selection.keep_percent", "FLOAT"},
                                     {"start_percent", "FLOAT"},
                                     {"end_percent", "FLOAT"},
                                     {"dense_blocks", "STRING"},
                                     {"min_tokens", "INT"},
                                     {"extra_tokens", "INT"},
                                     {"sink_conditioning", "STRING"},
                                     {"verbose", "BOOLEAN"}},
                                    [](const Json& in, const Exec&) {
                                      return firstOf({oneOf(in, "selection", {"sla", "topk"}),
                                                      inRange(in, "selection.keep_percent", 0, 100),
                                                      inRange(in, "start_percent", 0, 1), inRange(in, "end_percent", 0, 1)});
                                    });
}

// Hunyuan3D v2: its conditioning, latent, decoding and saving.
void addHunyuan3D(std::map<std::string, NodeClass>& t) {
  // Nothing is encoded: the picture itself travels on inside the output, together with its mask.
  // That lets the later decoding step build a shape from the very picture the graph was given.
  t["CLIPVisionEncode"] = {{{"clip_vision", "CLIP_VISION"}, {"image", "IMAGE"}, {"crop", "STRING"}},
                           {"CLIP_VISION_OUTPUT"},
                           false,
                           [](const Json& in, const Exec&) { return oneOf(in, "crop", {"center", "none"}); },
                           [](const Args& a, Exec&, Json&) { return Outs{carried("CLIP_VISION_OUTPUT", a.v("image"))}; }};
  t["Hunyuan3Dv2Conditioning"] = {{{"clip_vision_output", "CLIP_VISION_OUTPUT"}},
                                  {"CONDITIONING", "CONDITIONING"},
                                  false,
                                  {},
                                  [](const Args& a, Exec&, Json&) {
                                    // The positive conditioning holds the picture, the negative
                                    // one is empty.
                                    return Outs{carried("CONDITIONING", a.v("clip_vision_output")), valueOf("CONDITIONING")};
                                  }};
  // Resolution and batch size are checked and then dropped; the latent records just its kind, and
  // the detail of the shape is fixed in VoxelToMesh.
  t["EmptyLatentHunyuan3Dv2"] = {{{"resolution", "INT"}, {"batch_size", "INT"}},
                                 {"LATENT"},
                                 false,
                                 [](const Json& in, const Exec&) {
                                   return firstOf({inRange(in, "resolution", 1, 8192), inRange(in, "batch_size", 1, 4096)});
                                 },
                                 [](const Args&, Exec&, Json&) { return Outs{latent("hunyuan3d")}; }};
  t["VAEDecodeHunyuan3D"] = {{{"samples", "LATENT"}, {"vae", "VAE"}, {"num_chunks", "INT"}, {"octree_resolution", "INT"}},
                             {"VOXEL"},
                             false,
                             [](const Json& in, const Exec&) {
                               return firstOf({inRange(in, "num_chunks", 1000, 500000), inRange(in, "octree_resolution", 16, 1024)});
                             },
                             [](const Args& a, Exec& e, Json&) {
                               const Value& lat = a.v("samples");
                               if (lat.kind != "hunyuan3d") throw std::runtime_error("expected a Hunyuan3D latent");
                               Value v = carried("VOXEL", lat);
                               // The seed kept in the latent decides whether this run is one of
                               // those for which a poor shape was requested. It is cast because
                               // the set holds signed numbers. The mark is set after carried(),
                               // which does not copy it.
                               v.spoiled = e.spoiled.count(static_cast<std::int64_t>(lat.seed)) > 0;
                               return Outs{v};
                             }};
  t["VoxelToMesh"] = {{{"voxel", "VOXEL"}, {"algorithm", "STRING"}, {"threshold", "FLOAT"}},
                      {"MESH"},
                      false,
                      [](const Json& in, const Exec&) {
                        return firstOf({oneOf(in, "algorithm", {"surface net", "basic"}), inRange(in, "threshold", 0, 1)});
                      },
                      [](const Args& a, Exec&, Json&) {
                        const Value& vox = a.v("voxel");
                        // The longer side gets 80 cells whatever the algorithm and threshold say.
                        // For a spoiled seed the picture is not looked at, so that path works even
                        // when it shows no object; otherwise a picture without one is an execution
                        // error.
                        return Outs{meshValue(vox.spoiled ? squashedBox() : puffedShape(silhouetteOfValue(vox), 80), "hunyuan3d")};
                      }};
  t["SaveGLB"] = {{{"mesh", "MESH"}, {"filename_prefix", "STRING"}},
                  {},
                  true,
                  {},
                  [](const Args& a, Exec& e, Json& ui) {
                    const Value& m = a.v("mesh");
                    Json files = Json::array({fileUI(save(e, a.s("filename_prefix"), "glb", glbOf(meshOf(m))))});
                    // The TRELLIS pack reports its files inside a "ui" member.
                    if (m.origin == "trellis") ui["ui"] = Json{{"3d", files}};
                    else ui["3d"] = files;
                    return Outs{};
                  }};
}

// Pictures and masks.
void addPicturesAndMasks(std::map<std::string, NodeClass>& t) {
  t["LoadImageMask"] = {{{"image", "STRING"}, {"channel", "STRING"}},
                        {"MASK"},
                        false,
                        [](const Json& in, const Exec& e) -> std::string {
                          // The uploads are looked up during validation, so an unknown name
                          // refuses the graph before a node runs. The run function can then use
                          // at() on the same name.
                          if (!e.inputs.count(in["image"].get<std::string>())) return "Invalid image file";
                          return oneOf(in, "channel", {"alpha", "red", "green", "blue"});
                        },
                        [](const Args& a, Exec& e, Json&) {
                          auto img = imgx::Decode(e.inputs.at(a.s("image")));
                          if (!img) throw std::runtime_error("cannot identify image file");
                          const std::string ch = a.s("channel");
                          // The check has narrowed the names to four, so what is left over here is
                          // alpha, byte 3 of a pixel.
                          const int c = ch == "red" ? 0 : ch == "green" ? 1 : ch == "blue" ? 2 : 3;
                          Value m = valueOf("MASK");
                          m.w = img->width();
                          m.h = img->height();
                          m.mask.resize(static_cast<std::size_t>(m.w) * m.h);
                          for (int y = 0; y < m.h; ++y)
                            for (int x = 0; x < m.w; ++x) {
                              float v = img->pixel(img->bounds().x0 + x, img->bounds().y0 + y)[c] / 255.f;
                              // Alpha is inverted, following ComfyUI: a fully transparent pixel
                              // gives 1 and an opaque one 0. The colour channels are taken
                              // directly, so red 255 gives 1.
                              m.mask[std::size_t(y) * m.w + x] = c == 3 ? 1.f - v : v;
                            }
                          return Outs{m};
                        }};
  t["ImageCropToMask"] = {{{"images", "IMAGE"}, {"masks", "MASK"}, {"width", "INT"}, {"height", "INT"},
                           {"pad_factor", "FLOAT"}, {"grow_mask", "INT"}, {"background", "STRING"}},
                          {"IMAGE", "MASK"},
                          false,
                          [](const Json& in, const Exec&) {
                            return firstOf({inRange(in, "width", 16, 8192), inRange(in, "height", 16, 8192),
                                            inRange(in, "pad_factor", 1, 4), inRange(in, "grow_mask", -512, 512),
                                            hexCheck(in, "background")});
                          },
                          [](const Args& a, Exec&, Json&) {
                            const imgx::Image& img = a.v("images").image;
                            const Value& mv = a.v("masks");
                            // Brings the mask to the picture's size first, as silhouetteOf would
                            // otherwise fall back to the colours.
                            const imgx::WeightMap m = resampled(mv.mask, mv.w, mv.h, img.width(), img.height());
                            Silhouette s = silhouetteOf(img, &m);
                            if (s.box.empty()) throw std::runtime_error("the mask is empty");
                            const int W = static_cast<int>(a.i("width")), H = static_cast<int>(a.i("height"));
                            // The square around the object: a box from 50, 20 to 150, 80 with a
                            // pad factor of 1.2 gives a side of 120 and, around the centre 100,
                            // 50, left = 40 and top = −10. It may reach beyond the picture; that
                            // part shows the background colour.
                            const double side = std::max(s.box.dx(), s.box.dy()) * a.f("pad_factor");
                            const double left = (s.box.x0 + s.box.x1) / 2.0 - side / 2, top = (s.box.y0 + s.box.y1) / 2.0 - side / 2;
                            const imgx::RGBA bg = parseHex(a.s("background"));
                            Value out = valueOf("IMAGE");
                            out.image = imgx::Image(W, H, bg);
                            out.w = W;
                            out.h = H;
                            out.mask.assign(static_cast<std::size_t>(W) * H, 0.f);
                            for (int y = 0; y < H; ++y)
                              for (int x = 0; x < W; ++x) {
                                // Goes from the centre of an output pixel back into the picture.
                                // Rounding down is needed for the negative positions of a square
                                // that sticks out: a plain cast would turn −0.5 into 0 and smear
                                // the first column or row outwards.
                                const int sx = static_cast<int>(std::floor(left + (x + 0.5) * side / W));
                                const int sy = static_cast<int>(std::floor(top + (y + 0.5) * side / H));
                                // Pixels outside the mask keep the background colour even inside
                                // the square, so the object is cut out and not merely cropped.
                                if (sx < 0 || sy < 0 || sx >= s.w || sy >= s.h || !s.on[std::size_t(sy) * s.w + sx]) continue;
                                const std::uint8_t* p = img.pixel(img.bounds().x0 + sx, img.bounds().y0 + sy);
                                out.image.set(x, y, {p[0], p[1], p[2], 255});
                                out.mask[std::size_t(y) * W + x] = 1.f;
                              }
                            Value mask = valueOf("MASK");
                            mask.w = W;
                            mask.h = H;
                            // The mask goes out twice, as its own output and inside the picture.
                            // The copy in the picture is the one that conditioning and latents
                            // carry along, so the shape follows the mask even where the object
                            // resembles the background.
                            mask.mask = out.mask;
                            return Outs{out, mask};
                          }};
}

// TRELLIS 2 and Pixal3D: conditioning, geometry estimation and the stages.
void addTrellis2(std::map<std::string, NodeClass>& t) {
  t["Trellis2Conditioning"] = {{{"clip_vision_model", "CLIP_VISION"}, {"image", "IMAGE"}},
                               {"CONDITIONING", "CONDITIONING"},
                               false,
                               {},
                               [](const Args& a, Exec&, Json&) {
                                 return Outs{carried("CONDITIONING", a.v("image")), valueOf("CONDITIONING")};
                               }};
  t["Pixal3DConditioning"] = {{{"clip_vision_model", "CLIP_VISION"}, {"image", "IMAGE"}, {"camera_angle_x", "FLOAT"}},
                              {"CONDITIONING", "CONDITIONING"},
                              false,
                              [](const Json& in, const Exec&) { return inRange(in, "camera_angle_x", 1, 179); },
                              [](const Args& a, Exec&, Json&) {
                                const double fov = a.f("camera_angle_x");
                                // The range check during validation lets a link through, so a
                                // linked angle is tested here. Written as a negated condition, it
                                // also refuses a value that is not a number, for which both
                                // comparisons are false.
                                if (!(fov > 0 && fov < 180)) throw std::runtime_error("camera_angle_x out of range");
                                return Outs{carried("CONDITIONING", a.v("image")), valueOf("CONDITIONING")};
                              }};
  t["MoGeInference"] = {{{"moge_model", "MOGE_MODEL"}, {"image", "IMAGE"}, {"resolution_level", "INT"},
                         {"fov_x_degrees", "FLOAT"}, {"batch_size", "INT"}, {"force_projection", "BOOLEAN"},
                         {"apply_mask", "BOOLEAN"}, {"refine_steps", "INT"}},
                        {"MOGE_GEOMETRY"},
                        false,
                        [](const Json& in, const Exec&) {
                          return firstOf({inRange(in, "resolution_level", 0, 9), inRange(in, "fov_x_degrees", 0, 179),
                                          inRange(in, "batch_size", 1, 64), inRange(in, "refine_steps", 0, 100)});
                        },
                        [](const Args& a, Exec&, Json&) {
                          Value g = valueOf("MOGE_GEOMETRY");
                          // Zero asks for an estimate, which is a fixed 47.5 degrees here; a
                          // positive angle is used as given. The geometry value holds nothing but
                          // this angle in degrees.
                          g.number = a.f("fov_x_degrees") > 0 ? a.f("fov_x_degrees") : 47.5;
                          return Outs{g};
                        }};
  t["MoGeGeometryToFOV"] = {{{"moge_geometry", "MOGE_GEOMETRY"}, {"axis", "STRING"}, {"unit", "STRING"}},
                            {"FLOAT"},
                            false,
                            [](const Json& in, const Exec&) {
                              return firstOf({oneOf(in, "axis", {"horizontal", "vertical"}), oneOf(in, "unit", {"degrees", "radians"})});
                            },
                            [](const Args& a, Exec&, Json&) {
                              Value f = valueOf("FLOAT");
                              // The default angle comes out as 47.5 or, in radians, as about
                              // 0.829. The axis does not change the number.
                              f.number = a.v("moge_geometry").number * (a.s("unit") == "radians" ? std::numbers::pi / 180 : 1.0);
                              return Outs{f};
                            }};
  t["EmptyTrellis2LatentStructure"] = {{{"batch_size", "INT"}},
                                       {"LATENT"},
                                       false,
                                       [](const Json& in, const Exec&) { return inRange(in, "batch_size", 1, 64); },
                                       [](const Args&, Exec&, Json&) { return Outs{latent("trellis")}; }};
  t["VaeDecodeStructureTrellis2"] = {{{"samples", "LATENT"}, {"vae", "VAE"}, {"resolution", "STRING"}},
                                     {"VOXEL"},
                                     false,
                                     [](const Json& in, const Exec&) { return oneOf(in, "resolution", {"32", "64"}); },
                                     [](const Args& a, Exec&, Json&) { return Outs{carried("VOXEL", trellisLatent(a))}; }};
  // Takes the decoded structure. Its voxel passes the test because carried() copied the kind from
  // the latent, so this stage accepts the output of VaeDecodeStructureTrellis2 but not that of
  // VAEDecodeHunyuan3D.
  t["Trellis2ShapeStage"] = stage({{"positive", "CONDITIONING"}, {"negative", "CONDITIONING"}, {"voxel", "VOXEL"}}, "voxel");
  t["Trellis2UpsampleStage"] = stage({{"positive", "CONDITIONING"},
                                      {"negative", "CONDITIONING"},
                                      {"shape_latent", "LATENT"},
                                      {"vae", "VAE"},
                                      {"target_resolution", "INT"}},
                                     "shape_latent",
                                     [](const Json& in, const Exec&) { return inRange(in, "target_resolution", 256, 4096); });
  // Has the same shape as the upsampling stage without its extra inputs: the shape latent is
  // tested for its kind, and a fresh latent is started for the colours.
  t["Trellis2TextureStage"] =
      stage({{"positive", "CONDITIONING"}, {"negative", "CONDITIONING"}, {"shape_latent", "LATENT"}}, "shape_latent");
  t["VaeDecodeShapeTrellis"] = {{{"samples", "LATENT"}, {"vae", "VAE"}},
                                {"MESH", "SUBDIVISIONS"},
                                false,
                                {},
                                [](const Args& a, Exec&, Json&) {
                                  const Value& lat = trellisLatent(a);
                                  // With 110 cells along the longer side this mesh is finer than
                                  // the 80 cells of the Hunyuan3D path. The subdivisions output is
                                  // an empty value that exists to be linked to the texture
                                  // decoder.
                                  return Outs{meshValue(puffedShape(silhouetteOfValue(lat), 110), "trellis"), valueOf("SUBDIVISIONS")};
                                }};
  t["VaeDecodeTextureTrellis"] = {{{"samples", "LATENT"}, {"vae", "VAE"}, {"shape_subdivides", "SUBDIVISIONS"}},
                                  {"VOXEL"},
                                  false,
                                  {},
                                  [](const Args& a, Exec&, Json&) { return Outs{carried("VOXEL", trellisLatent(a))}; }};
}

// The mesh steps of TRELLIS 2: remeshing, decimation, normals, unwrapping and texturing.
void addMeshSteps(std::map<std::string, NodeClass>& t) {
  t["RemeshMesh"] = {{{"mesh", "MESH"}, {"resolution", "INT"}, {"sign_mode", "STRING"}, {"band", "FLOAT"},
                      {"project_back", "FLOAT"}, {"fix_poles", "BOOLEAN"}, {"smooth_iters", "INT"},
                      {"drop_small_components", "FLOAT"}, {"precluster_max_verts", "INT"}},
                     {"MESH"},
                     false,
                     [](const Json& in, const Exec&) -> std::string {
                       // The inputs of the chosen sign mode come as "sign_mode.<name>".
                       auto flag = [&](const char* k) { return in.contains(k) && in[k].is_boolean(); };
                       // The inputs required depend on this mode, so they cannot be listed among
                       // the fixed inputs above and are tested by hand: "udf" needs three
                       // booleans, "solid" a number and one boolean.
                       const auto mode = in["sign_mode"].get<std::string>();
                       if (mode == "udf") {
                         for (const char* k : {"sign_mode.qef", "sign_mode.drop_inverted_components",
                                               "sign_mode.drop_enclosed_components"})
                           if (!flag(k)) return std::string(k) + ": required input is missing";
                       } else if (mode == "solid") {
                         if (!in.contains("sign_mode.fill") || !in["sign_mode.fill"].is_number())
                           return "sign_mode.fill: required input is missing";
                         if (!flag("sign_mode.qef")) return "sign_mode.qef: required input is missing";
                       } else {
                         return "sign_mode: value not in list";
                       }
                       // Reached once the inputs of the mode are complete. The node itself then
                       // hands the mesh on unchanged, so remeshing shows in the validation and not
                       // in the geometry.
                       return firstOf({inRange(in, "resolution", 64, 4096), inRange(in, "band", 0, 10),
                                       inRange(in, "project_back", 0, 1), inRange(in, "drop_small_components", 0, 1)});
                     },
                     [](const Args& a, Exec&, Json&) { return Outs{a.v("mesh")}; }};
  t["DecimateMesh"] = {{{"mesh", "MESH"}, {"target_face_count", "INT"}, {"placement_mode", "STRING"}},
                       {"MESH"},
                       false,
                       [](const Json& in, const Exec&) {
                         return firstOf({inRange(in, "target_face_count", 0, 1e9), oneOf(in, "placement_mode", {"midpoint", "optimal"})});
                       },
                       [](const Args& a, Exec&, Json&) {
                         const Value& in = a.v("mesh");
                         const mesh::Mesh& m = meshOf(in);
                         const std::int64_t target = a.i("target_face_count");
                         // A target of 0 or less, or one that the mesh already meets, returns the
                         // incoming value itself, with its texture coordinates and colours intact.
                         if (target <= 0 || static_cast<std::int64_t>(m.faces.size()) <= target) return Outs{in};
                         mesh::Geometry g = mesh::Decimate(m.verts, m.faces, target);
                         // The reduced mesh is built anew from vertices and faces, so normals are
                         // recomputed and texture coordinates are lost. Unwrapping therefore
                         // belongs after this step.
                         return Outs{meshValue(plain(std::move(g.verts), std::move(g.faces)), in.origin)};
                       }};
  t["MeshSmoothNormals"] = {{{"mesh", "MESH"}, {"crease_angle", "FLOAT"}},
                            {"MESH"},
                            false,
                            [](const Json& in, const Exec&) { return inRange(in, "crease_angle", 0, 180); },
                            [](const Args& a, Exec&, Json&) {
                              // A copy, because the mesh behind the link is shared and read-only.
                              // Positions and texture coordinates stay; just the normals are
                              // replaced.
                              mesh::Mesh m = meshOf(a.v("mesh"));
                              m.normals = unitNormals(m);
                              return Outs{meshValue(std::move(m), a.v("mesh").origin)};
                            }};
  t["UnwrapMesh"] = {{{"mesh", "MESH"}, {"segmenter", "STRING"}, {"resolution", "INT"}, {"padding", "INT"}, {"weld_distance", "FLOAT"}},
                     {"MESH"},
                     false,
                     [](const Json& in, const Exec&) {
                       return firstOf({oneOf(in, "segmenter", {"pec", "xatlas"}), inRange(in, "resolution", 64, 8192),
                                       inRange(in, "padding", 0, 64), inRange(in, "weld_distance", 0, 1)});
                     },
                     [](const Args& a, Exec&, Json&) { return Outs{meshValue(withUV(meshOf(a.v("mesh"))), a.v("mesh").origin)}; }};
  t["BakeTextureFromVoxel"] = {{{"mesh", "MESH"}, {"voxel_colors", "VOXEL"}, {"texture_size", "INT"}, {"reference_mesh", "MESH"}},
                               {"IMAGE", "IMAGE", "IMAGE"},
                               false,
                               [](const Json& in, const Exec&) { return inRange(in, "texture_size", 256, 8192); },
                               [](const Args& a, Exec&, Json&) {
                                 const Value& vox = a.v("voxel_colors");
                                 // Uses the same picture and mask as the shape decoder did, so the
                                 // box found here is the one the mesh was built from and the
                                 // texture lines up with it.
                                 Silhouette s = silhouetteOfValue(vox);
                                 if (s.box.empty()) throw std::runtime_error("no voxel colours");
                                 // Caps the texture to keep the pictures small: a request for 4096
                                 // gives 512 × 512, one for 256 stays as it is.
                                 const int side = static_cast<int>(std::min<std::int64_t>(a.i("texture_size"), 512));
                                 Value base = valueOf("IMAGE"), metal = valueOf("IMAGE"), rough = valueOf("IMAGE");
                                 // The base colour is the front view of the object. The other two
                                 // are uniform: metallic 0, and roughness 200 of 255, about 0.78.
                                 base.image = boxCrop(vox.image, s.box, side);
                                 metal.image = imgx::Image(side, side, {0, 0, 0, 255});
                                 rough.image = imgx::Image(side, side, {200, 200, 200, 255});
                                 return Outs{base, metal, rough};
                               }};
  t["ApplyTextureToMesh"] = {{{"mesh", "MESH"}, {"base_color", "IMAGE"}, {"metallic", "IMAGE"}, {"roughness", "IMAGE"}},
                             {"MESH"},
                             false,
                             {},
                             [](const Args& a, Exec&, Json&) {
                               mesh::Mesh m = meshOf(a.v("mesh"));
                               // One coordinate per vertex is required, so a graph that leaves out
                               // UnwrapMesh, or decimates after it, fails here.
                               if (m.uv.size() != m.verts.size()) throw std::runtime_error("the mesh has no UV layout");
                               const imgx::Image& base = a.v("base_color").image;
                               const int w = base.width(), h = base.height();
                               // Both maps are brought to the size of the base colour so that they
                               // can be read pixel by pixel in one loop.
                               imgx::Image metal = imgx::Resize(a.v("metallic").image, w, h);
                               imgx::Image rough = imgx::Resize(a.v("roughness").image, w, h);
                               // glTF keeps both properties in one image: roughness in green and
                               // metallic in blue. The sources are grey, so reading their first
                               // byte is enough.
                               imgx::Image mr(w, h, {0, 0, 0, 255});
                               for (int y = 0; y < h; ++y)
                                 for (int x = 0; x < w; ++x)
                                   mr.set(x, y, {0, rough.pixel(rough.bounds().x0 + x, rough.bounds().y0 + y)[0],
                                                 metal.pixel(metal.bounds().x0 + x, metal.bounds().y0 + y)[0], 255});
                               m.texture = imgx::EncodePNG(base);
                               m.metalRough = imgx::EncodePNG(mr);
                               // White replaces the grey of 0.6 that plain() sets, so a viewer
                               // that multiplies vertex colours with the texture shows the texture
                               // unchanged.
                               m.colors.assign(m.verts.size(), Vec3{1, 1, 1});
                               return Outs{meshValue(std::move(m), a.v("mesh").origin)};
                             }};
}

// SV3D.
void addSV3D(std::map<std::string, NodeClass>& t) {
  t["SV3D_Conditioning"] = {{{"clip_vision", "CLIP_VISION"}, {"init_image", "IMAGE"}, {"vae", "VAE"},
                             {"width", "INT"}, {"height", "INT"}, {"video_frames", "INT"},
                             {"elevation", "FLOAT"}},
                            {"CONDITIONING", "CONDITIONING", "LATENT"},
                            false,
                            [](const Json& in, const Exec&) {
                              return firstOf({inRange(in, "width", 16, 4096), inRange(in, "height", 16, 4096),
                                              inRange(in, "video_frames", 1, 4096), inRange(in, "elevation", -90, 90)});
                            },
                            [](const Args& a, Exec&, Json&) {
                              // The picture travels in the conditioning and the frame size in the
                              // latent. The number of frames a decode gives comes from
                              // Exec::sv3dFrames, not from video_frames, so a test can make the
                              // two differ.
                              return Outs{carried("CONDITIONING", a.v("init_image")), valueOf("CONDITIONING"),
                                          latent("sv3d", static_cast<int>(a.i("width")), static_cast<int>(a.i("height")))};
                            }};
}

// DuzerIze: the object, its cameras and its renders.
void addDuzerIzeViews(std::map<std::string, NodeClass>& t) {
  t["Load3DAdvanced"] = {{{"model_file", "STRING"}, {"viewport_state", "DICT"}, {"width", "INT"}, {"height", "INT"}},
                         {"MODEL_3D"},
                         false,
                         [](const Json& in, const Exec& e) -> std::string {
                           // Found among the uploads during validation, like the pictures of
                           // LoadImageMask, so that at() in the run function finds the name.
                           if (!e.inputs.count(in["model_file"].get<std::string>())) return "Invalid 3D file";
                           return firstOf({inRange(in, "width", 16, 8192), inRange(in, "height", 16, 8192)});
                         },
                         [](const Args& a, Exec& e, Json&) {
                           auto g = mesh::ReadGLB(e.inputs.at(a.s("model_file")));
                           if (!g) throw std::runtime_error("cannot read the 3D file: " + g.error().msg);
                           // Keeps just the geometry of the file. Its normals are computed anew,
                           // and its texture, coordinates and colours are dropped, so the object
                           // arrives untextured.
                           Value v = meshValue(plain(std::move(g->verts), std::move(g->faces)), "load3d");
                           // meshValue labels its result MESH. The other label makes the graph go
                           // through Get3DComponents, which changes it back and shares the same
                           // mesh.
                           v.type = "MODEL_3D";
                           return Outs{v};
                         }};
  t["Get3DComponents"] = {{{"model_3d", "MODEL_3D"}},
                          {"MESH"},
                          false,
                          {},
                          [](const Args& a, Exec&, Json&) {
                            Value v = a.v("model_3d");
                            v.type = "MESH";
                            return Outs{v};
                          }};
  t["CreateCameraInfo"] = {{{"mode", "STRING"}, {"mode.yaw", "FLOAT"}, {"mode.pitch", "FLOAT"},
                            {"mode.distance", "FLOAT"}, {"target_x", "FLOAT"}, {"target_y", "FLOAT"},
                            {"target_z", "FLOAT"}, {"roll", "FLOAT"}, {"fov", "FLOAT"}, {"zoom", "FLOAT"},
                            {"camera_type", "STRING"}, {"mesh", "MESH"}},
                           {"CAMERA_INFO"},
                           false,
                           [](const Json& in, const Exec&) {
                             return firstOf({oneOf(in, "mode", {"orbit"}), oneOf(in, "camera_type", {"perspective", "orthographic"}),
                                             inRange(in, "fov", 1, 179), inRange(in, "mode.distance", 0.01, 1000),
                                             inRange(in, "zoom", 0.01, 100)});
                           },
                           [](const Args&, Exec&, Json&) {
                             Value c = valueOf("CAMERA_INFO");
                             // One view means the plain front view in RenderMesh; the angles,
                             // distance and zoom given here do not move it.
                             c.views = 1;
                             return Outs{c};
                           }};
  t["CreateCameraOrbit"] = {{{"camera_info", "CAMERA_INFO"}, {"count", "INT"}, {"yaw", "FLOAT"}, {"pitch", "FLOAT"}, {"poles", "STRING"}},
                            {"CAMERA_INFO"},
                            false,
                            [](const Json& in, const Exec&) {
                              return firstOf({inRange(in, "count", 1, 64), oneOf(in, "poles", {"none", "top", "bottom", "top and bottom"})});
                            },
                            [](const Args& a, Exec&, Json&) {
                              Value c = valueOf("CAMERA_INFO");
                              // Count and poles are stored apart in number and text, because
                              // RenderMesh builds the orbit again from these two. The views field
                              // is the total including the poles: a count of 4 with "top and
                              // bottom" gives 6.
                              c.number = static_cast<double>(a.i("count"));
                              c.text = a.s("poles");
                              c.views = static_cast<int>(orbit(static_cast<int>(a.i("count")), c.text).size());
                              return Outs{c};
                            }};
  t["RenderMesh"] = {{{"mesh", "MESH"}, {"mode", "STRING"}, {"width", "INT"}, {"height", "INT"}, {"background", "STRING"}, {"camera_info", "CAMERA_INFO"}},
                     {"IMAGE", "MASK"},
                     false,
                     [](const Json& in, const Exec&) {
                       return firstOf({oneOf(in, "mode", {"solid", "world normal", "depth"}), inRange(in, "width", 16, 4096),
                                       inRange(in, "height", 16, 4096), hexCheck(in, "background")});
                     },
                     [](const Args& a, Exec&, Json&) {
                       const mesh::Mesh& m = meshOf(a.v("mesh"));
                       const Value& cam = a.v("camera_info");
                       const int W = static_cast<int>(a.i("width")), H = static_cast<int>(a.i("height"));
                       const bool normals = a.s("mode") == "world normal";
                       // An orbit is rebuilt with the function that counted its views, so both
                       // agree. An orbit of a single view takes the other branch, which gives the
                       // same front view.
                       std::vector<mesh::Mat3> views = cam.views > 1 ? orbit(static_cast<int>(cam.number), cam.text)
                                                                     : std::vector<mesh::Mat3>{turn(0, 0)};
                       Value img = valueOf("IMAGE"), mask = valueOf("MASK");
                       for (std::size_t k = 0; k < views.size(); ++k) {
                         Render r = render(m, views[k], W, H, normals, parseHex(a.s("background")));
                         // The first view also fills the single-picture fields, and the mask
                         // output covers that view alone. The mask can be moved out since it is
                         // not needed again, while the picture is copied because the batch may
                         // take it too.
                         if (k == 0) {
                           img.image = r.image;
                           mask.mask = std::move(r.mask);
                           mask.w = W;
                           mask.h = H;
                         }
                         // A single view leaves the batch empty, which BakeTextureFromViews
                         // understands as "use image instead".
                         if (views.size() > 1) img.batch.push_back(r.image);
                       }
                       return Outs{img, mask};
                     }};
}

// DuzerIze: the conditioning, the latent and the bake from the views.
void addDuzerIzeBake(std::map<std::string, NodeClass>& t) {
  t["DuzerIzeConditioning"] = {{{"conditioning", "CONDITIONING"}, {"vae", "VAE"}, {"normals", "IMAGE"},
                                {"masks", "MASK"}, {"reference", "IMAGE"}, {"reference_mask", "MASK"},
                                {"extra_views", "STRING"}},
                               {"CONDITIONING"},
                               false,
                               [](const Json& in, const Exec&) { return oneOf(in, "extra_views", {"off", "on"}); },
                               [](const Args& a, Exec&, Json&) {
                                 const imgx::Image& ref = a.v("reference").image;
                                 const Value& rm = a.v("reference_mask");
                                 // meanColour would ignore a mask of another size and guess the
                                 // object from the colours, so the mask is fitted to the reference
                                 // first.
                                 const imgx::WeightMap m = resampled(rm.mask, rm.w, rm.h, ref.width(), ref.height());
                                 Value c = valueOf("CONDITIONING");
                                 // The prompt has to stay with the conditioning: decodeViews looks
                                 // for "metallic" in the latent's text to tell the material pass
                                 // from the colour pass.
                                 c.text = a.v("conditioning").text;
                                 c.image = ref;
                                 // The one trait of the reference that the decoded colour views
                                 // show; the background around the object does not enter it.
                                 c.colour = meanColour(ref, &m);
                                 c.batch = a.v("normals").batch;
                                 return Outs{c};
                               }};
  t["EmptyFlux2LatentImage"] = {{{"width", "INT"}, {"height", "INT"}, {"batch_size", "INT"}},
                                {"LATENT"},
                                false,
                                [](const Json& in, const Exec&) {
                                  return firstOf({inRange(in, "width", 16, 8192), inRange(in, "height", 16, 8192),
                                                  inRange(in, "batch_size", 1, 64)});
                                },
                                [](const Args& a, Exec&, Json&) {
                                  Value v = latent("flux2", static_cast<int>(a.i("width")), static_cast<int>(a.i("height")));
                                  // The batch size is the number of views, and decodeViews paints
                                  // that many pictures.
                                  v.views = static_cast<int>(a.i("batch_size"));
                                  return Outs{v};
                                }};
  t["BakeTextureFromViews"] = {{{"mesh", "MESH"}, {"images", "IMAGE"}, {"camera_info", "CAMERA_INFO"},
                                {"resolution", "INT"}, {"blend_exponent", "FLOAT"},
                                {"fill_unseen", "BOOLEAN"}},
                               {"IMAGE"},
                               false,
                               [](const Json& in, const Exec&) {
                                 return firstOf({inRange(in, "resolution", 256, 8192), inRange(in, "blend_exponent", 0, 64)});
                               },
                               [](const Args& a, Exec&, Json&) {
                                 const Value& in = a.v("images");
                                 // Accepts a series or a single picture, whichever the value
                                 // holds.
                                 std::vector<imgx::Image> views = in.batch.empty() ? std::vector<imgx::Image>{in.image} : in.batch;
                                 double sum[3] = {0, 0, 0};
                                 std::int64_t n = 0;
                                 for (const auto& v : views)
                                   for (int y = 0; y < v.height(); y += 7)
                                     for (int x = 0; x < v.width(); x += 7) {
                                       const std::uint8_t* p = v.pixel(v.bounds().x0 + x, v.bounds().y0 + y);
                                       for (int c = 0; c < 3; ++c) sum[c] += p[c];
                                       ++n;
                                     }
                                 // Empty pictures give no samples, and the result is then black
                                 // instead of a division by zero.
                                 auto avg = [&](int c) { return static_cast<std::uint8_t>(n ? std::lround(sum[c] / n) : 0); };
                                 // The result is one uniform colour, so at most 256 pixels a side
                                 // are made, however large the resolution asked for.
                                 const int side = static_cast<int>(std::min<std::int64_t>(a.i("resolution"), 256));
                                 Value out = valueOf("IMAGE");
                                 out.image = imgx::Image(side, side, {avg(0), avg(1), avg(2), 255});
                                 return Outs{out};
                               }};
  t["SplitImageChannels"] = {{{"image", "IMAGE"}},
                             {"IMAGE", "IMAGE", "IMAGE"},
                             false,
                             {},
                             [](const Args& a, Exec&, Json&) {
                               Outs out;
                               // The outputs come in the order red, green, blue. A material
                               // texture of 0, 180, 40 is thus split into a black picture, a grey
                               // one of 180 for roughness and a grey one of 40 for metallic, the
                               // form ApplyTextureToMesh reads.
                               for (int c = 0; c < 3; ++c) {
                                 Value v = valueOf("IMAGE");
                                 v.image = channel(a.v("image").image, c);
                                 out.push_back(v);
                               }
                               return out;
                             }};
}

}  // namespace

// Adds the classes to the given table and replaces entries of the same name. The groups define
// different names, so their order does not matter.
void addObjectBuiltins(std::map<std::string, NodeClass>& t) {
  addLoadersAndPatches(t);
  addHunyuan3D(t);
  addPicturesAndMasks(t);
  addTrellis2(t);
  addMeshSteps(t);
  addSV3D(t);
  addDuzerIzeViews(t);
  addDuzerIzeBake(t);
}

}  // namespace detail

const std::set<std::string>& objectClasses() {
  // Built on first use and kept for the rest of the run. The names are read from a table filled by
  // addObjectBuiltins, so a class added to one of its groups is listed without further work,
  // whereas one registered through addClass is not.
  static const std::set<std::string> names = [] {
    std::map<std::string, NodeClass> t;
    detail::addObjectBuiltins(t);
    std::set<std::string> out;
    for (const auto& [name, cls] : t) out.insert(name);
    return out;
  }();
  return names;
}

}  // namespace brisvane::testsupport::comfynodes
