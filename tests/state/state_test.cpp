#include <gtest/gtest.h>

#include "state/state.hpp"
#include "support/json.hpp"

using namespace brisvane;
using config::Config;
using config::Slot;
using support::LocalTime;

namespace {

LocalTime at(int weekday, int hour, int minute) { return LocalTime{weekday, hour, minute, 30}; }

detect::Report reportWith(int util, std::vector<detect::Capability> caps) {
  detect::Report r;
  r.gpus.push_back(detect::GPU{0, "RTX", 8192, 100, true, util, "550"});
  r.capabilities = std::move(caps);
  return r;
}

TEST(InSchedule, Slots) {
  std::vector<Slot> overnightFri{{{5}, "22:00", "02:00"}};
  std::vector<Slot> overnightSat{{{6}, "22:00", "02:00"}};
  std::vector<Slot> evening{{{1, 2}, "08:00", "24:00"}};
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
  EXPECT_TRUE(state::InSchedule({}, at(0, 0, 0)));
}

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

  Config none;
  EXPECT_EQ(t.Evaluate(none, rep, at(1, 12, 0), false), (state::Lending{false, state::Reason::Nothing}));
  // Exposed in the configuration but not available in the report.
  audio.available = false;
  cfg.paused = false;
  cfg.schedule.clear();
  EXPECT_EQ(t.Evaluate(cfg, reportWith(0, {audio}), at(1, 12, 0), false).reason, state::Reason::Nothing);
}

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
  EXPECT_EQ(t.Evaluate(cfg, hot, now, false).reason, state::Reason::Ready);
  EXPECT_EQ(t.Evaluate(cfg, hot, now, false).reason, state::Reason::Busy);

  // The streak keeps counting while paused.
  state::Tracker p;
  cfg.paused = true;
  EXPECT_EQ(p.Evaluate(cfg, hot, now, false).reason, state::Reason::Paused);
  cfg.paused = false;
  EXPECT_EQ(p.Evaluate(cfg, hot, now, false).reason, state::Reason::Busy);

  // pause_when_busy off: never busy.
  state::Tracker off;
  cfg.pause_when_busy = false;
  EXPECT_EQ(off.Evaluate(cfg, hot, now, false).reason, state::Reason::Ready);
  EXPECT_EQ(off.Evaluate(cfg, hot, now, false).reason, state::Reason::Ready);
}

}  // namespace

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
