// libFuzzer target: the ComfyUI server's answers — /system_stats, /object_info/<class>,
// /upload/image, /prompt, /queue, /history/<id> and the WebSocket's messages (and the jobs'
// percents made from them) — read from the same bytes. The history is read for its first
// prompt id, asking for each of its outputs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../fuzz_check.hpp"
#include "../json_mutator.hpp"
#include "comfy/client.hpp"
#include "detect/detect.hpp"
#include "jobs/comfyjob.hpp"
#include "support/json.hpp"

using namespace brisvane;
using brisvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto e = comfy::readProgress(in)) {
    check(e->max > 0 && e->value >= 0 && e->value <= e->max);
    // Every job's mapping of a pass's steps stays within its percent range, without overflow.
    int pct = -1;
    const jobs::Progress record = [&pct](int p, const std::string&) { pct = p; };
    jobs::passProgress(record, "cutout", [](long long v, long long m) { return static_cast<int>(15 + v * 70 / m); })(
        e->value, e->max);
    check(pct >= 15 && pct <= 85);
    jobs::samplerProgress(record, "colors", 60, 95, 12)(e->value, e->max);
    check(pct >= 60 && pct <= 95);
  }
  auto j = support::parseJson(in);
  if (!j) return 0;

  detect::Comfy c;
  detect::readComfyStats(*j, c);
  for (const auto& e : detect::kProbeTable) {
    if (e.input.empty()) continue;
    (void)detect::comboChoices(*j, e.input);
    if (auto m = j->is_object() ? j->find(std::string(e.node)) : j->end(); j->is_object() && m != j->end())
      (void)detect::comboChoices(*m, e.input);
  }

  (void)comfy::readUploaded(*j);
  (void)comfy::readPromptAnswer(*j);
  (void)comfy::firstFile(*j);
  (void)comfy::readQueue(*j, "p");
  (void)comfy::allFiles(*j);
  std::string promptID = "p";
  std::vector<std::string> outputs{"9", "*9"};
  if (j->is_object() && !j->empty()) {
    promptID = j->begin().key();
    const auto& entry = j->begin().value();
    if (entry.is_object())
      if (auto o = entry.find("outputs"); o != entry.end() && o->is_object())
        for (auto it = o->begin(); it != o->end(); ++it) {
          outputs.push_back(it.key());
          outputs.push_back("*" + it.key());
        }
  }
  if (auto plan = comfy::readHistory(*j, promptID, outputs); plan && *plan)
    for (const auto& [key, file] : **plan) check(!file.filename.empty());
  return 0;
}
