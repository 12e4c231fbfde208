#pragma once
// The agent's job table: the running jobs and the history of finished ones, with a lock of
// their own. history.json is written outside every lock, one write at a time, the newest
// history winning over any older one still waiting.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/daily.hpp"
#include "agent/history.hpp"
#include "support/cancel.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace brisvane::agent {

// Writes history.json whole (or deletes it when the history is empty). Each state carries
// its sequence number; a state older than one already queued or written is dropped.
class HistoryWriter {
 public:
  // Queues the state; the caller writes it unless a write is under way, in which case that
  // writer takes it too. Never waits for another writer.
  void save(std::uint64_t seq, std::vector<JobView> history);
  // Waits until state seq (or a newer one) is written; gives that write's result.
  support::Result<> wait(std::uint64_t seq);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::vector<JobView>> pending_;
  std::uint64_t queued_ = 0, written_ = 0;
  bool writing_ = false;
  support::Result<> last_;
};

class JobTable {
 public:
  struct Running {
    JobView view;
    support::Token token;
  };
  enum class Admit { Added, Busy, Duplicate };

  explicit JobTable(std::function<support::Time()> now) : now_(std::move(now)) {}

  void loadHistory(int historyMax);
  // Adds a running job unless maxJobs are running or its id is already running.
  Admit add(Running job, int maxJobs);
  std::size_t running() const;
  bool isRunning(std::int64_t id) const;
  // Keeps the larger percent and the step; gives the kept percent, nothing when not running.
  std::optional<int> progress(std::int64_t id, int pct, const std::string& step);

  struct Ended {
    bool wasRunning = false;  // false: cancelled meanwhile
    std::size_t remaining = 0;
  };
  // The run returned: the job moves to the history as done or failed.
  Ended finish(std::int64_t id, const support::Result<std::string>& res, int historyMax);
  // Takes one job (or all) out as canceled; gives the tokens to cancel.
  std::optional<support::Token> cancel(std::int64_t id, int historyMax);
  std::vector<support::Token> cancelAll(int historyMax);
  // Takes every running job out as failed with this message; gives their ids and tokens.
  std::vector<std::pair<std::int64_t, support::Token>> failAll(const std::string& message, int historyMax);
  // Empties the history and deletes the file; gives the file error.
  support::Result<> clearHistory();

  // The daily totals of the jobs ended (load() with the history).
  std::vector<DayTotal> daily() const { return daily_.days(); }
  // The running jobs' views (in no set order), then the history.
  std::vector<JobView> views() const;
  std::vector<support::Token> tokens() const;

 private:
  struct Remembered {
    std::uint64_t seq = 0;
    std::vector<JobView> history;  // to save
    std::vector<JobView> ended;    // to add to the daily totals
  };
  // With mu_ held: puts views first in the history and cuts it; gives what to save.
  Remembered rememberLocked(std::vector<JobView> ended, int historyMax);
  // Without mu_: saves the history and adds the ended jobs to the daily totals.
  void store(Remembered r);
  JobView endedLocked(JobView v, JobStatus status);
  // Takes every running job out with this status (and error, when not empty).
  std::vector<std::pair<std::int64_t, support::Token>> endAll(JobStatus status, const std::string& error,
                                                              int historyMax);

  std::function<support::Time()> now_;
  mutable std::mutex mu_;
  std::map<std::int64_t, Running> running_;
  std::vector<JobView> history_;
  std::uint64_t seq_ = 0;
  HistoryWriter writer_;
  DailyTotals daily_;
};

}  // namespace brisvane::agent
