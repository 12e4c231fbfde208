/*
 * Moves jobs from the running map into a newest-first history and puts that history on disk. Each
 * ending or clearing takes a rising sequence number under the table's mu_; once that lock is free,
 * the snapshot goes to the writer, which lets the highest number win, and ended jobs are added to
 * the daily totals. File work therefore doesn't block callers that only read the table or report
 * progress. The first caller to take a job out decides its status, and later ones find nothing.
 */
#include "agent/jobtable.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace brisvane::agent {

namespace {

// Every agent of the process writes the same file: one write at a time.
std::mutex& fileMu() {
  // A function-local static is built on first use, and the language makes that safe across
  // threads.
  static std::mutex mu;
  return mu;
}

support::Result<> writeHistory(const std::vector<JobView>& history) {
  std::lock_guard lk(fileMu());
  auto dir = config::Dir();
  if (!dir) return std::unexpected(dir.error());
  auto path = *dir / "history.json";
  // Comes before the directory is created, so an empty history doesn't create one.
  if (history.empty()) return support::removeFile(path);
  support::Json arr = support::Json::array();
  for (const auto& v : history) arr.push_back(toJson(v));
  if (auto r = support::ensurePrivateDir(*dir); !r) return r;
  return support::writeFileAtomic(path, support::dumpJson(arr));
}

void cut(std::vector<JobView>& history, int historyMax) {
  // A negative limit counts as 0 and empties the list. New entries stand at the front, so the cut
  // drops the oldest.
  auto max = static_cast<std::size_t>(std::max(historyMax, 0));
  if (history.size() > max) history.resize(max);
}

}  // namespace

void HistoryWriter::save(std::uint64_t seq, std::vector<JobView> history) {
  std::unique_lock lk(mu_);
  if (seq <= queued_) return;  // a newer state is already on its way
  pending_ = std::move(history);
  queued_ = seq;
  // The active writer's loop will find the pending state, so this caller can leave at once.
  if (writing_) return;
  writing_ = true;
  // Several states may arrive during one write, and only the last is kept. If 6 and 7 arrive while
  // 5 is written, 7 replaces 6 and written_ goes from 5 to 7.
  while (pending_) {
    auto state = std::move(*pending_);
    pending_.reset();
    // Read together with the state, before unlocking: queued_ may rise during the write, and
    // written_ must not claim a state that isn't on disk yet.
    auto upto = queued_;
    lk.unlock();
    auto r = writeHistory(state);
    lk.lock();
    written_ = upto;
    last_ = r;
    cv_.notify_all();
  }
  writing_ = false;
}

support::Result<> HistoryWriter::wait(std::uint64_t seq) {
  std::unique_lock lk(mu_);
  // Compares with "at least", because a number may be skipped: a caller waiting for 6 is released
  // by the write of 7.
  cv_.wait(lk, [&] { return written_ >= seq; });
  return last_;
}

void JobTable::loadHistory(int historyMax) {
  daily_.load();
  // The file is read and cut before mu_ is taken; the result then replaces the list in memory.
  auto h = LoadHistory();
  cut(h, historyMax);
  std::lock_guard lk(mu_);
  history_ = std::move(h);
}

JobTable::Admit JobTable::add(Running job, int maxJobs) {
  std::lock_guard lk(mu_);
  // Tested before the limit, so a repeated id is called a duplicate even when the table is full.
  if (running_.contains(job.view.id)) return Admit::Duplicate;
  if (static_cast<int>(running_.size()) >= std::max(maxJobs, 1)) return Admit::Busy;
  auto id = job.view.id;
  running_.emplace(id, std::move(job));
  return Admit::Added;
}

std::size_t JobTable::running() const {
  std::lock_guard lk(mu_);
  return running_.size();
}

bool JobTable::isRunning(std::int64_t id) const {
  std::lock_guard lk(mu_);
  return running_.contains(id);
}

