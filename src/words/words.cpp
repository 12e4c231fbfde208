/*
 * Cuts UTF-8 text into folded words and searches them for listed phrases. Words reads one code
 * point at a time, and each one is dropped, ends the current word or is appended to it in folded
 * form. Refused passes its entries through the same function once, at construction, so that
 * entries and texts are compared in the same folded form. Matching then works on lists of whole
 * words, never on raw characters.
 */
#include "words/words.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace brisvane::words {

namespace {

// Base letters of U+00C0 to U+017F, one entry per code point; "" separates words (× and ÷).
constexpr const char* kLatin[] = {
    // U+00C0
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    // U+00D0
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "ss",
    // U+00E0
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    // U+00F0
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "y",
    // U+0100
    "a", "a", "a", "a", "a", "a", "c", "c", "c", "c", "c", "c", "c", "c", "d", "d",
    // U+0110
    "d", "d", "e", "e", "e", "e", "e", "e", "e", "e", "e", "e", "g", "g", "g", "g",
    // U+0120
    "g", "g", "g", "g", "h", "h", "h", "h", "i", "i", "i", "i", "i", "i", "i", "i",
    // U+0130
    "i", "i", "ij", "ij", "j", "j", "k", "k", "k", "l", "l", "l", "l", "l", "l", "l",
    // U+0140
    "l", "l", "l", "n", "n", "n", "n", "n", "n", "n", "n", "n", "o", "o", "o", "o",
    // U+0150
    "o", "o", "oe", "oe", "r", "r", "r", "r", "r", "r", "s", "s", "s", "s", "s", "s",
    // U+0160
    "s", "s", "t", "t", "t", "t", "t", "t", "u", "u", "u", "u", "u", "u", "u", "u",
    // U+0170
    "u", "u", "u", "u", "w", "w", "y", "y", "y", "z", "z", "z", "z", "z", "z", "s",
};
// The table is indexed by cp − 0xC0, so a missing or extra entry would shift the letters after it.
// é (U+00E9) is entry 0x29 = 41, "e".
static_assert(std::size(kLatin) == 0x180 - 0xC0);

// Above 0x10FFFF, the largest value next accepts, so it cannot be mistaken for a decoded
// character.
constexpr char32_t kBad = 0xFFFFFFFF;

// The code point at text[i], advancing i; kBad (one byte taken) when the bytes are not UTF-8.
char32_t next(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Length of the sequence, bits of its first byte, least code point it may encode.
  struct Lead {
    unsigned char mask, value;
    std::size_t len;
    char32_t least;
  };
  // é is C3 A9: C3 & E0 = C0 selects length 2, the remaining bits give 3, and (3 << 6) | 0x29 =
  // 0xE9. The patterns exclude one another; a stray continuation byte or one from F8 up fits none.
  constexpr Lead kLeads[] = {{0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  const Lead* lead = nullptr;
  for (const auto& l : kLeads)
    if ((b0 & l.mask) == l.value) lead = &l;
  if (!lead) {
    ++i;
    return kBad;
  }
  const std::size_t len = lead->len;
  const char32_t least = lead->least;
  char32_t cp = b0 & static_cast<unsigned char>(~lead->mask);
  // Checked before the loop, which would otherwise read past the end of a sequence cut short.
  if (i + len > text.size()) {
    ++i;
    return kBad;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the first byte is given up, since the one that broke the sequence may start a
      // character: in C3 41 the C3 is bad and the "A" is still read.
      ++i;
      return kBad;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 AF would give 0x2F, below the least 0x80), values beyond Unicode
  // and UTF-16 surrogates.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kBad;
  }
  i += len;
  return cp;
}

bool separates(char32_t cp) {
  if (cp == kBad) return true;
  if (cp < 0x80) return !((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'));
  // The three exceptions, ª, µ and º, count as letters. They lie below the table, so Words appends
  // them unfolded.
  if (cp < 0xC0) return cp != 0xAA && cp != 0xB5 && cp != 0xBA;  // Latin-1 spaces, signs, « »
  if (cp == 0xD7 || cp == 0xF7) return true;                     // × ÷
  if (cp >= 0x2000 && cp <= 0x2BFF) return true;                 // punctuation, symbols, arrows
  if (cp >= 0x3000 && cp <= 0x303F) return true;                 // ideographic spaces and marks
  if (cp >= 0xFE30 && cp <= 0xFE4F) return true;
  if (cp >= 0xFF00 && cp <= 0xFF0F) return true;
  if (cp == 0xFEFF) return true;
  // Whatever is not listed above is part of a word, which is how letters of other scripts get
  // through.
  return false;
}

bool combining(char32_t cp) { return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF); }

// Expects a code point that next accepted; Words has already turned kBad away as a separator.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  auto end = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    // A moved-from string has no specified content, so it is emptied before the next word.
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next(text, i);
    // Skipped without ending the word, so that "e" followed by U+0301 gives the same "e" as the
    // single character é.
    if (combining(cp)) continue;
    if (separates(cp)) {
      end();
      continue;
    }
    // Folding may add more than one letter, as with ß → "ss". The empty table entries for × and ÷
    // are not reached, as separates has caught both.
    if (cp >= 'A' && cp <= 'Z') word += static_cast<char>(cp - 'A' + 'a');
    else if (cp < 0x80) word += static_cast<char>(cp);
    else if (cp >= 0xC0 && cp < 0x180) word += kLatin[cp - 0xC0];
    else appendUTF8(word, cp);
  }
  // The last word may have no separator after it.
  end();
  return out;
}

Refused::Refused(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    auto w = Words(e);
    // An empty phrase must not be stored: std::search finds an empty sequence at the start, so it
    // would match any text that has a word.
    if (!w.empty()) phrases_.push_back(std::move(w));
  }
}

bool Refused::Matches(std::string_view text) const {
  if (phrases_.empty()) return false;
  const auto words = Words(text);
  // Looks for the phrase as a run of equal, adjacent words: {dark, elf} is found at position 1 of
  // {a, dark, elf}, but not in {dark, red, elf}.
  for (const auto& p : phrases_)
    if (std::search(words.begin(), words.end(), p.begin(), p.end()) != words.end()) return true;
  return false;
}

// Each text is searched on its own, so a phrase begun in one text and finished in the next does
// not match.
bool Refused::Matches(const std::vector<std::string>& texts) const {
  return std::any_of(texts.begin(), texts.end(), [this](const std::string& t) { return Matches(t); });
}

}  // namespace brisvane::words
