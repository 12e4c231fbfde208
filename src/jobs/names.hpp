#pragma once
// Names shared by the job runners, the agent and the window: the step names of progress
// reports, and the model ids of the 3D engines and colouring models.
#include <array>
#include <string_view>

namespace brisvane::jobs {

// Step names that runners give with their progress.
inline constexpr std::array<std::string_view, 15> kSteps{
    "download", "upload", "loading", "generating", "image", "detail", "seams", "cutout",
    "sound",    "prepare", "shape",  "mesh",       "paint", "views",  "colors"};

// Image-to-3D engines, in the order they are offered.
inline constexpr std::array<std::string_view, 2> kEngines3D{"trellis2", "pixal3d"};

// Colouring models listed among the 3D objects' models.
inline constexpr std::array<std::string_view, 1> kColouringModels{"duzerize"};

}  // namespace brisvane::jobs
