#pragma once
// An accepted TCP connection handed over whole by the loopback server: its socket, and the
// head of the request that asked for an upgrade (already read). Only net's own code looks
// inside (WebSocket::Accept); to everyone else it is a token to pass on.
#include <memory>

namespace brisvane::net {

class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // closes the socket unless it was taken

  Impl* impl() const { return impl_.get(); }
  std::unique_ptr<Impl> take();  // the socket is the caller's from here on

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisvane::net
