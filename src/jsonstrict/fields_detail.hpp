// The field-table templates (see "jsonstrict/fields.hpp"). Include only from
// codec .cpp files, or from a header whose opening comment marks it a
// "codec-only header" (one that codec sources share, included by nothing
// else): this pulls in the whole JSON library. scripts/check_codec_headers.py
// fails on any other header that reaches this one.
//
//   namespace sellbox::mine {
//   const auto& FieldsOf(std::type_identity<Thing>) {
//     namespace f = jsonstrict::fields;
//     static const auto table = f::Record<Thing>("thing", f::Bytes::Frozen,
//         f::Member("id", &Thing::ID, f::Emit::Always, f::Need::Required),
//         f::Member("tags", &Thing::Tags, f::Emit::OmitEmpty));
//     return table;
//   }
//   }
//   Value v = f::Encode(thing);                     // keys in table order
//   auto r = f::Decode<MyDialect>(v, thing);        // std::expected<void, MyDialect::Error>
//   bool same = f::Equal(a, b);                     // member by member
//
// Each record type has one table, in the codec .cpp that owns the type (the
// templates are shared between translation units, so two tables for one
// type would break the one-definition rule).
//
// Member types map to JSON by `ValueCodec<T>`: a JSON value kept as read,
// texts, booleans, every
// integer type (exact: 1.5 or 1e400 is no integer, a value outside the type
// is refused), double (written in its shortest round-trip form), enums with
// an `EnumNames(std::type_identity<E>)` list, std::optional, std::vector,
// std::map with text keys, and records with a `FieldsOf` table. A codec
// specialises ValueCodec (Empty, Same, Write, Read) for a member type of its
// own. `RawOf`, `RawRecord`, `OrNull`, `ReadLast` and `ReadWhen` are codecs
// for MemberWith: a value of one JSON type kept as read, an object kept as
// read once a record's table accepted it, a member that may be null, a member
// read after the plain ones, and a member only some dialects read.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "jsonstrict/fields.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/raw.hpp"

namespace sellbox::jsonstrict::fields {

template <class D>
using Result = std::expected<void, typename D::Error>;

template <class T>
struct ValueCodec;

// A record type: one with a field table found by argument-dependent lookup.
template <class T>
concept HasFields = requires { FieldsOf(std::type_identity<T>{}); };

template <class T>
const auto& TableOf() {
  return FieldsOf(std::type_identity<T>{});
}

namespace detail {

[[nodiscard]] bool ReadDouble(const Value& value, double& out);
[[nodiscard]] Value WriteDouble(double value);

// The record whose members are being read, for naming it in a fault.
struct Reading {
  std::string_view record;
  std::string_view key;
};
inline thread_local Reading tReading;
// Where the value being read sits (an element while a list or map reads it).
inline thread_local Place tPlace = Place::Member;

struct ReadingScope {
  Reading saved;
  Place savedPlace;
  ReadingScope(std::string_view record, std::string_view key) : saved(tReading), savedPlace(tPlace) {
    tReading = {record, key};
    tPlace = Place::Member;
  }
  ~ReadingScope() {
    tReading = saved;
    tPlace = savedPlace;
  }
  ReadingScope(const ReadingScope&) = delete;
  ReadingScope& operator=(const ReadingScope&) = delete;
};

struct PlaceScope {
  Place saved;
  explicit PlaceScope(Place place) : saved(tPlace) { tPlace = place; }
  ~PlaceScope() { tPlace = saved; }
  PlaceScope(const PlaceScope&) = delete;
  PlaceScope& operator=(const PlaceScope&) = delete;
};

}  // namespace detail

// The record whose members are being read (its table name), for a codec or
// dialect that names it in a fault; "" outside a read.
[[nodiscard]] inline std::string_view ReadingRecord() { return detail::tReading.record; }

namespace detail {

template <class D>
std::unexpected<typename D::Error> wrong(std::string_view field, Expect expected, const Value& found,
                                         std::string_view item = {}, std::string_view member = {}) {
  return std::unexpected(
      D::WrongType(Mismatch{field, expected, found, item, member, tReading.record, tReading.key, tPlace}));
}

template <class D>
std::unexpected<typename D::Error> missing(std::string_view key) {
  if constexpr (requires { D::MissingIn(tReading.record, key); }) {
    return std::unexpected(D::MissingIn(tReading.record, key));
  } else {
    return std::unexpected(D::Missing(key));
  }
}

// A codec whose value is a record checks its shape (an object) apart from
// reading it, for Order::Levels.
template <class C, class D>
concept HasShape = requires(const Value& v, std::string_view key) {
  { C::template Shape<D>(v, key) } -> std::same_as<Result<D>>;
};

template <class T>
std::string_view itemName() {
  if constexpr (HasFields<T>) {
    return TableOf<T>().name;
  } else {
    return {};
  }
}

}  // namespace detail

namespace detail {

// The bytes of the member DecodeMembers is reading ("" otherwise).
inline thread_local std::string_view tRawText;

struct RawTextScope {
  std::string_view saved;
  explicit RawTextScope(std::string_view raw) : saved(tRawText) { tRawText = raw; }
  ~RawTextScope() { tRawText = saved; }
  RawTextScope(const RawTextScope&) = delete;
  RawTextScope& operator=(const RawTextScope&) = delete;
};

// An empty value of the JSON type `raw` (valid JSON) starts with.
[[nodiscard]] Value Hollow(std::string_view raw);

}  // namespace detail

// --- one member ----------------------------------------------------------------

template <class R, class M, class C = ValueCodec<M>>
struct MemberField {
  std::string_view key;
  M R::*member;
  Emit emit = Emit::Always;
  Need need = Need::Optional;

