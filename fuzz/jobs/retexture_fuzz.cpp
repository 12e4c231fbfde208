// libFuzzer target: ParseRetexture on arbitrary parameter text; what it accepts goes through
// the sheet prompt, the ControlNet choice and both paint graphs, checking the rules the
// parser promises.
#include <cstdint>
#include <string_view>

#include "harness.hpp"
#include "jobs/retexture.hpp"
#include "jobs/text.hpp"
#include "jobs/texture.hpp"

using namespace brisvane;
using namespace brisvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> lent{"juggernautXL_v9.safetensors", "sdxl_lightning_4step.safetensors"};
  auto p = jobs::ParseRetexture(paramsText(data, size), lent);
  if (!p) {
    checkRefusal(p.error());
    return 0;
  }
  check(p->input.starts_with("/api/worker/files/"));
  check(!p->prompt.empty() && jobs::codePoints(p->prompt) <= 1000);
  check(!jobs::objectStylePrompt(p->style).empty());
  const std::string positive = jobs::retexturePrompt(*p);
  check(positive.starts_with(p->prompt));
  // The prompt text doubles as a list of ControlNet names.
  auto [net, isUnion] = jobs::depthControlNet({p->prompt, p->name, "controlnet-union-sdxl"});
  check(!net.empty());
  const jobs::Preset preset = jobs::presetFor(p->model);
  jobs::PaintPass pass{p->model, positive, p->seed.value_or(0), preset.steps, "brisvane_depth_1.png", isUnion,
                       preset.cfg, 1, preset.sampler, preset.scheduler, net, 1536, 1024};
  for (const auto& g : {jobs::firstPaintGraph(pass), jobs::detailPaintGraph(pass, "brisvane_tx_1.png")}) {
    check(g.count("23") == (isUnion ? 1u : 0u));
    check(graphRoundTrips(g, "24"));
  }
  return 0;
}
