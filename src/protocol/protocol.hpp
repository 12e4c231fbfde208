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
using support::Omit;
using support::Result;
using support::field;
using support::rawField;
using Visibility = config::Visibility;
using TextLimits = config::TextLimits;

inline constexpr int kVersion = 1;

struct GPU {
  std::string name;
  int memory_total_mb = 0;
  int memory_used_mb = 0;  // omitted when 0
  bool operator==(const GPU&) const = default;
  static constexpr auto fields = std::tuple{
      field("name", &GPU::name),
      field("memory_total_mb", &GPU::memory_total_mb),
      field("memory_used_mb", &GPU::memory_used_mb, Omit::Empty)};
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
      field("id", &Capability::id),
      field("available", &Capability::available),
      field("lent", &Capability::lent),
      field("models", &Capability::models, Omit::Empty),
      field("loaded", &Capability::loaded, Omit::Empty),
      field("sizes", &Capability::sizes, Omit::Empty),
      field("own", &Capability::own, Omit::Empty)};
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
      field("protocol", &Hello::protocol),
      field("version", &Hello::version),
      field("os", &Hello::os),
      field("name", &Hello::name),
      field("ready", &Hello::ready),
      field("reason", &Hello::reason),
      field("gpus", &Hello::gpus, Omit::Empty),
      field("capabilities", &Hello::capabilities),
      field("visibility", &Hello::visibility),
      field("policy", &Hello::policy),
      field("max_jobs", &Hello::max_jobs),
      field("runs", &Hello::runs, Omit::Empty),
      field("text_limits", &Hello::text_limits, Omit::Empty)};
};

struct Welcome {
  std::int64_t worker_id = 0;
  std::string owner;
  std::string latest_version;
  std::string min_version;
  bool operator==(const Welcome&) const = default;
  static constexpr auto fields = std::tuple{
      field("worker_id", &Welcome::worker_id),
      field("owner", &Welcome::owner),
      field("latest_version", &Welcome::latest_version),
      field("min_version", &Welcome::min_version)};
};

struct Job {
  std::int64_t id = 0;
  std::string capability;
  std::string params;  // raw JSON text of the parameter record
  std::string by;
  bool mine = false;
  bool operator==(const Job&) const = default;
  static constexpr auto fields = std::tuple{
      field("id", &Job::id),
      field("capability", &Job::capability),
      rawField("params", &Job::params),
      field("by", &Job::by, Omit::Empty),
      field("mine", &Job::mine, Omit::Empty)};
};

struct JobRef {
  std::int64_t id = 0;
  static constexpr auto fields = std::tuple{
      field("id", &JobRef::id)};
};
struct Bye {
  std::string reason;
  static constexpr auto fields = std::tuple{
      field("reason", &Bye::reason)};
};
struct Progress {
  std::int64_t id = 0;
  int pct = 0;
  std::string step;
  static constexpr auto fields = std::tuple{
      field("id", &Progress::id),
      field("pct", &Progress::pct),
      field("step", &Progress::step, Omit::Empty)};
};
struct Partial {
  std::int64_t id = 0;
  std::string text;
  static constexpr auto fields = std::tuple{
      field("id", &Partial::id),
      field("text", &Partial::text)};
};
struct Done {
  std::int64_t id = 0;
  std::string text;
  static constexpr auto fields = std::tuple{
      field("id", &Done::id),
      field("text", &Done::text, Omit::Empty)};
};
struct Failed {
  std::int64_t id = 0;
  std::string error;
  bool retry = false;
  static constexpr auto fields = std::tuple{
      field("id", &Failed::id),
      field("error", &Failed::error),
      field("retry", &Failed::retry)};
};
struct FilesResult {
  std::vector<std::int64_t> files;
  static constexpr auto fields = std::tuple{
      field("files", &FilesResult::files)};
};

// --- Job parameter records ---

struct ChatMsg {
  std::string role;
  std::string content;
  bool operator==(const ChatMsg&) const = default;
  static constexpr auto fields = std::tuple{
      field("role", &ChatMsg::role),
      field("content", &ChatMsg::content)};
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
      field("model", &TextParams::model),
      field("system", &TextParams::system, Omit::Empty),
      field("prompt", &TextParams::prompt),
      field("temperature", &TextParams::temperature, Omit::Empty),
      field("max_tokens", &TextParams::max_tokens, Omit::Empty),
      field("images", &TextParams::images, Omit::Empty),
      field("purpose", &TextParams::purpose, Omit::Empty),
      field("num_ctx", &TextParams::num_ctx, Omit::Empty),
      rawField("schema", &TextParams::schema, Omit::Empty),
      field("messages", &TextParams::messages, Omit::Empty),
      field("no_think", &TextParams::no_think, Omit::Empty)};
};

