// Lenient reading of JSON documents that agents and earlier workflow steps
// write by hand: key names match in any letter case, of two keys naming one
// field the later wins, every number reads as a double, unknown keys are
// ignored and null reads as absent. A value of the wrong kind (a string where
// a list is due) is still refused, with a message that names the field.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict {

// One JSON value (anything after it but blanks fails) with every number,
// integer or literal, turned into a double.
[[nodiscard]] std::expected<Value, DecodeError> DecodeLenient(std::string_view text);

// The member whose key equals `key` ignoring ASCII case; of several, the one
// met last in the document. Null when `object` is no object or has none.
[[nodiscard]] const Value* LenientMember(const Value& object, std::string_view key);

// Reads the fields of one record and keeps the first refusal. `where` names
// the record in messages ("sheets[1]"); a record that is null reads as empty,
// any other non-object is refused at once.
class LenientRecord {
 public:
  LenientRecord(const Value& record, std::string where);

  // Absent or null members leave `out` unchanged.
  void Text(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Bool(std::string_view key, std::optional<bool>& out);
  // The member when it is a list (an object); nullptr when absent or null.
  [[nodiscard]] const Value* List(std::string_view key);
  [[nodiscard]] const Value* Object(std::string_view key);
  // Any value; nullptr when absent (null included).
  [[nodiscard]] const Value* Any(std::string_view key) const;

  // A refusal found by the caller while reading nested values.
  void Refuse(std::string message);
  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& where() const { return where_; }

 private:
  enum class Kind { Text, Bool, List, Object };
  const Value* member(std::string_view key, Kind want);
  const Value* record_;
  std::string where_;
  std::string error_;
};

// "string", "number", "boolean", "array", "object" or "null".
[[nodiscard]] std::string_view LenientKindName(const Value& value);

}  // namespace sellbox::jsonstrict
