// Self-update orchestration: when to look for a newer build, when to install it, and how
// the installation shows.
#include "update/update.hpp"

#include <system_error>

#include "agent/updater.hpp"
#include "support/build_info.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"
#include "update/relaunch.hpp"

namespace brisvane::agent {

using support::Error;
using support::fail;
using support::format;
using support::Result;
using support::Token;

UpdateStatus Updater::status() const {
  std::lock_guard lk(mu_);
  return upd_;
}

bool Updater::updating() const {
  std::lock_guard lk(mu_);
  return updating_;
}

bool Updater::takePendingIfIdle(std::size_t running) {
  std::lock_guard lk(mu_);
  if (!pendingUpdate_ || running > 0) return false;
  pendingUpdate_ = false;
  return true;
}

Updater::Begin Updater::begin(std::size_t running) {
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

void Updater::setState(UpdateState s) {
  std::lock_guard lk(mu_);
  upd_.state = s;
}

void Updater::finish(const Result<>& r) {
  std::lock_guard lk(mu_);
  updating_ = false;
  if (!r) {
    upd_.state = UpdateState::Failed;
    upd_.error = r.error().msg;
  }
}

void Updater::refuse(const Error& e) {
  std::lock_guard lk(mu_);
  if (updating_) return;
  pendingUpdate_ = false;
  upd_.state = UpdateState::Failed;
  upd_.error = e.msg;
}

Result<std::filesystem::path> Updater::executablePath() const {
  return setup_.executable ? setup_.executable() : update::Executable();
}

Result<> Updater::canInstall() const {
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  return update::CanReplace(*exe, setup_.selfUpdate.value_or(support::kSelfUpdate));
}

void Updater::startCheck(std::string version) {
  Token ctx = core_.ctx();
  setup_.spawn([this, ctx, version = std::move(version)] { check(ctx, version); });
}

void Updater::check(const Token& ctx, const std::string& version) {
  if (setup_.version == "dev" || setup_.buildKind.empty()) return;
  std::string latest = version;
  if (latest.empty()) {
    auto m = update::Fetch(ctx.withTimeout(std::chrono::seconds(30)), update::ManifestURL(core_.site().server));
    if (!m) return;  // a failed check is silent
    latest = m->latest;
  }
  if (latest.empty() || !update::Older(setup_.version, latest)) return;
  bool autoInstall = core_.locked([&](const Core::State& st) {
    std::lock_guard lk(mu_);
    upd_.available = latest;
    return st.cfg.auto_update && upd_.state != UpdateState::Failed;
  });
  core_.changed();
  // An executable that may not replace itself (a package manager's) shows the version as
  // available and is never swapped behind the user's back.
  if (autoInstall && canInstall()) (void)install();
}

Result<> Updater::install() {
  if (auto can = canInstall(); !can) {
    refuse(can.error());
    core_.changed();
    return can;
  }
  // Under the core's lock, so that no job is admitted between counting and deciding.
  auto [b, server] = core_.locked([&](const Core::State& st) {
    return std::pair{begin(setup_.running()), st.cfg.server_url};
  });
  if (b == Begin::Already) return {};
  core_.changed();  // "updating" reaches the hub: no new jobs come
  if (b == Begin::Waiting) return {};  // the end of the last job starts it again
  Result<> r;
  try {
    r = replaceAndRestart(server);
  } catch (const std::exception& e) {
    r = fail(format("mise à jour : %s", e.what()));
  }
  if (!r) support::logf("mise à jour : %s", r.error().msg.c_str());
  finish(r);
  core_.changed();
  return r;
}

Result<> Updater::replaceAndRestart(const std::string& serverURL) {
  // One time limit for the whole installation. It is not the agent's token, but a shutdown
  // still abandons a download under way (nothing has been replaced by then).
  Token tok = Token().withTimeout(setup_.installLimit);
  support::CancelRegistration reg = core_.ctx().onCancel([tok] { tok.cancel(); });
  auto m = update::Fetch(tok, update::ManifestURL(serverURL));
  if (!m) return std::unexpected(m.error());
  if (!update::Older(setup_.version, m->latest))
    return fail(format("la version publiée (%s) n'est pas plus récente que celle-ci (%s)", m->latest.c_str(),
                       setup_.version.c_str()),
                "notnewer");
  auto file = update::FileFor(*m, setup_.buildKind);
  if (!file) return std::unexpected(file.error());
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  if (auto can = update::CanReplace(*exe, setup_.selfUpdate.value_or(support::kSelfUpdate)); !can) return can;

  const auto& key = setup_.releaseKey;
  auto fresh = key.empty() ? update::Download(tok, m->latest, setup_.buildKind, *exe, *file)
                           : update::Download(tok, m->latest, setup_.buildKind, *exe, *file, key);
  if (!fresh) return std::unexpected(fresh.error());
  reg.reset();  // from here on the installation finishes or is undone, whatever happens
  auto old = update::Replace(*exe, *fresh);
  if (!old) {
    std::error_code ec;
    std::filesystem::remove(*fresh, ec);
    return std::unexpected(old.error());
  }
  setState(UpdateState::Restarting);
  core_.changed();
  if (!setup_.restart) return {};
  auto started = setup_.restart(exe->string());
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
