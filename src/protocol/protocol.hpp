/*
 * Describes the messages as plain structs, each with a constexpr table that ties its members to
 * JSON names and says which are left out when empty. To send, a record goes through toJson and
 * Encode wraps the result in an envelope; to receive, decodeEnvelope splits off the type and
 * leaves the data as raw text, which decode or decodeLenient then turns into the record the caller
 * names. A job takes one more step, as its parameters are raw JSON text inside the Job record. A
 * new record needs its table and an entry in the record list, from which the conversion functions
 * are declared.
 */
#pragma once
// Every record that crosses the WebSocket between the worker and the site's hub, and the
// envelope that carries them: {"type": ..., "data": <record>}.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "support/error.hpp"
#include "support/fields.hpp"
#include "support/json_fwd.hpp"

namespace brisvane::protocol {

using support::Json;
using support::Result;
using Visibility = config::Visibility;
using TextLimits = config::TextLimits;

inline constexpr int kVersion = 1;

struct GPU {
  std::string name;
  int memory_total_mb = 0;
  int memory_used_mb = 0;  // omitted when 0
  // Compares every member, the memory in use too: two readings of the same card differ as soon as
  // that figure moves.
  bool operator==(const GPU&) const = default;
  using Self = GPU;
  // The table is separate from the members, so a member added above must be added here too. Empty
  // marks a field that is left out when it holds its empty value.
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(name), BRISVANE_FIELD(memory_total_mb), BRISVANE_FIELD(memory_used_mb, Empty)};
};

// The lists and the sizes are left out when empty, so a reader cannot tell an empty list from a
// missing one; id, available and lent are present even when blank or false.
struct Capability {
  std::string id;
  bool available = false;
  bool lent = false;
  std::vector<std::string> models;
  std::vector<std::string> loaded;
  std::map<std::string, std::int64_t> sizes;
  std::vector<std::string> own;
  bool operator==(const Capability&) const = default;
  using Self = Capability;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(id), BRISVANE_FIELD(available), BRISVANE_FIELD(lent), BRISVANE_FIELD(models, Empty),
      BRISVANE_FIELD(loaded, Empty), BRISVANE_FIELD(sizes, Empty), BRISVANE_FIELD(own, Empty)};
};

// Carries the GPUs and capabilities as nested records, which have tables of their own. An empty
// capabilities list is still written, while empty gpus and runs are left out.
struct Hello {
  int protocol = 0;
  std::string version;
  std::string os;
  std::string name;
  bool ready = false;
  std::string reason;
  std::vector<GPU> gpus;
  std::vector<Capability> capabilities;
  Visibility visibility;
  std::string policy;
  int max_jobs = 0;
  std::vector<std::string> runs;
  // Optional, so that limits which were not offered differ from limits of zero; Limits() settles
  // the difference for callers.
  std::optional<TextLimits> text_limits;
  bool operator==(const Hello&) const = default;

  // The offered text limits, or the defaults 4096 / 4096 / 170.
  TextLimits Limits() const;
  using Self = Hello;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(protocol), BRISVANE_FIELD(version), BRISVANE_FIELD(os), BRISVANE_FIELD(name),
      BRISVANE_FIELD(ready), BRISVANE_FIELD(reason), BRISVANE_FIELD(gpus, Empty),
      BRISVANE_FIELD(capabilities), BRISVANE_FIELD(visibility), BRISVANE_FIELD(policy),
      BRISVANE_FIELD(max_jobs), BRISVANE_FIELD(runs, Empty), BRISVANE_FIELD(text_limits, Empty)};
};

// No field is marked Empty, so all of them are written, blank strings included. Under lenient
// decoding, a field that did not decode leaves a default such as a worker_id of 0.
struct Welcome {
  std::int64_t worker_id = 0;
  std::string owner;
  std::string latest_version;
  std::string min_version;
  bool operator==(const Welcome&) const = default;
  using Self = Welcome;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(worker_id), BRISVANE_FIELD(owner), BRISVANE_FIELD(latest_version),
      BRISVANE_FIELD(min_version)};
};

// Decoding takes two steps: the record first, with params kept as text, then params into the
// record that suits the capability. The envelope can thus be read before the kind of parameters is
// known.
struct Job {
  std::int64_t id = 0;
  std::string capability;
  std::string params;  // raw JSON text of the parameter record
  std::string by;
  bool mine = false;
  bool operator==(const Job&) const = default;
  using Self = Job;
  // rawField embeds the text of params as JSON; an ordinary string field would send it quoted and
  // escaped. It has no Empty mark, unlike the schema of TextParams.
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(id), BRISVANE_FIELD(capability), support::rawField("params", &Self::params),
      BRISVANE_FIELD(by, Empty), BRISVANE_FIELD(mine, Empty)};
};