  [[nodiscard]] bool Knows(std::string_view input, Keys keys) const { return KeyMatches(input, key, keys); }

  // `input` names this member and its codec reads the member's bytes alone
  // (see BytesOnly).
  [[nodiscard]] bool ReadsBytes(std::string_view input, Keys keys) const {
    if constexpr (requires { C::kBytesOnly; }) {
      return C::kBytesOnly && Knows(input, keys);
    } else {
      return false;
    }
  }

  void Write(Value& object, const R& record) const {
    if (emit == Emit::Never) return;
    const M& value = record.*member;
    if (emit != Emit::Always && C::Empty(value)) {
      if (emit == Emit::NullWhenEmpty) object[std::string(key)] = nullptr;
      return;
    }
    object[std::string(key)] = C::Write(value);
  }

  template <class D>
  Result<D> Read(const Value& value, R& record) const {
    if constexpr (D::kRules.wrong_type_absent) {
      M read{};
      if (!C::template Read<D>(value, key, read)) {
        if (need == Need::Required) return detail::missing<D>(key);
        return {};
      }
      record.*member = std::move(read);
      return {};
    } else {
      return C::template Read<D>(value, key, record.*member);
    }
  }

  // The member's value in `object` (the last of its spellings under
  // AnyCase); null when absent, or null and null counts as absent.
  template <class D>
  const Value* Find(const Value& object) const {
    const Value* found = nullptr;
    if (D::kRules.keys == Keys::Exact) {
      auto it = object.find(key);
      if (it != object.end()) found = &*it;
    } else {
      for (auto it = object.begin(); it != object.end(); ++it) {
        if (KeyMatches(it.key(), key, D::kRules.keys)) found = &*it;
      }
    }
    if (found != nullptr && found->is_null() && D::kRules.null_is_absent) found = nullptr;
    return found;
  }

  // Table order: the member looked up by key.
  template <class D>
  Result<D> ReadFrom(const Value& object, R& record) const {
    const Value* found = Find<D>(object);
    if (found == nullptr) {
      if (need == Need::Required) return detail::missing<D>(key);
      return {};
    }
    return Read<D>(*found, record);
  }

  // Levels order, first pass: the member read, or only its shape checked
  // when it holds a record (read in the second pass).
  template <class D>
  Result<D> ReadShallow(const Value& object, R& record) const {
    if constexpr (detail::HasShape<C, D> && !D::kRules.wrong_type_absent) {
      const Value* found = Find<D>(object);
      if (found == nullptr) return {};
      return C::template Shape<D>(*found, key);
    } else if constexpr (detail::HasShape<C, D>) {
      return {};
    } else {
      return ReadFrom<D>(object, record);
    }
  }

  template <class D>
  Result<D> ReadDeep(const Value& object, R& record) const {
    if constexpr (detail::HasShape<C, D>) {
      return ReadFrom<D>(object, record);
    } else {
      return {};
    }
  }

  // Document order: reads `value` when `input` names this member.
  template <class D>
  std::optional<Result<D>> ReadKey(std::string_view input, const Value& value, R& record) const {
    if (!KeyMatches(input, key, D::kRules.keys)) return std::nullopt;
    return Read<D>(value, record);
  }

