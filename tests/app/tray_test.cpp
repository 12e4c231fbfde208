/*
 * Turns worker snapshots in JSON into what the notification-area icon shows, a picture, a tooltip
 * and five menu labels, and compares them with the expected texts. The first tests call the
 * conversion by itself, with a fixed clock where a time left matters, then check its one-line JSON
 * form. The next ones drive the state that holds content back until the tray is ready and passes
 * on changes afterwards, first alone and then behind a callback. The last test looks up pictures
 * by size in the embedded ICO data and damages copies of it to see them refused.
 */
#include <gtest/gtest.h>

#include "app/page.hpp"
#include "app/reason.hpp"
#include "app/tray.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"
#include "support/time.hpp"

using namespace brisvane;
using support::Json;

namespace {

// Without statuses the jobs member is still present, as an empty array, so a case that leaves them
// out tests "no job" and not "no jobs member".
Json snapshot(const std::string& lang, bool ready, const std::string& reason, bool paused,
              const std::vector<std::string>& statuses = {}) {
  Json jobs = Json::array();
  // The id is taken from the size before the push, so jobs are numbered from 1.
  for (const auto& s : statuses) jobs.push_back(Json{{"id", jobs.size() + 1}, {"capability", "text"}, {"status", s}});
  return Json{{"config", {{"lang", lang}, {"paused", paused}}},
              {"lending", {{"ready", ready}, {"reason", reason}}},
              {"jobs", jobs}};
}

TEST(TrayContent, FollowsTheSnapshot) {
  struct Case {
    const char* name;
    Json snap;
    app::TrayContent want;
  };
  // Three inputs act separately: ready picks the icon, reason the text after the title, and paused
  // the second menu label. With ready and paused both true, the "on" icon therefore stands beside
  // "Reprendre". Jobs count when their status is "running": running, done, running, failed gives 2
  // in the tooltip. Members of the wrong type end in the same content as a snapshot with no
  // verdict.
  const Case cases[] = {
      {"ready",
       snapshot("fr-CA", true, "ready", false),
       {app::kTrayOn, "Brisvane · client GPU — Prêt à prêter", {"Ouvrir Brisvane", "Mettre en pause", "Pause de 1 h", "Pause de 3 h", "Quitter"}}},
      {"paused: resume in the menu, grey icon",
       snapshot("fr-CA", false, "paused", true),
       {app::kTrayOff, "Brisvane · client GPU — En pause", {"Ouvrir Brisvane", "Reprendre", "Pause de 1 h", "Pause de 3 h", "Quitter"}}},
      {"paused but the verdict not yet changed: the icon follows the verdict only",
       snapshot("fr-CA", true, "ready", true),
       {app::kTrayOn, "Brisvane · client GPU — Prêt à prêter", {"Ouvrir Brisvane", "Reprendre", "Pause de 1 h", "Pause de 3 h", "Quitter"}}},
      {"two running jobs among finished ones",
       snapshot("fr-CA", true, "ready", false, {"running", "done", "running", "failed"}),
       {app::kTrayOn, "Brisvane · client GPU — Prêt à prêter — 2 travail en cours",
        {"Ouvrir Brisvane", "Mettre en pause", "Pause de 1 h", "Pause de 3 h", "Quitter"}}},
      {"English",
       snapshot("en", false, "busy", false, {"running"}),
       {app::kTrayOff, "Brisvane · GPU client — Card busy with another application — 1 job running",
        {"Open Brisvane", "Pause", "Pause for 1 h", "Pause for 3 h", "Quit"}}},
      {"an unknown language is Canadian French",
       snapshot("de", false, "schedule", false),
       {app::kTrayOff, "Brisvane · client GPU — Hors des plages horaires",
        {"Ouvrir Brisvane", "Mettre en pause", "Pause de 1 h", "Pause de 3 h", "Quitter"}}},
      {"before the first detection: no verdict, the title alone",
       snapshot("fr-CA", false, "", false),
       {app::kTrayOff, "Brisvane · client GPU", {"Ouvrir Brisvane", "Mettre en pause", "Pause de 1 h", "Pause de 3 h", "Quitter"}}},
      {"a reason without text shows its key",
       snapshot("fr-CA", false, "odd", false),
       {app::kTrayOff, "Brisvane · client GPU — state.odd", {"Ouvrir Brisvane", "Mettre en pause", "Pause de 1 h", "Pause de 3 h", "Quitter"}}},
      {"nothing usable",
       Json{{"config", 3}, {"lending", "x"}, {"jobs", {{{"status", 1}}}}},
       {app::kTrayOff, "Brisvane · client GPU", {"Ouvrir Brisvane", "Mettre en pause", "Pause de 1 h", "Pause de 3 h", "Quitter"}}},
      {"not even an object", Json::array(),
       {app::kTrayOff, "Brisvane · client GPU", {"Ouvrir Brisvane", "Mettre en pause", "Pause de 1 h", "Pause de 3 h", "Quitter"}}},
  };
  // The case's name is streamed into the failure message, as the compared contents alone would not
  // tell which row broke.
  for (const auto& c : cases) EXPECT_EQ(app::trayContent(c.snap), c.want) << c.name;
}

// The owner's own reasons, with their figures: the timed pause and its time left, the heat,
// the owner at the keyboard.
TEST(TrayContent, PreciseReasons) {
  // A fixed instant is passed as the current time, so the time left in the tooltips does not
  // depend on when the test runs.
  const auto now = support::parseTime("2027-01-04T10:00:00Z").value();
  // 80 minutes covers both units: it must read as "1 h 20 min".
  const auto end = now + std::chrono::minutes(80);
  // The tooltip gives the end in local time, so the expected text is worked out in the machine's
  // own zone. A literal "11:20" would hold in UTC but fail in most other zones.
  const auto local = support::localTime(end);
  const std::string at = support::format("%02d:%02d", local.hour, local.minute);
  // The paused setting stays false here: the snoozed reason is enough to turn the menu label into
  // "Reprendre".
  Json snoozed = snapshot("fr-CA", false, "snoozed", false);
  snoozed["config"]["snooze_until"] = support::formatTime(end);
  auto c = app::trayContent(snoozed, now);
  EXPECT_EQ(c.tooltip, "Brisvane · client GPU — En pause jusqu’à " + at + " (encore 1 h 20 min)");
  EXPECT_EQ(c.menu[1], "Reprendre");  // a timed pause is ended by "resume" too
  snoozed["config"]["lang"] = "en";
  // Thirty seconds before the end still reads as 1 min, since a started minute is rounded up.
  EXPECT_EQ(app::trayContent(snoozed, end - std::chrono::seconds(30)).tooltip,
            "Brisvane · GPU client — Paused until " + at + " (1 min left)");

  Json hot = snapshot("fr-CA", false, "hot", false);
  // The hottest card is the one shown: of 71, 86 and a card without a temperature, the tooltip
  // keeps 86.
  hot["report"]["gpus"] = Json::parse(R"([{"temperature_c": 71}, {"temperature_c": 86}, {"name": "old"}])");
  EXPECT_EQ(app::trayContent(hot, now).tooltip, "Brisvane · client GPU — GPU à 86 °C");
  Json present = snapshot("en", false, "present", false);
  EXPECT_EQ(app::trayContent(present, now).tooltip, "Brisvane · GPU client — You are using the computer");
  // The terminal's and the tray's wording of a time left.
  EXPECT_EQ(app::timeLeft(now, now + std::chrono::seconds(59)), "1 min");
  // Whole hours drop the minutes: 3 h, not 3 h 0 min.
  EXPECT_EQ(app::timeLeft(now, now + std::chrono::hours(3)), "3 h");
  // An end already past is held at zero and does not give a negative time.
  EXPECT_EQ(app::timeLeft(now, now - std::chrono::hours(1)), "0 min");
}

TEST(TrayContent, LineIsJSON) {
  app::TrayContent c{app::kTrayOn, "A \"quoted\" — text", {"Ouvrir", "Pause", "Pause de 1 h", "Pause de 3 h", "Quitter"}};
  std::string line = app::trayLine(c);
  // The whole line is compared, which fixes the member order, the space after each colon and
  // comma, the escaped quotes and the dash left as plain UTF-8. Parsing it back then shows that it
  // is valid JSON as well.
  EXPECT_EQ(line, R"({"icon": "icons/tray-on.png", "tooltip": "A \"quoted\" — text", "menu": ["Ouvrir", "Pause", "Pause de 1 h", "Pause de 3 h", "Quitter"]})");
  auto j = support::parseJson(line);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["menu"][1], "Pause");
}

