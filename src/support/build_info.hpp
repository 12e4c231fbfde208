#pragma once
// What this build was configured with. The values are generated at configure time into a
// source of their own, so that a new version or release key recompiles that file alone.
namespace brisvane::support {
extern const char* const kVersion;
extern const char* const kSiteURL;
extern const char* const kReleaseKey;
// Selects this build's file in the update manifest ("linux-amd64" or "windows-amd64", "-gui" for
// a desktop build).
extern const char* const kBuildKind;
// False in distribution packages: updates come from the package manager.
extern const bool kSelfUpdate;
}  // namespace brisvane::support