  template <class D>
  Result<D> CheckPresent(const Value& object) const {
    if (need != Need::Required) return {};
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (KeyMatches(it.key(), key, D::kRules.keys) && !(it->is_null() && D::kRules.null_is_absent)) return {};
    }
    return detail::missing<D>(key);
  }

  [[nodiscard]] bool Same(const R& a, const R& b) const { return C::Same(a.*member, b.*member); }
};

// A member of record type whose fields sit in the owner's object itself
// (no object of their own).
template <class R, class M>
struct InlineField {
  M R::*member;

  [[nodiscard]] bool Knows(std::string_view input, Keys keys) const {
    return TableOf<M>().Knows(input, keys);
  }
  [[nodiscard]] bool ReadsBytes(std::string_view input, Keys keys) const {
    return TableOf<M>().ReadsBytes(input, keys);
  }
  void Write(Value& object, const R& record) const { TableOf<M>().WriteInto(object, record.*member); }
  template <class D>
  Result<D> ReadFrom(const Value& object, R& record) const {
    return TableOf<M>().template ReadFields<D>(object, record.*member);
  }
  template <class D>
  std::optional<Result<D>> ReadKey(std::string_view input, const Value& value, R& record) const {
    return TableOf<M>().template ReadKey<D>(input, value, record.*member);
  }
  template <class D>
  Result<D> CheckPresent(const Value& object) const {
    return TableOf<M>().template CheckPresent<D>(object);
  }
  template <class D>
  Result<D> ReadShallow(const Value& object, R& record) const {
    return TableOf<M>().template ReadShallow<D>(object, record.*member);
  }
  template <class D>
  Result<D> ReadDeep(const Value& object, R& record) const {
    return TableOf<M>().template ReadDeep<D>(object, record.*member);
  }
  [[nodiscard]] bool Same(const R& a, const R& b) const { return TableOf<M>().Same(a.*member, b.*member); }
};

template <class R, class M>
constexpr MemberField<R, M> Member(std::string_view key, M R::*member, Emit emit = Emit::Always,
                                   Need need = Need::Optional) {
  return {key, member, emit, need};
}

// A member written and read by the codec C instead of ValueCodec<M>.
template <class C, class R, class M>
constexpr MemberField<R, M, C> MemberWith(std::string_view key, M R::*member, Emit emit = Emit::Always,
                                          Need need = Need::Optional) {
  return {key, member, emit, need};
}

template <class R, class M>
constexpr InlineField<R, M> Inline(M R::*member) {
  return {member};
}

// --- the table -------------------------------------------------------------------

template <class R, class... F>
struct Table {
  std::string_view name;
  Bytes bytes;
  std::tuple<F...> fields;
  // Sets what a decoded record holds where the input is silent, when that
  // differs from R{} (e.g. a flag that is true when built but false unless
  // the file says so).
  void (*start)(R&) = nullptr;
  // Adjusts the written object where one member's form depends on another
  // (e.g. lists written as null while a flag says the record never ran).
  void (*finish)(Value&, const R&) = nullptr;

  [[nodiscard]] Table StartingFrom(void (*blank)(R&)) const {
    Table copy = *this;
    copy.start = blank;
    return copy;
  }

  [[nodiscard]] Table FinishingWith(void (*adjust)(Value&, const R&)) const {
    Table copy = *this;
    copy.finish = adjust;
    return copy;
  }

  [[nodiscard]] bool Knows(std::string_view input, Keys keys) const {
    return std::apply([&](const auto&... f) { return (f.Knows(input, keys) || ...); }, fields);
  }

  [[nodiscard]] bool ReadsBytes(std::string_view input, Keys keys) const {
    return std::apply([&](const auto&... f) { return (f.ReadsBytes(input, keys) || ...); }, fields);
  }

  void WriteInto(Value& object, const R& record) const {
    std::apply([&](const auto&... f) { (f.Write(object, record), ...); }, fields);
  }

  [[nodiscard]] Value Write(const R& record) const {
    Value object = Value::object();
    // An ordered object is a vector of pairs with const keys: growing it
    // copies every member written so far, whole lists and records too, so
    // room for every field (and two a finishing step may add) is made first.
    object.template get_ref<typename Value::object_t&>().reserve(std::tuple_size_v<decltype(fields)> + 2);
    WriteInto(object, record);
    if (finish != nullptr) finish(object, record);
    return object;
  }

