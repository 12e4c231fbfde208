/*
 * Reads, writes, moves and removes files and prepares folders through POSIX system calls, with
 * errno turned into an Error by sysError. A whole-file write goes to a randomly named neighbour,
 * is synced and closed, and only then renamed over the target, so readers see the old content or
 * the new. ProgramWriter spreads the same open, write and sync steps over several calls: create,
 * then write as often as needed, then finish once. The read and write loops resume after EINTR and
 * after partial transfers.
 */
#include "support/files.hpp"
#include "support/strings.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brisvane::support {

namespace {
// Takes the error number as an argument because errno may change during cleanup. ENOENT alone gets
// the code "notfound"; other errors get "io".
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
  // Opening a directory read-only succeeds, so it has to be caught here and reported as EISDIR.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(sysError("read", path, EISDIR));
  }
  // The size is only a hint for the allocation. The loop below reads until end of file, so a file
  // that grows, or reports size 0, is still read to its end.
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

// Recurses up to the nearest existing ancestor, then creates folders on the way back: for a/b/c
// where only a exists, a/b is made first, then a/b/c.
Result<> ensureDir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", dir, ENOTDIR));
  }
  auto parent = dir.parent_path();
  // The parent of "/" is "/" itself, so the comparison ends the recursion there.
  if (!parent.empty() && parent != dir) {
    if (auto r = ensureDir(parent); !r) return r;
  }
  // Another process may create the folder between the stat above and this call, hence EEXIST is
  // accepted.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sysError("mkdir", dir, errno));
  return {};
}

Result<> ensurePrivateDir(const std::filesystem::path& dir) {
  if (auto r = ensureDir(dir); !r) return r;
  struct stat st {};
  // An empty path means the current folder, as ensureDir accepts it without creating anything.
  // stat follows links, so the owner and mode checked are those of the link's target.
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return std::unexpected(sysError("stat", dir, errno));
  if (st.st_uid != ::geteuid())
    return fail(format("le dossier %s appartient à un autre utilisateur (uid %u) : choisissez un dossier à vous",
                       dir.c_str(), static_cast<unsigned>(st.st_uid)),
                "unsafe");
  // Only write permission matters here: mode 0755 passes, 0775 is refused for its group write bit.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return fail(format("d'autres utilisateurs peuvent écrire dans le dossier %s (mode %03o) : chmod 700 %s",
                       dir.c_str(), static_cast<unsigned>(st.st_mode & 0777), dir.c_str()),
                "unsafe");
  return {};
}

namespace {

// A temporary name beside path that nobody can guess: path + ".tmp-" + 16 hexadecimal digits.
Result<std::filesystem::path> freshName(const std::filesystem::path& path) {
  unsigned char bytes[8];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues from got until all 8 are
  // filled.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("getrandom", path, errno));
    }
    got += static_cast<std::size_t>(n);
  }
  auto tmp = path;
  tmp += ".tmp-" + hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  return tmp;
}

}  // namespace

Result<> writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
  // A fresh name, created here and now, never through a link: a name planted in the folder
  // beforehand (a link to another file, a file another user can read) is never written.
  std::filesystem::path tmp;
  int fd = -1;
  // A name already taken leads to a new one, up to nine names (attempts 0 to 8); any other open
  // error ends the loop at once.
  for (int attempt = 0; fd < 0; ++attempt) {
    auto name = freshName(path);
    if (!name) return std::unexpected(name.error());
    tmp = std::move(*name);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) return std::unexpected(sysError("open", tmp, errno));
  }
  // Callers pass errno as an argument, so it is read before close and unlink can change it.
  auto failWith = [&](const char* op, int err) -> Result<> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(sysError(op, tmp, err));
  };
  // The mode does not depend on the umask.
  if (::fchmod(fd, 0600) != 0) return failWith("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // EINVAL means that this kind of file does not support syncing, which is tolerated.
  if (::fsync(fd) != 0 && errno != EINVAL) return failWith("sync", errno);
  int closed = ::close(fd);
  // Cleared before the result is checked, so failWith cannot close the same descriptor number
  // twice.
  fd = -1;
  if (closed != 0) return failWith("close", errno);
  // Both names are in one folder, which lets rename replace the target in a single step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failWith("rename", errno);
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
  // A bare file name has an empty parent path, so the current folder is synced instead.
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
  // Holds the first error: once it is set, the later steps are skipped, except close, which always
  // runs.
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

Result<ProgramWriter> ProgramWriter::create(const std::filesystem::path& path) {
  // Removing the old file first lets O_EXCL succeed below and leaves processes that still have it
  // open with their own copy.
  if (auto r = removeFile(path); !r) return std::unexpected(r.error());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  // The mode does not depend on the umask.
  if (::fchmod(fd, 0755) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(sysError("chmod", path, e));
  }
  return ProgramWriter(path, fd);
}

ProgramWriter::~ProgramWriter() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

Result<> ProgramWriter::write(std::string_view data) {
  // The handle is kNone after finish() or after a move, and writing then gives EBADF.
  if (handle_ == kNone) return std::unexpected(sysError("write", path_, EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> ProgramWriter::finish() {
  if (handle_ == kNone) return std::unexpected(sysError("close", path_, EBADF));
  const int fd = static_cast<int>(handle_);
  // Given up before the sync and close, so that neither the destructor nor a second finish()
  // closes the descriptor again, even when this call fails.
  handle_ = kNone;
  Result<> r;
  if (::fsync(fd) != 0 && errno != EINVAL) r = std::unexpected(sysError("sync", path_, errno));
  if (::close(fd) != 0 && r) r = std::unexpected(sysError("close", path_, errno));
  return r;
}

std::string pathText(const std::filesystem::path& p) { return p.native(); }
std::filesystem::path utf8Path(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  // Only an unset variable gives nullopt; one set to nothing gives an empty string.
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::filesystem::path> configHome() {
  // A relative or empty value is ignored and HOME decides: /home/u gives /home/u/.config.
  if (auto x = getEnv("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') return std::filesystem::path(*x);
  if (auto h = getEnv("HOME"); h && !h->empty()) return std::filesystem::path(*h) / ".config";
  return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

}  // namespace brisvane::support
