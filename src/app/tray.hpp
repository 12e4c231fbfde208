#pragma once
// The tray icon's content and state. What the tray shows (icon, tooltip, menu titles) is a
// function of the snapshot alone; TrayState keeps the last content so that a snapshot that
// arrives before the tray is ready is applied as soon as it is.
#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "support/json_fwd.hpp"

namespace brisvane::app {

inline constexpr const char* kTrayOn = "icons/tray-on.png";
inline constexpr const char* kTrayOff = "icons/tray-off.png";

struct TrayContent {
  std::string icon;                 // kTrayOn when lending is ready, else kTrayOff
  std::string tooltip;              // title — state[ — running jobs]
  std::array<std::string, 3> menu;  // open, pause or resume, quit
  friend bool operator==(const TrayContent&, const TrayContent&) = default;
};

// The first content, before any snapshot.
TrayContent initialTray();

// The tray's content for a snapshot (the JSON the page receives). Missing or mistyped
// fields count as absent; it never throws.
TrayContent trayContent(const support::Json& snapshot);

// One line: {"icon": "...", "tooltip": "...", "menu": ["...", "...", "..."]}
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

}  // namespace brisvane::app
