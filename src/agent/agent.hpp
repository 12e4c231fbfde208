#pragma once
// The agent: sole owner of the worker's live state, made of parts that each keep their own
// state and logic under their own lock: the core (configuration, detection report, lending
// verdict, change notification; core.hpp), job intake (intake.hpp), the account (pairing and
// allow list; account.hpp), the updater (updater.hpp) and the hub connection (below). Locks
// are held only briefly, never across detection, network calls or callbacks (except that
// Change holds the core's while saving worker.json); when two are taken, the core's comes
// first. Every change of any part ends in changed(). The agent itself runs the detection
// loop, makes the announcement and wires the parts together.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/account.hpp"
#include "agent/core.hpp"
#include "agent/history.hpp"
#include "agent/intake.hpp"
#include "agent/release.hpp"
#include "agent/updater.hpp"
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
#include "support/fields.hpp"
#include "support/json_fwd.hpp"
#include "support/tasks.hpp"
#include "support/time.hpp"

namespace brisvane::agent {

using support::Error;
using support::Result;
using support::Token;

using HubStatus = hubconn::Status;

// A read-only picture of the agent, each part's state copied under its lock (the token is
// never in it).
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
  std::vector<DayTotal> daily;  // the lending of the last days, oldest first
  std::optional<Freed> freed;   // the last release of the video memory
  bool away_available = false;  // the session tells the time without input (away_only works)
  using Self = View;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(config), BRISVANE_FIELD(config_error, Empty), BRISVANE_FIELD(report),
      BRISVANE_FIELD(lending), BRISVANE_FIELD(hub), BRISVANE_FIELD(linked), BRISVANE_FIELD(pairing, Empty),
      BRISVANE_FIELD(update), BRISVANE_FIELD(jobs), BRISVANE_FIELD(allow, Empty), BRISVANE_FIELD(daily, Empty),
      BRISVANE_FIELD(freed, Empty), BRISVANE_FIELD(away_available)};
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
  // The owner's time without keyboard or mouse input (nothing: the session cannot tell), and
  // how often it is read while away_only is on.
  std::function<std::optional<std::chrono::seconds>()> idle;
  std::chrono::steady_clock::duration idleEvery = std::chrono::seconds(2);
  std::function<support::Time()> now = [] { return std::chrono::system_clock::now(); };
  // Reconnection waits of the hub connection (see hubconn::Callbacks::Sleeper).
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> hubSleeper;
  // Waits between pairing polls (see link::Wait).
  link::PollSleeper pollSleeper;
  // Extra kinds (tests); they join the registry's.
  std::vector<jobs::Kind> extraKinds;
  // The build kind selecting the update file; empty disables updates.
  std::string buildKind;
  // Self-update. Empty or unset: the build's own (the running executable, the built-in
  // release key, whether this build may replace itself).
  std::function<Result<std::filesystem::path>()> executable;
  std::string releaseKey;
  std::optional<bool> selfUpdate;
  std::chrono::steady_clock::duration firstUpdateCheck = std::chrono::seconds(60);
  std::chrono::steady_clock::duration updateEvery = std::chrono::hours(6);
  std::chrono::steady_clock::duration installLimit = std::chrono::minutes(15);
};

// What the shell gives the agent at construction.
struct Callbacks {
  std::function<void()> OnChange = nullptr;  // after every visible change
  std::function<Result<bool>(const std::string&)> OnRestart = nullptr;  // starts a new executable
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Loads worker.json and history.json. Configuration errors never stop the agent.
  static std::shared_ptr<Agent> New(std::string version, Options opts, Callbacks cb = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string Version;

  // Starts the loop and, when linked, the hub connection. Everything ends when ctx ends.
  void Start(const Token& ctx);
  // Blocks until the loop, the connection and every job have returned (after ctx ended).
  void Wait();

  View view() const;
  support::Time now() const { return core_.now(); }
  Result<> Change(const std::function<Result<>(config::Config&)>& edit) { return core_.change(edit); }
  void Refresh();
  protocol::Hello Hello() const;

  // Jobs (intake.hpp).
  void startJob(const protocol::Job& job) { intake_.start(job); }
  void cancelJob(std::int64_t id) { intake_.cancel(id); }
  void cancelAll() { intake_.cancelAll(); }
  Result<> ClearHistory() { return intake_.clearHistory(); }

  // Linking and the allow list (account.hpp).
  Result<Pairing> StartLink() { return account_.startPairing(); }
  void CancelLink() { account_.cancelPairing(); }
  Result<> Unlink() { return account_.unlink(); }
  void loadAllow() { account_.loadAllow(); }
  Result<> AllowAdd(const std::string& entry) { return account_.allowChange(true, entry, 0); }
  Result<> AllowRemove(std::int64_t id) { return account_.allowChange(false, "", id); }

  // The hub connection.
  void connect();
  void RetryConnect();

  // Self-update (updater.hpp).
  void checkUpdate(const Token& ctx, const std::string& version) { updater_.check(ctx, version); }
  Result<> InstallUpdate() { return updater_.install(); }

  std::uint64_t detections() const;

 private:
  // The hub connection and the status it last reported.
  class Hub {
   public:
    // Replaces the connection (null: none, status cleared); gives the old one's token.
    Token swap(std::shared_ptr<hubconn::Conn> conn, Token tok);
    std::shared_ptr<hubconn::Conn> conn() const;
    // Records a status when it comes from the current connection.
    void setStatus(const hubconn::Conn* from, const HubStatus& s);
    HubStatus status() const;
    Token token() const;

   private:
    mutable std::mutex mu_;
    std::shared_ptr<hubconn::Conn> conn_;
    Token connToken_;
    HubStatus status_;
  };

  Agent(std::string version, Options opts, Callbacks cb);
  void loop(Token ctx);
  void detect(const Token& ctx);
  // Reads the idle time (always with readIdle, else only while away_only is on), ends a snooze
  // whose time has come and evaluates the verdict; stops the jobs when the owner came back and
  // asked for it. Gives whether away_only is on and when the snooze ends.
  struct Around {
    bool awayOn = false;
    std::optional<support::Time> snoozeEnd;
  };
  Around lookAround(bool readIdle);
  void changed();
  protocol::Hello helloLocked(const Core::State& st) const;
  hubconn::Callbacks hubCallbacks(const std::shared_ptr<const hubconn::Conn*>& self);
  void onStatus(const hubconn::Conn* from, const hubconn::Status& s);
  // Runs fn on a task of the agent's, which stays alive until fn returns.
  void spawn(std::function<void()> fn);
  void spawnShort(std::function<void()> fn);

  Options opts_;
  const Callbacks cb_;

  Core core_;
  JobIntake intake_;
  Account account_;
  Updater updater_;
  Release release_;
  Hub hub_;

  // Refresh queue of capacity 1, and the loop's wake-up.
  std::mutex wakeMu_;
  std::condition_variable wake_;
  bool refreshPending_ = false;

  std::thread loopThread_;
  support::TaskGroup tasks_;  // jobs, connections, the pairing wait
  support::TaskPool pool_{2, 64};  // short tasks: allow-list reads
};

}  // namespace brisvane::agent
