// The "text" and "vision" kinds: chats on the local Ollama server. Vision is announced right
// after text, derived from the text models that can see.
#include <algorithm>

#include "jobs/kind.hpp"
#include "jobs/text.hpp"

namespace brisvane::jobs {

namespace {

bool canSee(const detect::OllamaModel& m) {
  return std::find(m.capabilities.begin(), m.capabilities.end(), "vision") != m.capabilities.end();
}

bool canSee(const detect::Report& rep, const std::string& name) {
  for (const auto& m : rep.ollama.models)
    if (m.name == name && canSee(m)) return true;
  return false;
}

// sizes (MiB) and loaded over the capability's models, in the order of Ollama's list.
void describeModels(protocol::Capability& c, const detect::Report& rep) {
  for (const auto& m : rep.ollama.models) {
    if (std::find(c.models.begin(), c.models.end(), m.name) == c.models.end()) continue;
    c.sizes[m.name] = m.size / 1048576;
    if (m.loaded) c.loaded.push_back(m.name);
  }
}

// Adds sizes and loaded to the text record, then appends the derived "vision" record.
void announceText(const config::Config&, const detect::Report& rep, std::vector<protocol::Capability>& caps) {
  const protocol::Capability text = caps.back();
  if (text.lent) describeModels(caps.back(), rep);
  protocol::Capability v;
  v.id = std::string(kinds::kVision);
  auto installed = rep.capability(kinds::kText);
  bool anyVision = false;
  if (installed)
    for (const auto& name : installed->models) anyVision = anyVision || canSee(rep, name);
  v.available = text.available && anyVision;
  if (text.lent) {
    for (const auto& name : text.models)
      if (canSee(rep, name)) v.models.push_back(name);
    v.lent = !v.models.empty();
    if (v.lent) describeModels(v, rep);
  }
  caps.push_back(std::move(v));
}

std::chrono::seconds textLimit(const config::Config& c) { return std::chrono::seconds(c.text_seconds_max); }

Result<Prepared> prepareChat(const Intake& in, bool vision) {
  const auto& cfg = in.cfg;
  auto p = ParseText(in.job.params, in.lentModels, vision, cfg.text_ctx_max, cfg.text_tokens_max, cfg.text_seconds_max);
  if (!p) return std::unexpected(p.error());
  Prepared out;
  out.model = p->model;
  out.run = [params = *p](RunContext& rc) -> Result<std::string> {
    auto sink = [&rc](std::string_view piece) {
      if (rc.stream) rc.stream->Add(piece);
    };
    auto r = RunText(rc.tok, rc.cfg.ollama_url, rc.progress, sink, params);
    if (rc.stream) rc.stream->Flush();
    return r;
  };
  return out;
}

// The system prompt, the prompt and every message of the conversation.
std::vector<std::string> chatTexts(const protocol::TextParams& p) {
  std::vector<std::string> out{p.system, p.prompt};
  for (const auto& m : p.messages) out.push_back(m.content);
  return out;
}

}  // namespace

extern const Kind kTextKind;
extern const Kind kVisionKind;

const Kind kTextKind{
    .id = kinds::kText,
    .order = 0,
    .limit = textLimit,
    .prepare = [](const Intake& in) { return prepareChat(in, false); },
    .announce = announceText,
    .texts = paramTexts<protocol::TextParams, chatTexts>,
};

const Kind kVisionKind{
    .id = kinds::kVision,
    .order = 1,
    .limit = textLimit,
    .prepare = [](const Intake& in) { return prepareChat(in, true); },
    .texts = paramTexts<protocol::TextParams, chatTexts>,
};

}  // namespace brisvane::jobs
