/*
 * Builds the announcement sent to the hub from the configuration, the last report and the verdict,
 * read together under the core's lock. Each capability is lent only if it is available and the
 * owner exposed it.
 */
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
  // Rounds up to 256 MB steps: 700 gives 768. A known 0 gives 256, which keeps it apart from the 0
  // announced when the use is unknown.
  int v = ((std::max(usedMB, 0) + 255) / 256) * 256;
  return std::max(v, 256);
}

}  // namespace

protocol::Hello Agent::Hello() const {
  return core_.locked([this](const Core::State& st) { return helloLocked(st); });
}

protocol::Hello Agent::helloLocked(const Core::State& st) const {
  const config::Config& cfg = st.cfg;
  const detect::Report& report = st.report;
  protocol::Hello h;
  h.version = Version;
  h.os = support::os::name();
  h.name = hostName();
  h.ready = st.lending.ready;
  h.reason = toText(state::hubReason(st.lending.reason));
  // An update under way overrides the verdict, even a ready one.
  if (updater_.updating()) {
    h.ready = false;
    h.reason = toText(state::Reason::Updating);
  }
  h.visibility = cfg.visibility;
  h.policy = cfg.job_policy;
  h.max_jobs = cfg.max_jobs;
  for (const auto* k : intake_.kinds()) h.runs.emplace_back(k->id);
  h.text_limits = cfg.textLimits();
  for (const auto& g : report.gpus)
    h.gpus.push_back(protocol::GPU{g.name, g.memory_total_mb, g.used_known ? coarsen(g.memory_used_mb) : 0});

  for (const auto& cap : report.capabilities) {
    const jobs::Kind* kind = intake_.find(cap.id);
    protocol::Capability c;
    c.id = cap.id;
    c.available = cap.available;
    auto ex = cfg.exposed.find(cap.id);
    c.lent = cap.available && ex != cfg.exposed.end() && ex->second;
    if (c.lent) {
      c.models = jobs::LentModels(kind, cap.id, cfg, cap.models);
      // A kind with a model-choice list lends nothing until an installed model is chosen.
      c.lent = !c.models.empty() || !config::hasModelChoice(cap.id);
      if (!c.lent) c.models.clear();
    }
    h.capabilities.push_back(std::move(c));
    // The hook gets the list as built so far: this capability is its last entry, and later ones
    // are not there yet.
    if (kind && kind->announce) kind->announce(cfg, report, h.capabilities);
  }
  return h;
}

}  // namespace brisvane::agent
