#pragma once
// The lending verdict: whether the worker takes jobs right now, and if not, why.
#include <array>
#include <chrono>
#include <optional>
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
// the announcement says instead while an update installs. Snoozed (a pause with an end),
// Hot (the GPU above the owner's limit) and Present (the owner at the keyboard, with
// away_only) are the owner's own: the hub hears them as hubReason gives.
enum class Reason { None, Paused, Schedule, Busy, Nothing, Ready, Updating, Snoozed, Hot, Present };
BRISVANE_ENUM_NAMES(Reason, kReasonNames, "", "paused", "schedule", "busy", "nothing", "ready", "updating",
                    "snoozed", "hot", "present");

// The reason the hub hears: a snooze is a pause, heat and an owner at the keyboard are the
// machine being busy.
Reason hubReason(Reason r);

// Degrees below the limit the GPU must cool to before jobs are taken again.
inline constexpr int kTempGap = 5;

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

// What the evaluation reads besides the settings, the report and the local time.
struct Moment {
  support::Time at{};                        // now: a snooze ends at its time
  std::optional<std::chrono::seconds> idle;  // time without keyboard or mouse input; unknown: none
};

// The longest snooze.
inline constexpr std::chrono::hours kSnoozeMost{7 * 24};
// The end of a snooze asked at now, as a duration (how "for": "2h", "90m", "1h30", "45min")
// or as the next time the local clock shows (how "until": "08:00", "8:00"). Nothing when the
// value does not read, or the duration is 0 or longer than kSnoozeMost.
std::optional<support::Time> SnoozeEnd(std::string_view how, std::string_view value, support::Time now);

// The hottest known temperature of the report's GPUs.
std::optional<int> hottest(const detect::Report& report);

// Keeps the busy streak and the heat latch between evaluations.
class Tracker {
 public:
  // fresh: the report comes from a detection made since the last evaluation. Only fresh
  // evaluations add to the streak: evaluating the same report again (after a change of
  // settings, a job's start or end) is no second observation of the GPU.
  Lending Evaluate(const config::Config& cfg, const detect::Report& report, const support::LocalTime& now, bool busy,
                   bool fresh = true, const Moment& moment = {});
  int busyStreak() const { return busyStreak_; }

 private:
  int busyStreak_ = 0;
  bool hot_ = false;  // above the limit, and not yet kTempGap below it
};

// True when at least one capability of the report is available, exposed and (for kinds
// with a model-choice list) lends at least one installed model.
bool anyExposed(const config::Config& cfg, const detect::Report& report);

}  // namespace brisvane::state
