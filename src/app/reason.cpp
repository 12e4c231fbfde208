/*
 * Turns a snapshot's JSON into the words that explain the lending verdict. reasonOf picks a short
 * reason code, and lendingText maps that code to a catalog key, adding an end time, a temperature
 * or a count where it applies. Fields are looked up through entry, so an absent one leads to a
 * fallback text.
 */
#include "app/reason.hpp"

#include <optional>

#include "state/state.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"

namespace brisvane::app {

namespace {

using support::Json;

// A missing key gives one shared null that outlives the call, so lookups can be nested: a lookup
// in that null gives it again.
const Json& entry(const Json& j, const char* key) {
  static const Json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// The hottest known temperature of the snapshot's GPUs.
std::optional<int> hottestOf(const Json& snapshot) {
  std::optional<int> t;
  const Json& gpus = entry(entry(snapshot, "report"), "gpus");
  if (!gpus.is_array()) return t;
  for (const auto& g : gpus)
    if (auto v = support::integer(g, "temperature_c"); v && (!t || *v > *t)) t = static_cast<int>(*v);
  return t;
}

}  // namespace

std::string reasonOf(const Json& snapshot) {
  const Json& lending = entry(snapshot, "lending");
  const Json& ready = entry(lending, "ready");
  // Tested before ready, so a restart for an update is told even while the verdict still says
  // ready.
  if (support::text(entry(snapshot, "update"), "state") == "restarting") return "updating";
  if (ready.is_boolean() && ready.get<bool>()) return "ready";
  return support::text(lending, "reason");
}

std::string timeLeft(support::Time now, support::Time end) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(end - now).count();
  // Adding 59 rounds up: 61 s gives 120 / 60 = 2 min, and 4800 s gives 80 min, told as "1 h 20
  // min". An end already past gives "0 min".
  const long long minutes = secs <= 0 ? 0 : (secs + 59) / 60;
  const long long h = minutes / 60, m = minutes % 60;
  if (h == 0) return support::format("%lld min", m);
  if (m == 0) return support::format("%lld h", h);
  return support::format("%lld h %lld min", h, m);
}

std::string lendingText(const i18n::Catalog& cat, const Json& snapshot, support::Time now) {
  return lendingText(cat, snapshot, reasonOf(snapshot), now);
}

std::string lendingText(const i18n::Catalog& cat, const Json& snapshot, const std::string& reason, support::Time now) {
  if (reason.empty()) return {};
  const Json& config = entry(snapshot, "config");
  if (reason == "snoozed") {
    if (auto end = support::parseTime(support::text(config, "snooze_until"))) {
      const auto local = support::localTime(*end);
      return cat.T("state.snoozed", "time", support::format("%02d:%02d", local.hour, local.minute), "left",
                   timeLeft(now, *end));
    }
  } else if (reason == "hot") {
    if (auto t = hottestOf(snapshot)) return cat.T("state.hot", "t", *t);
  } else if (reason == "present") {
    return cat.T("state.present", "n", support::integer(config, "away_only").value_or(0));
  }
  // Also reached by "snoozed" when its end does not parse and by "hot" when no temperature is
  // known: the text is then looked up without figures.
  return cat.T("state." + reason);
}

}  // namespace brisvane::app
