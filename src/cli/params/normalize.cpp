// Normalising tool parameters to the types their input schema declares, whatever source gave them (flag text, the
// parameter file, standard input, a spec step): booleans, numbers, 64-bit ids, nested lists and maps, and flag
// transforms. Integers keep the digits they were written with, so an id beyond 2^53 is never rounded through a double.
#include "cli/params/normalize.hpp"

#include "cli/shared/semantic_params.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "cli/compat/compat_prepare.hpp"
#include "cli/params/param_flags.hpp"
#include "cli/params/params_file.hpp"
#include "cli/params/stdin_params.hpp"
#include "cli/shared/reasons.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/values.hpp"
#include "overlay/metadata.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "validate/integer.hpp"

#include <utility>

namespace sellbox::cli {

using json = nlohmann::ordered_json;

namespace {

// Doubles beyond 2^53 no longer hold every integer, so a whole double there
// may already have lost the digits the caller typed.
constexpr double kMaxExactDouble = 9007199254740992.0;

// One shared object, because flagHintFor returns a reference and needs something lasting to refer
// to when a property has no hint.
const ir::FlagHint& emptyHint() {
  static const ir::FlagHint hint;
  return hint;
}

}  // namespace

FlagHintIndex indexFlagHints(const ir::Tool& tool) {
  FlagHintIndex index;
  for (const ir::FlagHint& hint : tool.FlagHints) index.emplace(hint.PropertyName, hint);
  return index;
}

// A property without a hint gets the empty one, whose empty Transform makes
// applyStringFlagTransform return the value as it came. Keep the index and the tool alive while
// the reference is in use.
const ir::FlagHint& flagHintFor(const FlagHintIndex& hints, std::string_view property) {
  auto it = hints.find(property);
  return it == hints.end() ? emptyHint() : it->second;
}

// Folds the spellings of a type into one name, ignoring case and outer white space: "
// Java.Lang.Long " gives "long" and "Double" gives "number". An unlisted type comes back trimmed
// and in lower case rather than empty, and the normalising functions below let values of such a
// type through unchecked.
std::string normalizedPropertyType(std::string_view type) {
  std::string t = strutil::Lower(strutil::TrimView(type));
  if (t == "int" || t == "integer" || t == "java.lang.integer") return "integer";
  if (t == "long" || t == "java.lang.long") return "long";
  if (t == "float" || t == "double" || t == "number" || t == "java.lang.float" || t == "java.lang.double") {
    return "number";
  }
  if (t == "bool" || t == "boolean" || t == "java.lang.boolean") return "boolean";
  if (t == "list" || t == "array" || t == "java.util.list") return "array";
  if (t == "map" || t == "object" || t == "java.lang.object") return "object";
  if (t == "string" || t == "java.lang.string") return "string";
  return t;
}

std::string normalizedFlagTypeForProperty(const ir::Property& property) {
  std::string canonical = normalizedPropertyType(property.Type);
  // The 64-bit mark widens an integer only; a marked string property still reports "string".
  if (property.CLIInt64 && canonical == "integer") return "long";
  return canonical;
}

bool isProductIDParameterName(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kNames{
      "prodid",    "prodids",    "prodidset",    "prodidlist",    "prodidarray",
      "productid", "productids", "productidset", "productidlist", "productidarray"};
  // The whole reduced name must equal an entry, so a longer name that merely contains one does not
  // count. New entries have to be spelled in the form reducedParamName returns.
  const std::string reduced = reducedParamName(name);
  for (std::string_view n : kNames) {
    if (n == reduced) return true;
  }
  return false;
}

// Gives a 64-bit integer or nothing, and never rounds: 3.0 becomes 3, while 3.5 is refused.
// Strings are refused here too; productIDInt64FromStructuredValue is the variant that reads them.
std::optional<std::int64_t> int64FromParamsFileValue(const json& value) {
  if (value.is_number_integer()) return jsonstrict::integerInt64(value);
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The range is tested before the cast, since casting a double that does not fit the integer
    // type is undefined. The limit itself passes: 9007199254740992.0 converts, but
    // 9007199254740994.0 is refused although it is whole.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kMaxExactDouble) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  // A number kept as its literal is parsed from its text, so its digits do not pass through a
  // double.
  if (jsonstrict::IsNumberLiteral(value)) return validate::ParseIntegralInt64(jsonstrict::NumberText(value));
  return std::nullopt;
}

std::optional<std::int64_t> integerFromParamsFileValue(const json& value) { return int64FromParamsFileValue(value); }

// Also reads an integer written as a string, provided nothing surrounds it: "42" gives 42, while
// "" and " 42" give nothing. CoerceParamValue uses it for the text of integer parameters whatever
// their name.
std::optional<std::int64_t> productIDInt64FromStructuredValue(const json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || strutil::TrimView(text).size() != text.size()) return std::nullopt;
    return validate::ParseIntegralInt64(text);
  }
  return int64FromParamsFileValue(value);
}

