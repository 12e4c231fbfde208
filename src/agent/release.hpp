#pragma once
// Gives the video memory back once lending stops. When the verdict leaves "ready" (a pause or
// a snooze, the schedule, the owner's programs on the GPU, heat, the owner back at the
// keyboard) and no job runs any more, ComfyUI is asked to unload its models and free its
// memory and Ollama to unload the lent models it holds: once per stop of lending, with
// free_vram on. A server that does not answer or refuses is logged, once until it answers
// again; the owner sees no error. The memory in use before and after is kept for the page.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/core.hpp"
#include "support/fields.hpp"
#include "support/time.hpp"

namespace brisvane::agent {

// The last release: when, and the GPUs' memory in use before and after (after: from the
// first detection that followed it).
struct Freed {
  support::Time at{};
  int before_mb = 0;
  std::optional<int> after_mb;
  bool operator==(const Freed&) const = default;
  using Self = Freed;
  static constexpr auto fields =
      std::tuple{BRISVANE_FIELD(at), BRISVANE_FIELD(before_mb), BRISVANE_FIELD(after_mb, Empty)};
};

class Release {
 public:
  struct Setup {
    std::function<std::size_t()> running;                // the jobs running now
    std::function<void(std::function<void()>)> spawn;    // a task of the agent's
    std::function<void()> refresh;                       // a detection soon (the memory after)
  };
  Release(Core& core, Setup setup) : core_(core), setup_(std::move(setup)) {}

  // After every change: looks at the verdict and the running jobs; starts the release when
  // lending has stopped and the last job has ended.
  void observe();
  // Before a detection: the mark to give noteReport with its report.
  std::uint64_t mark() const;
  // A detection begun at mark has been taken: the memory after the last release, when the
  // detection began after it.
  void noteReport(const detect::Report& report, std::uint64_t mark);
  std::optional<Freed> freed() const;

 private:
  struct Targets {
    std::string comfy, ollama;
    std::vector<std::string> models;  // the lent Ollama models
    int usedMB = 0;
    support::Token ctx;
  };
  void release();
  // Logs a server's failure unless the same was logged last time; an empty text clears it.
  void note(std::string& last, const std::string& what, const std::string& error);

  Core& core_;
  const Setup setup_;
  mutable std::mutex mu_;
  bool lending_ = false;   // the verdict was "ready" at the last look
  bool pending_ = false;   // lending stopped; release once the jobs have ended
  bool releasing_ = false;
  bool awaitingAfter_ = false;
  std::uint64_t releases_ = 0;
  std::optional<Freed> freed_;
  std::string comfyErr_, ollamaErr_;
};

}  // namespace brisvane::agent
