#pragma once
// JSON conventions shared by every record:
//  - records are written in field order, keys marked "omitted when empty" left out;
//  - map keys written sorted;
//  - written compact or indented by two spaces;
//  - reading decodes over defaults: missing keys keep their value, unknown keys are
//    ignored, null keeps the value, a wrong type is an error.
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/fields.hpp"
#include "support/json_fwd.hpp"
#include "support/time.hpp"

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
[[noreturn]] void unknownText(std::string_view key, const Json& got);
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
template <Record T>
  requires(!requires(const Json& j, T& t) { fromJson(j, t); })
void get(const Json& j, std::string_view key, T& out);
template <class E>
  requires std::is_enum_v<E>
void get(const Json& j, std::string_view key, E& out);
// Times: RFC 3339 text; an empty text keeps the value (an optional time: none).
void get(const Json& j, std::string_view key, Time& out);
void get(const Json& j, std::string_view key, std::optional<Time>& out);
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
    // The range is checked before converting: converting a double beyond it is undefined.
    // Both bounds are exact doubles (min is 0 or minus a power of two; max + 1 is a power
    // of two, which the conversion of max already rounds to for 64 bits).
    double d = j.get<double>();
    constexpr double lowest = static_cast<double>(std::numeric_limits<I>::min());
    constexpr double above = static_cast<double>(std::numeric_limits<I>::max()) + 1;
    if (d >= lowest && d < above && std::trunc(d) == d) {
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

template <Record T>
void decodeRecord(const Json& j, T& v);

namespace jsondetail {
template <Record T>
  requires(!requires(const Json& j, T& t) { fromJson(j, t); })
void get(const Json& j, std::string_view key, T& out) {
  if (!j.is_object()) typeError(key, "object", j);
  decodeRecord(j, out);
}
// Enumerations travel as their text: fromText(text, value) is found beside the enumeration.
template <class E>
  requires std::is_enum_v<E>
void get(const Json& j, std::string_view key, E& out) {
  if (!j.is_string()) typeError(key, "string", j);
  if (!fromText(std::string_view(j.get_ref<const std::string&>()), out)) unknownText(key, j);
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

// Reads a raw JSON member as its compact text; absent or null keeps out.
void readRaw(const Json& obj, std::string_view key, std::string& out);

// --- field tables (support/fields.hpp): one encoder and one decoder for every record ---
namespace fieldsdetail {
template <class>
inline constexpr bool isOptional = false;
template <class V>
inline constexpr bool isOptional<std::optional<V>> = true;
template <class>
inline constexpr bool isVector = false;
template <class V>
inline constexpr bool isVector<std::vector<V>> = true;
template <class>
inline constexpr bool isMap = false;
template <class V>
inline constexpr bool isMap<std::map<std::string, V>> = true;

// The values a field marked Omit::Empty leaves out.
template <class M>
bool isEmpty(const M& v) {
  if constexpr (std::is_same_v<M, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>) return v == M{};
  else if constexpr (isOptional<M>) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;  // a nested record is never empty
}
template <class>
inline constexpr bool isRecordVector = false;
template <Record V>
inline constexpr bool isRecordVector<std::vector<V>> = true;
}  // namespace fieldsdetail

template <Record T>
Json encodeRecord(const T& v);

// The JSON of one member value: records through their table, lists as arrays, maps as
// objects with sorted keys, an absent optional as null, enumerations as their text.
template <class M>
Json encodeValue(const M& v) {
  if constexpr (Record<M>) {
    return encodeRecord(v);
  } else if constexpr (fieldsdetail::isOptional<M>) {
    return v ? encodeValue(*v) : Json();
  } else if constexpr (fieldsdetail::isVector<M>) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(encodeValue(e));
    return a;
  } else if constexpr (fieldsdetail::isMap<M>) {
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = encodeValue(e);  // std::map: sorted
    return o;
  } else if constexpr (std::is_enum_v<M>) {
    return Json(std::string(toText(v)));
  } else if constexpr (std::is_same_v<M, Time>) {
    return Json(formatTime(v));
  } else if constexpr (requires { toJson(v); }) {
    return toJson(v);
  } else {
    return Json(v);
  }
}

namespace fieldsdetail {
template <class T, class M>
void put(Json& j, const T& v, const Field<T, M>& f) {
  const M& m = v.*f.member;
  if (f.omit == Omit::Always || (f.omit == Omit::Empty && isEmpty(m))) return;
  j[std::string(f.key)] = encodeValue(m);
}
// Raw JSON text: written as the value it holds (null when empty or not JSON).
void putRaw(Json& j, std::string_view key, const std::string& text, Omit omit);
template <class T>
void put(Json& j, const T& v, const RawField<T>& f) {
  putRaw(j, f.key, v.*f.member, f.omit);
}

template <class T, class M>
void put(Json& j, const T& v, const Embed<T, M>& f) {
  Json part = encodeRecord(v.*f.member);
  for (auto& [k, e] : part.items()) j[k] = std::move(e);
}

template <class T, class M>
void take(const Json& j, T& v, const Field<T, M>& f) {
  read(j, f.key, v.*f.member);
}
template <class T, class M>
void take(const Json& j, T& v, const Embed<T, M>& f) {
  decodeRecord(j, v.*f.member);
}
template <class T>
void take(const Json& j, T& v, const RawField<T>& f) {
  readRaw(j, f.key, v.*f.member);
}
}  // namespace fieldsdetail

// The record's fields in table order, left out as each field's Omit says.
template <Record T>
Json encodeRecord(const T& v) {
  Json j = Json::object();
  std::apply([&](const auto&... f) { (fieldsdetail::put(j, v, f), ...); }, T::fields);
  return j;
}

// Decodes over v's values: missing keys keep them, unknown keys are ignored, null keeps
// a value and empties a list or map. Throws JsonTypeError on a wrong type.
template <Record T>
void decodeRecord(const Json& j, T& v) {
  std::apply([&](const auto&... f) { (fieldsdetail::take(j, v, f), ...); }, T::fields);
}

template <Record T>
void decodeRecordLenient(const Json& j, T& v);

namespace fieldsdetail {
template <class T, class M>
void takeLenient(const Json& j, T& v, const Field<T, M>& f) {
  M& m = v.*f.member;
  auto it = j.find(f.key);
  if (it == j.end()) return;
  if constexpr (Record<M>) {
    if (it->is_object()) decodeRecordLenient(*it, m);
  } else if constexpr (isRecordVector<M>) {
    if (it->is_null()) m.clear();
    if (!it->is_array()) return;
    M out;
    out.reserve(it->size());
    for (const auto& e : *it) {
      typename M::value_type x{};
      decodeRecordLenient(e, x);
      out.push_back(std::move(x));
    }
    m = std::move(out);
  } else {
    try {
      take(j, v, f);
    } catch (const JsonTypeError&) {
    }
  }
}
template <class T>
void takeLenient(const Json& j, T& v, const RawField<T>& f) {
  take(j, v, f);
}
template <class T, class M>
void takeLenient(const Json& j, T& v, const Embed<T, M>& f) {
  decodeRecordLenient(j, v.*f.member);
}

template <class F>
inline constexpr bool isField = false;
template <class T, class M>
inline constexpr bool isField<Field<T, M>> = true;
// Calls fn(field) for the plain fields of T::fields in one of the groups of mask.
template <class T, class Fn>
void eachInGroup(unsigned mask, Fn&& fn) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& x) {
          if constexpr (isField<std::remove_cvref_t<decltype(x)>>)
            if (x.groups & mask) fn(x);
        };
        (one(f), ...);
      },
      T::fields);
}
}  // namespace fieldsdetail

// As decodeRecord, but a member of the wrong type is skipped (also inside nested records
// and lists of records) instead of failing the whole record; never throws.
template <Record T>
void decodeRecordLenient(const Json& j, T& v) {
  if (!j.is_object()) return;
  std::apply([&](const auto&... f) { (fieldsdetail::takeLenient(j, v, f), ...); }, T::fields);
}

// The fields of a group: copied from one record to another, set to their type's empty
// value, or decoded alone (as decodeRecord, the other fields untouched).
template <Record T>
void copyGroup(const T& from, T& to, unsigned group) {
  fieldsdetail::eachInGroup<T>(group, [&](const auto& f) { to.*f.member = from.*f.member; });
}
template <Record T>
void clearGroup(T& v, unsigned group) {
  fieldsdetail::eachInGroup<T>(group, [&](const auto& f) { v.*f.member = {}; });
}
template <Record T>
void decodeGroup(const Json& j, T& v, unsigned group) {
  fieldsdetail::eachInGroup<T>(group, [&](const auto& f) { read(j, f.key, v.*f.member); });
}

}  // namespace brisvane::support
