#pragma once
// The desktop shell's bound object: every operation the window's page can call, the
// snapshot it receives after each change, and publishing to the page.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "app/tray.hpp"
#include "support/cancel.hpp"
#include "support/error.hpp"
#include "support/json_fwd.hpp"

namespace brisvane::app {

using support::Json;
using support::Result;

inline constexpr const char* kDuzerIzeLicense = "https://huggingface.co/black-forest-labs/FLUX.2-klein-9B";

// What the settings form saves: the configuration's fields of the group config::kSettings,
// each empty unless the form gives it (the other fields of cfg are not used).
struct Settings {
  config::Config cfg;
};
void fromJson(const Json& j, Settings& s);  // throws support::JsonTypeError

class App {
 public:
  App(std::shared_ptr<agent::Agent> agent, bool desktop);

  // Called after every change with the snapshot, its JSON text (the bridge's listeners) and
  // the publish's number: publishes are numbered in the order they began, so a listener that
  // keeps only the highest number never ends on an older state when two publishes cross.
  using Listener = std::function<void(const Json& snapshot, const std::string& text, std::uint64_t number)>;
  void onPublish(Listener listener);
  // Shows the window (no window yet on this platform: logs); ends the program.
  std::function<void()> onShow;
  std::function<void()> onQuit;
  // Opens an address in the user's browser (tests replace it).
  std::function<void(const std::string&)> opener;

  Json Snapshot() const;
  void publish();

  // Bound operations.
  void Refresh();
  Result<> SetExposed(const std::string& id, bool on);
  Result<> SetModel(const std::string& kind, const std::string& model, bool on);
  Result<> SetDuzerIzeShared(bool on);
  Result<> SetPaused(bool on);
  // Pauses until a time: how "for" with a duration ("1h", "90m"), "until" with a local time
  // ("08:00"); lending resumes by itself then.
  Result<> Snooze(const std::string& how, const std::string& value);
  Result<> SetLang(const std::string& lang);
  Result<> SetVisibility(const config::Visibility& v);
  Result<> SaveSettings(const Settings& s);
  Result<agent::Pairing> StartLink();
  void CancelLink();
  Result<> Unlink();
  void RetryConnect();
  // The site's refusal code ("" when accepted), or an error for other failures.
  Result<std::string> AllowAdd(const std::string& entry);
  Result<> AllowRemove(std::int64_t id);
  Result<> ClearHistory();
  // The diagnostics report (app/diagnostics.hpp): no secret in it.
  std::string Diagnostics() const;
  // Installs the newest published version; lasts for the whole installation.
  Result<> InstallUpdate();
  void OpenSite();
  void OpenLinkPage(const std::string& address);
  void OpenMissingHelp(const std::string& item);
  void OpenOptionHelp(const std::string& option);
  void OpenDuzerIzeLicense();
  void Show();
  void Quit();
  // A choice in the tray's menu (the tray's own threads; failures are logged).
  void OnTray(TrayItem item);

  agent::Agent& agent() { return *agent_; }

 private:
  void open(const std::string& address);
  void openHelp(const std::string& topic);

  std::shared_ptr<agent::Agent> agent_;
  bool desktop_;
  std::mutex mu_;
  std::vector<Listener> listeners_;
  std::uint64_t published_ = 0;
};

// Opens an http(s) address in the user's browser when a desktop session is present; always logs
// "open: <address>".
void openInBrowser(const std::string& address, bool desktop);

}  // namespace brisvane::app
