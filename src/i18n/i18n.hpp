#pragma once
// Message catalogs of the window and the tray.
//
// Canadian French ("fr-CA") is the base and the default; "en" is a full catalog of its
// own; "fr-FR" is a small overlay on fr-CA: its "_replace:<from>" entries are word
// replacements applied to every fr-CA text, its other entries replace single texts.
#include <concepts>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace brisvane::i18n {

inline constexpr std::string_view kDefaultLang = "fr-CA";
// Keys of the fr-FR overlay that begin with this are replacement pairs, not messages.
inline constexpr std::string_view kReplacePrefix = "_replace:";

// Key to text, in key order.
using Texts = std::map<std::string, std::string>;

namespace detail {
std::string toText(std::string_view v);
std::string toText(bool v);
std::string toText(double v);
template <class I>
  requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
std::string toText(I v) {
  return std::to_string(v);
}
inline std::string toText(float v) { return toText(static_cast<double>(v)); }
inline std::string toText(const char* v) { return std::string(v); }
inline std::string toText(const std::string& v) { return v; }
}  // namespace detail

// Replaces, for each (name, value) pair in order, every "{name}" of text by value.
// `pairs` holds name, value, name, value...; a trailing name without value is ignored.
std::string fill(std::string_view text, std::span<const std::string> pairs);

// One left-to-right pass over text: at each position the longest `from` that matches
// is replaced by its `to`, and the replaced text is not scanned again. Empty `from`
// texts never match.
std::string replaceAll(std::string_view text,
                       const std::vector<std::pair<std::string, std::string>>& pairs);

struct Catalog {
  std::string lang;  // the effective language: "fr-CA", "fr-FR" or "en"
  Texts texts;

  // The text of key with its placeholders filled: T("tray.jobs", "n", 2).
  // A missing key gives the key itself. Values are written in their plain text form.
  template <class... A>
  std::string T(std::string_view key, const A&... args) const {
    auto it = texts.find(std::string(key));
    if (it == texts.end()) return std::string(key);
    if constexpr (sizeof...(A) == 0) {
      return it->second;
    } else {
      const std::string flat[] = {detail::toText(args)...};
      return fill(it->second, flat);
    }
  }

  bool has(std::string_view key) const { return texts.contains(std::string(key)); }
};

// Gives the bytes of a catalog file by name ("locales/en.json"); empty when absent.
using Source = std::function<std::string_view(std::string_view name)>;

// The embedded catalog files.
std::string_view embeddedFile(std::string_view name);

// Decodes one catalog file: a JSON object of texts. The error reads
// "locales/<lang>.json : <why>".
support::Result<Texts> decode(std::string_view lang, std::string_view bytes);

// The catalog for lang read from source: "en", "fr-FR", anything else fr-CA.
support::Result<Catalog> LoadFrom(std::string_view lang, const Source& source);

// The catalog for lang from the embedded files. A catalog that does not decode is a
// defect of the build: the program stops (see fatal).
Catalog Load(std::string_view lang);

// Logs the error's text and ends the process with status 1.
[[noreturn]] void fatal(const support::Error& err);

}  // namespace brisvane::i18n
