#pragma once
// A small HTTP/1.1 server on the loopback interface: one thread per connection (at most
// ServerLimits::connections), whole responses or streamed ones (Server-Sent Events); its
// listener waits on the process's I/O thread, with no thread of its own. For the window's
// bridge.
//
// Other programs and users of the machine can reach a loopback port too. A connection is a
// stranger's until a request on it proves to the handler that it comes from the owner
// (Responder::trust, e.g. after the bridge's secret): a stranger's connection waits only
// ServerLimits::idle for its next request, and when every slot is taken the oldest stranger's
// connection makes room for the newcomer. Strangers therefore cannot lock the owner out; only
// the owner's own connections can fill the server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.hpp"
#include "support/error.hpp"

namespace brisvane::net {

struct ServerRequest {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
  // The value of a query parameter (no percent-decoding beyond %XX).
  std::string param(std::string_view name) const;
};

class Responder {
 public:
  virtual ~Responder() = default;
  // A whole response.
  virtual void respond(int status, std::string_view contentType, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) = 0;
  // Starts a response whose body follows in pieces until the connection ends.
  virtual bool startStream(int status, std::string_view contentType,
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) = 0;
  // Writes a piece of a streamed body; false once the client is gone.
  virtual bool write(std::string_view data) = 0;
  // The request proved that it comes from the owner: its connection is no longer a stranger's
  // (it keeps its slot while idle and is never closed to make room).
  virtual void trust() {}
};

// What one client may take of the server before its request is even looked at.
struct ServerLimits {
  std::size_t connections = 64;  // open at once; more are closed as they arrive
  std::size_t body = 1u << 20;   // a larger request body is answered 413
  std::chrono::milliseconds read{10000};  // to read a whole request, head and body
  std::chrono::milliseconds idle{2000};   // a stranger's connection, from an answer to its next request
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const ServerRequest&, Responder&)>;
  // Listens on 127.0.0.1:port (0: any free port).
  static support::Result<std::unique_ptr<LoopbackServer>> Listen(int port, Handler handler, ServerLimits limits = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  int port() const;
  // Connections that ask for a WebSocket upgrade are handed over whole (the socket, with the
  // request's head read) to this handler on the connection's thread (see WebSocket::Accept).
  // Until the handler returns, the connection counts against the cap; once it is a
  // WebSocket (Accept), Stop closes it too.
  void onUpgrade(std::function<void(Connection)> handler);
  // Closes the listener and every connection; waits for their threads.
  void Stop();

  class Impl;

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisvane::net