std::optional<int> JobTable::progress(std::int64_t id, int pct, const std::string& step) {
  std::lock_guard lk(mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return std::nullopt;
  auto& v = it->second.view;
  // The percent only rises, while the step is replaced even when the percent is lower.
  v.pct = std::max(v.pct, pct);
  v.step = step;
  return v.pct;
}

JobView JobTable::endedLocked(JobView v, JobStatus status) {
  v.status = status;
  v.step.clear();
  v.finished = now_();
  return v;
}

JobTable::Remembered JobTable::rememberLocked(std::vector<JobView> ended, int historyMax) {
  // The whole batch goes in front, and the snapshot is copied under the same lock that raises
  // seq_, so a higher number always means a later history. The ended jobs are returned apart from
  // it, uncut: with a limit of 0 they still reach the daily totals.
  history_.insert(history_.begin(), ended.begin(), ended.end());
  cut(history_, historyMax);
  return {++seq_, history_, std::move(ended)};
}

void JobTable::store(Remembered r) {
  // save may write the file itself, which is why mu_ must not be held here.
  writer_.save(r.seq, std::move(r.history));
  for (const JobView& v : r.ended) daily_.add(v.capability, v.started, v.finished.value_or(v.started));
}

JobTable::Ended JobTable::finish(std::int64_t id, const support::Result<std::string>& res, int historyMax) {
  Remembered save;
  Ended out;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return Ended{false, running_.size()};  // cancelled: already in the history
    JobView v = endedLocked(it->second.view, res ? JobStatus::Done : JobStatus::Failed);
    // Success fills the bar to 100; a failure keeps the last percent, such as 40, beside its
    // error.
    if (res) v.pct = 100;
    else v.error = res.error().msg;
    running_.erase(it);
    out = Ended{true, running_.size()};
    save = rememberLocked({std::move(v)}, historyMax);
  }
  store(std::move(save));
  return out;
}

std::optional<support::Token> JobTable::cancel(std::int64_t id, int historyMax) {
  Remembered save;
  support::Token tok;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return std::nullopt;
    // Copied before the erase, which destroys the entry. The caller cancels it after the table has
    // recorded the ending.
    tok = it->second.token;
    JobView v = endedLocked(it->second.view, JobStatus::Canceled);
    running_.erase(it);
    save = rememberLocked({std::move(v)}, historyMax);
  }
  store(std::move(save));
  return tok;
}

std::vector<support::Token> JobTable::cancelAll(int historyMax) {
  std::vector<support::Token> toks;
  for (auto& [id, tok] : endAll(JobStatus::Canceled, "", historyMax)) toks.push_back(std::move(tok));
  return toks;
}

std::vector<std::pair<std::int64_t, support::Token>> JobTable::failAll(const std::string& message, int historyMax) {
  return endAll(JobStatus::Failed, message, historyMax);
}

std::vector<std::pair<std::int64_t, support::Token>> JobTable::endAll(JobStatus status, const std::string& error,
                                                                      int historyMax) {
  Remembered save;
  std::vector<std::pair<std::int64_t, support::Token>> out;
  {
    std::lock_guard lk(mu_);
    // Nothing ended, so no sequence number is used and no file is written.
    if (running_.empty()) return out;
    std::vector<JobView> ended;
    for (auto& [id, j] : running_) {
      out.emplace_back(id, j.token);
      JobView v = endedLocked(j.view, status);
      if (!error.empty()) v.error = error;
      ended.push_back(std::move(v));
    }
    running_.clear();
    // One snapshot covers the whole batch, so stopping five jobs asks for one save and not five.
    save = rememberLocked(std::move(ended), historyMax);
  }
  store(std::move(save));
  return out;
}

support::Result<> JobTable::clearHistory() {
  std::uint64_t seq;
  {
    std::lock_guard lk(mu_);
    history_.clear();
    // Clearing takes a number like any ending. If an earlier snapshot 8 reaches the writer after
    // this 9, it is dropped and can't bring the old entries back.
    seq = ++seq_;
  }
  writer_.save(seq, {});
  // Unlike the endings, which ignore the outcome of the write, this waits for it so the caller
  // learns of a file error.
  return writer_.wait(seq);
}

std::vector<JobView> JobTable::views() const {
  std::lock_guard lk(mu_);
  std::vector<JobView> out;
  out.reserve(running_.size() + history_.size());
  for (const auto& [id, j] : running_) out.push_back(j.view);
  out.insert(out.end(), history_.begin(), history_.end());
  return out;
}

std::vector<support::Token> JobTable::tokens() const {
  std::lock_guard lk(mu_);
  std::vector<support::Token> out;
  for (const auto& [id, j] : running_) out.push_back(j.token);
  return out;
}

}  // namespace brisvane::agent
