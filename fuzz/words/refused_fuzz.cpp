// libFuzzer target: the refused words and a text, read as the owner's list (lines before the
// first empty line) and a job's text (the rest). Every entry with a word is found in its own
// text and in the text's words joined by spaces; folding twice changes nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../fuzz_check.hpp"
#include "words/words.hpp"

using namespace brisvane;
using brisvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view text;
  if (auto cut = in.find("\n\n"); cut != std::string_view::npos) {
    text = in.substr(cut + 2);
    in = in.substr(0, cut);
  }
  std::vector<std::string> list;
  for (std::size_t start = 0; start <= in.size();) {
    auto nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    list.emplace_back(in.substr(start, nl - start));
    start = nl + 1;
  }
  const words::Refused refused(list);
  (void)refused.Matches(text);
  for (const auto& entry : list) {
    const auto w = words::Words(entry);
    if (w.empty()) continue;
    check(words::Refused({entry}).Matches(entry));
    std::string joined;
    for (const auto& word : w) {
      check(!word.empty());
      joined += word + " ";
    }
    check(words::Words(joined) == w);
    check(refused.Matches(joined));
  }
  return 0;
}
