#pragma once
// Colour fill and diffusion shared by the bakers: push-pull bleeding of a picture's
// object colours into its background, diffusion of vertex colours over a mesh from the
// trusted vertices to the others, and the sRGB transfer functions.
#include <vector>

#include "imgx/image.hpp"
#include "masks/mask.hpp"
#include "mesh/glb.hpp"
#include "support/cancel.hpp"

namespace brisvane::views {

using mesh::Face;
using mesh::Vec3;

// A picture's colours: three floats per pixel (red, green, blue, 0…255), row-major.
using ColorBuffer = std::vector<float>;

// Every pixel outside the mask filled with colours pulled in from the object (push-pull
// over a pyramid of halved levels); masked pixels keep their exact colour. The mask has
// the picture's size. An empty mask gives black everywhere.
ColorBuffer bleed(const imgx::Image& img, const masks::Mask& m);

// bleed with the mask eroded by a 5 × 5 window first (the anti-aliased rim left out);
// the mask itself when 100 cells or fewer survive the erosion.
ColorBuffer bledReference(const imgx::Image& img, const masks::Mask& m);

// Spreads vertex colours (red, green, blue in 0…1 as x, y, z) from the vertices of weight
// ≥ 0.999 to the others by n rounds of averaging over the faces. The weights (0…1) grow
// as colour arrives. Returns the colours; the inputs are unchanged. Once tok has ended no
// further round runs.
std::vector<Vec3> diffuse(const std::vector<Face>& faces, const std::vector<Vec3>& colors,
                          const std::vector<double>& weights, int n, const support::Token& tok = {});

inline double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }
// sRGB decoding of a channel value in 0…1.
double toLinear(double c);
// sRGB encoding of a linear value in 0…1.
double toSRGB(double x);

}  // namespace brisvane::views
