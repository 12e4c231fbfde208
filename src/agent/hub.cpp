// The hub connection: made when the worker is linked and started, replaced on every change
// of credentials, and the statuses it reports.
#include "agent/agent.hpp"
#include "support/log.hpp"

namespace brisvane::agent {

// Exchanges connection and token as one step under mu_ and hands back the previous token, which
// the caller must cancel to end the old connection's run. Without a new connection the status
// returns to its default, so nothing of the old link stays on show.
Token Agent::Hub::swap(std::shared_ptr<hubconn::Conn> conn, Token tok) {
  std::lock_guard lk(mu_);
  Token old = connToken_;
  if (!conn) status_ = HubStatus{};
  conn_ = std::move(conn);
  connToken_ = std::move(tok);
  return old;
}

std::shared_ptr<hubconn::Conn> Agent::Hub::conn() const {
  std::lock_guard lk(mu_);
  return conn_;
}

// Drops a late report from a connection that has been replaced meanwhile. The null test matters
// too: with no connection held, a null sender would otherwise compare equal and set a status.
void Agent::Hub::setStatus(const hubconn::Conn* from, const HubStatus& s) {
  std::lock_guard lk(mu_);
  if (from && from == conn_.get()) status_ = s;
}

HubStatus Agent::Hub::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

Token Agent::Hub::token() const {
  std::lock_guard lk(mu_);
  return connToken_;
}

hubconn::Callbacks Agent::hubCallbacks(const std::shared_ptr<const hubconn::Conn*>& self) {
  // The callbacks hold the agent weakly, so a connection doesn't keep it alive; once it is gone
  // they do nothing, or give an empty Hello.
  std::weak_ptr<Agent> weak = weak_from_this();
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
    // Here the task holds the agent strongly, so it lives until loadAllow returns.
    if (auto a = weak.lock()) a->spawnShort([a] { a->loadAllow(); });
  };
  cb.OnStatus = [weak, self](const hubconn::Status& s) {
    // The cell is read when a report arrives, not here: the connection's constructor needs these
    // callbacks before its address exists.
    if (auto a = weak.lock()) a->onStatus(*self, s);
  };
  cb.Sleeper = opts_.hubSleeper;
  return cb;
}

void Agent::connect() {
  // Jobs admitted so far end before the credentials and the connection are replaced.
  cancelAll();
  std::shared_ptr<hubconn::Conn> conn;
  Token connTok;
  core_.locked([&](const Core::State& st) {
    // With no token or before the start, conn stays null, and the swap below then merely ends the
    // old connection.
    if (st.cfg.token.empty() || !st.started) return;
    connTok = st.ctx.child();
    std::string url = st.cfg.hub_url.empty() ? link::HubURL(st.cfg.server_url) : st.cfg.hub_url;
    auto self = std::make_shared<const hubconn::Conn*>(nullptr);  // the connection, for its status reports
    conn = std::make_shared<hubconn::Conn>(url, st.cfg.token, hubCallbacks(self));
    *self = conn.get();
  });
  // Of two connect() at once, the later swap cancels the connection the earlier one made.
  hub_.swap(conn, connTok).cancel();
  if (!conn) {
    account_.forgetAllow();
    return;
  }
  spawn([conn, connTok] { conn->Run(connTok); });
}

void Agent::onStatus(const hubconn::Conn* from, const hubconn::Status& s) {
  hub_.setStatus(from, s);
  if (s.state == hubconn::State::Revoked) {
    (void)account_.forgetCredentials();
    return;
  }
  // The hub names the latest published version: check it at once.
  if (s.state == hubconn::State::Online && !s.welcome.latest_version.empty())
    updater_.startCheck(s.welcome.latest_version);
  if (s.state == hubconn::State::Online && !s.welcome.owner.empty()) {
    (void)Change([&](config::Config& c) -> Result<> {
      // The hub's welcome is the source of the worker id and owner kept in the configuration.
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
  auto conn = hub_.conn();
  auto state = hub_.status().state;
  // A suspended or offline connection is woken in place, which leaves the running jobs alone. In
  // other states connect() builds a new one and cancels them.
  if (conn && (state == hubconn::State::Suspended || state == hubconn::State::Offline)) {
    conn->Retry();
    return;
  }
  connect();
}

}  // namespace brisvane::agent
