#include "agent/agent.hpp"
#include "support/log.hpp"

namespace brisvane::agent {

Result<Pairing> Agent::StartLink() {
  CancelLink();
  std::string server;
  Token parent;
  {
    std::lock_guard lk(mu_);
    server = cfg_.server_url;
    parent = ctx_;
  }
  auto start = link::Begin(parent.withTimeout(link::kJSONTimeout), server, hostName(), "linux", Version);
  if (!start) return std::unexpected(start.error());
  Pairing p;
  p.code = start->user_code;
  p.url = start->verification_uri_complete;
  p.expires = opts_.now() + std::chrono::seconds(start->expires_in);
  Token wait = parent.withTimeout(std::chrono::seconds(start->expires_in + 5));
  {
    std::lock_guard lk(mu_);
    pairing_ = p;
    pairToken_ = wait;
  }
  changed();
  auto self = shared_from_this();
  tasks_.spawn([this, self, wait, server, st = *start] {
    auto res = link::Wait(wait, server, st, opts_.pollSleeper);
    bool current;
    {
      std::lock_guard lk(mu_);
      current = pairing_ && pairing_->code == st.user_code;
      if (current) {
        if (!res) {
          const auto& e = res.error();
          if (e.code == "expired" || e.code == "deadline") pairing_->error = "expired";
          else if (e.code != "canceled") pairing_->error = e.msg;
        } else {
          pairing_.reset();
          pairToken_ = Token();
        }
      }
    }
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

void Agent::CancelLink() {
  Token t;
  {
    std::lock_guard lk(mu_);
    t = pairToken_;
    pairToken_ = Token();
    pairing_.reset();
  }
  t.cancel();
}

Result<> Agent::Unlink() {
  std::string server, token;
  Token parent;
  {
    std::lock_guard lk(mu_);
    server = cfg_.server_url;
    token = cfg_.token;
    parent = ctx_;
  }
  if (!token.empty()) (void)link::Unlink(parent.withTimeout(std::chrono::seconds(10)), server, token);
  auto r = Change([](config::Config& c) -> Result<> {
    c.token.clear();
    c.worker_id = 0;
    c.owner.clear();
    return {};
  });
  connect();
  return r;
}

void Agent::loadAllow() {
  std::string server, token;
  Token parent;
  {
    std::lock_guard lk(mu_);
    server = cfg_.server_url;
    token = cfg_.token;
    parent = ctx_;
  }
  if (token.empty()) return;
  auto r = link::Allowed(parent.withTimeout(link::kJSONTimeout), server, token);
  {
    std::lock_guard lk(mu_);
    if (cfg_.token != token) return;
    if (!r) {
      if (!allow_) allow_ = AllowView{};
      allow_->error = "network";
    } else {
      allow_ = AllowView{*r, ""};
    }
  }
  changed();
}

Result<> Agent::allowChange(bool add, const std::string& entry, std::int64_t id) {
  std::string server, token;
  Token parent;
  {
    std::lock_guard lk(mu_);
    server = cfg_.server_url;
    token = cfg_.token;
    parent = ctx_;
  }
  if (token.empty()) return support::fail("client non relié");
  Token t = parent.withTimeout(link::kJSONTimeout);
  auto [list, err] = add ? link::AllowAdd(t, server, token, entry) : link::AllowRemove(t, server, token, id);
  if (!err || link::allowRefusal(*err)) {
    {
      std::lock_guard lk(mu_);
      allow_ = AllowView{list, ""};
    }
    changed();
  }
  if (err) return std::unexpected(*err);
  return {};
}

Result<> Agent::AllowAdd(const std::string& entry) { return allowChange(true, entry, 0); }
Result<> Agent::AllowRemove(std::int64_t id) { return allowChange(false, "", id); }

void Agent::connect() {
  cancelAll();
  Token oldConn;
  std::shared_ptr<hubconn::Conn> conn;
  Token connTok;
  {
    std::lock_guard lk(mu_);
    oldConn = connToken_;
    conn_.reset();
    connToken_ = Token();
    if (!cfg_.token.empty() && started_) {
      connTok = ctx_.child();
      std::string url = cfg_.hub_url.empty() ? link::HubURL(cfg_.server_url) : cfg_.hub_url;
      conn = std::make_shared<hubconn::Conn>(url, cfg_.token);
      std::weak_ptr<Agent> weak = weak_from_this();
      std::weak_ptr<hubconn::Conn> weakConn = conn;
      conn->Hello = [weak] {
        auto a = weak.lock();
        return a ? a->Hello() : protocol::Hello{};
      };
      conn->OnJob = [weak](const protocol::Job& j) {
        if (auto a = weak.lock()) a->startJob(j);
      };
      conn->OnCancel = [weak](std::int64_t id) {
        if (auto a = weak.lock()) a->cancelJob(id);
      };
      conn->OnAllow = [this, weak] {
        if (auto a = weak.lock()) tasks_.spawn([a] { a->loadAllow(); });
      };
      conn->OnStatus = [weak, weakConn](const hubconn::Status& s) {
        auto a = weak.lock();
        auto c = weakConn.lock();
        if (a) a->onStatus(c, s);
      };
      if (opts_.hubSleeper) conn->Sleeper = opts_.hubSleeper;
      conn_ = conn;
      connToken_ = connTok;
    } else {
      hubStatus_ = HubStatus{};
      allow_.reset();
    }
  }
  oldConn.cancel();
  if (conn) {
    auto self = shared_from_this();
    tasks_.spawn([self, conn, connTok] { conn->Run(connTok); });
  }
}

void Agent::onStatus(const std::shared_ptr<hubconn::Conn>& from, const hubconn::Status& s) {
  {
    std::lock_guard lk(mu_);
    if (from && from == conn_) hubStatus_ = s;
  }
  if (s.state == "revoked") {
    (void)Change([](config::Config& c) -> Result<> {
      c.token.clear();
      c.worker_id = 0;
      c.owner.clear();
      return {};
    });
    return;
  }
  if (s.state == "online" && !s.welcome.owner.empty()) {
    (void)Change([&](config::Config& c) -> Result<> {
      c.worker_id = s.welcome.worker_id;
      c.owner = s.welcome.owner;
      return {};
    });
    auto self = shared_from_this();
    tasks_.spawn([self] { self->loadAllow(); });
    // The update check with the announced version joins here with self-update.
    return;
  }
  if (OnChange) OnChange();
}

void Agent::RetryConnect() {
  std::shared_ptr<hubconn::Conn> conn;
  std::string state;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
    state = hubStatus_.state;
  }
  if (conn && (state == "suspended" || state == "offline")) {
    conn->Retry();
    return;
  }
  connect();
}

}  // namespace brisvane::agent
