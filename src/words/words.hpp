#pragma once
// The owner's refused words: whole words and phrases found in a job's texts, ignoring case
// and accents. Pure computation on UTF-8 text.
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::words {

// The words of a text, in order: runs of letters and digits, each folded to lower case with
// the Latin letters' diacritics taken off (é → e, Ç → c, œ → oe, æ → ae, ß → ss). Spaces,
// punctuation, symbols and bytes that are not UTF-8 separate words; combining accents are
// dropped. Letters of other scripts are kept as they are.
std::vector<std::string> Words(std::string_view text);

class Refused {
 public:
  Refused() = default;
  // One word or phrase per entry; an entry without any word is ignored.
  explicit Refused(const std::vector<std::string>& entries);

  bool empty() const { return phrases_.empty(); }
  // True when the words of one entry stand in the text one after the other, as whole words
  // ("art" is not found in "party"; "dark elf" is found in "Dark  ÉLF" and "dark-elf").
  bool Matches(std::string_view text) const;
  bool Matches(const std::vector<std::string>& texts) const;

 private:
  std::vector<std::vector<std::string>> phrases_;
};

}  // namespace brisvane::words
