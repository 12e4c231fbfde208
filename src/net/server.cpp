#include "net/server.hpp"

#include <algorithm>
#include <cctype>
#include <list>
#include <mutex>
#include <thread>

#include "net/connection_impl.hpp"
#include "net/io_thread.hpp"
#include "net/socket_options.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"

namespace brisvane::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Scans the raw query from left to right and returns the first match, so "a=1&a=2" gives "1" for
// a. The name is compared undecoded. A missing parameter, "a" and "a=" all give an empty string.
std::string ServerRequest::param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == name) {
      std::string_view v = eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        // A '%' without two hex digits after it is copied as it is: "x%20y+z" becomes "x y z",
        // while "100%" stays "100%". The digit check also keeps stoi from throwing.
        if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
          out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(v[i] == '+' ? ' ' : v[i]);
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;
std::unique_ptr<Connection::Impl> Connection::take() { return std::move(impl_); }

namespace {

// One connection's socket with the context that runs its operations: each operation is
// started, then the context runs on the serving thread until it is done.
struct ServedSocket {
  asio::io_context& io;
  tcp::socket& sock;

  // Blocks until all the data is written or the socket fails. The data is not copied; it only has
  // to outlive this call, since run() returns after the completion handler.
  bool writeAll(std::string_view data) {
    beast::error_code ec;
    asio::async_write(sock, asio::buffer(data.data(), data.size()), [&](beast::error_code e, std::size_t) { ec = e; });
    // A context whose run() ended for lack of work stays stopped. Without the restart, run() would
    // return at once and the unsent write would count as a success.
    io.restart();
    io.run();
    return !ec;
  }
};

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " +
         std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
}

class ConnResponder final : public Responder {
 public:
  explicit ConnResponder(ServedSocket served, std::function<void()> onTrust = {})
      : served_(served), onTrust_(std::move(onTrust)) {}
  void trust() override {
    if (onTrust_) onTrust_();
  }
  void respond(int status, std::string_view contentType, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& headers) override {
    std::string head = statusLine(status);
    head += "Content-Type: " + std::string(contentType) + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    // One write for the whole answer: a separate small write would wait for the peer's
    // delayed acknowledgement.
    head.append(body);
    ok_ = served_.writeAll(head);
    done_ = true;
  }
  bool startStream(int status, std::string_view contentType,
                   const std::vector<std::pair<std::string, std::string>>& headers) override {
    std::string head = statusLine(status);
    head += "Content-Type: " + std::string(contentType) + "\r\n";
    head += "Cache-Control: no-store\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    streaming_ = true;
    done_ = true;
    ok_ = served_.writeAll(head);
    return ok_;
  }
  bool write(std::string_view data) override {
    if (!streaming_ || !ok_) return false;
    ok_ = served_.writeAll(data);
    return ok_;
  }
  bool done() const { return done_; }
  bool ok() const { return ok_; }
  bool streaming() const { return streaming_; }

 private:
  ServedSocket served_;
  std::function<void()> onTrust_;
  bool done_ = false, ok_ = true, streaming_ = false;
};

// What a read came to. The value end covers a closed connection, a malformed request and an
// expired limit alike; serve() sends no answer for it.
enum class ReadResult { request, upgrade, tooLarge, end };

// Reads one request (or only its head, when it asks for a WebSocket and upgrades are
// taken). The whole request must arrive within the read limit: a client that opens a
// connection and sends nothing (or a byte at a time) does not hold a thread for long.
ReadResult readRequest(ServedSocket served, beast::flat_buffer& buf, http::request_parser<http::string_body>& parser,
                       bool upgrades, std::chrono::milliseconds limit) {
  asio::steady_timer timer(served.io);
  beast::error_code ec;
  bool upgrade = false;
  timer.expires_after(limit);
  timer.async_wait([&](beast::error_code e) {
    if (e) return;
    beast::error_code ignored;
    served.sock.shutdown(tcp::socket::shutdown_both, ignored);
    served.sock.close(ignored);
  });
  http::async_read_header(served.sock, buf, parser, [&](beast::error_code e, std::size_t) {
    if (!e && upgrades && beast::websocket::is_upgrade(parser.get())) {
      upgrade = true;
      timer.cancel();
      return;
    }
    if (e || parser.is_done()) {
      ec = e;
      timer.cancel();
      return;
    }
    http::async_read(served.sock, buf, parser, [&](beast::error_code e2, std::size_t) {
      ec = e2;
      timer.cancel();
    });
  });
  served.io.restart();
  served.io.run();
  if (upgrade) return ReadResult::upgrade;
  if (ec == http::error::body_limit) return ReadResult::tooLarge;
  return ec ? ReadResult::end : ReadResult::request;
}

// Splits the target at the first '?': "/a?b=1" gives path "/a" and query "b=1". The body is moved
// out of msg, but the head stays there because serve() still asks it about keep-alive.
ServerRequest toRequest(http::request<http::string_body>& msg) {
  ServerRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : msg) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // A header that occurs more than once keeps its last value.
    req.headers[name] = std::string(f.value());
  }
  req.body = std::move(msg.body());
  return req;
}

}  // namespace