  template <class D>
  Result<D> ReadFields(const Value& object, R& record) const {
    Result<D> result;
    std::apply([&](const auto&... f) { (void)((result = f.template ReadFrom<D>(object, record)) && ...); }, fields);
    return result;
  }

  template <class D>
  std::optional<Result<D>> ReadKey(std::string_view input, const Value& value, R& record) const {
    std::optional<Result<D>> result;
    std::apply([&](const auto&... f) { (void)((result = f.template ReadKey<D>(input, value, record)).has_value() || ...); },
               fields);
    return result;
  }

  template <class D>
  Result<D> CheckPresent(const Value& object) const {
    Result<D> result;
    std::apply([&](const auto&... f) { (void)((result = f.template CheckPresent<D>(object)) && ...); }, fields);
    return result;
  }

  template <class D>
  Result<D> ReadShallow(const Value& object, R& record) const {
    Result<D> result;
    std::apply([&](const auto&... f) { (void)((result = f.template ReadShallow<D>(object, record)) && ...); }, fields);
    return result;
  }

  template <class D>
  Result<D> ReadDeep(const Value& object, R& record) const {
    Result<D> result;
    std::apply([&](const auto&... f) { (void)((result = f.template ReadDeep<D>(object, record)) && ...); }, fields);
    return result;
  }

  // `record` starts from R{} (then `start`); null reads as the empty record when the
  // dialect allows it. `member` is the key the record sits under.
  template <class D>
  Result<D> Read(const Value& value, R& record, std::string_view member = {}) const {
    record = R{};
    if (start != nullptr) start(record);
    return ReadOver<D>(value, record, member);
  }

  // Read without starting afresh: what the input leaves out stays as
  // `record` holds it.
  template <class D>
  Result<D> ReadOver(const Value& value, R& record, std::string_view member = {}) const {
    if (value.is_null() && D::kRules.null_record_empty) return {};
    if (!value.is_object()) return detail::wrong<D>(name, Expect::Object, value, {}, member);
    const detail::ReadingScope reading(name, member);
    // Any bytes at hand are those of the member holding this value (a list,
    // a map), not of this record's own members.
    const detail::RawTextScope noBytes({});
    constexpr bool refuse = D::kRules.unknown == UnknownKeys::Refuse;
    constexpr bool inPlace = refuse && D::kRules.unknown_in_place && D::kRules.order == Order::Document;
    if constexpr (refuse && !D::kRules.unknown_last && !inPlace) {
      if (auto r = RefuseUnknown<D>(value, member); !r) return r;
    }
    Result<D> result;
    if constexpr (D::kRules.order == Order::Table) {
      result = ReadFields<D>(value, record);
    } else if constexpr (D::kRules.order == Order::Levels) {
      result = CheckPresent<D>(value);
      if (result) result = ReadShallow<D>(value, record);
      if (result) result = ReadDeep<D>(value, record);
    } else {
      for (auto it = value.begin(); it != value.end() && result; ++it) {
        if constexpr (inPlace) {
          if (!Knows(it.key(), D::kRules.keys)) {
            result = UnknownKey<D>(member, it.key());
            break;
          }
        }
        if (it->is_null() && D::kRules.null_is_absent) continue;
        if (auto r = ReadKey<D>(it.key(), *it, record); r && !*r) result = *r;
      }
      if (result) result = CheckPresent<D>(value);
    }
    if constexpr (refuse && D::kRules.unknown_last && !inPlace) {
      if (result) result = RefuseUnknown<D>(value, member);
    }
    return result;
  }

  template <class D>
  Result<D> RefuseUnknown(const Value& value, std::string_view member) const {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!Knows(it.key(), D::kRules.keys)) return UnknownKey<D>(member, it.key());
    }
    return {};
  }

  template <class D>
  std::unexpected<typename D::Error> UnknownKey(std::string_view member, std::string_view key) const {
    // A dialect that names a record by the key it sits under says so.
    if constexpr (requires { D::UnknownIn(name, member, key); }) {
      return std::unexpected(D::UnknownIn(name, member, key));
    } else {
      return std::unexpected(D::Unknown(name, key));
    }
  }

  [[nodiscard]] bool Same(const R& a, const R& b) const {
    return std::apply([&](const auto&... f) { return (f.Same(a, b) && ...); }, fields);
  }
};

template <class R, class... F>
constexpr Table<R, F...> Record(std::string_view name, Bytes bytes, F... fields) {
  return {name, bytes, std::tuple<F...>(fields...), nullptr, nullptr};
}

