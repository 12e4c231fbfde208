/*
 * Runs an HTTP call by borrowing a transport from a client's idle pool, letting detail::perform
 * move the bytes into a BodySink, and putting the transport back whether the call succeeded or
 * not. The public calls differ mainly in how they set up that sink: collect, split into lines, or
 * pass pieces on. The client's mutex guards the pool and is not held during a transfer, so calls
 * on several threads run side by side, each with its own transport. The loopback test works on the
 * URL's text alone, without any name lookup.
 */
#include "net/http.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "net/body_sink.hpp"
#include "net/http_transport.hpp"
#include "support/json.hpp"

namespace brisvane::net {

struct Client::Handle {
  detail::TransportPtr transport = detail::newTransport();
};

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}
// Defaulted here rather than in the header because destroying idle_ needs Handle to be a complete
// type.
Client::~Client() = default;

Client& KeptClient(std::chrono::milliseconds timeout) {
  static std::mutex mu;
  static std::map<std::chrono::milliseconds, Client> clients;
  std::lock_guard lk(mu);
  // The reference stays valid after the lock is gone: map nodes don't move when others are added,
  // and no entry is erased. try_emplace builds the Client in place, as it can't be copied.
  return clients.try_emplace(timeout, timeout).first->second;
}

std::unique_ptr<Client::Handle> Client::take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      // Last in, first out, so the most recently used transport goes first. The lock ends with
      // this block, before a new one is built.
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void Client::give(std::unique_ptr<Handle> h) {
  std::lock_guard lk(mu_);
  // With eight already idle, a ninth is destroyed instead of kept.
  if (idle_.size() < 8) idle_.push_back(std::move(h));
}

namespace {

// The client's limit, or the call's when it is shorter.
std::chrono::milliseconds limitOf(std::chrono::milliseconds client, const Request& req) {
  // Zero or less means no limit on either side: client 30000 and request 5000 give 5000, request
  // 60000 gives 30000, client 0 and request 5000 give 5000.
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
  // Reached after a transfer without error, so a line cut off by a failure is not handed on as if
  // it were whole.
  sink.finish(*st);
  return st;
}

namespace {

// The three-digit cap keeps std::stoi from overflowing, and the empty check keeps it from
// throwing.
bool isDigits(std::string_view s) {
  return !s.empty() && s.size() <= 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 127.x.y.z, written out in dotted decimal.
bool isLoopbackV4(std::string_view h) {
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  for (std::string_view rest = h; !rest.empty(); ++parts) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (!isDigits(part) || std::stoi(std::string(part)) > 255) return false;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    // A dot with nothing after it must fail here; otherwise "127.0.0.1." would end the loop with
    // four parts and pass.
    if (dot != std::string_view::npos && rest.empty()) return false;
  }
  return parts == 4;
}

}  // namespace

bool isLoopbackURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view auth = url.substr(scheme + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string host;
  if (auth.starts_with('[')) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = auth.substr(1, close - 1);
  } else {
    host = auth.substr(0, auth.find(':'));
  }
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!host.empty() && host.back() == '.') host.pop_back();  // the root domain's dot
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  if (host.starts_with("::ffff:")) return isLoopbackV4(std::string_view(host).substr(7));
  return isLoopbackV4(host);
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
