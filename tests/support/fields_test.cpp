/*
 * Checks a table-driven JSON mapping: a record lists its members in a static tuple named fields,
 * and the encoding, decoding and group functions walk that tuple, so no record needs conversion
 * code of its own. The sample types combine kinds of members with rules for leaving fields out,
 * enumerations, embedded records and groups. The tests send a value or a text through these
 * functions and compare the outcome as JSON text or as members, which makes the order of a table's
 * entries part of the expected output.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fields.hpp"
#include "support/json.hpp"

using namespace brisvane::support;

namespace sample {

enum class Mood { Calm, Busy, Gone };

// Lives in the enumeration's own namespace, where argument-dependent lookup finds it from code
// that knows nothing of sample.
std::string_view toText(Mood m) {
  switch (m) {
    case Mood::Calm: return "calm";
    case Mood::Busy: return "busy";
    case Mood::Gone: return "gone";
  }
  // Reached only by a value outside the enumeration, such as one cast from an integer.
  return "calm";
}
// Compares against toText, so the two directions cannot disagree. On an unknown text m keeps its
// value.
bool fromText(std::string_view t, Mood& m) {
  for (Mood x : {Mood::Calm, Mood::Busy, Mood::Gone})
    if (toText(x) == t) {
      m = x;
      return true;
    }
  return false;
}

// The two members differ in how emptiness is treated: n disappears from the text at 0, while an
// empty id is still written.
struct Inner {
  std::string id;
  int n = 0;
  bool operator==(const Inner&) const = default;
  static constexpr auto fields = std::tuple{field("id", &Inner::id), field("n", &Inner::n, Omit::Empty)};
};

struct Outer {
  // A default that is not empty lets a test tell a kept default from a cleared value.
  std::string name = "default";
  int count = 0;
  double ratio = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> sizes;
  // For an optional, empty means holding no value: a seed of 0 is written as 0, while a count of 0
  // is left out.
  std::optional<std::int64_t> seed;
  std::optional<Inner> extra;
  Inner inner;
  std::vector<Inner> list;
  // Holds JSON text, which is written as the value it spells rather than as a quoted string, and
  // is read back in compact form.
  std::string raw;
  Mood mood = Mood::Calm;
  std::optional<bool> legacy;
  bool operator==(const Outer&) const = default;
  static constexpr auto fields = std::tuple{
      field("name", &Outer::name),
      field("count", &Outer::count, Omit::Empty),
      field("ratio", &Outer::ratio, Omit::Empty),
      field("flag", &Outer::flag, Omit::Empty),
      field("tags", &Outer::tags),
      field("sizes", &Outer::sizes, Omit::Empty),
      field("seed", &Outer::seed, Omit::Empty),
      field("extra", &Outer::extra, Omit::Empty),
      field("inner", &Outer::inner),
      field("list", &Outer::list, Omit::Empty),
      rawField("raw", &Outer::raw, Omit::Empty),
      field("mood", &Outer::mood),
      field("legacy", &Outer::legacy, Omit::Always),
  };
};

enum class Phase { None, Up, Down };
// The names follow the order of the enumerators, so adding or moving one in Phase means changing
// this list and its count as well.
inline constexpr EnumNames<Phase, 3> kPhaseNames{{"", "up", "down"}};
constexpr std::string_view toText(Phase p) { return kPhaseNames.text(p); }
constexpr bool fromText(std::string_view t, Phase& p) { return kPhaseNames.parse(t, p); }

// The tag that in() puts on a field to make it part of a group; a field without it has groups
// equal to 0.
inline constexpr unsigned kForm = 1;

// Times, an embedded record, a named enumeration and a group.
struct Event {
  // Embedded, so its id and n become keys of the event itself instead of sitting in a nested
  // object.
  Inner part;
  Phase phase = Phase::None;
  Time at{};
  std::optional<Time> ended;
  // note and level make up the group. Neither default is an empty value, which lets the tests tell
  // clearing, to empty text and 0, from resetting to none and 3.
  std::string note = "none";
  int level = 3;
  bool operator==(const Event&) const = default;
  static constexpr auto fields = std::tuple{
      embed(&Event::part),
      field("phase", &Event::phase),
      field("at", &Event::at),
      field("ended", &Event::ended, Omit::Empty),
      field("note", &Event::note).in(kForm),
      field("level", &Event::level).in(kForm)};
};

// The terse forms: keys that are their members' names, and an enumeration's names.
enum class Tide { Low, High, Slack };
// Supplies toText and fromText for Tide as well as the table of names, which again follows the
// order of the enumerators.
BRISVANE_ENUM_NAMES(Tide, kTideNames, "low", "high", "slack");

struct Terse {
  std::string id;
  int n = 0;
  Tide tide = Tide::Low;
  // Written under the key kind, which the short macro cannot express, so its table entry is
  // spelled out.
  std::string sort;
  std::string raw;
  std::optional<bool> legacy;
  int level = 0;
  bool operator==(const Terse&) const = default;
  using Self = Terse;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(id), BRISVANE_FIELD(n, Empty), BRISVANE_FIELD(tide), field("kind", &Self::sort),
      rawField("raw", &Self::raw, Omit::Empty), BRISVANE_FIELD(legacy, Always), BRISVANE_FIELD(level).in(kForm)};
};

// BRISVANE_FIELD is the explicit field with the member's name as its key.
static_assert(std::get<0>(Terse::fields).key == "id" && std::get<0>(Terse::fields).member == &Terse::id &&
              std::get<0>(Terse::fields).omit == Omit::Never && std::get<0>(Terse::fields).groups == 0);
// The indices are positions in the table, so inserting or moving an entry in Terse shifts them.
static_assert(std::get<1>(Terse::fields).key == "n" && std::get<1>(Terse::fields).omit == Omit::Empty);
static_assert(std::get<5>(Terse::fields).key == "legacy" && std::get<5>(Terse::fields).omit == Omit::Always);
static_assert(std::get<6>(Terse::fields).key == "level" && std::get<6>(Terse::fields).groups == kForm);
static_assert(kTideNames.names.size() == 3 && toText(Tide::Slack) == "slack");

// A group holding a field of every kind, among fields outside it.
struct Form {
  // Of the 14 table entries, hidden and raw carry no tag, which leaves the 12 members the group
  // test expects. Both stand between tagged entries, so a group position is not a table position.
  bool on = false;
  int count = 0;
  std::int64_t big = 0;
  double ratio = 0;
  std::string name;
  std::vector<std::string> words;
  std::vector<int> days;
  std::vector<Inner> items;
  std::map<std::string, bool> flags;
  std::optional<bool> maybe;
  Inner inner;
  Tide tide = Tide::Low;
  std::string raw;
  int hidden = 0;
  using Self = Form;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(on).in(kForm), BRISVANE_FIELD(hidden), BRISVANE_FIELD(count).in(kForm),
      BRISVANE_FIELD(big).in(kForm), BRISVANE_FIELD(ratio).in(kForm), rawField("raw", &Self::raw),
      BRISVANE_FIELD(name).in(kForm), BRISVANE_FIELD(words).in(kForm), BRISVANE_FIELD(days).in(kForm),
      BRISVANE_FIELD(items).in(kForm), BRISVANE_FIELD(flags).in(kForm), BRISVANE_FIELD(maybe).in(kForm),
      BRISVANE_FIELD(inner).in(kForm), BRISVANE_FIELD(tide).in(kForm)};
};

}  // namespace sample

namespace {

using sample::Inner;
using sample::Mood;
using sample::Outer;

// Takes start by value, so the caller's record stays as it was and can be compared with the
// result.
Outer decoded(std::string_view text, Outer start = {}) {
  auto j = parseJson(text);
  EXPECT_TRUE(j) << text;
  decodeRecord(*j, start);
  return start;
}

TEST(Fields, WritesInTableOrderAndLeavesOutEmptyFields) {
  struct Case {
    Outer value;
    const char* want;
  };
  Outer full;
  full.name = "n";
  full.count = 3;
  full.ratio = 0.5;
  full.flag = true;
  full.tags = {"b", "a"};
  // Given as z, a but written as a, z, because std::map sorts its keys; the tags keep their order
  // b, a.
  full.sizes = {{"z", 2}, {"a", 1}};
  full.seed = 0;
  // The omission rule of Inner applies inside Outer too: its n is 0, so extra is written with id
  // alone.
  full.extra = Inner{"e", 0};
  full.inner = {"i", 4};
  full.list = {{"x", 1}};
  full.raw = R"({"k":[1,2]})";
  full.mood = Mood::Busy;
  full.legacy = true;
  const Case cases[] = {
      {Outer{}, R"({"name":"default","tags":[],"inner":{"id":""},"mood":"calm"})"},
      {full,
       R"({"name":"n","count":3,"ratio":0.5,"flag":true,"tags":["b","a"],"sizes":{"a":1,"z":2},"seed":0,)"
       R"("extra":{"id":"e"},"inner":{"id":"i","n":4},"list":[{"id":"x","n":1}],"raw":{"k":[1,2]},"mood":"busy"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumpJson(encodeRecord(c.value)), c.want);
}

TEST(Fields, ReadsOverDefaults) {
  // Decoding changes a record in place, so it is filled with values other than the defaults to
  // show what survives a text.
  Outer start;
  start.count = 9;
  start.tags = {"keep"};
  start.sizes = {{"keep", 1}};
  start.seed = 5;
  start.raw = "[1]";
  // Missing keys keep their value; unknown keys are ignored.
  EXPECT_EQ(decoded(R"({"unknown": {"deep": [1]}})", start), start);
  // Null keeps text, numbers and optional values, and empties lists and maps.
  Outer nulls = decoded(R"({"name":null,"count":null,"tags":null,"sizes":null,"seed":null,"raw":null})", start);
  EXPECT_EQ(nulls.name, "default");
  EXPECT_EQ(nulls.count, 9);
  EXPECT_TRUE(nulls.tags.empty());
  EXPECT_TRUE(nulls.sizes.empty());
  EXPECT_EQ(nulls.seed, 5);
  EXPECT_EQ(nulls.raw, "[1]");
  // Every kind of member reads back what was written.
  Outer v = decoded(
      R"({"name":"n","count":3,"flag":true,"seed":0,"extra":{"id":"e"},"inner":{"n":2},"list":[{"id":"x"},null],)"
      R"("raw":{"b":1,"a":[true]},"mood":"gone","legacy":false})");
  EXPECT_EQ(v.name, "n");
  EXPECT_EQ(v.count, 3);
  EXPECT_TRUE(v.flag);
  EXPECT_EQ(v.seed, 0);
  EXPECT_EQ(v.extra, (Inner{"e", 0}));
  // The text gives inner only its n, and the missing id stays empty.
  EXPECT_EQ(v.inner, (Inner{"", 2}));
  // A null in a list still adds an element, a default Inner, so later elements would keep their
  // positions.
  EXPECT_EQ(v.list, (std::vector<Inner>{{"x", 0}, {"", 0}}));
  // The keys come back as b, a: raw text keeps the order it was given in.
  EXPECT_EQ(v.raw, R"({"b":1,"a":[true]})");
  EXPECT_EQ(v.mood, Mood::Gone);
  EXPECT_EQ(v.legacy, false);  // read only: read, never written
  EXPECT_EQ(decoded(dumpJson(encodeRecord(v))).legacy, std::nullopt);
}

TEST(Fields, WrongTypeIsAnError) {
  // Strict reading refuses rather than converts or rounds. The range cases sit just past the edge:
  // 2147483648.0 is one above the largest 32-bit int, and 9223372036854775808.0 is 2 to the power
  // 63, one above the largest 64-bit one.
  const char* bad[] = {
      R"({"name": 1})",          R"({"count": "3"})",     R"({"count": 1.5})",   R"({"count": 1e30})",
      R"({"tags": "a"})",        R"({"tags": [1]})",      R"({"sizes": []})",    R"({"inner": []})",
      R"({"list": [{"n": "x"}]})", R"({"mood": "angry"})", R"({"mood": 1})",      R"({"seed": "1"})",
      R"({"extra": 5})",         R"({"seed": 9223372036854775808.0})", R"({"seed": -1e300})",
      R"({"count": 2147483648.0})",
  };
  for (const char* text : bad) {
    auto j = parseJson(text);
    ASSERT_TRUE(j);
    Outer v;
    EXPECT_THROW(decodeRecord(*j, v), JsonTypeError) << text;
  }
}

TEST(Fields, LenientReadingSkipsWhatDoesNotDecode) {
  auto j = parseJson(R"({"name": 5, "count": 2, "list": [{"id": "a", "n": "x"}, {"id": 3, "n": 4}, 7],)"
                     R"("inner": {"id": [], "n": 6}, "mood": "angry"})");
  ASSERT_TRUE(j);
  Outer v;
  decodeRecordLenient(*j, v);
  EXPECT_EQ(v.name, "default");
  EXPECT_EQ(v.count, 2);
  // Skipping applies to the smallest part that fails: the second element loses its id but keeps n
  // as 4, and the 7, which is no object at all, still leaves a default element.
  EXPECT_EQ(v.list, (std::vector<Inner>{{"a", 0}, {"", 4}, {"", 0}}));
  EXPECT_EQ(v.inner, (Inner{"", 6}));
  EXPECT_EQ(v.mood, Mood::Calm);
  // A value that is not an object leaves the record alone and throws nothing.
  Outer untouched;
  decodeRecordLenient(Json::array(), untouched);
  EXPECT_EQ(untouched, Outer{});
}

TEST(Fields, TimesEmbeddedRecordsNamedEnumsAndGroups) {
  using sample::Event;
  using sample::Phase;
  // The half second has to survive the text form, since the round trip compares the times exactly.
  const Time t = *parseTime("2026-05-01T10:20:30.5Z");
  struct Case {
    Event event;
    std::string keys;  // the keys written, in order
  };
  // The default event leaves out n and ended. The embedded keys come first because part is the
  // first entry in the table.
  const Case cases[] = {
      {Event{}, "id,phase,at,note,level"},
      {Event{{"a", 2}, Phase::Down, t, t, "x", 1}, "id,n,phase,at,ended,note,level"},
  };
  for (const auto& c : cases) {
    Json j = encodeRecord(c.event);
    // Joined in the order the object holds them, so a misplaced key fails just as a missing one
    // does.
    std::string keys;
    for (auto& [k, v] : j.items()) keys += (keys.empty() ? "" : ",") + k;
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(j.at("phase"), toText(c.event.phase));
    Event back;
    decodeRecord(j, back);
    EXPECT_EQ(back, c.event) << dumpJson(j);
  }
  EXPECT_EQ(sample::kPhaseNames.text(Phase::Up), "up");
  Event e;
  EXPECT_THROW(decodeRecord(*parseJson(R"({"phase":"sideways"})"), e), JsonTypeError);
  EXPECT_THROW(decodeRecord(*parseJson(R"({"at":"yesterday"})"), e), JsonTypeError);

  // A group is copied, cleared and read apart from the other fields.
  Event from{{"a", 2}, Phase::Up, t, t, "form", 9}, to;
  copyGroup(from, to, sample::kForm);
  EXPECT_EQ(to, (Event{{}, Phase::None, {}, {}, "form", 9}));
  // Clearing gives empty values, not the declared defaults: level becomes 0 rather than 3.
  clearGroup(to, sample::kForm);
  EXPECT_EQ(to, (Event{{}, Phase::None, {}, {}, "", 0}));
  // phase and id are in the text but outside the group, so they are passed over without an error.
  decodeGroup(*parseJson(R"({"note":"n","level":4,"phase":"up","id":"z"})"), to, sample::kForm);
  EXPECT_EQ(to, (Event{{}, Phase::None, {}, {}, "n", 4}));
}

// A group's members are named at compile time, in table order, with their kinds of value.
TEST(Fields, GroupMembersNameTheirKinds) {
  // The group is a template argument, so the number of members is part of the result's type and
  // static_assert can check it.
  constexpr auto members = groupMembers<sample::Form, sample::kForm>();
  static_assert(members.size() == 12);
  static_assert(members[0] == GroupMember{"on", "bool"});
  // Both integer widths count as int and a double as number. A list of strings is lines, but a
  // list of integers is other, as are records, maps, optionals and enumerations.
  const std::vector<GroupMember> want{
      {"on", "bool"},      {"count", "int"},   {"big", "int"},     {"ratio", "number"},
      {"name", "text"},    {"words", "lines"}, {"days", "other"},  {"items", "other"},
      {"flags", "other"},  {"maybe", "other"}, {"inner", "other"}, {"tide", "other"}};
  EXPECT_EQ(std::vector<GroupMember>(members.begin(), members.end()), want);
  // The same fields as the group's copy walks.
  std::vector<std::string_view> walked;
  // Guards against the compile-time list and the run-time walk drifting apart in membership or
  // order.
  fieldsdetail::eachInGroup<sample::Form>(sample::kForm, [&](const auto& f) { walked.push_back(f.key); });
  ASSERT_EQ(walked.size(), members.size());
  for (std::size_t i = 0; i < walked.size(); ++i) EXPECT_EQ(walked[i], members[i].key);
  // Another group, and none.
  EXPECT_EQ((groupMembers<sample::Event, sample::kForm>()),
            (std::array<GroupMember, 2>{GroupMember{"note", "text"}, GroupMember{"level", "int"}}));
  // No field of Event carries the tag 2, which gives an empty array rather than a failure to
  // compile.
  EXPECT_EQ((groupMembers<sample::Event, 2>().size()), 0u);
}

TEST(Fields, TerseFieldsAndEnumNames) {
  using sample::Terse;
  using sample::Tide;
  // level is 0 and still written: a group tag does not affect encoding, only an Omit does.
  EXPECT_EQ(dumpJson(encodeRecord(Terse{})), R"({"id":"","tide":"low","kind":"","level":0})");
  const Terse full{"a", 2, Tide::High, "floor", R"({"k":1})", true, 7};
  EXPECT_EQ(dumpJson(encodeRecord(full)),
            R"({"id":"a","n":2,"tide":"high","kind":"floor","raw":{"k":1},"level":7})");
  // legacy is added to the text by hand because encoding never writes it; without it, back would
  // differ from full.
  Terse back;
  decodeRecord(*parseJson(R"({"id":"a","n":2,"tide":"high","kind":"floor","raw":{"k":1},)"
                          R"("legacy":true,"level":7})"),
               back);
  EXPECT_EQ(back, full);

  Tide tide = Tide::Low;
  EXPECT_TRUE(fromText("slack", tide));
  EXPECT_EQ(tide, Tide::Slack);
  // A failed parse leaves its target alone, so tide is still Slack afterwards.
  EXPECT_FALSE(fromText("ebb", tide));
  EXPECT_EQ(tide, Tide::Slack);
  // 9 lies beyond the three names and gives empty text instead of reading past the table.
  EXPECT_EQ(toText(static_cast<Tide>(9)), "");
  EXPECT_THROW(decodeRecord(*parseJson(R"({"tide":"ebb"})"), back), JsonTypeError);

  Terse to;
  // Only level carries the tag, so the 7 is copied and the rest of to stays at its defaults.
  copyGroup(full, to, sample::kForm);
  EXPECT_EQ(to, (Terse{"", 0, Tide::Low, "", "", std::nullopt, 7}));
}

}  // namespace
