#include "hubconn/hubconn.hpp"

#include "net/websocket.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace brisvane::hubconn {

using support::fail;

support::Json toJson(const Status& s) {
  support::Json j = support::Json::object();
  j["state"] = s.state;
  j["welcome"] = protocol::toJson(s.welcome);
  support::putOmitEmpty(j, "error", s.error);
  return j;
}

Conn::Conn(std::string url, std::string token) : URL(std::move(url)), token_(std::move(token)) {}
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
  if (OnStatus) OnStatus(s);
}

void Conn::Retry() {
  {
    std::lock_guard lk(mu_);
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
    if (end.state == "revoked" || end.state == "outdated") return;
    bool welcomed;
    {
      std::lock_guard lk(mu_);
      welcomed = welcomed_;
    }
    std::chrono::milliseconds wait;
    if (welcomed) {
      wait = kFirstDelay;
      delay = kFirstDelay;
    } else if (end.state == "suspended") {
      wait = kSuspendedDelay;
    } else {
      wait = delay;
      delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxDelay);
    }
    auto real = Sleeper ? Sleeper(wait) : wait;
    std::unique_lock lk(mu_);
    bool retried = retryCv_.wait_for(lk, real, [&] { return retry_ || ctx.cancelled(); });
    if (ctx.cancelled()) return;
    if (retried && retry_) delay = kFirstDelay;
    retry_ = false;
  }
}

Conn::End Conn::session(const Token& ctx) {
  setStatus(Status{"connecting", {}, {}});
  net::WebSocket::DialOptions opts;
  opts.headers.emplace_back("Authorization", "Bearer " + token_);
  opts.timeout = kDialTimeout;
  int httpStatus = 0;
  auto dialed = net::WebSocket::Dial(ctx, URL, opts, &httpStatus);
  if (!dialed) {
    if (httpStatus == 401) return {"revoked", ""};
    if (httpStatus == 403) return {"suspended", ""};
    return {"offline", dialed.error().msg};
  }
  std::shared_ptr<net::WebSocket> ws = std::move(*dialed);
  ws->SetReadLimit(kMaxMessage);
  {
    std::lock_guard lk(mu_);
    ws_ = ws;
    lastMsg_.clear();
  }
  // Whatever way the session ends, the socket closes at once; cancelling ctx closes it too.
  auto closeOnCancel = ctx.onCancel([ws] { ws->Close(); });
  struct Cleanup {
    Conn* c;
    std::shared_ptr<net::WebSocket> ws;
    ~Cleanup() {
      ws->Close();
      std::lock_guard lk(c->mu_);
      if (c->ws_ == ws) c->ws_.reset();
    }
  } cleanup{this, ws};

  if (auto r = announce("hello", true); !r) return {"offline", r.error().msg};

  for (;;) {
    auto msg = ws->Read();
    if (!msg) {
      if (msg.error().msg.find("outdated") != std::string::npos) return {"outdated", ""};
      return {"offline", msg.error().msg};
    }
    auto env = protocol::decodeEnvelope(msg->data);
    if (!env) continue;
    if (env->type == "welcome") {
      auto w = protocol::decodeLenient<protocol::Welcome>(env->data);
      {
        std::lock_guard lk(mu_);
        welcomed_ = true;
      }
      setStatus(Status{"online", w, {}});
    } else if (env->type == "job") {
      auto job = protocol::decode<protocol::Job>(env->data);
      if (job && OnJob) OnJob(*job);
    } else if (env->type == "cancel") {
      auto ref = protocol::decode<protocol::JobRef>(env->data);
      if (ref && OnCancel) OnCancel(ref->id);
    } else if (env->type == "allow") {
      // The callback must not block the reading task: the agent reads the list on a task of its own.
      if (OnAllow) OnAllow();
    } else if (env->type == "bye") {
      auto bye = protocol::decodeLenient<protocol::Bye>(env->data);
      if (bye.reason == "revoked" || bye.reason == "outdated" || bye.reason == "suspended") return {bye.reason, ""};
      return {"offline", bye.reason};
    }
  }
}

Result<> Conn::write(const std::string& msg) {
  std::shared_ptr<net::WebSocket> ws;
  {
    std::lock_guard lk(mu_);
    ws = ws_;
  }
  if (!ws) return fail("hors ligne");
  return ws->Write(msg, kWriteTimeout);
}

Result<> Conn::announce(const std::string& type, bool forced) {
  if (!Hello) return {};
  protocol::Hello h = Hello();
  h.protocol = protocol::kVersion;
  support::Json data = protocol::toJson(h);
  std::string enc = support::dumpJson(data);
  {
    std::lock_guard lk(mu_);
    if (!ws_) return fail("hors ligne");
    bool same = enc == lastMsg_;
    lastMsg_ = enc;
    if (!forced && same) return {};
  }
  return write(protocol::Encode(type, data));
}

Result<> Conn::Send(std::string_view type, const support::Json& data) { return write(protocol::Encode(type, data)); }

void Conn::Update() { (void)announce("status", false); }

}  // namespace brisvane::hubconn
