#pragma once
// Shared by the job fuzz targets: the input as parameter text, the check of a refusal, and
// the check that a graph built from accepted parameters survives JSON writing and reading.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../fuzz_check.hpp"
#include "comfy/client.hpp"
#include "jobs/stream.hpp"
#include "support/json.hpp"

namespace brisvane::fuzz {

inline std::string_view paramsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A refusal carries a message; a final one (`retryable` false) is never to be tried again.
inline void checkRefusal(const support::Error& e, bool retryable = true) {
  check(!e.msg.empty());
  if (!retryable) check(!jobs::Retryable(e));
}

// The graph written and read back is an object of as many nodes, holding `node` when given.
inline bool graphRoundTrips(const comfy::Graph& g, std::string_view node = {}) {
  auto back = support::parseJson(support::dumpJson(comfy::toJson(g)));
  return back.has_value() && back->is_object() && back->size() == g.size() &&
         (node.empty() || back->contains(std::string(node)));
}

}  // namespace brisvane::fuzz