struct TextureParams {
  std::string model;
  std::string prompt;
  std::string kind;
  std::string style;
  std::string negative;
  int size = 0;
  int count = 0;
  bool seamless = false;
  std::optional<std::int64_t> seed;
  bool operator==(const TextureParams&) const = default;
  static constexpr auto fields = std::tuple{
      field("model", &TextureParams::model),
      field("prompt", &TextureParams::prompt),
      field("kind", &TextureParams::kind),
      field("style", &TextureParams::style),
      field("negative", &TextureParams::negative, Omit::Empty),
      field("size", &TextureParams::size),
      field("count", &TextureParams::count),
      field("seamless", &TextureParams::seamless),
      field("seed", &TextureParams::seed, Omit::Empty)};
};

struct AudioParams {
  std::string prompt;
  std::string negative;
  std::string kind;
  double seconds = 0;
  std::string name;
  std::optional<std::int64_t> seed;
  bool operator==(const AudioParams&) const = default;
  static constexpr auto fields = std::tuple{
      field("prompt", &AudioParams::prompt),
      field("negative", &AudioParams::negative, Omit::Empty),
      field("kind", &AudioParams::kind),
      field("seconds", &AudioParams::seconds),
      field("name", &AudioParams::name, Omit::Empty),
      field("seed", &AudioParams::seed, Omit::Empty)};
};

struct BgRemovalParams {
  std::string input;
  std::string name;
  bool operator==(const BgRemovalParams&) const = default;
  static constexpr auto fields = std::tuple{
      field("input", &BgRemovalParams::input),
      field("name", &BgRemovalParams::name, Omit::Empty)};
};

struct ViewInput {
  std::string input;
  std::string side;
  bool operator==(const ViewInput&) const = default;
  static constexpr auto fields = std::tuple{
      field("input", &ViewInput::input),
      field("side", &ViewInput::side, Omit::Empty)};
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
      field("input", &Object3DParams::input),
      field("name", &Object3DParams::name, Omit::Empty),
      field("faces", &Object3DParams::faces),
      field("candidates", &Object3DParams::candidates),
      field("seed", &Object3DParams::seed, Omit::Empty),
      field("views", &Object3DParams::views, Omit::Empty),
      field("generate", &Object3DParams::generate, Omit::Empty),
      field("shape", &Object3DParams::shape, Omit::Empty),
      field("engine", &Object3DParams::engine, Omit::Empty),
      field("colors", &Object3DParams::colors, Omit::Empty)};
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
      field("input", &RetextureParams::input),
      field("name", &RetextureParams::name, Omit::Empty),
      field("model", &RetextureParams::model),
      field("prompt", &RetextureParams::prompt),
      field("style", &RetextureParams::style),
      field("seed", &RetextureParams::seed, Omit::Empty)};
};

// --- JSON of every record ---
#define BRISVANE_PROTOCOL_RECORD(T) \
  Json toJson(const T& v);          \
  void fromJson(const Json& j, T& v);
BRISVANE_PROTOCOL_RECORD(GPU)
BRISVANE_PROTOCOL_RECORD(Capability)
BRISVANE_PROTOCOL_RECORD(Hello)
BRISVANE_PROTOCOL_RECORD(Welcome)
BRISVANE_PROTOCOL_RECORD(Job)
BRISVANE_PROTOCOL_RECORD(JobRef)
BRISVANE_PROTOCOL_RECORD(Bye)
BRISVANE_PROTOCOL_RECORD(Progress)
BRISVANE_PROTOCOL_RECORD(Partial)
BRISVANE_PROTOCOL_RECORD(Done)
BRISVANE_PROTOCOL_RECORD(Failed)
BRISVANE_PROTOCOL_RECORD(FilesResult)
BRISVANE_PROTOCOL_RECORD(ChatMsg)
BRISVANE_PROTOCOL_RECORD(TextParams)
BRISVANE_PROTOCOL_RECORD(TextureParams)
BRISVANE_PROTOCOL_RECORD(AudioParams)
BRISVANE_PROTOCOL_RECORD(BgRemovalParams)
BRISVANE_PROTOCOL_RECORD(ViewInput)
BRISVANE_PROTOCOL_RECORD(Object3DParams)
BRISVANE_PROTOCOL_RECORD(RetextureParams)
#undef BRISVANE_PROTOCOL_RECORD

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
