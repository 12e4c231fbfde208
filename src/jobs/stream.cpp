/*
 * Builds job errors, tells which errors deserve another attempt, and gathers partial text so that
 * sends from Add are spaced by every_.
 */
#include "jobs/stream.hpp"

#include "support/cancel.hpp"

namespace brisvane::jobs {

Error JobError(std::string msg, bool retry) { return Error{std::move(msg), {}, support::ErrorKind::Job, retry}; }

bool Retryable(const Error& e) {
  if (e.kind == support::ErrorKind::Job) return e.retry;
  if (support::Token::isTokenError(e)) return false;
  return true;
}

void TextStream::Add(std::string_view text) {
  if (!send_ || text.empty()) return;
  std::lock_guard lk(mu_);
  buf_.append(text);
  // No timer runs: text held back here waits for a later Add or Flush.
  if (!sentOnce_ || Clock::now() - last_ >= every_) flushLocked();
}

void TextStream::Flush() {
  if (!send_) return;
  std::lock_guard lk(mu_);
  flushLocked();
}

void TextStream::flushLocked() {
  if (buf_.empty()) return;
  // mu_ is held here, so send_ must not call back into this stream.
  send_(buf_);
  buf_.clear();
  last_ = Clock::now();
  sentOnce_ = true;
}

}  // namespace brisvane::jobs
