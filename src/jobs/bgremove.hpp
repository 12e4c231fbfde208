#pragma once
// Background removal ("bg_removal"): the user's picture is segmented on the local ComfyUI by a
// background-removal model, and the worker composes the cut-out itself from the returned mask:
// transparent background, cropped to the subject with a small margin, as PNG with a PNG thumbnail.
#include <string>
#include <string_view>

#include "comfy/client.hpp"
#include "imgx/imgx.hpp"
#include "jobs/comfyjob.hpp"
#include "jobs/kind.hpp"
#include "jobs/stream.hpp"
#include "support/cancel.hpp"

namespace brisvane::jobs {

// Largest input picture downloaded from the site.
inline constexpr std::size_t kMaxInputImage = 12 * 1024 * 1024;
// Longest side of a cut-out.
inline constexpr int kMaxCutoutSide = 2048;

struct Cutout {
  std::string png, thumb;
  int width = 0, height = 0;
};

// The source's colours with the mask's red channel as alpha, cropped and capped.
Result<Cutout> cutout(const imgx::Image& source, const imgx::Image& mask);
// The mask of an uploaded picture by a background-removal model: nodes "1" (the picture) to
// "5" (the mask saved under prefix).
GraphBuilder bgMaskNodes(const std::string& uploaded, const std::string& model, const std::string& prefix);
comfy::Graph bgRemovalGraph(const std::string& uploaded, const std::string& model);
Result<Cutout> RunBgRemoval(const support::Token& tok, const std::string& comfyURL, const std::string& model,
                            std::string_view picture, const Progress& progress);

extern const Kind kBgRemovalKind;

}  // namespace brisvane::jobs
