#pragma once
// The lending verdict: whether the worker takes jobs right now, and if not, why.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "detect/report.hpp"
#include "support/fields.hpp"
#include "support/json_fwd.hpp"
#include "support/time.hpp"

namespace brisvane::state {

// Why the worker lends or not. None: nothing evaluated yet; Updating: not a verdict, what
// the announcement says instead while an update installs.
enum class Reason { None, Paused, Schedule, Busy, Nothing, Ready, Updating };
BRISVANE_ENUM_NAMES(Reason, kReasonNames, "", "paused", "schedule", "busy", "nothing", "ready", "updating");

struct Lending {
  bool ready = false;
  Reason reason = Reason::None;
  bool operator==(const Lending&) const = default;
  using Self = Lending;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(ready), BRISVANE_FIELD(reason)};
};

support::Json toJson(const Lending& l);

// Whether the local time falls in the lending schedule (empty schedule: always).
bool InSchedule(const std::vector<config::Slot>& slots, const support::LocalTime& now);

// Keeps the busy streak between evaluations.
class Tracker {
 public:
  // fresh: the report comes from a detection made since the last evaluation. Only fresh
  // evaluations add to the streak: evaluating the same report again (after a change of
  // settings, a job's start or end) is no second observation of the GPU.
  Lending Evaluate(const config::Config& cfg, const detect::Report& report, const support::LocalTime& now, bool busy,
                   bool fresh = true);
  int busyStreak() const { return busyStreak_; }

 private:
  int busyStreak_ = 0;
};

// True when at least one capability of the report is available, exposed and (for kinds
// with a model-choice list) lends at least one installed model.
bool anyExposed(const config::Config& cfg, const detect::Report& report);

}  // namespace brisvane::state
