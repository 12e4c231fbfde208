/*
 * Answers lookups on a finished report and encodes its records as JSON through one shared encoder.
 */
#include "detect/report.hpp"

#include "support/json.hpp"

namespace brisvane::detect {

using support::Json;

const std::vector<std::string>& Comfy::choice(const std::string& key) const {
  // Static, because the function returns a reference that must outlive the call when the key is
  // missing.
  static const std::vector<std::string> empty;
  auto it = choices.find(key);
  return it == choices.end() ? empty : it->second;
}

// Returns a copy, which stays valid after the report changes or is destroyed.
std::optional<Capability> Report::capability(std::string_view id) const {
  for (const auto& c : capabilities)
    if (c.id == id) return c;
  return std::nullopt;
}

Json toJson(const GPU& g) { return support::encodeRecord(g); }
Json toJson(const OllamaModel& m) { return support::encodeRecord(m); }
Json toJson(const Capability& c) { return support::encodeRecord(c); }

Json toJson(const Report& r) { return support::encodeRecord(r); }

}  // namespace brisvane::detect
