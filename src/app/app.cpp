/*
 * Turns the page's and the tray's operations into calls on the agent, and the agent's state into
 * the JSON snapshot the listeners receive. Configuration edits go through agent_->Change, whose
 * callback edits the Config it is given and returns an error to refuse. publish numbers each round
 * under mu_, then builds the snapshot and calls the listeners with the lock released. Addresses
 * leave through opener, and showing or ending the program through onShow and onQuit, so the
 * surrounding program can replace each of them.
 */
#include "app/app.hpp"

#include <algorithm>

#include "app/diagnostics.hpp"
#include "app/platform.hpp"
#include "autostart/autostart.hpp"
#include "detect/detect.hpp"
#include "i18n/i18n.hpp"
#include "support/build_info.hpp"
#include "state/state.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/kinds.hpp"
#include "support/log.hpp"
#include "support/os.hpp"
#include "support/process.hpp"
#include "support/strings.hpp"
#include "support/time.hpp"

namespace brisvane::app {

using support::format;

// The group is cleared before decoding, so a field missing from the form does not keep Config's
// built-in default.
void fromJson(const Json& j, Settings& s) {
  if (!j.is_object()) throw support::JsonTypeError("settings: object expected");
  support::clearGroup(s.cfg, config::kSettings);
  support::decodeGroup(j, s.cfg, config::kSettings);
}

// The settings the form saves, each named with the kind of its value, for the window to
// draw and read the plain ones without knowing them.
static Json settingsList() {
  // Built from the same group that fromJson decodes and SaveSettings copies, so the three stay in
  // step when a setting joins the group.
  static constexpr auto kMembers = support::groupMembers<config::Config, config::kSettings>();
  Json list = Json::array();
  for (const auto& m : kMembers) list.push_back(Json{{"name", m.key}, {"type", m.kind}});
  return list;
}

void openInBrowser(const std::string& address, bool desktop) {
  support::logf("open: %s", address.c_str());
  if (!desktop) return;
  if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) return;
  openURL(address);
}

App::App(std::shared_ptr<agent::Agent> agent, bool desktop) : agent_(std::move(agent)), desktop_(desktop) {
  // The lambda keeps this, which stays valid because the mutex member makes App neither copyable
  // nor movable.
  opener = [this](const std::string& a) { openInBrowser(a, desktop_); };
  onShow = [] { support::logLine("show: pas de fenêtre dans ce mode"); };
}

void App::onPublish(Listener listener) {
  std::lock_guard lk(mu_);
  listeners_.push_back(std::move(listener));
}

// Starts from the agent's own view and adds what the shell knows. The one view taken at the top
// serves the whole snapshot, so the texts' language and the user's programs match the
// configuration and report beside them.
Json App::Snapshot() const {
  auto v = agent_->view();
  Json j = agent::toJson(v);
  j["version"] = support::kVersion;
  auto path = config::Path();
  j["config_file"] = path ? support::pathText(*path) : "";
  Json apps = Json::array();
  for (const auto& p : detect::UserApps(v.report.processes))
    apps.push_back(Json{{"pid", p.pid}, {"name", p.name}, {"used_memory_mb", p.used_memory_mb}});
  j["user_apps"] = std::move(apps);
  j["autostart"] = autostart::Enabled();
  j["texts"] = support::sortedMap(i18n::Load(v.config.lang).texts);
  j["langs"] = config::kLangs;
  j["settings"] = settingsList();
  j["os"] = support::os::name();
  j["host"] = agent::hostName();
  return j;
}

void App::publish() {
  std::vector<Listener> ls;
  std::uint64_t number;
  {
    std::lock_guard lk(mu_);
    // The listeners are copied so that they run without mu_; one that calls onPublish or publish
    // would otherwise deadlock. A listener added meanwhile is first called by the next publish.
    ls = listeners_;
    number = ++published_;
  }
  if (ls.empty()) return;
  // Taken after the number: a later number always sees at least this state.
  const Json snapshot = Snapshot();
  // Serialized once here and shared by all the listeners.
  const std::string text = support::dumpJson(snapshot);
  for (auto& l : ls) l(snapshot, text, number);
}

void App::Refresh() { agent_->Refresh(); }

Result<> App::SetExposed(const std::string& id, bool on) {
  const auto& lendable = support::kinds::kLendable;
  // Checked first because exposed[id] would create an entry for whatever name it is given.
  if (std::find(lendable.begin(), lendable.end(), id) == lendable.end())
    return support::fail("capacité inconnue : " + id);
  return agent_->Change([&](config::Config& c) -> Result<> {
    c.exposed[id] = on;
    return {};
  });
}

Result<> App::SetModel(const std::string& kind, const std::string& model, bool on) {
  return agent_->Change([&](config::Config& c) { return c.SetModel(kind, model, on); });
}

Result<> App::SetDuzerIzeShared(bool on) {
  return agent_->Change([&](config::Config& c) -> Result<> {
    c.duzerize_shared = on;
    return {};
  });
}

Result<> App::SetPaused(bool on) {
  // Both a pause and a resume end a snooze.
  return agent_->Change([&](config::Config& c) -> Result<> {
    c.paused = on;
    c.snooze_until.clear();
    return {};
  });
}

