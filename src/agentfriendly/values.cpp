/*
 * Reads loosely typed JSON values as text, numbers or booleans, and finds fields under a list of
 * candidate keys. AnyString is the base of the lookups: IsBlank trims its text, NonEmptyValue uses
 * IsBlank to pass over unfilled keys, and FirstValue and FirstString build on that. NonEmptyValue
 * and FirstValue return pointers into the caller's objects, so those objects must outlive the
 * result.
 */
#include "agentfriendly/values.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::agentfriendly {

namespace {

// Shortest text that reads back as the same double, never with an exponent.
std::string fixedDouble(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  // Fixed notation can be long: the largest double has 309 digits, and the smallest need over 320
  // characters, mostly zeros after the point.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

std::optional<double> parseDouble(std::string_view text) {
  // std::from_chars does not accept a leading plus, so "+2.5" has to lose it first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Out-of-range literals still stand for a number, as the upstream parser sees it.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return out;
  if (ec != std::errc()) return std::nullopt;
  return out;
}

}  // namespace

std::string AnyString(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  // Tested ahead of the native number kinds so that a literal too long for them keeps its own
  // digits.
  if (jsonstrict::IsNumberLiteral(value)) return jsonstrict::NumberText(value);
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return fixedDouble(value.get<double>());
  return jsonstrict::Encode(value);
}

// 0, false, [] and {} are not blank, because their texts are "0", "false", "[]" and "{}".
bool IsBlank(const Json& value) { return strutil::TrimSpace(AnyString(value)).empty(); }

std::optional<double> NumericAny(const Json& value) {
  if (value.is_string()) return parseDouble(strutil::TrimSpace(value.get_ref<const std::string&>()));
  if (jsonstrict::IsNumberLiteral(value)) return parseDouble(jsonstrict::NumberText(value));
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

std::optional<bool> BoolValue(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return std::nullopt;
  const std::string word = strutil::Lower(strutil::TrimSpace(value.get_ref<const std::string&>()));
  if (word == "true") return true;
  if (word == "false") return false;
  return std::nullopt;
}

const Json* NonEmptyValue(const Json& object, Keys keys) {
  if (!object.is_object()) return nullptr;
  for (std::string_view key : keys) {
    auto it = object.find(key);
    // A key that is present but blank does not end the search: with {"a":null,"c":0} and keys a, c
    // the result is the 0.
    if (it != object.end() && !IsBlank(*it)) return &*it;
  }
  return nullptr;
}

const Json* FirstValue(const Json* object, const Json* fallback, Keys keys) {
  for (const Json* source : {object, fallback}) {
    if (source == nullptr) continue;
    if (const Json* hit = NonEmptyValue(*source, keys)) return hit;
  }
  return nullptr;
}

std::string FirstString(const Json* object, const Json* fallback, Keys keys) {
  const Json* hit = FirstValue(object, fallback, keys);
  return hit ? AnyString(*hit) : std::string();
}

std::string NormalizedName(const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  for (const std::string& part : parts) {
    std::string word = strutil::Lower(strutil::TrimSpace(part));
    for (char& c : word) {
      // Runs after trimming, so " List_Task_List " becomes "list-task-list".
      if (c == '_') c = '-';
    }
    if (!word.empty()) kept.push_back(std::move(word));
  }
  return strutil::Join(kept, " ");
}

std::string FirstNonEmpty(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    std::string_view trimmed = strutil::TrimSpace(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

std::string ToolNameKey(const ir::Tool& tool) { return NormalizedName({tool.CLIName, tool.RPCName}); }

}  // namespace sellbox::agentfriendly
