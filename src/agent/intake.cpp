/*
 * Takes a hub job from admission to its final report. start gathers the announcement, the
 * connection and the refused-word verdict first; admitLocked then decides and fills the job table
 * under the core's lock, and a spawned task calls run. An ending enters the job table before it is
 * reported, and whoever takes the job out of the table settles it, so a job stopped early isn't
 * reported again when its runner returns. Endings are followed by a new evaluation of the lending
 * verdict, since the number of running jobs has changed.
 */
#include "agent/intake.hpp"

#include <algorithm>
#include <exception>

#include "link/link.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/os.hpp"
#include "support/strings.hpp"
#include "words/words.hpp"

namespace brisvane::agent {

using support::format;
using support::Result;
using support::Token;

namespace {

// Runs the runner, turning an escaping exception into the job's failure.
Result<std::string> safeRun(const jobs::Prepared& p, jobs::RunContext& rc) {
  try {
    return p.run(rc);
  } catch (const std::exception& e) {
    support::logf("travail planté : %s", e.what());
    // The false marks a crash as not worth a retry, unlike the refusals sent by start, which carry
    // true.
    return std::unexpected(jobs::JobError(format("le travail a planté : %s", e.what()), false));
  } catch (...) {
    support::logf("travail planté : exception inconnue");
    return std::unexpected(jobs::JobError("le travail a planté : exception inconnue", false));
  }
}

void logDuplicate(std::int64_t id) {
  support::logf("travail %lld déjà en cours : ignoré", static_cast<long long>(id));
}

}  // namespace

const jobs::Kind* JobIntake::find(std::string_view id) const {
  for (const auto* k : setup_.kinds)
    if (k->id == id) return k;
  return nullptr;
}

int JobIntake::historyMax() const {
  // Takes the core's lock for the read, so callers fetch the limit before entering a locked
  // section of their own.
  return core_.locked([](const Core::State& st) { return st.cfg.history_max; });
}

Result<> JobIntake::clearHistory() {
  auto r = jobs_.clearHistory();
  core_.changed();
  return r;
}

void JobIntake::progress(std::int64_t id, int pct, const std::string& step) {
  auto kept = jobs_.progress(id, pct, step);
  // Sends the percent the table kept, so the hub never sees a running job go backwards: after 40,
  // a report of 30 goes out as 40 with the new step. For a job no longer in the table the raw
  // value is sent.
  send("progress", protocol::Progress{id, kept.value_or(pct), step});
  core_.changed();
}

void JobIntake::start(const protocol::Job& job) {
  protocol::Hello hello = setup_.hello();
  auto conn = setup_.conn();
  // An early exit only. Two deliveries of the same id can both pass it; jobs_.add settles that
  // case later.
  if (jobs_.isRunning(job.id)) {
    // The hub sent a job that runs here already: the running one goes on and reports.
    logDuplicate(job.id);
    return;
  }
  // Outside the lock: decoding the parameters and folding their words takes its time.
  const bool refused = refusedWords(job);
  Outcome out = core_.locked([&](Core::State& st) { return admitLocked(st, job, hello, conn, refused); });
  if (!out.job) {
    // A duplicate isn't reported as failed, because the hub would take that as the end of the job
    // still running under this id.
    if (conn && out.admit != JobTable::Admit::Duplicate) (void)conn->Send("failed", protocol::Failed{job.id, out.refusal, true});
    if (out.admit == JobTable::Admit::Duplicate) logDuplicate(job.id);
    return;
  }
  core_.changed();
  // The task is a std::function, which must be copyable, so the admitted job sits behind a shared
  // pointer. Moving it into run's parameter lets its buffers go before the memory is handed back.
  auto admitted = std::make_shared<Admitted>(std::move(*out.job));
  setup_.spawn([this, id = job.id, admitted] {
    run(id, std::move(*admitted));
    support::os::returnFreeMemory();  // the job's buffers are gone: the worker at rest keeps none
  });
}

std::string JobIntake::refusalLocked(const Core::State& st, const jobs::Kind* kind, const protocol::Job& job) const {
  // The first matching reason wins. The kind is tested last, and an empty result therefore
  // guarantees a kind with a prepare function, which admitLocked relies on when it dereferences
  // the pointer.
  if (setup_.updating()) return "mise à jour du client en cours";
  if (!st.lending.ready) return "client pas prêt (" + std::string(toText(st.lending.reason)) + ")";
  // A limit of 0 or less counts as 1: with max_jobs 0, one job runs and a second is refused as
  // busy.
  if (static_cast<int>(jobs_.running()) >= std::max(st.cfg.max_jobs, 1)) return "client occupé";
  if (!kind || !kind->prepare) return "travail non pris en charge : " + job.capability;
  return {};
}

JobIntake::Outcome JobIntake::admitLocked(Core::State& st, const protocol::Job& job, const protocol::Hello& hello,
                                          const std::shared_ptr<hubconn::Conn>& conn, bool refused) {
  const jobs::Kind* kind = find(job.capability);
  Outcome out;
  out.refusal = refusalLocked(st, kind, job);
  // The outcome keeps its default admit value, Busy, so start treats this as a refusal and not as
  // a duplicate.
  if (!out.refusal.empty() || !conn || !st.started) return out;

  Admitted a;
  // The deadline runs from admission, so preparation counts against it. A kind without a limit of
  // its own gets 60 seconds.
  a.tok = st.ctx.withTimeout(kind->limit ? kind->limit(st.cfg) : std::chrono::seconds(60));
  // Partial texts belong to the connection that brought the job. The stream doesn't keep it alive,
  // and once it is gone the texts are dropped, while progress and the ending go through the
  // current connection.
  std::weak_ptr<hubconn::Conn> weakConn = conn;
  const std::int64_t id = job.id;
  a.stream = std::make_shared<jobs::TextStream>(
      [weakConn, id](const std::string& text) {
        if (auto c = weakConn.lock()) (void)c->Send("partial", protocol::Partial{id, text});
      },
      std::chrono::milliseconds(250));
  a.rc = contextLocked(st, job, a.tok, a.stream.get());
  a.prepared = prepareLocked(st, *kind, job, hello, refused);

  JobTable::Running rj;
  rj.view.id = id;
  rj.view.capability = job.capability;
  rj.view.model = a.prepared.model;
  rj.view.by = job.by;
  rj.view.started = core_.now();
  rj.token = a.tok;
  // The deciding check for both duplicates and the job limit, made in one step under the table's
  // lock.
  out.admit = jobs_.add(std::move(rj), st.cfg.max_jobs);
  if (out.admit != JobTable::Admit::Added) {
    // The token was made for a job that won't run, so it is ended here.
    a.tok.cancel();
    out.refusal = "client occupé";
    return out;
  }
  // Still under the same lock, so the lending verdict already counts the new job when others can
  // read it.
  core_.evaluateLocked();
  out.job = std::move(a);
  return out;
}

std::shared_ptr<jobs::RunContext> JobIntake::contextLocked(const Core::State& st, const protocol::Job& job,
                                                           const Token& tok, jobs::TextStream* stream) {
  auto rc = std::make_shared<jobs::RunContext>();
  const std::int64_t id = job.id;
  rc->tok = tok;
  rc->cfg = st.cfg;
  rc->report = st.report;
  rc->jobID = id;
  rc->own = job.mine;
  // A bare pointer: the Admitted record owns the stream and must outlive the runner's use of it.
  rc->stream = stream;
  rc->progress = [this, id](int pct, const std::string& step) { progress(id, pct, step); };
  // Copies, so that a running job goes on using the server and token it was admitted with even if
  // the configuration changes.
  const std::string server = st.cfg.server_url, token = st.cfg.token;
  rc->download = [tok, server, token](const std::string& path, std::size_t largest) {
    return link::Download(tok, support::trimSlashes(server) + path, token, largest);
  };
  rc->upload = [tok, server, token, id](const jobs::Upload& u) {
    return link::Upload(tok, server, token, id, u.contentType, u.data, u.thumb, u.thumbType, u.meta);
  };
  return rc;
}

bool JobIntake::refusedWords(const protocol::Job& job) const {
  const jobs::Kind* kind = find(job.capability);
  if (!kind || !kind->texts) return false;
  // The list is copied out, leaving the matching itself to run without the core's lock.
  const auto entries = core_.locked([](const Core::State& st) { return st.cfg.refused_words; });
  return !entries.empty() && words::Refused(entries).Matches(kind->texts(job.params));
}

jobs::Prepared JobIntake::prepareLocked(const Core::State& st, const jobs::Kind& kind, const protocol::Job& job,
                                        const protocol::Hello& hello, bool refused) {
  // Before the parameters are checked: the run fails at once, downloads nothing, and neither
  // the view (no model: a name may hold the word) nor the log tells anything of the texts.
  if (refused) {
    jobs::Prepared refused;
    refused.run = [](jobs::RunContext&) -> Result<std::string> {
      return std::unexpected(jobs::JobError(std::string(kRefusedMessage), true));
    };
    return refused;
  }
  // Stays empty when the announcement doesn't lend this capability; prepare then gets no lent
  // models.
  std::vector<std::string> lent;
  for (const auto& c : hello.capabilities)
    if (c.id == job.capability && c.lent) {
      lent = c.models;
      break;
    }
  auto prep = kind.prepare(jobs::Intake{st.cfg, st.report, lent, hello.capabilities, job, job.mine});
  if (prep) return std::move(*prep);
  // A failed preparation still yields an admitted job whose run returns the error at once. It thus
  // appears in the history and is reported by run with the error's own retry verdict.
  jobs::Prepared failed;
  failed.run = [err = prep.error()](jobs::RunContext&) -> Result<std::string> { return std::unexpected(err); };
  return failed;
}

void JobIntake::run(std::int64_t id, Admitted a) {
  Result<std::string> res = safeRun(a.prepared, *a.rc);
  // Text still buffered goes out before "done" or "failed" closes the job for the hub.
  a.stream->Flush();
  // Must come before the count below: with one job left and an update waiting, updateDue then
  // receives 0 and not 1.
  auto ended = jobs_.finish(id, res, historyMax());
  // Counted under the core's lock, as an update counts: a waiting installation always finds
  // the end of the last job.
  bool install = core_.locked([&](Core::State&) {
    core_.evaluateLocked();
    return setup_.updateDue(jobs_.running());
  });
  if (ended.wasRunning) {
    if (!res) send("failed", protocol::Failed{id, res.error().msg, jobs::Retryable(res.error())});
    else send("done", protocol::Done{id, *res});
  }
  core_.changed();
  a.tok.cancel();
  if (install) setup_.startUpdate();
}

void JobIntake::cancel(std::int64_t id) {
  // Out of the table first, token second. Were the token cancelled first, the runner could return
  // and have finish record the job as failed instead of canceled.
  auto tok = jobs_.cancel(id, historyMax());
  if (!tok) return;
  core_.evaluate();
  tok->cancel();
  core_.changed();
}

void JobIntake::cancelAll() {
  auto toks = jobs_.cancelAll(historyMax());
  if (toks.empty()) return;
  core_.evaluate();
  for (auto& t : toks) t.cancel();
}

}  // namespace brisvane::agent

namespace brisvane::agent {

void JobIntake::stopAll(const std::string& message) {
  auto stopped = jobs_.failAll(message, historyMax());
  if (stopped.empty()) return;
  core_.evaluate();
  for (auto& [id, tok] : stopped) {
    // Reported from here because run finds these jobs gone from the table and sends nothing for
    // them.
    send("failed", protocol::Failed{id, message, true});
    tok.cancel();
  }
  core_.changed();
}

}  // namespace brisvane::agent
