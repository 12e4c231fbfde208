#pragma once
// JSON conventions shared by every record:
//  - records are written in field order, keys marked "omitted when empty" left out;
//  - map keys written sorted;
//  - written compact or indented by two spaces;
//  - reading decodes over defaults: missing keys keep their value, unknown keys are
//    ignored, null keeps the value, a wrong type is an error.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json_fwd.hpp"

namespace brisvane::support {

// Compact, or indented by two spaces when indent is true. Invalid UTF-8 is replaced,
// never thrown on. With htmlSafe, <, > and & are written as \u003c, \u003e, \u0026.
std::string dumpJson(const Json& j, bool indent = false, bool htmlSafe = false);

// Deepest nesting of arrays and objects parseJson accepts.
inline constexpr int kJsonMaxDepth = 256;

// The one way outside text becomes a document: parses text, refusing documents nested deeper
// than kJsonMaxDepth; never throws. The error text says where and why it failed.
Result<Json> parseJson(std::string_view text);

// Accessors for outside documents that never throw: the member key of obj when obj is an
// object holding it with the wanted type, else nothing (or the fallback).
const Json* member(const Json& obj, std::string_view key);
std::string text(const Json& obj, std::string_view key, std::string fallback = {});
std::optional<std::int64_t> integer(const Json& obj, std::string_view key);
std::optional<double> number(const Json& obj, std::string_view key);

// Thrown by the read helpers on a wrong type; callers turn it into an Error.
struct JsonTypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace jsondetail {
[[noreturn]] void typeError(std::string_view key, const char* want, const Json& got);
}

// Reads obj[key] into out when present and not null. Throws JsonTypeError on a wrong type.
template <class T>
void read(const Json& obj, std::string_view key, T& out);

// Writes key: value unless the value is empty (empty text, empty list/map, 0, false).
template <class T>
void putOmitEmpty(Json& obj, std::string_view key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v) obj[std::string(key)] = v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (v != 0) obj[std::string(key)] = v;
  } else {
    if (!v.empty()) obj[std::string(key)] = v;
  }
}

// A map written with its keys in sorted order.
template <class V>
Json sortedMap(const std::map<std::string, V>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// --- implementation of read<T> ---
namespace jsondetail {
template <class T>
void get(const Json& j, std::string_view key, std::vector<T>& out);
template <class V>
void get(const Json& j, std::string_view key, std::map<std::string, V>& out);
template <class T>
void get(const Json& j, std::string_view key, std::optional<T>& out);
template <class T>
  requires requires(const Json& j, T& t) { fromJson(j, t); }
void get(const Json& j, std::string_view key, T& out);
inline void get(const Json& j, std::string_view key, std::string& out) {
  if (!j.is_string()) typeError(key, "string", j);
  out = j.get_ref<const std::string&>();
}
inline void get(const Json& j, std::string_view key, bool& out) {
  if (!j.is_boolean()) typeError(key, "bool", j);
  out = j.get<bool>();
}
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void get(const Json& j, std::string_view key, I& out) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) typeError(key, "integer", j);
      out = static_cast<I>(u);
    } else {
      auto s = j.get<std::int64_t>();
      if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<I>::max())))
        typeError(key, "integer", j);
      out = static_cast<I>(s);
    }
    return;
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // The range first: converting a double outside it is undefined.
    if (d >= static_cast<double>(std::numeric_limits<I>::min()) && d <= static_cast<double>(std::numeric_limits<I>::max()) &&
        d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
      out = static_cast<I>(d);
      return;
    }
  }
  typeError(key, "integer", j);
}
inline void get(const Json& j, std::string_view key, double& out) {
  if (!j.is_number()) typeError(key, "number", j);
  out = j.get<double>();
}
inline void get(const Json& j, std::string_view, Json& out) { out = j; }
template <class T>
void get(const Json& j, std::string_view key, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) typeError(key, "array", j);
  std::vector<T> v;
  v.reserve(j.size());
  for (const auto& e : j) {
    T t{};
    if (!e.is_null()) get(e, key, t);
    v.push_back(std::move(t));
  }
  out = std::move(v);
}
template <class V>
void get(const Json& j, std::string_view key, std::map<std::string, V>& out) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_object()) typeError(key, "object", j);
  std::map<std::string, V> m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    V v{};
    if (!it.value().is_null()) get(it.value(), key, v);
    m[it.key()] = std::move(v);
  }
  out = std::move(m);
}
template <class T>
void get(const Json& j, std::string_view key, std::optional<T>& out) {
  T t{};
  get(j, key, t);
  out = std::move(t);
}
// Records provide: void fromJson(const Json&, T&)  (found by argument-dependent lookup).
template <class T>
  requires requires(const Json& j, T& t) { fromJson(j, t); }
void get(const Json& j, std::string_view key, T& out) {
  if (!j.is_object()) typeError(key, "object", j);
  fromJson(j, out);
}
}  // namespace jsondetail

template <class T>
void read(const Json& obj, std::string_view key, T& out) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_null()) {
    if constexpr (requires { out.clear(); }) {
      if constexpr (!std::is_same_v<T, std::string>) out.clear();
    }
    return;
  }
  jsondetail::get(*it, key, out);
}

}  // namespace brisvane::support
