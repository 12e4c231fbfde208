#pragma once
// The window's bridge on Linux: the page calls the App's operations over loopback HTTP
// and listens to the "snapshot" event as Server-Sent Events.
//   POST /api/call/<Operation>   X-UI-Token: TOKEN, body: JSON array of arguments
//   GET  /api/events?token=TOKEN
//   POST /api/proof              body: {"nonce": HEX}, answer: {"proof": HEX}
// The proof lets a client that holds the secret check that it talks to the worker that wrote
// it before the secret leaves: the worker answers a fresh nonce with a MAC keyed by the secret
// (bridgeProof), which whoever else listens on that port cannot give.
// Requests must name the bridge itself as Host (127.0.0.1:PORT or localhost:PORT) and may
// carry no Origin other than the bridge's own.
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "net/server.hpp"
#include "support/bridge_address.hpp"

namespace brisvane::app {

class Bridge {
 public:
  // Listens on 127.0.0.1:port (0: any free port) with a fresh random token.
  static Result<std::unique_ptr<Bridge>> Start(App& app, int port);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  int port() const;
  const std::string& token() const { return token_; }
  std::string url() const;  // http://127.0.0.1:PORT/
  // The address and secret, as the data folder's address file holds them.
  support::BridgeAddress address() const { return support::BridgeAddress::loopback(port(), token_); }
  // Sends the snapshot to every event client; never waits for them.
  void broadcast(const std::string& snapshot, std::uint64_t number);
  void Stop();

 private:
  explicit Bridge(App& app);
  void handle(const net::ServerRequest& req, net::Responder& res);
  void call(const std::string& op, const net::ServerRequest& req, net::Responder& res);
  void events(net::Responder& res);

  App& app_;
  std::string token_;
  std::unique_ptr<net::LoopbackServer> server_;
  // The newest snapshot and its number; each event client sends the newest it has not sent.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string latest_;
  std::uint64_t seq_ = 0;
  std::uint64_t latestNumber_ = 0;  // the publish latest_ came from
  bool stopping_ = false;
};

// A fresh random secret, hex.
std::string randomToken();

// The bridge's answer to a client's nonce: hex HMAC-SHA256 keyed by the secret; empty when
// the nonce is not 32 to 128 hex digits.
std::string bridgeProof(std::string_view token, std::string_view nonce);

}  // namespace brisvane::app
