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
inline constexpr support::EnumNames<JobStatus, 4> kJobStatusNames{{"running", "done", "failed", "canceled"}};
constexpr std::string_view toText(JobStatus s) { return kJobStatusNames.text(s); }
constexpr bool fromText(std::string_view t, JobStatus& s) { return kJobStatusNames.parse(t, s); }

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
  static constexpr auto fields = std::tuple{
      support::field("id", &JobView::id),
      support::field("capability", &JobView::capability),
      support::field("model", &JobView::model, support::Omit::Empty),
      support::field("by", &JobView::by, support::Omit::Empty),
      support::field("status", &JobView::status),
      support::field("pct", &JobView::pct),
      support::field("step", &JobView::step, support::Omit::Empty),
      support::field("error", &JobView::error, support::Omit::Empty),
      support::field("started", &JobView::started),
      support::field("finished", &JobView::finished, support::Omit::Empty)};
};

support::Json toJson(const JobView& v);
void fromJson(const support::Json& j, JobView& v);  // throws support::JsonTypeError

// Reads history.json; any error gives an empty history.
std::vector<JobView> LoadHistory();

}  // namespace brisvane::agent
