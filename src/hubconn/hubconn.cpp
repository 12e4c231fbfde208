#include "hubconn/hubconn.hpp"

#include <deque>
#include <optional>

#include "net/websocket.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace brisvane::hubconn {

using support::fail;

support::Json toJson(const Status& s) { return support::encodeRecord(s); }

// The outgoing queue of one session and the messages read for it, guarded by the
// connection's mutex.
struct Conn::Outbox {
  std::deque<std::string> queue;  // whole messages, in order
  bool status = false;            // an announcement is wanted as "status"
  std::deque<Result<net::WebSocket::Message>> inbox;  // read, not yet handled
  std::condition_variable cv;
};

Conn::Conn(std::string url, std::string token, Callbacks cb)
    : URL(std::move(url)), token_(std::move(token)), cb_(std::move(cb)) {}
Conn::~Conn() = default;

Status Conn::Current() const {
  std::lock_guard lk(mu_);
  return status_;
}

void Conn::setStatus(Status s) {
  {
    std::lock_guard lk(mu_);
    status_ = s;
  }
  if (cb_.OnStatus) cb_.OnStatus(s);
}

void Conn::Retry() {
  {
    std::lock_guard lk(mu_);
    // A request made before Run starts is dropped; kept, it would cut short the first wait.
    if (!running_) return;
    retry_ = true;
  }
  retryCv_.notify_all();
}

void Conn::Run(const Token& ctx) {
  {
    std::lock_guard lk(mu_);
    running_ = true;
  }
  // The empty locked block makes the notification wait until Run is either asleep or yet to check
  // its condition. Without it, the wake-up could fall between the check and the sleep and be lost,
  // and a cancelled wait could last its full time.
  auto wake = ctx.onCancel([this] {
    { std::lock_guard lk(mu_); }
    retryCv_.notify_all();
  });
  std::chrono::milliseconds delay = kFirstDelay;
  for (;;) {
    if (ctx.cancelled()) return;
    {
      std::lock_guard lk(mu_);
      welcomed_ = false;
    }
    End end = session(ctx);
    if (ctx.cancelled()) return;
    setStatus(Status{end.state, {}, end.error});
    if (end.state == State::Revoked || end.state == State::Outdated) return;
    bool welcomed;
    {
      std::lock_guard lk(mu_);
      welcomed = welcomed_;
    }
    std::chrono::milliseconds wait;
    if (welcomed) {
      wait = kFirstDelay;
      delay = kFirstDelay;
    } else if (end.state == State::Suspended) {
      wait = kSuspendedDelay;
    } else {
      wait = delay;
      // Failed tries in a row wait 2, 4, 8, 16, 32 and then 60 seconds, as the doubled 64 is
      // capped. A suspension leaves delay as it was.
      delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxDelay);
    }
    auto real = cb_.Sleeper ? cb_.Sleeper(wait) : wait;
    std::unique_lock lk(mu_);
    // The condition is checked before sleeping, so a Retry that came during the session ends this
    // wait at once.
    bool retried = retryCv_.wait_for(lk, real, [&] { return retry_ || ctx.cancelled(); });
    if (ctx.cancelled()) return;
    if (retried && retry_) delay = kFirstDelay;
    retry_ = false;
  }
}

