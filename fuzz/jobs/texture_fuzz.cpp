// libFuzzer target: ParseTexture on arbitrary parameter text; what it accepts goes through
// the prompts and the three pass graphs, checking the rules the parser promises.
#include <cstdint>
#include <string_view>

#include "harness.hpp"
#include "jobs/text.hpp"
#include "jobs/texture.hpp"

using namespace brisvane;
using namespace brisvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and shared by the runs, so it must stay constant for an input to give the same
  // result each time.
  static const std::vector<std::string> lent{"juggernautXL_v9.safetensors", "sdxl_lightning_4step.safetensors"};
  auto p = jobs::ParseTexture(paramsText(data, size), lent);
  if (!p) {
    // Either kind of refusal, final or to be tried again, is accepted here; it only needs a
    // message.
    checkRefusal(p.error());
    return 0;
  }
  check(!p->prompt.empty() && jobs::codePoints(p->prompt) <= 1000);
  check(p->size == 512 || p->size == 768 || p->size == 1024);
  check(p->count >= 1 && p->count <= 4);
  // An accepted object is never seamless; the other sorts may be either.
  check(p->sort != "object" || !p->seamless);
  auto [positive, negative] = jobs::texturePrompts(*p);
  check(!positive.empty() && !negative.empty());
  const jobs::Preset preset = jobs::presetFor(p->model);
  jobs::Sampling s{p->model, positive, negative, p->seed.value_or(0), preset.steps, preset.cfg, 1,
                   preset.sampler, preset.scheduler};
  // Each pass must keep a node "9" through the round trip, so renumbering the nodes of one builder
  // fails here.
  for (const auto& g : {jobs::imageGraph(s, p->size), jobs::detailGraph(s, "brisvane_ref_1.png", p->size, p->size),
                        jobs::seamGraph(s, "brisvane_seam_1.png")})
    check(graphRoundTrips(g, "9"));
  return 0;
}
