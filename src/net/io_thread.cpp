#include "net/io_thread.hpp"

#include "support/log.hpp"

namespace brisvane::net {

namespace {
std::mutex liveMu;
std::weak_ptr<IoThread> live;
}  // namespace

std::shared_ptr<IoThread> IoThread::acquire() {
  std::lock_guard lk(liveMu);
  auto t = live.lock();
  if (!t) {
    t = std::shared_ptr<IoThread>(new IoThread());
    live = t;
  }
  return t;
}

IoThread::IoThread() : work_(boost::asio::make_work_guard(*io_)) {
  thread_ = std::thread([io = io_] {
    // A handler that throws is reported and the context goes on serving the others.
    for (bool again = true; again;) {
      again = false;
      support::guarded("réseau", [&] {
        again = true;
        io->run();
        again = false;
      });
    }
  });
}

IoThread::~IoThread() {
  work_.reset();
  if (here()) {
    // Let go on its own thread (which its users never do): the thread keeps the context.
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace brisvane::net
