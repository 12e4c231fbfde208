#include "net/websocket.hpp"

#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "net/asio.hpp"
#include "support/error.hpp"
#include "support/log.hpp"

namespace brisvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using support::fail;
using support::format;

namespace {

// The stream-specific operations, run on the socket's I/O thread only.
struct Core {
  virtual ~Core() = default;
  virtual void asyncRead(beast::flat_buffer& buf, std::function<void(beast::error_code, std::size_t)> done) = 0;
  virtual void asyncWrite(asio::const_buffer data, bool binary, std::function<void(beast::error_code, std::size_t)> done) = 0;
  virtual void asyncClose(websocket::close_reason reason, std::function<void(beast::error_code)> done) = 0;
  virtual void closeNow() = 0;
  virtual void setLimit(std::size_t n) = 0;
  virtual bool gotBinary() = 0;
  virtual websocket::close_reason reason() = 0;
};

template <class WS>
struct CoreOf final : Core {
  WS ws;
  template <class... A>
  explicit CoreOf(A&&... a) : ws(std::forward<A>(a)...) {}
  void asyncRead(beast::flat_buffer& buf, std::function<void(beast::error_code, std::size_t)> done) override {
    ws.async_read(buf, std::move(done));
  }
  void asyncWrite(asio::const_buffer data, bool binary, std::function<void(beast::error_code, std::size_t)> done) override {
    ws.binary(binary);
    ws.async_write(data, std::move(done));
  }
  void asyncClose(websocket::close_reason reason, std::function<void(beast::error_code)> done) override {
    ws.async_close(reason, std::move(done));
  }
  void closeNow() override {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
  void setLimit(std::size_t n) override { ws.read_message_max(n); }
  bool gotBinary() override { return ws.got_binary(); }
  websocket::close_reason reason() override { return ws.reason(); }
};

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct ParsedURL {
  bool tls = false;
  std::string host, port, target;
};

std::optional<ParsedURL> parseWsURL(const std::string& url) {
  ParsedURL u;
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    u.tls = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    return std::nullopt;
  }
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

std::string describe(const beast::error_code& ec, Core* core) {
  if (ec == websocket::error::closed && core) {
    auto r = core->reason();
    return format("websocket: close %d %s", static_cast<int>(r.code), std::string(r.reason.data(), r.reason.size()).c_str());
  }
  return "websocket: " + ec.message();
}

}  // namespace

class WebSocket::Impl {
 public:
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread thread;
  std::unique_ptr<Core> core;
  std::unique_ptr<ssl::context> tls;
  beast::flat_buffer readBuf;
  std::mutex writeMu;

  void start() {
    thread = std::thread([this] { support::guarded("websocket", [this] { io.run(); }); });
  }
  ~Impl() {
    if (thread.joinable()) {
      asio::post(io, [this] {
        if (core) core->closeNow();
      });
      work.reset();
      thread.join();
    }
  }
  void close() {
    asio::post(io, [this] {
      if (core) core->closeNow();
    });
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Token& tok, const std::string& url, const DialOptions& opts,
                                                   int* httpStatus) {
  if (httpStatus) *httpStatus = 0;
  auto u = parseWsURL(url);
  if (!u) return fail(format("adresse WebSocket invalide : %s", support::quote(url).c_str()));
  if (tok.cancelled()) return std::unexpected(tok.err());
  auto impl = std::make_unique<Impl>();
  Impl* I = impl.get();
  if (u->tls) {
    I->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    I->tls->set_default_verify_paths();
    I->tls->set_verify_mode(ssl::verify_peer);
    I->core = std::make_unique<CoreOf<TlsWS>>(asio::make_strand(I->io), *I->tls);
  } else {
    I->core = std::make_unique<CoreOf<PlainWS>>(asio::make_strand(I->io));
  }
  I->start();

  // The handshake chain runs on the I/O thread; this thread waits for its end.
  struct DialState {
    std::promise<beast::error_code> done;
    std::once_flag once;
    tcp::resolver resolver;
    websocket::response_type response;
    asio::steady_timer timer;
    explicit DialState(asio::io_context& io) : resolver(io), timer(io) {}
    void finish(beast::error_code ec) {
      std::call_once(once, [&] { done.set_value(ec); });
    }
  };
  auto st = std::make_shared<DialState>(I->io);
  auto fut = st->done.get_future();
  auto headers = opts.headers;
  auto onCancel = tok.onCancel([I, st] {
    asio::post(I->io, [I, st] {
      I->core->closeNow();
      st->resolver.cancel();
      st->finish(asio::error::operation_aborted);
    });
  });

  asio::post(I->io, [I, st, u = *u, headers, timeout = opts.timeout] {
    st->timer.expires_after(timeout);
    st->timer.async_wait([I, st](beast::error_code ec) {
      if (ec) return;
      I->core->closeNow();
      st->resolver.cancel();
      st->finish(asio::error::timed_out);
    });
    st->resolver.async_resolve(u.host, u.port, [I, st, u, headers](beast::error_code ec, tcp::resolver::results_type res) {
      if (ec) return st->finish(ec);
      auto handshake = [I, st, u, headers](auto& ws) {
        ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
          req.set(http::field::user_agent, "brisvane-worker");
          for (const auto& [k, v] : headers) req.set(k, v);
        }));
        std::string host = u.host;
        if ((u.tls && u.port != "443") || (!u.tls && u.port != "80")) host += ":" + u.port;
        if (host.find(':') != std::string::npos && u.host.find(':') != std::string::npos)
          host = "[" + u.host + "]" + ((u.tls && u.port != "443") || (!u.tls && u.port != "80") ? ":" + u.port : "");
        ws.async_handshake(st->response, host, u.target, [st](beast::error_code ec) { st->finish(ec); });
      };
      if (u.tls) {
        auto& ws = static_cast<CoreOf<TlsWS>*>(I->core.get())->ws;
        beast::get_lowest_layer(ws).async_connect(res, [I, st, u, handshake, &ws](beast::error_code ec, const tcp::endpoint&) {
          if (ec) return st->finish(ec);
          if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), u.host.c_str()))
            return st->finish(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
          ws.next_layer().set_verify_callback(ssl::host_name_verification(u.host));
          ws.next_layer().async_handshake(ssl::stream_base::client, [st, handshake, &ws](beast::error_code ec) {
            if (ec) return st->finish(ec);
            handshake(ws);
          });
        });
      } else {
        auto& ws = static_cast<CoreOf<PlainWS>*>(I->core.get())->ws;
        beast::get_lowest_layer(ws).async_connect(res, [st, handshake, &ws](beast::error_code ec, const tcp::endpoint&) {
          if (ec) return st->finish(ec);
          handshake(ws);
        });
      }
    });
  });

  beast::error_code ec = fut.get();
  onCancel.reset();
  asio::post(I->io, [st] { st->timer.cancel(); });
  if (tok.cancelled()) return std::unexpected(tok.err());
  if (ec) {
    int status = static_cast<int>(st->response.result_int());
    if (ec == websocket::error::upgrade_declined && status != 0) {
      if (httpStatus) *httpStatus = status;
      return fail(format("websocket: bad handshake (HTTP %d)", status), "http");
    }
    if (ec == asio::error::timed_out) return fail("websocket: délai de connexion dépassé", "timeout");
    return fail("websocket: " + ec.message(), "connect");
  }
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

