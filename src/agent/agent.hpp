#pragma once
// The agent: sole owner of the worker's live state (configuration, detection report,
// lending verdict, hub connection and status, jobs, history, pairing, allow list, update
// state). One mutex, held only briefly; never across detection, network calls or callbacks
// (except that Change holds it while saving worker.json).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/history.hpp"
#include "config/config.hpp"
#include "detect/report.hpp"
#include "hubconn/hubconn.hpp"
#include "jobs/kind.hpp"
#include "jobs/stream.hpp"
#include "link/link.hpp"
#include "protocol/protocol.hpp"
#include "state/state.hpp"
#include "support/cancel.hpp"
#include "support/error.hpp"
#include "support/json_fwd.hpp"
#include "support/tasks.hpp"
#include "support/time.hpp"

namespace brisvane::agent {

using support::Error;
using support::Result;
using support::Token;

struct UpdateStatus {
  std::string available;
  std::string state;  // "", "waiting", "downloading", "restarting", "failed"
  std::string error;
  bool operator==(const UpdateStatus&) const = default;
};

using HubStatus = hubconn::Status;

// The pairing under way.
struct Pairing {
  std::string code;
  std::string url;
  support::Time expires{};
  std::string error;
  bool operator==(const Pairing&) const = default;
};

// The allow list as last read from the site; error "network" when the last reading failed.
struct AllowView {
  link::AllowList list;
  std::string error;
  bool operator==(const AllowView&) const = default;
};

// One consistent, read-only picture of the agent (the token is never in it).
struct View {
  config::Config config;  // token blanked
  std::string config_error;
  detect::Report report;
  state::Lending lending;
  HubStatus hub;
  bool linked = false;
  std::optional<Pairing> pairing;
  UpdateStatus update;
  std::vector<JobView> jobs;  // running jobs, then the history
  std::optional<AllowView> allow;
};

support::Json toJson(const View& v);
support::Json toJson(const Pairing& p);
support::Json toJson(const AllowView& a);

// The machine's host name; empty when it cannot be read.
std::string hostName();

// Seams a test or the shell can set.
struct Options {
  detect::RunFunc detect;  // the detection pass
  std::chrono::steady_clock::duration detectEvery = std::chrono::seconds(20);
  std::function<support::Time()> now = [] { return std::chrono::system_clock::now(); };
  // Reconnection waits of the hub connection (see hubconn::Conn::Sleeper).
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> hubSleeper;
  // Waits between pairing polls (see link::Wait).
  link::PollSleeper pollSleeper;
  // Extra kinds (tests); they join the registry's.
  std::vector<jobs::Kind> extraKinds;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Loads worker.json and history.json. Configuration errors never stop the agent.
  static std::shared_ptr<Agent> New(std::string version, Options opts);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string Version;
  std::string Kind;                   // build kind selecting the update file; empty disables updates
  std::function<void()> OnChange;     // called after every visible change
  std::function<Result<bool>(const std::string&)> OnRestart;  // starts a new executable

  // Starts the loop and, when linked, the hub connection. Everything ends when ctx ends.
  void Start(const Token& ctx);
  // Blocks until the loop, the connection and every job have returned (after ctx ended).
  void Wait();

  View view() const;
  Result<> Change(const std::function<Result<>(config::Config&)>& edit);
  void Refresh();
  protocol::Hello Hello() const;

  // Jobs.
  void startJob(const protocol::Job& job);
  void cancelJob(std::int64_t id);
  void cancelAll();
  Result<> ClearHistory();

  // Linking and the allow list.
  Result<Pairing> StartLink();
  void CancelLink();
  Result<> Unlink();
  void loadAllow();
  // Gives the list's refusal as an AllowError (code "allow:<code>").
  Result<> AllowAdd(const std::string& entry);
  Result<> AllowRemove(std::int64_t id);

  // The hub connection.
  void connect();
  void RetryConnect();

  std::uint64_t detections() const;

 private:
  Agent(std::string version, Options opts);
  void loop(Token ctx);
  void detect(const Token& ctx);
  void changed();
  void evaluateLocked();
  protocol::Hello helloLocked() const;
  void onStatus(const std::shared_ptr<hubconn::Conn>& from, const hubconn::Status& s);
  void remember(JobView v);
  void progress(std::int64_t id, int pct, const std::string& step);
  Result<> allowChange(bool add, const std::string& entry, std::int64_t id);
  Token parentToken() const;

  struct RunningJob {
    JobView view;
    Token token;
  };

  // The registry's kinds and the extra ones, in announcement order.
  const jobs::Kind* findKind(std::string_view id) const;

  Options opts_;
  std::vector<const jobs::Kind*> kinds_;

  mutable std::mutex mu_;
  config::Config cfg_;
  std::string cfgErr_;
  detect::Report report_;
  state::Lending lending_;
  state::Tracker tracker_;
  Token ctx_;
  bool started_ = false;
  std::shared_ptr<hubconn::Conn> conn_;
  Token connToken_;
  HubStatus hubStatus_;
  std::optional<Pairing> pairing_;
  Token pairToken_;
  UpdateStatus upd_;
  bool updating_ = false;
  bool pendingUpdate_ = false;
  std::map<std::int64_t, RunningJob> jobs_;
  std::vector<JobView> history_;
  std::optional<AllowView> allow_;
  std::uint64_t detections_ = 0;

  // Refresh queue of capacity 1, and the loop's wake-up.
  std::mutex wakeMu_;
  std::condition_variable wake_;
  bool refreshPending_ = false;

  std::thread loopThread_;
  support::TaskGroup tasks_;
};

}  // namespace brisvane::agent
