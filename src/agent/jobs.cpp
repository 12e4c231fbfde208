#include <algorithm>
#include <exception>
#include <mutex>

#include "agent/agent.hpp"
#include "config/config.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"

namespace brisvane::agent {

using support::format;

namespace {

std::mutex& historyMu() {
  static std::mutex mu;
  return mu;
}

// Writes the history whole, or deletes the file when it is empty. Errors are dropped.
void saveHistory(const std::vector<JobView>& history) {
  std::lock_guard lk(historyMu());
  auto dir = config::Dir();
  if (!dir) return;
  auto path = *dir / "history.json";
  if (history.empty()) {
    (void)support::removeFile(path);
    return;
  }
  support::Json arr = support::Json::array();
  for (const auto& v : history) arr.push_back(toJson(v));
  if (!support::ensureDir(*dir)) return;
  (void)support::writeFileAtomic(path, support::dumpJson(arr));
}

// Runs the runner, turning an escaping exception into the job's failure.
Result<std::string> safeRun(const jobs::Prepared& p, jobs::RunContext& rc) {
  try {
    return p.run(rc);
  } catch (const std::exception& e) {
    support::logf("travail planté : %s", e.what());
    return std::unexpected(jobs::JobError(format("le travail a planté : %s", e.what()), false));
  } catch (...) {
    support::logf("travail planté : exception inconnue");
    return std::unexpected(jobs::JobError("le travail a planté : exception inconnue", false));
  }
}

}  // namespace

void Agent::remember(JobView v) {
  history_.insert(history_.begin(), std::move(v));
  auto max = static_cast<size_t>(std::max(cfg_.history_max, 0));
  if (history_.size() > max) history_.resize(max);
  saveHistory(history_);
}

Result<> Agent::ClearHistory() {
  {
    std::lock_guard lk(mu_);
    history_.clear();
  }
  changed();
  std::lock_guard lk(historyMu());
  auto dir = config::Dir();
  if (!dir) return std::unexpected(dir.error());
  return support::removeFile(*dir / "history.json");
}

void Agent::progress(std::int64_t id, int pct, const std::string& step) {
  std::shared_ptr<hubconn::Conn> conn;
  int kept = pct;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it != jobs_.end()) {
      it->second.view.pct = std::max(it->second.view.pct, pct);
      it->second.view.step = step;
      kept = it->second.view.pct;
    }
    conn = conn_;
  }
  if (conn) (void)conn->Send("progress", protocol::Progress{id, kept, step});
  changed();
}

