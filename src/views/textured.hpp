#pragma once
// Finishing of shapes that come back already textured (3D engines with their own UV layout)
// or painted, and the preparation of a shape before it is painted: slabs and skirts
// removed, placement normalised, images recompressed; hidden faces dropped before painting.
//
// Everything is in memory and shares nothing.
#include <string>
#include <string_view>

#include "imgx/image.hpp"
#include "masks/mask.hpp"
#include "support/error.hpp"
#include "views/finish.hpp"

namespace brisvane::views {

// Largest side of the recompressed base-colour texture, and its JPEG quality.
inline constexpr int kTextureSide = 2048;
inline constexpr int kTextureQuality = 90;
// The same for the metallic-roughness image.
inline constexpr int kMetalRoughSide = 1024;
inline constexpr int kMetalRoughQuality = 88;

// The picture itself when neither side exceeds n; otherwise resized so that its longer side
// is n and the shorter n × shorter div longer (at least 1).
imgx::Image fitSquare(const imgx::Image& img, int n);

// The textured GLB kept with its UV layout and texture: turned to face source->square when a
// source is given, slabs and skirts removed, unused vertices dropped, normalised, images
// recompressed. Fills VertexCount, FaceCount, Fit and Size of the report (the rest 0).
// Errors: the reader's, "maillage vide", "texture illisible"; once tok has ended, its own.
support::Result<std::string> finishTextured(std::string_view glb, const masks::Reference* source,
                                            std::string_view name, FinishReport& report,
                                            const support::Token& tok = {});
// finishTextured with the orientation source.
support::Result<std::string> FinishTextured(std::string_view glb, const masks::Reference& source,
                                            std::string_view name, FinishReport& report,
                                            const support::Token& tok = {});
// finishTextured without one (Fit 0).
support::Result<std::string> FinishPainted(std::string_view glb, std::string_view name, FinishReport& report,
                                           const support::Token& tok = {});

// A clean, untextured shape before painting: welded, with turn set turned to face
// ref.square and rid of slabs and skirts, then only the faces seen from outside
// (KeepVisible); black vertex colours, no name. The score is the orientation score (0
// without turn). Errors: the reader's, "maillage vide".
// Once tok has ended its error is returned.
support::Result<PreparedShape> PrepareShape(std::string_view glb, bool turn, const masks::Reference& ref,
                                            const support::Token& tok = {});

}  // namespace brisvane::views
