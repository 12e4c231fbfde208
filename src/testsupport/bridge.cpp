/*
 * Polls a data folder for a worker's bridge address, then posts operations to that bridge over
 * HTTP with the address's token in a header.
 */
#include "testsupport/bridge.hpp"

#include "support/cancel.hpp"
#include "testsupport/eventually.hpp"

namespace brisvane::testsupport {

std::optional<support::BridgeAddress> awaitBridge(const std::filesystem::path& dir, std::chrono::milliseconds limit,
                                                  const std::optional<support::BridgeAddress>& past) {
  std::optional<support::BridgeAddress> found;
  eventually([&] {
    found = support::BridgeAddress::read(dir);
    return found && found != past;
  }, limit);
  // Also true when the wait ran out with only the old address on file, which must not pass for the
  // successor's.
  if (found == past) return std::nullopt;
  return found;
}

support::Result<net::Response> BridgeClient::call(const std::string& op, const std::string& args) {
  net::Request r;
  r.method = "POST";
  r.url = address_.base + "api/call/" + op;
  r.body = args;
  r.headers = {{"X-UI-Token", address_.token}, {"Content-Type", "application/json"}};
  return net::Client(timeout_).Do(support::Token(), r);
}

support::Json BridgeClient::result(const std::string& op, const std::string& args) {
  auto res = call(op, args);
  // Null stands for a failed call and for a genuine null result alike; use call where the
  // difference matters.
  if (!res || res->status != 200) return nullptr;
  auto j = support::parseJson(res->body);
  if (!j || !j->is_object() || !j->contains("result")) return nullptr;
  return (*j)["result"];
}

}  // namespace brisvane::testsupport
