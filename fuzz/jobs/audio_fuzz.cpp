// libFuzzer target: ParseAudio on arbitrary parameter text; what it accepts is built into
// the sound graph, checking the bounds the parser promises.
#include <cstdint>
#include <string_view>

#include "harness.hpp"
#include "jobs/audio.hpp"
#include "jobs/text.hpp"

using namespace brisvane;
using namespace brisvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = jobs::ParseAudio(paramsText(data, size));
  if (!p) {
    checkRefusal(p.error());
    return 0;
  }
  check(!p->prompt.empty() && jobs::codePoints(p->prompt) <= 600 && jobs::codePoints(p->negative) <= 600);
  check(p->sort == "sfx" || p->sort == "loop" || p->sort == "music");
  check(p->seconds >= 1 && p->seconds <= (p->sort == "sfx" ? 30 : 120));
  static const std::vector<std::string> lent{"stable_audio_small_sfx.safetensors", "stable_audio_medium.safetensors"};
  std::string model = jobs::AudioModel(lent, p->sort);
  check(!model.empty());
  auto g = jobs::AudioGraph(model, "t5gemma_2b.safetensors", p->seed.value_or(0), p->prompt, p->negative, p->sort,
                            p->seconds);
  check(graphRoundTrips(g, "8"));
  return 0;
}
