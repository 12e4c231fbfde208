#pragma once
// The worker's tie to the owner's account: the pairing under way (device code confirmed in
// the browser), unlinking, and the owner's allow list as last read from the site. Its state
// has a lock of its own, taken inside the core's when both are needed; no network call is
// made under either.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/core.hpp"
#include "link/link.hpp"
#include "support/fields.hpp"
#include "support/time.hpp"

namespace brisvane::agent {

// The pairing under way.
struct Pairing {
  std::string code;
  std::string url;
  support::Time expires{};
  std::string error;
  bool operator==(const Pairing&) const = default;
  using Self = Pairing;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(code), BRISVANE_FIELD(url), BRISVANE_FIELD(expires), BRISVANE_FIELD(error, Empty)};
};

// The allow list as last read from the site; error "network" when the last reading failed.
struct AllowView {
  link::AllowList list;
  std::string error;
  bool operator==(const AllowView&) const = default;
  using Self = AllowView;
  static constexpr auto fields = std::tuple{support::embed(&Self::list), BRISVANE_FIELD(error, Empty)};
};

class Account {
 public:
  struct Setup {
    std::string version;                              // announced to the site when pairing
    link::PollSleeper pollSleeper;                    // waits between pairing polls
    std::function<void()> connect;                    // (re)connects the hub after a change
    std::function<void(std::function<void()>)> spawn;  // a task of the agent's
  };
  Account(Core& core, Setup setup) : core_(core), setup_(std::move(setup)) {}

  // Starts a pairing (replacing one under way) and waits for it on a task.
  support::Result<Pairing> startPairing();
  void cancelPairing();
  // Tells the site, forgets the credentials and reconnects (to nothing).
  support::Result<> unlink();
  support::Result<> forgetCredentials();
  // Reads the allow list again (on the caller's task).
  void loadAllow();
  // Gives the list's refusal as an AllowError (kind Refused, the site's code).
  support::Result<> allowChange(bool add, const std::string& entry, std::int64_t id);
  void forgetAllow();

  std::optional<Pairing> pairing() const;
  std::optional<AllowView> allow() const;
  support::Token waitToken() const;

 private:
  void awaitPairing(const support::Token& wait, const std::string& server, const link::Start& start);
  // The wait of pairing `code` ended: records the outcome when it is still the current
  // pairing (no error: approved, the pairing is forgotten). False when it was replaced.
  bool endPairing(const std::string& code, std::optional<std::string> error);

  Core& core_;
  const Setup setup_;
  mutable std::mutex mu_;
  std::optional<Pairing> pairing_;
  support::Token pairToken_;
  std::optional<AllowView> allow_;
};

}  // namespace brisvane::agent
