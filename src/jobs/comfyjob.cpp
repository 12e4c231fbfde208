/*
 * Supplies the steps that ComfyUI jobs have in common, from building a graph to reporting progress
 * and uploading the result. Failures pass through one rule: an ended token wins over the error at
 * hand, and other failures become retryable. The progress adapters wrap one another, and return an
 * empty callback when there is no reporter.
 */
#include "jobs/comfyjob.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <random>

#include "protocol/protocol.hpp"
#include "support/json.hpp"

namespace brisvane::jobs {

GraphBuilder& GraphBuilder::node(const std::string& id, const std::string& cls, support::Json inputs) {
  // Inputs that are not a JSON object are replaced by an empty one, so the node's inputs are an
  // object.
  g_[id] = comfy::Node{cls, inputs.is_object() ? std::move(inputs) : support::Json::object()};
  return *this;
}

GraphBuilder& GraphBuilder::set(const std::string& id, const std::string& input, support::Json value) {
  g_[id].inputs[input] = std::move(value);
  return *this;
}

bool ctxErr(const support::Token& tok, const Error& e) {
  return tok.cancelled() || support::Token::isTokenError(e);
}

Error comfyFail(const support::Token& tok, const Error& e) {
  if (tok.cancelled()) return tok.err();
  if (support::Token::isTokenError(e)) return e;
  return JobError(e.msg, true);
}

std::int64_t randomSeed(std::int64_t max) {
  // One generator per thread, so concurrent jobs draw seeds without a lock.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(0, max)(gen);
}

std::int64_t seedPlus(std::int64_t base, std::int64_t step) {
  // Added as unsigned because signed overflow is undefined. Clearing the top bit keeps the result
  // non-negative: 2^63−1 plus 1 gives 0.
  auto sum = static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(step);
  return static_cast<std::int64_t>(sum & 0x7FFF'FFFF'FFFF'FFFFull);
}

std::string numberText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string filesDone(const std::vector<std::int64_t>& ids) {
  return support::dumpJson(protocol::toJson(protocol::FilesResult{ids}));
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
  // Shared, so copies of the returned callback keep one common maximum.
  auto top = std::make_shared<std::atomic<int>>(0);
  return [progress = std::move(progress), top](int pct, const std::string& step) {
    int kept = std::max(pct, top->load());
    // A failed exchange reloads kept with the current maximum, so a higher value set by another
    // thread is not overwritten. After 40, a report of 30 goes out as 40.
    while (!top->compare_exchange_weak(kept, std::max(kept, pct))) {
    }
    progress(std::max(kept, pct), step);
  };
}

comfy::Progress passProgress(const Progress& progress, std::string step,
                             std::function<int(long long value, long long max)> pct) {
  if (!progress) return {};
  return [progress, step = std::move(step), pct = std::move(pct)](long long value, long long max) {
    progress(pct(value, max), step);
  };
}

int SamplerSteps::percent(long long value) {
  // With range 10 to 90 and scale 40, value 20 gives 50. A following 0 moves 20 into the offset,
  // so a later 5 counts as 25 and gives 60.
  if (value < last_) offset_ += last_;
  last_ = value;
  const long long done = std::clamp<long long>(value + offset_, 0, scale_);
  return static_cast<int>(start_ + (end_ - start_) * done / scale_);
}

comfy::Progress samplerProgress(const Progress& progress, std::string step, int start, int end, int scale) {
  if (!progress) return {};
  auto steps = std::make_shared<SamplerSteps>(start, end, scale);
  return [progress, steps, step = std::move(step)](long long value, long long) {
    progress(steps->percent(value), step);
  };
}

}  // namespace brisvane::jobs
