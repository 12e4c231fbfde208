#pragma once
// Inside a Connection (net's own .cpp files only: it brings in Asio).
#include <functional>
#include <memory>
#include <mutex>

#include "net/asio.hpp"
#include "net/connection.hpp"

namespace brisvane::net {

// Ends one connection from any thread (the server's Stop): whoever owns the socket at the
// time sets how. Once closed, a newly set way runs at once.
class Closer {
 public:
  void set(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    fn_ = std::move(fn);
    if (closed_ && fn_) fn_();
  }
  void clear() {
    std::lock_guard lk(mu_);
    fn_ = nullptr;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (fn_) fn_();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> fn_;
  bool closed_ = false;
};

struct Connection::Impl {
  // Each connection has an I/O context of its own, run by the thread that serves it: the
  // socket moves on with its context, never between contexts.
  std::shared_ptr<boost::asio::io_context> io;
  boost::asio::ip::tcp::socket sock;
  boost::beast::http::request<boost::beast::http::string_body> request;  // its head
  boost::beast::flat_buffer buffer;  // bytes read after the head
  std::shared_ptr<Closer> closer;

  Impl(std::shared_ptr<boost::asio::io_context> ctx, boost::asio::ip::tcp::socket s)
      : io(std::move(ctx)), sock(std::move(s)) {}
};

}  // namespace brisvane::net
