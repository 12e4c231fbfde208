#include "agent/agent.hpp"

#include <algorithm>
#include <exception>

#include "support/json.hpp"
#include "support/log.hpp"

namespace brisvane::agent {

using support::Json;

Json toJson(const Pairing& p) {
  Json j = Json::object();
  j["code"] = p.code;
  j["url"] = p.url;
  j["expires"] = support::formatTime(p.expires);
  support::putOmitEmpty(j, "error", p.error);
  return j;
}

Json toJson(const AllowView& a) {
  Json j = link::toJson(a.list);
  support::putOmitEmpty(j, "error", a.error);
  return j;
}

Json toJson(const View& v) {
  Json j = Json::object();
  j["config"] = config::toJson(v.config);
  support::putOmitEmpty(j, "config_error", v.config_error);
  j["report"] = detect::toJson(v.report);
  j["lending"] = state::toJson(v.lending);
  j["hub"] = hubconn::toJson(v.hub);
  j["linked"] = v.linked;
  if (v.pairing) j["pairing"] = toJson(*v.pairing);
  Json upd = Json::object();
  support::putOmitEmpty(upd, "available", v.update.available);
  support::putOmitEmpty(upd, "state", v.update.state);
  support::putOmitEmpty(upd, "error", v.update.error);
  j["update"] = std::move(upd);
  Json jobs = Json::array();
  for (const auto& jv : v.jobs) jobs.push_back(toJson(jv));
  j["jobs"] = std::move(jobs);
  if (v.allow) j["allow"] = toJson(*v.allow);
  return j;
}

std::shared_ptr<Agent> Agent::New(std::string version, Options opts) {
  return std::shared_ptr<Agent>(new Agent(std::move(version), std::move(opts)));
}

Agent::Agent(std::string version, Options opts) : Version(std::move(version)), opts_(std::move(opts)) {
  kinds_ = jobs::Kinds();
  for (const auto& k : opts_.extraKinds) kinds_.push_back(&k);
  std::stable_sort(kinds_.begin(), kinds_.end(), [](auto* a, auto* b) { return a->order < b->order; });
  auto loaded = config::Load();
  cfg_ = std::move(loaded.cfg);
  if (loaded.err) cfgErr_ = loaded.err->msg;
  history_ = LoadHistory();
  auto max = static_cast<size_t>(std::max(cfg_.history_max, 0));
  if (history_.size() > max) history_.resize(max);
}

Agent::~Agent() {
  std::vector<Token> toCancel;
  {
    std::lock_guard lk(mu_);
    toCancel = {ctx_, connToken_, pairToken_};
    for (auto& [id, j] : jobs_) toCancel.push_back(j.token);
  }
  for (auto& t : toCancel) t.cancel();
  if (loopThread_.joinable()) loopThread_.join();
  tasks_.joinAll();
}

const jobs::Kind* Agent::findKind(std::string_view id) const {
  for (const auto* k : kinds_)
    if (k->id == id) return k;
  return nullptr;
}

Token Agent::parentToken() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

void Agent::Start(const Token& ctx) {
  Token own = ctx.child();
  {
    std::lock_guard lk(mu_);
    if (started_) return;
    started_ = true;
    ctx_ = own;
  }
  loopThread_ = std::thread([this, own] { loop(own); });
  connect();
}

void Agent::Wait() {
  if (loopThread_.joinable()) loopThread_.join();
  tasks_.joinAll();
}

void Agent::loop(Token ctx) {
  auto reg = ctx.onCancel([this] {
    { std::lock_guard lk(wakeMu_); }
    wake_.notify_all();
  });
  auto nextTick = std::chrono::steady_clock::now() + opts_.detectEvery;
  while (!ctx.cancelled()) {
    try {
      detect(ctx);
    } catch (const std::exception& e) {
      support::logf("détection : %s", e.what());
    } catch (...) {
      support::logf("détection : erreur inconnue");
    }
    std::unique_lock lk(wakeMu_);
    wake_.wait_until(lk, nextTick, [&] { return refreshPending_ || ctx.cancelled(); });
    if (ctx.cancelled()) return;
    if (refreshPending_) {
      refreshPending_ = false;
    } else {
      nextTick += opts_.detectEvery;
      auto now = std::chrono::steady_clock::now();
      if (nextTick < now) nextTick = now;
    }
  }
}

void Agent::detect(const Token& ctx) {
  std::string comfy, ollama;
  {
    std::lock_guard lk(mu_);
    comfy = cfg_.comfy_url;
    ollama = cfg_.ollama_url;
  }
  detect::Report rep;
  if (opts_.detect) rep = opts_.detect(ctx, comfy, ollama);
  if (ctx.cancelled()) return;
  {
    std::lock_guard lk(mu_);
    report_ = std::move(rep);
    ++detections_;
    evaluateLocked();
  }
  changed();
}

void Agent::evaluateLocked() {
  lending_ = tracker_.Evaluate(cfg_, report_, support::localTime(opts_.now()), !jobs_.empty());
}

void Agent::changed() {
  std::shared_ptr<hubconn::Conn> conn;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
  }
  if (conn) conn->Update();
  if (OnChange) OnChange();
}

void Agent::Refresh() {
  {
    std::lock_guard lk(wakeMu_);
    refreshPending_ = true;
  }
  wake_.notify_all();
}

std::uint64_t Agent::detections() const {
  std::lock_guard lk(mu_);
  return detections_;
}

View Agent::view() const {
  std::lock_guard lk(mu_);
  View v;
  v.config = cfg_;
  v.config.token.clear();
  v.config_error = cfgErr_;
  v.report = report_;
  v.lending = lending_;
  v.hub = hubStatus_;
  v.linked = cfg_.linked();
  v.pairing = pairing_;
  v.update = upd_;
  v.jobs.reserve(jobs_.size() + history_.size());
  for (const auto& [id, job] : jobs_) v.jobs.push_back(job.view);
  v.jobs.insert(v.jobs.end(), history_.begin(), history_.end());
  if (v.linked) v.allow = allow_;
  return v;
}

Result<> Agent::Change(const std::function<Result<>(config::Config&)>& edit) {
  {
    std::lock_guard lk(mu_);
    config::Config next = cfg_;  // value copy: new map, lists and schedule
    if (auto r = edit(next); !r) return r;
    if (auto r = config::Save(next); !r) return r;
    next.mine_first.reset();
    cfg_ = std::move(next);
    cfgErr_.clear();
    evaluateLocked();
  }
  changed();
  return {};
}

}  // namespace brisvane::agent
