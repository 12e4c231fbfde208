#include "agent/agent.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "support/json.hpp"
#include "support/log.hpp"

namespace brisvane::agent {

using support::Json;

Json toJson(const Pairing& p) { return support::encodeRecord(p); }
Json toJson(const AllowView& a) { return support::encodeRecord(a); }
Json toJson(const View& v) { return support::encodeRecord(v); }

std::shared_ptr<Agent> Agent::New(std::string version, Options opts, Callbacks cb) {
  return std::shared_ptr<Agent>(new Agent(std::move(version), std::move(opts), std::move(cb)));
}

Agent::Agent(std::string version, Options opts, Callbacks cb)
    : Version(std::move(version)), opts_(std::move(opts)), cb_(std::move(cb)), jobs_(opts_.now) {
  kinds_ = jobs::Kinds();
  for (const auto& k : opts_.extraKinds) kinds_.push_back(&k);
  std::stable_sort(kinds_.begin(), kinds_.end(), [](auto* a, auto* b) { return a->order < b->order; });
  auto loaded = config::Load();
  cfg_ = std::move(loaded.cfg);
  if (loaded.err) cfgErr_ = loaded.err->msg;
  jobs_.loadHistory(cfg_.history_max);
}

Agent::~Agent() {
  std::vector<Token> toCancel = link_.tokens();
  {
    std::lock_guard lk(mu_);
    toCancel.push_back(ctx_);
  }
  for (auto& t : jobs_.tokens()) toCancel.push_back(t);
  for (auto& t : toCancel) t.cancel();
  if (loopThread_.joinable()) {
    if (loopThread_.get_id() == std::this_thread::get_id()) loopThread_.detach();
    else loopThread_.join();
  }
  pool_.close();
  tasks_.joinAll();
}

const jobs::Kind* Agent::findKind(std::string_view id) const {
  for (const auto* k : kinds_)
    if (k->id == id) return k;
  return nullptr;
}

Agent::Site Agent::site() const {
  std::lock_guard lk(mu_);
  return Site{cfg_.server_url, cfg_.token, ctx_};
}

int Agent::historyMax() const {
  std::lock_guard lk(mu_);
  return cfg_.history_max;
}

void Agent::spawnShort(std::function<void()> fn) {
  if (!pool_.post(std::move(fn))) support::logf("tâche courte abandonnée : file pleine");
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
  pool_.waitIdle();
  tasks_.joinAll();
}

void Agent::loop(Token ctx) {
  auto reg = ctx.onCancel([this] {
    { std::lock_guard lk(wakeMu_); }
    wake_.notify_all();
  });
  const auto start = std::chrono::steady_clock::now();
  auto nextTick = start + opts_.detectEvery;
  auto nextCheck = start + opts_.firstUpdateCheck;
  bool detectNow = true;
  while (!ctx.cancelled()) {
    if (detectNow) {
      try {
        detect(ctx);
      } catch (const std::exception& e) {
        support::logf("détection : %s", e.what());
      } catch (...) {
        support::logf("détection : erreur inconnue");
      }
    }
    if (std::chrono::steady_clock::now() >= nextCheck) {
      nextCheck = std::chrono::steady_clock::now() + opts_.updateEvery;
      startCheck("");
    }
    std::unique_lock lk(wakeMu_);
    wake_.wait_until(lk, std::min(nextTick, nextCheck), [&] { return refreshPending_ || ctx.cancelled(); });
    if (ctx.cancelled()) return;
    auto now = std::chrono::steady_clock::now();
    if (refreshPending_) {
      refreshPending_ = false;
      detectNow = true;
    } else if (now >= nextTick) {
      nextTick += opts_.detectEvery;
      if (nextTick < now) nextTick = now;
      detectNow = true;
    } else {
      detectNow = false;  // woken for the update check only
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
    evaluateLocked(true);
  }
  changed();
}

void Agent::evaluateLocked(bool fresh) {
  lending_ = tracker_.Evaluate(cfg_, report_, support::localTime(opts_.now()), jobs_.running() > 0, fresh);
}

void Agent::changed() {
  if (auto conn = link_.conn()) conn->Update();  // never waits: the connection's writer sends it
  if (cb_.OnChange) cb_.OnChange();
}

void Agent::send(std::string_view type, const support::Json& data) {
  if (auto conn = link_.conn()) (void)conn->Send(type, data);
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
  View v;
  {
    std::lock_guard lk(mu_);
    v.config = cfg_;
    v.config_error = cfgErr_;
    v.report = report_;
    v.lending = lending_;
  }
  v.linked = v.config.linked();
  v.config.token.clear();
  if (v.linked) v.allow = link_.allow();
  v.hub = link_.hubStatus();
  v.pairing = link_.pairing();
  v.update = updates_.status();
  v.jobs = jobs_.views();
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
