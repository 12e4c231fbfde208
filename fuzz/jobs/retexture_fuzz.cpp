// libFuzzer target: ParseRetexture on arbitrary parameter text; what it accepts goes through
// the sheet prompt, the ControlNet choice and both paint graphs, checking the rules the
// parser promises.
#include <cstdint>
#include <string_view>

#include "../fuzz_check.hpp"
#include "jobs/retexture.hpp"
#include "jobs/text.hpp"
#include "jobs/texture.hpp"
#include "support/json.hpp"

using namespace brisvane;
using brisvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> lent{"juggernautXL_v9.safetensors", "sdxl_lightning_4step.safetensors"};
  auto p = jobs::ParseRetexture(in, lent);
  if (!p) {
    check(!p.error().msg.empty());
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
    auto back = support::parseJson(support::dumpJson(comfy::toJson(g)));
    check(back.has_value() && back->is_object() && back->contains("24"));
  }
  return 0;
}
