/*
 * Pairs the client with the site, keeps the connection to the hub and holds the allow list.
 * Agent::Link guards its state with its own lock and returns the tokens it replaces, so that
 * callers cancel them after that lock is released. A successful pairing stores credentials through
 * Change() and calls connect(), which builds a connection and runs it in a task; onStatus() then
 * receives its reports. Where both locks are needed, the agent's mu_ is taken before Link's.
 */
#include "agent/agent.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/os.hpp"

namespace brisvane::agent {

// The link part's state.

Token Agent::Link::beginPairing(Pairing p, Token wait) {
  std::lock_guard lk(mu_);
  Token old = pairToken_;
  pairing_ = std::move(p);
  pairToken_ = std::move(wait);
  return old;
}

Token Agent::Link::forgetPairing() {
  std::lock_guard lk(mu_);
  Token old = pairToken_;
  pairToken_ = Token();
  pairing_.reset();
  return old;
}

bool Agent::Link::endPairing(const std::string& code, std::optional<std::string> error) {
  std::lock_guard lk(mu_);
  // The code ties the result to its own pairing: a wait that ends after another pairing took over,
  // or after forgetPairing(), changes nothing. An error leaves the pairing in place so that it can
  // be shown.
  if (!pairing_ || pairing_->code != code) return false;
  if (error) {
    pairing_->error = *error;
  } else {
    pairing_.reset();
    pairToken_ = Token();
  }
  return true;
}

std::optional<Pairing> Agent::Link::pairing() const {
  std::lock_guard lk(mu_);
  return pairing_;
}

void Agent::Link::setAllow(std::optional<AllowView> v) {
  std::lock_guard lk(mu_);
  allow_ = std::move(v);
}

void Agent::Link::allowFailed() {
  std::lock_guard lk(mu_);
  // The last list received stays; only the error is set.
  if (!allow_) allow_ = AllowView{};
  allow_->error = "network";
}

std::optional<AllowView> Agent::Link::allow() const {
  std::lock_guard lk(mu_);
  return allow_;
}

Token Agent::Link::swapConn(std::shared_ptr<hubconn::Conn> conn, Token tok) {
  std::lock_guard lk(mu_);
  Token old = connToken_;
  // Without a connection the hub status and allow list no longer hold. With a new one they stay
  // until fresh values arrive.
  if (!conn) {
    hub_ = HubStatus{};
    allow_.reset();
  }
  conn_ = std::move(conn);
  connToken_ = std::move(tok);
  return old;
}

std::shared_ptr<hubconn::Conn> Agent::Link::conn() const {
  std::lock_guard lk(mu_);
  return conn_;
}

void Agent::Link::setHubStatus(const hubconn::Conn* from, const HubStatus& s) {
  std::lock_guard lk(mu_);
  // A replaced connection may still report; its status must not overwrite that of the current one.
  if (from && from == conn_.get()) hub_ = s;
}

HubStatus Agent::Link::hubStatus() const {
  std::lock_guard lk(mu_);
  return hub_;
}

std::vector<Token> Agent::Link::tokens() const {
  std::lock_guard lk(mu_);
  return {connToken_, pairToken_};
}

// Linking, the allow list and the hub connection.

Result<Pairing> Agent::StartLink() {
  CancelLink();
  auto s = site();
  auto start = link::Begin(s.parent.withTimeout(link::kJSONTimeout), s.server, hostName(), support::os::name(), Version);
  if (!start) return std::unexpected(start.error());
  Pairing p;
  p.code = start->user_code;
  p.url = start->verification_uri_complete;
  p.expires = opts_.now() + std::chrono::seconds(start->expires_in);
  // Five seconds longer than the pairing lasts: with expires_in 600 the wait ends at 605, which
  // leaves time for the site's own "expired". Either ending gives the same error.
  Token wait = s.parent.withTimeout(std::chrono::seconds(start->expires_in + 5));
  // A pairing started meanwhile by another call is replaced: its wait ends now.
  link_.beginPairing(p, wait).cancel();
  changed();
  auto self = shared_from_this();
  tasks_.spawn([this, self, wait, server = s.server, st = *start] {
    auto res = link::Wait(wait, server, st, opts_.pollSleeper);
    std::optional<std::string> error;
    bool silent = false;
    if (!res) {
      const auto& e = res.error();
      if (e.code == "expired" || e.code == "deadline") error = "expired";
      else if (e.code == "canceled") silent = true;
      else error = e.msg;
    }
    // A wait cancelled by CancelLink() or by a newer pairing ends silently. For the rest, only the
    // pairing still current may store its credentials.
    bool current = silent ? false : link_.endPairing(st.user_code, error);
    if (current) {
      if (!res) {
        changed();
      } else {
        (void)Change([&](config::Config& c) -> Result<> {
          c.token = res->token;
          c.worker_id = res->worker_id;
          c.owner = res->owner;
          return {};
        });
        connect();
      }
    }
    wait.cancel();
  });
  return p;
}

void Agent::CancelLink() { link_.forgetPairing().cancel(); }

Result<> Agent::forgetCredentials() {
  return Change([](config::Config& c) -> Result<> {
    c.token.clear();
    c.worker_id = 0;
    c.owner.clear();
    return {};
  });
}

Result<> Agent::Unlink() {
  auto s = site();
  // A failed call is ignored: the local credentials are to be forgotten even if the site cannot be
  // reached.
  if (!s.token.empty()) (void)link::Unlink(s.parent.withTimeout(std::chrono::seconds(10)), s.server, s.token);
  auto r = forgetCredentials();
  // With the token gone, connect() cancels the jobs and leaves no connection.
  connect();
  return r;
}

void Agent::loadAllow() {
  auto s = site();
  if (s.token.empty()) return;
  auto r = link::Allowed(s.parent.withTimeout(link::kJSONTimeout), s.server, s.token);
  {
    std::lock_guard lk(mu_);  // the core's lock first: the token must still be the one used
    if (cfg_.token != s.token) return;
    if (!r) link_.allowFailed();
    else link_.setAllow(AllowView{*r, ""});
  }
  changed();
}

Result<> Agent::allowChange(bool add, const std::string& entry, std::int64_t id) {
  auto s = site();
  if (s.token.empty()) return support::fail("client non relié");
  Token t = s.parent.withTimeout(link::kJSONTimeout);
  auto [list, err] = add ? link::AllowAdd(t, s.server, s.token, entry) : link::AllowRemove(t, s.server, s.token, id);
  // A refusal comes with a list too, and that list is kept. On other errors the stored list stays
  // as it was.
  if (!err || link::allowRefusal(*err)) {
    link_.setAllow(AllowView{list, ""});
    changed();
  }
  if (err) return std::unexpected(*err);
  return {};
}

Result<> Agent::AllowAdd(const std::string& entry) { return allowChange(true, entry, 0); }
Result<> Agent::AllowRemove(std::int64_t id) { return allowChange(false, "", id); }

void Agent::connect() {
  // Running jobs end with the old connection, so every call of connect() also cancels jobs.
  cancelAll();
  std::shared_ptr<hubconn::Conn> conn;
  Token connTok;
  {
    std::lock_guard lk(mu_);
    if (!cfg_.token.empty() && started_) {
      connTok = ctx_.child();
      std::string url = cfg_.hub_url.empty() ? link::HubURL(cfg_.server_url) : cfg_.hub_url;
      // The callbacks hold the agent weakly, because the agent holds the connection and the
      // connection holds them: a strong pointer would keep all three alive.
      std::weak_ptr<Agent> weak = weak_from_this();
      // Filled once conn exists, as the callbacks are built first. A raw pointer, used only for
      // comparison, does not keep the connection alive.
      auto self = std::make_shared<const hubconn::Conn*>(nullptr);  // the connection, for its status reports
      hubconn::Callbacks cb;
      cb.Hello = [weak] {
        auto a = weak.lock();
        return a ? a->Hello() : protocol::Hello{};
      };
      cb.OnJob = [weak](const protocol::Job& j) {
        if (auto a = weak.lock()) a->startJob(j);
      };
      cb.OnCancel = [weak](std::int64_t id) {
        if (auto a = weak.lock()) a->cancelJob(id);
      };
      cb.OnAllow = [weak] {
        if (auto a = weak.lock()) a->spawnShort([a] { a->loadAllow(); });
      };
      cb.OnStatus = [weak, self](const hubconn::Status& s) {
        if (auto a = weak.lock()) a->onStatus(*self, s);
      };
      cb.Sleeper = opts_.hubSleeper;
      conn = std::make_shared<hubconn::Conn>(url, cfg_.token, std::move(cb));
      *self = conn.get();
    }
  }
  // Of two connect() at once, the later swap cancels the connection the earlier one made.
  link_.swapConn(conn, connTok).cancel();
  // No connection is made without a token or before the agent has started; the swap above then
  // only ends the old one.
  if (conn) {
    auto self = shared_from_this();
    tasks_.spawn([self, conn, connTok] { conn->Run(connTok); });
  }
}

void Agent::onStatus(const hubconn::Conn* from, const hubconn::Status& s) {
  link_.setHubStatus(from, s);
  if (s.state == hubconn::State::Revoked) {
    (void)forgetCredentials();
    return;
  }
  // The hub names the latest published version: check it at once.
  if (s.state == hubconn::State::Online && !s.welcome.latest_version.empty()) startCheck(s.welcome.latest_version);
  if (s.state == hubconn::State::Online && !s.welcome.owner.empty()) {
    (void)Change([&](config::Config& c) -> Result<> {
      c.worker_id = s.welcome.worker_id;
      c.owner = s.welcome.owner;
      return {};
    });
    auto self = shared_from_this();
    spawnShort([self] { self->loadAllow(); });
    return;
  }
  if (cb_.OnChange) cb_.OnChange();
}

void Agent::RetryConnect() {
  auto conn = link_.conn();
  auto state = link_.hubStatus().state;
  // Retry() keeps the same connection and leaves the jobs alone; connect() would cancel them.
  if (conn && (state == hubconn::State::Suspended || state == hubconn::State::Offline)) {
    conn->Retry();
    return;
  }
  connect();
}

}  // namespace brisvane::agent
