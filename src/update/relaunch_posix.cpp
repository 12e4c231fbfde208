#include "update/relaunch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "support/files.hpp"
#include "support/strings.hpp"
#include "support/spawn_posix.hpp"
#include "update/relaunch_os.hpp"

extern char** environ;

namespace brisvane::update {

namespace fs = std::filesystem;
using support::fail;
using support::format;

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// A file that this user's new process wrote: a regular file (not a link) owned by us.
bool markerPresent(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::getuid();
}

// What the reaping task knows about the new process.
struct Child {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Result<fs::path> Executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("exécutable introuvable : " + ec.message(), "io");
  // An executable that was deleted or moved away since it started cannot be replaced.
  if (p.string().ends_with(" (deleted)")) return fail("exécutable introuvable : " + p.string(), "io");
  return p;
}

Result<> CanReplace(const fs::path& executable, bool selfUpdate) {
  if (!selfUpdate)
    return fail(
        "mise à jour impossible ici : ce programme est installé par le gestionnaire de paquets ; "
        "mettez-le à jour avec celui-ci (par exemple : sudo apt upgrade)",
        "managed");
  fs::path dir = executable.parent_path();
  if (dir.empty()) dir = ".";
  if (::access(dir.c_str(), W_OK) != 0)
    return fail(format("mise à jour impossible ici : le dossier %s n'est pas modifiable ; mettez le programme à jour "
                       "avec le gestionnaire de paquets qui l'a installé (par exemple : sudo apt upgrade)",
                       dir.c_str()),
                "managed");
  return {};
}

Result<bool> Relaunch(const fs::path& executable, const std::vector<std::string>& arguments,
                      const fs::path& markerDir, std::chrono::milliseconds wait) {
  const int self = ::getpid();
  const fs::path marker = markerPath(markerDir, self);
  std::error_code ec;
  fs::remove(marker, ec);

  // Arguments and environment: this process's, plus the two handshake variables.
  std::vector<std::string> argStore{executable.string()};
  argStore.insert(argStore.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envStore;
  const std::string fromKey = std::string(kEnvFrom) + "=", markerKey = std::string(kEnvMarker) + "=";
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with(fromKey) || v.starts_with(markerKey)) continue;
    envStore.emplace_back(v);
  }
  envStore.push_back(fromKey + std::to_string(self));
  envStore.push_back(markerKey + marker.string());
  auto pointers = [](std::vector<std::string>& s) {
    std::vector<char*> p;
    for (auto& x : s) p.push_back(x.data());
    p.push_back(nullptr);
    return p;
  };
  auto argv = pointers(argStore);
  auto envp = pointers(envStore);

  // A new session (no controlling terminal, its own process group), default signal
  // handling and mask, and no descriptor but the standard ones: an inherited lock or
  // socket would outlive this process.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  pid_t pid = -1;
  int rc = support::spawnClean(pid, executable, actions, argv.data(), envp.data(), POSIX_SPAWN_SETSID);
  if (rc != 0) return fail(format("démarrage de %s : %s", executable.c_str(), errnoText(rc).c_str()), "start");

  // The reaping task: notes the end first, then reaps, so that the process id stays taken
  // while a kill below may still aim at it.
  auto child = std::make_shared<Child>();
  std::thread([child, pid] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lk(child->mu);
      child->ended = true;
    }
    child->cv.notify_all();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();

  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lk(child->mu);
  for (;;) {
    if (markerPresent(marker)) {
      fs::remove(marker, ec);
      return true;
    }
    if (child->ended) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Looks again after the poll interval, or at once when the new process ends.
    child->cv.wait_until(lk, std::min(now + kMarkerPoll, deadline), [&] { return child->ended; });
  }
  if (!child->ended) ::kill(pid, SIGKILL);
  lk.unlock();
  fs::remove(marker, ec);
  return fail(std::string(kNotStarted), "notstarted");
}

bool waitExit(int pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return true;
  int fd = pidfdOpen(pid);
  if (fd < 0) {
    if (errno != ENOSYS) return true;  // no such process: it has ended
    // Kernels without process descriptors: look for the process at short intervals.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (::kill(pid, 0) == 0 || errno == EPERM) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    struct pollfd p {fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) {
      ended = true;
      break;
    }
    if (n == 0 || errno != EINTR) break;
  }
  ::close(fd);
  return ended;
}

namespace os {

// The runtime folder ($XDG_RUNTIME_DIR, /run/user/<uid>): this user's own, closed to others,
// gone at logout. A value that is not such a folder is passed over.
fs::path markerDir() {
  auto dir = support::getEnv("XDG_RUNTIME_DIR");
  if (!dir || dir->empty() || (*dir)[0] != '/') return {};
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (!support::ensurePrivateDir(*dir)) return {};
  return *dir;
}

int parentPid() { return static_cast<int>(::getppid()); }

Result<> swapIn(const fs::path& target, const fs::path& fresh, const fs::path& keep) {
  if (::link(target.c_str(), keep.c_str()) != 0) {
    const int err = errno;
    if (err == ENOENT) return fail(format("link %s: %s", target.c_str(), errnoText(err).c_str()), "notfound");
    // A file system without hard links (or that refuses this one): a copy, mode included.
    std::error_code ec;
    if (!fs::copy_file(target, keep, fs::copy_options::overwrite_existing, ec))
      return fail(format("copy %s: %s", target.c_str(), ec.message().c_str()), "io");
  }
  if (auto r = support::moveFile(fresh, target); !r) {
    (void)support::removeFile(keep);
    return r;
  }
  return {};
}

void unsetEnv(const char* name) { ::unsetenv(name); }

void writeMarker(const fs::path& marker) {
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::write(fd, "ok", 2) != 2) {
    // Nothing to do: the old process then gives up and puts itself back.
  }
  ::close(fd);
}

}  // namespace os

}  // namespace brisvane::update
