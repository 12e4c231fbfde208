// libFuzzer target: ParseText on arbitrary parameter text, for a text and a vision model;
// what it accepts must keep the bounds the parser promises.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../fuzz_check.hpp"
#include "jobs/text.hpp"
#include "support/base64.hpp"

using namespace brisvane;
using brisvane::fuzz::check;

// The same bytes are parsed once per model type, and a rejection in one round does not skip the
// other.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> lent{"qwen3:8b", "gemma3:12b"};
  for (bool vision : {false, true}) {
    auto p = jobs::ParseText(in, lent, vision, 32768, 8192, 600);
    if (!p) {
      check(!p.error().msg.empty());
      continue;
    }
    // Trimming must not shorten the prompt, so the parser has to return it without outer white
    // space.
    check(!p->prompt.empty() && jobs::trimSpace(p->prompt).size() == p->prompt.size());
    const bool map = p->purpose == "map";
    // The purpose "map" raises the limits, from 20000 to 150000 code points for the prompt and
    // from 8000 to 30000 for the system text.
    check(jobs::codePoints(p->prompt) <= (map ? 150000u : 20000u));
    check(jobs::codePoints(p->system) <= (map ? 30000u : 8000u));
    check(p->temperature >= 0 && p->temperature <= 2);
    check(p->max_tokens > 0 && p->max_tokens <= 8192);
    check(p->num_ctx >= 0 && p->num_ctx <= 32768);
    check(std::find(lent.begin(), lent.end(), p->model) != lent.end());
    // With vision there must be one to four images, without it none.
    check(vision ? !p->images.empty() && p->images.size() <= 4 : p->images.empty());
    for (const auto& img : p->images) check(support::base64Decode(img).has_value());
    check(p->messages.size() <= 200);
  }
  return 0;
}
