#pragma once
// Textured vertex lists: the renumbering that drops what the faces no longer use, keeping
// each vertex's texture coordinates beside it.
#include "mesh/glb.hpp"

namespace brisvane::mesh {

// The vertices the faces use, with their UVs, renumbered in order of first use (faces in
// order, corners in order); the faces rewritten in their order. The images are carried over
// unchanged (they still view the bytes the input viewed).
Textured compact(const Textured& t);

}  // namespace brisvane::mesh
