/*
 * Starts the child with posix_spawn, its stderr joined to a pipe, and follows it by polling that
 * pipe and its pid. A positive pid_ means the child has not been reaped yet; signalling and
 * waiting depend on it.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "testsupport/process.hpp"
#include "support/spawn_posix.hpp"

extern char** environ;

namespace brisvane::testsupport {

struct ChildProcess::Os {
  int errFd = -1;
};

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env)
    : os_(std::make_unique<Os>()) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 2 does not
  // carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    bool replaced = false;
    for (const auto& [k, v] : env)
      if (s.rfind(k + "=", 0) == 0) replaced = true;
    if (!replaced) envs.push_back(s);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Built only once envs is complete, because growing that vector could move the strings these
  // pointers refer to.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t attr;
  support::initSpawnAttr(attr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // The parent's write end is closed by now; while it stayed open, reading would never reach end
  // of output.
  os_->errFd = fds[0];
  if (rc != 0) {
    ::close(os_->errFd);
    throw std::runtime_error("spawn " + path);
  }
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (os_->errFd >= 0) ::close(os_->errFd);
}

bool ChildProcess::readSome(std::chrono::milliseconds wait) {
  pollfd p{os_->errFd, POLLIN, 0};
  // Nothing within the wait still returns true: only a finished or failed read counts as closed.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(os_->errFd, buf, sizeof buf);
  if (n <= 0) return false;
  out_.append(buf, static_cast<size_t>(n));
  return true;
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool ChildProcess::requestStop() {
  if (pid_ <= 0) return false;
  return ::kill(pid_, SIGTERM) == 0;
}

void ChildProcess::kill() { signal(SIGKILL); }

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Once reaped, the pid may be reused by another process, so later signals and the destructor
      // must not use it. The status is given once; another call returns nullopt.
      pid_ = -1;
      // Collect what is left of the output, without waiting: a process it started may
      // still hold the other end.
      char buf[4096];
      ssize_t n;
      pollfd p{os_->errFd, POLLIN, 0};
      while (::poll(&p, 1, 0) > 0 && (n = ::read(os_->errFd, buf, sizeof buf)) > 0)
        out_.append(buf, static_cast<size_t>(n));
      // A child ended by SIGTERM (15) gives 143.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // Tested after waitpid, so even a zero timeout checks once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace brisvane::testsupport
