#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/cancel.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/strings.hpp"
#include "support/time.hpp"
#include "platform.hpp"

using namespace brisvane::support;
using namespace std::chrono_literals;

// The UTF-8 bytes of é pass through unchanged, while a control byte and a byte that is not valid
// UTF-8 become \x escapes with two digits.
TEST(Quote, EscapesLikeQuotedText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\t", "\"l1\\nl2\\t\""},
      {"é", "\"é\""},
      {std::string("\x01\xff", 2), "\"\\x01\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Token, CancelReachesChildrenAndCallbacks) {
  // Token() alone is the background token, which cancel() does not end, so a child is needed to
  // have something to cancel.
  Token root = Token().child();
  Token kid = root.child();
  // An hour is far beyond the test's run time, so the end can only come from root, and the code
  // must be "canceled", not "deadline".
  Token grandkid = kid.withTimeout(1h);
  std::atomic<int> calls{0};
  // The registration has to be kept in a variable: once it is destroyed, the callback no longer
  // runs.
  auto reg = grandkid.onCancel([&] { ++calls; });
  EXPECT_FALSE(grandkid.cancelled());
  root.cancel();
  EXPECT_TRUE(kid.cancelled());
  EXPECT_TRUE(grandkid.cancelled());
  EXPECT_EQ(grandkid.err().code, "canceled");
  EXPECT_TRUE(Token::isTokenError(grandkid.err()));
  EXPECT_EQ(calls.load(), 1);
  root.cancel();
  EXPECT_EQ(calls.load(), 1);
  // A callback registered after the end runs at once.
  auto late = kid.onCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
  // A child of an ended token is born ended.
  EXPECT_TRUE(root.child().cancelled());
}

TEST(Token, ChildCancelDoesNotReachParent) {
  Token root = Token().child();
  Token kid = root.child();
  kid.cancel();
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(Token().cancelled());
  Token().cancel();  // the background token never ends
  EXPECT_FALSE(Token().cancelled());
}

TEST(Token, DeadlineEndsWaitsAndFiresCallbacks) {
  Token t = Token().withTimeout(30ms);
  std::atomic<bool> fired{false};
  auto reg = t.onCancel([&] { fired = true; });
  EXPECT_TRUE(t.waitFor(10s));  // ends by deadline long before 10 s
  EXPECT_EQ(t.err().code, "deadline");
  // The wait can return before the callback has run, so this polls for up to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired.load());
  // A child cannot extend its parent's deadline.
  Token p = Token().withTimeout(1h);
  Token c = p.withTimeout(2h);
  // The two hours asked for are cut to the parent's one hour, giving the very same time point.
  EXPECT_EQ(c.deadline(), p.deadline());
}

// The threads of this process; 0 where the system does not say.
int processThreads() {
#ifdef __linux__
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
#endif
  return 0;
}

