// The Linux idle sources against real servers: logind played by a fake on a private
// dbus-daemon, the X source against Xvfb with input made through XTest. Each case skips, saying
// why, when its server program or a library was missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "detect/idle.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/files.hpp"
#include "testsupport/process.hpp"

#ifdef BRISVANE_IDLE_LOGIND
#include <systemd/sd-bus.h>
#endif
#ifdef BRISVANE_TEST_XTEST
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#endif

using namespace brisvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A fresh folder under the temporary folder, removed with its content at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "brisvane-idle-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The text of the first line of the program's standard error that starts with prefix, or of
// the first line made of digits only when prefix is empty.
std::optional<std::string> lineOf(testsupport::ChildProcess& p, const std::string& prefix) {
  while (p.waitForLine("\n", 20s)) {
    const auto& out = p.output();
    auto end = out.rfind('\n');
    for (std::size_t at = 0; at < end;) {
      auto next = out.find('\n', at);
      std::string line = out.substr(at, next - at);
      at = next + 1;
      bool digits = !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
      if (prefix.empty() ? digits : line.rfind(prefix, 0) == 0) return line;
    }
  }
  return std::nullopt;
}

// --- X ---

constexpr const char* kXvfb = "/usr/bin/Xvfb";

// Xvfb on the first free display (-displayfd: it writes the number once it listens).
class Xvfb {
 public:
  Xvfb() : p_(kXvfb, {"-displayfd", "2", "-nolisten", "tcp", "-screen", "0", "64x64x24"}) {
    if (auto n = lineOf(p_, "")) display_ = ":" + *n;
  }
  ~Xvfb() { end(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }
  // Stops the server the way that lets it remove its socket and lock file.
  void end() {
    if (ended_) return;
    ended_ = true;
    resume();
    p_.requestStop();
    if (!p_.waitExit(20s)) p_.kill();
  }
  // Stops the server (SIGSTOP) and gives whether it is stopped, or lets it run on.
  bool pause() {
    p_.signal(SIGSTOP);
    auto stat = fs::path("/proc") / std::to_string(p_.pid()) / "stat";
    return testsupport::eventually([&] {
      auto text = testsupport::slurp(stat);
      auto at = text.rfind(')');
      return at != std::string::npos && text.size() > at + 2 && text[at + 2] == 'T';
    });
  }
  void resume() { p_.signal(SIGCONT); }
  std::string log() const { return p_.output(); }

 private:
  testsupport::ChildProcess p_;
  std::string display_;
  bool ended_ = false;
};

#ifdef BRISVANE_TEST_XTEST
// A key pressed and released on the display, as input from a keyboard.
class Keyboard {
 public:
  explicit Keyboard(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
  ~Keyboard() { xcb_disconnect(c_); }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  bool ok() const { return !xcb_connection_has_error(c_); }
  void press() {
    // The lowest key code the server has (the key's meaning does not matter here).
    auto key = xcb_get_setup(c_)->min_keycode;
    xcb_test_fake_input(c_, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // A round trip: the server has taken both events when it answers.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
};

// Whole seconds that have passed since t, rounded up.
std::chrono::seconds since(Clock::time_point t) {
  return std::chrono::ceil<std::chrono::seconds>(Clock::now() - t);
}
#endif


TEST(XIdle, FollowsTheServersInput) {
  if (!detect::idleSourceBuilt("x11")) GTEST_SKIP() << "built without XCB's screensaver library (libxcb-screensaver0-dev)";
#ifndef BRISVANE_TEST_XTEST
  GTEST_SKIP() << "the tests were built without XCB's XTest library (libxcb-xtest0-dev)";
#else
  if (!fs::exists(kXvfb)) GTEST_SKIP() << "no " << kXvfb << " (xvfb)";
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << x.log();
  auto idle = detect::XIdle(x.display());
  ASSERT_TRUE(idle) << x.display();
  {
    Keyboard keys(x.display());
    ASSERT_TRUE(keys.ok());

    keys.press();
    auto pressed = Clock::now();
    auto fresh = idle();
    ASSERT_TRUE(fresh);
    EXPECT_LE(*fresh, 1s);

    // Without input the count grows in seconds (the extension's unit is the millisecond).
    std::this_thread::sleep_for(2100ms);
    auto later = idle();
    ASSERT_TRUE(later);
    EXPECT_GE(*later, 2s);
    EXPECT_LE(*later, since(pressed));

    keys.press();
    auto again = idle();
    ASSERT_TRUE(again);
    EXPECT_LE(*again, 1s);
  }

  // A server that hangs costs a moment per call, not the caller's loop.
  ASSERT_TRUE(x.pause());
  auto asked = Clock::now();
  EXPECT_EQ(idle(), std::nullopt);
  EXPECT_LT(Clock::now() - asked, 10s);
  x.resume();
  EXPECT_TRUE(testsupport::eventually([&] { return idle().has_value(); })) << "answers again once the server does";

  // The server going away ends no program: the calls give nullopt, then and after.
  x.end();
  EXPECT_EQ(idle(), std::nullopt);
  EXPECT_EQ(idle(), std::nullopt);
#endif
}

TEST(XIdle, NoSuchDisplay) {
  if (!detect::idleSourceBuilt("x11")) GTEST_SKIP() << "built without XCB's screensaver library (libxcb-screensaver0-dev)";
  // A display number no server holds (the sockets of :0 to :9999 live in /tmp/.X11-unix).
  EXPECT_FALSE(detect::XIdle(":65000"));
  EXPECT_FALSE(detect::XIdle(""));
}

// --- logind ---

#ifdef BRISVANE_IDLE_LOGIND
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// A message bus of this test's own, listening on a socket in a temporary folder. It can be
// stopped and started again at the same address.
class Bus {
 public:
  Bus() {
    testsupport::spit(dir_.path() / "bus.conf",
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>unix:path=" +
                          (dir_.path() / "bus").string() +
                          "</listen><auth>EXTERNAL</auth>"
                          "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    address_ = "unix:path=" + (dir_.path() / "bus").string();
  }
  ~Bus() { stop(); }
  bool start() {
    std::error_code ec;
    fs::remove(dir_.path() / "bus", ec);
    daemon_ = std::make_unique<testsupport::ChildProcess>(
        kDbusDaemon, std::vector<std::string>{"--nofork", "--print-address=2",
                                              "--config-file=" + (dir_.path() / "bus.conf").string()});
    return lineOf(*daemon_, "unix:").has_value();
  }
  void stop() {
    if (!daemon_) return;
    daemon_->requestStop();
    daemon_->waitExit(20s);
    daemon_.reset();
  }
  const std::string& address() const { return address_; }
  std::string log() const { return daemon_ ? daemon_->output() : ""; }

 private:
  TempFolder dir_;
  std::string address_;
  std::unique_ptr<testsupport::ChildProcess> daemon_;
};

// A stand-in for logind: org.freedesktop.login1 on the bus, and with withSession the session object
// at /org/freedesktop/login1/session/auto with IdleHint and IdleSinceHint. Served from a
// thread of its own; hold() stops the answers (a logind that hangs) until hold(false).
class FakeLogind {
 public:
  FakeLogind(const std::string& address, bool withSession) {
    if (sd_bus_new(&bus_) < 0) return;
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0)
      return;
    if (withSession && sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1/session/auto",
                                                "org.freedesktop.login1.Session", kVtable, this) < 0)
      return;
    if (sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) return;
    ok_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeLogind() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool ok() const { return ok_; }
  void set(bool hint, std::uint64_t sinceMicros) {
    since_ = sinceMicros;
    hint_ = hint;
  }
  void hold(bool on) { hold_ = on; }

 private:
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false}, hold_{false}, hint_{false};
  std::atomic<std::uint64_t> since_{0};
  std::thread thread_;

  void serve() {
    while (!stop_) {
      if (hold_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      while (!stop_ && !hold_ && sd_bus_process(bus_, nullptr) > 0) {
      }
      sd_bus_wait(bus_, 20'000);
    }
  }
  static int hintOf(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self, sd_bus_error*) {
    int b = static_cast<FakeLogind*>(self)->hint_.load();
    return sd_bus_message_append(reply, "b", b);
  }
  static int sinceOf(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self, sd_bus_error*) {
    std::uint64_t t = static_cast<FakeLogind*>(self)->since_.load();
    return sd_bus_message_append(reply, "t", t);
  }
  static const sd_bus_vtable kVtable[];
};

const sd_bus_vtable FakeLogind::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("IdleHint", "b", FakeLogind::hintOf, 0, 0),
    SD_BUS_PROPERTY("IdleSinceHint", "t", FakeLogind::sinceOf, 0, 0),
    SD_BUS_VTABLE_END,
};

std::uint64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

#define NEED_BUS()                                                                    \
  if (!detect::idleSourceBuilt("logind")) GTEST_SKIP() << "built without libsystemd"; \
  if (!fs::exists(kDbusDaemon)) GTEST_SKIP() << "no " << kDbusDaemon << " (dbus-daemon)"

TEST(LogindIdle, ReadsTheSessionsHints) {
  NEED_BUS();
  Bus bus;
  ASSERT_TRUE(bus.start()) << bus.log();
  FakeLogind logind(bus.address(), true);
  ASSERT_TRUE(logind.ok());
  auto idle = detect::LogindIdle(bus.address());
  ASSERT_TRUE(idle);
  struct Case {
    const char* name;
    bool hint;
    std::int64_t sinceFromNow;  // seconds; 0: the time is not set
    std::chrono::seconds least, most;
  };
  const Case cases[] = {
      {"not idle", false, -300, 0s, 0s},
      {"idle for five minutes", true, -300, 300s, 360s},
      {"idle since a time to come", true, 3600, 0s, 0s},
      {"idle, no time", true, 0, 0s, 0s},
      {"idle for a day", true, -86'400, 86'400s, 86'460s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logind.set(c.hint, c.sinceFromNow == 0 ? 0 : nowMicros() + c.sinceFromNow * 1'000'000);
    std::optional<std::chrono::seconds> got;
    ASSERT_TRUE(testsupport::eventually([&] { return (got = idle()).has_value(); }));
    EXPECT_GE(*got, c.least);
    EXPECT_LE(*got, c.most);
  }
}

TEST(LogindIdle, NoSessionOrNoLogind) {
  NEED_BUS();
  Bus bus;
  ASSERT_TRUE(bus.start()) << bus.log();
  EXPECT_FALSE(detect::LogindIdle(bus.address())) << "nobody holds org.freedesktop.login1";
  FakeLogind sessionless(bus.address(), false);
  ASSERT_TRUE(sessionless.ok());
  EXPECT_FALSE(detect::LogindIdle(bus.address())) << "logind without this process's session";
  EXPECT_FALSE(detect::LogindIdle("unix:path=" + (fs::temp_directory_path() / "brisvane-no-such-bus").string()));
}

// The source outlives a logind that hangs, goes away or comes back, and a bus that restarts:
// each call answers or gives nullopt within a moment, and answers again once logind does.
TEST(LogindIdle, OutlivesLogindAndTheBus) {
  NEED_BUS();
  Bus bus;
  ASSERT_TRUE(bus.start()) << bus.log();
  auto logind = std::make_unique<FakeLogind>(bus.address(), true);
  ASSERT_TRUE(logind->ok());
  logind->set(true, nowMicros() - 600'000'000);
  auto idle = detect::LogindIdle(bus.address());
  ASSERT_TRUE(idle);
  // (A call on a loaded machine may miss the half-second limit: the answer is waited for.)
  auto idleFor = [&](std::chrono::seconds least) {
    return testsupport::eventually([&] {
      auto got = idle();
      return got && *got >= least && *got <= least + 60s;
    });
  };
  EXPECT_TRUE(idleFor(600s));

  // Bus calls time out well before the bus library's default of 25 s.
  logind->hold(true);
  auto asked = Clock::now();
  EXPECT_EQ(idle(), std::nullopt);
  EXPECT_LT(Clock::now() - asked, 10s);
  logind->hold(false);
  EXPECT_TRUE(idleFor(600s));

  logind.reset();
  EXPECT_EQ(idle(), std::nullopt);
  logind = std::make_unique<FakeLogind>(bus.address(), true);
  ASSERT_TRUE(logind->ok());
  logind->set(true, nowMicros() - 1200'000'000);
  EXPECT_TRUE(idleFor(1200s));

  logind.reset();
  bus.stop();
  EXPECT_EQ(idle(), std::nullopt);
  EXPECT_EQ(idle(), std::nullopt);
  ASSERT_TRUE(bus.start()) << bus.log();
  logind = std::make_unique<FakeLogind>(bus.address(), true);
  ASSERT_TRUE(logind->ok());
  logind->set(true, nowMicros() - 1800'000'000);
  EXPECT_TRUE(idleFor(1800s)) << "the connection is opened again on the restarted bus";
}

// --- The choice ---

TEST(ChooseIdle, LogindThenXThenNothing) {
  NEED_BUS();
  if (!detect::idleSourceBuilt("x11")) GTEST_SKIP() << "built without XCB's screensaver library (libxcb-screensaver0-dev)";
  if (!fs::exists(kXvfb)) GTEST_SKIP() << "no " << kXvfb << " (xvfb)";
  Bus bus;
  ASSERT_TRUE(bus.start()) << bus.log();
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << x.log();
  const std::string noBus = "unix:path=" + (fs::temp_directory_path() / "brisvane-no-such-bus").string();

  // With the session idle for an hour: logind's answer, not the young X server's.
  {
    FakeLogind logind(bus.address(), true);
    ASSERT_TRUE(logind.ok());
    logind.set(true, nowMicros() - 3600'000'000);
    auto idle = detect::chooseIdle(bus.address(), x.display());
    std::optional<std::chrono::seconds> got;
    ASSERT_TRUE(testsupport::eventually([&] { return (got = idle()).has_value(); }));
    EXPECT_GE(*got, 3600s);
  }
  struct Case {
    const char* name;
    bool logindWithoutSession;
    std::string bus;
    std::optional<std::string> display;
    bool answers;
  };
  const Case cases[] = {
      {"logind without the session, X", true, bus.address(), x.display(), true},
      {"no logind, X", false, bus.address(), x.display(), true},
      {"no bus, X", false, noBus, x.display(), true},
      {"no bus, no display", false, noBus, std::nullopt, false},
      {"logind without the session, a display that does not open", true, bus.address(), ":65000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeLogind> logind;
    if (c.logindWithoutSession) {
      logind.emplace(bus.address(), false);
      ASSERT_TRUE(logind->ok());
    }
    auto idle = detect::chooseIdle(c.bus, c.display);
    ASSERT_TRUE(idle);
    std::optional<std::chrono::seconds> got;
    if (c.answers) {
      ASSERT_TRUE(testsupport::eventually([&] { return (got = idle()).has_value(); }));
      EXPECT_LT(*got, 600s) << "X's server is minutes old at most";
    } else {
      EXPECT_EQ(idle(), std::nullopt);
    }
  }
}
#else
TEST(LogindIdle, Skipped) { GTEST_SKIP() << "built without libsystemd (libsystemd-dev)"; }
#endif

// The machine's own source, for a look by hand (`xvfb-run build/brisvane_detect_tests
// --gtest_filter=SystemIdle.*`): whatever it finds, it answers without throwing.
TEST(SystemIdle, AnswersHere) {
  auto idle = detect::SystemIdle();
  ASSERT_TRUE(idle);
  auto got = idle();
  if (got) {
    std::printf("idle for %lld s\n", static_cast<long long>(got->count()));
  } else {
    std::printf("this session cannot tell its idle time\n");
  }
}

}  // namespace
