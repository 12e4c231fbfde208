#pragma once
// Files the worker owns: written whole (a fresh temporary name beside the file, then renamed),
// 0600, in 0700 folders that only the user can write.
// Windows has no modes: there the files rest on the access list of the user's profile.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace brisvane::support {

// Whole file contents; nullopt when the file does not exist.
Result<std::optional<std::string>> readFile(const std::filesystem::path& path);

// Creates the folder and missing parents; folders made here get mode 0700.
Result<> ensureDir(const std::filesystem::path& dir);

// Creates the folder like ensureDir, then makes sure that only this user can write into it: a
// folder owned by another user, or writable by the group or by others, is refused with a
// message that says so (code "unsafe"): a file planted there could receive what the worker
// writes. On Windows the same as ensureDir.
Result<> ensurePrivateDir(const std::filesystem::path& dir);

// Writes data into a new temporary file beside path (POSIX: path + ".tmp-" and a random
// suffix, created exclusively, never through a link; mode 0600 on POSIX), then renames it
// over path. The folder must exist. On failure the old file is untouched
// and the temporary file is gone.
Result<> writeFileAtomic(const std::filesystem::path& path, std::string_view data);

// Removes a file; a missing file is not an error.
Result<> removeFile(const std::filesystem::path& path);

// Renames from to to, replacing a file already named to, and puts the change on disk before
// returning. On Windows: MoveFileExW with replace and write-through (rename() there never
// replaces); a running program's file can be renamed but not replaced, and a file that
// another program holds open without sharing deletion is tried again for about a second.
Result<> moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes data whole into path (created or truncated) as a program file and flushes it to
// disk: mode 0755 on POSIX; on Windows, where there are no modes, the folder's access list.
Result<> writeExecutable(const std::filesystem::path& path, std::string_view data);

// A program file written piece by piece, for what is too large to hold whole in memory (a
// downloaded executable): created afresh (a file already at the path is removed first, the
// new one made exclusively and never through a link; mode 0755 on POSIX, the folder's access
// list on Windows); finish() puts it on disk and closes it. One given up is closed by the
// destructor and left for the caller to remove.
class ProgramWriter {
 public:
  static Result<ProgramWriter> create(const std::filesystem::path& path);
  ProgramWriter(ProgramWriter&& o) noexcept : path_(std::move(o.path_)), handle_(o.handle_) { o.handle_ = kNone; }
  ProgramWriter& operator=(ProgramWriter&&) = delete;
  ProgramWriter(const ProgramWriter&) = delete;
  ~ProgramWriter();

  Result<> write(std::string_view data);
  Result<> finish();

 private:
  static constexpr std::intptr_t kNone = -1;
  ProgramWriter(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::filesystem::path path_;
  std::intptr_t handle_ = kNone;  // a descriptor, or a HANDLE on Windows
};

// A path's text in UTF-8, for messages and JSON (path::string() and c_str() give the ANSI
// code page and UTF-16 on Windows).
std::string pathText(const std::filesystem::path& p);
// The path named by UTF-8 text (std::filesystem::path(std::string) reads the ANSI code page on
// Windows).
std::filesystem::path utf8Path(std::string_view text);

// Reads an environment variable (UTF-8); nullopt when unset.
std::optional<std::string> getEnv(const char* name);

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config; an error when neither is defined. On Windows the roaming application-data
// folder (%APPDATA%).
Result<std::filesystem::path> configHome();

}  // namespace brisvane::support
