#include "testsupport/http_server.hpp"

#include <utility>  // boost 1.74 asio needs std::exchange declared first

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <thread>

namespace brisvane::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  mutable std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> routes;
  std::vector<HttpRequest> log;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> threads;

  Handler find(const std::string& method, const std::string& path) {
    std::lock_guard lk(mu);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      const auto& [m, p] = it->first;
      if (m != method && m != "*") continue;
      if (!p.empty() && p.back() == '*') {
        if (path.rfind(p.substr(0, p.size() - 1), 0) == 0) return it->second;
      } else if (p == path) {
        return it->second;
      }
    }
    return nullptr;
  }

  // Sleeps, ending early when the server stops; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return !stopCv.wait_for(lk, d, [&] { return stopping; });
  }

  void serve(std::shared_ptr<tcp::socket> sock) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u << 20);
      http::read(*sock, buf, parser, ec);
      if (ec) return;
      auto& msg = parser.get();
      HttpRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& f : msg) {
        std::string name(f.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        req.headers[name] = std::string(f.value());
      }
      req.body = msg.body();
      {
        std::lock_guard lk(mu);
        log.push_back(req);
      }
      Handler h = find(req.method, req.path);
      HttpReply rep = h ? h(req) : HttpReply::json("{\"error\":\"not found\"}", 404);
      if (rep.hang) {
        std::unique_lock lk(mu);
        stopCv.wait(lk, [&] { return stopping; });
        return;
      }
      if (rep.delay.count() > 0 && !pause(rep.delay)) return;
      std::string head = "HTTP/1.1 " + std::to_string(rep.status) + " " +
                         std::string(http::obsolete_reason(static_cast<http::status>(rep.status))) + "\r\n";
      head += "Content-Type: " + rep.contentType + "\r\n";
      for (const auto& [k, v] : rep.headers) head += k + ": " + v + "\r\n";
      if (rep.streamed || !rep.chunks.empty()) {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        asio::write(*sock, asio::buffer(head), ec);
        if (ec) return;
        for (const auto& [piece, wait] : rep.chunks) {
          if (wait.count() > 0 && !pause(wait)) return;
          if (piece.empty()) continue;
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          std::string chunk = size + piece + "\r\n";
          asio::write(*sock, asio::buffer(chunk), ec);
          if (ec) return;
        }
        asio::write(*sock, asio::buffer(std::string("0\r\n\r\n")), ec);
        if (ec) return;
        continue;
      }
      head += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n\r\n";
      if (rep.truncate) {
        asio::write(*sock, asio::buffer(head + rep.body.substr(0, rep.body.size() / 2)), ec);
        ::shutdown(sock->native_handle(), SHUT_RDWR);
        return;
      }
      asio::write(*sock, asio::buffer(head + rep.body), ec);
      if (ec) return;
      if (!msg.keep_alive()) return;
    }
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(impl_->io);
      boost::system::error_code ec;
      impl_->acceptor.accept(*sock, ec);
      std::lock_guard lk(impl_->mu);
      if (impl_->stopping) return;
      if (ec) continue;
      impl_->sockets.push_back(sock);
      impl_->threads.emplace_back([this, sock] {
        impl_->serve(sock);
        ::shutdown(sock->native_handle(), SHUT_RDWR);
      });
    }
  });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  if (!impl_) return;
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // A plain shutdown of the descriptor ends blocked reads without touching asio's state.
    for (auto& s : impl_->sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
  }
  impl_->stopCv.notify_all();
  // Wake the blocking accept with a connection of our own.
  {
    boost::system::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
  }
  impl_->acceptThread.join();
  {
    std::lock_guard lk(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

void HttpServer::route(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lk(impl_->mu);
  impl_->routes.push_back({{method, path}, std::move(h)});
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

std::size_t HttpServer::count(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(), [&](const HttpRequest& r) { return r.path == path; }));
}

}  // namespace brisvane::testsupport
