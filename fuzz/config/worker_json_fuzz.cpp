// libFuzzer target: the text of worker.json, read as at start (decoding over defaults,
// migrations, validation). A configuration that reads without error must be written and
// read back unchanged, and without error.
#include <cstdint>
#include <string_view>

#include "../fuzz_check.hpp"
#include "../json_mutator.hpp"
#include "config/config.hpp"
#include "support/json.hpp"

using namespace brisvane;
using brisvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto loaded = config::Decode(in, "worker.json");
  (void)loaded.cfg.LentModels("text", {"a", "b"});
  (void)loaded.cfg.snoozeEnd();
  if (loaded.err) return 0;
  auto again = config::Decode(support::dumpJson(config::toJson(loaded.cfg), true), "worker.json");
  check(!again.err && again.cfg == loaded.cfg);
  return 0;
}
