#pragma once
// Field tables: each wire record declares its JSON keys once, next to its members,
//
//   struct Progress {
//     std::int64_t id = 0;
//     int pct = 0;
//     std::string step;
//     using Self = Progress;
//     static constexpr auto fields = std::tuple{
//         BRISVANE_FIELD(id), BRISVANE_FIELD(pct), BRISVANE_FIELD(step, Empty)};
//   };
//
// and one generic encoder and decoder (support/json.hpp: encodeRecord, decodeRecord)
// walk the table in its order. This header is light: it only declares the table's parts.
// BRISVANE_FIELD names a member whose key is its own name; a key of another name is spelled
// out, support::field("kind", &Self::sort), as are raw JSON (rawField) and embed.
//
// Members may be text, numbers, booleans, records with their own table, lists, maps keyed
// by text, optional values, raw JSON kept as text (rawField), and enumerations that have a
// text form: declare, beside the enumeration E,
//   std::string_view toText(E);                 // the wire text of a value
//   bool fromText(std::string_view text, E&);   // false for an unknown text
// and the member is an ordinary field; EnumNames below gives both from one table. Times
// (support::Time) travel as RFC 3339 text.
//
// A field may belong to groups (a bit mask, .in(group)): a record's fields of one group can
// be copied, cleared, read and written apart from the others (support/json.hpp).
// embed(&T::part) writes the fields of the record `part` into T's own object, and
// groupMembers<T, group>() names a group's fields and their kinds of value at compile time.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace brisvane::support {

// When a field is left out of the encoding.
enum class Omit {
  Never,   // always written
  Empty,   // left out when empty: "", 0, false, an absent optional, an empty list or map
  Always,  // read only, never written (an obsolete key still read for a migration)
};

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Omit omit;
  unsigned groups = 0;
  // The same field, also in the groups of mask.
  constexpr Field in(unsigned mask) const { return {key, member, omit, groups | mask}; }
};

// A member record whose fields are written into the enclosing object, as if they were the
// enclosing record's own.
template <class T, class M>
struct Embed {
  M T::*member;
};

// A member holding raw JSON as its text: written as the JSON value itself (null when the
// text is empty), read as the compact text of whatever value the key holds.
template <class T>
struct RawField {
  std::string_view key;
  std::string T::*member;
  Omit omit;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Omit omit = Omit::Never) {
  return {key, member, omit, 0};
}

// A field whose key is its member's name, the name written once. In a record that names
// itself (`using Self = Progress;`), BRISVANE_FIELD(step) is field("step", &Self::step) and
// BRISVANE_FIELD(step, Empty) is field("step", &Self::step, Omit::Empty); .in(group) follows
// it as it follows any field.
#define BRISVANE_FIELD(member, ...) \
  ::brisvane::support::field(#member, &Self::member __VA_OPT__(, ::brisvane::support::Omit::__VA_ARGS__))

template <class T, class M>
constexpr Embed<T, M> embed(M T::*member) {
  return {member};
}

template <class T>
constexpr RawField<T> rawField(std::string_view key, std::string T::*member, Omit omit = Omit::Never) {
  return {key, member, omit};
}

// The wire texts of an enumeration, one per value in declaration order, kept beside it:
//   enum class State { None, Online };
//   inline constexpr support::EnumNames<State, 2> kStateNames{{"", "online"}};
//   constexpr std::string_view toText(State s) { return kStateNames.text(s); }
//   constexpr bool fromText(std::string_view t, State& s) { return kStateNames.parse(t, s); }
// or, the same three declarations in one, BRISVANE_ENUM_NAMES below.
template <class E, std::size_t N>
struct EnumNames {
  std::array<std::string_view, N> names;
  constexpr std::string_view text(E e) const {
    auto i = static_cast<std::size_t>(e);
    return i < N ? names[i] : std::string_view();
  }
  constexpr bool parse(std::string_view t, E& out) const {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == t) {
        out = static_cast<E>(i);
        return true;
      }
    return false;
  }
  // No text stands for two values (parse would only ever give the first).
  constexpr bool distinct() const {
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t j = i + 1; j < N; ++j)
        if (names[i] == names[j]) return false;
    return true;
  }
  constexpr auto begin() const { return names.begin(); }
  constexpr auto end() const { return names.end(); }
};

// The names of E, as many as texts are given.
template <class E, class... Texts>
constexpr EnumNames<E, sizeof...(Texts)> enumNames(const Texts&... texts) {
  return {{std::string_view(texts)...}};
}

// The table of the wire texts of E, and E's toText and fromText, declared in E's
// namespace (where the encoder and decoder look for them):
//   enum class State { None, Online };
//   BRISVANE_ENUM_NAMES(State, kStateNames, "", "online");
#define BRISVANE_ENUM_NAMES(E, table, ...)                                                      \
  inline constexpr auto table = ::brisvane::support::enumNames<E>(__VA_ARGS__);                 \
  constexpr std::string_view toText(E value) { return table.text(value); }                      \
  constexpr bool fromText(std::string_view text, E& value) { return table.parse(text, value); } \
  static_assert(table.distinct(), #table " gives one text to two values")

// A type with a field table.
template <class T>
concept Record = requires { std::tuple_size<std::remove_cvref_t<decltype(T::fields)>>::value; };

// The kind of value a member holds, as a form would edit it: "bool", "int", "number",
// "text", "lines" (a list of texts), or "other" (records, lists of records, maps, optional
// values, enumerations, times: whatever no plain control edits).
template <class M>
constexpr std::string_view valueKind() {
  if constexpr (std::is_same_v<M, bool>) return "bool";
  else if constexpr (std::is_integral_v<M>) return "int";
  else if constexpr (std::is_floating_point_v<M>) return "number";
  else if constexpr (std::is_same_v<M, std::string>) return "text";
  else if constexpr (std::is_same_v<M, std::vector<std::string>>) return "lines";
  else return "other";
}

// One field of a group: its key and the kind of its value.
struct GroupMember {
  std::string_view key;
  std::string_view kind;
  bool operator==(const GroupMember&) const = default;
};

namespace fieldsdetail {
template <class F>
constexpr bool inGroup(const F&, unsigned) {
  return false;  // embedded records and raw JSON belong to no group
}
template <class T, class M>
constexpr bool inGroup(const Field<T, M>& f, unsigned mask) {
  return (f.groups & mask) != 0;
}
template <class F>
constexpr GroupMember memberOf(const F&) {
  return {};
}
template <class T, class M>
constexpr GroupMember memberOf(const Field<T, M>& f) {
  return {f.key, valueKind<M>()};
}
template <class T>
constexpr std::size_t groupSize(unsigned mask) {
  return std::apply([&](const auto&... f) { return (std::size_t{0} + ... + std::size_t{inGroup(f, mask)}); },
                    T::fields);
}
}  // namespace fieldsdetail

// The fields of T in one of the groups of mask, in table order.
template <Record T, unsigned mask>
constexpr auto groupMembers() {
  std::array<GroupMember, fieldsdetail::groupSize<T>(mask)> out{};
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((fieldsdetail::inGroup(f, mask) ? void(out[i++] = fieldsdetail::memberOf(f)) : void()), ...);
      },
      T::fields);
  return out;
}

}  // namespace brisvane::support
