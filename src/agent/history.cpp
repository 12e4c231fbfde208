/*
 * Converts job entries to and from JSON and loads the saved history from history.json in the
 * configuration directory. Status and times travel as text, and fromJson throws JsonTypeError on
 * text it cannot convert. LoadHistory turns that error, like a missing directory or unreadable
 * JSON, into an empty history, so its caller sees no failure.
 */
#include "agent/history.hpp"

#include "config/config.hpp"
#include "jobs/names.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace brisvane::agent {

using support::Json;

// The enum's value is the index, so JobStatus must keep the order of jobs::kStatuses.
std::string_view toText(JobStatus s) { return jobs::kStatuses[static_cast<std::size_t>(s)]; }

std::optional<JobStatus> jobStatusFromText(std::string_view text) {
  for (std::size_t i = 0; i < jobs::kStatuses.size(); ++i)
    if (jobs::kStatuses[i] == text) return static_cast<JobStatus>(i);
  return std::nullopt;
}

Json toJson(const JobView& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["capability"] = v.capability;
  support::putOmitEmpty(j, "model", v.model);
  support::putOmitEmpty(j, "by", v.by);
  j["status"] = toText(v.status);
  j["pct"] = v.pct;
  support::putOmitEmpty(j, "step", v.step);
  support::putOmitEmpty(j, "error", v.error);
  j["started"] = support::formatTime(v.started);
  // Left out while the job has no end time; reading turns the absence back into an unset value.
  if (v.finished) j["finished"] = support::formatTime(*v.finished);
  return j;
}

void fromJson(const Json& j, JobView& v) {
  using support::read;
  read(j, "id", v.id);
  read(j, "capability", v.capability);
  read(j, "model", v.model);
  read(j, "by", v.by);
  std::string status;
  read(j, "status", status);
  auto st = jobStatusFromText(status);
  // An unknown status is an error, not a default, and so costs the whole file in LoadHistory.
  if (!st) throw support::JsonTypeError(support::format("unknown job status %s", status.c_str()));
  v.status = *st;
  read(j, "pct", v.pct);
  read(j, "step", v.step);
  read(j, "error", v.error);
  // Empty text means no time, while text that does not parse throws.
  auto time = [&](const char* key) -> std::optional<support::Time> {
    std::string s;
    read(j, key, s);
    if (s.empty()) return std::nullopt;
    auto t = support::parseTime(s);
    if (!t) throw support::JsonTypeError(support::format("bad time in %s", key));
    return t;
  };
  if (auto t = time("started")) v.started = *t;
  v.finished = time("finished");
}

std::vector<JobView> LoadHistory() {
  auto dir = config::Dir();
  if (!dir) return {};
  auto raw = support::readFile(*dir / "history.json");
  // Two tests: the read itself may fail, or it may succeed without giving any content.
  if (!raw || !raw->has_value()) return {};
  auto j = support::parseJson(**raw);
  if (!j || !j->is_array()) return {};
  std::vector<JobView> out;
  try {
    for (const auto& e : *j) {
      JobView v;
      // An element that is not an object, such as null, still adds a default JobView.
      if (e.is_object()) fromJson(e, v);
      out.push_back(std::move(v));
    }
  } catch (const support::JsonTypeError&) {
    // All or nothing: if the third of five entries is bad, the two already read are dropped as
    // well.
    return {};
  }
  return out;
}

}  // namespace brisvane::agent
