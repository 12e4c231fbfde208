// Self-update orchestration: when to look for a newer build, when to install it, and how
// the installation shows.
#include "update/update.hpp"

#include <system_error>

#include "agent/agent.hpp"
#include "support/build_info.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"
#include "update/relaunch.hpp"

namespace brisvane::agent {

using support::fail;
using support::format;

UpdateStatus Agent::Updates::status() const {
  std::lock_guard lk(mu_);
  return upd_;
}

bool Agent::Updates::updating() const {
  std::lock_guard lk(mu_);
  return updating_;
}

bool Agent::Updates::takePendingIfIdle(std::size_t running) {
  std::lock_guard lk(mu_);
  if (!pendingUpdate_ || running > 0) return false;
  pendingUpdate_ = false;
  return true;
}

bool Agent::Updates::setAvailable(const std::string& version, bool autoUpdate) {
  std::lock_guard lk(mu_);
  upd_.available = version;
  return autoUpdate && upd_.state != UpdateState::Failed;
}

Agent::Updates::Begin Agent::Updates::begin(std::size_t running) {
  std::lock_guard lk(mu_);
  if (updating_) return Begin::Already;
  upd_.error.clear();
  if (running > 0) {
    pendingUpdate_ = true;
    upd_.state = UpdateState::Waiting;
    return Begin::Waiting;
  }
  pendingUpdate_ = false;
  updating_ = true;
  upd_.state = UpdateState::Downloading;
  return Begin::Install;
}

void Agent::Updates::restarting() {
  std::lock_guard lk(mu_);
  upd_.state = UpdateState::Restarting;
}

void Agent::Updates::finish(const Result<>& r) {
  std::lock_guard lk(mu_);
  updating_ = false;
  if (!r) {
    upd_.state = UpdateState::Failed;
    upd_.error = r.error().msg;
  }
}

void Agent::Updates::refuse(const Error& e) {
  std::lock_guard lk(mu_);
  if (updating_) return;
  pendingUpdate_ = false;
  upd_.state = UpdateState::Failed;
  upd_.error = e.msg;
}

Result<std::filesystem::path> Agent::executablePath() const {
  return opts_.executable ? opts_.executable() : update::Executable();
}

Result<> Agent::canInstall() const {
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  return update::CanReplace(*exe, opts_.selfUpdate.value_or(support::kSelfUpdate));
}

void Agent::startCheck(std::string version) {
  Token ctx;
  {
    std::lock_guard lk(mu_);
    ctx = ctx_;
  }
  auto self = shared_from_this();
  tasks_.spawn([self, ctx, version = std::move(version)] { self->checkUpdate(ctx, version); });
}

void Agent::checkUpdate(const Token& ctx, const std::string& version) {
  if (Version == "dev" || opts_.kind.empty()) return;
  std::string latest = version;
  if (latest.empty()) {
    std::string server;
    {
      std::lock_guard lk(mu_);
      server = cfg_.server_url;
    }
    auto m = update::Fetch(ctx.withTimeout(std::chrono::seconds(30)), update::ManifestURL(server));
    if (!m) return;  // a failed check is silent
    latest = m->latest;
  }
  if (latest.empty() || !update::Older(Version, latest)) return;
  bool autoInstall = false;
  {
    std::lock_guard lk(mu_);
    autoInstall = updates_.setAvailable(latest, cfg_.auto_update);
  }
  changed();
  // An executable that may not replace itself (a package manager's) shows the version as
  // available and is never swapped behind the user's back.
  if (autoInstall && canInstall()) (void)InstallUpdate();
}

Result<> Agent::InstallUpdate() {
  if (auto can = canInstall(); !can) {
    updates_.refuse(can.error());
    changed();
    return can;
  }
  Updates::Begin b;
  std::string server;
  {
    // Under the core's lock, so that no job is admitted between counting and deciding.
    std::lock_guard lk(mu_);
    b = updates_.begin(jobs_.running());
    server = cfg_.server_url;
  }
  if (b == Updates::Begin::Already) return {};
  changed();  // "updating" reaches the hub: no new jobs come
  if (b == Updates::Begin::Waiting) return {};  // the end of the last job starts it again
  Result<> r;
  try {
    r = install(server);
  } catch (const std::exception& e) {
    r = fail(format("mise à jour : %s", e.what()));
  }
  if (!r) support::logf("mise à jour : %s", r.error().msg.c_str());
  updates_.finish(r);
  changed();
  return r;
}

Result<> Agent::install(const std::string& serverURL) {
  // One time limit for the whole installation. It is not the agent's token, but a shutdown
  // still abandons a download under way (nothing has been replaced by then).
  Token tok = Token().withTimeout(opts_.installLimit);
  support::CancelRegistration reg;
  {
    std::lock_guard lk(mu_);
    reg = ctx_.onCancel([tok] { tok.cancel(); });
  }
  auto m = update::Fetch(tok, update::ManifestURL(serverURL));
  if (!m) return std::unexpected(m.error());
  if (!update::Older(Version, m->latest))
    return fail(format("la version publiée (%s) n'est pas plus récente que celle-ci (%s)", m->latest.c_str(),
                       Version.c_str()),
                "notnewer");
  auto file = update::FileFor(*m, opts_.kind);
  if (!file) return std::unexpected(file.error());
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  if (auto can = update::CanReplace(*exe, opts_.selfUpdate.value_or(support::kSelfUpdate)); !can) return can;

  auto fresh = opts_.releaseKey.empty() ? update::Download(tok, m->latest, opts_.kind, *exe, *file)
                                        : update::Download(tok, m->latest, opts_.kind, *exe, *file, opts_.releaseKey);
  if (!fresh) return std::unexpected(fresh.error());
  reg.reset();  // from here on the installation finishes or is undone, whatever happens
  auto old = update::Replace(*exe, *fresh);
  if (!old) {
    std::error_code ec;
    std::filesystem::remove(*fresh, ec);
    return std::unexpected(old.error());
  }
  updates_.restarting();
  changed();
  if (!cb_.OnRestart) return {};
  auto started = cb_.OnRestart(exe->string());
  if (started && *started) return {};
  Error err = started ? Error{"redémarrage impossible", "restart"} : started.error();
  if (auto rb = update::Rollback(*exe, *old); !rb) {
    support::logf("mise à jour : remise en place impossible : %s", rb.error().msg.c_str());
    return fail(format("%s ; remise en place de l'ancienne version impossible : %s", err.msg.c_str(),
                       rb.error().msg.c_str()),
                "rollback");
  }
  support::logf("mise à jour : ancienne version remise en place (%s)", err.msg.c_str());
  return std::unexpected(err);
}

}  // namespace brisvane::agent