void Agent::startJob(const protocol::Job& job) {
  protocol::Hello hello = Hello();
  std::vector<std::string> lent;
  for (const auto& c : hello.capabilities)
    if (c.id == job.capability && c.lent) {
      lent = c.models;
      break;
    }

  std::unique_lock lk(mu_);
  std::shared_ptr<hubconn::Conn> conn = conn_;
  std::string refusal;
  const jobs::Kind* kind = findKind(job.capability);
  if (updating_) refusal = "mise à jour du client en cours";
  else if (!lending_.ready) refusal = "client pas prêt (" + lending_.reason + ")";
  else if (static_cast<int>(jobs_.size()) >= std::max(cfg_.max_jobs, 1)) refusal = "client occupé";
  else if (!kind || !kind->prepare) refusal = "travail non pris en charge : " + job.capability;
  if (!refusal.empty() || !conn || !started_) {
    lk.unlock();
    if (conn) (void)conn->Send("failed", protocol::Failed{job.id, refusal, true});
    return;
  }

  Token tok = ctx_.withTimeout(kind->limit ? kind->limit(cfg_) : std::chrono::seconds(60));
  RunningJob rj;
  rj.view.id = job.id;
  rj.view.capability = job.capability;
  rj.view.by = job.by;
  rj.view.status = "running";
  rj.view.started = opts_.now();
  rj.token = tok;

  auto rc = std::make_shared<jobs::RunContext>();
  rc->tok = tok;
  rc->cfg = cfg_;
  rc->report = report_;
  rc->jobID = job.id;
  rc->own = job.mine;
  std::weak_ptr<hubconn::Conn> weakConn = conn;
  const std::int64_t id = job.id;
  auto stream = std::make_shared<jobs::TextStream>(
      [weakConn, id](const std::string& text) {
        if (auto c = weakConn.lock()) (void)c->Send("partial", protocol::Partial{id, text});
      },
      std::chrono::milliseconds(250));
  rc->stream = stream.get();
  rc->progress = [this, id](int pct, const std::string& step) { progress(id, pct, step); };
  const std::string server = cfg_.server_url, token = cfg_.token;
  rc->download = [tok, server, token](const std::string& path, std::size_t largest) {
    return link::Download(tok, support::trimSlashes(server) + path, token, largest);
  };
  rc->upload = [tok, server, token, id](const jobs::Upload& u) {
    return link::Upload(tok, server, token, id, u.contentType, u.data, u.thumb, u.thumbType, u.meta);
  };

  jobs::Prepared prepared;
  auto prep = kind->prepare(jobs::Intake{cfg_, report_, lent, hello.capabilities, job, job.mine});
  if (prep) {
    prepared = std::move(*prep);
  } else {
    Error err = prep.error();
    prepared.run = [err](jobs::RunContext&) -> Result<std::string> { return std::unexpected(err); };
  }
  rj.view.model = prepared.model;
  jobs_[job.id] = rj;
  lending_ = tracker_.Evaluate(cfg_, report_, support::localTime(opts_.now()), true);
  lk.unlock();
  changed();

  auto self = shared_from_this();
  tasks_.spawn([this, self, rc, stream, prepared = std::move(prepared), id, tok] {
    Result<std::string> res = safeRun(prepared, *rc);
    stream->Flush();
    std::shared_ptr<hubconn::Conn> conn;
    bool wasRunning = false;
    {
      std::lock_guard lk(mu_);
      auto it = jobs_.find(id);
      JobView v;
      if (it != jobs_.end()) {
        wasRunning = true;
        v = it->second.view;
        jobs_.erase(it);
      } else {
        v.id = id;
        v.status = "canceled";
      }
      // A cancelled job's view was taken out with it; keep what is known.
      v.finished = opts_.now();
      v.step.clear();
      if (!wasRunning) {
        v.status = "canceled";
      } else if (!res) {
        v.status = "failed";
        v.error = res.error().msg;
      } else {
        v.status = "done";
        v.pct = 100;
      }
      if (wasRunning) remember(v);
      evaluateLocked();
      conn = conn_;
    }
    if (wasRunning && conn) {
      if (!res) (void)conn->Send("failed", protocol::Failed{id, res.error().msg, jobs::Retryable(res.error())});
      else (void)conn->Send("done", protocol::Done{id, *res});
    }
    changed();
    tok.cancel();
  });
}

void Agent::cancelJob(std::int64_t id) {
  std::optional<RunningJob> job;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    job = std::move(it->second);
    jobs_.erase(it);
    // The run ends as "canceled" and reports nothing; its view goes to the history now.
    JobView v = job->view;
    v.status = "canceled";
    v.step.clear();
    v.finished = opts_.now();
    remember(v);
    evaluateLocked();
  }
  job->token.cancel();
  changed();
}

void Agent::cancelAll() {
  std::map<std::int64_t, RunningJob> all;
  {
    std::lock_guard lk(mu_);
    all.swap(jobs_);
    for (auto& [id, j] : all) {
      JobView v = j.view;
      v.status = "canceled";
      v.step.clear();
      v.finished = opts_.now();
      remember(v);
    }
    if (!all.empty()) evaluateLocked();
  }
  for (auto& [id, j] : all) j.token.cancel();
}

}  // namespace brisvane::agent
