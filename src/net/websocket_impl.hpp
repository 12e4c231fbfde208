#pragma once
// What stands behind a WebSocket (net's own .cpp files only): the Beast socket that serves
// accepted connections everywhere and dials on POSIX systems, and the system's client
// where there is one (Windows).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "net/asio.hpp"
#include "net/connection_impl.hpp"
#include "net/io_thread.hpp"
#include "net/websocket.hpp"

namespace brisvane::net {

class WebSocket::Impl {
 public:
  virtual ~Impl() = default;
  virtual void setReadLimit(std::size_t bytes) = 0;
  virtual Result<Message> read() = 0;
  virtual void readAsync(std::function<void(Result<Message>)> done) = 0;
  virtual Result<> write(std::string_view data, std::chrono::milliseconds timeout, bool binary) = 0;
  virtual void closeWithReason(int code, const std::string& reason) = 0;
  virtual void close() = 0;
};

// A WebSocket address taken apart. User names and passwords in it are refused.
struct WsURL {
  bool tls = false;
  std::string host, port, target;
};
std::optional<WsURL> parseWsURL(const std::string& url);
// The refusal of an address that parseWsURL (or the system) does not take.
support::Error badWsURL(const std::string& url);
// The first steps of every system's Dial: *httpStatus reset, the address taken apart
// (badWsURL when it does not parse) and the token looked at.
Result<WsURL> startDial(const Token& tok, const std::string& url, int* httpStatus);

namespace beastws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The stream-specific operations, run on the socket's I/O thread only.
struct Core {
  virtual ~Core() = default;
  virtual void asyncRead(beast::flat_buffer& buf, std::function<void(beast::error_code, std::size_t)> done) = 0;
  virtual void asyncWrite(asio::const_buffer data, bool binary,
                          std::function<void(beast::error_code, std::size_t)> done) = 0;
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
  void asyncWrite(asio::const_buffer data, bool binary,
                  std::function<void(beast::error_code, std::size_t)> done) override {
    ws.binary(binary);
    ws.async_write(data, std::move(done));
  }
  void asyncClose(websocket::close_reason reason, std::function<void(beast::error_code)> done) override {
    ws.async_close(reason, std::move(done));
  }
  void closeNow() override {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
  void setLimit(std::size_t n) override { ws.read_message_max(n); }
  bool gotBinary() override { return ws.got_binary(); }
  websocket::close_reason reason() override { return ws.reason(); }
};

using PlainWS = websocket::stream<beast::tcp_stream>;

// Runs its I/O on the process's I/O thread (a dialled socket) or on a thread of its own
// (start(): an accepted one, whose context comes from the server); the calls wait for their
// operation there. Every operation it posts or starts is tracked, so that it goes away only
// once the last one has ended.
class Socket final : public WebSocket::Impl {
 public:
  std::shared_ptr<IoThread> shared;  // the process's I/O thread, when it runs this socket
  std::shared_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  Pending pending;
  std::unique_ptr<Core> core;
  std::shared_ptr<void> keep;      // what the stream needs alive (its TLS context)
  std::shared_ptr<Closer> closer;  // set when a server may close it (accepted sockets)
  beast::flat_buffer readBuf;
  std::mutex writeMu;

  explicit Socket(std::shared_ptr<asio::io_context> ctx);
  explicit Socket(std::shared_ptr<IoThread> t);
  ~Socket() override;
  void start();
  // Runs fn on the socket's context, tracked.
  template <class F>
  void post(F fn) {
    asio::post(*io, pending.track(std::move(fn)));
  }
  // A completion handler, tracked.
  template <class F>
  auto track(F fn) {
    return pending.track(std::move(fn));
  }

  void setReadLimit(std::size_t bytes) override;
  Result<WebSocket::Message> read() override;
  void readAsync(std::function<void(Result<WebSocket::Message>)> done) override;
  Result<> write(std::string_view data, std::chrono::milliseconds timeout, bool binary) override;
  void closeWithReason(int code, const std::string& reason) override;
  void close() override;
};

std::string describe(const beast::error_code& ec, Core* core);

}  // namespace beastws

}  // namespace brisvane::net
