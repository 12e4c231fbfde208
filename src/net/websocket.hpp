#pragma once
// WebSocket client (and, for local peers, server side). The server side runs on
// Boost.Beast everywhere; the client on Beast with OpenSSL for wss:// on POSIX systems and on
// WinHTTP on Windows (certificates verified against the system store, host name checked).
// On Beast, a dialled socket runs its I/O on the process's I/O thread (shared with the other
// dialled sockets and the loopback servers' listeners) and an accepted one on a thread of its
// own; the calls wait on the caller's thread. Any number of threads may write at once (each
// message leaves whole, one at a time), one thread reads, and Close() from any thread ends
// everything at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/connection.hpp"
#include "support/cancel.hpp"
#include "support/error.hpp"

namespace brisvane::net {

using support::Result;
using support::Token;

class WebSocket {
 public:
  struct DialOptions {
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{15000};  // for the opening handshake only
  };
  struct Message {
    std::string data;
    bool binary = false;
  };

  // Dials ws:// or wss://. When the server refuses the upgrade, *httpStatus receives its
  // HTTP status (0 otherwise) and the error has code "http".
  static Result<std::unique_ptr<WebSocket>> Dial(const Token& tok, const std::string& url, const DialOptions& opts,
                                                 int* httpStatus = nullptr);

  // Server side of a connection the loopback server handed over (see
  // LoopbackServer::onUpgrade): asks decide for a status on its upgrade request; 101
  // accepts, any other status is answered as a plain HTTP response and refuses.
  struct Upgrade {
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
  };
  static Result<std::unique_ptr<WebSocket>> Accept(Connection conn, const std::function<int(const Upgrade&)>& decide);

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  void SetReadLimit(std::size_t bytes);
  // The next message. Ends with an error when the peer closes (the text carries the close
  // code and reason), the connection fails, a message is too large, or Close() is called.
  Result<Message> Read();
  // Starts reading the next message, as Read would, without waiting: done gets the message
  // or the error on another thread (the socket's I/O thread where it has one) and must
  // return at once. One read at a time, by Read or by this.
  void ReadAsync(std::function<void(Result<Message>)> done);
  // Writes one text (or binary) message whole; on timeout the socket is closed.
  Result<> Write(std::string_view data, std::chrono::milliseconds timeout, bool binary = false);
  // Sends a close frame with a reason, then closes.
  void CloseWithReason(int code, const std::string& reason);
  // Closes the socket at once; pending reads and writes fail.
  void Close();

  class Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisvane::net
