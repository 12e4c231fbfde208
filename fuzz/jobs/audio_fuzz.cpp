// libFuzzer target: ParseAudio on arbitrary parameter text; what it accepts is built into
// the sound graph, checking the bounds the parser promises.
#include <cstdint>
#include <string_view>

#include "../fuzz_check.hpp"
#include "jobs/audio.hpp"
#include "jobs/text.hpp"
#include "support/json.hpp"

using namespace brisvane;
using brisvane::fuzz::check;

// A rejected text must carry a message; an accepted one must keep the limits below and give a
// graph that survives being written as JSON and parsed again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = jobs::ParseAudio(in);
  if (!p) {
    check(!p.error().msg.empty());
    return 0;
  }
  // The limits count code points, not bytes: 600 times "é" is 1200 bytes and still fits. Only the
  // prompt must be non-empty.
  check(!p->prompt.empty() && jobs::codePoints(p->prompt) <= 600 && jobs::codePoints(p->negative) <= 600);
  check(p->kind == "sfx" || p->kind == "loop" || p->kind == "music");
  // An effect lasts 1 to 30 seconds, a loop or music 1 to 120.
  check(p->seconds >= 1 && p->seconds <= (p->kind == "sfx" ? 30 : 120));
  static const std::vector<std::string> lent{"stable_audio_small_sfx.safetensors", "stable_audio_medium.safetensors"};
  std::string model = jobs::AudioModel(lent, p->kind);
  check(!model.empty());
  auto g = jobs::AudioGraph(model, "t5gemma_2b.safetensors", p->seed.value_or(0), p->prompt, p->negative, p->kind,
                            p->seconds);
  auto back = support::parseJson(support::dumpJson(comfy::toJson(g)));
  check(back.has_value() && back->is_object() && back->contains("8"));
  return 0;
}
