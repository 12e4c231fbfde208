#include "state/state.hpp"

#include <cstdlib>

#include "support/json.hpp"

namespace brisvane::state {

support::Json toJson(const Lending& l) { return support::encodeRecord(l); }

namespace {
// Minutes of the day of an "HH:MM" text; a side that does not read counts as 0.
int minutes(const std::string& t) {
  auto readInt = [](std::string_view s) {
    if (s.empty()) return 0;
    int v = 0;
    bool neg = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
      neg = s[0] == '-';
      i = 1;
      if (s.size() == 1) return 0;
    }
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9' || v > 100000) return 0;
      v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
  };
  auto colon = t.find(':');
  if (colon == std::string::npos) return readInt(t) * 60;
  return readInt(std::string_view(t).substr(0, colon)) * 60 + readInt(std::string_view(t).substr(colon + 1));
}
}  // namespace

bool InSchedule(const std::vector<config::Slot>& slots, const support::LocalTime& now) {
  if (slots.empty()) return true;
  const int today = now.weekday;
  const int m = now.hour * 60 + now.minute;
  for (const auto& slot : slots) {
    const int s = minutes(slot.start), e = minutes(slot.end);
    for (int d : slot.days) {
      if (e < s) {
        if ((d == today && m >= s) || (today == ((d + 1) % 7 + 7) % 7 && m < e)) return true;
      } else if (d == today && s <= m && m < e) {
        return true;
      }
    }
  }
  return false;
}

bool anyExposed(const config::Config& cfg, const detect::Report& report) {
  for (const auto& cap : report.capabilities) {
    if (!cap.available) continue;
    auto it = cfg.exposed.find(cap.id);
    if (it == cfg.exposed.end() || !it->second) continue;
    if (config::hasModelChoice(cap.id) && cfg.LentModels(cap.id, cap.models).empty()) continue;
    return true;
  }
  return false;
}

Lending Tracker::Evaluate(const config::Config& cfg, const detect::Report& report, const support::LocalTime& now,
                          bool busy, bool fresh) {
  bool gpuBusy = false;
  if (!cfg.pause_when_busy || busy) {
    busyStreak_ = 0;
  } else {
    bool hot = false;
    for (const auto& g : report.gpus)
      if (g.utilization_pct >= cfg.busy_util_pct) hot = true;
    if (!hot) busyStreak_ = 0;
    else if (fresh) ++busyStreak_;
    gpuBusy = busyStreak_ > 1;
  }
  if (cfg.paused) return {false, Reason::Paused};
  if (!InSchedule(cfg.schedule, now)) return {false, Reason::Schedule};
  if (anyExposed(cfg, report)) return gpuBusy ? Lending{false, Reason::Busy} : Lending{true, Reason::Ready};
  return {false, Reason::Nothing};
}

}  // namespace brisvane::state
