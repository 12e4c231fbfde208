#pragma once
// What the ComfyUI job kinds share: graph building, the mapping of ComfyUI failures to job
// errors, seeds, result uploads and the "done" text of file jobs.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "comfy/client.hpp"
#include "jobs/kind.hpp"
#include "jobs/stream.hpp"
#include "support/cancel.hpp"

namespace brisvane::jobs {

// Graphs are built as data: one call per node, inputs as a JSON object literal.
//   GraphBuilder g;
//   g.node("4", "CheckpointLoaderSimple", {{"ckpt_name", name}});
//   g.node("6", "CLIPTextEncode", {{"text", positive}, {"clip", g.link("4", 1)}});
class GraphBuilder {
 public:
  GraphBuilder& node(const std::string& id, const std::string& cls, support::Json inputs);
  // Sets one input of a node already added.
  GraphBuilder& set(const std::string& id, const std::string& input, support::Json value);
  static support::Json link(const std::string& id, int index) { return comfy::Link(id, index); }
  const comfy::Graph& graph() const { return g_; }
  comfy::Graph take() { return std::move(g_); }

 private:
  comfy::Graph g_;
};

// The inputs of an ImageScale node: the picture scaled to width × height, uncropped.
support::Json imageScale(const support::Json& image, const std::string& method, int width, int height);

// True when the job's token has ended (cancelled or past its time limit), or e is its error.
bool ctxErr(const support::Token& tok, const Error& e);
// The end of the token passes through as the token's error; any other ComfyUI failure
// becomes a retryable job error carrying the failure's text.
Error comfyFail(const support::Token& tok, const Error& e);

// A random integer from 0 to max inclusive.
std::int64_t randomSeed(std::int64_t max);
// base + step, wrapped into 0…2^63−1 so seeds near the top never overflow.
std::int64_t seedPlus(std::int64_t base, std::int64_t step);

// An input name no other job uploads: the prefix, "_", the number, "_", 8 lower-case hex
// digits from the system's cryptographic random source, then ext, e.g.
// "brisvane_ref_44_3f9c2a1b.png". Uploads replace a file of the same name on the server: a
// name made from a seed alone would let two jobs read each other's pictures.
std::string ownUploadName(std::string_view prefix, std::int64_t number, std::string_view ext);

// A number as metadata text: integers without a fraction ("2"), others in their shortest
// exact form ("0.35").
std::string numberText(double v);

// The "done" text of a file job: the FilesResult of the stored ids, in upload order.
std::string filesDone(const std::vector<std::int64_t>& ids);

// Downloads one input of the job. A failure may be tried again, its message led by what was
// read (e.g. "image d'entrée : "); a job cancelled or out of time meanwhile gives the token's
// error.
Result<std::string> fetchInput(RunContext& rc, const std::string& path, std::size_t largest, std::string_view what);

// Sends a job's one result file and gives its "done" text. A refused upload may be tried
// again; a job cancelled or out of time meanwhile gives the token's error.
Result<std::string> uploadOne(RunContext& rc, const Upload& file);

// The reporter a runner gives its passes: percent never goes back (a stage that starts
// below where the previous one ended is reported at the higher value).
Progress forwardOnly(Progress progress);

// The steps of a run whose samplers each count from 0 again: a value below the last one
// (the next sampler has started) adds the last one to an offset; the sum, capped at
// `scale`, maps start…end with integer arithmetic. One object per run, used by its watcher.
class SamplerSteps {
 public:
  SamplerSteps(int start, int end, int scale) : start_(start), end_(end), scale_(scale) {}
  int percent(long long value);

 private:
  int start_, end_, scale_;
  long long last_ = 0, offset_ = 0;
};

// The watcher's callback reporting a run's SamplerSteps as (percent, step); empty without
// a reporter.
comfy::Progress samplerProgress(const Progress& progress, std::string step, int start, int end, int scale);

// A server's step counter made safe to compute with: max at least 1, value within 0…max,
// both at most kMaxStepCount (a larger pair is scaled down, keeping their ratio), so that
// value × a percent span never overflows.
inline constexpr long long kMaxStepCount = 1LL << 31;
struct StepCount {
  long long value = 0, max = 1;
};
StepCount stepCount(long long value, long long max);

// Progress of one ComfyUI pass mapped onto the job's percent range; pct receives the
// pass's step counter as stepCount gives it.
comfy::Progress passProgress(const Progress& progress, std::string step,
                             std::function<int(long long value, long long max)> pct);

}  // namespace brisvane::jobs
