#pragma once
// Internal pieces shared by the mesh repair files (not part of the package's interface).
#include <cstddef>
#include <limits>
#include <vector>

#include "mesh/glb.hpp"

namespace brisvane::mesh::detail {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// CleanFaces over faces whose indices all lie in [0, limit) when limit > 0.
std::vector<Face> cleanFaces(const std::vector<Face>& faces, std::size_t limit);

}  // namespace brisvane::mesh::detail
