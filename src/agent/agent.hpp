#pragma once
// The agent: sole owner of the worker's live state, made of parts that each keep their own
// state under their own lock: the core (configuration, detection report, lending verdict),
// the job table (running jobs and history, jobtable.hpp), the link (pairing, allow list, hub
// connection) and the update state. Locks are held only briefly, never across detection,
// network calls or callbacks (except that Change holds the core's while saving worker.json);
// when two are taken, the core's comes first. Every change of any part ends in changed().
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

#include "agent/history.hpp"
#include "agent/jobtable.hpp"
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

enum class UpdateState { None, Waiting, Downloading, Restarting, Failed };
inline constexpr support::EnumNames<UpdateState, 5> kUpdateStateNames{
    {"", "waiting", "downloading", "restarting", "failed"}};
constexpr std::string_view toText(UpdateState s) { return kUpdateStateNames.text(s); }
constexpr bool fromText(std::string_view t, UpdateState& s) { return kUpdateStateNames.parse(t, s); }

struct UpdateStatus {
  std::string available;
  UpdateState state = UpdateState::None;
  std::string error;
  bool operator==(const UpdateStatus&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("available", &UpdateStatus::available, support::Omit::Empty),
      support::field("state", &UpdateStatus::state, support::Omit::Empty),
      support::field("error", &UpdateStatus::error, support::Omit::Empty)};
};

using HubStatus = hubconn::Status;

// The pairing under way.
struct Pairing {
  std::string code;
  std::string url;
  support::Time expires{};
  std::string error;
  bool operator==(const Pairing&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("code", &Pairing::code),
      support::field("url", &Pairing::url),
      support::field("expires", &Pairing::expires),
      support::field("error", &Pairing::error, support::Omit::Empty)};
};

