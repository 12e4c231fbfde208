/*
 * Supplies the common steps of the ComfyUI jobs: building graphs, drawing seeds and upload names,
 * moving files, and turning errors and step counters into what the job reports. Failures are
 * checked against the job's token first, so a cancelled job never looks like a server fault.
 * Progress passes through layers: raw counters are bounded, mapped to a percent, and then kept
 * from going back. The progress callbacks hold their state in shared objects, so copies of one
 * callback continue the same count.
 */
#include "jobs/comfyjob.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <random>

#include "crypto/crypto.hpp"
#include "protocol/protocol.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"

namespace brisvane::jobs {

// Inputs that are not a JSON object are replaced by an empty one, so that set can always add to
// them. Using an id twice replaces the earlier node.
GraphBuilder& GraphBuilder::node(const std::string& id, const std::string& cls, support::Json inputs) {
  g_[id] = comfy::Node{cls, inputs.is_object() ? std::move(inputs) : support::Json::object()};
  return *this;
}

GraphBuilder& GraphBuilder::set(const std::string& id, const std::string& input, support::Json value) {
  g_[id].inputs[input] = std::move(value);
  return *this;
}

support::Json imageScale(const support::Json& image, const std::string& method, int width, int height) {
  return {{"image", image}, {"upscale_method", method}, {"width", width}, {"height", height}, {"crop", "disabled"}};
}

bool ctxErr(const support::Token& tok, const Error& e) {
  return tok.cancelled() || support::Token::isTokenError(e);
}

// The token is tested first because cancelling also makes the request fail; otherwise that failure
// would be labelled retryable and the job run again.
Error comfyFail(const support::Token& tok, const Error& e) {
  if (tok.cancelled()) return tok.err();
  if (support::Token::isTokenError(e)) return e;
  return JobError(e.msg, true);
}

std::int64_t randomSeed(std::int64_t max) {
  // One generator per thread, seeded once, needs no lock.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(0, max)(gen);
}

std::int64_t seedPlus(std::int64_t base, std::int64_t step) {
  // Added as unsigned because signed overflow is undefined; the mask then clears the sign bit.
  // 2^63 − 1 plus 1 gives 0.
  auto sum = static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(step);
  return static_cast<std::int64_t>(sum & 0x7FFF'FFFF'FFFF'FFFFull);
}

std::string ownUploadName(std::string_view prefix, std::int64_t number, std::string_view ext) {
  std::string tag;
  if (auto b = crypto::randomBytes(4)) {
    tag = support::hexEncode(*b);
  } else {
    // No system random source: the general generator still keeps jobs apart.
    tag = support::format("%08llx", static_cast<unsigned long long>(randomSeed(0xFFFF'FFFFll)));
  }
  // The explicit lengths are needed because a string_view need not end in a null byte.
  return support::format("%.*s_%lld_%s%.*s", static_cast<int>(prefix.size()), prefix.data(),
                         static_cast<long long>(number), tag.c_str(), static_cast<int>(ext.size()), ext.data());
}

std::string numberText(double v) {
  // The shortest exact form of a double takes at most 24 characters, so the buffer cannot run out
  // and the error code needs no check.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string filesDone(const std::vector<std::int64_t>& ids) {
  return support::dumpJson(protocol::toJson(protocol::FilesResult{ids}));
}

Result<std::string> fetchInput(RunContext& rc, const std::string& path, std::size_t largest, std::string_view what) {
  auto got = rc.download(path, largest);
  if (got) return got;
  if (rc.tok.cancelled()) return std::unexpected(rc.tok.err());
  return std::unexpected(JobError(std::string(what) + got.error().msg, true));
}

Result<std::string> uploadOne(RunContext& rc, const Upload& file) {
  auto id = rc.upload(file);
  if (!id) {
    if (rc.tok.cancelled()) return std::unexpected(rc.tok.err());
    return std::unexpected(JobError(id.error().msg, true));
  }
  return filesDone({*id});
}

Progress forwardOnly(Progress progress) {
  if (!progress) return {};
  // Shared, since copying the returned callback must not start a second maximum.
  auto top = std::make_shared<std::atomic<int>>(0);
  return [progress = std::move(progress), top](int pct, const std::string& step) {
    pct = std::clamp(pct, 0, 100);
    int kept = std::max(pct, top->load());
    // When another thread changes the maximum first, the exchange fails and reloads kept, and the
    // larger value is tried again. A report of 15 after 40 is passed on as 40, with its new step
    // name.
    while (!top->compare_exchange_weak(kept, std::max(kept, pct))) {
    }
    progress(std::max(kept, pct), step);
  };
}

StepCount stepCount(long long value, long long max) {
  max = std::max(max, 1LL);
  value = std::clamp(value, 0LL, max);
  // Halving both keeps value ≤ max and their ratio, to within a step of millions.
  while (max > kMaxStepCount) {
    max >>= 1;
    value >>= 1;
  }
  return {value, max};
}

comfy::Progress passProgress(const Progress& progress, std::string step,
                             std::function<int(long long value, long long max)> pct) {
  if (!progress) return {};
  return [progress, step = std::move(step), pct = std::move(pct)](long long value, long long max) {
    const StepCount c = stepCount(value, max);
    progress(pct(c.value, c.max), step);
  };
}

// With scale 16 and a range of 10 to 90, step 8 gives 50. If the next sampler then reports 1, the
// drop moves 8 into the offset, and 9 of 16 gives 10 + 80 × 9 / 16 = 55. The scale must be above
// 0, as it is the divisor.
int SamplerSteps::percent(long long value) {
  // Past the scale every sum is the scale: keeping the counters within it changes no
  // percent and keeps the sums far from overflow.
  value = std::clamp<long long>(value, 0, scale_);
  // Only a drop marks a new sampler; a repeated value adds nothing.
  if (value < last_) offset_ = std::min<long long>(offset_ + last_, scale_);
  last_ = value;
  const long long done = std::min<long long>(value + offset_, scale_);
  return static_cast<int>(start_ + (end_ - start_) * done / scale_);
}

comfy::Progress samplerProgress(const Progress& progress, std::string step, int start, int end, int scale) {
  if (!progress) return {};
  auto steps = std::make_shared<SamplerSteps>(start, end, scale);
  // The server's max serves only to bound the value. The percent is measured against the scale,
  // which spans all the samplers of the run.
  return [progress, steps, step = std::move(step)](long long value, long long max) {
    progress(steps->percent(stepCount(value, max).value), step);
  };
}

}  // namespace brisvane::jobs
