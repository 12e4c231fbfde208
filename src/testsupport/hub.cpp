/*
 * Plays the server end of WebSocket sessions for tests. A connection's thread checks the
 * handshake, adds its socket to the open list, then reads and records messages until the socket or
 * the hub ends. Test threads change the settings, send on the newest open socket, or wait for what
 * has been counted and recorded. One mutex guards this shared state and one condition variable
 * announces its changes; socket reads and writes happen outside the lock, so a slow peer does not
 * block the other calls.
 */
#include "testsupport/hub.hpp"

#include <stdexcept>

#include "net/server.hpp"
#include "net/websocket.hpp"
#include "support/json.hpp"
#include "testsupport/locked.hpp"

namespace brisvane::testsupport {

FakeHub::FakeHub() {
  // Every session holds its connection for its life: room for many reconnecting clients.
  net::ServerLimits limits;
  limits.connections = 1024;
  limits.read = std::chrono::seconds(120);
  limits.idle = limits.read;  // a fake trusts every client
  auto s = net::LoopbackServer::Listen(
      0, [](const net::ServerRequest&, net::Responder& res) { res.respond(404, "text/plain", "not found"); }, limits);
  if (!s) throw std::runtime_error("fake hub: " + s.error().msg);
  server_ = std::move(*s);
  port_ = server_->port();
  server_->onUpgrade([this](net::Connection conn) { serve(std::move(conn)); });
}

FakeHub::~FakeHub() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  // Sessions parked by stallReads() wait on cv_, not on their sockets, so they need this wake-up
  // before Stop() can finish waiting.
  cv_.notify_all();
  // Closes every session and waits for their threads.
  server_->Stop();
}

std::string FakeHub::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/api/worker/ws"; }

void FakeHub::serve(net::Connection conn) {
  int session = 0;
  auto ws = net::WebSocket::Accept(std::move(conn), [&](const net::WebSocket::Upgrade& up) {
    std::lock_guard lk(mu_);
    ++handshakes_;
    auto it = up.headers.find("authorization");
    // A missing header is recorded as "", which keeps one entry per handshake, in order.
    auths_.push_back(it == up.headers.end() ? "" : it->second);
    cv_.notify_all();
    // Comes before the token check, so refuseWith(503) gives 503 even to a wrong bearer.
    if (refuse_) return refuse_;
    if (!token_.empty() && auths_.back() != "Bearer " + token_) return 401;
    // Only accepted handshakes get a number: one refusal and then two accepted make handshakes_ 3
    // and sessions_ 2.
    session = ++sessions_;
    return 101;
  });
  if (!ws) return;
  std::shared_ptr<net::WebSocket> sock = std::move(*ws);
  {
    std::lock_guard lk(mu_);
    // The hub may have begun stopping since the handshake; such a socket never joins open_.
    if (stopping_) {
      sock->Close();
      return;
    }
    open_.push_back(sock);
  }
  cv_.notify_all();
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (stalled_) {
        // Announced before waiting, so that waitStalled() can see this session is parked.
        ++parked_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !stalled_ || stopping_; });
        --parked_;
      }
      if (stopping_) break;
    }
    auto m = sock->Read();
    if (!m) break;
    Received r;
    r.session = session;
    r.raw = m->data;
    // A message that does not decode is still recorded, with its raw text and an empty type.
    if (auto env = protocol::decodeEnvelope(m->data)) {
      r.type = env->type;
      r.data = env->data;
    }
    std::optional<protocol::Welcome> w;
    {
      std::lock_guard lk(mu_);
      received_.push_back(r);
      // The welcome is copied under the lock and written after it, so waitFor("hello") may return
      // before the welcome has gone out.
      if (r.type == "hello") w = welcome_;
    }
    cv_.notify_all();
    if (w) (void)sock->Write(protocol::Encode("welcome", *w), std::chrono::seconds(10));
  }
  std::lock_guard lk(mu_);
  // Removed by identity, since sessions end in any order: if 1, 2 and 3 are open and 3 ends,
  // send() goes to 2.
  std::erase(open_, sock);
}

void FakeHub::expectToken(const std::string& token) {
  std::lock_guard lk(mu_);
  token_ = token;
}

void FakeHub::stallReads(bool on) {
  {
    std::lock_guard lk(mu_);
    stalled_ = on;
  }
  cv_.notify_all();
}

bool FakeHub::waitStalled(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return parked_ > 0; });
}

void FakeHub::refuseWith(int status) {
  std::lock_guard lk(mu_);
  refuse_ = status;
}

void FakeHub::autoWelcome(std::optional<protocol::Welcome> w) {
  std::lock_guard lk(mu_);
  welcome_ = std::move(w);
}

bool FakeHub::send(const std::string& raw) {
  std::shared_ptr<net::WebSocket> ws;
  {
    std::lock_guard lk(mu_);
    if (open_.empty()) return false;
    // The shared pointer keeps the socket alive after the lock is released, even if serve() erases
    // it meanwhile.
    ws = open_.back();
  }
  return ws->Write(raw, std::chrono::seconds(10)).has_value();
}

bool FakeHub::sendType(const std::string& type, const std::string& rawData) {
  if (rawData.empty()) return send(protocol::Encode(type));
  return send(protocol::Encode(type, support::Json::parse(rawData)));
}

// True means only that a session was open; how the close itself went is not reported.
bool FakeHub::closeWithReason(int code, const std::string& reason) {
  std::shared_ptr<net::WebSocket> ws;
  {
    std::lock_guard lk(mu_);
    if (open_.empty()) return false;
    ws = open_.back();
  }
  ws->CloseWithReason(code, reason);
  return true;
}

void FakeHub::dropSession() {
  std::shared_ptr<net::WebSocket> ws;
  {
    std::lock_guard lk(mu_);
    if (open_.empty()) return;
    ws = open_.back();
  }
  // The socket stays in open_ until serve() leaves its loop and erases it.
  ws->Close();
}

int FakeHub::handshakes() const { return copyUnder(mu_, handshakes_); }

int FakeHub::sessions() const { return copyUnder(mu_, sessions_); }

std::vector<std::string> FakeHub::authorizations() const { return copyUnder(mu_, auths_); }

std::vector<FakeHub::Received> FakeHub::received() const { return copyUnder(mu_, received_); }

std::vector<FakeHub::Received> FakeHub::received(const std::string& type) const {
  std::lock_guard lk(mu_);
  std::vector<Received> out;
  for (const auto& r : received_)
    if (r.type == type) out.push_back(r);
  return out;
}

bool FakeHub::waitFor(const std::string& type, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Recounts the whole record at each wake-up, so messages that came before the call count too,
  // and n = 0 succeeds at once.
  return cv_.wait_for(lk, timeout, [&] {
    std::size_t c = 0;
    for (const auto& r : received_)
      if (r.type == type) ++c;
    return c >= n;
  });
}

bool FakeHub::waitSessions(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The count rises during the handshake, before the socket joins open_, so an open socket is
  // required as well.
  return cv_.wait_for(lk, timeout, [&] { return sessions_ >= n && static_cast<int>(open_.size()) > 0; });
}

bool FakeHub::waitHandshakes(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Counts from the hub's start: to await one more, pass handshakes() + 1.
  return cv_.wait_for(lk, timeout, [&] { return handshakes_ >= n; });
}

}  // namespace brisvane::testsupport
