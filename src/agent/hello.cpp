#include <algorithm>
#include <climits>

#include "agent/agent.hpp"
#include "support/json.hpp"
#include "support/os.hpp"
#include "jobs/names.hpp"

namespace brisvane::agent {

std::string hostName() { return support::os::hostName(); }

namespace {

// Memory in use is announced coarsely so that an idle machine's announcement is stable.
int coarsen(int usedMB) {
  int v = ((std::max(usedMB, 0) + 255) / 256) * 256;
  return std::max(v, 256);
}

// Models that serve only the owner's own jobs: the DuzerIze painting, unless lent to all.
std::vector<std::string> ownOnly(const config::Config& cfg, const std::vector<std::string>& models) {
  std::vector<std::string> own;
  if (cfg.duzerize_shared) return own;
  for (auto m : jobs::kColouringModels)
    if (std::find(models.begin(), models.end(), m) != models.end()) own.emplace_back(m);
  return own;
}

}  // namespace

protocol::Hello Agent::Hello() const {
  std::lock_guard lk(mu_);
  return helloLocked();
}

protocol::Hello Agent::helloLocked() const {
  protocol::Hello h;
  h.version = Version;
  h.os = support::os::name();
  h.name = hostName();
  h.ready = lending_.ready;
  h.reason = toText(lending_.reason);
  if (updates_.updating()) {
    h.ready = false;
    h.reason = toText(state::Reason::Updating);
  }
  h.visibility = cfg_.visibility;
  h.policy = cfg_.job_policy;
  h.max_jobs = cfg_.max_jobs;
  for (const auto* k : kinds_) h.runs.emplace_back(k->id);
  h.text_limits = cfg_.textLimits();
  for (const auto& g : report_.gpus)
    h.gpus.push_back(protocol::GPU{g.name, g.memory_total_mb, g.used_known ? coarsen(g.memory_used_mb) : 0});

  for (const auto& cap : report_.capabilities) {
    const jobs::Kind* kind = findKind(cap.id);
    protocol::Capability c;
    c.id = cap.id;
    c.available = cap.available;
    auto ex = cfg_.exposed.find(cap.id);
    c.lent = cap.available && ex != cfg_.exposed.end() && ex->second;
    if (c.lent) {
      c.models = jobs::LentModels(kind, cap.id, cfg_, cap.models);
      // A kind with a model-choice list lends nothing until an installed model is chosen.
      c.lent = !c.models.empty() || !config::hasModelChoice(cap.id);
      if (!c.lent) c.models.clear();
    }
    c.own = ownOnly(cfg_, c.models);
    h.capabilities.push_back(std::move(c));
    if (kind && kind->announce) kind->announce(cfg_, report_, h.capabilities);
  }
  return h;
}

}  // namespace brisvane::agent
