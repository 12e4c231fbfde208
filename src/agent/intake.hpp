#pragma once
// Job intake and completion: admits the hub's jobs against the lending verdict, runs each
// on a task of its own, reports progress and the verdict to the hub and keeps the job table
// (running jobs and history). Admission happens under the core's lock, so that an update
// counting the running jobs under the same lock never misses one.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core.hpp"
#include "agent/jobtable.hpp"
#include "hubconn/hubconn.hpp"
#include "jobs/kind.hpp"
#include "protocol/protocol.hpp"

namespace brisvane::agent {

// The failure of a job with one of the owner's refused words (retry: another lender may
// take it). The page and the terminal show it in their own language (catalog "job.refused").
inline constexpr std::string_view kRefusedMessage = "refusé par ce prêteur";

// The failure of the jobs stopped because the owner came back to the keyboard (away_only
// with away_stop_jobs; retry: another lender may take them).
inline constexpr std::string_view kOwnerBackMessage = "arrêté : le prêteur utilise sa machine";

class JobIntake {
 public:
  struct Setup {
    std::vector<const jobs::Kind*> kinds;               // in announcement order
    std::function<protocol::Hello()> hello;             // the current announcement
    std::function<std::shared_ptr<hubconn::Conn>()> conn;  // the hub connection, or none
    std::function<bool()> updating;                     // an update installs: no intake
    // With the core's lock held, after a job ended: true when a waiting update must start.
    std::function<bool(std::size_t running)> updateDue;
    std::function<void()> startUpdate;                      // on a task of its own
    std::function<void(std::function<void()>)> spawn;       // a task of the agent's
  };
  JobIntake(Core& core, Setup setup) : core_(core), setup_(std::move(setup)), jobs_([&core] { return core.now(); }) {}

  void loadHistory(int historyMax) { jobs_.loadHistory(historyMax); }
  // A job from the hub: admitted and started, or refused with "failed" (retry true).
  void start(const protocol::Job& job);
  void cancel(std::int64_t id);
  void cancelAll();
  // Stops every running job and reports it failed with message, retry true.
  void stopAll(const std::string& message);
  support::Result<> clearHistory();

  const std::vector<const jobs::Kind*>& kinds() const { return setup_.kinds; }
  const jobs::Kind* find(std::string_view id) const;
  std::size_t running() const { return jobs_.running(); }
  std::vector<JobView> views() const { return jobs_.views(); }
  std::vector<DayTotal> daily() const { return jobs_.daily(); }
  std::vector<support::Token> tokens() const { return jobs_.tokens(); }

 private:
  // A job admitted under the core's lock, ready to run.
  struct Admitted {
    support::Token tok;
    std::shared_ptr<jobs::RunContext> rc;
    std::shared_ptr<jobs::TextStream> stream;
    jobs::Prepared prepared;
  };
  struct Outcome {
    JobTable::Admit admit = JobTable::Admit::Busy;
    std::string refusal;  // not admitted, refused with this text
    std::optional<Admitted> job;
  };
  // True when a text of the job's parameters holds one of the owner's refused words.
  // Whether a refused word of the owner's stands in the job's texts (takes the lock briefly).
  bool refusedWords(const protocol::Job& job) const;
  Outcome admitLocked(Core::State& st, const protocol::Job& job, const protocol::Hello& hello,
                      const std::shared_ptr<hubconn::Conn>& conn, bool refused);
  std::string refusalLocked(const Core::State& st, const jobs::Kind* kind, const protocol::Job& job) const;
  std::shared_ptr<jobs::RunContext> contextLocked(const Core::State& st, const protocol::Job& job,
                                                  const support::Token& tok, jobs::TextStream* stream);
  jobs::Prepared prepareLocked(const Core::State& st, const jobs::Kind& kind, const protocol::Job& job,
                               const protocol::Hello& hello, bool refused);
  void run(std::int64_t id, Admitted a);
  void progress(std::int64_t id, int pct, const std::string& step);
  int historyMax() const;
  template <class T>
  void send(std::string_view type, const T& v) {
    if (auto conn = setup_.conn()) (void)conn->Send(type, v);
  }

  Core& core_;
  const Setup setup_;
  JobTable jobs_;
};

}  // namespace brisvane::agent
