#include "net/http.hpp"

#include "support/json.hpp"

namespace brisvane::net {

Request jsonPost(std::string url, const support::Json& body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = support::dumpJson(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

}  // namespace brisvane::net