// --- entry points ------------------------------------------------------------------

template <HasFields R>
[[nodiscard]] Value Encode(const R& record) {
  return TableOf<R>().Write(record);
}

template <class D, HasFields R>
[[nodiscard]] Result<D> Decode(const Value& value, R& record) {
  return TableOf<R>().template Read<D>(value, record);
}

// Decode over what `record` already holds: members the input leaves out
// (or null) keep their values; one read before a fault keeps its new one.
template <class D, HasFields R>
[[nodiscard]] Result<D> DecodeOver(const Value& value, R& record) {
  return TableOf<R>().template ReadOver<D>(value, record);
}

// Equal in every member of the table (members outside it are not compared),
// nested records by their own tables.
template <HasFields R>
[[nodiscard]] bool Equal(const R& a, const R& b) {
  return TableOf<R>().Same(a, b);
}

// Exactly one JSON document (duplicate keys refused when the dialect says
// so) mapped into `record`; `D::Syntax(const DecodeError&)` words a
// malformed text.
template <class D, HasFields R>
[[nodiscard]] Result<D> DecodeDocument(std::string_view text, R& record) {
  DecodeOptions options;
  options.reject_duplicate_keys = D::kRules.refuse_duplicate_keys;
  auto value = jsonstrict::Decode(text, options);
  if (!value) return std::unexpected(D::Syntax(value.error()));
  return Decode<D>(*value, record);
}

// The object `text` (valid JSON, checked by the caller) read member by member
// in its own order, each member's bytes at hand for a `RawText` member. Its
// keys are checked first, in order: an unknown one (when the dialect refuses
// them) or a repeated one (when it refuses duplicates; worded by
// `D::Duplicate(record, key)`) fails at the first. Then the members are read
// as Order::Document reads them (of two spellings of a key the last wins).
template <class D, HasFields R>
[[nodiscard]] Result<D> DecodeMembers(std::string_view text, R& record, std::string_view member = {}) {
  const auto& table = TableOf<R>();
  record = R{};
  if (table.start != nullptr) table.start(record);
  const auto members = RawMembers(text);
  constexpr bool refuseUnknown = D::kRules.unknown == UnknownKeys::Refuse;
  constexpr bool inPlace = refuseUnknown && D::kRules.unknown_in_place;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string& key = members[i].first;
    if (refuseUnknown && !inPlace && !table.Knows(key, D::kRules.keys)) {
      return std::unexpected(D::Unknown(table.name, key));
    }
    if constexpr (D::kRules.refuse_duplicate_keys) {
      const auto before = members.begin() + static_cast<std::ptrdiff_t>(i);
      if (std::any_of(members.begin(), before, [&](const auto& m) { return KeyMatches(m.first, key, D::kRules.keys); })) {
        return std::unexpected(D::Duplicate(table.name, key));
      }
    }
  }
  const detail::ReadingScope reading(table.name, member);
  Value present = Value::object();
  for (const auto& [key, raw] : members) {
    if (inPlace && !table.Knows(key, D::kRules.keys)) return std::unexpected(D::Unknown(table.name, key));
    auto value = table.ReadsBytes(key, D::kRules.keys) ? std::expected<Value, DecodeError>(detail::Hollow(raw))
                                                        : jsonstrict::Decode(raw);
    if (!value) return detail::wrong<D>(key, Expect::Object, Value(nullptr));  // not reached for valid text
    present[key] = value->is_null() ? Value(nullptr) : Value(true);
    if (value->is_null() && D::kRules.null_is_absent) continue;
    const detail::RawTextScope bytes(raw);
    if (auto r = table.template ReadKey<D>(key, *value, record); r && !*r) return *r;
  }
  return table.template CheckPresent<D>(present);
}

// --- value codecs ------------------------------------------------------------------

// A codec may declare `static constexpr bool kBytesOnly = true;` when it reads
// a member from the bytes DecodeMembers hands it (RawText::Read) and looks
// at the value only for its JSON type: DecodeMembers then hands it an empty
// value of that type instead of decoding the member (a large array kept as
// its bytes is not built as a tree only to be dropped).