std::optional<double> float64FromParamsFileValue(const json& value) {
  // Unsigned has to be asked first, because is_number_integer holds for unsigned values as well.
  // Read as signed, 18446744073709551615 would turn into -1.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  if (jsonstrict::IsNumberLiteral(value)) {
    std::string text = jsonstrict::NumberText(value);
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would be mistaken for this one's.
    errno = 0;
    double d = std::strtod(text.c_str(), &end);
    // Overflow is refused; underflow to zero or a subnormal is a valid parse.
    if (end != text.c_str() + text.size() || (errno == ERANGE && std::isinf(d))) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

std::string paramsFileValueType(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_string()) return "string";
  if (jsonstrict::IsNumber(value)) return "number";
  if (value.is_object()) return "object";
  if (value.is_array()) return "array";
  if (value.is_boolean()) return "boolean";
  return value.type_name();
}

// Chooses wording, subreason and hint by where the value came from. The parameter file and
// standard input name only the expected and actual types; a spec step or a flag can show the value
// too; any other source gets the general message at the end.
errors::Error structuredParamTypeMismatchError(std::string_view source, std::string_view name,
                                               std::string_view expected, const json& value) {
  const std::string got = paramsFileValueType(value);
  const std::string quoted = strutil::Quote(name);
  if (source == kValueSourceParamsFile) {
    return paramsFileValidationError(
        fmt::format("JSON parameter file parameter {} expects {}, got {}", quoted, expected, got),
        "params_file_type_mismatch",
        "Fix the JSON value type in the parameter file or pass the value with the matching named flag.", {});
  }
  if (source == kValueSourceStdin) {
    return stdinParamsValidationError(fmt::format("stdin JSON parameter {} expects {}, got {}", quoted, expected, got),
                                      "stdin_param_type_mismatch",
                                      "Fix the JSON value type in stdin, or use --json-file <file.json>.", {});
  }
  if (source == kValueSourceSpecStep || source == kValueSourceFlag) {
    // The value itself is named where it is short enough to read.
    std::string shown;
    if (value.is_string() || value.is_boolean() || jsonstrict::IsNumber(value)) {
      std::string text = value.is_string() ? strutil::Quote(value.get_ref<const std::string&>()) : jsonstrict::Encode(value);
      // The limit counts bytes of the quoted or encoded text, not characters. Text that is longer
      // or not valid UTF-8 is left out, and the message then names the types alone.
      if (strutil::ValidUTF8(text) && text.size() <= 64) shown = " " + text;
    }
    // The hint puts the expected type into words: "long" becomes "an integer", "array" becomes "a
    // JSON array" and "number" becomes "a number".
    return errors::NewValidation(
        fmt::format("parameter {} expects {}, got {}{}", quoted, expected, got, shown),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("param_value_type_mismatch"),
         errors::WithDetails(json{{"parameter", std::string(name)}, {"expected", std::string(expected)}}),
         errors::WithHint(fmt::format("Nothing was sent. Give {} as {} (as its flag takes it), then run again.", quoted,
                                      expected == "integer" || expected == "long" ? "an integer"
                                      : expected == "array" || expected == "object"
                                          ? fmt::format("a JSON {}", expected)
                                          : fmt::format("a {}", expected)))});
  }
  return errors::NewValidation(fmt::format("parameter {} expects {}, got {}", quoted, expected, got),
                               {errors::WithReason(reasons::kInvalidParameterValue),
                                errors::WithSubreason("structured_param_type_mismatch"),
                                errors::WithHint("Provide a JSON value matching the command schema.")});
}

