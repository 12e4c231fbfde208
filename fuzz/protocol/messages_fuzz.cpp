// libFuzzer target: a hub message. The envelope is read, then its data (or, when the input
// is no envelope, the input itself) as every record the hub sends or the worker writes.
// What decodes must encode and decode back to the same record.
#include <concepts>
#include <cstdint>
#include <string_view>

#include "../fuzz_check.hpp"
#include "../json_mutator.hpp"
#include "protocol/protocol.hpp"
#include "support/json.hpp"

using namespace brisvane;
using namespace brisvane::protocol;
using brisvane::fuzz::check;

namespace {

template <class T>
void roundTrip(std::string_view raw) {
  auto v = decode<T>(raw);
  if (!v) return;
  auto back = decode<T>(support::dumpJson(toJson(*v)));
  check(back.has_value());
  if constexpr (std::equality_comparable<T>) check(*back == *v);
  check(!Encode("x", *v).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto env = decodeEnvelope(in);
  std::string_view raw = env ? std::string_view(env->data) : in;
  roundTrip<Hello>(raw);
  roundTrip<Welcome>(raw);
  roundTrip<Job>(raw);
  roundTrip<JobRef>(raw);
  roundTrip<Bye>(raw);
  roundTrip<Progress>(raw);
  roundTrip<Partial>(raw);
  roundTrip<Done>(raw);
  roundTrip<Failed>(raw);
  roundTrip<FilesResult>(raw);
  roundTrip<TextParams>(raw);
  roundTrip<TextureParams>(raw);
  roundTrip<AudioParams>(raw);
  roundTrip<BgRemovalParams>(raw);
  roundTrip<Object3DParams>(raw);
  roundTrip<RetextureParams>(raw);
  (void)decodeLenient<Welcome>(raw);
  (void)decodeLenient<Bye>(raw);
  if (auto job = decode<Job>(raw)) {
    roundTrip<TextParams>(job->params);
    roundTrip<Object3DParams>(job->params);
  }
  if (auto h = decode<Hello>(raw)) check(h->Limits().max_ctx > 0);
  return 0;
}
