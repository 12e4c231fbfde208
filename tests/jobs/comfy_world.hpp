#pragma once
// A job kind run as the agent runs it: prepared from an Intake, then run with a RunContext
// whose downloads and uploads go to the site fake, against an executing ComfyUI fake.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "detect/report.hpp"
#include "jobs/kind.hpp"
#include "link/link.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/site.hpp"

namespace brisvane::jobtest {

using support::Result;

inline const std::string kSDXL = "juggernautXL_v9.safetensors";

struct ComfyWorld {
  testsupport::FakeComfy comfy;
  testsupport::FakeSite site;
  config::Config cfg;
  detect::Report report;
  std::vector<protocol::Capability> announced;
  support::Token tok;
  std::int64_t jobID = 41;

  ComfyWorld() {
    comfy.executeGraphs();
    comfy.addGenerationNodes({kSDXL, "sdxl_lightning_4step.safetensors", "stable_audio_small_sfx.safetensors",
                              "stable_audio_medium.safetensors"},
                             {"t5gemma_2b.safetensors"}, {"BiRefNet-general.safetensors", "rmbg-2.0.safetensors"});
    cfg.comfy_url = comfy.url();
    cfg.server_url = site.url();
    cfg.token = "job-token";
    site.expectToken("job-token");
    // Only ends a job that hangs: an object job with SV3D views takes over two minutes
    // under the sanitizers on a slow machine, so the bound is generous.
    tok = support::Token().withTimeout(std::chrono::seconds(600));
  }

  // (percent, step) in the order reported.
  std::vector<std::pair<int, std::string>> progress() const {
    std::lock_guard lk(mu_);
    return progress_;
  }

  // Prepares the job; the error is the intake's.
  Result<jobs::Prepared> prepare(const jobs::Kind& kind, const std::string& params,
                                 const std::vector<std::string>& lent, bool own = false) {
    protocol::Job job{jobID, std::string(kind.id), params, "Ann", own};
    jobs::Intake in{cfg, report, lent, announced, job, own};
    return kind.prepare(in);
  }

  // Prepares and runs the job: the "done" text, or the error of intake or run.
  Result<std::string> run(const jobs::Kind& kind, const std::string& params, const std::vector<std::string>& lent,
                          std::function<void(int, const std::string&)> onProgress = {}) {
    auto prep = prepare(kind, params, lent);
    if (!prep) return std::unexpected(prep.error());
    return runPrepared(*prep, std::move(onProgress));
  }

  Result<std::string> runPrepared(jobs::Prepared& prep, std::function<void(int, const std::string&)> onProgress = {}) {
    jobs::RunContext rc;
    rc.tok = tok;
    rc.cfg = cfg;
    rc.report = report;
    rc.jobID = jobID;
    rc.progress = [this, onProgress](int pct, const std::string& step) {
      {
        std::lock_guard lk(mu_);
        progress_.emplace_back(pct, step);
      }
      if (onProgress) onProgress(pct, step);
    };
    const support::Token t = tok;
    const std::string server = cfg.server_url, token = cfg.token;
    const std::int64_t id = jobID;
    rc.download = [t, server, token](const std::string& path, std::size_t largest) {
      return link::Download(t, support::trimSlashes(server) + path, token, largest);
    };
    rc.upload = [this, t, server, token, id](const jobs::Upload& u) {
      auto r = link::Upload(t, server, token, id, u.contentType, u.data, u.thumb, u.thumbType, u.meta);
      if (afterUpload) afterUpload();
      return r;
    };
    return prep.run(rc);
  }

  std::function<void()> afterUpload;

  // The graphs sent to ComfyUI, in order.
  std::vector<support::Json> graphs() const {
    std::vector<support::Json> out;
    for (const auto& p : comfy.prompts()) out.push_back(p["prompt"]);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::string>> progress_;
};

// The exact JSON text of a graph with its keys sorted (integers and reals stay apart:
// 2 and 2.0 differ).
inline std::string canonical(const support::Json& j) { return nlohmann::json::parse(support::dumpJson(j)).dump(); }
inline std::string canonical(const std::string& text) { return nlohmann::json::parse(text).dump(); }

// A job's own upload name ("brisvane_ref_44_3f9c2a1b.png": stem, number, 8 lower-case hex
// digits) without its random part ("brisvane_ref_44.png"); empty for any other name.
inline std::string withoutTag(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot < 9 || name[dot - 9] != '_') return "";
  for (std::size_t i = dot - 8; i < dot; ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'a' || name[i] > 'f')) return "";
  return name.substr(0, dot - 9) + name.substr(dot);
}

// The names of the uploaded inputs whose name without its random part is `stem`.
inline std::vector<std::string> uploadedAs(const std::map<std::string, std::string>& inputs, const std::string& stem) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : inputs)
    if (withoutTag(name) == stem) out.push_back(name);
  return out;
}

// Percent values never go back.
inline bool monotonic(const std::vector<std::pair<int, std::string>>& p) {
  for (std::size_t i = 1; i < p.size(); ++i)
    if (p[i].first < p[i - 1].first) return false;
  return true;
}

// One part of an upload to the site.
inline const testsupport::UploadPart* part(const testsupport::Upload& u, const std::string& name) {
  for (const auto& p : u.parts)
    if (p.name == name) return &p;
  return nullptr;
}

inline std::map<std::string, std::string> meta(const testsupport::Upload& u) {
  std::map<std::string, std::string> out;
  const auto* m = part(u, "meta");
  if (!m) return out;
  auto j = support::parseJson(m->data);
  if (j && j->is_object())
    for (const auto& [k, v] : j->items())
      if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

}  // namespace brisvane::jobtest
