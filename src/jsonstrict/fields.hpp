// Record codecs from a field table: each record lists its members once
// (JSON key, member, how it is written, whether it must be present, its
// exact C++ type) and encode, decode and comparison follow from that list.
//
// This header holds the vocabulary only. The tables and the templates that
// walk them live in "jsonstrict/fields_detail.hpp", which only the codec .cpp
// files include.
//
// A codec picks a dialect: a struct with
//   using Error = ...;                                  // its error value
//   static constexpr jsonstrict::fields::Rules kRules{...};
//   static Error WrongType(const jsonstrict::fields::Mismatch&);
//   static Error Missing(std::string_view key);         // a required key is absent
//   static Error Unknown(std::string_view record, std::string_view key);  // refused unknown key
//   static Error Syntax(const DecodeError&);            // only for DecodeDocument
//   static Error UnknownIn(std::string_view record, std::string_view member,
//                          std::string_view key);       // optional: Unknown with the key
//                                                       // the record sits under
//   static Error MissingIn(std::string_view record, std::string_view key);
//                                                       // optional: Missing naming the record
// so each file format keeps the error texts its callers and tests rely on.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

namespace sellbox::jsonstrict::fields {

using Value = nlohmann::ordered_json;

// How a member is written.
enum class Emit : std::uint8_t {
  Always,         // whatever its value; an empty optional as null
  OmitEmpty,      // left out when empty ("", false, 0, [], {}, no value)
  NullWhenEmpty,  // written as null when empty
  Never,          // read, never written (a member of an older layout)
};

// Whether a member must be in the object (null counts as absent when the
// dialect says so).
enum class Need : std::uint8_t { Optional, Required };

// How keys of the input are matched with the table's.
enum class Keys : std::uint8_t {
  Exact,
  AnyCase,  // ASCII letters in any case
};

// Which member is read first, so the first error reported stays the same.
enum class Order : std::uint8_t {
  Table,     // the table's order, each key looked up once
  Document,  // the input's order; of two keys naming one field the last wins
  // Each record whole before the records inside it: its unknown keys, then
  // its absent required members, then each member's own JSON type, then the
  // records it holds, in table order (as a reader that checks one level of
  // a document at a time reports them).
  Levels,
};

enum class UnknownKeys : std::uint8_t {
  Ignore,  // files already on disk may carry keys this build does not know
  Refuse,
};

// Whether the bytes a table writes are stored and compared as they are: a
// frozen table's order is the file's key order and its number forms are
// part of the format; a golden test beside the codec holds them.
enum class Bytes : std::uint8_t { Free, Frozen };

struct Rules {
  Keys keys = Keys::Exact;
  Order order = Order::Table;
  UnknownKeys unknown = UnknownKeys::Ignore;
  // Refused duplicates only apply when the text is decoded here
  // (DecodeDocument); a decoded value keeps the last of two keys.
  bool refuse_duplicate_keys = false;
  // A member whose value is null is treated as absent.
  bool null_is_absent = true;
  // A null element of a list (or value of a map) of texts reads as "".
  bool null_items_empty = true;
  // A null record reads as the empty record (else it is a wrong type).
  bool null_record_empty = true;
  // A member whose value has another type (or is out of range) reads as
  // absent instead of failing the record: for files whose readers always
  // forgave such members. A required member so read is missing.
  bool wrong_type_absent = false;
  // Unknown keys are named only once every member read well (else first).
  bool unknown_last = false;
  // Under Order::Document (and DecodeMembers) an unknown key is named where
  // the input's order meets it, once the members before it have read.
  bool unknown_in_place = false;
  // A null value of a map is left out of it, as if its key were absent
  // (else it reads as its type reads null).
  bool null_values_absent = false;

  // --- records read from their own bytes ---
  // Under DecodeMembers a record held by a member (not by a list or map) is
  // read from its bytes as they were written, member by member in their
  // order, as the top one is: of two spellings of one key the first to fail
  // is named, and RawText members inside it keep their bytes.
  bool nested_members_in_order = false;
};

// The strict reading most files written here get: unknown keys refused, a
// null member absent, but a null element or record a fault.
inline constexpr Rules kStrict{.unknown = UnknownKeys::Refuse, .null_items_empty = false, .null_record_empty = false};

// What a decoder expected where it found another JSON type.
enum class Expect : std::uint8_t {
  Object,        // a record; `field` is the record's table name
  Text,
  Bool,
  Integer,       // not an integer at all (1.5, "1", 1e400)
  IntegerRange,  // an integer outside the member's C++ type
  Number,
  List,          // the member is no array
  TextItem,      // an element of a list of texts is no text
  Map,           // the member is no object
  TextValue,     // a value of a map of texts is no text
  EnumName,      // a text outside the enum's names (or no text)
};

// Where the offending value sits: as a member's value, as an element of a
// list, or as a value of a map (a dialect may word each differently).
enum class Place : std::uint8_t { Member, ListItem, MapValue };

struct Mismatch {
  std::string_view field;  // the key, or the record's name for Expect::Object
  Expect expected;
  const Value& found;      // the offending value (an element for *Item)
  std::string_view item;   // the element record's name for lists and maps of records
  std::string_view member = {};  // Expect::Object: the key the record sits under ("" at the top)
  // The record being read when the fault was met (for Expect::Object the
  // one holding the misplaced record) and the key it sits under (its list's
  // key for an element; "" at the top).
  std::string_view record = {};
  std::string_view record_key = {};
  Place place = Place::Member;
};

// True when `input` names `key` under `keys`.
[[nodiscard]] bool KeyMatches(std::string_view input, std::string_view key, Keys keys);

// The JSON type of `value` in one word: "string", "number", "bool",
// "array", "object", "null".
[[nodiscard]] std::string_view TypeWord(const Value& value);

}  // namespace sellbox::jsonstrict::fields
