#pragma once
// What the program's shell needs of the system, one file per system (platform_posix.cpp,
// platform_windows.cpp): the browser, the requests to stop, a terminal's interruptions.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/error.hpp"

namespace brisvane::app {

// Opens an http(s) address in the user's default browser, detached from this call. Does
// nothing without a desktop session.
void openURL(const std::string& url);
// Opens a local page (an HTML file) in the user's default browser; the same rules.
void openFile(const std::filesystem::path& file);

// The program's stop requests: SIGINT, SIGTERM and SIGHUP on POSIX; on Windows the
// console's Ctrl+C, Ctrl+Break and close, and the end of the session. installStop() routes
// them to waitStop(); call it first in main, before any thread starts.
support::Result<> installStop();
// Blocks until a stop request; gives its name for the log ("SIGTERM", "Ctrl+C", "quit"...).
std::string waitStop();
// Asks the program to stop, from any thread (the tray's and the page's Quit).
void requestStop();

// A terminal command that waits (link) and must notice Ctrl+C: while an Interrupts lives,
// the interruption is held for wait() instead of ending the program.
class Interrupts {
 public:
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;
  // True when an interruption came within limit.
  bool wait(std::chrono::milliseconds limit);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A Windows program built for the window system has no console: run from a terminal, it
// writes to the terminal's console. Nothing on other systems.
void attachConsole();

}  // namespace brisvane::app
