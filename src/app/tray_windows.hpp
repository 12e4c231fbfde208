#pragma once
// Windows' notification-area icon: a hidden top-level window that owns the icon
// (Shell_NotifyIcon), its tooltip and its menu, and runs the message loop of the thread that
// calls run(). Included by *_windows.cpp files only.
#include <functional>
#include <memory>
#include <string_view>

#include "app/tray.hpp"

namespace brisvane::app {

struct TrayIconEvents {
  std::function<void()> open;        // a click on the icon, or "open" in the menu
  std::function<void(TrayItem)> item;  // the menu's other items (pause or resume, the timed pauses)
  std::function<void()> quit;        // "quit" in the menu
  std::function<void()> sessionEnd;  // the user's session ends
};

class TrayIcon {
 public:
  // onIco, offIco: the ICO files (PNG entries) of the two states; they must outlive run().
  TrayIcon(std::string_view onIco, std::string_view offIco, TrayIconEvents events);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Makes the window and the icon with the first content, calls started() once they exist,
  // then runs the thread's message loop until quit(). False when the window cannot be made.
  bool run(const TrayContent& first, const std::function<void()>& started);
  // From any thread: the next content (applied on the loop's thread), and the end of run().
  // A quit() before run() makes run() end at once.
  void apply(const TrayContent& c);
  void quit();

  // For tests: whether the icon is in the notification area, its current content, and the
  // window that receives its messages (nullptr outside run()).
  bool shown() const;
  TrayContent content() const;
  void* window() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The messages the icon's window takes (tests post them as the shell would).
inline constexpr unsigned kTrayIconMessage = 0x8000 + 1;  // WM_APP + 1: the icon's events

}  // namespace brisvane::app
