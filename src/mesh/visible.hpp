#pragma once
// Visibility culling. The mesh is rendered from directions spread evenly over
// the sphere; faces never seen from outside are dropped, and each connected part of the
// seen ones is turned toward where it was seen from.
#include <cstdint>
#include <vector>

#include "mesh/glb.hpp"
#include "support/cancel.hpp"

namespace brisvane::mesh {

// n unit directions on a Fibonacci sphere, from near +Y to near −Y.
std::vector<Vec3> visibleDirs(int n);

// The most threads VisibleFaces uses (fewer when the machine has fewer cores).
inline constexpr unsigned kVisibleWorkers = 8;

struct Visibility {
  std::vector<std::uint8_t> visible;  // per face: seen from at least one direction
  std::vector<Vec3> dirSum;           // per face: sum of one direction per pixel seen
};

// Depth-buffer renders of R × R pixels from each of n directions, on up to
// kVisibleWorkers threads (each with its own buffers, about 7 MiB at R = 768, plus 40
// bytes per vertex). Throws only what allocation throws. Once tok has ended no further
// direction is rendered (the caller asks the token).
Visibility VisibleFaces(const std::vector<Vec3>& verts, const std::vector<Face>& faces, int n, int R,
                        const support::Token& tok = {});

struct KeepVisibleResult {
  std::vector<Face> faces;   // the kept faces, windings possibly changed
  std::size_t removed = 0;   // input count − kept count
  std::size_t changed = 0;   // windings changed by orientFaces
};

// VisibleFaces with 64 directions and R = 768; nothing is culled when fewer than a quarter
// (face count div 4) of the faces are visible. The faces unchanged once tok has ended.
KeepVisibleResult KeepVisible(const std::vector<Vec3>& verts, const std::vector<Face>& faces,
                              const support::Token& tok = {});

}  // namespace brisvane::mesh
