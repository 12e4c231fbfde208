/*
 * Supplies the runners for text and vision jobs. textRunner() makes an entry whose prepare()
 * parses the job's parameters and returns a run that streams the model's answer; both capabilities
 * share it and differ in the vision flag.
 */
#include "agent/agent.hpp"
#include "jobs/text.hpp"

namespace brisvane::agent {

namespace {

RunnerEntry textRunner(bool vision) {
  RunnerEntry e;
  e.limit = [](const config::Config& c) { return std::chrono::seconds(c.text_seconds_max); };
  e.prepare = [vision](const config::Config& cfg, const std::vector<std::string>& lent,
                       const std::vector<protocol::Capability>&, const protocol::Job& job) -> Result<Prepared> {
    auto p = jobs::ParseText(job.params, lent, vision, cfg.text_ctx_max, cfg.text_tokens_max, cfg.text_seconds_max);
    if (!p) return std::unexpected(p.error());
    Prepared out;
    out.model = p->model;
    // params is copied in, because the run starts after prepare() has returned.
    out.run = [params = *p](RunContext& rc) -> Result<std::string> {
      auto sink = [&rc](std::string_view piece) {
        // Without a stream the pieces are dropped; the result is still returned.
        if (rc.stream) rc.stream->Add(piece);
      };
      auto r = jobs::RunText(rc.tok, rc.cfg.ollama_url, rc.progress, sink, params);
      if (rc.stream) rc.stream->Flush();
      return r;
    };
    return out;
  };
  return e;
}

}  // namespace

const std::map<std::string, RunnerEntry>& builtinRunners() {
  static const std::map<std::string, RunnerEntry> runners{
      {"text", textRunner(false)},
      {"vision", textRunner(true)},
  };
  return runners;
}

std::vector<std::string> runnableCapabilities() {
  // Fixes the order of the result; ids without a runner are skipped, which here leaves text and
  // vision.
  static const char* const kOrder[] = {"text", "vision", "textures", "bg_removal", "objects3d", "retexture", "audio"};
  std::vector<std::string> out;
  for (const char* id : kOrder)
    if (builtinRunners().count(id)) out.emplace_back(id);
  return out;
}

}  // namespace brisvane::agent
