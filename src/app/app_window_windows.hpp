#pragma once
// The page's window on Windows: Edge's or Chrome's app mode (a window of its own, without
// the browser's tabs and bar) on the owner-only opener file, so that the bridge's secret
// is on no command line; the default browser when neither is installed. Included by
// *_windows.cpp files only.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/win.hpp"

namespace brisvane::app {

// Where Edge and Chrome are installed, in the order they are tried: Edge in both Program
// Files folders and in the user's own programs (%LOCALAPPDATA%), then Chrome in the same
// three; from the system's environment variables.
std::vector<std::filesystem::path> appBrowserPlaces();
// The first of places that is a file.
std::optional<std::filesystem::path> findAppBrowser(const std::vector<std::filesystem::path>& places);
// The file:/// address of a local file: UTF-8, forward slashes, percent-encoded.
std::string fileURL(const std::filesystem::path& file);

class AppWindow {
 public:
  // places gives the browsers to look for, read at each show (one may be installed while
  // the worker runs).
  explicit AppWindow(std::function<std::vector<std::filesystem::path>()> places = appBrowserPlaces);
  // Shows the page of url: while the window's browser process runs, brings its window
  // forward (restored when minimised) and opens nothing else; otherwise writes the opener
  // in dir and starts the browser in app mode on it, or opens the opener in the default
  // browser when there is none. Safe from any thread.
  void show(const std::filesystem::path& dir, const std::string& url);

 private:
  std::function<std::vector<std::filesystem::path>()> places_;
  std::mutex mu_;
  support::win::Handle process_;  // under mu_: the window's browser process
  DWORD pid_ = 0;                 // under mu_
};

}  // namespace brisvane::app
