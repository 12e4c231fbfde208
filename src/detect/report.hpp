/*
 * Defines the plain values that carry the result of a detection pass: graphics cards and their
 * processes, the ComfyUI and Ollama servers, and the capabilities. Report holds all of them by
 * value, so a copy stands on its own. Each record lists in `fields` what the encoder handles,
 * while the defaulted == compares every data member. Problems travel as data: RunFunc returns a
 * plain Report, with error texts beside the results.
 */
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

// Two values that differ only in used_known compare unequal although their encoded fields are the
// same.
struct GPU {
  int index = 0;
  std::string name;
  int memory_total_mb = 0;
  int memory_used_mb = 0;
  // memory_used_mb starts at 0, which is also a possible reading, so the number alone cannot show
  // whether usage was read.
  bool used_known = false;
  int utilization_pct = 0;
  std::string driver;
  // Optional rather than 0, since 0 would pass for a real temperature.
  std::optional<int> temperature_c;  // °C; unknown when nvidia-smi does not tell
  bool operator==(const GPU&) const = default;
  using Self = GPU;
  // used_known is not written.
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(index), BRISVANE_FIELD(name), BRISVANE_FIELD(memory_total_mb),
      BRISVANE_FIELD(memory_used_mb), BRISVANE_FIELD(utilization_pct), BRISVANE_FIELD(driver),
      BRISVANE_FIELD(temperature_c, Empty)};
};

struct GPUProcess {
  int pid = 0;
  std::string name;
  // -1 means no figure was filled in; 0 stays free for a real reading. It is listed in `fields`
  // like any other value, so readers and sums must allow for it.
  int used_memory_mb = -1;
  bool operator==(const GPUProcess&) const = default;
  using Self = GPUProcess;
  // A new member must be added here as well; == picks it up by itself, the encoder does not.
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(pid), BRISVANE_FIELD(name), BRISVANE_FIELD(used_memory_mb)};
};

// The defaults describe a server not yet reached: ok is false and the lists are empty.
struct Comfy {
  std::string url;
  bool ok = false;
  std::string error;
  std::string version;
  std::vector<std::string> devices;
  // A name may be present with false, so test nodes through has() and not by presence in the map.
  std::map<std::string, bool> nodes;
  std::map<std::string, std::vector<std::string>> choices;
  bool operator==(const Comfy&) const = default;

  // With nodes {"A": true, "B": false}, has("A") is true, while has("B") and has("C") are both
  // false. find() is used because operator[] would insert the missing name and cannot be called on
  // a const map.
  bool has(const std::string& node) const {
    auto it = nodes.find(node);
    return it != nodes.end() && it->second;
  }
  // The choices listed under "Class.input"; empty when absent.
  const std::vector<std::string>& choice(const std::string& key) const;
  using Self = Comfy;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(url), BRISVANE_FIELD(ok), BRISVANE_FIELD(error, Empty), BRISVANE_FIELD(version, Empty),
      BRISVANE_FIELD(devices, Empty), BRISVANE_FIELD(nodes, Empty), BRISVANE_FIELD(choices, Empty)};
};

struct OllamaModel {
  std::string name;
  // 64 bits wide because model sizes in bytes commonly pass the 2,147,483,647 limit of a 32-bit
  // int.
  std::int64_t size = 0;
  std::string parameters;
  std::string quantization;
  std::vector<std::string> capabilities;
  bool loaded = false;
  std::int64_t kv_per_token = 0;
  bool operator==(const OllamaModel&) const = default;
  using Self = OllamaModel;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(name), BRISVANE_FIELD(size), BRISVANE_FIELD(parameters, Empty),
      BRISVANE_FIELD(quantization, Empty), BRISVANE_FIELD(capabilities, Empty), BRISVANE_FIELD(loaded),
      BRISVANE_FIELD(kv_per_token, Empty)};
};

struct Ollama {
  std::string url;
  bool ok = false;
  std::string error;
  std::string version;
  std::vector<OllamaModel> models;
  bool operator==(const Ollama&) const = default;
  using Self = Ollama;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(url), BRISVANE_FIELD(ok), BRISVANE_FIELD(error, Empty), BRISVANE_FIELD(version, Empty),
      BRISVANE_FIELD(models, Empty)};
};

// Declared ahead of Capability, which holds a vector of these and compares them with ==.
struct Option {
  std::string id;
  std::string model;
  bool operator==(const Option&) const = default;
  using Self = Option;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(id), BRISVANE_FIELD(model, Empty)};
};

struct Capability {
  std::string id;
  // False until a pass sets it, so a capability that was never worked out is not offered.
  bool available = false;
  std::vector<std::string> models;
  std::vector<std::string> missing;
  std::vector<Option> optional;
  bool operator==(const Capability&) const = default;
  using Self = Capability;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(id), BRISVANE_FIELD(available), BRISVANE_FIELD(models, Empty),
      BRISVANE_FIELD(missing, Empty), BRISVANE_FIELD(optional, Empty)};
};

struct Report {
  support::Time at{};
  std::vector<GPU> gpus;
  // Kept apart from gpus so that an empty list with no error can be told from a list left empty by
  // a failure.
  std::string gpu_error;
  std::vector<GPUProcess> processes;
  // Always present, even when the server did not answer; check ok before relying on the rest.
  Comfy comfyui;
  Ollama ollama;
  // Ids should be unique: capability() stops at the first match, so a later entry with the same id
  // would never be found by it.
  std::vector<Capability> capabilities;
  bool operator==(const Report&) const = default;

  // The first capability with this id.
  std::optional<Capability> capability(std::string_view id) const;
  using Self = Report;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(at), BRISVANE_FIELD(gpus, Empty), BRISVANE_FIELD(gpu_error, Empty),
      BRISVANE_FIELD(processes, Empty), BRISVANE_FIELD(comfyui), BRISVANE_FIELD(ollama),
      BRISVANE_FIELD(capabilities)};
};

// A detection pass: token, ComfyUI address, Ollama address. Never fails; problems are
// written into the report.
using RunFunc = std::function<Report(const support::Token&, const std::string&, const std::string&)>;

// Comfy and Ollama have no overload of their own here; they are encoded as members of Report.
support::Json toJson(const Report& r);
support::Json toJson(const Capability& c);
support::Json toJson(const GPU& g);
support::Json toJson(const OllamaModel& m);

}  // namespace brisvane::detect
