#pragma once
// Runs a program for a test: arguments, extra environment, its stderr read line by line,
// a stop request, and a bounded wait for its exit. One implementation per system
// (process_posix.cpp, process_windows.cpp).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisvane::testsupport {

class ChildProcess {
 public:
  // Starts path with args; env adds variables to this process's environment or replaces
  // them. stdin is empty, stdout is this process's, stderr is read by waitForLine(). On
  // Windows the program gets no console window and a process group of its own. Throws
  // std::runtime_error when the program cannot be started.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env = {});
  ~ChildProcess();  // kills the program if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads stderr until a line containing needle appears; false at end of output or timeout.
  bool waitForLine(const std::string& needle, std::chrono::milliseconds timeout);
  // Asks the program to stop the way the system asks a service or a terminal program to:
  // SIGTERM on POSIX; on Windows Ctrl+Break to its process group, or WM_CLOSE to its
  // windows when no console event can reach it. False when nothing could be delivered
  // (under Wine, which delivers no console events, a program without a window).
  bool requestStop();
  // Ends the program at once (SIGKILL, TerminateProcess); waitExit() then gives 137.
  void kill();
#ifndef _WIN32
  void signal(int sig);
#endif
  // The exit status (POSIX: or 128 + signal) when the program ends within timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  const std::string& output() const { return out_; }
  int pid() const { return pid_; }

 private:
  struct Os;
  std::unique_ptr<Os> os_;
  int pid_ = -1;
  std::string out_;
  size_t scanned_ = 0;
  // Appends what stderr holds; waits up to wait for more. False once it is closed.
  bool readSome(std::chrono::milliseconds wait);
};

}  // namespace brisvane::testsupport
