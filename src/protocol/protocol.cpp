/*
 * Converts protocol records to JSON text and back. Sending wraps a record's JSON in an envelope;
 * receiving goes in two steps, decodeEnvelope for the type and the raw data, then decode or
 * decodeLenient for the record that type calls for.
 */
#include "protocol/protocol.hpp"

#include "support/json.hpp"

namespace brisvane::protocol {

using support::read;

// All or nothing: an offer whose max_ctx is 0 or less is dropped whole, its other values included.
TextLimits Hello::Limits() const {
  if (text_limits && text_limits->max_ctx > 0) return *text_limits;
  return TextLimits{4096, 4096, 170};
}

// Every record is written and read through its field table.
#define BRISVANE_PROTOCOL_DEFINE(T)                                   \
  Json toJson(const T& v) { return support::encodeRecord(v); }       \
  void fromJson(const Json& j, T& v) { support::decodeRecord(j, v); }
BRISVANE_PROTOCOL_RECORDS(BRISVANE_PROTOCOL_DEFINE)
#undef BRISVANE_PROTOCOL_DEFINE

std::string Encode(std::string_view type, const Json& data) {
  Json env = Json::object();
  env["type"] = type;
  // Null data leaves the key out, which is how the overload without data works.
  if (!data.is_null()) env["data"] = data;
  return support::dumpJson(env);
}

std::string Encode(std::string_view type) { return Encode(type, Json()); }

std::optional<Envelope> decodeEnvelope(std::string_view message) {
  auto j = support::parseJson(message);
  if (!j || !j->is_object()) return std::nullopt;
  Envelope e;
  try {
    read(*j, "type", e.type);
  } catch (const support::JsonTypeError&) {
    return std::nullopt;
  }
  support::readRaw(*j, "data", e.data);
  return e;
}

template <class T>
Result<T> decode(std::string_view raw) {
  // Empty text is read as null, so missing data fails the object test below rather than the
  // parser.
  auto j = support::parseJson(raw.empty() ? std::string_view("null") : raw);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return support::fail(support::format("json: cannot unmarshal %s into a record", j->type_name()));
  T v{};
  try {
    fromJson(*j, v);
  } catch (const support::JsonTypeError& e) {
    return support::fail(e.what());
  }
  return v;
}

template <class T>
T decodeLenient(std::string_view raw) {
  // Text that does not parse yields the record's default values.
  T v{};
  auto j = support::parseJson(raw);
  if (j) support::decodeRecordLenient(*j, v);
  return v;
}

// The template bodies live in this file, so a record decoded elsewhere needs its line here or the
// program will not link.
#define BRISVANE_DECODE(T) \
  template Result<T> decode<T>(std::string_view); \
  template T decodeLenient<T>(std::string_view);
BRISVANE_DECODE(Hello)
BRISVANE_DECODE(Welcome)
BRISVANE_DECODE(Job)
BRISVANE_DECODE(JobRef)
BRISVANE_DECODE(Bye)
BRISVANE_DECODE(Progress)
BRISVANE_DECODE(Partial)
BRISVANE_DECODE(Done)
BRISVANE_DECODE(Failed)
BRISVANE_DECODE(FilesResult)
BRISVANE_DECODE(TextParams)
BRISVANE_DECODE(TextureParams)
BRISVANE_DECODE(AudioParams)
BRISVANE_DECODE(BgRemovalParams)
BRISVANE_DECODE(Object3DParams)
BRISVANE_DECODE(RetextureParams)
#undef BRISVANE_DECODE

}  // namespace brisvane::protocol
