// libFuzzer target: the published update manifest. Every file entry's signature is checked
// (a refusal is fine); what reads must write and read back to the same manifest.
#include <cstdint>
#include <string_view>

#include "../fuzz_check.hpp"
#include "../json_mutator.hpp"
#include "support/json.hpp"
#include "update/update.hpp"

using namespace brisvane;
using brisvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = update::readManifest(in);
  if (!m) return 0;
  for (const auto& [kind, file] : m->files) {
    check(update::FileFor(*m, kind).has_value());
    (void)update::VerifySignature(m->latest, kind, file);
  }
  auto back = update::readManifest(support::dumpJson(update::toJson(*m)));
  check(back.has_value() && *back == *m);
  (void)update::Older(m->latest, m->min);
  (void)update::versionNumbers(m->latest);
  return 0;
}
