#pragma once
// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for fakes of the site,
// ComfyUI and Ollama. Handlers answer whole bodies, delayed bodies, streamed chunks, or
// never (until the server stops). Every request is recorded.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/server.hpp"

namespace brisvane::net {
class WebSocket;
}

namespace brisvane::testsupport {

// A request as the fakes' handlers see it: the loopback server's own record.
using HttpRequest = net::ServerRequest;

struct HttpReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before anything is written
  bool hang = false;                   // never answer
  bool truncate = false;               // announce the full length, send half, close
  // Streamed body: each piece written after its delay; the body ends when the connection closes.
  std::vector<std::pair<std::string, std::chrono::milliseconds>> chunks;
  bool streamed = false;

  static HttpReply json(std::string body, int status = 200) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Exact path, or a prefix when the path ends with '*'. Later routes win over earlier ones.
  void route(const std::string& method, const std::string& path, Handler h);
  std::string url() const;  // http://127.0.0.1:PORT
  int port() const { return port_; }
  std::vector<HttpRequest> requests() const;
  // WebSocket upgrades on the same port: handler(socket, request target) runs on the
  // connection's thread for the socket's life.
  // `accepting` (optional) is called with the target before the handshake is answered, so a
  // fake can tell that a socket is on its way before its client sees it open.
  void onWebSocket(std::function<void(std::shared_ptr<net::WebSocket>, const std::string& target)> handler,
                   std::function<void(const std::string& target)> accepting = {});
  std::size_t count(const std::string& path) const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace brisvane::testsupport
