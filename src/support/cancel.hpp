#pragma once
// Cancellation token: one type threaded through every network call, job and wait.
// A token is a cheap handle to shared state. Children inherit the parent's
// cancellation and the earlier of the two deadlines. Cancel callbacks let blocking
// I/O be interrupted (close a socket, kill a child process).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "support/error.hpp"

namespace brisvane::support {

namespace detail {
struct TokenState;
}

class Token;

// Unregisters a cancel callback when destroyed. If the callback is running on another
// thread at that moment, the destructor waits for it to return, so the callback never
// outlives what it refers to.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept;
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void reset();

 private:
  friend class Token;
  std::shared_ptr<detail::TokenState> state_;
  std::uint64_t id_ = 0;
};

class Token {
 public:
  using Clock = std::chrono::steady_clock;

  // A token that is never cancelled (the background token). Cancelling it does nothing.
  Token();

  // A new cancellable token whose cancellation follows this one's.
  Token child() const;
  Token withTimeout(Clock::duration d) const;
  Token withDeadline(Clock::time_point tp) const;

  // Cancels this token and all its children. Idempotent. Callbacks run on this thread.
  void cancel() const;

  // True once cancelled or past the deadline. Runs no callback: those of a deadline run on
  // the deadline thread, so a caller may ask while holding a lock that a callback takes.
  bool cancelled() const;
  // The token's own error once cancelled: code "canceled" or "deadline".
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps up to d (or until tp); true when the token ended first.
  bool waitFor(Clock::duration d) const;
  bool waitUntil(Clock::time_point tp) const;
  // Blocks until the token ends.
  void wait() const;

  // Runs fn once when the token ends (at once, on this thread, if it already has).
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const;

  // True when e is a token's own error (cancellation or deadline).
  static bool isTokenError(const Error& e);

 private:
  explicit Token(std::shared_ptr<detail::TokenState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TokenState> s_;  // null for the background token
};

// Polls a token from a long computation: stop() asks the token at its first call and then
// once every `every` calls, and stays true once it has ended, so a loop can call it per
// element at little cost.
class Poll {
 public:
  explicit Poll(const Token& tok, unsigned every = 256) : tok_(tok), every_(every ? every : 1) {}
  bool stop() {
    if (stopped_) return true;
    if (n_ == 0) stopped_ = tok_.cancelled();
    if (++n_ == every_) n_ = 0;
    return stopped_;
  }
  // Asks the token now.
  bool stopNow() {
    n_ = 0;
    return stopped_ = stopped_ || tok_.cancelled();
  }

 private:
  const Token& tok_;
  unsigned every_;
  unsigned n_ = 0;
  bool stopped_ = false;
};

}  // namespace brisvane::support
