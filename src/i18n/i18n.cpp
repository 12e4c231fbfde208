/*
 * Loads message catalogs from JSON and fills in their texts. LoadFrom reduces the language to one
 * of three, gets the bytes from the source function and has decode check them; for fr-FR it then
 * rewrites the fr-CA texts with the overlay. Its errors go back to the caller, whereas Load, which
 * uses the embedded files, ends the process on one and otherwise keeps the decoded catalog for
 * later calls.
 */
#include "i18n/i18n.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "i18n/embedded.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace brisvane::i18n {

using support::Error;
using support::Result;

namespace detail {

std::string toText(std::string_view v) { return std::string(v); }

std::string toText(bool v) { return v ? "true" : "false"; }

std::string toText(double v) {
  // Shortest text that reads back as the same number.
  char buf[64];
  // to_chars writes no closing zero byte, so the string is built up to end. 2.0 gives "2" and 0.1
  // gives "0.1".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return support::format("%g", v);
  return std::string(buf, end);
}

}  // namespace detail

// Each pair works on the result of the one before, so a value can bring in a later placeholder:
// "{a}" with a = "{b}" and b = "x" gives "x". A value that contains its own placeholder is not
// filled again.
std::string fill(std::string_view text, std::span<const std::string> pairs) {
  std::string out(text);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const std::string mark = "{" + pairs[i] + "}";
    const std::string& value = pairs[i + 1];
    std::string next;
    size_t from = 0;
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, from)) {
      next.append(out, from, at - from);
      next += value;
      from = at + mark.size();
    }
    if (from == 0) continue;  // no occurrence
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string replaceAll(std::string_view text,
                       const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Longest first, so that at any position the longest match wins.
  std::vector<const std::pair<std::string, std::string>*> order;
  for (const auto& p : pairs) {
    if (!p.first.empty()) order.push_back(&p);
  }
  // Stable, so of two equal `from` texts the one given first wins.
  std::stable_sort(order.begin(), order.end(),
                   [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const std::pair<std::string, std::string>* hit = nullptr;
    // With "a" to "y" and "ab" to "x", the text "aba" gives "xy": "ab" is tried first at the
    // start, and only "a" fits at the end.
    for (auto* p : order) {
      if (text.substr(i).starts_with(p->first)) {
        hit = p;
        break;
      }
    }
    if (hit) {
      out += hit->second;
      i += hit->first.size();
    } else {
      // Copying one byte at a time keeps UTF-8 intact, since a valid `from` text cannot match from
      // the middle of a character.
      out += text[i++];
    }
  }
  return out;
}

std::string_view embeddedFile(std::string_view name) { return detail::embedded(name); }

Result<Texts> decode(std::string_view lang, std::string_view bytes) {
  auto bad = [&](const std::string& why) {
    return support::fail(support::format("locales/%.*s.json : %s", static_cast<int>(lang.size()),
                                         lang.data(), why.c_str()),
                         "catalog");
  };
  auto j = support::parseJson(bytes);
  if (!j) return bad(j.error().msg);
  if (!j->is_object()) return bad(support::format("objet JSON attendu, pas %s", j->type_name()));
  Texts texts;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // One value that is not a text rejects the whole file, so a catalog is never partly loaded.
    if (!it.value().is_string()) {
      return bad(support::format("%s : texte attendu, pas %s", support::quote(it.key()).c_str(),
                                 it.value().type_name()));
    }
    texts[it.key()] = it.value().get<std::string>();
  }
  return texts;
}

namespace {

Result<Texts> read(std::string_view lang, const Source& source) {
  return decode(lang, source(support::format("locales/%.*s.json", static_cast<int>(lang.size()), lang.data())));
}

// The match is exact: "fr", "en-US" and an empty text all give fr-CA.
std::string_view effective(std::string_view lang) {
  if (lang == "en" || lang == "fr-FR") return lang;
  return kDefaultLang;
}

}  // namespace

Result<Catalog> LoadFrom(std::string_view lang, const Source& source) {
  lang = effective(lang);
  if (lang == "en") {
    auto en = read("en", source);
    if (!en) return std::unexpected(en.error());
    return Catalog{"en", std::move(*en)};
  }
  auto base = read(kDefaultLang, source);
  if (!base) return std::unexpected(base.error());
  if (lang != "fr-FR") return Catalog{std::string(kDefaultLang), std::move(*base)};

  auto overlay = read("fr-FR", source);
  if (!overlay) return std::unexpected(overlay.error());
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto it = overlay->begin(); it != overlay->end();) {
    // Replacement entries leave the overlay here, so that the final merge does not add them as
    // messages. erase returns the next position, which keeps the loop valid.
    if (it->first.starts_with(kReplacePrefix)) {
      pairs.emplace_back(it->first.substr(kReplacePrefix.size()), it->second);
      it = overlay->erase(it);
    } else {
      ++it;
    }
  }
  if (!pairs.empty()) {
    for (auto& [key, text] : *base) text = replaceAll(text, pairs);
  }
  // Merged after the replacements, so the overlay's own texts are not rewritten by them. A key
  // that fr-CA lacks is added.
  for (auto& [key, text] : *overlay) (*base)[key] = std::move(text);
  return Catalog{"fr-FR", std::move(*base)};
}

void fatal(const Error& err) {
  support::logLine(err.msg);
  std::exit(1);
}

namespace {

Catalog mustLoad(std::string_view lang) {
  auto c = LoadFrom(lang, embeddedFile);
  if (!c) fatal(c.error());
  return std::move(*c);
}

}  // namespace

Catalog Load(std::string_view lang) {
  // The embedded files never change: each catalog is decoded once.
  lang = effective(lang);
  if (lang == "en") {
    // Decoded on the first call for this language, even when several threads ask at once; each
    // caller gets its own copy.
    static const Catalog en = mustLoad("en");
    return en;
  }
  if (lang == "fr-FR") {
    static const Catalog frFR = mustLoad("fr-FR");
    return frFR;
  }
  static const Catalog frCA = mustLoad(kDefaultLang);
  return frCA;
}

}  // namespace brisvane::i18n