// The allow list as last read from the site; error "network" when the last reading failed.
struct AllowView {
  link::AllowList list;
  std::string error;
  bool operator==(const AllowView&) const = default;
  static constexpr auto fields = std::tuple{
      support::embed(&AllowView::list),
      support::field("error", &AllowView::error, support::Omit::Empty)};
};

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
  static constexpr auto fields = std::tuple{
      support::field("config", &View::config),
      support::field("config_error", &View::config_error, support::Omit::Empty),
      support::field("report", &View::report),
      support::field("lending", &View::lending),
      support::field("hub", &View::hub),
      support::field("linked", &View::linked),
      support::field("pairing", &View::pairing, support::Omit::Empty),
      support::field("update", &View::update),
      support::field("jobs", &View::jobs),
      support::field("allow", &View::allow, support::Omit::Empty)};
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
  // Reconnection waits of the hub connection (see hubconn::Callbacks::Sleeper).
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> hubSleeper;
  // Waits between pairing polls (see link::Wait).
  link::PollSleeper pollSleeper;
  // Extra kinds (tests); they join the registry's.
  std::vector<jobs::Kind> extraKinds;
  // The build kind selecting the update file; empty disables updates.
  std::string kind;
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
  // Gives the list's refusal as an AllowError (kind Refused, the site's code).
  Result<> AllowAdd(const std::string& entry);
  Result<> AllowRemove(std::int64_t id);

  // The hub connection.
  void connect();
  void RetryConnect();

  // Self-update. checkUpdate reads the manifest (version empty) or takes the version the
  // hub announced, records a newer one as available and, with auto_update on, installs it.
  // InstallUpdate installs the newest published version now, or once the running jobs have
  // ended (it then returns at once); it blocks for the whole installation.
  void checkUpdate(const Token& ctx, const std::string& version);
  Result<> InstallUpdate();

  std::uint64_t detections() const;

 private:
  // The link: the pairing under way, the allow list and the hub connection with its status.
  class Link {
   public:
    // Records a new pairing; gives the wait token of the one it replaces (to cancel).
    Token beginPairing(Pairing p, Token wait);
    // Forgets the pairing; gives its wait token (to cancel).
    Token forgetPairing();
    // The wait of pairing `code` ended: records the outcome when it is still the current
    // pairing (no error: approved, the pairing is forgotten). False when it was replaced.
    bool endPairing(const std::string& code, std::optional<std::string> error);
    std::optional<Pairing> pairing() const;

    void setAllow(std::optional<AllowView> v);
    void allowFailed();  // keeps the entries, marks the view "network"
    std::optional<AllowView> allow() const;

    // Replaces the connection (null: none, hub status cleared); gives the old one's token.
    Token swapConn(std::shared_ptr<hubconn::Conn> conn, Token tok);
    std::shared_ptr<hubconn::Conn> conn() const;
    // Records a status when it comes from the current connection.
    void setHubStatus(const hubconn::Conn* from, const HubStatus& s);
    HubStatus hubStatus() const;
    std::vector<Token> tokens() const;

   private:
    mutable std::mutex mu_;
    std::optional<Pairing> pairing_;
    Token pairToken_;
    std::optional<AllowView> allow_;
    std::shared_ptr<hubconn::Conn> conn_;
    Token connToken_;
    HubStatus hub_;
  };

  // The state of self-update.
  class Updates {
   public:
    UpdateStatus status() const;
    bool updating() const;
    // An installation waits for the running jobs: true when it must start now.
    bool takePendingIfIdle(std::size_t running);
    // Records a newer published version; true when it is to be installed automatically.
    bool setAvailable(const std::string& version, bool autoUpdate);
    enum class Begin { Already, Waiting, Install };
    // An installation is asked for while `running` jobs run.
    Begin begin(std::size_t running);
    void restarting();
    // The installation ended (an error: state "failed" with its text).
    void finish(const Result<>& r);
    // Refused before it began.
    void refuse(const Error& e);

   private:
    mutable std::mutex mu_;
    UpdateStatus upd_;
    bool updating_ = false;
    bool pendingUpdate_ = false;
  };

  Agent(std::string version, Options opts, Callbacks cb);
  void loop(Token ctx);
  void detect(const Token& ctx);
  void changed();
  // With mu_ held. fresh: right after a detection (only those count toward the busy streak).
  void evaluateLocked(bool fresh = false);
  protocol::Hello helloLocked() const;
  void onStatus(const hubconn::Conn* from, const hubconn::Status& s);
  void progress(std::int64_t id, int pct, const std::string& step);
  void send(std::string_view type, const support::Json& data);
  template <class T>
  void send(std::string_view type, const T& v) {
    send(type, protocol::toJson(v));
  }
  Result<> allowChange(bool add, const std::string& entry, std::int64_t id);
  Result<> forgetCredentials();
  // server_url, token and the parent token of calls, read together.
  struct Site {
    std::string server, token;
    Token parent;
  };
  Site site() const;
  int historyMax() const;
  const jobs::Kind* findKind(std::string_view id) const;
  // Self-update helpers.
  void startCheck(std::string version);
  Result<std::filesystem::path> executablePath() const;
  Result<> canInstall() const;
  Result<> install(const std::string& serverURL);
  void spawnShort(std::function<void()> fn);

  Options opts_;
  const Callbacks cb_;
  // The registry's kinds and the extra ones, in announcement order.
  std::vector<const jobs::Kind*> kinds_;

  // The core.
  mutable std::mutex mu_;
  config::Config cfg_;
  std::string cfgErr_;
  detect::Report report_;
  state::Lending lending_;
  state::Tracker tracker_;
  Token ctx_;
  bool started_ = false;
  std::uint64_t detections_ = 0;

  JobTable jobs_;
  Link link_;
  Updates updates_;

  // Refresh queue of capacity 1, and the loop's wake-up.
  std::mutex wakeMu_;
  std::condition_variable wake_;
  bool refreshPending_ = false;

  std::thread loopThread_;
  support::TaskGroup tasks_;  // jobs, connections, the pairing wait
  support::TaskPool pool_{2, 64};  // short tasks: allow-list reads
};

}  // namespace brisvane::agent
