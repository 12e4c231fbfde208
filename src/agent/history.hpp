#pragma once
// Finished jobs as the window shows them, and history.json.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json_fwd.hpp"
#include "support/time.hpp"

namespace brisvane::agent {

enum class JobStatus { Running, Done, Failed, Canceled };
// "running", "done", "failed", "canceled"; and back (nothing for another text).
std::string_view toText(JobStatus s);
std::optional<JobStatus> jobStatusFromText(std::string_view text);

struct JobView {
  std::int64_t id = 0;
  std::string capability;
  std::string model;
  std::string by;
  JobStatus status = JobStatus::Running;
  int pct = 0;
  std::string step;
  std::string error;
  support::Time started{};
  std::optional<support::Time> finished;
  bool operator==(const JobView&) const = default;
};

support::Json toJson(const JobView& v);
void fromJson(const support::Json& j, JobView& v);  // throws support::JsonTypeError

// Reads history.json; any error gives an empty history.
std::vector<JobView> LoadHistory();

}  // namespace brisvane::agent
