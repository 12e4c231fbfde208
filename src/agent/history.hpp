#pragma once
// Finished jobs as the window shows them, and history.json.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/fields.hpp"
#include "support/json_fwd.hpp"
#include "support/time.hpp"

namespace brisvane::agent {

// A job is running until its run returns, then one of the other three.
enum class JobStatus { Running, Done, Failed, Canceled };
BRISVANE_ENUM_NAMES(JobStatus, kJobStatusNames, "running", "done", "failed", "canceled");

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
  using Self = JobView;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(id), BRISVANE_FIELD(capability), BRISVANE_FIELD(model, Empty), BRISVANE_FIELD(by, Empty),
      BRISVANE_FIELD(status), BRISVANE_FIELD(pct), BRISVANE_FIELD(step, Empty), BRISVANE_FIELD(error, Empty),
      BRISVANE_FIELD(started), BRISVANE_FIELD(finished, Empty)};
};

support::Json toJson(const JobView& v);
void fromJson(const support::Json& j, JobView& v);  // throws support::JsonTypeError

// Reads history.json; any error gives an empty history.
std::vector<JobView> LoadHistory();

}  // namespace brisvane::agent
