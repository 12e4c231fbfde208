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
  bool operator==(const GPU&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("name", &GPU::name),
      support::field("memory_total_mb", &GPU::memory_total_mb),
      support::field("memory_used_mb", &GPU::memory_used_mb, support::Omit::Empty)};
};

struct Capability {
  std::string id;
  bool available = false;
  bool lent = false;
  std::vector<std::string> models;
  std::vector<std::string> loaded;
  std::map<std::string, std::int64_t> sizes;
  std::vector<std::string> own;
  bool operator==(const Capability&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("id", &Capability::id),
      support::field("available", &Capability::available),
      support::field("lent", &Capability::lent),
      support::field("models", &Capability::models, support::Omit::Empty),
      support::field("loaded", &Capability::loaded, support::Omit::Empty),
      support::field("sizes", &Capability::sizes, support::Omit::Empty),
      support::field("own", &Capability::own, support::Omit::Empty)};
};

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
  std::optional<TextLimits> text_limits;
  bool operator==(const Hello&) const = default;

  // The offered text limits, or the defaults 4096 / 4096 / 170.
  TextLimits Limits() const;
  static constexpr auto fields = std::tuple{
      support::field("protocol", &Hello::protocol),
      support::field("version", &Hello::version),
      support::field("os", &Hello::os),
      support::field("name", &Hello::name),
      support::field("ready", &Hello::ready),
      support::field("reason", &Hello::reason),
      support::field("gpus", &Hello::gpus, support::Omit::Empty),
      support::field("capabilities", &Hello::capabilities),
      support::field("visibility", &Hello::visibility),
      support::field("policy", &Hello::policy),
      support::field("max_jobs", &Hello::max_jobs),
      support::field("runs", &Hello::runs, support::Omit::Empty),
      support::field("text_limits", &Hello::text_limits, support::Omit::Empty)};
};

struct Welcome {
  std::int64_t worker_id = 0;
  std::string owner;
  std::string latest_version;
  std::string min_version;
  bool operator==(const Welcome&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("worker_id", &Welcome::worker_id),
      support::field("owner", &Welcome::owner),
      support::field("latest_version", &Welcome::latest_version),
      support::field("min_version", &Welcome::min_version)};
};

struct Job {
  std::int64_t id = 0;
  std::string capability;
  std::string params;  // raw JSON text of the parameter record
  std::string by;
  bool mine = false;
  bool operator==(const Job&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("id", &Job::id),
      support::field("capability", &Job::capability),
      support::rawField("params", &Job::params),
      support::field("by", &Job::by, support::Omit::Empty),
      support::field("mine", &Job::mine, support::Omit::Empty)};
};

struct JobRef {
  std::int64_t id = 0;
  static constexpr auto fields = std::tuple{
      support::field("id", &JobRef::id)};
};
struct Bye {
  std::string reason;
  static constexpr auto fields = std::tuple{
      support::field("reason", &Bye::reason)};
};
struct Progress {
  std::int64_t id = 0;
  int pct = 0;
  std::string step;
  static constexpr auto fields = std::tuple{
      support::field("id", &Progress::id),
      support::field("pct", &Progress::pct),
      support::field("step", &Progress::step, support::Omit::Empty)};
};
struct Partial {
  std::int64_t id = 0;
  std::string text;
  static constexpr auto fields = std::tuple{
      support::field("id", &Partial::id),
      support::field("text", &Partial::text)};
};
struct Done {
  std::int64_t id = 0;
  std::string text;
  static constexpr auto fields = std::tuple{
      support::field("id", &Done::id),
      support::field("text", &Done::text, support::Omit::Empty)};
};
struct Failed {
  std::int64_t id = 0;
  std::string error;
  bool retry = false;
  static constexpr auto fields = std::tuple{
      support::field("id", &Failed::id),
      support::field("error", &Failed::error),
      support::field("retry", &Failed::retry)};
};
struct FilesResult {
  std::vector<std::int64_t> files;
  static constexpr auto fields = std::tuple{
      support::field("files", &FilesResult::files)};
};

// --- Job parameter records ---

struct ChatMsg {
  std::string role;
  std::string content;
  bool operator==(const ChatMsg&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("role", &ChatMsg::role),
      support::field("content", &ChatMsg::content)};
};

