/*
 * Pins down how a tracker turns a configuration, a detection report and the current moment into
 * one lending decision with a single reason, along with the schedule check, the reasons passed on
 * to the hub and the parsing of timed pauses. The tests build a Config by hand, wrap capabilities
 * and a GPU reading in a report and hand both to Evaluate. A tracker remembers the busy streak and
 * the heat latch between calls, so the order of the Evaluate calls on one tracker is part of what
 * is checked.
 */
#include <gtest/gtest.h>

#include <optional>

#include "state/state.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"
#include "support/time.hpp"

using namespace brisvane;
using config::Config;
using config::Slot;
using support::LocalTime;

namespace {

// Weekdays run from 0 to 6 and wrap around: the schedule test takes day 0 as the day after day 6.
LocalTime at(int weekday, int hour, int minute) { return LocalTime{weekday, hour, minute, 30}; }

// util and temp are the readings the tests vary. Leaving temp out gives a GPU of unknown
// temperature, which does not count as hot. The report starts with one GPU, so a test of several
// has to add the others itself.
detect::Report reportWith(int util, std::vector<detect::Capability> caps, std::optional<int> temp = std::nullopt) {
  detect::Report r;
  r.gpus.push_back(detect::GPU{0, "RTX", 8192, 100, true, util, "550", temp});
  r.capabilities = std::move(caps);
  return r;
}

// A slot that ends earlier than it starts runs past midnight and belongs to the day it starts on:
// day 5 from 22:00 to 02:00 covers day 5 at 23:30 and day 6 at 01:59, but not day 5 at 01:00,
// which is the tail of day 4. The start is included and the end is not, so 08:00 is inside and
// 02:00 is outside.
TEST(InSchedule, Slots) {
  std::vector<Slot> overnightFri{{{5}, "22:00", "02:00"}};
  std::vector<Slot> overnightSat{{{6}, "22:00", "02:00"}};
  // 24:00 is valid as an end and lets the slot reach the day's last minute, 23:59.
  std::vector<Slot> evening{{{1, 2}, "08:00", "24:00"}};
  // An equal start and end cover nothing rather than a whole day, so even 10:00 itself is outside.
  std::vector<Slot> empty{{{3}, "10:00", "10:00"}};
  struct Case {
    const std::vector<Slot>* slots;
    LocalTime now;
    bool want;
  } cases[] = {
      {&overnightFri, at(5, 23, 30), true},  {&overnightFri, at(6, 1, 59), true},
      {&overnightFri, at(6, 2, 0), false},   {&overnightFri, at(5, 21, 59), false},
      {&overnightFri, at(5, 1, 0), false},   {&overnightSat, at(0, 1, 0), true},
      {&evening, at(1, 23, 59), true},       {&evening, at(2, 8, 0), true},
      {&evening, at(1, 7, 59), false},       {&evening, at(3, 12, 0), false},
      {&empty, at(3, 10, 0), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state::InSchedule(*c.slots, c.now), c.want)
        << c.slots->front().start << "-" << c.slots->front().end << " day " << c.now.weekday << " " << c.now.hour
        << ":" << c.now.minute;
  // Having no slots means no restriction, the opposite of having one slot that covers nothing.
  EXPECT_TRUE(state::InSchedule({}, at(0, 0, 0)));
}

// Several obstacles can hold at once but one reason is reported, so the first steps pile them up
// on the same configuration and check which one surfaces.
TEST(Evaluate, OrderOfReasons) {
  detect::Capability audio{"audio", true, {"stable_audio.safetensors"}, {}, {}};
  Config cfg;
  cfg.exposed["audio"] = true;
  state::Tracker t;
  auto rep = reportWith(0, {audio});
  EXPECT_EQ(t.Evaluate(cfg, rep, at(1, 12, 0), false), (state::Lending{true, state::Reason::Ready}));

  cfg.schedule = {{{3}, "08:00", "09:00"}};
  EXPECT_EQ(t.Evaluate(cfg, rep, at(1, 12, 0), false), (state::Lending{false, state::Reason::Schedule}));
  cfg.paused = true;  // pause wins over the schedule
  EXPECT_EQ(t.Evaluate(cfg, rep, at(1, 12, 0), false), (state::Lending{false, state::Reason::Paused}));

  // The capability is available here but not exposed. Lending needs both, and the last step takes
  // away the other half.
  Config none;
  EXPECT_EQ(t.Evaluate(none, rep, at(1, 12, 0), false), (state::Lending{false, state::Reason::Nothing}));
  // Exposed in the configuration but not available in the report.
  audio.available = false;
  // Cleared so that the unavailable capability is the one obstacle left to explain the result.
  cfg.paused = false;
  cfg.schedule.clear();
  // A new report is needed, since rep holds its own copy of audio, made while it was still
  // available.
  EXPECT_EQ(t.Evaluate(cfg, reportWith(0, {audio}), at(1, 12, 0), false).reason, state::Reason::Nothing);
}

// Being exposed and available is enough for audio but not for text, which also needs a name in
// ollama_models that the report lists. An empty choice and a model that is gone both give Nothing,
// while qwen3:4b matches the second installed model.
TEST(Evaluate, ModelChoiceKindsNeedAChosenInstalledModel) {
  detect::Capability text{"text", true, {"llama3:8b", "qwen3:4b"}, {}, {}};
  Config cfg;
  cfg.exposed["text"] = true;
  state::Tracker t;
  auto rep = reportWith(0, {text});
  EXPECT_EQ(t.Evaluate(cfg, rep, at(1, 12, 0), false).reason, state::Reason::Nothing);
  cfg.ollama_models = {"gone:1b"};
  EXPECT_EQ(t.Evaluate(cfg, rep, at(1, 12, 0), false).reason, state::Reason::Nothing);
  cfg.ollama_models = {"qwen3:4b"};
  EXPECT_EQ(t.Evaluate(cfg, rep, at(1, 12, 0), false).reason, state::Reason::Ready);
}

// One hot reading is let through and the second in a row gives Busy, so a short spike does not
// stop lending. A reading at the limit counts as hot: with a limit of 30, 30 is busy and 29 is
// not, and a single cool reading resets the streak.
TEST(Evaluate, BusyStreak) {
  detect::Capability audio{"audio", true, {"a"}, {}, {}};
  Config cfg;
  cfg.exposed["audio"] = true;
  cfg.busy_util_pct = 30;
  state::Tracker t;
  auto hot = reportWith(30, {audio});
  auto cool = reportWith(29, {audio});
  auto now = at(2, 10, 0);
  EXPECT_EQ(t.Evaluate(cfg, hot, now, false).reason, state::Reason::Ready);
  EXPECT_EQ(t.Evaluate(cfg, hot, now, false).reason, state::Reason::Busy);
  EXPECT_EQ(t.Evaluate(cfg, hot, now, false).reason, state::Reason::Busy);
  EXPECT_EQ(t.Evaluate(cfg, cool, now, false).reason, state::Reason::Ready);
  EXPECT_EQ(t.busyStreak(), 0);

  // Own jobs running: never busy, and the streak starts again from 0 afterwards.
  EXPECT_EQ(t.Evaluate(cfg, hot, now, true).reason, state::Reason::Ready);
  EXPECT_EQ(t.Evaluate(cfg, hot, now, true).reason, state::Reason::Ready);
  // This is hot reading 1 again. Had the two readings taken during own jobs counted, it would
  // already be Busy.
  EXPECT_EQ(t.Evaluate(cfg, hot, now, false).reason, state::Reason::Ready);
  EXPECT_EQ(t.Evaluate(cfg, hot, now, false).reason, state::Reason::Busy);

  // The streak keeps counting while paused.
  state::Tracker p;
  cfg.paused = true;
  // Hot reading 1 is hidden behind the pause, so the next call is reading 2 and gives Busy; a
  // streak frozen by the pause would give Ready there.
  EXPECT_EQ(p.Evaluate(cfg, hot, now, false).reason, state::Reason::Paused);
  cfg.paused = false;
  EXPECT_EQ(p.Evaluate(cfg, hot, now, false).reason, state::Reason::Busy);

  // pause_when_busy off: never busy.
  state::Tracker off;
  cfg.pause_when_busy = false;
  EXPECT_EQ(off.Evaluate(cfg, hot, now, false).reason, state::Reason::Ready);
  // The second call is the telling one, as a first hot reading gives Ready even with the check on.
  EXPECT_EQ(off.Evaluate(cfg, hot, now, false).reason, state::Reason::Ready);
}

}  // namespace

// Evaluate's fifth argument says whether the report is a new look at the GPU, and leaving it out
// counts as one. Evaluating an old report again must not advance the streak, or a change of
// settings could turn a single hot reading into Busy.
TEST(Evaluate, OnlyFreshDetectionsCountTowardTheBusyStreak) {
  config::Config cfg;
  cfg.exposed["audio"] = true;
  cfg.busy_util_pct = 30;
  auto hot = reportWith(90, {{"audio", true, {"a"}, {}, {}}});
  const auto now = at(1, 12, 0);
  state::Tracker t;
  EXPECT_EQ(t.Evaluate(cfg, hot, now, false).reason, state::Reason::Ready);
  // The same report evaluated again (a change of settings, a job that ends): no second look.
  EXPECT_EQ(t.Evaluate(cfg, hot, now, false, false).reason, state::Reason::Ready);
  EXPECT_EQ(t.Evaluate(cfg, hot, now, false, false).reason, state::Reason::Ready);
  EXPECT_EQ(t.busyStreak(), 1);
  EXPECT_EQ(t.Evaluate(cfg, hot, now, false).reason, state::Reason::Busy);
}

namespace {

Config lendingAudio() {
  Config cfg;
  cfg.exposed["audio"] = true;
  return cfg;
}
// The name has to match the key that lendingAudio exposes, or the Ready cases below would turn
// into Nothing.
const detect::Capability kAudio{"audio", true, {"a"}, {}, {}};

}  // namespace

// Above the limit no job is taken; only once the GPU is 5 °C below it again; at the limit
// itself lending goes on; an unknown temperature or a limit of 0 never stops it.
TEST(Evaluate, TemperatureLimitWithItsGap) {
  Config cfg = lendingAudio();
  cfg.max_gpu_temp = 83;
  // One tracker goes through the steps in order, because the same range gives both answers: 80
  // after 84 is Hot, while 83 after 78 is Ready. The gap matters only once the limit has been
  // passed, and 83 - 5 = 78 is the first reading that releases it.
  state::Tracker t;
  const struct {
    std::optional<int> temp;
    state::Reason want;
  } steps[] = {
      {70, state::Reason::Ready}, {83, state::Reason::Ready},         // at the limit: still lends
      {84, state::Reason::Hot},   {80, state::Reason::Hot},           // cooling, not yet 5 below
      {79, state::Reason::Hot},   {78, state::Reason::Ready},         // 5 below: lends again
      {83, state::Reason::Ready}, {90, state::Reason::Hot},
      {std::nullopt, state::Reason::Ready},                           // unknown: the latch is gone
      {83, state::Reason::Ready},
  };
  // The final 83 shows that the unknown reading dropped the latch set by 90: a latch still held
  // would keep it Hot down to 78.
  for (const auto& s : steps)
    EXPECT_EQ(t.Evaluate(cfg, reportWith(0, {kAudio}, s.temp), at(1, 12, 0), false).reason, s.want)
        << (s.temp ? std::to_string(*s.temp) : "unknown");

  cfg.max_gpu_temp = 0;  // no limit
  EXPECT_EQ(t.Evaluate(cfg, reportWith(0, {kAudio}, 104), at(1, 12, 0), false).reason, state::Reason::Ready);
  // The hottest of several GPUs counts.
  cfg.max_gpu_temp = 83;
  auto two = reportWith(0, {kAudio}, 60);
  // The hot GPU comes second, so looking at the first one alone would see 60 and lend.
  two.gpus.push_back(detect::GPU{1, "RTX", 8192, 0, true, 0, "550", 88});
  EXPECT_EQ(state::hottest(two), 88);
  EXPECT_EQ(t.Evaluate(cfg, two, at(1, 12, 0), false).reason, state::Reason::Hot);
  // A pause and the schedule come first; the hub hears heat as the machine being busy.
  cfg.paused = true;
  EXPECT_EQ(t.Evaluate(cfg, two, at(1, 12, 0), false).reason, state::Reason::Paused);
  EXPECT_EQ(state::hubReason(state::Reason::Hot), state::Reason::Busy);
}

TEST(Evaluate, SnoozeEndsAtItsTime) {
  Config cfg = lendingAudio();
  const auto now = support::parseTime("2027-01-04T10:00:00Z").value();
  cfg.snooze_until = "2027-01-04T12:00:00Z";
  state::Tracker t;
  auto rep = reportWith(0, {kAudio});
  // Captures cfg by reference, so later edits to it take effect. The LocalTime stays fixed because
  // the snooze is measured against when.
  auto reason = [&](support::Time when) { return t.Evaluate(cfg, rep, at(1, 12, 0), false, true, {when, {}}).reason; };
  EXPECT_EQ(reason(now), state::Reason::Snoozed);
  // The end is not part of the snooze: 11:59:59 is still snoozed and 12:00:00 lends.
  EXPECT_EQ(reason(now + std::chrono::hours(2) - std::chrono::seconds(1)), state::Reason::Snoozed);
  EXPECT_EQ(reason(now + std::chrono::hours(2)), state::Reason::Ready);
  cfg.paused = true;  // a pause without an end wins
  EXPECT_EQ(reason(now), state::Reason::Paused);
  cfg.paused = false;
  // Text that does not parse as a time counts as no snooze, so a damaged setting cannot hold
  // lending back for good.
  cfg.snooze_until = "not a time";
  EXPECT_EQ(reason(now), state::Reason::Ready);
  EXPECT_EQ(state::hubReason(state::Reason::Snoozed), state::Reason::Paused);
}

// away_only: lending only after that many minutes without input; unknown idle time (no
// source) leaves it as if off.
TEST(Evaluate, AwayOnly) {
  Config cfg = lendingAudio();
  // Given in minutes while the idle time is in seconds: 5 means 300, so 299 is still Present and
  // 300 lends.
  cfg.away_only = 5;
  state::Tracker t;
  auto rep = reportWith(0, {kAudio});
  using std::chrono::seconds;
  const struct {
    std::optional<seconds> idle;
    state::Reason want;
  } cases[] = {
      {seconds(0), state::Reason::Present},   {seconds(299), state::Reason::Present},
      {seconds(300), state::Reason::Ready},   {seconds(86400), state::Reason::Ready},
      {std::nullopt, state::Reason::Ready},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t.Evaluate(cfg, rep, at(1, 12, 0), false, true, {{}, c.idle}).reason, c.want)
        << (c.idle ? c.idle->count() : -1);
  // With the rule off, even input at this very moment, an idle time of 0, does not stop lending.
  cfg.away_only = 0;
  EXPECT_EQ(t.Evaluate(cfg, rep, at(1, 12, 0), false, true, {{}, seconds(0)}).reason, state::Reason::Ready);
  EXPECT_EQ(state::hubReason(state::Reason::Present), state::Reason::Busy);
  // Schedule reaches the hub unchanged, unlike Present and Hot, which are both folded into Busy.
  EXPECT_EQ(state::hubReason(state::Reason::Schedule), state::Reason::Schedule);
}

// The terminal's and the page's timed pauses.
TEST(SnoozeEnd, Table) {
  const auto now = support::parseTime("2027-01-04T10:00:00Z").value();
  using std::chrono::minutes;
  // A duration needs a unit, must be more than zero and may reach 168h inclusive. Digits after the
  // h are minutes, so 1h30 is 90 while 1h60 is refused. A time of day needs a colon, and 24:00 is
  // refused here although a schedule slot may end at it.
  const struct {
    const char* how;
    const char* value;
    std::optional<minutes> want;  // from now; nothing: refused
  } cases[] = {
      {"for", "2h", minutes(120)},   {"for", "90m", minutes(90)},    {"for", "45min", minutes(45)},
      {"for", "1h30", minutes(90)},  {"for", "1h30m", minutes(90)},  {"for", "168h", minutes(168 * 60)},
      {"for", "0h", std::nullopt},   {"for", "169h", std::nullopt},  {"for", "2", std::nullopt},
      {"for", "h", std::nullopt},    {"for", "-1h", std::nullopt},   {"for", "1h60", std::nullopt},
      {"for", "2 h", std::nullopt},  {"for", "", std::nullopt},      {"for", "99999h", std::nullopt},
      {"for", "2hx", std::nullopt},  {"until", "2h", std::nullopt},  {"until", "24:00", std::nullopt},
      {"until", "08:60", std::nullopt}, {"until", "8h00", std::nullopt}, {"until", "", std::nullopt},
      {"later", "2h", std::nullopt},
  };
  for (const auto& c : cases) {
    auto end = state::SnoozeEnd(c.how, c.value, now);
    if (!c.want) EXPECT_FALSE(end) << c.how << " " << c.value;
    else EXPECT_EQ(end, std::optional(now + *c.want)) << c.how << " " << c.value;
  }
  // A time of day: the next time the local clock shows it, within a day, on the minute.
  for (const char* v : {"08:00", "8:00", "23:59", "00:00"}) {
    // The exact moment depends on the machine's time zone, so the checks are its bounds and what
    // the local clock shows then.
    auto end = state::SnoozeEnd("until", v, now);
    ASSERT_TRUE(end) << v;
    EXPECT_GT(*end, now);
    // 25 hours rather than 24 leaves room for a day lengthened by a clock change.
    EXPECT_LE(*end - now, std::chrono::hours(25));
    auto local = support::localTime(*end);
    // %d drops the hour's leading zero, so the expected text skips it too: 08:00 becomes 8:00 and
    // 00:00 becomes 0:00.
    EXPECT_EQ(support::format("%d:%02d", local.hour, local.minute), std::string(v[0] == '0' ? v + 1 : v)) << v;
  }
}
