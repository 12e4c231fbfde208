#pragma once
// Start at login: the user's XDG autostart entry for this program.
#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace brisvane::autostart {

// $XDG_CONFIG_HOME/autostart/brisvane-worker.desktop (or ~/.config/autostart/...).
support::Result<std::filesystem::path> entryPath();

// Writes the entry (Exec: the running executable, quoted, plus "--silencieux" when silent)
// or deletes it; deleting a missing entry is no error.
support::Result<> Set(bool enabled, bool silent);
// True when the entry exists and reads as a desktop entry.
bool Enabled();

// The Exec line's value for an executable path (quoted as desktop entries require).
std::string execLine(const std::string& executable, bool silent);

}  // namespace brisvane::autostart
