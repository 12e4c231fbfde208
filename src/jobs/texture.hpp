#pragma once
// Texture jobs ("textures"): one to four square pictures painted by an SDXL checkpoint on the
// local ComfyUI, each through a text-to-image pass, a detail pass and, for seamless sorts, a
// seam repair pass, then delivered as a JPEG with a JPEG thumbnail before the next starts.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comfy/client.hpp"
#include "imgx/imgx.hpp"
#include "jobs/comfyjob.hpp"
#include "jobs/kind.hpp"
#include "jobs/stream.hpp"
#include "protocol/protocol.hpp"
#include "support/cancel.hpp"

namespace brisvane::jobs {

// Sampler settings by checkpoint name.
struct Preset {
  int steps = 0;
  std::string sampler;
  std::string scheduler;
  double cfg = 0;
  bool operator==(const Preset&) const = default;
};
Preset presetFor(std::string_view checkpoint);

// Checks the parameters, in the order of the messages they give; `lent` are the SDXL
// checkpoints this worker lends.
Result<protocol::TextureParams> ParseTexture(std::string_view raw, const std::vector<std::string>& lent);
// (positive, negative)
std::pair<std::string, std::string> texturePrompts(const protocol::TextureParams& p);
// The style prompt of single objects (also used to repaint objects); empty for an unknown style.
std::string_view objectStylePrompt(std::string_view style);

// deliver(index, JPEG, JPEG thumbnail, metadata): one finished picture; an error ends the job.
using Deliver = std::function<Result<>(int, const std::string&, const std::string&,
                                       const std::map<std::string, std::string>&)>;
Result<> RunTexture(const support::Token& tok, const std::string& comfyURL, const Progress& progress,
                    const Deliver& deliver, const protocol::TextureParams& p);

// The graphs of the three passes.
struct Sampling {
  std::string checkpoint, positive, negative;
  std::int64_t seed = 0;
  int steps = 0;
  double cfg = 0;
  double denoise = 1;
  std::string sampler, scheduler;
};
GraphBuilder textureBase(const Sampling& s);
// The sampler ("3") of a textureBase graph starts from an empty latent ("5") of that size.
void fromEmptyLatent(GraphBuilder& g, int width, int height);
comfy::Graph imageGraph(const Sampling& s, int size);
comfy::Graph detailGraph(const Sampling& s, const std::string& uploaded, int width, int height);
comfy::Graph seamGraph(const Sampling& s, const std::string& uploaded);
// Steps of the detail pass for a preset's steps.
int detailSteps(int steps);
// Side of the detail pass's upscale: 1.5 times, down to a multiple of 64.
int detailSide(int side);
// Half-width of the seam band.
int seamRadius(int width);

// The worker's own picture work around the passes (kept apart so it can be measured).
// A pass's output decoded and brought to w × h.
Result<imgx::Image> passOutput(std::string_view bytes, int w, int h);
struct SeamInput {
  imgx::Image rolled;
  std::shared_ptr<const imgx::WeightMap> mask;  // the cross over the former edges
  std::string png;  // the rolled picture with the band cut out, for the inpainting pass
};
// The seam band of a width × height picture. Pictures of a job share one size, and the
// sizes are few: the last few masks are kept rather than blurred again for every picture.
std::shared_ptr<const imgx::WeightMap> seamMask(int width, int height);
SeamInput seamInput(const imgx::Image& img);
// The repainted band over the rolled picture.
imgx::Image seamMix(const imgx::Image& out, const SeamInput& in);
struct Encoded {
  std::string jpeg, thumb;
};
Encoded encodeTexture(const imgx::Image& img);

extern const Kind kTextureKind;

}  // namespace brisvane::jobs
