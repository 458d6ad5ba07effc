/*
 * Lenient reading is the strict Decode followed by a walk that rewrites the numbers of the
 * finished tree in place, so syntax is judged by the strict parse alone. The tolerant read skips
 * both steps and goes straight to nlohmann.
 */
#include "jsonstrict/lenient.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

namespace sellbox::jsonstrict {
namespace {

// False when a number lies beyond the range of a double.
bool numbersToDoubles(Value& value) {
  switch (value.type()) {
    case Value::value_t::number_integer:
      // Integers beyond 2^53 round to the nearest double: 9007199254740993 becomes
      // 9007199254740992.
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
      // A number literal is stored as a binary value with its own subtype; other binary values
      // pass unchanged.
      if (IsNumberLiteral(value)) {
        const std::string text = NumberText(value);
        const double d = std::strtod(text.c_str(), nullptr);
        // strtod turns 1e400 into infinity, which is refused here.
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
  // A failure can leave the tree half converted, so it is dropped for the error.
  if (!numbersToDoubles(*decoded)) {
    return std::unexpected(DecodeError{DecodeErrorKind::Syntax, "number out of range of a double", 0, 1, 1});
  }
  return decoded;
}

std::string_view LenientKindName(const Value& value) {
  switch (value.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::null: return "null";
    // Number literals land here too, since their type is binary.
    default: return "number";
  }
}

template <class Json>
Json DecodeOrDiscarded(std::string_view text) {
  return Json::parse(text, nullptr, false);
}
// The template body is visible only in this source file, so each Json type callers use needs an
// instantiation here.
template nlohmann::json DecodeOrDiscarded<nlohmann::json>(std::string_view text);
template nlohmann::ordered_json DecodeOrDiscarded<nlohmann::ordered_json>(std::string_view text);

}  // namespace sellbox::jsonstrict
