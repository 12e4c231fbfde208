#pragma once
// The built program for the tests that start it as a child process, and the way to reach a
// running one: its window bridge, found through the address file in its data folder.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "testsupport/bridge.hpp"
#include "testsupport/files.hpp"
#include "testsupport/process.hpp"

namespace brisvane::apptest {

#ifdef _WIN32
inline const std::string kProgram = std::string(BRISVANE_BINARY_DIR) + "/brisvane-worker.exe";
inline const std::string kSystem = "windows";
#else
inline const std::string kProgram = std::string(BRISVANE_BINARY_DIR) + "/brisvane-worker";
inline const std::string kSystem = "linux";
#endif

using testsupport::slurp;

using testsupport::BridgeClient;

// The running worker's bridge, once the worker is up (its address file written, within 30 s).
inline std::optional<BridgeClient> findBridge(const std::filesystem::path& dir) {
  auto address = testsupport::awaitBridge(dir);
  if (!address) return std::nullopt;
  return BridgeClient(*address);
}

// Waits up to 30 s for the worker of the data folder to be up.
inline bool up(const std::filesystem::path& dir) { return testsupport::awaitBridge(dir).has_value(); }

// The window's Quit through the bridge: a stop request the worker takes on every system,
// and the only one a Windows program of the window system gets under Wine (no console event
// reaches it there). True when the worker took the request.
inline bool quit(const std::filesystem::path& dir) {
  auto bridge = findBridge(dir);
  if (!bridge) return false;
  auto res = bridge->call("Quit");
  return res && res->status == 200;
}

}  // namespace brisvane::apptest
