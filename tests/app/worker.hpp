#pragma once
// The built program for the tests that start it as a child process, and the way to reach a
// running one: its window bridge, found through the address file in its data folder.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "net/http.hpp"
#include "support/cancel.hpp"
#include "support/json.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/process.hpp"

namespace brisvane::apptest {

#ifdef _WIN32
inline const std::string kProgram = std::string(BRISVANE_BINARY_DIR) + "/brisvane-worker.exe";
inline const std::string kSystem = "windows";
#else
inline const std::string kProgram = std::string(BRISVANE_BINARY_DIR) + "/brisvane-worker";
inline const std::string kSystem = "linux";
#endif

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Bridge {
  std::string base, token;

  // Waits up to 30 s for the address file ("http://127.0.0.1:PORT/#TOKEN").
  static std::optional<Bridge> find(const std::filesystem::path& dir) {
    std::string line;
    testsupport::eventually([&] {
      line = slurp(dir / "ui-url");
      return line.find('#') != std::string::npos;
    }, std::chrono::seconds(30));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto hash = line.find('#');
    if (hash == std::string::npos) return std::nullopt;
    return Bridge{line.substr(0, hash), line.substr(hash + 1)};
  }

  support::Result<net::Response> call(const std::string& op, const std::string& args = "[]") const {
    net::Request r;
    r.method = "POST";
    r.url = base + "api/call/" + op;
    r.body = args;
    r.headers = {{"X-UI-Token", token}};
    return net::Client(std::chrono::seconds(20)).Do(support::Token(), r);
  }

  // The call's "result"; null when the call failed.
  support::Json result(const std::string& op, const std::string& args = "[]") const {
    auto res = call(op, args);
    if (!res || res->status != 200) return nullptr;
    auto j = support::parseJson(res->body);
    if (!j || !j->is_object() || !j->contains("result")) return nullptr;
    return (*j)["result"];
  }
};

// The window's Quit through the bridge: a stop request the worker takes on every system,
// and the only one a Windows program of the window system gets under Wine (no console event
// reaches it there). True when the worker took the request.
inline bool quit(const std::filesystem::path& dir) {
  auto bridge = Bridge::find(dir);
  if (!bridge) return false;
  auto res = bridge->call("Quit");
  return res && res->status == 200;
}

}  // namespace brisvane::apptest
