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
#include "support/fields.hpp"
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
  bool used_known = false;
  int utilization_pct = 0;
  std::string driver;
  bool operator==(const GPU&) const = default;
  // used_known is not written.
  static constexpr auto fields = std::tuple{
      support::field("index", &GPU::index),
      support::field("name", &GPU::name),
      support::field("memory_total_mb", &GPU::memory_total_mb),
      support::field("memory_used_mb", &GPU::memory_used_mb),
      support::field("utilization_pct", &GPU::utilization_pct),
      support::field("driver", &GPU::driver)};
};

struct GPUProcess {
  int pid = 0;
  std::string name;
  int used_memory_mb = -1;
  bool operator==(const GPUProcess&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("pid", &GPUProcess::pid),
      support::field("name", &GPUProcess::name),
      support::field("used_memory_mb", &GPUProcess::used_memory_mb)};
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
  static constexpr auto fields = std::tuple{
      support::field("url", &Comfy::url),
      support::field("ok", &Comfy::ok),
      support::field("error", &Comfy::error, support::Omit::Empty),
      support::field("version", &Comfy::version, support::Omit::Empty),
      support::field("devices", &Comfy::devices, support::Omit::Empty),
      support::field("nodes", &Comfy::nodes, support::Omit::Empty),
      support::field("choices", &Comfy::choices, support::Omit::Empty)};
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
  static constexpr auto fields = std::tuple{
      support::field("name", &OllamaModel::name),
      support::field("size", &OllamaModel::size),
      support::field("parameters", &OllamaModel::parameters, support::Omit::Empty),
      support::field("quantization", &OllamaModel::quantization, support::Omit::Empty),
      support::field("capabilities", &OllamaModel::capabilities, support::Omit::Empty),
      support::field("loaded", &OllamaModel::loaded),
      support::field("kv_per_token", &OllamaModel::kv_per_token, support::Omit::Empty)};
};

struct Ollama {
  std::string url;
  bool ok = false;
  std::string error;
  std::string version;
  std::vector<OllamaModel> models;
  bool operator==(const Ollama&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("url", &Ollama::url),
      support::field("ok", &Ollama::ok),
      support::field("error", &Ollama::error, support::Omit::Empty),
      support::field("version", &Ollama::version, support::Omit::Empty),
      support::field("models", &Ollama::models, support::Omit::Empty)};
};

struct Option {
  std::string id;
  std::string model;
  bool operator==(const Option&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("id", &Option::id),
      support::field("model", &Option::model, support::Omit::Empty)};
};

struct Capability {
  std::string id;
  bool available = false;
  std::vector<std::string> models;
  std::vector<std::string> missing;
  std::vector<Option> optional;
  bool operator==(const Capability&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("id", &Capability::id),
      support::field("available", &Capability::available),
      support::field("models", &Capability::models, support::Omit::Empty),
      support::field("missing", &Capability::missing, support::Omit::Empty),
      support::field("optional", &Capability::optional, support::Omit::Empty)};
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
  static constexpr auto fields = std::tuple{
      support::field("at", &Report::at),
      support::field("gpus", &Report::gpus, support::Omit::Empty),
      support::field("gpu_error", &Report::gpu_error, support::Omit::Empty),
      support::field("processes", &Report::processes, support::Omit::Empty),
      support::field("comfyui", &Report::comfyui),
      support::field("ollama", &Report::ollama),
      support::field("capabilities", &Report::capabilities)};
};

// A detection pass: token, ComfyUI address, Ollama address. Never fails; problems are
// written into the report.
using RunFunc = std::function<Report(const support::Token&, const std::string&, const std::string&)>;

support::Json toJson(const Report& r);
support::Json toJson(const Capability& c);
support::Json toJson(const GPU& g);
support::Json toJson(const OllamaModel& m);

}  // namespace brisvane::detect
