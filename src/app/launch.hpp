#pragma once
// How the page is reached: the bridge's port, kept from one run to the next so that the
// page's origin (and with it what the page stores: folds, theme) stays the same, and the
// browser opened on the page without its secret on any command line.
#include <filesystem>
#include <memory>
#include <string>

#include "app/bridge.hpp"

namespace brisvane::app {

// The file in the data folder that remembers the bridge's port.
inline constexpr const char* kPortFile = "ui-port";
// The owner-only page in the data folder that leads the browser to the bridge.
inline constexpr const char* kOpenerFile = "ui-open.html";

// With requested >= 0 (--ui-port), the bridge listens there and nothing is remembered.
// Otherwise it listens on the remembered port while that one is free, else on a new free
// port, which is remembered.
Result<std::unique_ptr<Bridge>> startBridge(App& app, const std::filesystem::path& dir, int requested);

// Writes the opener: an HTML file, readable by the user only, that sends the browser on
// to url (the bridge's address with its secret). Gives the file's path.
Result<std::filesystem::path> writeOpener(const std::filesystem::path& dir, const std::string& url);

// Opens the page in the user's browser through the opener file, so that the secret is
// never in a log nor in another program's arguments. Does nothing without a desktop.
void openPage(const std::filesystem::path& dir, const std::string& url);

}  // namespace brisvane::app
