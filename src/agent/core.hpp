#pragma once
// The agent's core: the configuration, the detection report and the lending verdict under
// one lock, and the change notification. The agent's parts (job intake, account, updates)
// read and change it through these operations. The lock is held only briefly, never across
// a network call or a callback, except that change() holds it while saving worker.json so
// that two changes never cross. A part's own lock may be taken inside the core's, never the
// other way round.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "detect/report.hpp"
#include "state/state.hpp"
#include "support/cancel.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace brisvane::agent {

// server_url, token and the parent token of calls, read together.
struct Site {
  std::string server, token;
  support::Token parent;
};

class Core {
 public:
  struct State {
    config::Config cfg;
    std::string cfgErr;
    detect::Report report;
    state::Lending lending;
    support::Token ctx;  // the agent's token once started
    bool started = false;
    std::uint64_t detections = 0;
    // The owner's time away from keyboard and mouse at the last look; unknown when the
    // session cannot tell (idleAvailable false) or nobody asked.
    std::optional<std::chrono::seconds> idle;
    bool idleAvailable = false;
  };

  // now: the clock; busy: whether jobs run (asked with the core's lock held); notify: after
  // every visible change, outside the lock.
  Core(std::function<support::Time()> now, std::function<bool()> busy, std::function<void()> notify)
      : now_(std::move(now)), busy_(std::move(busy)), notify_(std::move(notify)) {}

  // fn(State&) with the lock held; fn makes no call that waits.
  template <class F>
  decltype(auto) locked(F&& fn) {
    std::lock_guard lk(mu_);
    return fn(st_);
  }
  template <class F>
  decltype(auto) locked(F&& fn) const {
    std::lock_guard lk(mu_);
    return fn(static_cast<const State&>(st_));
  }
  // Inside locked(): evaluates the verdict again (fresh: right after a detection).
  void evaluateLocked(bool fresh = false);
  // Evaluates the verdict again.
  void evaluate();

  // Applies edit to a copy of the configuration, saves it and takes it; notifies.
  support::Result<> change(const std::function<support::Result<>(config::Config&)>& edit);
  Site site() const;
  support::Token ctx() const;
  support::Time now() const { return now_(); }
  void changed() const { notify_(); }

 private:
  const std::function<support::Time()> now_;
  const std::function<bool()> busy_;
  const std::function<void()> notify_;
  mutable std::mutex mu_;
  State st_;
  state::Tracker tracker_;
};

}  // namespace brisvane::agent
