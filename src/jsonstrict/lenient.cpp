#include "jsonstrict/lenient.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "strutil/strutil.hpp"

namespace sellbox::jsonstrict {
namespace {

// False when a number lies beyond the range of a double.
bool numbersToDoubles(Value& value) {
  switch (value.type()) {
    case Value::value_t::number_integer:
      value = static_cast<double>(value.get<std::int64_t>());
      return true;
    case Value::value_t::number_unsigned:
      value = static_cast<double>(value.get<std::uint64_t>());
      return true;
    case Value::value_t::array:
      for (Value& v : value) {
        if (!numbersToDoubles(v)) return false;
      }
      return true;
    case Value::value_t::object:
      for (auto& [k, v] : value.items()) {
        if (!numbersToDoubles(v)) return false;
      }
      return true;
    case Value::value_t::binary:
      if (IsNumberLiteral(value)) {
        const std::string text = NumberText(value);
        const double d = std::strtod(text.c_str(), nullptr);
        if (!std::isfinite(d)) return false;
        value = d;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

std::expected<Value, DecodeError> DecodeLenient(std::string_view text) {
  auto decoded = Decode(text);
  if (!decoded) return decoded;
  if (!numbersToDoubles(*decoded)) {
    return std::unexpected(DecodeError{DecodeErrorKind::Syntax, "number out of range of a double", 0, 1, 1});
  }
  return decoded;
}

const Value* LenientMember(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Value* found = nullptr;
  for (const auto& [k, v] : object.items()) {
    if (strutil::EqualFold(k, key)) found = &v;
  }
  return found;
}

std::string_view LenientKindName(const Value& value) {
  switch (value.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::null: return "null";
    default: return "number";
  }
}

LenientRecord::LenientRecord(const Value& record, std::string where) : record_(&record), where_(std::move(where)) {
  if (!record.is_object() && !record.is_null()) {
    error_ = fmt::format("cannot decode {} into {} (want object)", LenientKindName(record), where_);
  }
}

const Value* LenientRecord::Any(std::string_view key) const {
  const Value* v = LenientMember(*record_, key);
  return v && !v->is_null() ? v : nullptr;
}

const Value* LenientRecord::member(std::string_view key, Kind want) {
  if (!ok()) return nullptr;
  const Value* v = Any(key);
  if (!v) return nullptr;
  bool fits = false;
  std::string_view wantName;
  switch (want) {
    case Kind::Text: fits = v->is_string(); wantName = "string"; break;
    case Kind::Bool: fits = v->is_boolean(); wantName = "boolean"; break;
    case Kind::List: fits = v->is_array(); wantName = "array"; break;
    case Kind::Object: fits = v->is_object(); wantName = "object"; break;
  }
  if (!fits) {
    Refuse(fmt::format("cannot decode {} into field {}.{} (want {})", LenientKindName(*v), where_, key, wantName));
    return nullptr;
  }
  return v;
}

void LenientRecord::Text(std::string_view key, std::string& out) {
  if (const Value* v = member(key, Kind::Text)) out = v->get<std::string>();
}

void LenientRecord::Bool(std::string_view key, bool& out) {
  if (const Value* v = member(key, Kind::Bool)) out = v->get<bool>();
}

void LenientRecord::Bool(std::string_view key, std::optional<bool>& out) {
  if (const Value* v = member(key, Kind::Bool)) out = v->get<bool>();
}

const Value* LenientRecord::List(std::string_view key) { return member(key, Kind::List); }

const Value* LenientRecord::Object(std::string_view key) { return member(key, Kind::Object); }

void LenientRecord::Refuse(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

}  // namespace sellbox::jsonstrict