struct JobRef {
  std::int64_t id = 0;
  using Self = JobRef;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(id)};
};
struct Bye {
  std::string reason;
  using Self = Bye;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(reason)};
};
// pct is written even at 0, so a job 7 that has just begun gives {"id":7,"pct":0}, without the
// step while that is blank.
struct Progress {
  std::int64_t id = 0;
  int pct = 0;
  std::string step;
  using Self = Progress;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(id), BRISVANE_FIELD(pct), BRISVANE_FIELD(step, Empty)};
};
struct Partial {
  std::int64_t id = 0;
  std::string text;
  using Self = Partial;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(id), BRISVANE_FIELD(text)};
};
// Unlike in Partial, a blank text is left out here: a job that ends without text sends its id
// alone.
struct Done {
  std::int64_t id = 0;
  std::string text;
  using Self = Done;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(id), BRISVANE_FIELD(text, Empty)};
};
// retry has no Empty mark, so a refusal to retry is written as false and not left for the reader
// to infer.
struct Failed {
  std::int64_t id = 0;
  std::string error;
  bool retry = false;
  using Self = Failed;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(id), BRISVANE_FIELD(error), BRISVANE_FIELD(retry)};
};
// An empty list is still written, as {"files":[]}.
struct FilesResult {
  std::vector<std::int64_t> files;
  using Self = FilesResult;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(files)};
};

// --- Job parameter records ---

struct ChatMsg {
  std::string role;
  std::string content;
  bool operator==(const ChatMsg&) const = default;
  using Self = ChatMsg;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(role), BRISVANE_FIELD(content)};
};

// Only model and prompt are sure to be written; prompt is there even when it is blank and the
// conversation is in messages.
struct TextParams {
  std::string model;
  std::string system;
  std::string prompt;
  // As 0 is the empty value, a temperature of 0 is left out and reads the same as one that was
  // never set; max_tokens and num_ctx work alike.
  double temperature = 0;
  int max_tokens = 0;
  std::vector<std::string> images;
  std::string purpose;
  int num_ctx = 0;
  std::string schema;  // raw JSON object text; empty when absent
  std::vector<ChatMsg> messages;
  bool no_think = false;
  bool operator==(const TextParams&) const = default;
  using Self = TextParams;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(model), BRISVANE_FIELD(system, Empty), BRISVANE_FIELD(prompt),
      BRISVANE_FIELD(temperature, Empty), BRISVANE_FIELD(max_tokens, Empty), BRISVANE_FIELD(images, Empty),
      BRISVANE_FIELD(purpose, Empty), BRISVANE_FIELD(num_ctx, Empty),
      support::rawField("schema", &Self::schema, support::Omit::Empty), BRISVANE_FIELD(messages, Empty),
      BRISVANE_FIELD(no_think, Empty)};
};

struct TextureParams {
  std::string model;
  std::string prompt;
  std::string sort;  // "kind" on the wire: floor, wall, object…
  std::string style;
  std::string negative;
  int size = 0;
  int count = 0;
  bool seamless = false;
  // Optional, so that a seed of 0 stays distinct from no seed, which a plain integer could not
  // express.
  std::optional<std::int64_t> seed;
  bool operator==(const TextureParams&) const = default;
  using Self = TextureParams;
  // The sort member takes its JSON name explicitly, because BRISVANE_FIELD would use the member's
  // own name and the other side would find no "kind".
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(model), BRISVANE_FIELD(prompt), support::field("kind", &Self::sort),
      BRISVANE_FIELD(style), BRISVANE_FIELD(negative, Empty), BRISVANE_FIELD(size), BRISVANE_FIELD(count),
      BRISVANE_FIELD(seamless), BRISVANE_FIELD(seed, Empty)};
};

struct AudioParams {
  std::string prompt;
  std::string negative;
  std::string sort;  // "kind" on the wire: sfx, loop, music
  // A double, so that lengths such as 2.5 can be asked for; it is written even when 0.
  double seconds = 0;
  std::string name;
  std::optional<std::int64_t> seed;
  bool operator==(const AudioParams&) const = default;
  using Self = AudioParams;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(prompt), BRISVANE_FIELD(negative, Empty), support::field("kind", &Self::sort),
      BRISVANE_FIELD(seconds), BRISVANE_FIELD(name, Empty), BRISVANE_FIELD(seed, Empty)};
};

