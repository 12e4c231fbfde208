/*
 * Runs the hub's jobs inside the agent: startJob checks and admits a job while holding mu_, and a
 * task then runs it, records its end and reports it. The job table has a lock of its own, taken
 * inside mu_ during admission. cancelJob and cancelAll take jobs out of the table before
 * cancelling their tokens, so the task's later finish finds nothing and no ending is sent. After
 * each change in the running jobs, evaluateLocked runs under mu_.
 */
#include <algorithm>
#include <exception>

#include "agent/agent.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"

namespace brisvane::agent {

using support::format;

namespace {

// Runs the runner, turning an escaping exception into the job's failure.
Result<std::string> safeRun(const jobs::Prepared& p, jobs::RunContext& rc) {
  try {
    return p.run(rc);
  } catch (const std::exception& e) {
    support::logf("travail planté : %s", e.what());
    // Not retryable: the same job would be likely to crash a runner again.
    return std::unexpected(jobs::JobError(format("le travail a planté : %s", e.what()), false));
  } catch (...) {
    support::logf("travail planté : exception inconnue");
    return std::unexpected(jobs::JobError("le travail a planté : exception inconnue", false));
  }
}

}  // namespace

Result<> Agent::ClearHistory() {
  auto r = jobs_.clearHistory();
  changed();
  return r;
}

void Agent::progress(std::int64_t id, int pct, const std::string& step) {
  auto kept = jobs_.progress(id, pct, step);
  // The table keeps the highest percent, so 70 followed by 50 is sent as 70; an id no longer
  // running passes its own value through.
  send("progress", protocol::Progress{id, kept.value_or(pct), step});
  changed();
}

void Agent::startJob(const protocol::Job& job) {
  // Announcement, connection and kind are fetched before mu_ is taken, which shortens the locked
  // part.
  protocol::Hello hello = Hello();
  std::vector<std::string> lent;
  for (const auto& c : hello.capabilities)
    if (c.id == job.capability && c.lent) {
      lent = c.models;
      break;
    }
  auto conn = link_.conn();
  const jobs::Kind* kind = findKind(job.capability);
  const std::int64_t id = job.id;

  // Cheap first test without mu_. The result of jobs_.add below is what counts when the same id
  // arrives twice at once.
  if (jobs_.isRunning(id)) {
    // The hub sent a job that runs here already: the running one goes on and reports.
    support::logf("travail %lld déjà en cours : ignoré", static_cast<long long>(id));
    return;
  }
  std::unique_lock lk(mu_);
  std::string refusal;
  if (updates_.updating()) refusal = "mise à jour du client en cours";
  else if (!lending_.ready) refusal = "client pas prêt (" + std::string(toText(lending_.reason)) + ")";
  else if (static_cast<int>(jobs_.running()) >= std::max(cfg_.max_jobs, 1)) refusal = "client occupé";
  else if (!kind || !kind->prepare) refusal = "travail non pris en charge : " + job.capability;
  if (!refusal.empty() || !conn || !started_) {
    // The lock is released before sending, so a slow connection doesn't hold up the rest of the
    // agent.
    lk.unlock();
    if (conn) (void)conn->Send("failed", protocol::Failed{id, refusal, true});
    return;
  }

  // A child of the agent's token with the kind's time limit, or 60 seconds without one; the time
  // spent preparing is included.
  Token tok = ctx_.withTimeout(kind->limit ? kind->limit(cfg_) : std::chrono::seconds(60));
  JobTable::Running rj;
  rj.view.id = id;
  rj.view.capability = job.capability;
  rj.view.by = job.by;
  rj.view.status = JobStatus::Running;
  rj.view.started = opts_.now();
  rj.token = tok;

  auto rc = std::make_shared<jobs::RunContext>();
  rc->tok = tok;
  rc->cfg = cfg_;
  rc->report = report_;
  rc->jobID = id;
  rc->own = job.mine;
  // Held weakly, so a job doesn't prolong the life of a replaced connection; its partial texts are
  // then dropped.
  std::weak_ptr<hubconn::Conn> weakConn = conn;
  auto stream = std::make_shared<jobs::TextStream>(
      [weakConn, id](const std::string& text) {
        if (auto c = weakConn.lock()) (void)c->Send("partial", protocol::Partial{id, text});
      },
      std::chrono::milliseconds(250));
  // Not an owning pointer: the task below captures the stream as well, which keeps it valid for
  // the whole run.
  rc->stream = stream.get();
  rc->progress = [this, id](int pct, const std::string& step) { progress(id, pct, step); };
  // Taken by value, so transfers of this job keep the credentials of its admission.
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
    // The error is kept and returned by the run, so a job that can't be prepared takes the normal
    // path through table, history and report.
    prepared.run = [err](jobs::RunContext&) -> Result<std::string> { return std::unexpected(err); };
  }
  // Known only after prepare; it stays empty when that failed.
  rj.view.model = prepared.model;
  auto admitted = jobs_.add(std::move(rj), cfg_.max_jobs);
  if (admitted != JobTable::Admit::Added) {
    lk.unlock();
    tok.cancel();
    // Only Busy is reported. Answering a duplicate with "failed" would end the running job of the
    // same id in the hub's eyes.
    if (admitted == JobTable::Admit::Busy) {
      (void)conn->Send("failed", protocol::Failed{id, "client occupé", true});
    } else {
      support::logf("travail %lld déjà en cours : ignoré", static_cast<long long>(id));
    }
    return;
  }
  // Done before mu_ is released, so the lending verdict and the running count change together.
  evaluateLocked();
  lk.unlock();
  changed();

  auto self = shared_from_this();
  // Holding self keeps the agent alive until the job is over, which the progress callback needs
  // because it captures a bare this.
  tasks_.spawn([this, self, rc, stream, prepared = std::move(prepared), id, tok] {
    Result<std::string> res = safeRun(prepared, *rc);
    // Sends the remaining partial text ahead of the final report.
    stream->Flush();
    // Takes the job out before mu_ is locked, so the count read there no longer includes it: after
    // the last of two jobs it is 0.
    auto ended = jobs_.finish(id, res, historyMax());
    bool install = false;
    {
      std::lock_guard lk(mu_);
      evaluateLocked();
      // Counted under the core's lock, as InstallUpdate counts: a waiting installation
      // always finds the end of the last job.
      install = updates_.takePendingIfIdle(jobs_.running());
    }
    // False when a cancel took the job out meanwhile; its ending is already recorded.
    if (ended.wasRunning) {
      if (!res) send("failed", protocol::Failed{id, res.error().msg, jobs::Retryable(res.error())});
      else send("done", protocol::Done{id, *res});
    }
    changed();
    tok.cancel();
    // Goes to a separate task, so this job's task can end without waiting for the installation.
    if (install) tasks_.spawn([self] { (void)self->InstallUpdate(); });
  });
}

void Agent::cancelJob(std::int64_t id) {
  // The table entry goes first, which fixes the status as canceled before the runner can notice
  // its token and return an error.
  auto tok = jobs_.cancel(id, historyMax());
  if (!tok) return;
  {
    std::lock_guard lk(mu_);
    evaluateLocked();
  }
  tok->cancel();
  changed();
}

void Agent::cancelAll() {
  auto toks = jobs_.cancelAll(historyMax());
  if (toks.empty()) return;
  {
    std::lock_guard lk(mu_);
    evaluateLocked();
  }
  // By now the jobs are in the history and the lending verdict is up to date; the runners may
  // return in any order.
  for (auto& t : toks) t.cancel();
}

}  // namespace brisvane::agent
