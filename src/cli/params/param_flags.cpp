/*
 * Marks a command's flags with the business parameter they feed and reads those marks back, so
 * that a parameter flag can be told from a runtime flag of the same name. markBusinessParamFlag
 * has to run before the lookups that depend on it: changedBusinessParamFlagNames, the conflict
 * check and dynamicRuntimeFlag all ask businessParamListHolds. The readers of --wait, --async,
 * --backend and the durations build on dynamicRuntimeFlag. Apart from the flags,
 * applyToolCallDefaults fills a JSON parameter object in place, first the page limit, then the
 * defaults of known tools. State lives in the flags' annotations and the caller's JSON.
 */
#include "cli/params/param_flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/shared/semantic_params.hpp"
#include "cli/shared/reasons.hpp"
#include "ir/command.hpp"
#include "preflight/check.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

using json = nlohmann::ordered_json;

namespace {

cobracmd::Flag* ownFlag(cobracmd::Command* cmd, std::string_view name) {
  if (!cmd) return nullptr;
  return cmd->Flags().Lookup(name);
}

// The pointer leads into the flag's own annotation map, so it must not outlive the flag or a
// change of that annotation.
const std::vector<std::string>* keyedAnnotation(const cobracmd::Flag* flag, std::string_view key) {
  if (!flag) return nullptr;
  auto it = flag->KeyedAnnotations.find(key);
  return it == flag->KeyedAnnotations.end() ? nullptr : &it->second;
}

// Compares whole entries exactly, without trimming or case folding, unlike
// businessParamNameForFlag, which trims what it returns.
bool businessParamListHolds(const cobracmd::Flag* flag, std::string_view name) {
  const auto* list = keyedAnnotation(flag, kFlagAnnotationBusinessParam);
  return list && std::find(list->begin(), list->end(), name) != list->end();
}

bool equalsTrimmedFold(std::string_view value, std::string_view want) {
  return strutil::EqualFold(strutil::TrimView(value), want);
}

// Absent, not a string, or blank.
bool missingText(const json& params, std::string_view key) {
  // A value of another type counts as missing too: with {"scene": 5} the defaults below replace
  // the 5.
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return true;
  return strutil::TrimView(it->get_ref<const std::string&>()).empty();
}

cobracmd::Flag* findIn(const std::vector<cobracmd::Flag*>& flags, std::string_view name) {
  for (auto* flag : flags) {
    if (flag->Name == name) return flag;
  }
  return nullptr;
}

}  // namespace

void markBusinessParamFlag(cobracmd::Command* cmd, std::string_view flag_name, std::string_view property) {
  if (strutil::TrimView(flag_name).empty() || strutil::TrimView(property).empty()) return;
  cobracmd::Flag* flag = ownFlag(cmd, flag_name);
  if (!flag) return;
  // Replaces the whole list, so marking a flag a second time drops the property it fed before.
  flag->KeyedAnnotations[std::string(kFlagAnnotationBusinessParam)] = {std::string(property)};
}

void enableStringFlagEmptySentinel(cobracmd::Command* cmd, std::string_view flag_name) {
  cobracmd::Flag* flag = ownFlag(cmd, flag_name);
  if (!flag) return;
  flag->KeyedAnnotations[std::string(kFlagAnnotationEmptyStringSentinel)] = {"true"};
}

std::string businessParamNameForFlag(const cobracmd::Flag* flag) {
  const auto* list = keyedAnnotation(flag, kFlagAnnotationBusinessParam);
  if (!list) return {};
  for (const auto& entry : *list) {
    if (!strutil::TrimView(entry).empty()) return strutil::Trim(entry);
  }
  return {};
}

bool flagHasEmptyStringSentinel(const cobracmd::Flag* flag) {
  const auto* list = keyedAnnotation(flag, kFlagAnnotationEmptyStringSentinel);
  return list && !list->empty() && (*list)[0] == "true";
}

