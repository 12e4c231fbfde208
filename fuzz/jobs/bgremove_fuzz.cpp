// libFuzzer target: the background-removal intake on arbitrary parameter text; an accepted
// job names its input on the site and is shown with its name.
#include <cstdint>
#include <string_view>

#include "../fuzz_check.hpp"
#include "jobs/bgremove.hpp"

using namespace brisvane;
using brisvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const config::Config cfg;
  static const detect::Report report;
  static const std::vector<std::string> lent{"BiRefNet-general.safetensors"};
  static const std::vector<protocol::Capability> announced;
  protocol::Job job{1, "bg_removal", std::string(reinterpret_cast<const char*>(data), size), "", false};
  jobs::Intake in{cfg, report, lent, announced, job, false};
  auto p = jobs::kBgRemovalKind.prepare(in);
  if (!p) {
    check(!p.error().msg.empty());
    return 0;
  }
  check(static_cast<bool>(p->run));
  return 0;
}