// A member kept as the bytes of its value as they were written (any JSON
// type, null included where null is not absent) when its record is read by
// DecodeMembers, else as the value's compact text; "" when absent. Written
// as the value those bytes hold.
struct RawText {
  static bool Empty(const std::string& v) { return v.empty(); }
  static bool Same(const std::string& a, const std::string& b) { return a == b; }
  static Value Write(const std::string& v) {
    auto value = jsonstrict::Decode(v);
    return value ? std::move(*value) : Value(nullptr);
  }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view /*key*/, std::string& out) {
    out = detail::tRawText.empty() ? jsonstrict::Encode(v) : std::string(detail::tRawText);
    return {};
  }
};

// A JSON value kept as read (any type; empty when null).
template <>
struct ValueCodec<Value> {
  static bool Empty(const Value& v) { return v.is_null(); }
  static bool Same(const Value& a, const Value& b) { return a == b; }
  static Value Write(const Value& v) { return v; }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view, Value& out) {
    out = v;
    return {};
  }
};

// A JSON value of one type kept as read, `K` naming the type: Map (an
// object), List (an array), Text, Bool, Integer (any integer JSON holds,
// unsigned ones above the signed range too) or Number. Empty when null.
template <Expect K>
  requires(K == Expect::Map || K == Expect::List || K == Expect::Text || K == Expect::Bool ||
           K == Expect::Integer || K == Expect::Number)
struct RawOf : ValueCodec<Value> {
  static bool Accepts(const Value& v) {
    switch (K) {
      case Expect::Map: return v.is_object();
      case Expect::List: return v.is_array();
      case Expect::Text: return v.is_string();
      case Expect::Bool: return v.is_boolean();
      case Expect::Integer: return v.is_number_integer();
      default: return v.is_number();
    }
  }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view key, Value& out) {
    if (!Accepts(v)) return detail::wrong<D>(key, K, v);
    out = v;
    return {};
  }
};

// A null member reads as the empty value; any other value as C reads it.
// With Emit::NullWhenEmpty it suits a member a file writes as null when
// empty, under a dialect where null is not absent.
template <class C>
struct OrNull {
  template <class T>
  static bool Empty(const T& v) {
    return C::Empty(v);
  }
  template <class T>
  static bool Same(const T& a, const T& b) {
    return C::Same(a, b);
  }
  template <class T>
  static Value Write(const T& v) {
    return C::Write(v);
  }
  template <class D, class T>
  static Result<D> Read(const Value& v, std::string_view key, T& out) {
    if (v.is_null()) {
      out = T{};
      return {};
    }
    return C::template Read<D>(v, key, out);
  }
};

template <>
struct ValueCodec<std::string> {
  static bool Empty(const std::string& v) { return v.empty(); }
  static bool Same(const std::string& a, const std::string& b) { return a == b; }
  static Value Write(const std::string& v) { return v; }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view key, std::string& out) {
    if (!v.is_string()) return detail::wrong<D>(key, Expect::Text, v);
    out = v.get<std::string>();
    return {};
  }
};

template <>
struct ValueCodec<bool> {
  static bool Empty(bool v) { return !v; }
  static bool Same(bool a, bool b) { return a == b; }
  static Value Write(bool v) { return v; }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view key, bool& out) {
    if (!v.is_boolean()) return detail::wrong<D>(key, Expect::Bool, v);
    out = v.get<bool>();
    return {};
  }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct ValueCodec<T> {
  static bool Empty(T v) { return v == 0; }
  static bool Same(T a, T b) { return a == b; }
  static Value Write(T v) { return v; }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view key, T& out) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return detail::wrong<D>(key, Expect::IntegerRange, v);
      }
      out = static_cast<T>(u);
      return {};
    }
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if (!std::in_range<T>(i)) return detail::wrong<D>(key, Expect::IntegerRange, v);
      out = static_cast<T>(i);
      return {};
    }
    return detail::wrong<D>(key, Expect::Integer, v);
  }
};

template <>
struct ValueCodec<double> {
  static bool Empty(double v) { return v == 0; }
  static bool Same(double a, double b) { return a == b; }
  static Value Write(double v) { return detail::WriteDouble(v); }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view key, double& out) {
    if (!detail::ReadDouble(v, out)) return detail::wrong<D>(key, Expect::Number, v);
    return {};
  }
};

// Enums as texts: `EnumNames(std::type_identity<E>)` returns pairs of
// (value, name); the first value is "empty".
template <class E>
  requires std::is_enum_v<E>
