/*
 * Keeps one worker per data folder by holding an exclusive flock on worker.lock, and lets a later
 * start reach the holder through the Unix socket worker.sock. The process that gets the lock binds
 * the socket and runs onShow on a listener thread for each "show" it reads; one that is refused
 * the lock sends "show" and gets nullptr. The destructor ends that thread before it gives up the
 * lock.
 */
#include "app/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/log.hpp"

namespace brisvane::app {

namespace {
bool socketAddress(const std::filesystem::path& p, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // The path must leave room for the final zero that memset put there: where sun_path has 108
  // bytes, 107 is the longest accepted.
  if (p.native().size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, p.c_str(), p.native().size());
  return true;
}
}  // namespace

struct Instance::Impl {
  int lockFd = -1;
  int sockFd = -1;
  std::filesystem::path sockPath;
  std::thread listener;
};

Instance::Instance() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<Instance> Instance::Acquire(const std::filesystem::path& dir, std::function<void()> onShow) {
  auto lockPath = dir / "worker.lock";
  auto sockPath = dir / "worker.sock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The kernel drops the lock when the process ends, even by a crash, so a leftover file blocks
  // nobody.
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    // Another worker runs on this folder: ask it to show itself.
    sockaddr_un a;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && socketAddress(sockPath, a) && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      [[maybe_unused]] auto n = ::write(s, "show\n", 5);
    }
    if (s >= 0) ::close(s);
    return nullptr;
  }
  std::unique_ptr<Instance> inst(new Instance());
  inst->impl_->lockFd = fd;  // -1 when the lock file cannot be made: run without the guard
  inst->impl_->sockPath = sockPath;
  sockaddr_un a;
  if (!socketAddress(sockPath, a)) return inst;
  ::unlink(sockPath.c_str());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind refuses an existing path, hence the unlink before it. On failure the instance still holds
  // its lock but has no listener.
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
    if (s >= 0) ::close(s);
    return inst;
  }
  ::chmod(sockPath.c_str(), 0600);
  inst->impl_->sockFd = s;
  inst->impl_->listener = std::thread([s, onShow = std::move(onShow)] {
    for (;;) {
      int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char buf[16] = {};
      // At most 15 bytes are read, so buf stays zero-terminated for the comparison.
      ssize_t n = ::read(c, buf, sizeof buf - 1);
      ::close(c);
      if (n > 0 && std::strncmp(buf, "show", 4) == 0 && onShow) support::guarded("show", onShow);
    }
  });
  return inst;
}

Instance::~Instance() {
  Impl& d = *impl_;
  // shutdown makes the blocked accept4 fail, which ends the thread; the descriptor is closed only
  // after the join, so its number cannot be reused under the listener. The lock goes last, or a
  // new worker could bind its socket just before this unlink removed it.
  if (d.sockFd >= 0) {
    ::shutdown(d.sockFd, SHUT_RDWR);
    if (d.listener.joinable()) d.listener.join();
    ::close(d.sockFd);
    ::unlink(d.sockPath.c_str());
  }
  if (d.lockFd >= 0) ::close(d.lockFd);
}

}  // namespace brisvane::app
