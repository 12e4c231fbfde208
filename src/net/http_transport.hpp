#pragma once
// What each system's HTTP client gives the portable part of net::Client (http.cpp): a
// reusable transfer state and one request on it.
#include <chrono>
#include <memory>
#include <string>

#include "net/http.hpp"

namespace brisvane::net {
struct BodySink;
}

namespace brisvane::net::detail {

// A libcurl easy and multi handle on POSIX, a WinHTTP session on Windows. The client keeps a
// few idle ones so that the next call reuses their connections.
struct Transport;
struct TransportDeleter {
  void operator()(Transport* t) const;
};
using TransportPtr = std::unique_ptr<Transport, TransportDeleter>;
TransportPtr newTransport();

// One request on t within limit (none when zero); the body goes to sink. Gives the status.
support::Result<long> perform(Transport& t, const support::Token& tok, const Request& req,
                              std::chrono::milliseconds limit, BodySink& sink, std::string* contentType);

}  // namespace brisvane::net::detail