struct ValueCodec<E> {
  static const auto& Names() { return EnumNames(std::type_identity<E>{}); }
  static bool Empty(E v) { return v == std::begin(Names())->first; }
  static bool Same(E a, E b) { return a == b; }
  static Value Write(E v) {
    for (const auto& [value, name] : Names()) {
      if (value == v) return std::string(name);
    }
    return nullptr;
  }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view key, E& out) {
    if (v.is_string()) {
      const auto& text = v.get_ref<const std::string&>();
      for (const auto& [value, name] : Names()) {
        if (name == text) {
          out = value;
          return {};
        }
      }
    }
    return detail::wrong<D>(key, Expect::EnumName, v);
  }
};

template <class T>
struct ValueCodec<std::optional<T>> {
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  static bool Same(const std::optional<T>& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a || ValueCodec<T>::Same(*a, *b));
  }
  static Value Write(const std::optional<T>& v) { return v ? ValueCodec<T>::Write(*v) : Value(nullptr); }
  // An optional record checks its shape as the record does.
  template <class D>
    requires detail::HasShape<ValueCodec<T>, D>
  static Result<D> Shape(const Value& v, std::string_view key) {
    return ValueCodec<T>::template Shape<D>(v, key);
  }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view key, std::optional<T>& out) {
    T value{};
    if (auto r = ValueCodec<T>::template Read<D>(v, key, value); !r) return r;
    out = std::move(value);
    return {};
  }
};

template <class T>
struct ValueCodec<std::vector<T>> {
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static bool Same(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!ValueCodec<T>::Same(a[i], b[i])) return false;
    }
    return true;
  }
  static Value Write(const std::vector<T>& v) {
    Value list = Value::array();
    for (const T& e : v) list.push_back(ValueCodec<T>::Write(e));
    return list;
  }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view key, std::vector<T>& out) {
    if (!v.is_array()) return detail::wrong<D>(key, Expect::List, v, detail::itemName<T>());
    out.clear();
    out.reserve(v.size());
    for (const Value& e : v) {
      const detail::PlaceScope place(Place::ListItem);
      T item{};
      if constexpr (std::same_as<T, std::string>) {
        if (!(e.is_string() || (e.is_null() && D::kRules.null_items_empty))) {
          return detail::wrong<D>(key, Expect::TextItem, e);
        }
        if (e.is_string()) item = e.get<std::string>();
      } else {
        if (auto r = ValueCodec<T>::template Read<D>(e, key, item); !r) return r;
      }
      out.push_back(std::move(item));
    }
    return {};
  }
};

template <class T>
struct ValueCodec<std::map<std::string, T>> {
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static bool Same(const std::map<std::string, T>& a, const std::map<std::string, T>& b) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x->first != y->first || !ValueCodec<T>::Same(x->second, y->second)) return false;
    }
    return true;
  }
  static Value Write(const std::map<std::string, T>& v) {
    Value object = Value::object();
    object.template get_ref<typename Value::object_t&>().reserve(v.size());
    for (const auto& [k, e] : v) object[k] = ValueCodec<T>::Write(e);
    return object;
  }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view key, std::map<std::string, T>& out) {
    if (!v.is_object()) return detail::wrong<D>(key, Expect::Map, v, detail::itemName<T>());
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->is_null() && D::kRules.null_values_absent) continue;
      const detail::PlaceScope place(Place::MapValue);
      T item{};
      if constexpr (std::same_as<T, std::string>) {
        if (!(it->is_string() || (it->is_null() && D::kRules.null_items_empty))) {
          return detail::wrong<D>(key, Expect::TextValue, *it);
        }
        if (it->is_string()) item = it->template get<std::string>();
      } else {
        if (auto r = ValueCodec<T>::template Read<D>(*it, key, item); !r) return r;
      }
      out[it.key()] = std::move(item);
    }
    return {};
  }
};

// A shared record: empty when null, else written and read as the record.
template <class T>
struct ValueCodec<std::shared_ptr<T>> {
  using Plain = std::remove_const_t<T>;
  static bool Empty(const std::shared_ptr<T>& v) { return v == nullptr; }
  static bool Same(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
    return a == nullptr ? b == nullptr : b != nullptr && ValueCodec<Plain>::Same(*a, *b);
  }
  static Value Write(const std::shared_ptr<T>& v) { return v ? ValueCodec<Plain>::Write(*v) : Value(nullptr); }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view key, std::shared_ptr<T>& out) {
    auto value = std::make_shared<Plain>();
    if (auto r = ValueCodec<Plain>::template Read<D>(v, key, *value); !r) return r;
    out = std::move(value);
    return {};
  }
};