struct BgRemovalParams {
  std::string input;
  std::string name;
  bool operator==(const BgRemovalParams&) const = default;
  using Self = BgRemovalParams;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(input), BRISVANE_FIELD(name, Empty)};
};

// Used only as an element of Object3DParams::views, yet it is listed among the records like the
// others so that it has its own conversions.
struct ViewInput {
  std::string input;
  std::string side;
  bool operator==(const ViewInput&) const = default;
  using Self = ViewInput;
  static constexpr auto fields = std::tuple{BRISVANE_FIELD(input), BRISVANE_FIELD(side, Empty)};
};

// input, faces and candidates are written whatever their value, so a 0 in either count does reach
// the reader. The rest is left out when empty: generate appears only when true.
struct Object3DParams {
  std::string input;
  std::string name;
  int faces = 0;
  int candidates = 0;
  std::optional<std::int64_t> seed;
  std::vector<ViewInput> views;
  bool generate = false;
  std::string shape;
  std::string engine;
  std::string colors;
  bool operator==(const Object3DParams&) const = default;
  using Self = Object3DParams;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(input), BRISVANE_FIELD(name, Empty), BRISVANE_FIELD(faces), BRISVANE_FIELD(candidates),
      BRISVANE_FIELD(seed, Empty), BRISVANE_FIELD(views, Empty), BRISVANE_FIELD(generate, Empty),
      BRISVANE_FIELD(shape, Empty), BRISVANE_FIELD(engine, Empty), BRISVANE_FIELD(colors, Empty)};
};

// name and seed may be missing; the model, prompt and style are written even when blank.
struct RetextureParams {
  std::string input;
  std::string name;
  std::string model;
  std::string prompt;
  std::string style;
  std::optional<std::int64_t> seed;
  bool operator==(const RetextureParams&) const = default;
  using Self = RetextureParams;
  static constexpr auto fields = std::tuple{
      BRISVANE_FIELD(input), BRISVANE_FIELD(name, Empty), BRISVANE_FIELD(model), BRISVANE_FIELD(prompt),
      BRISVANE_FIELD(style), BRISVANE_FIELD(seed, Empty)};
};

// --- JSON of every record ---
// Every record of this package, for declarations and definitions made per record.
#define BRISVANE_PROTOCOL_RECORDS(X)                                                                   \
  X(GPU) X(Capability) X(Hello) X(Welcome) X(Job) X(JobRef) X(Bye) X(Progress) X(Partial) X(Done)    \
  X(Failed) X(FilesResult) X(ChatMsg) X(TextParams) X(TextureParams) X(AudioParams) X(BgRemovalParams) \
  X(ViewInput) X(Object3DParams) X(RetextureParams)
// For Job this gives Json toJson(const Job& v); and void fromJson(const Json& j, Job& v);. A
// record left out of the list has neither, and encoding it fails to compile.
#define BRISVANE_PROTOCOL_DECLARE(T) \
  Json toJson(const T& v);           \
  void fromJson(const Json& j, T& v);
BRISVANE_PROTOCOL_RECORDS(BRISVANE_PROTOCOL_DECLARE)
#undef BRISVANE_PROTOCOL_DECLARE

// One message: the record's JSON wrapped as the data of an envelope of that type.
std::string Encode(std::string_view type, const Json& data);
// A message without data ("allow").
std::string Encode(std::string_view type);
template <class T>
std::string Encode(std::string_view type, const T& v) {
  // This calls the overload that takes Json and not the template again: when both match equally
  // well, C++ prefers the function that is not a template.
  return Encode(type, toJson(v));
}

// The data stays text because its record depends on type; the caller looks at type first, then
// picks the T to decode.
struct Envelope {
  std::string type;
  std::string data;  // raw JSON text; empty when absent
};
// Nothing when the message is not an envelope.
std::optional<Envelope> decodeEnvelope(std::string_view message);

// Decodes a record from raw JSON text; the error names what did not decode.
template <class T>
Result<T> decode(std::string_view raw);

// Decodes what it can and ignores errors ("welcome" and "bye").
template <class T>
T decodeLenient(std::string_view raw);

}  // namespace brisvane::protocol
