#pragma once
// Reaching a running worker from a test or a tool: waiting until it is up (its bridge address
// file written) and calling the page's operations through its bridge.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "support/bridge_address.hpp"
#include "support/json.hpp"

namespace brisvane::testsupport {

// Waits up to limit for the worker of the data folder to be up: gives its bridge address once
// the file is written. With past, an address to wait beyond (the one of a worker being
// replaced, whose file its successor writes anew).
std::optional<support::BridgeAddress> awaitBridge(const std::filesystem::path& dir,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(30),
                                                  const std::optional<support::BridgeAddress>& past = std::nullopt);

// Calls the page's operations through a bridge, as the page does (each call on a client of
// its own, with the time limit given).
class BridgeClient {
 public:
  explicit BridgeClient(support::BridgeAddress address, std::chrono::milliseconds timeout = std::chrono::seconds(20))
      : address_(std::move(address)), timeout_(timeout) {}

  const support::BridgeAddress& address() const { return address_; }
  // POST api/call/<op> with the token and a JSON array of arguments.
  support::Result<net::Response> call(const std::string& op, const std::string& args = "[]");
  // The call's "result"; null when the call failed.
  support::Json result(const std::string& op, const std::string& args = "[]");

 private:
  support::BridgeAddress address_;
  std::chrono::milliseconds timeout_;
};

}  // namespace brisvane::testsupport
