#pragma once
// Self-update: when to look for a newer build, when to install it, and how the installation
// shows. Its state has a lock of its own, taken inside the core's when both are needed.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core.hpp"
#include "support/error.hpp"
#include "support/fields.hpp"

namespace brisvane::agent {

enum class UpdateState { None, Waiting, Downloading, Restarting, Failed };
BRISVANE_ENUM_NAMES(UpdateState, kUpdateStateNames, "", "waiting", "downloading", "restarting", "failed");

struct UpdateStatus {
  std::string available;
  UpdateState state = UpdateState::None;
  std::string error;
  bool operator==(const UpdateStatus&) const = default;
  using Self = UpdateStatus;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(available, Empty), BRISVANE_FIELD(state, Empty), BRISVANE_FIELD(error, Empty)};
};

class Updater {
 public:
  struct Setup {
    std::string version;  // the running build's
    std::string buildKind;  // the build kind selecting the update file; empty disables updates
    std::function<support::Result<std::filesystem::path>()> executable;  // unset: the running one
    std::string releaseKey;                                            // empty: the built-in one
    std::optional<bool> selfUpdate;                                    // unset: the build's
    std::chrono::steady_clock::duration installLimit = std::chrono::minutes(15);
    std::function<std::size_t()> running;  // running jobs, asked with the core's lock held
    std::function<support::Result<bool>(const std::string&)> restart;  // starts a new executable
    std::function<void(std::function<void()>)> spawn;                  // a task of the agent's
  };
  Updater(Core& core, Setup setup) : core_(core), setup_(std::move(setup)) {}

  UpdateStatus status() const;
  bool updating() const;
  // With the core's lock held, after a job ended: true when a waiting installation must
  // start now.
  bool takePendingIfIdle(std::size_t running);

  // Checks on a task of its own (version: the one the hub announced, or empty).
  void startCheck(std::string version);
  // Reads the manifest (version empty) or takes the version given, records a newer one as
  // available and, with auto_update on, installs it.
  void check(const support::Token& ctx, const std::string& version);
  // Installs the newest published version now, or once the running jobs have ended (it then
  // returns at once); blocks for the whole installation.
  support::Result<> install();

 private:
  enum class Begin { Already, Waiting, Install };
  Begin begin(std::size_t running);
  void finish(const support::Result<>& r);
  void refuse(const support::Error& e);
  void setState(UpdateState s);
  support::Result<std::filesystem::path> executablePath() const;
  support::Result<> canInstall() const;
  support::Result<> replaceAndRestart(const std::string& serverURL);

  Core& core_;
  const Setup setup_;
  mutable std::mutex mu_;
  UpdateStatus upd_;
  bool updating_ = false;
  bool pendingUpdate_ = false;
};

}  // namespace brisvane::agent
