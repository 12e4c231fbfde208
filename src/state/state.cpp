/*
 * Turns settings, a detection report and the time into one verdict, and parses the snooze texts.
 * Evaluate first updates the two pieces of state that Tracker keeps, the heat latch and the busy
 * streak, then goes through the refusals in a fixed order and returns the first that holds. The
 * schedule, exposure and temperature helpers keep nothing between calls. SnoozeEnd stands apart:
 * it computes an end time, while Evaluate reads the one held by the configuration.
 */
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
    // The size test comes before the multiplication, so v stays at or below 1,000,009 and the
    // later product with 60 fits an int.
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
  // Without a colon the text is whole hours: "8" gives 480.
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
      // An end before the start crosses midnight, and the slot belongs to the day it starts on.
      // With 22:00 to 06:00 on day 6, minute 1320 onward matches on day 6 and minutes below 360
      // match on day 0. Equal start and end match no minute.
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

namespace {
// A run of at most four digits at the front of s, taken off it.
std::optional<int> digits(std::string_view& s) {
  std::size_t n = 0;
  int v = 0;
  while (n < s.size() && n < 5 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  // The loop may read a fifth digit, so a longer run is refused instead of being cut after four.
  // On refusal s is left untouched.
  if (n == 0 || n > 4) return std::nullopt;
  s.remove_prefix(n);
  return v;
}
bool take(std::string_view& s, std::string_view word) {
  if (!s.starts_with(word)) return false;
  s.remove_prefix(word.size());
  return true;
}
}  // namespace

std::optional<support::Time> SnoozeEnd(std::string_view how, std::string_view value, support::Time now) {
  if (how == "until") {
    std::string_view s = value;
    auto h = digits(s);
    // The minutes must be exactly two characters: "8:05" reads, "8:5" does not.
    if (!h || !take(s, ":") || s.size() != 2) return std::nullopt;
    auto m = digits(s);
    if (!m || !s.empty() || *h > 23 || *m > 59) return std::nullopt;
    return support::nextLocalTime(now, *h, *m);
  }
  if (how != "for") return std::nullopt;
  std::string_view s = value;
  long minutes = 0;
  auto n = digits(s);
  if (!n) return std::nullopt;
  if (take(s, "h")) {
    minutes = *n * 60L;
    if (!s.empty()) {  // "1h30", "1h30m", "1h30min"
      auto m = digits(s);
      if (!m || *m > 59) return std::nullopt;
      // "min" is tried first, because taking "m" from it would leave "in" and fail the final
      // check. Neither matching is fine, as the unit is optional here.
      if (!take(s, "min")) take(s, "m");
      minutes += *m;
    }
  } else if (take(s, "min") || take(s, "m")) {
    minutes = *n;
  } else {
    return std::nullopt;
  }
  // Leftover text refuses the whole value. "168h" is 10080 minutes, exactly the maximum, and
  // passes; "169h" does not.
  if (!s.empty() || minutes <= 0 || std::chrono::minutes(minutes) > kSnoozeMost) return std::nullopt;
  return now + std::chrono::minutes(minutes);
}

Reason hubReason(Reason r) {
  switch (r) {
    case Reason::Snoozed: return Reason::Paused;
    case Reason::Hot:
    case Reason::Present: return Reason::Busy;
    default: return r;
  }
}

std::optional<int> hottest(const detect::Report& report) {
  std::optional<int> t;
  for (const auto& g : report.gpus)
    if (g.temperature_c && (!t || *g.temperature_c > *t)) t = g.temperature_c;
  return t;
}

Lending Tracker::Evaluate(const config::Config& cfg, const detect::Report& report, const support::LocalTime& now,
                          bool busy, bool fresh, const Moment& moment) {
  // The heat latch follows every report, whatever the verdict: set above the limit, cleared
  // once the GPU is kTempGap below it, or when the temperature is unknown or the limit off.
  const auto temp = hottest(report);
  // With a limit of 80, 81 sets the latch, 76 keeps it and 75 clears it. A reading of 80 does not
  // set it.
  if (cfg.max_gpu_temp <= 0 || !temp) hot_ = false;
  else if (hot_) hot_ = *temp > cfg.max_gpu_temp - kTempGap;
  else hot_ = *temp > cfg.max_gpu_temp;
  bool gpuBusy = false;
  if (!cfg.pause_when_busy || busy) {
    busyStreak_ = 0;
  } else {
    bool hot = false;
    for (const auto& g : report.gpus)
      if (g.utilization_pct >= cfg.busy_util_pct) hot = true;
    // A reading below the threshold ends the streak even when it is not fresh; a high one that is
    // not fresh leaves it as it was.
    if (!hot) busyStreak_ = 0;
    else if (fresh) ++busyStreak_;
    // One high reading is not enough: the second fresh one in a row makes the verdict Busy.
    gpuBusy = busyStreak_ > 1;
  }
  // From here the order decides which reason is reported when several apply. The state above is
  // already updated, so it stays current during a pause.
  if (cfg.paused) return {false, Reason::Paused};
  if (auto end = cfg.snoozeEnd(); end && moment.at < *end) return {false, Reason::Snoozed};
  if (!InSchedule(cfg.schedule, now)) return {false, Reason::Schedule};
  if (!anyExposed(cfg, report)) return {false, Reason::Nothing};
  // An unknown idle time does not hold lending back.
  if (cfg.away_only > 0 && moment.idle && *moment.idle < std::chrono::minutes(cfg.away_only))
    return {false, Reason::Present};
  if (hot_) return {false, Reason::Hot};
  return gpuBusy ? Lending{false, Reason::Busy} : Lending{true, Reason::Ready};
}

}  // namespace brisvane::state
