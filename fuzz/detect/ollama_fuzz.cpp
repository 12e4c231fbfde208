// libFuzzer target: the Ollama server's answers — /api/version, /api/tags, /api/ps,
// /api/show and the lines of the streamed /api/chat answer — read from the same bytes.
#include <cstdint>
#include <string_view>

#include "../fuzz_check.hpp"
#include "../json_mutator.hpp"
#include "detect/detect.hpp"
#include "jobs/text.hpp"
#include "support/json.hpp"

using namespace brisvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= in.size();) {
    auto end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    (void)jobs::readChatLine(in.substr(start, end - start));
    start = end + 1;
  }
  auto j = support::parseJson(in);
  if (!j) return 0;
  (void)detect::readOllamaTags(*j);
  (void)detect::readOllamaLoaded(*j);
  (void)detect::kvFromShow(*j);
  return 0;
}
