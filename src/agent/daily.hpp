#pragma once
// Daily totals of the lending: per local day and per job kind, the jobs that ended and the
// GPU time they took, kept for kDailyDays days in daily.json of the data folder, so that the
// page's chart outlives the history's last entries.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "support/fields.hpp"
#include "support/time.hpp"

namespace brisvane::agent {

inline constexpr int kDailyDays = 90;

struct KindTotal {
  std::int64_t jobs = 0;
  double seconds = 0;  // GPU time
  bool operator==(const KindTotal&) const = default;
  using Self = KindTotal;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(jobs), BRISVANE_FIELD(seconds)};
};

struct DayTotal {
  std::string day;  // local date, "YYYY-MM-DD"
  std::map<std::string, KindTotal> kinds;
  bool operator==(const DayTotal&) const = default;
  using Self = DayTotal;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(day), BRISVANE_FIELD(kinds)};
};

// Adds one ended job of kind to days (oldest first): its time from started to finished split
// over the local days it spans, the job counted on the day it ended. Days more than
// kDailyDays − 1 before that day are dropped.
void addJob(std::vector<DayTotal>& days, const std::string& kind, support::Time started, support::Time finished);

class DailyTotals {
 public:
  // Reads daily.json; a missing or broken file gives no totals.
  void load();
  // addJob, then daily.json written whole (its errors are logged).
  void add(const std::string& kind, support::Time started, support::Time finished);
  std::vector<DayTotal> days() const;

 private:
  mutable std::mutex mu_;
  std::vector<DayTotal> days_;
  std::uint64_t seq_ = 0;
  // The file's own lock: writes in order, the newest state last.
  std::mutex fileMu_;
  std::uint64_t written_ = 0;
};

}  // namespace brisvane::agent
