#pragma once
// Runs a program for a test: arguments, extra environment, its stderr read line by line,
// signals, and a bounded wait for its exit.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::testsupport {

class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env = {});
  ~ChildProcess();  // kills the program if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads stderr until a line containing needle appears; false at end of output or timeout.
  bool waitForLine(const std::string& needle, std::chrono::milliseconds timeout);
  void signal(int sig);
  // The exit status (or 128 + signal) when the program ends within timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  const std::string& output() const { return out_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int errFd_ = -1;
  std::string out_;
  size_t scanned_ = 0;
};

}  // namespace brisvane::testsupport
