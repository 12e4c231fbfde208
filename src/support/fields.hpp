#pragma once
// Field tables: each wire record declares its JSON keys once, next to its members,
//
//   struct Progress {
//     std::int64_t id = 0;
//     int pct = 0;
//     std::string step;
//     static constexpr auto fields = std::tuple{
//         support::field("id", &Progress::id),
//         support::field("pct", &Progress::pct),
//         support::field("step", &Progress::step, support::Omit::Empty)};
//   };
//
// and one generic encoder and decoder (support/json.hpp: encodeRecord, decodeRecord)
// walk the table in its order. This header is light: it only declares the table's parts.
//
// Members may be text, numbers, booleans, records with their own table, lists, maps keyed
// by text, optional values, raw JSON kept as text (rawField), and enumerations that have a
// text form: declare, beside the enumeration E,
//   std::string_view toText(E);                 // the wire text of a value
//   bool fromText(std::string_view text, E&);   // false for an unknown text
// and the member is an ordinary field.
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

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
  return {key, member, omit};
}

template <class T>
constexpr RawField<T> rawField(std::string_view key, std::string T::*member, Omit omit = Omit::Never) {
  return {key, member, omit};
}

// A type with a field table.
template <class T>
concept Record = requires { std::tuple_size<std::remove_cvref_t<decltype(T::fields)>>::value; };

}  // namespace brisvane::support
