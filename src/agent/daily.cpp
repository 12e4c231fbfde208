/*
 * Adds ended jobs to per-day totals and keeps them in daily.json. The list stays sorted by day,
 * which both the search and the trimming rely on. Totals change under one lock and are written
 * under another, so readers do not wait for the disk.
 */
#include "agent/daily.hpp"

#include <algorithm>
#include <chrono>

#include "config/config.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace brisvane::agent {

namespace {

constexpr const char* kDailyFile = "daily.json";

// Dates written YYYY-MM-DD sort as text in calendar order. The reference holds only until the next
// insertion.
DayTotal& dayOf(std::vector<DayTotal>& days, const std::string& day) {
  auto it = std::lower_bound(days.begin(), days.end(), day,
                             [](const DayTotal& d, const std::string& key) { return d.day < key; });
  if (it == days.end() || it->day != day) it = days.insert(it, DayTotal{day, {}});
  return *it;
}

}  // namespace

void addJob(std::vector<DayTotal>& days, const std::string& kind, support::Time started, support::Time finished) {
  // If the clock was set back during the job, it counts as a job of zero seconds.
  if (finished < started) started = finished;
  // The GPU time, day by day between the local midnights it crosses.
  for (support::Time from = started; from < finished;) {
    // A job from 23:30 to 00:45 gives 1800 s to the first day and 2700 s to the second, which also
    // counts the job.
    const support::Time to = std::min(support::nextLocalMidnight(from), finished);
    dayOf(days, support::localDate(from)).kinds[kind].seconds += std::chrono::duration<double>(to - from).count();
    from = to;
  }
  dayOf(days, support::localDate(finished)).kinds[kind].jobs += 1;
  const std::string oldest = support::localDate(finished, -(kDailyDays - 1));
  days.erase(days.begin(), std::find_if(days.begin(), days.end(), [&](const DayTotal& d) { return d.day >= oldest; }));
}

namespace {

// daily.json's days, oldest first; nothing when it is missing or broken.
std::vector<DayTotal> readDays() {
  auto dir = config::Dir();
  if (!dir) return {};
  auto raw = support::readFile(*dir / kDailyFile);
  if (!raw || !*raw) return {};
  auto j = support::parseJson(**raw);
  if (!j || !j->is_array()) return {};
  std::vector<DayTotal> days;
  // One value of the wrong type discards the whole file, while an entry without a day is merely
  // skipped.
  try {
    for (const auto& e : *j) {
      DayTotal d;
      if (e.is_object()) support::decodeRecord(e, d);
      if (!d.day.empty()) days.push_back(std::move(d));
    }
  } catch (const support::JsonTypeError&) {
    return {};
  }
  std::sort(days.begin(), days.end(), [](const DayTotal& a, const DayTotal& b) { return a.day < b.day; });
  return days;
}

}  // namespace

void DailyTotals::load() {
  std::vector<DayTotal> days = readDays();
  std::lock_guard lk(mu_);
  days_ = std::move(days);
}

void DailyTotals::add(const std::string& kind, support::Time started, support::Time finished) {
  std::uint64_t seq;
  std::string text;
  {
    std::lock_guard lk(mu_);
    addJob(days_, kind, started, finished);
    // Numbered under the same lock as the text: if states 5 and 6 reach the file in reverse order,
    // 5 is dropped, and 6 already contains it.
    seq = ++seq_;
    text = support::dumpJson(support::encodeValue(days_));
  }
  auto dir = config::Dir();
  if (!dir) return;
  std::lock_guard lk(fileMu_);
  if (seq <= written_) return;  // a newer state is already written
  written_ = seq;
  if (auto r = support::writeFileAtomic(*dir / kDailyFile, text); !r)
    support::logf("%s : %s", kDailyFile, r.error().msg.c_str());
}

std::vector<DayTotal> DailyTotals::days() const {
  std::lock_guard lk(mu_);
  return days_;
}

}  // namespace brisvane::agent