struct TextParams {
  std::string model;
  std::string system;
  std::string prompt;
  double temperature = 0;
  int max_tokens = 0;
  std::vector<std::string> images;
  std::string purpose;
  int num_ctx = 0;
  std::string schema;  // raw JSON object text; empty when absent
  std::vector<ChatMsg> messages;
  bool no_think = false;
  bool operator==(const TextParams&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("model", &TextParams::model),
      support::field("system", &TextParams::system, support::Omit::Empty),
      support::field("prompt", &TextParams::prompt),
      support::field("temperature", &TextParams::temperature, support::Omit::Empty),
      support::field("max_tokens", &TextParams::max_tokens, support::Omit::Empty),
      support::field("images", &TextParams::images, support::Omit::Empty),
      support::field("purpose", &TextParams::purpose, support::Omit::Empty),
      support::field("num_ctx", &TextParams::num_ctx, support::Omit::Empty),
      support::rawField("schema", &TextParams::schema, support::Omit::Empty),
      support::field("messages", &TextParams::messages, support::Omit::Empty),
      support::field("no_think", &TextParams::no_think, support::Omit::Empty)};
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
  std::optional<std::int64_t> seed;
  bool operator==(const TextureParams&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("model", &TextureParams::model),
      support::field("prompt", &TextureParams::prompt),
      support::field("kind", &TextureParams::sort),
      support::field("style", &TextureParams::style),
      support::field("negative", &TextureParams::negative, support::Omit::Empty),
      support::field("size", &TextureParams::size),
      support::field("count", &TextureParams::count),
      support::field("seamless", &TextureParams::seamless),
      support::field("seed", &TextureParams::seed, support::Omit::Empty)};
};

struct AudioParams {
  std::string prompt;
  std::string negative;
  std::string sort;  // "kind" on the wire: sfx, loop, music
  double seconds = 0;
  std::string name;
  std::optional<std::int64_t> seed;
  bool operator==(const AudioParams&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("prompt", &AudioParams::prompt),
      support::field("negative", &AudioParams::negative, support::Omit::Empty),
      support::field("kind", &AudioParams::sort),
      support::field("seconds", &AudioParams::seconds),
      support::field("name", &AudioParams::name, support::Omit::Empty),
      support::field("seed", &AudioParams::seed, support::Omit::Empty)};
};

struct BgRemovalParams {
  std::string input;
  std::string name;
  bool operator==(const BgRemovalParams&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("input", &BgRemovalParams::input),
      support::field("name", &BgRemovalParams::name, support::Omit::Empty)};
};

struct ViewInput {
  std::string input;
  std::string side;
  bool operator==(const ViewInput&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("input", &ViewInput::input),
      support::field("side", &ViewInput::side, support::Omit::Empty)};
};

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
  static constexpr auto fields = std::tuple{
      support::field("input", &Object3DParams::input),
      support::field("name", &Object3DParams::name, support::Omit::Empty),
      support::field("faces", &Object3DParams::faces),
      support::field("candidates", &Object3DParams::candidates),
      support::field("seed", &Object3DParams::seed, support::Omit::Empty),
      support::field("views", &Object3DParams::views, support::Omit::Empty),
      support::field("generate", &Object3DParams::generate, support::Omit::Empty),
      support::field("shape", &Object3DParams::shape, support::Omit::Empty),
      support::field("engine", &Object3DParams::engine, support::Omit::Empty),
      support::field("colors", &Object3DParams::colors, support::Omit::Empty)};
};

struct RetextureParams {
  std::string input;
  std::string name;
  std::string model;
  std::string prompt;
  std::string style;
  std::optional<std::int64_t> seed;
  bool operator==(const RetextureParams&) const = default;
  static constexpr auto fields = std::tuple{
      support::field("input", &RetextureParams::input),
      support::field("name", &RetextureParams::name, support::Omit::Empty),
      support::field("model", &RetextureParams::model),
      support::field("prompt", &RetextureParams::prompt),
      support::field("style", &RetextureParams::style),
      support::field("seed", &RetextureParams::seed, support::Omit::Empty)};
};

// --- JSON of every record ---
// Every record of this package, for declarations and definitions made per record.
#define BRISVANE_PROTOCOL_RECORDS(X)                                                                   \
  X(GPU) X(Capability) X(Hello) X(Welcome) X(Job) X(JobRef) X(Bye) X(Progress) X(Partial) X(Done)    \
  X(Failed) X(FilesResult) X(ChatMsg) X(TextParams) X(TextureParams) X(AudioParams) X(BgRemovalParams) \
  X(ViewInput) X(Object3DParams) X(RetextureParams)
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
  return Encode(type, toJson(v));
}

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
