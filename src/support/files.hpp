#pragma once
// Files the worker owns: written whole (name + ".tmp", then renamed), 0600, in 0700 folders.
// Windows has no modes: there the files rest on the access list of the user's profile.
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

// Writes path + ".tmp" with mode 0600, then renames it over path. The folder must exist.
// On failure the old file is untouched.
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
