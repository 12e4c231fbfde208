#pragma once
// What support's tests need of the system, one file per system (platform_posix.cpp,
// platform_windows.cpp).
#include <filesystem>
#include <optional>

namespace brisvane::testing {

// Sets the C runtime's time zone (TZ, POSIX form such as "EST5EDT") and makes it reread it.
void setZone(const char* tz);

// A file's or folder's permission bits; nullopt on a system without them (Windows).
std::optional<unsigned> modeOf(const std::filesystem::path& p);

// A folder name unique to this process under the temporary folder.
std::filesystem::path scratchDir(const char* prefix);

}  // namespace brisvane::testing
