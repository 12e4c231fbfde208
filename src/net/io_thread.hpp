#pragma once
// The process's I/O thread (net's own .cpp files only: it brings in Asio): one context, run
// by one thread, for the sockets that live long and mostly wait: the loopback servers'
// listeners and the WebSocket clients. It starts with its first user and ends with its last,
// so that a process holds one thread for all of them, and none when it has none.
//
// Its handlers never block: whatever waits for an operation does so on its own thread.
#include <concepts>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "net/asio.hpp"

namespace brisvane::net {

class IoThread {
 public:
  // The running thread, started when no one holds it.
  static std::shared_ptr<IoThread> acquire();
  // Joins the thread once its users' operations are over (they wait for them before they let
  // go). Never the last one let go on the thread itself.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() { return *io_; }
  const std::shared_ptr<boost::asio::io_context>& shared() const { return io_; }
  // True on the thread itself.
  bool here() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  IoThread();
  std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>(1);
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// Counts the operations of one user of a context that are posted or under way, so that the
// user can wait for the last one to end before going away. A handler given to track() counts
// from then until it has returned.
class Pending {
 public:
  template <class F>
  auto track(F fn) {
    {
      std::lock_guard lk(mu_);
      ++n_;
    }
    // Callable as fn is only: a completion handler's signature is told from what it takes.
    return [this, fn = std::move(fn)](auto&&... args) mutable
      requires std::invocable<F&, decltype(args)...>
    {
      fn(std::forward<decltype(args)>(args)...);
      done();
    };
  }
  // Blocks until no tracked handler is left.
  void waitNone() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ == 0; });
  }

 private:
  void done() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace brisvane::net
