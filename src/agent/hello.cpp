#include <unistd.h>

#include <algorithm>
#include <climits>

#include "agent/agent.hpp"

namespace brisvane::agent {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

namespace {

// Memory in use is announced coarsely so that an idle machine's announcement is stable.
int coarsen(int usedMB) {
  int v = ((std::max(usedMB, 0) + 255) / 256) * 256;
  return std::max(v, 256);
}

bool isVision(const detect::OllamaModel& m) {
  return std::find(m.capabilities.begin(), m.capabilities.end(), "vision") != m.capabilities.end();
}

// sizes and loaded over the given models, in the order of Ollama's list.
void describeTextModels(protocol::Capability& c, const detect::Report& rep) {
  for (const auto& m : rep.ollama.models) {
    if (std::find(c.models.begin(), c.models.end(), m.name) == c.models.end()) continue;
    c.sizes[m.name] = m.size / 1048576;
    if (m.loaded) c.loaded.push_back(m.name);
  }
}

}  // namespace

protocol::Hello Agent::Hello() const {
  std::lock_guard lk(mu_);
  return helloLocked();
}

protocol::Hello Agent::helloLocked() const {
  protocol::Hello h;
  h.version = Version;
  h.os = "linux";
  h.name = hostName();
  h.ready = lending_.ready;
  h.reason = lending_.reason;
  if (updating_) {
    h.ready = false;
    h.reason = "updating";
  }
  h.visibility = cfg_.visibility;
  h.policy = cfg_.job_policy;
  h.max_jobs = cfg_.max_jobs;
  h.runs = runnableCapabilities();
  h.text_limits = cfg_.textLimits();
  for (const auto& g : report_.gpus)
    h.gpus.push_back(protocol::GPU{g.name, g.memory_total_mb, g.used_known ? coarsen(g.memory_used_mb) : 0});

  for (const auto& cap : report_.capabilities) {
    protocol::Capability c;
    c.id = cap.id;
    c.available = cap.available;
    auto ex = cfg_.exposed.find(cap.id);
    c.lent = cap.available && ex != cfg_.exposed.end() && ex->second;
    if (c.lent) {
      c.models = cfg_.LentModels(cap.id, cap.models);
      c.lent = !c.models.empty() || !config::hasModelChoice(cap.id);
      if (!c.lent) c.models.clear();
    }
    if (c.id == "objects3d" && !cfg_.duzerize_shared &&
        std::find(c.models.begin(), c.models.end(), "duzerize") != c.models.end())
      c.own = {"duzerize"};
    if (c.id == "text" && c.lent) describeTextModels(c, report_);
    h.capabilities.push_back(c);
    if (c.id != "text") continue;

    protocol::Capability v;
    v.id = "vision";
    bool anyVision = false;
    for (const auto& name : cap.models)
      for (const auto& m : report_.ollama.models)
        if (m.name == name && isVision(m)) anyVision = true;
    v.available = cap.available && anyVision;
    if (c.lent) {
      for (const auto& name : c.models)
        for (const auto& m : report_.ollama.models)
          if (m.name == name && isVision(m)) {
            v.models.push_back(name);
            break;
          }
      v.lent = !v.models.empty();
      if (v.lent) describeTextModels(v, report_);
    }
    h.capabilities.push_back(v);
  }
  return h;
}

}  // namespace brisvane::agent