Conn::End Conn::session(const Token& ctx) {
  setStatus(Status{State::Connecting, {}, {}});
  net::WebSocket::DialOptions opts;
  opts.headers.emplace_back("Authorization", "Bearer " + token_);
  opts.timeout = kDialTimeout;
  int httpStatus = 0;
  auto dialed = net::WebSocket::Dial(ctx, URL, opts, &httpStatus);
  if (!dialed) {
    if (httpStatus == 401) return {State::Revoked, ""};
    if (httpStatus == 403) return {State::Suspended, ""};
    return {State::Offline, dialed.error().msg};
  }
  std::shared_ptr<net::WebSocket> ws = std::move(*dialed);
  ws->SetReadLimit(kMaxMessage);
  // The queue opens now: whatever is sent from here on waits behind the "hello".
  auto out = std::make_shared<Outbox>();
  {
    std::lock_guard lk(mu_);
    out_ = out;
    lastMsg_.clear();
  }
  // Whatever way the session ends, the socket closes at once and the queue is dropped;
  // cancelling ctx closes the socket too.
  auto closeOnCancel = ctx.onCancel([ws] { ws->Close(); });
  struct Cleanup {
    Conn* c;
    std::shared_ptr<net::WebSocket> ws;
    std::shared_ptr<Outbox> out;
    ~Cleanup() {
      ws->Close();
      std::lock_guard lk(c->mu_);
      if (c->out_ == out) c->out_.reset();
    }
  } cleanup{this, ws, out};

  {
    support::Json hello = announcement();
    {
      std::lock_guard lk(mu_);
      lastMsg_ = support::dumpJson(hello);
    }
    if (auto r = ws->Write(protocol::Encode("hello", hello), kWriteTimeout); !r) return {State::Offline, r.error().msg};
  }

  // This task both reads and writes: the socket reads in the background and hands each
  // message over; what is queued goes out in order, one message at a time.
  auto readNext = [this, ws, out] {
    ws->ReadAsync([this, out](Result<net::WebSocket::Message> m) {
      {
        std::lock_guard lk(mu_);
        out->inbox.push_back(std::move(m));
      }
      out->cv.notify_all();
    });
  };
  readNext();
  for (;;) {
    std::optional<Result<net::WebSocket::Message>> in;
    std::string msg;
    {
      std::unique_lock lk(mu_);
      out->cv.wait(lk, [&] { return !out->inbox.empty() || out->status || !out->queue.empty(); });
      if (!out->inbox.empty()) {
        in = std::move(out->inbox.front());
        out->inbox.pop_front();
      } else if (!out->queue.empty()) {
        msg = std::move(out->queue.front());
        out->queue.pop_front();
      } else {
        out->status = false;
      }
    }
    if (in) {
      if (!*in) {
        if (in->error().msg.find("outdated") != std::string::npos) return {State::Outdated, ""};
        return {State::Offline, in->error().msg};
      }
      if (auto end = handle((*in)->data)) return *end;
      readNext();
      continue;
    }
    if (msg.empty()) msg = statusMessage();
    if (msg.empty()) continue;  // the hub knows this announcement already
    // A failed write ends the session (a write that timed out leaves the stream unusable):
    // the closed socket ends the read, which ends the session.
    if (auto r = ws->Write(msg, kWriteTimeout); !r) {
      support::logf("hub : envoi impossible : %s", r.error().msg.c_str());
      ws->Close();
    }
  }
}

std::optional<Conn::End> Conn::handle(const std::string& data) {
  auto env = protocol::decodeEnvelope(data);
  if (!env) return std::nullopt;
  if (env->type == "welcome") {
    auto w = protocol::decodeLenient<protocol::Welcome>(env->data);
    {
      std::lock_guard lk(mu_);
      welcomed_ = true;
    }
    setStatus(Status{State::Online, w, {}});
  } else if (env->type == "job") {
    auto job = protocol::decode<protocol::Job>(env->data);
    if (job && cb_.OnJob) cb_.OnJob(*job);
  } else if (env->type == "cancel") {
    auto ref = protocol::decode<protocol::JobRef>(env->data);
    if (ref && cb_.OnCancel) cb_.OnCancel(ref->id);
  } else if (env->type == "allow") {
    // The callback must not block the session: the agent reads the list on a task of its own.
    if (cb_.OnAllow) cb_.OnAllow();
  } else if (env->type == "bye") {
    auto bye = protocol::decodeLenient<protocol::Bye>(env->data);
    if (State s{}; fromText(bye.reason, s) && (s == State::Revoked || s == State::Outdated || s == State::Suspended))
      return End{s, ""};
    return End{State::Offline, bye.reason};
  }
  return std::nullopt;
}

support::Json Conn::announcement() {
  protocol::Hello h = cb_.Hello ? cb_.Hello() : protocol::Hello{};
  h.protocol = protocol::kVersion;
  return protocol::toJson(h);
}

// The announcement as "status" when it differs from the last one sent; empty otherwise.
std::string Conn::statusMessage() {
  support::Json data = announcement();
  std::string enc = support::dumpJson(data);
  {
    std::lock_guard lk(mu_);
    bool same = enc == lastMsg_;
    lastMsg_ = enc;
    if (same) return {};
  }
  return protocol::Encode("status", data);
}

// Success means queued, not delivered: messages still waiting when the session ends are dropped
// with its queue.
Result<> Conn::Send(std::string_view type, const support::Json& data) {
  std::string msg = protocol::Encode(type, data);
  std::shared_ptr<Outbox> out;
  {
    std::lock_guard lk(mu_);
    if (!out_) return fail("hors ligne");
    // The shared copy keeps the Outbox alive for the notification below, even if the session lets
    // go of it after the unlock.
    out = out_;
    out->queue.push_back(std::move(msg));
  }
  out->cv.notify_all();
  return {};
}

void Conn::Update() {
  std::shared_ptr<Outbox> out;
  {
    std::lock_guard lk(mu_);
    if (!out_) return;
    out = out_;
    // A flag rather than a queued message, so several calls before the writer's turn give one
    // announcement.
    out->status = true;
  }
  out->cv.notify_all();
}

}  // namespace brisvane::hubconn
