#pragma once
// A job kind: everything the worker knows about one kind of job lives in its own file under
// src/jobs/ and is listed once in the registry (registry.cpp). Nothing else lists kinds: a
// kind names itself by its id in support/kinds.hpp, and reaches another kind through its
// Kind (e.g. Intake::lentOf(kTextureKind)), never by a literal id.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "detect/report.hpp"
#include "jobs/stream.hpp"
#include "jobs/text.hpp"
#include "protocol/protocol.hpp"
#include "support/cancel.hpp"
#include "support/kinds.hpp"

namespace brisvane::jobs {

namespace kinds = support::kinds;

// One result file sent to the site.
struct Upload {
  std::string contentType;
  std::string data;
  std::string thumb;      // empty: no thumbnail
  std::string thumbType;
  std::map<std::string, std::string> meta;
};

// What a runner is given for one job's run.
struct RunContext {
  support::Token tok;        // carries the job's time limit
  config::Config cfg;        // copy taken at intake
  detect::Report report;     // copy taken at intake
  std::int64_t jobID = 0;
  bool own = false;          // the job comes from the worker's owner
  Progress progress;         // (percent, step); never goes back
  TextStream* stream = nullptr;  // partial text (text jobs)
  // An input from the site (server_url + path, with the token), at most `largest` bytes.
  std::function<Result<std::string>(const std::string& path, std::size_t largest)> download;
  // A result to the site; gives the stored file id.
  std::function<Result<std::int64_t>(const Upload&)> upload;
};

// A job accepted at intake: the model it is shown with, and the run giving the "done" result
// (the answer text, or the JSON text of a protocol::FilesResult).
struct Prepared {
  std::string model;
  std::function<Result<std::string>(RunContext&)> run;
};

// What intake knows when it decodes and checks a job's parameters.
struct Intake {
  const config::Config& cfg;
  const detect::Report& report;
  const std::vector<std::string>& lentModels;            // this kind's lent models
  const std::vector<protocol::Capability>& announced;    // the last announcement's capabilities
  const protocol::Job& job;
  bool own = false;                                      // from the worker's owner

  // The models another kind lends, as last announced (empty when it is not lent).
  std::vector<std::string> lentOf(const struct Kind& kind) const;
};

struct Kind {
  std::string_view id;      // capability id, e.g. "textures"
  int order = 0;            // place in the announcement's `runs`
  // Time limit from acceptance to the end of the run.
  std::chrono::seconds (*limit)(const config::Config&) = nullptr;
  // Decodes and checks the parameters (the kind's Parse... with its messages).
  Result<Prepared> (*prepare)(const Intake&) = nullptr;
  // Optional: adds to this kind's announced capability (e.g. "own", "sizes"), or appends
  // derived capabilities after it (e.g. "vision" after "text").
  void (*announce)(const config::Config&, const detect::Report&, std::vector<protocol::Capability>& caps) = nullptr;
  // Optional: the lent models among the installed ones; without it, the configuration's
  // choice (config::Config::LentModels).
  std::vector<std::string> (*lent)(const config::Config&, const std::vector<std::string>& installed) = nullptr;
  // The texts of the parameters that the owner's refused words are looked for in (prompts,
  // negative prompts, names, messages); nothing when they do not decode (prepare says why).
  std::vector<std::string> (*texts)(std::string_view params) = nullptr;
};

// A job's parameter record decoded from its raw text; text that does not decode is refused
// for good with the message `unreadable`.
template <class Params>
Result<Params> decodeParams(std::string_view raw, std::string_view unreadable = "paramètres illisibles") {
  auto dec = protocol::decode<Params>(raw);
  if (!dec) return std::unexpected(JobError(std::string(unreadable), false));
  return std::move(*dec);
}

// decodeParams for a record asked for in words: its prompt comes without surrounding spaces.
template <class Params>
Result<Params> decodePrompted(std::string_view raw, std::string_view unreadable = "paramètres illisibles") {
  auto dec = decodeParams<Params>(raw, unreadable);
  if (dec) dec->prompt = std::string(trimSpace(dec->prompt));
  return dec;
}

// The texts of a parameter record for Kind::texts: `.texts = paramTexts<AudioParams, audioTexts>`.
template <class Params, std::vector<std::string> (*Pick)(const Params&)>
std::vector<std::string> paramTexts(std::string_view raw) {
  auto dec = protocol::decode<Params>(raw);
  if (!dec) return {};
  return Pick(*dec);
}

// A time limit that does not depend on the configuration: `.limit = fixedLimit<290>`.
template <int Seconds>
std::chrono::seconds fixedLimit(const config::Config&) {
  return std::chrono::seconds(Seconds);
}

// The lent models of a capability: the kind's accessor when it has one (kind may be null).
std::vector<std::string> LentModels(const Kind* kind, const std::string& id, const config::Config& cfg,
                                    const std::vector<std::string>& installed);

// Every kind this build runs, in announcement order.
const std::vector<const Kind*>& Kinds();
const Kind* FindKind(std::string_view id);
// The build's kinds and extra ones (e.g. a test's own), in announcement order (a kind of
// the build comes before an extra one of the same order), and the lookup in such a list.
std::vector<const Kind*> Kinds(std::span<const Kind> extra);
const Kind* FindKind(const std::vector<const Kind*>& kinds, std::string_view id);

}  // namespace brisvane::jobs