Result<std::unique_ptr<WebSocket>> WebSocket::Accept(int fd, const std::function<int(const Upgrade&)>& decide) {
  auto impl = std::make_unique<Impl>();
  Impl* I = impl.get();
  auto core = std::make_unique<CoreOf<PlainWS>>(I->io);
  auto& ws = core->ws;
  beast::error_code ec;
  beast::get_lowest_layer(ws).socket().assign(tcp::v4(), fd, ec);
  if (ec) return fail("websocket: " + ec.message());
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(beast::get_lowest_layer(ws), buf, req, ec);
  if (ec) return fail("websocket: " + ec.message());
  Upgrade up;
  up.target = std::string(req.target());
  for (const auto& f : req) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    up.headers[name] = std::string(f.value());
  }
  int status = decide(up);
  if (status != 101 || !websocket::is_upgrade(req)) {
    http::response<http::string_body> res{static_cast<http::status>(status == 101 ? 400 : status), req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "refused";
    res.prepare_payload();
    http::write(beast::get_lowest_layer(ws), res, ec);
    core->closeNow();
    return fail(format("refused with HTTP %d", status), "http");
  }
  ws.accept(req, ec);
  if (ec) return fail("websocket: " + ec.message());
  I->core = std::move(core);
  I->start();
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

void WebSocket::SetReadLimit(std::size_t bytes) {
  std::promise<void> p;
  asio::post(impl_->io, [&] {
    impl_->core->setLimit(bytes);
    p.set_value();
  });
  p.get_future().get();
}

Result<WebSocket::Message> WebSocket::Read() {
  std::promise<std::pair<beast::error_code, bool>> p;
  auto fut = p.get_future();
  Impl* I = impl_.get();
  asio::post(I->io, [I, &p] {
    I->readBuf.clear();
    I->core->asyncRead(I->readBuf, [I, &p](beast::error_code ec, std::size_t) { p.set_value({ec, I->core->gotBinary()}); });
  });
  auto [ec, binary] = fut.get();
  if (ec) return fail(describe(ec, I->core.get()), ec == websocket::error::closed ? "closed" : "read");
  Message m;
  m.data = beast::buffers_to_string(I->readBuf.data());
  m.binary = binary;
  return m;
}

Result<> WebSocket::Write(std::string_view data, std::chrono::milliseconds timeout, bool binary) {
  std::lock_guard lk(impl_->writeMu);
  auto p = std::make_shared<std::promise<beast::error_code>>();
  auto fut = p->get_future();
  Impl* I = impl_.get();
  asio::post(I->io, [I, p, data, binary] {
    I->core->asyncWrite(asio::buffer(data.data(), data.size()), binary,
                        [p](beast::error_code ec, std::size_t) { p->set_value(ec); });
  });
  if (fut.wait_for(timeout) != std::future_status::ready) {
    // A peer that stops reading: give up on this socket so no writer waits longer.
    I->close();
    fut.wait();
    return fail("websocket: délai d'écriture dépassé", "timeout");
  }
  auto ec = fut.get();
  if (ec) return fail(describe(ec, I->core.get()), "write");
  return {};
}

void WebSocket::CloseWithReason(int code, const std::string& reason) {
  std::lock_guard lk(impl_->writeMu);
  std::promise<void> p;
  auto fut = p.get_future();
  Impl* I = impl_.get();
  asio::post(I->io, [I, &p, code, reason] {
    websocket::close_reason r(static_cast<websocket::close_code>(code), reason);
    I->core->asyncClose(r, [I, &p](beast::error_code) {
      I->core->closeNow();
      p.set_value();
    });
  });
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    I->close();
    fut.wait();
  }
}

void WebSocket::Close() { impl_->close(); }

}  // namespace brisvane::net
