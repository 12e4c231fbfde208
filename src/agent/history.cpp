/*
 * Converts job records to and from JSON and reads the saved history, giving an empty one when the
 * file is missing or broken.
 */
#include "agent/history.hpp"

#include "config/config.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace brisvane::agent {

using support::Json;

Json toJson(const JobView& v) { return support::encodeRecord(v); }

void fromJson(const Json& j, JobView& v) {
  // Every recorded job names its status.
  const Json* status = support::member(j, "status");
  if (!status || status->is_null()) throw support::JsonTypeError("unknown job status");
  support::decodeRecord(j, v);
}

std::vector<JobView> LoadHistory() {
  auto dir = config::Dir();
  if (!dir) return {};
  auto raw = support::readFile(*dir / "history.json");
  if (!raw || !raw->has_value()) return {};
  auto j = support::parseJson(**raw);
  if (!j || !j->is_array()) return {};
  std::vector<JobView> out;
  try {
    for (const auto& e : *j) {
      JobView v;
      // An entry that is not an object keeps its place as a default JobView; an object without a
      // status throws, which empties the whole result.
      if (e.is_object()) fromJson(e, v);
      out.push_back(std::move(v));
    }
  } catch (const support::JsonTypeError&) {
    return {};
  }
  return out;
}

}  // namespace brisvane::agent