namespace {

// Whether normalizeExactStructuredValue can change a value of this schema:
// only 64-bit integers and nested lists or maps are converted. A list of
// other items is kept whole instead of being rebuilt element by element.
bool normalizeExactMayChange(const ir::Property& property) {
  // Must stay in step with normalizeExactStructuredValue: a conversion added there but not here
  // would be skipped for list items. True means only that a change is possible, as a nested list
  // may still come out the same.
  if (property.CLIInt64) return true;
  const std::string type = normalizedPropertyType(property.Type);
  return type == "array" || type == "object";
}

}  // namespace

// Strict at the top level and lenient below it: a parameter of the wrong type is an error, whereas
// a nested element or member that cannot be converted is kept as it is. Null passes for any type,
// and so does any value of an unrecognised type.
std::expected<json, errors::Error> normalizeStructuredParamValue(std::string_view name, const json& value,
                                                                 std::string_view source,
                                                                 const ir::Property& property,
                                                                 const ir::FlagHint& hint) {
  if (value.is_null()) return value;
  const std::string type = normalizedPropertyType(property.Type);
  auto mismatch = [&](std::string_view expected) {
    return std::unexpected(structuredParamTypeMismatchError(source, name, expected, value));
  };
  if (type == "long" || type == "integer") {
    std::optional<std::int64_t> n;
    // Only an integer with both the 64-bit mark and a product id name may arrive as a string.
    // "123" then becomes 123; under another name, or with the declared type "long", the same
    // string is a mismatch.
    if (type == "integer" && property.CLIInt64 && isProductIDParameterName(name)) {
      n = productIDInt64FromStructuredValue(value);
    } else {
      n = int64FromParamsFileValue(value);
    }
    if (!n) return mismatch(type);
    return json(*n);
  }
  if (type == "number") {
    // The result is a double even for whole input, so 5 comes out as 5.0.
    auto d = float64FromParamsFileValue(value);
    if (!d) return mismatch("number");
    return json(*d);
  }
  if (type == "boolean") {
    if (!value.is_boolean()) return mismatch("boolean");
    return value;
  }
  if (type == "string") {
    if (!value.is_string()) return mismatch("string");
    return applyStringFlagTransform(value, hint, property);
  }
  if (type == "array") {
    if (!value.is_array()) return mismatch("array");
    if (!property.Items || !normalizeExactMayChange(*property.Items)) return value;
    json out = json::array();
    out.get_ref<json::array_t&>().reserve(value.size());
    for (const json& element : value) out.push_back(normalizeExactStructuredValue(name, element, *property.Items));
    return out;
  }
  if (type == "object") {
    if (!value.is_object()) return mismatch("object");
    if (property.Properties.empty()) return value;
    // Works on a copy and walks the members it has: keys the schema does not declare keep their
    // values, and declared keys that are absent are not added.
    json out = value;
    for (auto& [key, member] : out.items()) {
      auto it = property.Properties.find(key);
      if (it != property.Properties.end()) member = normalizeExactStructuredValue(key, member, it->second);
    }
    return out;
  }
  return value;
}

std::expected<json, errors::Error> normalizeStructuredParamValue(std::string_view name, json&& value,
                                                                 std::string_view source,
                                                                 const ir::Property& property,
                                                                 const ir::FlagHint& hint) {
  // A value that passes unchanged is moved through: a decoded list of
  // millions of ids is not copied on its way to the call.
  const std::string type = normalizedPropertyType(property.Type);
  const bool known = type == "long" || type == "integer" || type == "number" || type == "boolean" ||
                     type == "string" || type == "array" || type == "object";
  // These are the cases in which the const overload returns its input without a conversion or an
  // error. The two have to agree, and a type added there must be added to `known` as well, or its
  // values would pass here unchecked.
  const bool whole = value.is_null() || !known ||
                     (type == "array" && value.is_array() &&
                      (!property.Items || !normalizeExactMayChange(*property.Items))) ||
                     (type == "object" && value.is_object() && property.Properties.empty());
  if (whole) return std::move(value);
  // Items is present from here on, because a list without an item schema was already returned as
  // whole.
  if (type == "array" && value.is_array()) {
    // The elements convert in place: a long list is not rebuilt, and the
    // name is looked at once rather than once per element.
    const ir::Property& items = *property.Items;
    // Elements that are null or do not convert stay as they are. For a product id list, ["12",
    // null, 3.5] becomes [12, null, 3.5]; under another name "12" stays a string.
    if (items.CLIInt64) {
      const bool product_id = isProductIDParameterName(name);
      for (json& element : value) {
        if (element.is_null()) continue;
        auto n = product_id ? productIDInt64FromStructuredValue(element) : int64FromParamsFileValue(element);
        if (n) element = *n;
      }
    } else {
      for (json& element : value) element = normalizeExactStructuredValue(name, element, items);
    }
    return std::move(value);
  }
  // What is left is a scalar to convert or check, an object with declared members, or a mismatch.
  // Nothing has been moved out of the value yet, so the error can still describe it.
  return normalizeStructuredParamValue(name, std::as_const(value), source, property, hint);
}

