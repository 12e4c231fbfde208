#pragma once
// What every job runner shares: the job error with its retry flag, the progress callback,
// and the stream that batches partial text.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "jobs/names.hpp"
#include "support/error.hpp"

namespace brisvane::jobs {

using support::Error;
using support::Result;

// A failed job: its message is shown to the requester; retry says another attempt may succeed.
Error JobError(std::string msg, bool retry);
// The job error's retry flag; false for the end of the token; true for anything else.
bool Retryable(const Error& e);

// progress(percent, step)
using Progress = std::function<void(int, const std::string&)>;

class TextStream {
 public:
  using Clock = std::chrono::steady_clock;
  TextStream(std::function<void(const std::string&)> send, Clock::duration every)
      : send_(std::move(send)), every_(every) {}
  void Add(std::string_view text);
  void Flush();

 private:
  void flushLocked();
  std::mutex mu_;
  std::function<void(const std::string&)> send_;
  Clock::duration every_;
  std::string buf_;
  Clock::time_point last_{};  // the zero time: the first piece leaves at once
  bool sentOnce_ = false;
};

}  // namespace brisvane::jobs