// Content given before readiness is remembered but not returned, and a later one replaces it:
// after a then b, markReady hands over b alone.
TEST(TrayState, ASnapshotBeforeTheTrayIsReadyIsShownWhenItIs) {
  app::TrayState st;
  auto a = app::trayContent(snapshot("fr-CA", false, "paused", true));
  auto b = app::trayContent(snapshot("fr-CA", true, "ready", false));
  EXPECT_FALSE(st.update(a));
  EXPECT_FALSE(st.update(b));
  auto first = st.markReady();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, b);
  // Only changes are handed over from then on.
  EXPECT_FALSE(st.update(b));
  // Content is compared with what was handed over last, not with all that was seen: a was given at
  // the start, yet it is a change after b.
  auto next = st.update(a);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, a);
}

// With nothing stored, markReady returns nothing but still marks the state ready. The initial
// content then counts as a change when it comes through update, because no content has been handed
// over yet.
TEST(TrayState, ReadyWithoutAnySnapshotKeepsTheFirstContent) {
  app::TrayState st;
  EXPECT_FALSE(st.markReady());
  EXPECT_TRUE(st.ready());
  EXPECT_TRUE(st.update(app::initialTray()));
}

TEST(Tray, HandsChangesToTheShownTray) {
  app::Tray tray(false);
  std::vector<app::TrayContent> shown;
  tray.update(snapshot("fr-CA", true, "ready", false));
  // The stored content is handed over inside attach, and later ones inside update, so the counts
  // below are checked at once without waiting.
  tray.attach([&](const app::TrayContent& c) { shown.push_back(c); });
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].icon, app::kTrayOn);
  tray.update(snapshot("fr-CA", true, "ready", false));  // the same content again
  EXPECT_EQ(shown.size(), 1u);
  tray.update(snapshot("fr-CA", false, "paused", true));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].menu[1], "Reprendre");
}

