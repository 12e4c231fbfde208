/*
 * Serves the page and runs the App's operations for local clients over loopback HTTP. Each request
 * enters through handle, which checks Host and Origin first, then routes to an operation, the
 * proof, the event stream or a page file. Operations go through call, which looks the name up in a
 * table and turns the outcome into a status and a JSON body. Snapshots travel the other way: the
 * App's publish callback stores the newest one under mu_ and wakes the event streams, each of
 * which copies it and writes it to its own client. Stop uses the same mutex and condition variable
 * to end those streams before it stops the server.
 */
#include "app/bridge.hpp"

#include <cctype>
#include <functional>
#include <map>
#include <stdexcept>

#include "app/page.hpp"
#include "crypto/crypto.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"
#include "support/log.hpp"

namespace brisvane::app {

using support::format;

// Gives 64 hex digits from 32 random bytes. It throws instead of returning an empty text, because
// an empty secret would match an empty header; the exception passes through the constructor and
// out of Start, which does not turn it into a Result error.
std::string randomToken() {
  auto buf = crypto::randomBytes(32);
  if (!buf) throw std::runtime_error("random source unavailable");
  return support::hexEncode(*buf);
}

// The nonce is authenticated as text, not as decoded bytes, so "AB" and "ab" give different proofs
// and the client must compute with the exact digits it sent. The limits count characters: 32
// digits stand for 16 bytes. Empty means no proof, and callers must treat it as a refusal.
std::string bridgeProof(std::string_view token, std::string_view nonce) {
  if (nonce.size() < 32 || nonce.size() > 128) return "";
  for (char c : nonce)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
  // A label of its own: a proof is never the MAC of anything else keyed by the secret.
  auto mac = crypto::hmacSha256(token, "brisvane-bridge-proof\n" + std::string(nonce));
  return mac ? support::hexEncode(*mac) : "";
}

namespace {

// Marks a fault in the request's arguments. call catches it and answers 400, whereas an operation
// that ran and failed answers 422.
struct BadArgs : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the operation's arguments by position, refusing wrong counts and types.
class Args {
 public:
  // Keeps a reference, so the parsed body must outlive this object; call holds it on its stack
  // while the operation runs.
  explicit Args(const Json& a) : a_(a) {}
  // The readers below index without checking the length themselves, so an operation must call this
  // before reading any position.
  void count(size_t n) const {
    if (a_.size() != n) throw BadArgs(format("%zu argument(s) attendu(s)", n));
  }
  std::string str(size_t i) const {
    if (!a_[i].is_string()) throw BadArgs("texte attendu");
    return a_[i].get<std::string>();
  }
  bool boolean(size_t i) const {
    if (!a_[i].is_boolean()) throw BadArgs("booléen attendu");
    return a_[i].get<bool>();
  }
  std::int64_t integer(size_t i) const {
    if (!a_[i].is_number_integer()) throw BadArgs("entier attendu");
    return a_[i].get<std::int64_t>();
  }
  // A field of the wrong type raises JsonTypeError, which call does not catch; converting it here
  // makes it a 400 like every other bad argument.
  template <class T>
  T record(size_t i) const {
    if (!a_[i].is_object()) throw BadArgs("objet attendu");
    T t{};
    try {
      fromJson(a_[i], t);
    } catch (const support::JsonTypeError& e) {
      throw BadArgs(e.what());
    }
    return t;
  }

