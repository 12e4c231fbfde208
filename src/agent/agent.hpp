#pragma once
// The agent: sole owner of the worker's live state (configuration, detection report,
// lending verdict, hub status, jobs, history, pairing, allow list, update state).
// One mutex, held only briefly; never across detection, network calls or callbacks.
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
#include "protocol/protocol.hpp"
#include "state/state.hpp"
#include "support/cancel.hpp"
#include "support/error.hpp"
#include "support/json_fwd.hpp"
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

// Capabilities this build can run, in announcement order.
std::vector<std::string> runnableCapabilities();

// The machine's host name; empty when it cannot be read.
std::string hostName();

// One consistent, read-only picture of the agent (the token is never in it).
struct View {
  config::Config config;  // token blanked
  std::string config_error;
  detect::Report report;
  state::Lending lending;
  HubStatus hub;
  bool linked = false;
  UpdateStatus update;
  std::vector<JobView> jobs;  // running jobs, then the history
};

support::Json toJson(const View& v);

// Seams a test or the shell can set before Start.
struct Options {
  detect::RunFunc detect;                                   // the detection pass
  std::chrono::steady_clock::duration detectEvery = std::chrono::seconds(20);
  std::function<support::Time()> now = [] { return std::chrono::system_clock::now(); };
};

class Agent {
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

  // Starts the loop on its own thread. The agent ends its work when ctx ends.
  void Start(const Token& ctx);
  // Blocks until the loop has returned (after ctx ended).
  void Wait();

  View view() const;
  // Applies edit to a copy of the configuration, saves it and makes it live.
  Result<> Change(const std::function<Result<>(config::Config&)>& edit);
  // Asks the loop for an immediate detection; never blocks.
  void Refresh();

  // The announcement, built under the mutex from the live state.
  protocol::Hello Hello() const;

  // Number of detection passes finished (for diagnostics and tests).
  std::uint64_t detections() const;

 private:
  Agent(std::string version, Options opts);
  void loop(Token ctx);
  void detect(const Token& ctx);
  void changed();
  void evaluateLocked();
  protocol::Hello helloLocked() const;

  struct RunningJob {
    JobView view;
    Token token;
  };

  Options opts_;

  mutable std::mutex mu_;
  config::Config cfg_;
  std::string cfgErr_;
  detect::Report report_;
  state::Lending lending_;
  state::Tracker tracker_;
  Token ctx_;
  bool started_ = false;
  std::shared_ptr<hubconn::Conn> conn_;
  HubStatus hubStatus_;
  UpdateStatus upd_;
  bool updating_ = false;
  std::map<std::int64_t, RunningJob> jobs_;
  std::vector<JobView> history_;
  std::uint64_t detections_ = 0;

  // Refresh queue of capacity 1, and the loop's wake-up.
  std::mutex wakeMu_;
  std::condition_variable wake_;
  bool refreshPending_ = false;

  std::thread loopThread_;
};

}  // namespace brisvane::agent
