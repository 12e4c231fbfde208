#include "detect/report.hpp"

#include "support/json.hpp"

namespace brisvane::detect {

using support::Json;
using support::putOmitEmpty;

const std::vector<std::string>& Comfy::choice(const std::string& key) const {
  static const std::vector<std::string> empty;
  auto it = choices.find(key);
  return it == choices.end() ? empty : it->second;
}

std::optional<Capability> Report::capability(std::string_view id) const {
  for (const auto& c : capabilities)
    if (c.id == id) return c;
  return std::nullopt;
}

Json toJson(const GPU& g) {
  Json j = Json::object();
  j["index"] = g.index;
  j["name"] = g.name;
  j["memory_total_mb"] = g.memory_total_mb;
  j["memory_used_mb"] = g.memory_used_mb;
  j["utilization_pct"] = g.utilization_pct;
  j["driver"] = g.driver;
  return j;
}

Json toJson(const OllamaModel& m) {
  Json j = Json::object();
  j["name"] = m.name;
  j["size"] = m.size;
  putOmitEmpty(j, "parameters", m.parameters);
  putOmitEmpty(j, "quantization", m.quantization);
  putOmitEmpty(j, "capabilities", m.capabilities);
  j["loaded"] = m.loaded;
  putOmitEmpty(j, "kv_per_token", m.kv_per_token);
  return j;
}

Json toJson(const Capability& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["available"] = c.available;
  putOmitEmpty(j, "models", c.models);
  putOmitEmpty(j, "missing", c.missing);
  if (!c.optional.empty()) {
    Json opts = Json::array();
    for (const auto& o : c.optional) {
      Json oj = Json::object();
      oj["id"] = o.id;
      putOmitEmpty(oj, "model", o.model);
      opts.push_back(std::move(oj));
    }
    j["optional"] = std::move(opts);
  }
  return j;
}

Json toJson(const Report& r) {
  Json j = Json::object();
  j["at"] = support::formatTime(r.at);
  if (!r.gpus.empty()) {
    Json a = Json::array();
    for (const auto& g : r.gpus) a.push_back(toJson(g));
    j["gpus"] = std::move(a);
  }
  putOmitEmpty(j, "gpu_error", r.gpu_error);
  if (!r.processes.empty()) {
    Json a = Json::array();
    for (const auto& p : r.processes) {
      Json pj = Json::object();
      pj["pid"] = p.pid;
      pj["name"] = p.name;
      pj["used_memory_mb"] = p.used_memory_mb;
      a.push_back(std::move(pj));
    }
    j["processes"] = std::move(a);
  }
  Json c = Json::object();
  c["url"] = r.comfyui.url;
  c["ok"] = r.comfyui.ok;
  putOmitEmpty(c, "error", r.comfyui.error);
  putOmitEmpty(c, "version", r.comfyui.version);
  putOmitEmpty(c, "devices", r.comfyui.devices);
  if (!r.comfyui.nodes.empty()) c["nodes"] = support::sortedMap(r.comfyui.nodes);
  if (!r.comfyui.choices.empty()) c["choices"] = support::sortedMap(r.comfyui.choices);
  j["comfyui"] = std::move(c);
  Json o = Json::object();
  o["url"] = r.ollama.url;
  o["ok"] = r.ollama.ok;
  putOmitEmpty(o, "error", r.ollama.error);
  putOmitEmpty(o, "version", r.ollama.version);
  if (!r.ollama.models.empty()) {
    Json a = Json::array();
    for (const auto& m : r.ollama.models) a.push_back(toJson(m));
    o["models"] = std::move(a);
  }
  j["ollama"] = std::move(o);
  Json caps = Json::array();
  for (const auto& cap : r.capabilities) caps.push_back(toJson(cap));
  j["capabilities"] = std::move(caps);
  return j;
}

}  // namespace brisvane::detect
