/*
 * Answers HTTP requests on a loopback port from handlers that a test registers. A request reaching
 * serve() is logged, matched to a route, and answered at once, late, in pieces, cut short or not
 * at all. Connection threads and test calls meet in Impl, whose one mutex guards the routes, the
 * log and the stopping flag; handlers and socket writes run without it. Stopping sets the flag and
 * wakes the sleepers before it stops the listener.
 */
#include "testsupport/http_server.hpp"

#include <algorithm>
#include <condition_variable>

#include "net/server.hpp"
#include "net/websocket.hpp"
#include "testsupport/locked.hpp"

namespace brisvane::testsupport {

struct HttpServer::Impl {
  std::unique_ptr<net::LoopbackServer> server;
  mutable std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> routes;
  std::vector<HttpRequest> log;

  // Returns a copy of the handler, so serve() runs it after the lock is gone and a handler may
  // itself call route() or requests().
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

  void serve(const net::ServerRequest& in, net::Responder& res) {
    const HttpRequest& req = in;
    {
      std::lock_guard lk(mu);
      // Logged before the handler runs, so count() already sees a request that is hanging or has
      // no route.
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
    if (rep.truncate) {
      // Announce the whole length, send half, and close.
      auto headers = rep.headers;
      headers.emplace_back("Content-Length", std::to_string(rep.body.size()));
      // A body of 7 bytes is announced as 7 and cut after 3.
      if (res.startStream(rep.status, rep.contentType, headers)) res.write(rep.body.substr(0, rep.body.size() / 2));
      return;
    }
    if (rep.streamed || !rep.chunks.empty()) {
      // The body runs until the connection closes.
      if (!res.startStream(rep.status, rep.contentType, rep.headers)) return;
      for (const auto& [piece, wait] : rep.chunks) {
        if (wait.count() > 0 && !pause(wait)) return;
        // An empty piece only spends its delay; a failed write ends the reply.
        if (!piece.empty() && !res.write(piece)) return;
      }
      return;
    }
    res.respond(rep.status, rep.contentType, rep.body, rep.headers);
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  Impl* I = impl_.get();
  // Fakes take uploads of whole results and many test clients at once.
  net::ServerLimits limits;
  limits.connections = 1024;
  limits.body = 256u << 20;
  limits.read = std::chrono::seconds(120);
  limits.idle = limits.read;  // a fake trusts every client
  auto s = net::LoopbackServer::Listen(
      0, [I](const net::ServerRequest& r, net::Responder& res) { I->serve(r, res); }, limits);
  if (!s) throw std::runtime_error(s.error().msg);
  I->server = std::move(*s);
  port_ = I->server->port();
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  // Stop() waits for the connection threads, so hanging and sleeping replies must be woken first,
  // with the lock free for them to take.
  impl_->stopCv.notify_all();
  impl_->server->Stop();
}

void HttpServer::onWebSocket(std::function<void(std::shared_ptr<net::WebSocket>, const std::string&)> handler,
                             std::function<void(const std::string&)> accepting) {
  impl_->server->onUpgrade([handler, accepting](net::Connection conn) {
    std::string target;
    auto ws = net::WebSocket::Accept(std::move(conn), [&](const net::WebSocket::Upgrade& up) {
      // Kept outside the callback because the handler needs the target once the handshake is over.
      target = up.target;
      if (accepting) accepting(target);
      return 101;
    });
    if (ws) handler(std::shared_ptr<net::WebSocket>(std::move(*ws)), target);
  });
}

void HttpServer::route(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lk(impl_->mu);
  impl_->routes.push_back({{method, path}, std::move(h)});
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> HttpServer::requests() const { return copyUnder(impl_->mu, impl_->log); }

// Compares whole paths: a trailing '*' is no wildcard here, unlike in route().
std::size_t HttpServer::count(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(), [&](const HttpRequest& r) { return r.path == path; }));
}

}  // namespace brisvane::testsupport