// Never fails: what it cannot convert it returns unchanged. List elements are judged by the name
// of their list, object members by their own key, so a product id list reads its strings as ids. A
// nested integer without the 64-bit mark is not touched.
json normalizeExactStructuredValue(std::string_view name, const json& value, const ir::Property& property) {
  if (value.is_null()) return value;
  // The mark is looked at before the type, so a marked property is converted as a single value and
  // its items or members are not visited.
  if (property.CLIInt64) {
    auto n = isProductIDParameterName(name) ? productIDInt64FromStructuredValue(value)
                                            : int64FromParamsFileValue(value);
    if (n) return json(*n);
    return value;
  }
  const std::string type = normalizedPropertyType(property.Type);
  if (type == "array" && value.is_array() && property.Items) {
    if (!normalizeExactMayChange(*property.Items)) return value;
    json out = json::array();
    out.get_ref<json::array_t&>().reserve(value.size());
    for (const json& element : value) out.push_back(normalizeExactStructuredValue(name, element, *property.Items));
    return out;
  }
  if (type == "object" && value.is_object() && !property.Properties.empty()) {
    json out = value;
    for (auto& [key, member] : out.items()) {
      auto it = property.Properties.find(key);
      if (it != property.Properties.end()) member = normalizeExactStructuredValue(key, member, it->second);
    }
    return out;
  }
  return value;
}

namespace {

// A boolean's text as its flag reads it, whatever the case.
std::optional<bool> booleanFromText(std::string_view text) {
  // Only case is ignored: "YES" reads as true, but " yes" with its space gives nothing, as do an
  // empty text and words outside the two lists.
  const std::string word = strutil::Lower(text);
  if (word == "true" || word == "t" || word == "1" || word == "yes" || word == "on") return true;
  if (word == "false" || word == "f" || word == "0" || word == "no" || word == "off") return false;
  return std::nullopt;
}

// A number's text: the whole of it, finite, with no white space around.
std::optional<double> numberFromText(const std::string& text) {
  // strtod skips leading white space by itself, so the end check below would let " 5" through.
  if (text.empty() || strutil::TrimView(text).size() != text.size()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  // Refuses trailing text such as "12abc", and "1e999", which overflows to infinity.
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  // strtod reads hexadecimal and "inf"; a flag's number is decimal.
  if (text.find_first_of("xXnN") != std::string::npos) return std::nullopt;
  return d;
}

}  // namespace

// Bridges text and typed values before the strict check: a string is parsed for an integer, number
// or boolean parameter, and a boolean or number is written out for a string one. Everything else
// goes on to normalizeStructuredParamValue, so a string given for a list still ends as a mismatch.
std::expected<json, errors::Error> CoerceParamValue(std::string_view name, json value, std::string_view source,
                                                    const ir::Property& property, const ir::FlagHint& hint) {
  const std::string type = normalizedPropertyType(property.Type);
  // Captures the value by reference for the error text, so it may only be called before the value
  // is moved away in the last line.
  auto mismatch = [&](std::string_view expected) {
    return std::unexpected(structuredParamTypeMismatchError(source, name, expected, value));
  };
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (type == "integer" || type == "long") {
      auto n = productIDInt64FromStructuredValue(value);
      if (!n) return mismatch(type);
      return json(*n);
    }
    if (type == "number") {
      auto d = numberFromText(text);
      if (!d) return mismatch("number");
      return json(*d);
    }
    if (type == "boolean") {
      auto b = booleanFromText(text);
      if (!b) return mismatch("boolean");
      return json(*b);
    }
  } else if (type == "string" && (value.is_boolean() || jsonstrict::IsNumber(value))) {
    // The text the number was written with: 12345678901234567 keeps its digits.
    json text(value.is_boolean() ? std::string(value.get<bool>() ? "true" : "false") : jsonstrict::NumberText(value));
    return applyStringFlagTransform(text, hint, property);
  }
  return normalizeStructuredParamValue(name, std::move(value), source, property, hint);
}