// Deadlines are fired by a thread of their own, which leaves once no token that has one is
// left, whether the deadline passed or not.
TEST(Token, TheDeadlineThreadLeavesWithTheLastTimedToken) {
  if (processThreads() == 0) GTEST_SKIP() << "this system does not give the thread count";
  for (auto timeout : {Token::Clock::duration(1h), Token::Clock::duration(10ms)}) {
    int with;
    {
      Token t = Token().withTimeout(timeout);
      with = processThreads();
      if (timeout < 1s) {
        EXPECT_TRUE(t.waitFor(10s));
      }
    }
    for (int i = 0; i < 2000 && processThreads() >= with; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_LT(processThreads(), with) << "timeout " << timeout.count();
  }
}

// A waiter checks its token while holding the lock that the token's callback takes to wake
// it: finding the deadline passed must not run the callback on the waiter's thread.
TEST(Token, APassedDeadlineRunsNoCallbackOnTheThreadThatAsks) {
  // The deadline thread is held in an earlier token's callback, so the later deadline
  // passes before that thread can fire it.
  std::mutex gate;
  // Locked before the first token exists, so its callback is sure to block on the gate when its
  // deadline passes.
  std::unique_lock hold(gate);
  std::atomic<bool> blocking{false};
  Token first = Token().withTimeout(5ms);
  auto blockReg = first.onCancel([&] {
    blocking = true;
    std::lock_guard lk(gate);
  });
  Token t = Token().withTimeout(20ms);
  std::atomic<bool> fired{false};
  // Needs no atomic of its own: it is written before fired is set and read only after fired was
  // seen true.
  std::thread::id firedOn;
  auto reg = t.onCancel([&] {
    firedOn = std::this_thread::get_id();
    fired = true;
  });
  for (int i = 0; i < 1000 && !blocking; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(blocking.load());
  while (Token::Clock::now() < *t.deadline()) std::this_thread::sleep_for(5ms);
  // With the deadline thread still stuck, the token must learn from the clock that it has ended.
  // These calls report it, and waitFor returns at once despite its one-hour limit, yet the
  // callback has not run.
  EXPECT_TRUE(t.cancelled());
  EXPECT_EQ(t.err().code, "deadline");
  EXPECT_TRUE(t.waitFor(1h));
  EXPECT_FALSE(fired.load());
  // Lets the first callback finish, after which the same thread can go on to the callback of t.
  hold.unlock();
  for (int i = 0; i < 1000 && !fired; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fired.load());
  EXPECT_NE(firedOn, std::this_thread::get_id());
}

TEST(Token, WaitReturnsPromptlyOnCancelFromAnotherThread) {
  Token t = Token().child();
  std::thread th([&] {
    std::this_thread::sleep_for(20ms);
    t.cancel();
  });
  // True means that the token ended; the 60 s limit only bounds a failing run.
  EXPECT_TRUE(t.waitFor(60s));
  th.join();
}

TEST(Token, DroppedRegistrationNeverRuns) {
  Token t = Token().child();
  bool ran = false;
  { auto reg = t.onCancel([&] { ran = true; }); }
  // The registration died with the inner scope, before this call.
  t.cancel();
  EXPECT_FALSE(ran);
}

TEST(Json, ReadOverDefaultsAndWriteInOrder) {
  auto j = parseJson(R"({"b": 2, "s": null, "v": [1, 2], "m": {"z": true, "a": false}, "x": "ignored"})");
  ASSERT_TRUE(j);
  // The 7 shows that a missing key leaves the target alone, as "keep" does for a null string.
  int b = 0, a = 7;
  std::string s = "keep";
  std::vector<int> v;
  std::map<std::string, bool> m;
  read(*j, "a", a);
  read(*j, "b", b);
  read(*j, "s", s);
  read(*j, "v", v);
  read(*j, "m", m);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(v, (std::vector<int>{1, 2}));
  // The keys come out sorted, a before z, although the input had z first.
  EXPECT_EQ(dumpJson(sortedMap(m)), R"({"a":false,"z":true})");
  EXPECT_THROW(read(*j, "v", s), JsonTypeError);
  EXPECT_THROW(read(*j, "m", b), JsonTypeError);
  // Text cut off in the middle gives an error result, not an exception.
  EXPECT_FALSE(parseJson("{\"a\":"));

  // A Json object keeps insertion order, so z stays ahead of a in the text below.
  Json out = Json::object();
  out["z"] = 1;
  putOmitEmpty(out, "empty", std::string());
  putOmitEmpty(out, "zero", 0);
  out["a"] = "<&>";
  EXPECT_EQ(dumpJson(out), R"({"z":1,"a":"<&>"})");
  EXPECT_EQ(dumpJson(out, false, true), R"({"z":1,"a":"\u003c\u0026\u003e"})");
  EXPECT_EQ(dumpJson(out, true), "{\n  \"z\": 1,\n  \"a\": \"<&>\"\n}");
  // 64-bit ids survive.
  auto big = parseJson("{\"id\": 9007199254740993}");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through one would give
  // 9007199254740992.
  std::int64_t id = 0;
  read(*big, "id", id);
  EXPECT_EQ(id, 9007199254740993LL);
}

TEST(Json, HostileTextIsAnErrorNeverAThrowOrACrash) {
  // A number beyond a double's range: the library reports it as out_of_range, not a parse error.
  auto huge = parseJson("[8e888]");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().msg.find("overflow"), std::string::npos) << huge.error().msg;
  // Nesting: the limit itself is fine, one more is refused, far deeper never reaches the stack.
  auto nested = [](int n, char open, char close) { return std::string(n, open) + std::string(n, close); };
  EXPECT_TRUE(parseJson(nested(kJsonMaxDepth, '[', ']')));
  EXPECT_FALSE(parseJson(nested(kJsonMaxDepth + 1, '[', ']')));
  EXPECT_FALSE(parseJson(nested(2'000'000, '[', ']')));
  // Objects count towards the depth just as arrays do; this text nests 100,000 of them.
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parseJson(objects + "1" + std::string(100'000, '}')));
  // Brackets inside strings, escaped quotes included, are not nesting.
  std::string text = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  auto inString = parseJson(text);
  ASSERT_TRUE(inString) << inString.error().msg;
  // 1000 + 1 + 1000 characters: the backslash only escapes the quote and is not part of the
  // decoded string.
  EXPECT_EQ((*inString)[0].get<std::string>().size(), 2001u);
}

TEST(Files, AtomicWriteModesAndMissingFile) {
  // The name is unique only among running processes, so what an earlier one with the same id may
  // have left is removed first.
  auto dir = brisvane::testing::scratchDir("bv-files-");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(ensureDir(dir / "a" / "b"));
  // Windows has no modes: there the profile's access list protects the files.
  if (auto mode = brisvane::testing::modeOf(dir / "a" / "b")) {
    EXPECT_EQ(*mode, 0700u);
  }
  auto f = dir / "a" / "b" / "x.json";
  auto missing = readFile(f);
  // Two levels of result: the outer one tells whether reading failed, the inner one whether the
  // file exists. That is why content is read with **.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(writeFileAtomic(f, "one"));
  ASSERT_TRUE(writeFileAtomic(f, "two"));
  if (auto mode = brisvane::testing::modeOf(f)) {
    EXPECT_EQ(*mode, 0600u);
  }
  EXPECT_EQ(**readFile(f), "two");
  // The temporary file beside the target must be gone once the write has succeeded.
  EXPECT_FALSE(std::filesystem::exists(f.string() + ".tmp"));
  ASSERT_TRUE(removeFile(f));
  // Removing a file that is already gone counts as success.
  ASSERT_TRUE(removeFile(f));
  std::filesystem::remove_all(dir);
}

// The swap of a self-update: rename over an existing name, and a program file written whole.
TEST(Files, MoveReplacesAndProgramFilesAreWrittenWhole) {
  auto dir = brisvane::testing::scratchDir("bv-move-");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(ensureDir(dir));
  auto exe = dir / "worker.exe", old = dir / "worker.exe.old", fresh = dir / "worker.exe.new";
  ASSERT_TRUE(writeExecutable(exe, "old build"));
  ASSERT_TRUE(writeExecutable(old, "older build"));
  ASSERT_TRUE(writeExecutable(fresh, std::string(200000, 'n')));
  // A longer file truncated by a shorter one.
  ASSERT_TRUE(writeExecutable(fresh, "new build"));
  if (auto mode = brisvane::testing::modeOf(fresh)) {
    EXPECT_EQ(*mode, 0755u);
  }
  // The order matters: the current program first moves onto old, replacing "older build", which
  // frees its name for the new file. Swapping the two moves would overwrite "old build" before it
  // was kept.
  auto r = moveFile(exe, old);
  ASSERT_TRUE(r) << r.error().msg;
  r = moveFile(fresh, exe);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(**readFile(exe), "new build");
  EXPECT_EQ(**readFile(old), "old build");
  EXPECT_FALSE(std::filesystem::exists(fresh));

  // A missing source is an error that leaves the target alone.
  auto missing = moveFile(dir / "absent", exe);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "notfound");
  EXPECT_NE(missing.error().msg.find("rename"), std::string::npos) << missing.error().msg;
  EXPECT_EQ(**readFile(exe), "new build");
  // A program file in a missing folder.
  EXPECT_FALSE(writeExecutable(dir / "no" / "such.exe", "x"));
  std::filesystem::remove_all(dir);
}

TEST(Files, PathsAreUtf8BothWays) {
  // The literals are split after \xa9 because a hex escape takes every hex digit that follows, and
  // the e of "es" is one.
  for (std::string text : {"worker.json", "a/b/c.json", "donn\xc3\xa9" "es/\xc3\xa9t\xc3\xa9.json", "\xe6\x97\xa5\xe6\x9c\xac"}) {
    EXPECT_EQ(pathText(utf8Path(text)), text);
  }
  auto dir = brisvane::testing::scratchDir("bv-utf8-");
  std::filesystem::remove_all(dir);
  auto f = utf8Path(pathText(dir) + "/donn\xc3\xa9" "es/\xc3\xa9t\xc3\xa9.json");
  ASSERT_TRUE(ensureDir(f.parent_path()));
  ASSERT_TRUE(writeFileAtomic(f, "ok"));
  auto names = std::vector<std::string>{};
  for (const auto& e : std::filesystem::directory_iterator(f.parent_path())) names.push_back(pathText(e.path().filename()));
  // Listing the folder shows the name as the system stored it, which a write and read through the
  // same path object would not prove.
  EXPECT_EQ(names, std::vector<std::string>{"\xc3\xa9t\xc3\xa9.json"});
  std::filesystem::remove_all(dir);
}

TEST(Time, FormatsWithOffsetAndParsesBack) {
  // Eastern time with the North American rules, in the POSIX form every C runtime reads.
  brisvane::testing::setZone("EST5EDT");
  auto t = parseTime("2026-07-01T12:34:56.5Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatTime(*t), "2026-07-01T08:34:56.5-04:00");
  EXPECT_EQ(parseTime(formatTime(*t)), t);
  auto lt = localTime(*t);
  EXPECT_EQ(lt.weekday, 3);
  EXPECT_EQ(lt.hour, 8);
  brisvane::testing::setZone("UTC0");
  EXPECT_EQ(formatTime(*parseTime("2026-01-02T03:04:05+01:00")), "2026-01-02T02:04:05Z");
  EXPECT_EQ(formatTime(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(parseTime("0001-01-01T00:00:00Z"), kZeroTime);
  EXPECT_FALSE(parseTime("2026-01-02 03:04:05Z"));
  // Beyond what the clock holds (a snooze written by hand in worker.json, say): no time.
  for (const char* beyond : {"4054-01-04T08:00:00-05:00", "9999-12-31T23:59:59Z", "1600-01-01T00:00:00Z"})
    EXPECT_FALSE(parseTime(beyond)) << beyond;
  EXPECT_TRUE(parseTime("2200-01-01T00:00:00Z"));
  EXPECT_FALSE(parseTime("2026-01-02T03:04:05"));
}

TEST(Time, ZoneFormsTheWindowsRuntimeReads) {
  for (const char* tz : {"EST5EDT", "UTC0", "CET-1", "CET-1CEST", "NST+3:30NDT", "XYZ-12:30:15", "est5"})
    EXPECT_TRUE(crtZoneForm(tz)) << tz;
  // Near misses of the accepted forms: "UTC" has no offset, "ES5" and "EST5ED" have a name of two
  // letters, "EST5:3" has one minute digit and "EST123" three hour digits. Explicit daylight rules
  // after a comma are refused too.
  for (const char* tz : {"", "America/Toronto", "Europe/Paris", "UTC", "EST", "ES5", "EST5ED", "EST5EDT/1",
                         ":America/Toronto", "EST5:3", "EST123", "EST5EDT,M3.2.0,M11.1.0", "5EST"})
    EXPECT_FALSE(crtZoneForm(tz)) << tz;
}

TEST(Tasks, AThrowingTaskIsLoggedAndTheProgramGoesOn) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink may be called from several task threads at once, hence the lock. The previous sink is
  // kept to be put back.
  auto old = setLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  {
    TaskGroup g;
    g.spawn([] { throw std::runtime_error("boom"); });
    // Not derived from std::exception, so there is no message to log and the generic text is
    // expected.
    g.spawn([] { throw 42; });
    g.joinAll();
  }
  // The sink refers to lines and mu on this stack, so it must be replaced before they go away.
  setLogSink(old);
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 2u);
  // The tasks may end in either order; sorting puts "boom" before "exception".
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "tâche arrêtée : boom");
  EXPECT_EQ(lines[1], "tâche arrêtée : exception inconnue");
}
namespace {
TEST(Hex, LowerCaseTwoDigitsPerByte) {
  // The explicit length is needed because the first byte is zero and would end a C string.
  EXPECT_EQ(brisvane::support::hexEncode(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(brisvane::support::hexEncode(""), "");
  // Only the low four bits count: 0x1b gives the digit for 0xb.
  EXPECT_EQ(brisvane::support::hexDigit(0x1b), 'b');
}
}  // namespace