class LoopbackServer::Impl {
 public:
  // One open connection, in arrival order in conns (flags under mu).
  struct Slot {
    std::shared_ptr<Closer> closer = std::make_shared<Closer>();
    bool trusted = false;     // a request on it came from the owner
    bool handedOver = false;  // upgraded: its new owner decides when it ends
    bool evicted = false;     // closed to make room; its thread is on its way out
  };

  // The listener waits on the process's I/O thread.
  std::shared_ptr<IoThread> ioThread = IoThread::acquire();
  Pending pending;  // the accept under way, or the pause before the next one
  tcp::acceptor acceptor{ioThread->context()};
  asio::steady_timer pause{ioThread->context()};
  int port = 0;
  Handler handler;
  ServerLimits limits;
  std::function<void(Connection)> upgradeHandler;
  std::mutex mu;
  bool stopping = false;
  std::list<std::shared_ptr<Slot>> conns;
  support::TaskGroup threads;  // finished connection threads are reaped as new ones start

  void startAccept() {
    // The new socket belongs to a context of its own, run by the thread that serves it.
    auto io = std::make_shared<asio::io_context>(1);
    acceptor.async_accept(*io, pending.track([this, io](beast::error_code ec, tcp::socket sock) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;  // Stop
      if (!ec) {
        admit(io, std::move(sock));
        return startAccept();
      }
      // Out of descriptors and the like: try again shortly rather than spin or give up.
      pause.expires_after(std::chrono::milliseconds(50));
      pause.async_wait(pending.track([this](beast::error_code e) {
        if (!e && acceptor.is_open()) startAccept();
      }));
    }));
  }

  void admit(const std::shared_ptr<asio::io_context>& io, tcp::socket sock) {
    std::lock_guard lk(mu);
    if (stopping) return;
    std::size_t open = 0;
    for (const auto& c : conns) open += c->evicted ? 0 : 1;
    if (open >= limits.connections) {
      // Full: the oldest stranger makes room. When every connection is the owner's (or the
      // strangers already on their way out are as many again), the newcomer is turned away at
      // once rather than queued behind the others.
      auto victim = std::find_if(conns.begin(), conns.end(),
                                 [](const auto& c) { return !c->trusted && !c->handedOver && !c->evicted; });
      if (victim == conns.end() || conns.size() >= 2 * limits.connections) return;
      (*victim)->evicted = true;
      (*victim)->closer->close();
    }
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto slot = std::make_shared<Slot>();
    conns.push_back(slot);
    auto conn = std::make_shared<Connection::Impl>(io, std::move(sock));
    conn->closer = slot->closer;
    threads.spawn([this, conn, slot] { support::guarded("serveur local", [&] { serve(conn, slot); }); });
  }

  bool trusted(const Slot& slot) {
    std::lock_guard lk(mu);
    return slot.trusted;
  }

  void serve(const std::shared_ptr<Connection::Impl>& conn, const std::shared_ptr<Slot>& slot) {
    auto closer = conn->closer;
    {
      // Stop ends the connection from its own thread: the close runs on its context.
      std::weak_ptr<Connection::Impl> weak = conn;
      closer->set([weak] {
        auto c = weak.lock();
        if (!c) return;
        // The posted close holds no reference: a context never run again just drops it.
        asio::post(*c->io, [weak] {
          if (auto c = weak.lock()) {
            beast::error_code ignored;
            c->sock.shutdown(tcp::socket::shutdown_both, ignored);
            c->sock.close(ignored);
          }
        });
      });
    }
    std::function<void(Connection)> upgrade;
    {
      std::lock_guard lk(mu);
      upgrade = upgradeHandler;
    }
    ServedSocket served{*conn->io, conn->sock};
    auto trust = [this, slot] {
      std::lock_guard lk(mu);
      slot->trusted = true;
    };
    for (bool first = true;; first = false) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(limits.body);
      // After an answer, a stranger's next request comes soon or the connection ends.
      auto limit = first || trusted(*slot) ? limits.read : std::min(limits.read, limits.idle);
      auto got = readRequest(served, conn->buffer, parser, static_cast<bool>(upgrade), limit);
      if (got == ReadResult::upgrade) {
        {
          std::lock_guard lk(mu);
          slot->handedOver = true;
        }
        // Handed over whole: from here the new owner says how Stop closes it.
        closer->clear();
        conn->io->restart();
        conn->io->poll();  // a close already posted runs now
        auto owned = std::make_unique<Connection::Impl>(conn->io, std::move(conn->sock));
        owned->request = parser.release();
        owned->buffer = std::move(conn->buffer);
        owned->closer = closer;
        upgrade(Connection(std::move(owned)));
        break;
      }
      if (got == ReadResult::tooLarge) {
        ConnResponder r(served);
        r.respond(413, "text/plain", "request body too large", {});
        break;
      }
      if (got == ReadResult::end) break;
      auto& msg = parser.get();
      ServerRequest req = toRequest(msg);
      ConnResponder r(served, trust);
      try {
        handler(req, r);
      } catch (...) {
        if (!r.done()) r.respond(500, "text/plain", "internal error", {});
      }
      if (!r.done()) r.respond(500, "text/plain", "no response", {});
      if (!r.ok() || r.streaming() || !msg.keep_alive()) break;
    }
    closer->clear();
    if (conn->sock.is_open()) {
      beast::error_code ignored;
      conn->sock.shutdown(tcp::socket::shutdown_both, ignored);
      conn->sock.close(ignored);
    }
    std::lock_guard lk(mu);
    conns.remove(slot);
  }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

support::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(int port, Handler handler,
                                                                        ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->limits = limits;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  beast::error_code ec;
  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) setListenOptions(acc, ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(64, ec);
  if (ec) return support::fail(support::format("écoute sur 127.0.0.1:%d : %s", port, ec.message().c_str()));
  impl->port = acc.local_endpoint(ec).port();
  Impl* I = impl.get();
  asio::post(I->ioThread->context(), I->pending.track([I] { I->startAccept(); }));
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

LoopbackServer::~LoopbackServer() { Stop(); }

int LoopbackServer::port() const { return impl_->port; }

void LoopbackServer::onUpgrade(std::function<void(Connection)> handler) {
  std::lock_guard lk(impl_->mu);
  impl_->upgradeHandler = std::move(handler);
}

void LoopbackServer::Stop() {
  Impl* I = impl_.get();
  {
    std::lock_guard lk(I->mu);
    if (I->stopping) return;
    I->stopping = true;
    for (const auto& c : I->conns) c->closer->close();
  }
  asio::post(I->ioThread->context(), I->pending.track([I] {
    beast::error_code ignored;
    I->acceptor.close(ignored);
    I->pause.cancel();
  }));
  I->pending.waitNone();
  I->threads.joinAll();
}

}  // namespace brisvane::net
