#include "net/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <chrono>
#include <thread>

#include "net/asio.hpp"
#include "support/tasks.hpp"
#include "support/log.hpp"

namespace brisvane::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " +
         std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
}

class ConnResponder final : public Responder {
 public:
  explicit ConnResponder(int fd) : fd_(fd) {}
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
    ok_ = writeAll(fd_, head);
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
    ok_ = writeAll(fd_, head);
    return ok_;
  }
  bool write(std::string_view data) override {
    if (!streaming_ || !ok_) return false;
    ok_ = writeAll(fd_, data);
    return ok_;
  }
  bool done() const { return done_; }
  bool ok() const { return ok_; }
  bool streaming() const { return streaming_; }

 private:
  int fd_;
  bool done_ = false, ok_ = true, streaming_ = false;
};

}  // namespace

class LoopbackServer::Impl {
 public:
  int listenFd = -1;
  int port = 0;
  Handler handler;
  ServerLimits limits;
  std::function<void(int)> upgradeHandler;
  std::thread acceptThread;
  std::mutex mu;
  bool stopping = false;
  std::list<int> conns;
  support::TaskGroup threads;  // finished connection threads are reaped as new ones start

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lk(mu);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (conns.size() >= limits.connections) {
        // Full: the newcomer is turned away at once rather than queued behind the others.
        ::close(fd);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      conns.push_back(fd);
      threads.spawn([this, fd] { serve(fd); });
    }
  }

  // Looks at the request's head without consuming it: does it ask for a WebSocket?
  static bool wantsUpgrade(int fd) {
    char buf[8192];
    for (int tries = 0; tries < 200; ++tries) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
      if (n <= 0) return false;
      std::string head(buf, static_cast<size_t>(n));
      auto end = head.find("\r\n\r\n");
      if (end != std::string::npos || static_cast<size_t>(n) == sizeof buf) {
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        return head.find("\r\nupgrade: websocket") != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void serve(int fd) {
    std::function<void(int)> upgrade;
    {
      std::lock_guard lk(mu);
      upgrade = upgradeHandler;
    }
    if (upgrade && wantsUpgrade(fd)) {
      upgrade(::dup(fd));
      std::lock_guard lk(mu);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      conns.remove(fd);
      return;
    }
    asio::io_context io;
    tcp::socket sock(io);
    beast::error_code ec;
    sock.assign(tcp::v4(), ::dup(fd), ec);
    beast::flat_buffer buf;
    asio::steady_timer timer(io);
    while (!ec) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(limits.body);
      // The whole request must arrive within the read limit: a client that opens a
      // connection and sends nothing (or a byte at a time) does not hold a thread for long.
      http::async_read(sock, buf, parser, [&](beast::error_code e, std::size_t) {
        ec = e;
        timer.cancel();
      });
      timer.expires_after(limits.read);
      timer.async_wait([&](beast::error_code e) {
        if (!e) sock.cancel();
      });
      io.restart();
      io.run();
      // Asynchronous reads leave the descriptor non-blocking; answers are written on it
      // directly, whole, so it goes back to blocking.
      beast::error_code nb;
      sock.native_non_blocking(false, nb);
      if (ec == http::error::body_limit) {
        ConnResponder r(fd);
        r.respond(413, "text/plain", "request body too large", {});
        break;
      }
      if (ec) break;
      auto& msg = parser.get();
      ServerRequest req;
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
      req.body = std::move(msg.body());
      ConnResponder r(fd);
      try {
        handler(req, r);
      } catch (...) {
        if (!r.done()) r.respond(500, "text/plain", "internal error", {});
      }
      if (!r.done()) r.respond(500, "text/plain", "no response", {});
      if (!r.ok() || r.streaming() || !msg.keep_alive()) break;
    }
    sock.close(ec);
    std::lock_guard lk(mu);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    conns.remove(fd);
  }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

support::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(int port, Handler handler,
                                                                        ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->limits = limits;
  impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listenFd < 0) return support::fail(support::format("socket: %s", std::strerror(errno)));
  int one = 1;
  ::setsockopt(impl->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(impl->listenFd, 64) != 0) {
    int e = errno;
    ::close(impl->listenFd);
    return support::fail(support::format("écoute sur 127.0.0.1:%d : %s", port, std::strerror(e)));
  }
  socklen_t len = sizeof a;
  ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  impl->port = ntohs(a.sin_port);
  Impl* I = impl.get();
  I->acceptThread = std::thread([I] { support::guarded("serveur local", [I] { I->acceptLoop(); }); });
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

LoopbackServer::~LoopbackServer() { Stop(); }

int LoopbackServer::port() const { return impl_->port; }

void LoopbackServer::onUpgrade(std::function<void(int fd)> handler) {
  std::lock_guard lk(impl_->mu);
  impl_->upgradeHandler = std::move(handler);
}

void LoopbackServer::Stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    for (int fd : impl_->conns) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  ::close(impl_->listenFd);
  impl_->threads.joinAll();
}

}  // namespace brisvane::net
