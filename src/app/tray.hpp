#pragma once
// The tray icon's content and state. What the tray shows (icon, tooltip, menu titles) is a
// function of the snapshot alone; TrayState keeps the last content so that a snapshot that
// arrives before the tray is ready is applied as soon as it is.
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_fwd.hpp"
#include "support/time.hpp"

namespace brisvane::app {

inline constexpr const char* kTrayOn = "icons/tray-on.png";
inline constexpr const char* kTrayOff = "icons/tray-off.png";
// Windows' tray takes the ICO twins (16, 24, 32 and 64 pixels, PNG entries).
inline constexpr const char* kTrayOnIco = "icons/tray-on.ico";
inline constexpr const char* kTrayOffIco = "icons/tray-off.ico";

// Where one picture of an ICO file lies in it: the entry of exactly size pixels, else the
// smallest larger one, else the largest. Nothing when the file is not a sound ICO file.
struct IcoEntry {
  std::size_t offset = 0;
  std::size_t length = 0;
  int size = 0;
  friend bool operator==(const IcoEntry&, const IcoEntry&) = default;
};
std::optional<IcoEntry> icoEntry(std::string_view ico, int size);

// The menu's items, in order.
enum class TrayItem { Open, Pause, Snooze1h, Snooze3h, Quit };
inline constexpr std::size_t kTrayItems = 5;

struct TrayContent {
  std::string icon;                          // kTrayOn when lending is ready, else kTrayOff
  std::string tooltip;                       // title — state[ — running jobs]
  std::array<std::string, kTrayItems> menu;  // open, pause or resume, pause 1 h, pause 3 h, quit
  friend bool operator==(const TrayContent&, const TrayContent&) = default;
};

// The first content, before any snapshot.
TrayContent initialTray();

// The tray's content for a snapshot (the JSON the page receives) at now. Missing or mistyped
// fields count as absent; it never throws.
TrayContent trayContent(const support::Json& snapshot, support::Time now = std::chrono::system_clock::now());

// One line: {"icon": "...", "tooltip": "...", "menu": ["...", ...]}
std::string trayLine(const TrayContent& c);

// Shared by the publishing tasks and the tray's thread.
class TrayState {
 public:
  // Stores the content of a snapshot. Gives it when the tray is ready and the content
  // changed since the last one given; otherwise nothing.
  std::optional<TrayContent> update(const TrayContent& c);
  // Marks the tray ready; gives the content of the last snapshot received, if any.
  std::optional<TrayContent> markReady();
  bool ready() const;

 private:
  mutable std::mutex mu_;
  bool ready_ = false;
  std::optional<TrayContent> last_;
  std::optional<TrayContent> shown_;
};

// Feeds the tray from published snapshots, from any task: with `log` (--tray-log) writes
// "tray: <line>" to the log each time the content changes, also when no tray is shown;
// hands each change to the shown tray once that one is ready.
class Tray {
 public:
  explicit Tray(bool log) : log_(log) {}
  void update(const support::Json& snapshot);
  // The shown tray is ready: apply gets the last content at once (if any) and then every
  // change. It runs on the publishing task, under the tray's lock: it must only hand over.
  void attach(std::function<void(const TrayContent&)> apply);

 private:
  bool log_;
  std::mutex mu_;
  std::optional<TrayContent> logged_;
  std::function<void(const TrayContent&)> apply_;
  TrayState state_;
};

}  // namespace brisvane::app
