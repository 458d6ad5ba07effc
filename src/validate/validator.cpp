/*
 * Checks a parameter object in four passes: missing required names, unknown names, text length,
 * then declared choices. The passes share one sorted list of keys, and the first failure ends the
 * check. The small builders above the entry point turn each kind of failure into a validation
 * error with its reason and a hint for the next try. The order of the passes matters, because the
 * later ones look up each key in the schema without testing that it is there.
 */
#include "validate/validator.hpp"

#include "ir/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

#include "validate/reasons.hpp"
namespace sellbox::validate {
namespace {

// Counts decoded code points, not bytes: three Chinese characters take nine bytes in UTF-8 but
// count as 3. The loop relies on DecodeRune reporting a size of at least one for every position
// inside the text.
std::size_t countCharacters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += strutil::DecodeRune(text, pos).size;
  return count;
}

errors::Error missingRequired(const std::string& name) {
  return errors::NewValidation(
      fmt::format("missing required parameter: {}", name),
      {errors::WithReason(reasons::kMissingRequiredParameter), errors::WithSubreason("required_parameter_missing"),
       errors::WithHint(fmt::format(
           "Provide --{} or include {} in --json-file (or --params-file for compatibility), then retry.", name,
           strutil::Quote(name)))});
}

errors::Error unknownParameter(const std::string& key, const ir::Schema& schema) {
  std::vector<std::string> known;
  for (const auto& [name, property] : schema.Properties) known.push_back(name);  // std::map: already sorted
  return errors::NewValidation(
      fmt::format("unknown parameter {} (known: {})", strutil::Quote(key), strutil::Join(known, ", ")),
      {errors::WithReason(reasons::kUnknownParameter),
       errors::WithHint("Remove the unknown parameter or run `sellbox schema <command.path> --format json` to "
                        "inspect accepted parameters.")});
}

// Expects minLength to be at least 1, which the caller ensures by skipping limits of zero or less.
// A limit of 1 gets its own wording, since the text was then empty or only white space.
errors::Error tooShort(const std::string& name, std::int64_t minLength) {
  std::string message;
  std::string hint;
  if (minLength == 1) {
    message = fmt::format("parameter {} must not be empty", name);
    hint = fmt::format(
        "Provide a non-empty value for --{0} or omit the parameter if the schema allows it. If the intended value "
        "starts with '-', pass it as --{0}=<value> or put it in --json-file.",
        name);
  } else {
    message = fmt::format("parameter {} must be at least {} characters", name, minLength);
    hint = fmt::format(
        "Provide at least {0} non-space characters for --{1}. If the intended value starts with '-', pass it as "
        "--{1}=<value> or put it in --json-file.",
        minLength, name);
  }
  return errors::NewValidation(message, {errors::WithReason(reasons::kInvalidParameterValue),
                                         errors::WithSubreason("string_too_short"), errors::WithHint(hint)});
}

// A value outside the choices the schema declares is refused here, with the
// choices, rather than sent upstream as typed.
errors::Error notAChoice(const std::string& name, const std::string& value, const ir::StringList& allowed) {
  // The same joined list goes into both the message and the hint, in the order the schema declares
  // it.
  const std::string list = strutil::Join(allowed, ", ");
  return errors::NewValidation(
      fmt::format("parameter {} has invalid value {} (allowed: {})", name, strutil::Quote(value), list),
      {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("enum_value_not_allowed"),
       errors::WithHint(fmt::format("Use one of the exact schema values for --{}: {}.", name, list))});
}

}  // namespace

std::expected<void, errors::Error> ParamsAgainstSchema(const ir::Schema* schema, const nlohmann::ordered_json& params,
                                                  bool checkChoices) {
  if (schema == nullptr) return {};

  std::vector<std::string> keys;
  if (params.is_object()) {
    // An ordered_json object keeps insertion order, so the keys are sorted here; the binary search
    // in present depends on it. Params that are not an object leave the list empty, and then only
    // a missing required name can fail.
    for (const auto& item : params.items()) keys.push_back(item.key());
    std::sort(keys.begin(), keys.end());
  }
  const auto present = [&](const std::string& name) { return std::binary_search(keys.begin(), keys.end(), name); };

  // Required names the schema never describes cannot be asked for by flag,
  // so they are not demanded.
  for (const auto& name : schema->Required) {
    if (!schema->Properties.contains(name)) continue;
    // Only the key has to exist; a null or empty value passes this step.
    if (!present(name)) return std::unexpected(missingRequired(name));
  }

  // Must stay ahead of the loops below: once it passes, every key has a property and Properties.at
  // cannot throw.
  for (const auto& key : keys)
    if (!schema->Properties.contains(key)) return std::unexpected(unknownParameter(key, *schema));

  for (const auto& key : keys) {
    const ir::Property& property = schema->Properties.at(key);
    // A missing, zero or negative limit means there is nothing to measure.
    if (property.Type != "string" || !property.MinLength || *property.MinLength <= 0) continue;
    const auto& value = params.at(key);
    if (!value.is_string()) continue;
    // White space at both ends is trimmed before counting, so "ab " has length 2 and fails a limit
    // of 3. The trimmed text is used for the count alone.
    const auto length = countCharacters(strutil::TrimSpace(value.get_ref<const std::string&>()));
    // The count is cast to the signed type of the limit, which avoids a comparison between signed
    // and unsigned numbers.
    if (static_cast<std::int64_t>(length) < *property.MinLength)
      return std::unexpected(tooShort(key, *property.MinLength));
  }

  // A separate loop, so a text that is too short under any key is reported before a wrong choice
  // under an earlier key.
  for (const auto& key : keys) {
    const ir::Property& property = schema->Properties.at(key);
    const auto& value = params.at(key);
    if (!checkChoices || property.Enum.empty() || !value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    // The match is exact, with no trimming or case folding: " trade" or "Trade" would not match a
    // declared "trade".
    if (std::find(property.Enum.begin(), property.Enum.end(), text) == property.Enum.end())
      return std::unexpected(notAChoice(key, text, property.Enum));
  }
  return {};
}

}  // namespace sellbox::validate