 private:
  const Json& a_;
};

void reply(net::Responder& res, int status, const Json& body) {
  res.respond(status, "application/json; charset=utf-8", support::dumpJson(body));
}

Json ok(const Json& v = nullptr) { return Json{{"result", v}}; }

// Runs an operation that may fail: 200 with the result, or 422 with the error's text.
void answer(net::Responder& res, const Result<>& r) {
  if (r) reply(res, 200, ok());
  else reply(res, 422, Json{{"error", r.error().msg}});
}

// Every byte is compared even after a difference, so the time taken does not tell how many leading
// characters were right. The early return reveals only the length, which is fixed for a token.
bool tokenEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Bridge::Bridge(App& app) : app_(app), token_(randomToken()) {}

// Both callbacks hold the raw pointer, so the Bridge must stay at its heap address and outlive
// their calls; returning the unique_ptr does not move the object. The App's callback is registered
// only once listening has succeeded, so a failed start leaves none behind.
Result<std::unique_ptr<Bridge>> Bridge::Start(App& app, int port) {
  std::unique_ptr<Bridge> b(new Bridge(app));
  Bridge* self = b.get();
  auto server = net::LoopbackServer::Listen(port, [self](const net::ServerRequest& req, net::Responder& res) {
    self->handle(req, res);
  });
  if (!server) return std::unexpected(server.error());
  b->server_ = std::move(*server);
  app.onPublish([self](const Json&, const std::string& s, std::uint64_t number) { self->broadcast(s, number); });
  return b;
}

Bridge::~Bridge() { Stop(); }

// Only the first call does the work, so an explicit Stop followed by the destructor is fine. The
// flag is set and the streams are woken before the server stops; otherwise a stream could sit in
// its wait for up to 15 seconds.
void Bridge::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // server_ is null when Listen failed and Start destroys the half-built Bridge.
  if (server_) server_->Stop();
}

int Bridge::port() const { return server_->port(); }
std::string Bridge::url() const { return format("http://127.0.0.1:%d/", port()); }

// number orders publishes, while seq_ counts the snapshots accepted here. If 7 arrives before 6, 6
// is dropped and seq_ rises once. Numbers must start above 0, the initial latestNumber_.
void Bridge::broadcast(const std::string& snapshot, std::uint64_t number) {
  {
    std::lock_guard lk(mu_);
    if (number <= latestNumber_) return;  // overtaken by a publish that began later
    latestNumber_ = number;
    latest_ = snapshot;
    ++seq_;
  }
  cv_.notify_all();
}

void Bridge::handle(const net::ServerRequest& req, net::Responder& res) {
  const std::string p = std::to_string(port());
  const std::string host = req.header("host");
  if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
    res.respond(403, "text/plain", "forbidden");
    return;
  }
  const std::string origin = req.header("origin");
  // An absent Origin is accepted: command-line clients send none.
  if (!origin.empty() && origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) {
    res.respond(403, "text/plain", "forbidden");
    return;
  }
  if (req.path.rfind("/api/call/", 0) == 0) {
    if (req.method != "POST") {
      res.respond(405, "text/plain", "method not allowed", {{"Allow", "POST"}});
      return;
    }
    if (!tokenEquals(req.header("x-ui-token"), token_)) {
      reply(res, 401, Json{{"error", "unauthorized"}});
      return;
    }
    res.trust();  // the owner's: a stranger's connection never takes its slot
    // 10 is the length of "/api/call/", so "/api/call/Quit" gives "Quit".
    call(req.path.substr(10), req, res);
    return;
  }
  if (req.path == "/api/proof") {
    if (req.method != "POST") {
      res.respond(405, "text/plain", "method not allowed", {{"Allow", "POST"}});
      return;
    }
    auto body = support::parseJson(req.body);
    // An unparsable body, a missing nonce and a malformed one all end as an empty proof, hence one
    // 400 for them.
    std::string proof = body ? bridgeProof(token_, support::text(*body, "nonce")) : "";
    if (proof.empty()) reply(res, 400, Json{{"error", "nonce illisible"}});
    else reply(res, 200, Json{{"proof", proof}});
    return;
  }
  if (req.path == "/api/events" && req.method == "GET") {
    // The token is a query parameter here because a browser's EventSource cannot set request
    // headers.
    if (!tokenEquals(req.param("token"), token_)) {
      reply(res, 401, Json{{"error", "unauthorized"}});
      return;
    }
    res.trust();
    events(res);
    return;
  }
  // The page's own files hold no secret: served without the token.
  if (req.method == "GET") {
    if (auto f = pageFile(req.path)) {
      res.respond(200, f->type, f->body, pageHeaders());
      return;
    }
  }
  res.respond(404, "text/plain", "not found");
}

