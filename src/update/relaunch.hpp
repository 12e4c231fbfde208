#pragma once
// Putting a downloaded executable in place of the running one, starting it, and taking it
// back out when it does not come up.
//
// Files beside the executable: ".new" (the verified download), ".old" (the previous
// executable, kept until the new one has started) and ".failed" (a new executable that did
// not start). The old and the new process shake hands through a marker file in a folder that
// only the user can write (MarkerDir), named by the two environment variables below; the new
// process accepts only the name it derives itself, and only from its own parent.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace brisvane::update {

using support::Result;

inline constexpr const char* kEnvFrom = "BRISVANE_UPDATE_FROM";
inline constexpr const char* kEnvMarker = "BRISVANE_UPDATE_MARKER";

// How long the old process waits for the marker, and how often it looks.
inline constexpr std::chrono::seconds kMarkerWait{20};
inline constexpr std::chrono::milliseconds kMarkerPoll{200};
// How long a new process waits for the old one to leave.
inline constexpr std::chrono::seconds kOldExitWait{30};

inline constexpr std::string_view kNotStarted = "la nouvelle version n'a pas démarré";

// The executable's path with a suffix (".new", ".old", ".failed") appended.
std::filesystem::path sibling(const std::filesystem::path& executable, std::string_view suffix);

// The running executable (symbolic links resolved).
Result<std::filesystem::path> Executable();

// Fails with a clear message when the executable may not replace itself here: a build for a
// distribution package, or an executable in a folder the user cannot write (a system folder
// the package manager owns).
Result<> CanReplace(const std::filesystem::path& executable, bool selfUpdate);

// Moves the executable to ".old" and the new file in its place; gives the ".old" path. On a
// failure the executable is where it was.
Result<std::filesystem::path> Replace(const std::filesystem::path& executable, const std::filesystem::path& fresh);

// The folder of the handshake's marker, one that only this user can write: the runtime folder
// ($XDG_RUNTIME_DIR) when it is this user's own and closed to others, else the data folder
// (refused when another user owns it or others may write into it). On Windows the user's own
// temporary folder.
Result<std::filesystem::path> MarkerDir(const std::filesystem::path& dataDir);

// Starts the executable with these arguments (after the program name), this process's
// environment plus the two handshake variables, the same standard output and error, in a
// new session; then waits up to 20 s for its marker (in MarkerDir(dataDir)). Gives true once
// the marker appeared; false with "la nouvelle version n'a pas démarré" when the new process
// ended or the time ran out (it is killed then); an error when it could not be started.
Result<bool> Relaunch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                      const std::filesystem::path& dataDir);
// The same, with the marker's folder and the waits given (tests).
Result<bool> Relaunch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                      const std::filesystem::path& markerDir, std::chrono::milliseconds wait);

// Puts the kept old executable back; the new one becomes ".failed".
Result<> Rollback(const std::filesystem::path& executable, const std::filesystem::path& old);

// Run first by every process: when started by an update, writes the marker, waits for the
// old process to leave, and deletes ".old" and ".failed". Never fails. The handshake counts
// only when it is consistent: the old process is this one's parent and the marker is the one
// named for it in MarkerDir(dataDir); otherwise the variables are dropped and nothing else
// happens (no file written, no wait).
void Started(const std::filesystem::path& dataDir);

// What Started checks the variables against (tests give their own).
struct Handshake {
  std::filesystem::path markerDir;  // empty: no folder fit for the marker
  std::chrono::milliseconds oldExitWait = kOldExitWait;
  int parent = 0;  // this process's parent
};
void Started(const Handshake& expected);

// Waits at most limit for process pid to end, without polling; returns at once when there
// is no such process. True when it has ended.
bool waitExit(int pid, std::chrono::milliseconds limit);

// The marker's path for an old process id, in folder dir.
std::filesystem::path markerPath(const std::filesystem::path& dir, int pid);

}  // namespace brisvane::update
