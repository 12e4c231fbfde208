/*
 * Implements tokens as shared states linked from parent to child. Cancelling and an expired
 * deadline both end in TokenState::finish, which records the first reason, wakes waiters, runs the
 * callbacks and then finishes the children. Deadlines are fired by a single timer thread working
 * from a heap. Each state has its own mutex, and callbacks run with no state mutex held, so they
 * may use the token themselves.
 */
#include "support/cancel.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace brisvane::support {

namespace detail {

enum class Reason { none, canceled, deadline };

// mu guards the reason, the deadline, both lists and the running marks. Children are held weakly:
// a parent does not keep them alive, it only passes its end on to them.
struct TokenState : std::enable_shared_from_this<TokenState> {
  std::mutex mu;
  std::condition_variable cv;
  Reason reason = Reason::none;
  std::optional<Token::Clock::time_point> deadline;
  std::vector<std::weak_ptr<TokenState>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  bool running = false;  // callbacks are being run
  std::thread::id runner;
  bool timed = false;    // its deadline is with the deadline thread

  ~TokenState();
  void finish(Reason r);
  // With mu held.
  bool pastDeadline() const { return deadline && Token::Clock::now() >= *deadline; }
};

namespace {

// One process-wide thread fires deadlines. It starts with the first deadline and leaves once
// no token that has one is left, so that a process at rest keeps no thread for it.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  void add(Token::Clock::time_point tp, std::weak_ptr<TokenState> s) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(Entry{tp, std::move(s)});
      std::push_heap(q_.begin(), q_.end(), std::greater<>());
      ++live_;
      if (!running_) {
        running_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    // The thread may be asleep until a later deadline, so it must wake and look at the heap again.
    cv_.notify_one();
  }
  // A token given to add() is gone.
  void dropped() {
    bool last;
    {
      std::lock_guard lk(mu_);
      last = --live_ == 0;
    }
    if (last) cv_.notify_one();
  }

 private:
  struct Entry {
    Token::Clock::time_point tp;
    std::weak_ptr<TokenState> s;
    bool operator>(const Entry& o) const { return tp > o.tp; }
  };
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      // The entries left are of tokens that are gone: nothing to fire, the thread leaves.
      if (live_ == 0) q_.clear();
      if (q_.empty()) {
        running_ = false;
        return;
      }
      auto tp = q_.front().tp;
      if (Token::Clock::now() < tp) {
        // A wake-up proves nothing by itself: an earlier entry may have arrived or the last token
        // may be gone, so the loop starts over.
        cv_.wait_until(lk, tp);
        continue;
      }
      std::pop_heap(q_.begin(), q_.end(), std::greater<>());
      auto s = q_.back().s.lock();
      q_.pop_back();
      if (s) {
        // mu_ must be free here. A callback may create a token with a deadline, which calls add(),
        // and releasing the last reference calls dropped(); both lock mu_.
        lk.unlock();
        s->finish(Reason::deadline);
        s.reset();
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> q_;  // a heap, the earliest deadline first
  std::size_t live_ = 0;  // tokens given to add() and not yet gone
  bool running_ = false;
};

}  // namespace

TokenState::~TokenState() {
  if (timed) DeadlineTimer::get().dropped();
}

void TokenState::finish(Reason r) {
  std::vector<std::weak_ptr<TokenState>> kids;
  std::map<std::uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lk(mu);
    // The first reason stands and later calls return at once, so no callback runs twice.
    if (reason != Reason::none) return;
    reason = r;
    kids.swap(children);
    cbs.swap(callbacks);
    running = true;
    runner = std::this_thread::get_id();
  }
  cv.notify_all();
  for (auto& [id, fn] : cbs) {
    if (fn) fn();
  }
  {
    std::lock_guard lk(mu);
    running = false;
  }
  cv.notify_all();
  for (auto& w : kids) {
    if (auto k = w.lock()) k->finish(r);
  }
}

}  // namespace detail