// Maps the input through normalizeCompatibilityInput first, so that the schema lookup sees the
// resulting keys, then coerces each declared member. Null input comes back as null, and without a
// schema or an object the mapped value is returned with no coercion or defaults. The first
// mismatch ends the work and no partial result is returned.
std::expected<json, errors::Error> NormalizeToolParams(const json& params, const ir::Product& product,
                                                       const ir::Tool& tool) {
  if (params.is_null()) return params;
  auto mapped = normalizeCompatibilityInput(params, tool);
  if (!mapped) return std::unexpected(mapped.error());
  json out = std::move(*mapped);
  if (!tool.InputSchema || !out.is_object()) return out;
  const FlagHintIndex hints = indexFlagHints(tool);
  for (auto& [key, value] : out.items()) {
    auto it = tool.InputSchema->Properties.find(key);
    if (it == tool.InputSchema->Properties.end()) continue;
    // The member is moved out and is put back only after success. On an error it stays moved from,
    // which does no harm because the whole of `out` is dropped.
    auto coerced = CoerceParamValue(key, std::move(value), kValueSourceSpecStep, it->second, flagHintFor(hints, key));
    if (!coerced) return std::unexpected(coerced.error());
    value = std::move(*coerced);
  }
  // Runs after the loop, so whatever it writes into `out` is not coerced here.
  applyToolCallDefaults(product.ID, overlay::ResolveCommandMetadata(product, tool).LimitParam, &out, tool);
  return out;
}

json applyStringFlagTransform(const json& value, const ir::FlagHint& hint, const ir::Property& property) {
  // All three conditions guard the transform: without one named, or when the value or the declared
  // type is not a string, the value is returned as it is.
  if (hint.Transform.empty() || !value.is_string() || normalizedPropertyType(property.Type) != "string") {
    return value;
  }
  return json(applyTransform(value.get_ref<const std::string&>(), hint.Transform, hint.TransformArgs));
}

std::string applyTransform(std::string_view text, std::string_view transform,
                           const std::map<std::string, ir::JSONValue>& args) {
  // An argument that is absent, empty or not a string counts as not given, and the trimming
  // transforms then leave the text alone.
  auto stringArg = [&](const char* key) -> const std::string* {
    auto it = args.find(key);
    if (it == args.end() || !it->second || !it->second->is_string()) return nullptr;
    return &it->second->get_ref<const std::string&>();
  };
  if (transform == "to_lower") return strutil::Lower(text);
  if (transform == "to_upper") {
    std::string out(text);
    // Changes ASCII letters only. The bytes of a multi-byte UTF-8 character lie outside a to z, so
    // such characters stay whole.
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  if (transform == "trim_prefix") {
    const std::string* prefix = stringArg("prefix");
    // Removes the prefix once, not repeatedly: "aab" with the prefix "a" gives "ab".
    if (prefix != nullptr && text.starts_with(*prefix)) return std::string(text.substr(prefix->size()));
    return std::string(text);
  }
  if (transform == "trim_suffix") {
    const std::string* suffix = stringArg("suffix");
    // ends_with has shown that the suffix is no longer than the text, so the subtraction cannot
    // wrap: "data.csv" without ".csv" leaves 8 - 4 = 4 characters, "data".
    if (suffix != nullptr && text.ends_with(*suffix)) return std::string(text.substr(0, text.size() - suffix->size()));
    return std::string(text);
  }
  // An unknown transform name is not an error; the text comes back unchanged.
  return std::string(text);
}

}  // namespace sellbox::cli
