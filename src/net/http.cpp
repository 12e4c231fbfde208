#include "net/http.hpp"

#include "net/body_sink.hpp"
#include "net/http_transport.hpp"
#include "support/json.hpp"

namespace brisvane::net {

struct Client::Handle {
  detail::TransportPtr transport = detail::newTransport();
};

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}
Client::~Client() = default;

std::unique_ptr<Client::Handle> Client::take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void Client::give(std::unique_ptr<Handle> h) {
  std::lock_guard lk(mu_);
  if (idle_.size() < 8) idle_.push_back(std::move(h));
}

namespace {

// The client's limit, or the call's when it is shorter.
std::chrono::milliseconds limitOf(std::chrono::milliseconds client, const Request& req) {
  if (req.timeout.count() > 0 && (client.count() <= 0 || req.timeout < client)) return req.timeout;
  return client;
}

}  // namespace

Result<Response> Client::Do(const Token& tok, const Request& req) {
  if (tok.cancelled()) return std::unexpected(tok.err());
  auto h = take();
  Response resp;
  BodySink sink;
  sink.body = &resp.body;
  sink.maxBody = req.maxBody;
  sink.truncate = req.truncate;
  auto st = detail::perform(*h->transport, tok, req, limitOf(timeout_, req), sink, &resp.contentType);
  give(std::move(h));
  if (!st) return std::unexpected(st.error());
  resp.status = *st;
  return resp;
}

Result<long> Client::Stream(const Token& tok, const Request& req, const std::function<bool(std::string_view)>& onLine,
                            std::size_t maxLine, std::string* errBody) {
  if (tok.cancelled()) return std::unexpected(tok.err());
  auto h = take();
  BodySink sink;
  sink.onLine = &onLine;
  sink.maxLine = maxLine;
  sink.maxBody = req.maxBody;
  sink.errBody = errBody;
  auto st = detail::perform(*h->transport, tok, req, limitOf(timeout_, req), sink, nullptr);
  give(std::move(h));
  if (!st) return st;
  sink.finish(*st);
  return st;
}

Result<long> Client::Receive(const Token& tok, const Request& req,
                             const std::function<bool(std::string_view)>& onData, std::string* errBody) {
  if (tok.cancelled()) return std::unexpected(tok.err());
  auto h = take();
  BodySink sink;
  sink.onData = &onData;
  sink.maxBody = req.maxBody;
  sink.errBody = errBody;
  auto st = detail::perform(*h->transport, tok, req, limitOf(timeout_, req), sink, nullptr);
  give(std::move(h));
  return st;
}

Request jsonPost(std::string url, const support::Json& body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = support::dumpJson(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

}  // namespace brisvane::net
