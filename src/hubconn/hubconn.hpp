#pragma once
// One authenticated WebSocket session with the site's hub for as long as the worker is
// linked: announces the worker, keeps the hub informed, hands jobs, cancellations and
// allow-list notices to the agent, carries job reports back, and reconnects with a growing
// delay (slowly after a suspension; never after revocation or when the build is too old).
//
// Writing never blocks a caller: Send and Update put the message in the session's outgoing
// queue and return; the session's task sends the queue in order, one message at a time,
// after the "hello" that opens the session, and handles the messages that the socket reads
// in the background (one task per session, for both ways).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hubconn/names.hpp"
#include "protocol/protocol.hpp"
#include "support/cancel.hpp"
#include "support/error.hpp"
#include "support/fields.hpp"
#include "support/json_fwd.hpp"

namespace brisvane::net {
class WebSocket;
}

namespace brisvane::hubconn {

using support::Result;
using support::Token;

// None: no connection (the agent's state while not linked); its text is "".
enum class State { None, Connecting, Online, Offline, Suspended, Revoked, Outdated };
BRISVANE_ENUM_NAMES(State, kStateNames,
                    "", "connecting", "online", "offline", "suspended", "revoked", "outdated");

struct Status {
  State state = State::None;
  protocol::Welcome welcome;
  std::string error;
  bool operator==(const Status&) const = default;
  using Self = Status;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(state), BRISVANE_FIELD(welcome), BRISVANE_FIELD(error, Empty)};
};
support::Json toJson(const Status& s);

inline constexpr std::chrono::seconds kDialTimeout{15};
inline constexpr std::size_t kMaxMessage = 32u << 20;
inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr std::chrono::seconds kFirstDelay{2};
inline constexpr std::chrono::seconds kMaxDelay{60};
inline constexpr std::chrono::seconds kSuspendedDelay{600};

// What a connection calls; given at construction.
struct Callbacks {
  std::function<protocol::Hello()> Hello;  // the current announcement
  std::function<void(const Status&)> OnStatus;
  std::function<void(const protocol::Job&)> OnJob;  // on the session's task: must return quickly
  std::function<void(std::int64_t)> OnCancel;       // on the session's task: must return quickly
  std::function<void()> OnAllow;                    // must return at once (work on a task of its own)
  // How long a reconnection wait really lasts; tests shorten the waits and record them.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> Sleeper;
};

class Conn {
 public:
  Conn(std::string url, std::string token, Callbacks cb);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Keeps sessions going until ctx ends or a session ends as "revoked" or "outdated".
  void Run(const Token& ctx);
  // Queues one message on the open session ("hors ligne" without one); never waits.
  Result<> Send(std::string_view type, const support::Json& data);
  template <class T>
  Result<> Send(std::string_view type, const T& v) {
    return Send(type, protocol::toJson(v));
  }
  // Asks for the current announcement to be sent as "status" unless it equals the last one
  // sent; never waits.
  void Update();
  // Ends the current reconnection wait at once.
  void Retry();
  Status Current() const;

  const std::string URL;

 private:
  struct End {
    State state;
    std::string error;
  };
  struct Outbox;
  End session(const Token& ctx);
  // One message read from the hub; the end of the session when it says so.
  std::optional<End> handle(const std::string& data);
  // The current announcement with the protocol version set.
  support::Json announcement();
  // The announcement as a "status" message when it differs from the last one sent; empty
  // otherwise.
  std::string statusMessage();
  void setStatus(Status s);

  const std::string token_;
  const Callbacks cb_;
  mutable std::mutex mu_;
  std::shared_ptr<Outbox> out_;  // the open session's outgoing queue
  std::string lastMsg_;
  Status status_;
  bool welcomed_ = false;
  bool retry_ = false;
  bool running_ = false;
  std::condition_variable retryCv_;
};

}  // namespace brisvane::hubconn