// Sorting makes the result independent of the order in which the flag set hands out its flags.
std::vector<std::string> changedBusinessParamFlagNames(cobracmd::Command* cmd, std::string_view property) {
  std::vector<std::string> names;
  if (!cmd || strutil::TrimView(property).empty()) return names;
  for (cobracmd::Flag* flag : cmd->Flags().All()) {
    if (flag->Changed && businessParamListHolds(flag, property)) names.push_back(flag->Name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An array property "Tags" that is required gives "Tags (JSON array; supports @file or @-)
// (required)"; without a description the JSON note stands first, without its brackets.
std::string flagDescription(const ir::Property& property, bool required) {
  std::string text = strutil::Trim(property.Description);
  auto note = [&](std::string_view kind) {
    const std::string hint = fmt::format("JSON {}; supports @file or @-", kind);
    text = text.empty() ? hint : fmt::format("{} ({})", text, hint);
  };
  if (property.Type == "array") note("array");
  if (property.Type == "object") note("object");
  if (required) text = text.empty() ? "Required" : text + " (required)";
  return text;
}

std::optional<std::int64_t> defaultLimitForTool(const ir::Tool& tool) {
  if (preflight::isTradeListQuery(tool)) return preflight::kTradeListMaxLimit;
  return ir::DefaultLimit(tool);
}

// Builds the key by which two ids count as the same: 42, " 42 " and 42.0 all give "42". Blank
// text, non-finite numbers and other JSON types have no key.
std::optional<std::string> normalizeZelIDKey(const json& value) {
  std::string key;
  if (value.is_string()) {
    key = strutil::Trim(value.get_ref<const std::string&>());
  } else if (value.is_number_integer()) {
    key = value.dump();
  } else if (value.is_number_float()) {
    // Fixed notation without decimals keeps a large double from turning into an exponent form that
    // would never equal the same id written as text.
    const double truncated = std::trunc(value.get<double>());
    if (!std::isfinite(truncated)) return std::nullopt;
    key = fmt::format("{:.0f}", truncated);
  } else {
    return std::nullopt;
  }
  if (key.empty()) return std::nullopt;
  return key;
}

// Rebuilds receiverZelID as a list without duplicates and with the sender at its end. The first
// spelling of an id is kept as given, since the key serves for comparison only: receivers [7, "7",
// 9] with sender 9 become [7, 9]. A single receiver outside an array is accepted as a list of one.
void normalizeSendMsgReceiverZelIDs(json* send_request) {
  if (!send_request || !send_request->is_object()) return;
  json receivers = json::array();
  std::set<std::string> seen;
  auto add = [&](const json& value) {
    auto key = normalizeZelIDKey(value);
    if (!key || !seen.insert(*key).second) return;
    receivers.push_back(value);
  };
  if (auto it = send_request->find("receiverZelID"); it != send_request->end()) {
    if (it->is_array()) {
      for (const auto& element : *it) add(element);
    } else {
      add(*it);
    }
  }
  if (auto it = send_request->find("senderZelID"); it != send_request->end()) add(*it);
  // With no usable id the field stays as it was instead of being replaced by an empty list.
  if (!receivers.empty()) (*send_request)["receiverZelID"] = std::move(receivers);
}

void applyKnownArgumentDefaults(std::string_view product, json* params, const ir::Tool& tool) {
  if (!params) return;
  if (params->is_null()) *params = json::object();
  if (!params->is_object()) return;
  // An empty name means there is no country parameter to fill, and the default is then skipped.
  const std::string buyer_country = semanticSchemaParameterName(&tool, "buyer-country-code");
  if (equalsTrimmedFold(tool.RPCName, "get_product_detail") && !buyer_country.empty()) {
    if (missingText(*params, buyer_country)) (*params)[buyer_country] = "US";
  } else if (equalsTrimmedFold(tool.RPCName, "get_communication_chatToken") && tool.InputSchema &&
             tool.InputSchema->Properties.contains("scene")) {
    if (missingText(*params, "scene")) (*params)["scene"] = "chat";
  }
  if (!equalsTrimmedFold(product, "message") || !equalsTrimmedFold(tool.RPCName, "send_msg")) return;
  if (missingText(*params, "domainEnum")) (*params)["domainEnum"] = "ULVO";
  // Looked up after domainEnum is written, because ordered_json keeps its members in a vector and
  // an insertion can invalidate iterators taken earlier.
  auto it = params->find("sendRequest");
  if (it == params->end() || !it->is_object()) return;
  if (missingText(*it, "requestFrom")) (*it)["requestFrom"] = "cli";
  normalizeSendMsgReceiverZelIDs(&*it);
}

void applyToolCallDefaults(std::string_view product, const std::string& limit_param, json* params,
                           const ir::Tool& tool) {
  if (!params) return;
  if (params->is_null()) *params = json::object();
  if (!params->is_object()) return;
  // The test is for the key, not its value, so an explicit null counts as given and suppresses the
  // default limit.
  if (!limit_param.empty() && tool.InputSchema && tool.InputSchema->Properties.contains(limit_param) &&
      !params->contains(limit_param)) {
    if (auto value = defaultLimitForTool(tool)) (*params)[limit_param] = static_cast<int>(*value);
  }
  applyKnownArgumentDefaults(product, params, tool);
}

// Follows the order of the schema's Required list. Names without a property are skipped, a key
// holding null counts as present, and params that are no object lack everything.
std::string firstMissingRequiredParameter(const ir::Schema& schema, const json& params) {
  for (const auto& name : schema.Required) {
    if (!schema.Properties.contains(name)) continue;
    if (params.is_object() && params.contains(name)) continue;
    return name;
  }
  return {};
}

// A flag that carries the parameter's own mark is the way to pass it, not a conflict; a flag of
// that name without the mark is one.
bool dynamicParamNameConflictsWithLocalFlag(cobracmd::Command* cmd, std::string_view name) {
  if (!cmd) return false;
  cobracmd::Flag* flag = cmd->LookupFlag(name);
  if (!flag) return false;
  return !businessParamListHolds(flag, name);
}

errors::Error augmentDynamicParamValidationError(cobracmd::Command* cmd, const json& params, errors::Error err,
                                                 const ir::Tool& tool) {
  // The record points into err, so the changes made through it below travel with the returned
  // error.
  errors::Structured* record = err.Find();
  if (!record || record->Reason != reasons::kMissingRequiredParameter || !tool.InputSchema) return err;
  const std::string name = firstMissingRequiredParameter(*tool.InputSchema, params);
  if (name.empty()) return err;
  if (!dynamicParamNameConflictsWithLocalFlag(cmd, name)) {
    // The step names the flag as --help shows it: the visible flag of the
    // parameter, which may be spelled otherwise than its wire name.
    if (cmd == nullptr) return err;
    // A visible flag spelled like the parameter needs no further advice, so the error passes
    // unchanged; the search below is for a hidden or absent one.
    cobracmd::Flag* own = cmd->Flags().Lookup(name);
    if (own != nullptr && !own->Hidden) return err;
    for (cobracmd::Flag* flag : cmd->Flags().Sorted()) {
      if (flag->Hidden || !businessParamListHolds(flag, name)) continue;
      record->Hint = fmt::format(
          "Provide --{} or include {} in --json-file (or --params-file for compatibility), then retry.", flag->Name,
          strutil::Quote(name));
      break;
    }
    return err;
  }
  const std::string quoted = strutil::Quote(name);
  record->Subreason = "required_parameter_conflicts_with_local_flag";
  record->Hint = fmt::format(
      "Parameter {} conflicts with the local --{} flag, so it cannot be passed as --{}. Put it in a JSON object "
      "file and rerun with --json-file <file.json>.",
      quoted, name, name);
  record->Actions = {
      fmt::format("Create a params JSON object containing {}, then rerun with --json-file <file.json>.", quoted),
      "Rerun the command with --json-file <file.json> and keep local flags like --format/--jq for CLI output "
      "controls.",
  };
  return err;
}

// Looks from the nearest flag set outwards and passes over a flag marked as the business parameter
// of this same name. If a tool has its own "wait" parameter, its --wait is skipped here and the
// root's persistent --wait is found instead.
cobracmd::Flag* dynamicRuntimeFlag(cobracmd::Command* cmd, std::string_view name) {
  if (!cmd) return nullptr;
  for (cobracmd::Flag* flag : {cmd->Flags().Lookup(name), cmd->PersistentFlags().Lookup(name),
                               findIn(cmd->InheritedFlags(), name)}) {
    if (flag && !businessParamListHolds(flag, name)) return flag;
  }
  if (cmd->HasParent()) return cmd->Root().PersistentFlags().Lookup(name);
  return nullptr;
}

// Reads the flag's text, so the flag need not be of a boolean type. Other spellings, such as
// "yes", give no value rather than false.
std::optional<bool> dynamicRuntimeBoolFlagValue(cobracmd::Command* cmd, std::string_view name) {
  cobracmd::Flag* flag = dynamicRuntimeFlag(cmd, name);
  if (!flag || !flag->value) return std::nullopt;
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "false", "FALSE", "False"};
  const std::string text = flag->value->String();
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) return false;
  return std::nullopt;
}

std::optional<cobracmd::Duration> dynamicRuntimeDurationFlagValue(cobracmd::Command* cmd, std::string_view name) {
  cobracmd::Flag* flag = dynamicRuntimeFlag(cmd, name);
  if (!flag || !flag->value) return std::nullopt;
  auto parsed = cobracmd::ParseDuration(flag->value->String());
  if (!parsed) return std::nullopt;
  return *parsed;
}

executor::AsyncOptions resolveAsyncOptions(cobracmd::Command* cmd) {
  executor::AsyncOptions options;
  if (!cmd) return options;
  // --wait is tested first and wins when both are set. With neither, the mode keeps the default of
  // AsyncOptions.
  if (dynamicRuntimeBoolFlagValue(cmd, "wait").value_or(false)) {
    options.Mode = executor::AsyncMode::Wait;
  } else if (dynamicRuntimeBoolFlagValue(cmd, "async").value_or(false)) {
    options.Mode = executor::AsyncMode::Submit;
  }
  // An absent or unparsable duration becomes zero without an error.
  options.PollInterval = dynamicRuntimeDurationFlagValue(cmd, "poll-interval").value_or(cobracmd::Duration{0});
  options.WaitTimeout = dynamicRuntimeDurationFlagValue(cmd, "wait-timeout").value_or(cobracmd::Duration{0});
  return options;
}

std::expected<void, errors::Error> validateDynamicRuntimeBackendFlag(cobracmd::Command* cmd) {
  cobracmd::Flag* flag = dynamicRuntimeFlag(cmd, "backend");
  // A value nobody set on the flag is not checked, and a blank one passes. The comparison is
  // case-sensitive after trimming.
  if (!flag || !flag->Changed || !flag->value) return {};
  const std::string value = strutil::Trim(flag->value->String());
  if (value.empty() || value == "kestrel-gateway" || value == "remote-registry") return {};
  return std::unexpected(errors::NewValidation(
      fmt::format("invalid --backend value {} (valid: kestrel-gateway, remote-registry)", strutil::Quote(value)),
      {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("invalid_backend"),
       errors::WithHint("Use --backend kestrel-gateway or --backend remote-registry, or remove the flag.")}));
}

}  // namespace sellbox::cli
