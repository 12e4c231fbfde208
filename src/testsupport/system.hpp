#pragma once
// The few system services the fakes and folders need, one implementation per system
// (system_posix.cpp, system_windows.cpp).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::testsupport {

// Makes a new empty folder prefix + a unique suffix under the temporary folder (only the
// user may enter it on POSIX). Throws std::runtime_error on failure.
std::filesystem::path makeTempFolder(std::string_view prefix);

// Sets (value) or removes (nullopt) an environment variable of this process, for the C
// runtime and the system alike.
void setEnvironment(const std::string& name, const std::optional<std::string>& value);

// Puts the fake nvidia-smi (FakeNvidiaSmi) into dir: a script that answers from the files
// beside it on POSIX, a program doing the same on Windows.
void installFakeNvidiaSmi(const std::filesystem::path& dir);

// The separator of the folders in PATH.
char pathListSeparator();

}  // namespace brisvane::testsupport
