/*
 * Reads, writes, renames and creates files and folders with POSIX calls, reporting failures as
 * Error values that sysError builds from the operation, path and errno. The two writers loop until
 * every byte is accepted, then flush before closing; writeFileAtomic fills a sibling temporary
 * file and renames it, while writeExecutable writes into the target itself. Descriptors are closed
 * by hand, so an early return added after an open must close its descriptor first.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brisvane::support {

namespace {
// Takes err as a value because a close between the failure and this call may change errno. Only
// ENOENT gets the code "notfound"; other errors share "io".
Error sysError(const char* op, const std::filesystem::path& p, int err) {
  return Error{format("%s %s: %s", op, p.c_str(), std::strerror(err)), err == ENOENT ? "notfound" : "io"};
}
}  // namespace

Result<std::optional<std::string>> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(sysError("open", path, errno));
  }
  std::string out;
  struct stat st {};
  // Opening a folder read-only succeeds, so it is caught here, with EISDIR supplied by hand
  // because no call has failed.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(sysError("read", path, EISDIR));
  }
  // The size is only a hint for the reservation: the loop reads until end of file, so a file that
  // grows or reports size 0 is still read whole.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(sysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<> ensureDir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", dir, ENOTDIR));
  }
  auto parent = dir.parent_path();
  // The root is its own parent, so the comparison ends the recursion there; a relative name such
  // as "a" ends it with an empty parent.
  if (!parent.empty() && parent != dir) {
    if (auto r = ensureDir(parent); !r) return r;
  }
  // EEXIST is accepted because another process may create the folder between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sysError("mkdir", dir, errno));
  return {};
}

Result<> writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
  auto tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(sysError("open", tmp, errno));
  ::fchmod(fd, 0600);
  size_t off = 0;
  // write may accept only part of the data: with 10 bytes and 4 accepted, off becomes 4 and the
  // next call asks for 6.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(sysError("write", tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  // The flush comes before the rename so that path is not switched to contents still waiting to
  // reach the disk. EINVAL is tolerated: it means the descriptor does not support syncing.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    int e = errno;
    ::close(fd);
    return std::unexpected(sysError("sync", tmp, e));
  }
  if (::close(fd) != 0) return std::unexpected(sysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(sysError("rename", tmp, errno));
  return {};
}

Result<> removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(sysError("remove", path, errno));
  return {};
}

Result<> moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(sysError("rename", from, errno));
  // The rename reaches the disk with its folder.
  auto dir = to.parent_path();
  // A bare file name has an empty parent path, which stands for the current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
  return {};
}

Result<> writeExecutable(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  // Holds the first failure. Later steps are skipped once it is set, but close still runs, and its
  // error is recorded only when nothing failed earlier.
  Result<> r;
  // An existing file keeps its old mode through O_TRUNC: set it explicitly.
  if (::fchmod(fd, 0755) != 0) r = std::unexpected(sysError("chmod", path, errno));
  while (r && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      r = std::unexpected(sysError("write", path, errno));
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (r && ::fsync(fd) != 0) r = std::unexpected(sysError("sync", path, errno));
  if (::close(fd) != 0 && r) r = std::unexpected(sysError("close", path, errno));
  return r;
}

std::string pathText(const std::filesystem::path& p) { return p.native(); }
std::filesystem::path utf8Path(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty gives an empty string, not nullopt, so configHome tests for
  // both.
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::filesystem::path> configHome() {
  // An empty or relative value is passed over: "conf" falls through to $HOME/.config.
  if (auto x = getEnv("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') return std::filesystem::path(*x);
  if (auto h = getEnv("HOME"); h && !h->empty()) return std::filesystem::path(*h) / ".config";
  return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

}  // namespace brisvane::support
