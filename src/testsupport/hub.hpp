#pragma once
// A fake of the site's hub: accepts or refuses the WebSocket handshake, checks the bearer
// token, answers "hello" with "welcome" when asked to, sends any message, closes with a
// reason, and records what it receives.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol.hpp"

namespace brisvane::net {
class Connection;
class LoopbackServer;
class WebSocket;
}  // namespace brisvane::net

namespace brisvane::testsupport {

class FakeHub {
 public:
  struct Received {
    int session = 0;  // 1 for the first accepted session
    std::string type;
    std::string data;  // raw JSON of data
    std::string raw;
  };

  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string url() const;  // ws://127.0.0.1:PORT/api/worker/ws

  void expectToken(const std::string& token);  // other bearers get 401
  void refuseWith(int httpStatus);             // 0 accepts again
  void autoWelcome(std::optional<protocol::Welcome> w);
  // While on, the hub reads nothing more (a stalled peer: the worker's writes fill the
  // connection and then wait). A read already under way still takes one more message:
  // waitStalled says when the newest session reads no more.
  void stallReads(bool on);
  bool waitStalled(std::chrono::milliseconds timeout) const;

  // Sends to the newest open session; false when none.
  bool send(const std::string& rawMessage);
  bool sendType(const std::string& type, const std::string& rawData = "");
  bool closeWithReason(int code, const std::string& reason);
  void dropSession();  // closes the newest session without a close frame

  int handshakes() const;  // upgrade requests seen, refused ones included
  int sessions() const;    // accepted sessions
  std::vector<std::string> authorizations() const;
  std::vector<Received> received() const;
  std::vector<Received> received(const std::string& type) const;
  // Waits until at least n messages of this type arrived (false after timeout).
  bool waitFor(const std::string& type, std::size_t n, std::chrono::milliseconds timeout) const;
  bool waitSessions(int n, std::chrono::milliseconds timeout) const;
  bool waitHandshakes(int n, std::chrono::milliseconds timeout) const;

 private:
  void serve(net::Connection conn);

  std::unique_ptr<net::LoopbackServer> server_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool stalled_ = false;
  int parked_ = 0;  // sessions waiting while stalled
  std::string token_;
  int refuse_ = 0;
  std::optional<protocol::Welcome> welcome_;
  int handshakes_ = 0;
  int sessions_ = 0;
  std::vector<std::string> auths_;
  std::vector<Received> received_;
  std::vector<std::shared_ptr<net::WebSocket>> open_;
};

}  // namespace brisvane::testsupport
