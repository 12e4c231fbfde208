#pragma once
// One detection pass: what this machine can do right now.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/cancel.hpp"
#include "support/json_fwd.hpp"
#include "support/kinds.hpp"
#include "support/time.hpp"

namespace brisvane::detect {

// Capability ids of the detection report, in table order.
inline constexpr auto kCapabilityIDs = support::kinds::kLendable;

struct GPU {
  int index = 0;
  std::string name;
  int memory_total_mb = 0;
  int memory_used_mb = 0;
  bool used_known = false;  // not serialised
  int utilization_pct = 0;
  std::string driver;
  bool operator==(const GPU&) const = default;
};

struct GPUProcess {
  int pid = 0;
  std::string name;
  int used_memory_mb = -1;
  bool operator==(const GPUProcess&) const = default;
};

struct Comfy {
  std::string url;
  bool ok = false;
  std::string error;
  std::string version;
  std::vector<std::string> devices;
  std::map<std::string, bool> nodes;
  std::map<std::string, std::vector<std::string>> choices;
  bool operator==(const Comfy&) const = default;

  bool has(const std::string& node) const {
    auto it = nodes.find(node);
    return it != nodes.end() && it->second;
  }
  // The choices listed under "Class.input"; empty when absent.
  const std::vector<std::string>& choice(const std::string& key) const;
};

struct OllamaModel {
  std::string name;
  std::int64_t size = 0;
  std::string parameters;
  std::string quantization;
  std::vector<std::string> capabilities;
  bool loaded = false;
  std::int64_t kv_per_token = 0;
  bool operator==(const OllamaModel&) const = default;
};

struct Ollama {
  std::string url;
  bool ok = false;
  std::string error;
  std::string version;
  std::vector<OllamaModel> models;
  bool operator==(const Ollama&) const = default;
};

struct Option {
  std::string id;
  std::string model;
  bool operator==(const Option&) const = default;
};

struct Capability {
  std::string id;
  bool available = false;
  std::vector<std::string> models;
  std::vector<std::string> missing;
  std::vector<Option> optional;
  bool operator==(const Capability&) const = default;
};

struct Report {
  support::Time at{};
  std::vector<GPU> gpus;
  std::string gpu_error;
  std::vector<GPUProcess> processes;
  Comfy comfyui;
  Ollama ollama;
  std::vector<Capability> capabilities;
  bool operator==(const Report&) const = default;

  // The first capability with this id.
  std::optional<Capability> capability(std::string_view id) const;
};

// A detection pass: token, ComfyUI address, Ollama address. Never fails; problems are
// written into the report.
using RunFunc = std::function<Report(const support::Token&, const std::string&, const std::string&)>;

support::Json toJson(const Report& r);
support::Json toJson(const Capability& c);
support::Json toJson(const GPU& g);
support::Json toJson(const OllamaModel& m);

}  // namespace brisvane::detect
