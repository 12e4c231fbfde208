#include "update/relaunch.hpp"

#include <charconv>
#include <system_error>

#include "support/files.hpp"
#include "support/log.hpp"
#include "update/relaunch_os.hpp"

namespace brisvane::update {

namespace fs = std::filesystem;

fs::path sibling(const fs::path& executable, std::string_view suffix) {
  fs::path p = executable;
  // Extends the file name itself: app with .old gives app.old, where the / operator would give
  // app/.old.
  p += std::string(suffix);
  return p;
}

fs::path markerPath(const fs::path& dir, int pid) {
  return dir / ("brisvane-update-" + std::to_string(pid) + ".ok");
}

Result<fs::path> Replace(const fs::path& executable, const fs::path& fresh) {
  const fs::path old = sibling(executable, ".old");
  (void)support::removeFile(old);
  if (auto r = os::swapIn(executable, fresh, old); !r) return std::unexpected(r.error());
  return old;
}

Result<> Rollback(const fs::path& executable, const fs::path& old) {
  const fs::path failed = sibling(executable, ".failed");
  (void)support::removeFile(failed);
  return os::swapIn(executable, old, failed);
}

Result<fs::path> MarkerDir(const fs::path& dataDir) {
  if (fs::path own = os::markerDir(); !own.empty()) return own;
  if (dataDir.empty()) return support::fail("mise à jour impossible : pas de dossier de données", "marker");
  if (auto r = support::ensurePrivateDir(dataDir); !r)
    return support::fail("mise à jour impossible : " + r.error().msg, "marker");
  return dataDir;
}

Result<bool> Relaunch(const fs::path& executable, const std::vector<std::string>& arguments, const fs::path& dataDir) {
  auto dir = MarkerDir(dataDir);
  if (!dir) return std::unexpected(dir.error());
  return Relaunch(executable, arguments, *dir, kMarkerWait);
}

void Started(const fs::path& dataDir) {
  // Only when started by an update: a start without the variables looks for no folder.
  if (!support::getEnv(kEnvFrom) || !support::getEnv(kEnvMarker)) return;
  auto dir = MarkerDir(dataDir);
  Started(Handshake{.markerDir = dir ? *dir : fs::path(), .oldExitWait = kOldExitWait, .parent = os::parentPid()});
}

void Started(const Handshake& expected) {
  auto from = support::getEnv(kEnvFrom);
  auto marker = support::getEnv(kEnvMarker);
  if (!from || !marker) return;
  // Later children (a relaunch of our own, helper programs) must not see them.
  os::unsetEnv(kEnvFrom);
  os::unsetEnv(kEnvMarker);

  int pid = 0;
  auto [end, ec] = std::from_chars(from->data(), from->data() + from->size(), pid);
  if (ec != std::errc() || end != from->data() + from->size() || pid <= 0) return;
  // Values left in an environment by hand or by a program other than the old worker: no
  // file is written where they point, and no start waits on them.
  if (expected.markerDir.empty() || pid != expected.parent ||
      support::utf8Path(*marker) != markerPath(expected.markerDir, pid)) {
    support::logf("mise à jour : %s et %s ignorées (pas lancé par la version précédente)", kEnvFrom, kEnvMarker);
    return;
  }

  os::writeMarker(markerPath(expected.markerDir, pid));
  (void)waitExit(pid, expected.oldExitWait);

  if (auto exe = Executable()) {
    (void)support::removeFile(sibling(*exe, ".old"));
    (void)support::removeFile(sibling(*exe, ".failed"));
  }
}

}  // namespace brisvane::update
