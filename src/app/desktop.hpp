#pragma once
// The desktop mode: the window (a web view of the page) and the tray icon, both run by
// GTK's main loop on the program's main thread. A build without GTK 3, WebKitGTK 4.1 and
// Ayatana AppIndicator has no desktop mode: Open gives nothing.
#include <filesystem>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/tray.hpp"

namespace brisvane::app {

// True in a desktop build.
bool desktopBuild();

struct DesktopOptions {
  std::string url;               // the page's address with the bridge's secret
  bool silent = false;           // start with the tray only
  std::filesystem::path dataDir; // the web view's storage and the tray's icon files
};

// The window process ("brisvane-worker --window"): reads the page's address and the data
// folder from standard input and shows the page until the window is closed or its input
// ends. Gives the exit status.
int runWindow(int& argc, char**& argv);

class Desktop {
 public:
  // Connects to the display; nothing without one, or in a headless-only build.
  static std::unique_ptr<Desktop> Open(int& argc, char**& argv);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Shows the tray icon and, unless silent, the window; runs until quit(). The window
  // lives in a process of its own (runWindow): closing it ends that process, and with it
  // the web engine, until the window is shown again.
  void run(App& app, Tray& tray, const DesktopOptions& opts);
  // Safe from any thread; a quit asked before run() ends it at once.
  void show();
  void quit();

  struct Impl;

 private:
  Desktop();
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisvane::app
