#pragma once
// A libFuzzer custom mutator for targets whose input is a JSON document: half of the
// mutations replace one value of the parsed document (chosen at random, at any depth) by a
// value of another type or an extreme number, or by a copy of another of its values, and
// write the document back. Byte mutations alone rarely turn a text into a number while
// keeping the JSON valid; this reaches the readers' type and range checks at once.
// Include it in exactly one source file of a target.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace brisvane::fuzz {

inline void collectValues(support::Json& j, std::vector<support::Json*>& out) {
  out.push_back(&j);
  if (j.is_structured())
    for (auto& e : j) collectValues(e, out);
}

inline support::Json replacement(std::mt19937& rng, const std::vector<support::Json*>& values) {
  switch (rng() % 14) {
    case 0: return nullptr;
    case 1: return true;
    case 2: return 0;
    case 3: return -1;
    case 4: return 1e300;
    case 5: return std::numeric_limits<std::uint64_t>::max();
    case 6: return std::numeric_limits<std::int64_t>::min();
    case 7: return 2.5;
    case 8: return "";
    case 9: return "x";
    case 10: return support::Json::array();
    case 11: return support::Json::object();
    case 12: return support::Json::array({*values[rng() % values.size()]});
    default: return *values[rng() % values.size()];
  }
}

}  // namespace brisvane::fuzz

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
  using namespace brisvane;
  std::mt19937 rng(seed);
  if (rng() % 2 == 0) return LLVMFuzzerMutate(data, size, maxSize);
  auto doc = support::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return LLVMFuzzerMutate(data, size, maxSize);
  std::vector<support::Json*> values;
  fuzz::collectValues(*doc, values);
  support::Json value = fuzz::replacement(rng, values);
  *values[rng() % values.size()] = std::move(value);
  std::string out = support::dumpJson(*doc);
  if (out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}
