#include "net/websocket.hpp"

#include <algorithm>
#include <cctype>
#include <future>

#include "net/websocket_impl.hpp"
#include "support/error.hpp"
#include "support/log.hpp"

namespace brisvane::net {

namespace http = boost::beast::http;
using support::fail;
using support::format;

std::optional<WsURL> parseWsURL(const std::string& url) {
  WsURL u;
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    u.tls = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    return std::nullopt;
  }
  // A query may follow the host with no path between, so '?' ends the authority as well as '/'.
  auto slash = rest.find_first_of("/?");
  std::string auth = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  if (auth.find('@') != std::string::npos || auth.empty()) return std::nullopt;
  if (auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = auth.substr(1, close - 1);
    if (close + 1 < auth.size() && auth[close + 1] == ':') u.port = auth.substr(close + 2);
  } else {
    auto colon = auth.rfind(':');
    u.host = auth.substr(0, colon);
    if (colon != std::string::npos) u.port = auth.substr(colon + 1);
  }
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  if (u.host.empty()) return std::nullopt;
  return u;
}

support::Error badWsURL(const std::string& url) {
  return fail(format("adresse WebSocket invalide : %s", support::quote(url).c_str())).error();
}

// The status is reset before anything can fail, so an early error leaves 0 rather than an old
// value. A bad address is reported even when the token is already cancelled.
Result<WsURL> startDial(const Token& tok, const std::string& url, int* httpStatus) {
  if (httpStatus) *httpStatus = 0;
  auto u = parseWsURL(url);
  if (!u) return std::unexpected(badWsURL(url));
  if (tok.cancelled()) return std::unexpected(tok.err());
  return std::move(*u);
}

namespace beastws {

// After a close by the peer the text carries its code and reason, as in "websocket: close 1000
// bye"; other errors give only the library's message.
std::string describe(const beast::error_code& ec, Core* core) {
  if (ec == websocket::error::closed && core) {
    auto r = core->reason();
    return format("websocket: close %d %s", static_cast<int>(r.code),
                  std::string(r.reason.data(), r.reason.size()).c_str());
  }
  return "websocket: " + ec.message();
}

// The work guard keeps run() from returning whenever no operation is pending, as between two
// reads.
Socket::Socket(std::shared_ptr<asio::io_context> ctx) : io(std::move(ctx)), work(asio::make_work_guard(*io)) {}
Socket::Socket(std::shared_ptr<IoThread> t) : shared(std::move(t)), io(shared->shared()) {}

void Socket::start() {
  // A context that served the connection before (an accepted one) ran out of work once.
  io->restart();
  thread = std::thread([this] { support::guarded("websocket", [this] { io->run(); }); });
}

Socket::~Socket() {
  if (closer) closer->clear();
  // With no thread to run the context, a posted close would never execute and the wait below would
  // never end.
  if (!thread.joinable() && !shared) return;  // never started
  post([this] {
    if (core) core->closeNow();
  });
  // The operations end at once on a closed socket; their handlers refer to this one.
  pending.waitNone();
  if (thread.joinable()) {
    // Dropping the guard lets run() return once the context is idle; joining before that would
    // block for good.
    work.reset();
    thread.join();
  }
}

// Only queues the close, so it can be called from any thread, the I/O thread included. A dialled
// socket may not have its core yet, hence the check.
void Socket::close() {
  post([this] {
    if (core) core->closeNow();
  });
}

void Socket::setReadLimit(std::size_t bytes) {
  std::promise<void> p;
  post([&] {
    core->setLimit(bytes);
    p.set_value();
  });
  p.get_future().get();
}

// The handler fills readBuf on the I/O thread and the caller copies it out after the future is
// ready. A second read started meanwhile would clear the buffer under the first.
Result<WebSocket::Message> Socket::read() {
  std::promise<std::pair<beast::error_code, bool>> p;
  auto fut = p.get_future();
  post([this, &p] {
    readBuf.clear();
    core->asyncRead(readBuf, track([this, &p](beast::error_code ec, std::size_t) { p.set_value({ec, core->gotBinary()}); }));
  });
  auto [ec, binary] = fut.get();
  if (ec) return fail(describe(ec, core.get()), ec == websocket::error::closed ? "closed" : "read");
  WebSocket::Message m;
  m.data = beast::buffers_to_string(readBuf.data());
  m.binary = binary;
  return m;
}

// The message is copied out of readBuf before done runs, so done may itself call readAsync for the
// next one. It must not call read(), which would block the thread that has to complete it.
void Socket::readAsync(std::function<void(Result<WebSocket::Message>)> done) {
  post([this, done = std::move(done)] {
    readBuf.clear();
    core->asyncRead(readBuf, track([this, done](beast::error_code ec, std::size_t) {
      if (ec) {
        done(fail(describe(ec, core.get()), ec == websocket::error::closed ? "closed" : "read"));
        return;
      }
      done(WebSocket::Message{beast::buffers_to_string(readBuf.data()), core->gotBinary()});
    }));
  });
}

Result<> Socket::write(std::string_view data, std::chrono::milliseconds timeout, bool binary) {
  // Beast allows one outstanding write per stream, so writers queue here. The timeout starts only
  // once the lock is held: time spent behind another writer is not counted.
  std::lock_guard lk(writeMu);
  auto p = std::make_shared<std::promise<beast::error_code>>();
  auto fut = p->get_future();
  post([this, p, data, binary] {
    core->asyncWrite(asio::buffer(data.data(), data.size()), binary,
                     track([p](beast::error_code ec, std::size_t) { p->set_value(ec); }));
  });
  if (fut.wait_for(timeout) != std::future_status::ready) {
    // A peer that stops reading: give up on this socket so no writer waits longer.
    close();
    // The operation still points into the caller's data, which was not copied, so returning must
    // wait until the closed socket has ended it.
    fut.wait();
    return fail("websocket: délai d'écriture dépassé", "timeout");
  }
  auto ec = fut.get();
  if (ec) return fail(describe(ec, core.get()), "write");
  return {};
}

// Taking writeMu lets a message under way finish before the close frame and holds back later
// writers. The peer has five seconds to complete the closing handshake; after that the socket is
// closed without it, and the handler, which refers to p on this stack, is still waited for.
void Socket::closeWithReason(int code, const std::string& reason) {
  std::lock_guard lk(writeMu);
  std::promise<void> p;
  auto fut = p.get_future();
  post([this, &p, code, reason] {
    websocket::close_reason r(static_cast<websocket::close_code>(code), reason);
    core->asyncClose(r, track([this, &p](beast::error_code) {
      core->closeNow();
      p.set_value();
    }));
  });
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    close();
    fut.wait();
  }
}

}  // namespace beastws

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl, which the public header only
// declares.
WebSocket::~WebSocket() = default;

