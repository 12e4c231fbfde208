#pragma once
// One authenticated WebSocket session with the site's hub for as long as the worker is
// linked: announces the worker, keeps the hub informed, hands jobs, cancellations and
// allow-list notices to the agent, carries job reports back, and reconnects with a growing
// delay (slowly after a suspension; never after revocation or when the build is too old).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "hubconn/names.hpp"
#include "protocol/protocol.hpp"
#include "support/cancel.hpp"
#include "support/error.hpp"
#include "support/json_fwd.hpp"

namespace brisvane::net {
class WebSocket;
}

namespace brisvane::hubconn {

using support::Result;
using support::Token;

struct Status {
  std::string state;  // "connecting", "online", "offline", "suspended", "revoked", "outdated"
  protocol::Welcome welcome;
  std::string error;
  bool operator==(const Status&) const = default;
};
support::Json toJson(const Status& s);

inline constexpr std::chrono::seconds kDialTimeout{15};
inline constexpr std::size_t kMaxMessage = 32u << 20;
inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr std::chrono::seconds kFirstDelay{2};
inline constexpr std::chrono::seconds kMaxDelay{60};
inline constexpr std::chrono::seconds kSuspendedDelay{600};

class Conn {
 public:
  Conn(std::string url, std::string token);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Callbacks, set before Run.
  std::function<protocol::Hello()> Hello;
  std::function<void(const Status&)> OnStatus;
  std::function<void(const protocol::Job&)> OnJob;
  std::function<void(std::int64_t)> OnCancel;
  std::function<void()> OnAllow;  // must return at once (start the work on a task of its own)
  // How long a reconnection wait really lasts; tests shorten the waits and record them.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> Sleeper;

  // Keeps sessions going until ctx ends or a session ends as "revoked" or "outdated".
  void Run(const Token& ctx);
  // Sends one message on the open session ("hors ligne" without one).
  Result<> Send(std::string_view type, const support::Json& data);
  template <class T>
  Result<> Send(std::string_view type, const T& v) {
    return Send(type, protocol::toJson(v));
  }
  // Sends the current announcement as "status" unless it equals the last one sent.
  void Update();
  // Ends the current reconnection wait at once.
  void Retry();
  Status Current() const;

  const std::string URL;

 private:
  struct End {
    std::string state;
    std::string error;
  };
  End session(const Token& ctx);
  Result<> announce(const std::string& type, bool forced);
  void setStatus(Status s);
  Result<> write(const std::string& msg);

  const std::string token_;
  mutable std::mutex mu_;
  std::shared_ptr<net::WebSocket> ws_;
  std::string lastMsg_;
  Status status_;
  bool welcomed_ = false;
  bool retry_ = false;
  bool running_ = false;
  std::condition_variable retryCv_;
};

}  // namespace brisvane::hubconn
