/*
 * Evaluates the lending verdict and applies configuration edits under one lock. An edit goes from
 * a copy to the disk, then to the live state and a new verdict, and is notified last.
 */
#include "agent/core.hpp"

namespace brisvane::agent {

void Core::evaluateLocked(bool fresh) {
  const support::Time now = now_();
  st_.lending = tracker_.Evaluate(st_.cfg, st_.report, support::localTime(now), busy_(), fresh,
                                  state::Moment{now, st_.idle});
}

void Core::evaluate() {
  std::lock_guard lk(mu_);
  evaluateLocked();
}

support::Result<> Core::change(const std::function<support::Result<>(config::Config&)>& edit) {
  {
    std::lock_guard lk(mu_);
    config::Config next = st_.cfg;  // value copy: new map, lists and schedule
    // A failed edit or save leaves the live configuration untouched and notifies nobody.
    if (auto r = edit(next); !r) return r;
    if (auto r = config::Save(next); !r) return r;
    next.mine_first.reset();
    st_.cfg = std::move(next);
    st_.cfgErr.clear();
    evaluateLocked();
  }
  changed();
  return {};
}

Site Core::site() const {
  std::lock_guard lk(mu_);
  return Site{st_.cfg.server_url, st_.cfg.token, st_.ctx};
}

support::Token Core::ctx() const {
  std::lock_guard lk(mu_);
  return st_.ctx;
}

}  // namespace brisvane::agent