Result<std::unique_ptr<WebSocket>> WebSocket::Accept(Connection conn, const std::function<int(const Upgrade&)>& decide) {
  namespace websocket = boost::beast::websocket;
  auto in = conn.take();
  if (!in) return fail("websocket: no connection");
  auto sock = std::make_unique<beastws::Socket>(in->io);
  auto core = std::make_unique<beastws::CoreOf<beastws::PlainWS>>(std::move(in->sock));
  auto& ws = core->ws;
  auto& req = in->request;
  Upgrade up;
  up.target = std::string(req.target());
  for (const auto& f : req) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // A header sent twice keeps its last value.
    up.headers[name] = std::string(f.value());
  }
  int status = decide(up);
  // A client sends no frame before it sees the handshake's answer: bytes after the head are
  // not a WebSocket client's.
  if (status == 101 && in->buffer.size() > 0) status = 400;
  boost::beast::error_code ec;
  // A 101 from decide is not enough: a request that is no valid upgrade is answered 400 instead.
  if (status != 101 || !websocket::is_upgrade(req)) {
    http::response<http::string_body> res{static_cast<http::status>(status == 101 ? 400 : status), req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "refused";
    res.prepare_payload();
    http::write(boost::beast::get_lowest_layer(ws), res, ec);
    core->closeNow();
    return fail(format("refused with HTTP %d", status), "http");
  }
  // The synchronous accept needs no running context, so the handshake finishes on the caller's
  // thread before the socket's own thread exists.
  ws.accept(req, ec);
  if (ec) return fail("websocket: " + ec.message());
  sock->core = std::move(core);
  // The server that handed the connection over closes it through its I/O thread.
  sock->closer = in->closer;
  auto* raw = sock.get();
  sock->start();
  // The raw pointer outlives the move into the WebSocket, since only the owning pointer moves; the
  // destructor clears this callback before the socket goes away.
  if (sock->closer) sock->closer->set([raw] { raw->close(); });
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(sock)));
}

void WebSocket::SetReadLimit(std::size_t bytes) { impl_->setReadLimit(bytes); }
Result<WebSocket::Message> WebSocket::Read() { return impl_->read(); }
void WebSocket::ReadAsync(std::function<void(Result<Message>)> done) { impl_->readAsync(std::move(done)); }
Result<> WebSocket::Write(std::string_view data, std::chrono::milliseconds timeout, bool binary) {
  return impl_->write(data, timeout, binary);
}
void WebSocket::CloseWithReason(int code, const std::string& reason) { impl_->closeWithReason(code, reason); }
void WebSocket::Close() { impl_->close(); }

}  // namespace brisvane::net