// An optional member written and read by the codec C (null when absent).
template <class C>
struct OptionalWith {
  template <class T>
  static bool Empty(const std::optional<T>& v) {
    return !v.has_value();
  }
  template <class T>
  static bool Same(const std::optional<T>& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a || C::Same(*a, *b));
  }
  template <class T>
  static Value Write(const std::optional<T>& v) {
    return v ? C::Write(*v) : Value(nullptr);
  }
  template <class D, class T>
  static Result<D> Read(const Value& v, std::string_view key, std::optional<T>& out) {
    T value{};
    if (auto r = C::template Read<D>(v, key, value); !r) return r;
    out = std::move(value);
    return {};
  }
};

// A list whose elements are written and read by the codec C; `C::kName`
// (else the element's table name) names the element record in a wrong-type
// error.
template <class C>
struct ListWith {
  template <class T>
  static bool Empty(const std::vector<T>& v) {
    return v.empty();
  }
  template <class T>
  static bool Same(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!C::Same(a[i], b[i])) return false;
    }
    return true;
  }
  template <class T>
  static Value Write(const std::vector<T>& v) {
    Value list = Value::array();
    for (const T& e : v) list.push_back(C::Write(e));
    return list;
  }
  template <class D, class T>
  static Result<D> Read(const Value& v, std::string_view key, std::vector<T>& out) {
    std::string_view item = detail::itemName<T>();
    if constexpr (requires { C::kName; }) item = C::kName;
    if (!v.is_array()) return detail::wrong<D>(key, Expect::List, v, item);
    out.clear();
    out.reserve(v.size());
    for (const Value& e : v) {
      const detail::PlaceScope place(Place::ListItem);
      T value{};
      if (auto r = C::template Read<D>(e, key, value); !r) return r;
      out.push_back(std::move(value));
    }
    return {};
  }
};

namespace detail {

// A record's value has the shape of one: an object (or null where the
// dialect reads null as the empty record).
template <class T, class D>
Result<D> recordShape(const Value& v, std::string_view key) {
  if (v.is_object() || (v.is_null() && D::kRules.null_record_empty)) return {};
  return wrong<D>(TableOf<T>().name, Expect::Object, v, {}, key);
}

}  // namespace detail

template <HasFields T>
struct ValueCodec<T> {
  static bool Empty(const T& v) { return TableOf<T>().Same(v, T{}); }
  static bool Same(const T& a, const T& b) { return TableOf<T>().Same(a, b); }
  static Value Write(const T& v) { return TableOf<T>().Write(v); }
  template <class D>
  static Result<D> Shape(const Value& v, std::string_view key) {
    return detail::recordShape<T, D>(v, key);
  }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view key, T& out) {
    if constexpr (D::kRules.nested_members_in_order) {
      if (v.is_object() && detail::tPlace == Place::Member && !detail::tRawText.empty()) {
        return DecodeMembers<D>(detail::tRawText, out, key);
      }
    }
    return TableOf<T>().template Read<D>(v, out, key);
  }
};

// An object kept as read (a Value member) once T's table accepted it: a
// document whose bytes are written back as they came, but whose keys and
// types are those of a record. Empty when null.
template <HasFields T>
struct RawRecord : ValueCodec<Value> {
  template <class D>
  static Result<D> Shape(const Value& v, std::string_view key) {
    return detail::recordShape<T, D>(v, key);
  }
  template <class D>
  static Result<D> Read(const Value& v, std::string_view key, Value& out) {
    T checked{};
    if (auto r = TableOf<T>().template Read<D>(v, checked, key); !r) return r;
    out = v;
    return {};
  }
};

// A member only a dialect deriving from `Tag` reads; others leave it as it
// was (written by C as always): for a key one document carries that a file
// kept from it leaves out on purpose, read by two dialects of one table.
template <class Tag, class C>
struct ReadWhen : C {
  template <class D, class T>
  static Result<D> Read(const Value& v, std::string_view key, T& out) {
    if constexpr (std::derived_from<D, Tag>) {
      return C::template Read<D>(v, key, out);
    } else {
      return {};
    }
  }
};

// The member C reads with the records inside its record, after every plain
// member (Order::Levels), its own JSON type included: for a format whose
// reader always took such members last.
template <class C>
struct ReadLast : C {
  template <class D>
  static Result<D> Shape(const Value& /*v*/, std::string_view /*key*/) {
    return {};
  }
};

}  // namespace sellbox::jsonstrict::fields
