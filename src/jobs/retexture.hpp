#pragma once
// Retexture jobs ("retexture"): an existing object is repainted from a text description. Its
// depth is rendered from six directions into one sheet, an SDXL checkpoint guided by a depth
// ControlNet paints the sheet on the local ComfyUI, a lighter pass refines it at 1.5 times the
// size, and the painted sheet is baked back onto the mesh as its texture.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comfy/client.hpp"
#include "jobs/comfyjob.hpp"
#include "jobs/kind.hpp"
#include "jobs/stream.hpp"
#include "protocol/protocol.hpp"
#include "support/cancel.hpp"

namespace brisvane::jobs {

// Largest object downloaded from the site.
inline constexpr std::size_t kMaxRetextureInput = 16 * 1024 * 1024;
// Largest resulting GLB.
inline constexpr std::size_t kMaxRetextureGLB = 12 * 1024 * 1024;
// Objects with more faces are simplified first.
inline constexpr std::int64_t kRetextureFaces = 100'000;
// Cell of the depth sheet (a 3 × 2 grid) and width of the baked texture.
inline constexpr int kSheetCell = 512;
inline constexpr int kRetextureTexture = 2048;

// Checks the parameters, in the order of the messages they give; `lent` are the SDXL
// checkpoints this worker lends for textures.
Result<protocol::RetextureParams> ParseRetexture(std::string_view raw, const std::vector<std::string>& lent);

// The depth ControlNet among the lent ones: (name, whether it is a union ControlNet); the
// name is empty when none fits.
std::pair<std::string, bool> depthControlNet(const std::vector<std::string>& names);

// The positive prompt of the sheet: the user's prompt, the sheet prompt and the style prompt.
std::string retexturePrompt(const protocol::RetextureParams& p);

// One painting pass guided by the depth sheet; the caller sets node "3"'s latent_image.
struct PaintPass {
  std::string checkpoint, positive;
  std::int64_t seed = 0;
  int steps = 0;
  std::string depthImage;
  bool unionNet = false;
  double cfg = 0;
  double denoise = 1;
  std::string sampler, scheduler;
  std::string controlNet;
  int width = 0, height = 0;
};
GraphBuilder paintGraph(const PaintPass& p);
// The first paint, from an empty latent of the pass's size.
comfy::Graph firstPaintGraph(const PaintPass& p);
// The detail pass over the uploaded first paint, at the pass's (enlarged) size.
comfy::Graph detailPaintGraph(const PaintPass& p, const std::string& uploaded);

struct Retextured {
  std::string glb;    // model/gltf-binary
  std::string thumb;  // PNG with alpha
  std::int64_t seed = 0;
};

// controlNets: the lent ControlNets of "retexture"; object: the GLB's bytes.
Result<Retextured> RunRetexture(const support::Token& tok, const std::string& comfyURL,
                                const std::vector<std::string>& controlNets, const Progress& progress,
                                const protocol::RetextureParams& p, std::string_view object);

extern const Kind kRetextureKind;

}  // namespace brisvane::jobs
