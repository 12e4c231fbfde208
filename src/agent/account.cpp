/*
 * Links the worker to an account on the site and keeps a view of its allow list. Starting a
 * pairing returns the code to show at once, while a spawned task waits for the answer, stores the
 * credentials in the configuration and reconnects. `mu_` guards the pairing, its wait token and
 * the allow view, and is not held during requests to the site. Where both locks are needed, the
 * core's is taken first, so code holding `mu_` must not call into the core.
 */
#include "agent/account.hpp"

#include "agent/agent.hpp"
#include "support/os.hpp"

namespace brisvane::agent {

using support::Result;
using support::Token;

std::optional<Pairing> Account::pairing() const {
  std::lock_guard lk(mu_);
  return pairing_;
}

std::optional<AllowView> Account::allow() const {
  std::lock_guard lk(mu_);
  return allow_;
}

Token Account::waitToken() const {
  std::lock_guard lk(mu_);
  return pairToken_;
}

void Account::forgetAllow() {
  std::lock_guard lk(mu_);
  allow_.reset();
}

Result<Pairing> Account::startPairing() {
  cancelPairing();
  auto s = core_.site();
  auto start = link::Begin(s.parent.withTimeout(link::kJSONTimeout), s.server, hostName(), support::os::name(),
                           setup_.version);
  if (!start) return std::unexpected(start.error());
  Pairing p;
  p.code = start->user_code;
  p.url = start->verification_uri_complete;
  p.expires = core_.now() + std::chrono::seconds(start->expires_in);
  // The wait outlasts the displayed expiry by 5 seconds: a code valid for 600 seconds is waited on
  // for 605.
  Token wait = s.parent.withTimeout(std::chrono::seconds(start->expires_in + 5));
  Token replaced;
  {
    std::lock_guard lk(mu_);
    replaced = pairToken_;
    pairing_ = p;
    pairToken_ = wait;
  }
  // A pairing started meanwhile by another call is replaced: its wait ends now.
  replaced.cancel();
  core_.changed();
  // The task outlives this call, so it takes copies of the token, server and start answer; the
  // account itself must outlive the task.
  setup_.spawn([this, wait, server = s.server, st = *start] { awaitPairing(wait, server, st); });
  return p;
}

void Account::awaitPairing(const Token& wait, const std::string& server, const link::Start& start) {
  auto res = link::Wait(wait, server, start, setup_.pollSleeper);
  std::optional<std::string> error;
  bool silent = false;
  if (!res) {
    const auto& e = res.error();
    if (e.code == "expired" || e.code == "deadline") error = "expired";
    else if (e.code == "canceled") silent = true;
    else error = e.msg;
  }
  // The code tells whether this wait still owns the pairing; a late answer for a replaced one is
  // dropped, credentials included.
  if (!silent && endPairing(start.user_code, error)) {
    if (!res) {
      core_.changed();
    } else {
      (void)core_.change([&](config::Config& c) -> Result<> {
        c.token = res->token;
        c.worker_id = res->worker_id;
        c.owner = res->owner;
        return {};
      });
      setup_.connect();
    }
  }
  wait.cancel();
}

// With an error the pairing stays, so its code and the error can still be shown; without one it is
// cleared. False means that another pairing, or none, is current.
bool Account::endPairing(const std::string& code, std::optional<std::string> error) {
  std::lock_guard lk(mu_);
  if (!pairing_ || pairing_->code != code) return false;
  if (error) {
    pairing_->error = *error;
  } else {
    pairing_.reset();
    pairToken_ = Token();
  }
  return true;
}

void Account::cancelPairing() {
  Token old;
  {
    std::lock_guard lk(mu_);
    old = pairToken_;
    pairToken_ = Token();
    pairing_.reset();
  }
  // Cancelled after the lock is released, so nothing this sets off runs with `mu_` held.
  old.cancel();
}

Result<> Account::forgetCredentials() {
  return core_.change([](config::Config& c) -> Result<> {
    c.token.clear();
    c.worker_id = 0;
    c.owner.clear();
    return {};
  });
}

Result<> Account::unlink() {
  auto s = core_.site();
  // The site's answer is ignored: the local credentials are forgotten even when it can't be
  // reached.
  if (!s.token.empty()) (void)link::Unlink(s.parent.withTimeout(std::chrono::seconds(10)), s.server, s.token);
  auto r = forgetCredentials();
  setup_.connect();
  return r;
}

void Account::loadAllow() {
  auto s = core_.site();
  if (s.token.empty()) return;
  auto r = link::Allowed(s.parent.withTimeout(link::kJSONTimeout), s.server, s.token);
  // The link may have changed during the request, and an answer obtained with the old token must
  // not fill the new account's view.
  bool current = core_.locked([&](const Core::State& st) {
    // Under the core's lock: the token must still be the one used.
    if (st.cfg.token != s.token) return false;
    std::lock_guard lk(mu_);
    if (r) {
      allow_ = AllowView{*r, ""};
    } else {
      if (!allow_) allow_ = AllowView{};
      allow_->error = "network";  // the entries stay
    }
    return true;
  });
  if (current) core_.changed();
}

Result<> Account::allowChange(bool add, const std::string& entry, std::int64_t id) {
  auto s = core_.site();
  if (s.token.empty()) return support::fail("client non relié");
  Token t = s.parent.withTimeout(link::kJSONTimeout);
  auto [list, err] = add ? link::AllowAdd(t, s.server, s.token, entry) : link::AllowRemove(t, s.server, s.token, id);
  // A refusal recognised by `allowRefusal` also refreshes the view with the returned list, and is
  // still reported to the caller. Other errors leave the view as it was.
  if (!err || link::allowRefusal(*err)) {
    {
      std::lock_guard lk(mu_);
      allow_ = AllowView{list, ""};
    }
    core_.changed();
  }
  if (err) return std::unexpected(*err);
  return {};
}

}  // namespace brisvane::agent
