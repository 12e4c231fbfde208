/*
 * Swaps executables by renaming and completes the handshake in the process that was started.
 * Replace() and Rollback() each make two renames in a fixed order: the first frees the path that
 * the second fills. Started() is the new process's half: it reads the two variables that
 * Relaunch() set, writes the marker, waits for the old process and then clears the leftovers.
 */
#include "update/relaunch.hpp"

#include <charconv>
#include <system_error>

#include "support/files.hpp"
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

// Renames replace on every system (support::moveFile): a ".old" that could not be deleted
// first is replaced by the rename itself.
Result<fs::path> Replace(const fs::path& executable, const fs::path& fresh) {
  const fs::path old = sibling(executable, ".old");
  (void)support::removeFile(old);
  if (auto r = support::moveFile(executable, old); !r) return std::unexpected(r.error());
  if (auto r = support::moveFile(fresh, executable); !r) {
    (void)support::moveFile(old, executable);
    return std::unexpected(r.error());
  }
  return old;
}

Result<> Rollback(const fs::path& executable, const fs::path& old) {
  const fs::path failed = sibling(executable, ".failed");
  (void)support::removeFile(failed);
  if (auto r = support::moveFile(executable, failed); !r) return r;
  return support::moveFile(old, executable);
}

Result<bool> Relaunch(const fs::path& executable, const std::vector<std::string>& arguments) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = os::fallbackTempDir();
  return Relaunch(executable, arguments, tmp, kMarkerWait);
}

void Started() { Started(kOldExitWait); }

void Started(std::chrono::milliseconds oldExitWait) {
  auto from = support::getEnv(kEnvFrom);
  auto marker = support::getEnv(kEnvMarker);
  if (!from || !marker) return;
  // Later children (a relaunch of our own, helper programs) must not see them.
  os::unsetEnv(kEnvFrom);
  os::unsetEnv(kEnvMarker);

  // Comes before the wait below: the old process is itself waiting for the marker, and would give
  // up after kMarkerWait (20 s by default).
  os::writeMarker(support::utf8Path(*marker));
  int pid = 0;
  auto [end, ec] = std::from_chars(from->data(), from->data() + from->size(), pid);
  // The whole text must be a positive number: 412 is waited for, 412x or 0 is not, and the cleanup
  // follows either way.
  if (ec == std::errc() && end == from->data() + from->size() && pid > 0) (void)waitExit(pid, oldExitWait);

  if (auto exe = Executable()) {
    (void)support::removeFile(sibling(*exe, ".old"));
    (void)support::removeFile(sibling(*exe, ".failed"));
  }
}

}  // namespace brisvane::update