Result<> App::Snooze(const std::string& how, const std::string& value) {
  // The end is worked out before the configuration is touched, so an unreadable value leaves a
  // current pause or snooze as it was.
  auto end = state::SnoozeEnd(how, value, agent_->now());
  if (!end) return support::fail(support::format("pause : %s %s illisible", how.c_str(), value.c_str()), "invalid");
  return agent_->Change([&](config::Config& c) -> Result<> {
    // A snooze replaces an open-ended pause; with paused left on, lending would not resume at the
    // end time.
    c.paused = false;
    c.snooze_until = support::formatTime(*end);
    return {};
  });
}

void App::OnTray(TrayItem item) {
  Result<> r;
  switch (item) {
    case TrayItem::Open: Show(); return;
    case TrayItem::Quit: Quit(); return;
    case TrayItem::Pause: {
      const auto c = agent_->view().config;
      // A snooze counts as paused for the toggle: with paused false and snooze_until set, the
      // argument is false, so the click resumes lending instead of pausing it for good.
      r = SetPaused(!(c.paused || !c.snooze_until.empty()));
      break;
    }
    case TrayItem::Snooze1h: r = Snooze("for", "1h"); break;
    case TrayItem::Snooze3h: r = Snooze("for", "3h"); break;
  }
  if (!r) support::logf("tray: %s", r.error().msg.c_str());
}

Result<> App::SetLang(const std::string& lang) {
  return agent_->Change([&](config::Config& c) -> Result<> {
    c.lang = lang;
    return c.Validate();
  });
}

Result<> App::SetVisibility(const config::Visibility& v) {
  return agent_->Change([&](config::Config& c) -> Result<> {
    c.visibility = v;
    return {};
  });
}

Result<> App::SaveSettings(const Settings& s) {
  bool addressChanged = false;
  auto r = agent_->Change([&](config::Config& c) -> Result<> {
    // Compared before copyGroup overwrites the old addresses; afterwards the two sides would be
    // equal.
    addressChanged = c.comfy_url != s.cfg.comfy_url || c.ollama_url != s.cfg.ollama_url;
    support::copyGroup(s.cfg, c, config::kSettings);
    // The token limit may not exceed the context: 8192 tokens with a context of 4096 are saved as
    // 4096.
    c.text_tokens_max = std::min(s.cfg.text_tokens_max, s.cfg.text_ctx_max);
    return c.Validate();
  });
  if (!r) return r;
  // Reached only once the change was accepted, so a refused form leaves the autostart entry alone.
  if (auto a = autostart::Set(s.cfg.autostart, s.cfg.start_silent); !a) return a;
  // New server addresses make the last detection out of date; other settings do not need another
  // one.
  if (addressChanged) agent_->Refresh();
  publish();
  return {};
}

Result<agent::Pairing> App::StartLink() {
  auto p = agent_->StartLink();
  // The browser opens only when a pairing was obtained; the result goes back to the caller either
  // way.
  if (p) open(p->url);
  return p;
}

void App::CancelLink() {
  agent_->CancelLink();
  publish();
}

Result<> App::Unlink() { return agent_->Unlink(); }
void App::RetryConnect() { agent_->RetryConnect(); }

Result<std::string> App::AllowAdd(const std::string& entry) {
  auto r = agent_->AllowAdd(entry);
  if (r) return std::string();
  // A refusal by the site comes back as a value, so the caller can tell it from a failure, which
  // stays an error.
  if (auto code = link::allowRefusal(r.error())) return *code;
  return std::unexpected(r.error());
}

Result<> App::AllowRemove(std::int64_t id) { return agent_->AllowRemove(id); }
Result<> App::ClearHistory() { return agent_->ClearHistory(); }

std::string App::Diagnostics() const {
  DiagnosticsInput in;
  in.version = support::kVersion;
  in.buildKind = support::kBuildKind;
  in.os = support::os::name();
  in.host = agent::hostName();
  in.now = std::chrono::system_clock::now();
  in.view = agent_->view();
  in.log = support::recentLogLines();
  // The view blanks the site's token; worker.json holds it, to be masked wherever it shows.
  const config::Loaded saved = config::Load();
  // Read from the saved file because the view's copy of the token is blank and could not be
  // searched for in the report.
  in.secrets = {saved.cfg.token, saved.cfg.owner};
  return DiagnosticsReport(in);
}
Result<> App::InstallUpdate() { return agent_->InstallUpdate(); }

void App::open(const std::string& address) {
  if (opener) opener(address);
}

void App::openHelp(const std::string& topic) {
  auto v = agent_->view();
  std::string url = detect::HelpURL(v.config.server_url, v.config.lang, topic);
  // An empty address means there is no page to open, and the call then does nothing.
  if (!url.empty()) open(url);
}

void App::OpenSite() {
  open(support::trimSlashes(agent_->view().config.server_url) + "/clients");
}

void App::OpenLinkPage(const std::string& address) { open(address); }
void App::OpenMissingHelp(const std::string& item) { openHelp(detect::HelpTopic(item)); }
void App::OpenOptionHelp(const std::string& option) { openHelp(option == "sv3d" ? "sv3d" : ""); }
void App::OpenDuzerIzeLicense() { open(kDuzerIzeLicense); }

void App::Show() {
  if (onShow) onShow();
}

void App::Quit() {
  // onQuit has no default, and calling an empty std::function throws, hence the test.
  if (onQuit) onQuit();
}

}  // namespace brisvane::app
