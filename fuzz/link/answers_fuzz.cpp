// libFuzzer target: the site's answers to the worker's plain HTTP calls (pairing start and
// poll, allow list, upload), read from the same bytes.
#include <cstdint>
#include <string_view>

#include "../fuzz_check.hpp"
#include "../json_mutator.hpp"
#include "link/link.hpp"
#include "support/json.hpp"

using namespace brisvane;
using brisvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (long status : {200L, 422L}) {
    auto id = link::readStored(status, in);
    check(!id || (status == 200 && *id != 0));
  }
  auto j = support::parseJson(in);
  if (!j) return 0;
  if (auto s = link::readStart(*j)) check(s->interval >= 2 && !s->device_code.empty() && !s->user_code.empty());
  link::PairResult p;
  support::decodeRecordLenient(*j, p);
  auto list = link::readAllowList(*j);
  check(link::readAllowList(link::toJson(list)) == list);
  return 0;
}
