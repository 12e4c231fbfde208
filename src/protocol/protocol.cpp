#include "protocol/protocol.hpp"

#include "support/json.hpp"

namespace brisvane::protocol {

using support::putOmitEmpty;
using support::read;

TextLimits Hello::Limits() const {
  if (text_limits && text_limits->max_ctx > 0) return *text_limits;
  return TextLimits{4096, 4096, 170};
}

namespace {
template <class T>
Json list(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(toJson(e));
  return a;
}
// Reads a raw JSON member as its text ("" when absent or null).
void readRaw(const Json& j, std::string_view key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = support::dumpJson(*it);
}
void putSeed(Json& j, const std::optional<std::int64_t>& seed) {
  if (seed) j["seed"] = *seed;
}
}  // namespace

Json toJson(const GPU& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["memory_total_mb"] = v.memory_total_mb;
  putOmitEmpty(j, "memory_used_mb", v.memory_used_mb);
  return j;
}
void fromJson(const Json& j, GPU& v) {
  read(j, "name", v.name);
  read(j, "memory_total_mb", v.memory_total_mb);
  read(j, "memory_used_mb", v.memory_used_mb);
}

Json toJson(const Capability& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["available"] = v.available;
  j["lent"] = v.lent;
  putOmitEmpty(j, "models", v.models);
  putOmitEmpty(j, "loaded", v.loaded);
  if (!v.sizes.empty()) j["sizes"] = support::sortedMap(v.sizes);
  putOmitEmpty(j, "own", v.own);
  return j;
}
void fromJson(const Json& j, Capability& v) {
  read(j, "id", v.id);
  read(j, "available", v.available);
  read(j, "lent", v.lent);
  read(j, "models", v.models);
  read(j, "loaded", v.loaded);
  read(j, "sizes", v.sizes);
  read(j, "own", v.own);
}

Json toJson(const Hello& v) {
  Json j = Json::object();
  j["protocol"] = v.protocol;
  j["version"] = v.version;
  j["os"] = v.os;
  j["name"] = v.name;
  j["ready"] = v.ready;
  j["reason"] = v.reason;
  if (!v.gpus.empty()) j["gpus"] = list(v.gpus);
  j["capabilities"] = list(v.capabilities);
  j["visibility"] = config::toJson(v.visibility);
  j["policy"] = v.policy;
  j["max_jobs"] = v.max_jobs;
  putOmitEmpty(j, "runs", v.runs);
  if (v.text_limits) j["text_limits"] = config::toJson(*v.text_limits);
  return j;
}
void fromJson(const Json& j, Hello& v) {
  read(j, "protocol", v.protocol);
  read(j, "version", v.version);
  read(j, "os", v.os);
  read(j, "name", v.name);
  read(j, "ready", v.ready);
  read(j, "reason", v.reason);
  read(j, "gpus", v.gpus);
  read(j, "capabilities", v.capabilities);
  read(j, "visibility", v.visibility);
  read(j, "policy", v.policy);
  read(j, "max_jobs", v.max_jobs);
  read(j, "runs", v.runs);
  if (auto it = j.find("text_limits"); it != j.end() && it->is_object()) {
    TextLimits t;
    read(*it, "max_ctx", t.max_ctx);
    read(*it, "max_tokens", t.max_tokens);
    read(*it, "max_seconds", t.max_seconds);
    v.text_limits = t;
  }
}

Json toJson(const Welcome& v) {
  Json j = Json::object();
  j["worker_id"] = v.worker_id;
  j["owner"] = v.owner;
  j["latest_version"] = v.latest_version;
  j["min_version"] = v.min_version;
  return j;
}
void fromJson(const Json& j, Welcome& v) {
  read(j, "worker_id", v.worker_id);
  read(j, "owner", v.owner);
  read(j, "latest_version", v.latest_version);
  read(j, "min_version", v.min_version);
}

Json toJson(const Job& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["capability"] = v.capability;
  j["params"] = v.params.empty() ? Json() : Json::parse(v.params, nullptr, false);
  putOmitEmpty(j, "by", v.by);
  putOmitEmpty(j, "mine", v.mine);
  return j;
}
void fromJson(const Json& j, Job& v) {
  read(j, "id", v.id);
  read(j, "capability", v.capability);
  readRaw(j, "params", v.params);
  read(j, "by", v.by);
  read(j, "mine", v.mine);
}

Json toJson(const JobRef& v) {
  Json j = Json::object();
  j["id"] = v.id;
  return j;
}
void fromJson(const Json& j, JobRef& v) { read(j, "id", v.id); }

Json toJson(const Bye& v) {
  Json j = Json::object();
  j["reason"] = v.reason;
  return j;
}
void fromJson(const Json& j, Bye& v) { read(j, "reason", v.reason); }

Json toJson(const Progress& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["pct"] = v.pct;
  putOmitEmpty(j, "step", v.step);
  return j;
}
void fromJson(const Json& j, Progress& v) {
  read(j, "id", v.id);
  read(j, "pct", v.pct);
  read(j, "step", v.step);
}

Json toJson(const Partial& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["text"] = v.text;
  return j;
}
void fromJson(const Json& j, Partial& v) {
  read(j, "id", v.id);
  read(j, "text", v.text);
}

Json toJson(const Done& v) {
  Json j = Json::object();
  j["id"] = v.id;
  putOmitEmpty(j, "text", v.text);
  return j;
}
void fromJson(const Json& j, Done& v) {
  read(j, "id", v.id);
  read(j, "text", v.text);
}

Json toJson(const Failed& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["error"] = v.error;
  j["retry"] = v.retry;
  return j;
}
void fromJson(const Json& j, Failed& v) {
  read(j, "id", v.id);
  read(j, "error", v.error);
  read(j, "retry", v.retry);
}

Json toJson(const FilesResult& v) {
  Json j = Json::object();
  j["files"] = v.files;
  return j;
}
void fromJson(const Json& j, FilesResult& v) { read(j, "files", v.files); }

Json toJson(const ChatMsg& v) {
  Json j = Json::object();
  j["role"] = v.role;
  j["content"] = v.content;
  return j;
}
void fromJson(const Json& j, ChatMsg& v) {
  read(j, "role", v.role);
  read(j, "content", v.content);
}

Json toJson(const TextParams& v) {
  Json j = Json::object();
  j["model"] = v.model;
  putOmitEmpty(j, "system", v.system);
  j["prompt"] = v.prompt;
  putOmitEmpty(j, "temperature", v.temperature);
  putOmitEmpty(j, "max_tokens", v.max_tokens);
  putOmitEmpty(j, "images", v.images);
  putOmitEmpty(j, "purpose", v.purpose);
  putOmitEmpty(j, "num_ctx", v.num_ctx);
  if (!v.schema.empty()) j["schema"] = Json::parse(v.schema, nullptr, false);
  if (!v.messages.empty()) j["messages"] = list(v.messages);
  putOmitEmpty(j, "no_think", v.no_think);
  return j;
}
void fromJson(const Json& j, TextParams& v) {
  read(j, "model", v.model);
  read(j, "system", v.system);
  read(j, "prompt", v.prompt);
  read(j, "temperature", v.temperature);
  read(j, "max_tokens", v.max_tokens);
  read(j, "images", v.images);
  read(j, "purpose", v.purpose);
  read(j, "num_ctx", v.num_ctx);
  readRaw(j, "schema", v.schema);
  read(j, "messages", v.messages);
  read(j, "no_think", v.no_think);
}

Json toJson(const TextureParams& v) {
  Json j = Json::object();
  j["model"] = v.model;
  j["prompt"] = v.prompt;
  j["kind"] = v.kind;
  j["style"] = v.style;
  putOmitEmpty(j, "negative", v.negative);
  j["size"] = v.size;
  j["count"] = v.count;
  j["seamless"] = v.seamless;
  putSeed(j, v.seed);
  return j;
}
void fromJson(const Json& j, TextureParams& v) {
  read(j, "model", v.model);
  read(j, "prompt", v.prompt);
  read(j, "kind", v.kind);
  read(j, "style", v.style);
  read(j, "negative", v.negative);
  read(j, "size", v.size);
  read(j, "count", v.count);
  read(j, "seamless", v.seamless);
  read(j, "seed", v.seed);
}

Json toJson(const AudioParams& v) {
  Json j = Json::object();
  j["prompt"] = v.prompt;
  putOmitEmpty(j, "negative", v.negative);
  j["kind"] = v.kind;
  j["seconds"] = v.seconds;
  putOmitEmpty(j, "name", v.name);
  putSeed(j, v.seed);
  return j;
}
void fromJson(const Json& j, AudioParams& v) {
  read(j, "prompt", v.prompt);
  read(j, "negative", v.negative);
  read(j, "kind", v.kind);
  read(j, "seconds", v.seconds);
  read(j, "name", v.name);
  read(j, "seed", v.seed);
}

Json toJson(const BgRemovalParams& v) {
  Json j = Json::object();
  j["input"] = v.input;
  putOmitEmpty(j, "name", v.name);
  return j;
}
void fromJson(const Json& j, BgRemovalParams& v) {
  read(j, "input", v.input);
  read(j, "name", v.name);
}

Json toJson(const ViewInput& v) {
  Json j = Json::object();
  j["input"] = v.input;
  putOmitEmpty(j, "side", v.side);
  return j;
}
void fromJson(const Json& j, ViewInput& v) {
  read(j, "input", v.input);
  read(j, "side", v.side);
}

Json toJson(const Object3DParams& v) {
  Json j = Json::object();
  j["input"] = v.input;
  putOmitEmpty(j, "name", v.name);
  j["faces"] = v.faces;
  j["candidates"] = v.candidates;
  putSeed(j, v.seed);
  if (!v.views.empty()) j["views"] = list(v.views);
  putOmitEmpty(j, "generate", v.generate);
  putOmitEmpty(j, "shape", v.shape);
  putOmitEmpty(j, "engine", v.engine);
  putOmitEmpty(j, "colors", v.colors);
  return j;
}
void fromJson(const Json& j, Object3DParams& v) {
  read(j, "input", v.input);
  read(j, "name", v.name);
  read(j, "faces", v.faces);
  read(j, "candidates", v.candidates);
  read(j, "seed", v.seed);
  read(j, "views", v.views);
  read(j, "generate", v.generate);
  read(j, "shape", v.shape);
  read(j, "engine", v.engine);
  read(j, "colors", v.colors);
}

Json toJson(const RetextureParams& v) {
  Json j = Json::object();
  j["input"] = v.input;
  putOmitEmpty(j, "name", v.name);
  j["model"] = v.model;
  j["prompt"] = v.prompt;
  j["style"] = v.style;
  putSeed(j, v.seed);
  return j;
}
void fromJson(const Json& j, RetextureParams& v) {
  read(j, "input", v.input);
  read(j, "name", v.name);
  read(j, "model", v.model);
  read(j, "prompt", v.prompt);
  read(j, "style", v.style);
  read(j, "seed", v.seed);
}

std::string Encode(std::string_view type, const Json& data) {
  Json env = Json::object();
  env["type"] = type;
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
  readRaw(*j, "data", e.data);
  return e;
}

template <class T>
Result<T> decode(std::string_view raw) {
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

namespace {
// Reads each member on its own so that one bad member leaves the others.
template <class T>
void lenient(const Json& j, T& v) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    Json one = Json::object();
    one[it.key()] = it.value();
    try {
      fromJson(one, v);
    } catch (const support::JsonTypeError&) {
    }
  }
}
}  // namespace

template <class T>
T decodeLenient(std::string_view raw) {
  T v{};
  auto j = support::parseJson(raw);
  if (j && j->is_object()) lenient(*j, v);
  return v;
}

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
