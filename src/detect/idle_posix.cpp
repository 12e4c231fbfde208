// The Linux sources of the idle time: logind through sd-bus, the X screensaver extension
// through XCB. Each is compiled in only when its library was found at build time
// (BRISVANE_IDLE_LOGIND, BRISVANE_IDLE_X11; src/detect/CMakeLists.txt).
#include <memory>
#include <mutex>

#include "detect/idle.hpp"
#include "support/files.hpp"

#ifdef BRISVANE_IDLE_LOGIND
#include <systemd/sd-bus.h>
#endif
#ifdef BRISVANE_IDLE_X11
#include <poll.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#endif

namespace brisvane::detect {

bool idleSourceBuilt(std::string_view source) {
#ifdef BRISVANE_IDLE_LOGIND
  if (source == "logind") return true;
#endif
#ifdef BRISVANE_IDLE_X11
  if (source == "x11") return true;
#endif
  (void)source;
  return false;
}

#ifdef BRISVANE_IDLE_LOGIND
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSession = "/org/freedesktop/login1/session/auto";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
// A reading makes two calls; one that takes longer gives nullopt: the caller's loop must not
// stall on a busy bus. The first reading, which decides whether logind is the source at all,
// waits longer: a machine still busy starting the session must not lose it for good.
constexpr std::uint64_t kCallTimeoutMicros = 500'000;
constexpr std::uint64_t kFirstCallTimeoutMicros = 5'000'000;

class LogindSource {
 public:
  explicit LogindSource(std::string address) : address_(std::move(address)) {}
  ~LogindSource() {
    if (bus_) sd_bus_close_unref(bus_);
  }
  LogindSource(const LogindSource&) = delete;
  LogindSource& operator=(const LogindSource&) = delete;

  std::optional<std::chrono::seconds> first() {
    std::lock_guard lock(m_);
    timeout_ = kFirstCallTimeoutMicros;
    auto idle = readLocked();
    timeout_ = kCallTimeoutMicros;
    if (bus_) sd_bus_set_method_call_timeout(bus_, timeout_);
    return idle;
  }

  std::optional<std::chrono::seconds> read() {
    std::lock_guard lock(m_);
    return readLocked();
  }

 private:
  std::mutex m_;
  std::string address_;
  sd_bus* bus_ = nullptr;
  std::uint64_t timeout_ = kCallTimeoutMicros;

  std::optional<std::chrono::seconds> readLocked() {
    if (bus_ && !sd_bus_is_open(bus_)) drop();
    if (!bus_ && !open()) return std::nullopt;
    int hint = 0;
    std::uint64_t since = 0;
    if (!property("IdleHint", 'b', &hint)) return std::nullopt;
    if (hint && !property("IdleSinceHint", 't', &since)) return std::nullopt;
    return idleFromLogind(hint != 0, since, std::chrono::system_clock::now());
  }

  bool open() {
    sd_bus* bus = nullptr;
    int r;
    if (address_.empty()) {
      r = sd_bus_open_system(&bus);
    } else {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    }
    if (r >= 0) r = sd_bus_set_method_call_timeout(bus, timeout_);
    if (r < 0) {
      if (bus) sd_bus_close_unref(bus);
      return false;
    }
    bus_ = bus;
    return true;
  }

  void drop() {
    sd_bus_close_unref(bus_);
    bus_ = nullptr;
  }

  bool property(const char* name, char type, void* out) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_trivial(bus_, kLogind, kSession, kSessionInterface, name, &error, type, out);
    sd_bus_error_free(&error);
    if (r < 0 && !sd_bus_is_open(bus_)) drop();
    return r >= 0;
  }
};

}  // namespace

IdleFunc LogindIdle(const std::string& busAddress) {
  auto source = std::make_shared<LogindSource>(busAddress);
  // The session must answer now: a process outside every session (a system service) or
  // a machine without logind goes on to the next source.
  if (!source->first()) return {};
  return [source] { return source->read(); };
}
#else
IdleFunc LogindIdle(const std::string&) { return {}; }
#endif

#ifdef BRISVANE_IDLE_X11
namespace {

constexpr auto kXTimeout = std::chrono::milliseconds(500);

// XCB rather than Xlib: Xlib's handler of a broken connection ends the program (and is one for
// the whole process, shared with GTK's), while an XCB connection only records its error.
class XSource {
 public:
  explicit XSource(std::string display) : name_(std::move(display)) {}
  ~XSource() { close(); }
  XSource(const XSource&) = delete;
  XSource& operator=(const XSource&) = delete;

  bool open() {
    std::lock_guard lock(m_);
    return openLocked();
  }

  std::optional<std::chrono::seconds> read() {
    std::lock_guard lock(m_);
    if (!c_ && !openLocked()) return std::nullopt;
    auto ms = queryLocked();
    if (!ms && xcb_connection_has_error(c_)) close();
    if (!ms) return std::nullopt;
    return std::chrono::seconds(*ms / 1000);
  }

 private:
  std::mutex m_;
  std::string name_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;

  bool openLocked() {
    int screen = 0;
    c_ = xcb_connect(name_.c_str(), &screen);
    if (xcb_connection_has_error(c_)) {
      close();
      return false;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_screensaver_id);
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen && roots.rem > 0; ++i) xcb_screen_next(&roots);
    if (!ext || !ext->present || roots.rem <= 0) {
      close();
      return false;
    }
    root_ = roots.data->root;
    return true;
  }

  // The milliseconds since the last input, waiting for the answer up to kXTimeout: a server
  // that hangs (stopped, swapping) leaves the reply to be dropped when it comes.
  std::optional<std::uint32_t> queryLocked() {
    auto cookie = xcb_screensaver_query_info(c_, root_);
    if (xcb_flush(c_) <= 0) return std::nullopt;
    auto until = std::chrono::steady_clock::now() + kXTimeout;
    for (;;) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(c_, cookie.sequence, &reply, &error)) {
        std::optional<std::uint32_t> ms;
        if (reply) ms = static_cast<xcb_screensaver_query_info_reply_t*>(reply)->ms_since_user_input;
        std::free(reply);
        std::free(error);
        return ms;
      }
      if (xcb_connection_has_error(c_)) return std::nullopt;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        xcb_discard_reply(c_, cookie.sequence);
        return std::nullopt;
      }
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  void close() {
    if (c_) xcb_disconnect(c_);
    c_ = nullptr;
  }
};

}  // namespace

IdleFunc XIdle(const std::string& display) {
  if (display.empty()) return {};
  auto source = std::make_shared<XSource>(display);
  if (!source->open()) return {};
  return [source] { return source->read(); };
}
#else
IdleFunc XIdle(const std::string&) { return {}; }
#endif

IdleFunc chooseIdle(const std::string& busAddress, const std::optional<std::string>& display) {
  if (auto f = LogindIdle(busAddress)) return f;
  if (display) {
    if (auto f = XIdle(*display)) return f;
  }
  return [] { return std::optional<std::chrono::seconds>(); };
}

IdleFunc SystemIdle() {
  // Chosen at the first call, on the caller's thread rather than on the way up: logind's first
  // answer may take seconds.
  struct Chosen {
    std::once_flag once;
    IdleFunc read;
  };
  auto chosen = std::make_shared<Chosen>();
  return [chosen] {
    std::call_once(chosen->once, [&] {
      chosen->read = chooseIdle({}, idleDisplay(support::getEnv("DISPLAY"), support::getEnv("WAYLAND_DISPLAY")));
    });
    return chosen->read();
  };
}

}  // namespace brisvane::detect