namespace {

using Op = std::function<void(App&, const Args&, net::Responder&)>;

// Every bound operation: checks its arguments, runs, answers.
const std::map<std::string, Op>& operations() {
  // Arguments are read before the App's method is entered, so a BadArgs means that nothing was
  // run. Quit replies before it calls the App, unlike the others, so that its answer does not
  // depend on a worker that is shutting down.
  static const std::map<std::string, Op> table{
      {"Snapshot", [](App& a, const Args& g, auto& r) { g.count(0); reply(r, 200, ok(a.Snapshot())); }},
      {"Refresh", [](App& a, const Args& g, auto& r) { g.count(0); a.Refresh(); reply(r, 200, ok()); }},
      {"SetExposed", [](App& a, const Args& g, auto& r) { g.count(2); answer(r, a.SetExposed(g.str(0), g.boolean(1))); }},
      {"SetModel", [](App& a, const Args& g, auto& r) { g.count(3); answer(r, a.SetModel(g.str(0), g.str(1), g.boolean(2))); }},
      {"SetDuzerIzeShared", [](App& a, const Args& g, auto& r) { g.count(1); answer(r, a.SetDuzerIzeShared(g.boolean(0))); }},
      {"SetPaused", [](App& a, const Args& g, auto& r) { g.count(1); answer(r, a.SetPaused(g.boolean(0))); }},
      {"Snooze", [](App& a, const Args& g, auto& r) { g.count(2); answer(r, a.Snooze(g.str(0), g.str(1))); }},
      {"SetLang", [](App& a, const Args& g, auto& r) { g.count(1); answer(r, a.SetLang(g.str(0))); }},
      {"SetVisibility", [](App& a, const Args& g, auto& r) { g.count(1); answer(r, a.SetVisibility(g.record<config::Visibility>(0))); }},
      {"SaveSettings", [](App& a, const Args& g, auto& r) { g.count(1); answer(r, a.SaveSettings(g.record<Settings>(0))); }},
      {"StartLink", [](App& a, const Args& g, auto& r) {
         g.count(0);
         auto p = a.StartLink();
         if (p) reply(r, 200, ok(agent::toJson(*p)));
         else reply(r, 422, Json{{"error", p.error().msg}});
       }},
      {"CancelLink", [](App& a, const Args& g, auto& r) { g.count(0); a.CancelLink(); reply(r, 200, ok()); }},
      {"Unlink", [](App& a, const Args& g, auto& r) { g.count(0); answer(r, a.Unlink()); }},
      {"RetryConnect", [](App& a, const Args& g, auto& r) { g.count(0); a.RetryConnect(); reply(r, 200, ok()); }},
      {"AllowAdd", [](App& a, const Args& g, auto& r) {
         g.count(1);
         auto code = a.AllowAdd(g.str(0));
         if (code) reply(r, 200, ok(*code));
         else reply(r, 422, Json{{"error", code.error().msg}});
       }},
      {"AllowRemove", [](App& a, const Args& g, auto& r) { g.count(1); answer(r, a.AllowRemove(g.integer(0))); }},
      {"ClearHistory", [](App& a, const Args& g, auto& r) { g.count(0); answer(r, a.ClearHistory()); }},
      {"Diagnostics", [](App& a, const Args& g, auto& r) { g.count(0); reply(r, 200, ok(a.Diagnostics())); }},
      {"InstallUpdate", [](App& a, const Args& g, auto& r) { g.count(0); answer(r, a.InstallUpdate()); }},
      {"OpenSite", [](App& a, const Args& g, auto& r) { g.count(0); a.OpenSite(); reply(r, 200, ok()); }},
      {"OpenLinkPage", [](App& a, const Args& g, auto& r) { g.count(1); a.OpenLinkPage(g.str(0)); reply(r, 200, ok()); }},
      {"OpenMissingHelp", [](App& a, const Args& g, auto& r) { g.count(1); a.OpenMissingHelp(g.str(0)); reply(r, 200, ok()); }},
      {"OpenOptionHelp", [](App& a, const Args& g, auto& r) { g.count(1); a.OpenOptionHelp(g.str(0)); reply(r, 200, ok()); }},
      {"OpenDuzerIzeLicense", [](App& a, const Args& g, auto& r) { g.count(0); a.OpenDuzerIzeLicense(); reply(r, 200, ok()); }},
      {"Show", [](App& a, const Args& g, auto& r) { g.count(0); a.Show(); reply(r, 200, ok()); }},
      {"Quit", [](App& a, const Args& g, auto& r) { g.count(0); reply(r, 200, ok()); a.Quit(); }},
  };
  return table;
}

}  // namespace

void Bridge::call(const std::string& op, const net::ServerRequest& req, net::Responder& res) {
  auto it = operations().find(op);
  if (it == operations().end()) {
    reply(res, 404, Json{{"error", "opération inconnue : " + op}});
    return;
  }
  // An empty body counts as no arguments, so operations that take none can be called without one.
  auto body = support::parseJson(req.body.empty() ? std::string_view("[]") : std::string_view(req.body));
  if (!body || !body->is_array()) {
    reply(res, 400, Json{{"error", "arguments illisibles"}});
    return;
  }
  try {
    it->second(app_, Args(*body), res);
  } catch (const BadArgs& e) {
    reply(res, 400, Json{{"error", std::string("arguments illisibles : ") + e.what()}});
  }
}

// Holds its request until Stop or a failed write. Only the newest snapshot is kept: if seq_ goes
// from 5 to 8 during a slow write, the client next gets number 8 alone.
void Bridge::events(net::Responder& res) {
  if (!res.startStream(200, "text/event-stream", {{"X-Accel-Buffering", "no"}})) return;
  // The current snapshot at once, then every newer one. The first is published like any
  // other (to every client), so it is numbered and ordered with the publishes around it.
  std::uint64_t sent = 0;
  app_.publish();
  for (;;) {
    std::string next;
    {
      std::unique_lock lk(mu_);
      // The condition is tested before sleeping, so a broadcast made during the previous write is
      // not missed. A timeout leaves next empty, which selects the keep-alive.
      bool woke = cv_.wait_for(lk, std::chrono::seconds(15), [&] { return stopping_ || seq_ != sent; });
      if (stopping_) return;
      if (woke) {
        // Copied under the lock and written after it is released, so a slow client never holds up
        // broadcast. The text goes out on a single data line and must contain no raw line break.
        next = latest_;
        sent = seq_;
      }
    }
    // A comment line keeps idle connections alive and finds dead clients.
    std::string frame = next.empty() ? ": keep-alive\n\n" : "event: snapshot\ndata: " + next + "\n\n";
    if (!res.write(frame)) return;
  }
}

}  // namespace brisvane::app