using detail::Reason;
using detail::TokenState;

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (!state_) return;
  auto s = std::move(state_);
  std::unique_lock lk(s->mu);
  // Three cases: the callback was still registered and now will not run; it was taken by finish on
  // another thread, so wait for that whole batch; or this is the thread running the batch, where
  // waiting would never end. Do not call this while holding a lock that a callback needs.
  if (s->callbacks.erase(id_) == 0 && s->running && s->runner != std::this_thread::get_id()) {
    s->cv.wait(lk, [&] { return !s->running; });
  }
  id_ = 0;
}

Token::Token() = default;

Token Token::child() const {
  auto c = std::make_shared<TokenState>();
  if (!s_) return Token(c);
  bool done;
  {
    std::lock_guard lk(s_->mu);
    c->deadline = s_->deadline;
    // Read under the same lock as the insertion below, so a parent ending meanwhile either finds
    // the child in its list or is seen here as done.
    done = s_->reason != Reason::none;
    if (!done) {
      // Drop children that are gone so long-lived parents do not grow without bound.
      auto& v = s_->children;
      // The sweep runs only at sizes 32, 64, 128 and so on, which keeps its cost small per child
      // added.
      if (v.size() >= 32 && (v.size() & (v.size() - 1)) == 0) {
        v.erase(std::remove_if(v.begin(), v.end(), [](auto& w) { return w.expired(); }), v.end());
      }
      v.push_back(c);
    }
  }
  if (done) c->finish(s_->reason);
  return Token(c);
}

Token Token::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

Token Token::withDeadline(Clock::time_point tp) const {
  Token t = child();
  bool later;
  {
    std::lock_guard lk(t.s_->mu);
    later = t.s_->deadline && *t.s_->deadline <= tp;
    if (!later) t.s_->deadline = tp;
  }
  // An earlier inherited deadline needs no timer entry, since the ancestor's end reaches this
  // token. With a parent due in 5 s, withTimeout(10 s) adds nothing.
  if (!later) {
    if (Clock::now() >= tp) {
      t.s_->finish(Reason::deadline);
    } else {
      t.s_->timed = true;
      detail::DeadlineTimer::get().add(tp, t.s_);
    }
  }
  return t;
}

void Token::cancel() const {
  if (s_) s_->finish(Reason::canceled);
}

bool Token::cancelled() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return s_->reason != Reason::none || s_->pastDeadline();
}

Error Token::err() const {
  if (!s_) return Error{};
  std::lock_guard lk(s_->mu);
  // A recorded cancellation wins even when the deadline has passed since. The clock counts only
  // while no reason is set, which covers the moment before the timer thread acts.
  if (s_->reason == Reason::deadline || (s_->reason == Reason::none && s_->pastDeadline()))
    return Error{"délai dépassé", "deadline"};
  if (s_->reason == Reason::canceled) return Error{"annulé", "canceled"};
  return Error{};
}

std::optional<Token::Clock::time_point> Token::deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Token::waitUntil(Clock::time_point tp) const {
  if (!s_) {
    std::this_thread::sleep_until(tp);
    return false;
  }
  std::unique_lock lk(s_->mu);
  auto until = tp;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  s_->cv.wait_until(lk, until, [&] { return s_->reason != Reason::none; });
  // cancelled() locks the same mutex, so it has to be released first.
  lk.unlock();
  return cancelled();
}

bool Token::waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

void Token::wait() const {
  if (!s_) {
    // Never ends: block forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  while (!waitUntil(Clock::now() + std::chrono::hours(24))) {
  }
}

CancelRegistration Token::onCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  if (!s_) return reg;
  bool expired;
  {
    std::lock_guard lk(s_->mu);
    expired = s_->reason == Reason::none && s_->pastDeadline();
  }
  if (expired) s_->finish(Reason::deadline);  // a passed deadline ends the token here and now
  {
    // The reason is checked again under the lock that finish takes: either fn is registered in
    // time for finish to collect it, or the token has ended and fn runs below, unlocked, with an
    // empty registration returned.
    std::lock_guard lk(s_->mu);
    if (s_->reason == Reason::none) {
      reg.state_ = s_;
      reg.id_ = s_->nextId++;
      s_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

bool Token::isTokenError(const Error& e) { return e.code == "canceled" || e.code == "deadline"; }

}  // namespace brisvane::support
