// The daily totals of the lending: a job's GPU time split over the local days it spans, the
// job counted on the day it ended, 90 days kept, and the totals kept in their own file.
#include <gtest/gtest.h>

#include <ctime>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent/daily.hpp"
#include "testsupport/tempdir.hpp"

using namespace brisvane;
using agent::DayTotal;
using agent::KindTotal;

namespace {

// The local zone of this process, for one test.
class Zone {
 public:
  explicit Zone(const char* tz) : env_("TZ", tz) { reset(); }
  ~Zone() { reset(); }

 private:
  static void reset() {
#ifdef _WIN32
    ::_tzset();
    if (_daylight) _dstbias = -3600;
#else
    ::tzset();
#endif
  }
  testsupport::ScopedEnv env_;
};

support::Time at(const char* text) { return *support::parseTime(text); }

TEST(DailyTotals, SplitAcrossLocalMidnightsAndKept90Days) {
  struct Job {
    const char* kind;
    const char* start;
    const char* end;
  };
  struct Case {
    const char* name;
    const char* tz;
    std::vector<Job> jobs;
    std::vector<DayTotal> want;
  };
  const std::vector<Case> cases{
      {"one job", "UTC0", {{"text", "2027-01-04T10:00:00Z", "2027-01-04T10:30:00Z"}}, {{"2027-01-04", {{"text", {1, 1800}}}}}},
      {"across midnight",
       "UTC0",
       {{"textures", "2027-01-04T23:30:00Z", "2027-01-05T00:15:00Z"}},
       {{"2027-01-04", {{"textures", {0, 1800}}}}, {"2027-01-05", {{"textures", {1, 900}}}}}},
      // The same hour is the evening before and the night after midnight in Toronto.
      {"local midnight",
       "EST5EDT",
       {{"audio", "2027-01-05T04:30:00Z", "2027-01-05T05:30:00Z"}},
       {{"2027-01-04", {{"audio", {0, 1800}}}}, {"2027-01-05", {{"audio", {1, 1800}}}}}},
      {"same hour in UTC", "UTC0", {{"audio", "2027-01-05T04:30:00Z", "2027-01-05T05:30:00Z"}},
       {{"2027-01-05", {{"audio", {1, 3600}}}}}},
      {"kinds and days in order",
       "UTC0",
       {{"text", "2027-01-06T08:00:00Z", "2027-01-06T08:01:00Z"},
        {"audio", "2027-01-04T08:00:00Z", "2027-01-04T08:02:00Z"},
        {"text", "2027-01-06T09:00:00Z", "2027-01-06T09:01:00Z"},
        {"bg_removal", "2027-01-06T10:00:00Z", "2027-01-06T10:00:30Z"}},
       {{"2027-01-04", {{"audio", {1, 120}}}}, {"2027-01-06", {{"bg_removal", {1, 30}}, {"text", {2, 120}}}}}},
      // 90 days: the first of January is the oldest day kept on the 31st of March.
      {"90 days",
       "UTC0",
       {{"text", "2027-01-01T12:00:00Z", "2027-01-01T12:00:10Z"},
        {"text", "2027-03-31T12:00:00Z", "2027-03-31T12:00:10Z"}},
       {{"2027-01-01", {{"text", {1, 10}}}}, {"2027-03-31", {{"text", {1, 10}}}}}},
      {"the 91st day goes",
       "UTC0",
       {{"text", "2027-01-01T12:00:00Z", "2027-01-01T12:00:10Z"},
        {"text", "2027-04-01T12:00:00Z", "2027-04-01T12:00:10Z"}},
       {{"2027-04-01", {{"text", {1, 10}}}}}},
      {"a job that ends before it starts takes no time", "UTC0",
       {{"text", "2027-01-04T10:00:00Z", "2027-01-04T09:00:00Z"}}, {{"2027-01-04", {{"text", {1, 0}}}}}},
  };
  for (const auto& c : cases) {
    Zone zone(c.tz);
    std::vector<DayTotal> days;
    for (const auto& j : c.jobs) agent::addJob(days, j.kind, at(j.start), at(j.end));
    EXPECT_EQ(days, c.want) << c.name;
  }
}

TEST(DailyTotals, KeptInTheirOwnFile) {
  testsupport::TempDataDir dir;
  Zone zone("UTC0");
  {
    agent::DailyTotals t;
    t.load();
    EXPECT_TRUE(t.days().empty());
    t.add("text", at("2027-01-04T10:00:00Z"), at("2027-01-04T10:00:20Z"));
    t.add("retexture", at("2027-01-05T10:00:00Z"), at("2027-01-05T10:05:00Z"));
  }
  agent::DailyTotals again;
  again.load();
  const std::vector<DayTotal> want{{"2027-01-04", {{"text", {1, 20}}}}, {"2027-01-05", {{"retexture", {1, 300}}}}};
  EXPECT_EQ(again.days(), want);
  // A broken file gives no totals.
  std::ofstream(dir.path() / "daily.json") << "[{\"day\": 3}";
  agent::DailyTotals broken;
  broken.load();
  EXPECT_TRUE(broken.days().empty());
}

}  // namespace