// Windows' tray picks the picture of its icon size from the embedded ICO files.
TEST(TrayIco, PicksTheEntryForTheSize) {
  for (const char* name : {app::kTrayOnIco, app::kTrayOffIco}) {
    SCOPED_TRACE(name);
    std::string_view ico = app::embeddedIcon(name);
    ASSERT_FALSE(ico.empty());
    // The smallest picture at least as large as the wanted size is picked, and the largest one
    // when none is big enough: 20 gives 24, 48 gives 64, and 256 falls back to 64.
    struct Case {
      int want, got;
    } cases[] = {{16, 16}, {20, 24}, {24, 24}, {32, 32}, {48, 64}, {64, 64}, {256, 64}};
    for (const auto& c : cases) {
      auto e = app::icoEntry(ico, c.want);
      ASSERT_TRUE(e) << c.want;
      EXPECT_EQ(e->size, c.got) << c.want;
      // Each entry is a PNG picture.
      EXPECT_EQ(ico.substr(e->offset, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << c.want;
    }
  }
  // An owned copy, because the embedded data is reached through a read-only view and the cases
  // below change single bytes.
  std::string bad(app::embeddedIcon(app::kTrayOnIco));
  EXPECT_FALSE(app::icoEntry("", 16));
  // An ICO file starts with a 6-byte header followed by 16 bytes for each entry, so 20 bytes end
  // inside the first entry.
  EXPECT_FALSE(app::icoEntry(std::string_view(bad).substr(0, 20), 16));  // directory cut short
  std::string wrongType = bad;
  // Byte 2 is the low byte of the header's type field, where 1 means icon and 2 means cursor.
  wrongType[2] = 2;  // a cursor file
  EXPECT_FALSE(app::icoEntry(wrongType, 16));
  std::string past = bad;
  // The first entry starts at byte 6 and keeps its picture's offset in its bytes 12 to 15, lowest
  // byte first. Setting the lowest to ff and the highest to 7f gives an offset of at least
  // 0x7f0000ff, which is still positive as a signed 32-bit number.
  past[6 + 12] = static_cast<char>(0xff);  // the first picture's offset past the end
  past[6 + 15] = static_cast<char>(0x7f);
  EXPECT_FALSE(app::icoEntry(past, 16));
}

}  // namespace
