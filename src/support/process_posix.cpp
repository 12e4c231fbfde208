/*
 * Finds executables and starts child programs, either fed through a pipe on their stdin (spawnFed)
 * or run to the end with their stdout collected (runProgram). Both go through spawnClean, which
 * gives the child default signal handling and no stray descriptors. runProgram then sleeps in one
 * poll over the output, a wake pipe written on cancellation and the child's pidfd, and reaps the
 * child before it reports a result.
 */
#include "support/process.hpp"
#include "support/spawn_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/files.hpp"

extern char** environ;

namespace brisvane::support {

Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return fail("chemin du programme introuvable");
  return p;
}

std::optional<std::filesystem::path> findInPath(std::string_view name) {
  // Only bare names are searched; one holding a slash is refused, not resolved as a path.
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  auto path = getEnv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry means the current directory: "/bin::/opt" tries /bin, then ".", then
    // /opt.
    std::filesystem::path cand = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    struct stat st {};
    // The regular-file test matters because a directory can pass X_OK too.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

namespace {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

void initSpawnAttr(posix_spawnattr_t& attr, short extraFlags) {
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the blocked mask survive exec, so without this reset a child could start
  // deaf to SIGTERM or SIGPIPE.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

void closeInherited(posix_spawn_file_actions_t& fa) {
  // glibc closes them with close_range in the child, or one by one from /proc/self/fd.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
}

// Takes over fa: it is destroyed whether or not the spawn succeeds, so callers must not use it
// again. The result is 0 or an error number; errno is not the place to look.
int spawnClean(pid_t& pid, const std::filesystem::path& program, posix_spawn_file_actions_t& fa,
               char* const argv[], char* const envp[], short extraFlags) {
  // File actions run in the order added, so this comes last: the callers' dup2 sources are usually
  // above 2 and must still be open when they are copied.
  closeInherited(fa);
  posix_spawnattr_t attr;
  initSpawnAttr(attr, extraFlags);
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

Result<FedChild> spawnFed(const std::filesystem::path& program, const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(format("pipe : %s", std::strerror(errno)));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on 0 loses close-on-exec, while both original pipe ends keep it and do not reach the
  // program.
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  pid_t pid = -1;
  int rc = spawnClean(pid, program, fa, args.data(), environ);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return fail(std::strerror(rc));
  }
  // The caller now owns the write end and the pid: the child sees end of input only once that end
  // is closed, and has to be waited for.
  return FedChild{pid, fds[1]};
}

Result<std::string> runProgram(const Token& tok, const std::filesystem::path& program,
                               const std::vector<std::string>& args, std::size_t maxOut) {
  if (tok.cancelled()) return std::unexpected(tok.err());
  int outPipe[2], wakePipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(format("pipe: %s", std::strerror(errno)));
  Fd outR{outPipe[0]}, outW{outPipe[1]};
  // Non-blocking, so the cancel callback can never hang on its write.
  if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(format("pipe: %s", std::strerror(errno)));
  Fd wakeR{wakePipe[0]}, wakeW{wakePipe[1]};

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = spawnClean(pid, program, fa, argv.data(), environ);
  ::close(outW.fd);
  // The parent's write end has to be closed or the read would never reach end of file; -1 keeps
  // the destructor from closing the same number twice.
  outW.fd = -1;
  if (rc != 0) return fail(format("fork/exec %s: %s", program.c_str(), std::strerror(rc)));

  // If the kernel gives no pidfd this holds -1, and the loop polls two descriptors and relies on
  // end of file alone.
  Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  auto reg = tok.onCancel([w = wakeW.fd] {
    char c = 1;
    [[maybe_unused]] auto n = ::write(w, &c, 1);
  });

  std::string out;
  bool tooMuch = false, cancelled = false, exited = false, eof = false;
  while (!eof) {
    pollfd fds[3] = {{outR.fd, POLLIN, 0}, {wakeR.fd, POLLIN, 0}, {pidfd.fd, POLLIN, 0}};
    int n = ::poll(fds, pidfd.fd >= 0 ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the output, so a child that writes without pause cannot hold off
    // cancellation.
    if (fds[1].revents) {
      cancelled = true;
      break;
    }
    if (fds[0].revents) {
      char buf[65536];
      ssize_t r = ::read(outR.fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        eof = true;
        break;
      }
      // The limit itself is allowed: with maxOut 100 and 90 bytes held, 10 more fit and 11 stop
      // the run.
      if (out.size() + static_cast<size_t>(r) > maxOut) {
        tooMuch = true;
        break;
      }
      out.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (pidfd.fd >= 0 && fds[2].revents) {
      // Exited; take what is already in the pipe without waiting for holders of its end.
      exited = true;
      ::fcntl(outR.fd, F_SETFL, O_NONBLOCK);
      char buf[65536];
      ssize_t r;
      while ((r = ::read(outR.fd, buf, sizeof buf)) > 0 && out.size() + static_cast<size_t>(r) <= maxOut)
        out.append(buf, static_cast<size_t>(r));
      break;
    }
  }
  // The callback holds a bare descriptor number, so its registration is dropped while wakeW is
  // still open.
  reg.reset();
  // Killed before the wait, which could otherwise last as long as the child does; not yet reaped,
  // its pid cannot have passed to another process.
  if (cancelled || tooMuch) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  (void)exited;
  // Cancellation and overlong output are reported before the status is read, since the SIGKILL
  // sent above would otherwise show up as the child's own failure.
  if (cancelled) return std::unexpected(tok.err());
  if (tooMuch) return fail(format("%s: sortie trop longue", program.filename().c_str()));
  if (WIFSIGNALED(status)) return fail(format("signal: %s", strsignal(WTERMSIG(status))));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return fail(format("exit status %d", WEXITSTATUS(status)));
  return out;
}

}  // namespace brisvane::support
