#include "app/schema/schema_compact.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

#include "cli/params/params_file.hpp"
#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

using json = nlohmann::ordered_json;

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string textOf(const json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

void copyIfPresent(const json& from, json& to, std::string_view key) {
  if (const json* v = member(from, key)) to[std::string(key)] = *v;
}

void copyIfNonEmpty(const json& from, json& to, std::string_view key) {
  if (const json* v = nonEmptySchemaValue(member(from, key))) to[std::string(key)] = *v;
}

// The node's own command line, else the one its dotted path spells.
std::optional<std::string> nodeCommand(const json& node) {
  if (const json* command = member(node, "command"); jsonstrict::NonBlankString(command, jsonstrict::Blanks::Unicode)) {
    return command->get<std::string>();
  }
  if (const json* path = member(node, "path"); jsonstrict::NonBlankString(path, jsonstrict::Blanks::Unicode)) {
    return ir::CommandStringFromPath(path->get_ref<const std::string&>());
  }
  return std::nullopt;
}

json compactNodePayload(const json& node) {
  json out = json::object();
  if (auto command = nodeCommand(node)) out["command"] = *command;
  for (const char* key : {"children", "commands"}) {
    if (const json* list = member(node, key)) {
      json compact = compactSchemaChildren(*list);
      if (!compact.empty()) out[key] = std::move(compact);
    }
  }
  if (const json* recursive = member(node, "recursive"); recursive && recursive->is_boolean() && recursive->get<bool>()) {
    out["recursive"] = true;
  }
  for (const char* key : {"total_commands", "returned_commands", "truncated", "limit"}) copyIfPresent(node, out, key);
  return out.empty() ? node : out;
}

}  // namespace

const json* nonEmptySchemaValue(const json* value) {
  if (value == nullptr || value->is_null()) return nullptr;
  if (value->is_string()) return jsonstrict::NonBlankString(value, jsonstrict::Blanks::Unicode) ? value : nullptr;
  if (value->is_array()) return value->empty() ? nullptr : value;
  return value;
}

json CompactSchemaPayload(const json& payload) {
  if (payload.is_null()) return payload;
  const std::string nodeType = textOf(member(payload, "node_type"));
  if (nodeType == "group") return compactSchemaGroupPayload(payload);
  if (nodeType == "product") return compactSchemaProductPayload(payload);
  if (nodeType != "command") return payload;
  if (strutil::EqualFold(textOf(member(payload, "source_kind")), "static")) return payload;

  json out = json::object();
  copyIfPresent(payload, out, "command");
  copyIfPresent(payload, out, "description");
  copyIfPresent(payload, out, "deprecated");
  if (const json* params = member(payload, "params"); params && params->is_array()) out["params"] = compactParams(*params);
  if (const json* hints = member(payload, "agent_hints"); hints && hints->is_object()) {
    const json compactHints = compactAgentHints(*hints);
    for (const auto& [key, value] : compactHints.items()) out[key] = value;
  }
  if (auto input = compactInputContract(payload); input && !input->empty()) out["input"] = std::move(*input);
  for (const char* key : {"time", "input_schema_warnings", "unresolved_required_paths"}) copyIfPresent(payload, out, key);
  return out;
}

json compactSchemaProductPayload(const json& node) { return compactNodePayload(node); }
json compactSchemaGroupPayload(const json& node) { return compactNodePayload(node); }

json compactSchemaChildren(const json& value) {
  json out = json::array();
  if (!value.is_array()) return out;
  for (const json& child : value) {
    if (!child.is_object()) continue;
    json entry = json::object();
    copyIfPresent(child, entry, "name");
    copyIfPresent(child, entry, "summary");
    if (auto command = nodeCommand(child)) entry["command"] = *command;
    for (const char* key : {"deprecated", "mutating", "requires_yes", "paginated"}) {
      if (const json* flag = member(child, key); flag && flag->is_boolean() && flag->get<bool>()) entry[key] = true;
    }
    copyIfPresent(child, entry, "mutating_operations");
    copyIfPresent(child, entry, "next_actions");
    for (const char* key : {"cursor_param", "limit_param", "idempotency_key_param", "primary_content_flag"}) {
      copyIfNonEmpty(child, entry, key);
    }
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

json compactParams(const json& params) {
  json out = json::array();
  if (!params.is_array()) return out;
  for (const json& param : params) {
    if (!param.is_object()) continue;
    json entry = json::object();
    for (const char* key : {"name", "agent_flag", "params_file_only", "type", "required", "description",
                            "compatibility_aliases", "compatibility_enum_aliases"}) {
      copyIfPresent(param, entry, key);
    }
    copyIfNonEmpty(param, entry, "default");
    copyIfNonEmpty(param, entry, "enum");
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

json compactAgentHints(const json& hints) {
  if (const json* normalized = member(hints, "normalized_output"); normalized && normalized->is_object()) {
    return compactNormalizedOutput(*normalized);
  }
  return json::object();
}

json compactNormalizedOutput(const json& hint) {
  json out = json::object();
  if (const json* fields = member(hint, "fields")) out["returns"] = *fields;
  if (const json* jq = member(hint, "recommended_jq")) {
    if (auto list = compactRecommendedJQ(*jq); !list.empty()) out["jq"] = list;
  }
  if (const json* state = member(hint, "workflow_state"); state && state->is_object()) {
    json workflow = json::object();
    for (const char* key : {"phase", "requires", "produces"}) copyIfPresent(*state, workflow, key);
    if (!workflow.empty()) out["workflow"] = std::move(workflow);
  }
  copyIfPresent(hint, out, "pagination");
  return out;
}

std::vector<std::string> compactRecommendedJQ(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const json& item : value) {
    if (item.is_object()) {
      const json* jq = member(item, "jq");
      if (jsonstrict::NonBlankString(jq, jsonstrict::Blanks::Unicode)) out.push_back(jq->get<std::string>());
    } else if (jsonstrict::NonBlankString(&item, jsonstrict::Blanks::Unicode)) {
      out.push_back(item.get<std::string>());
    }
  }
  return out;
}

std::optional<json> compactInputContract(const json& payload) {
  const json* params = member(payload, "params");
  if (params == nullptr || !params->is_array() || params->empty()) return std::nullopt;
  json out = json::object();
  out["recommended_params_file_flag"] = "--json-file";
  out["params_file_flag"] = "--params-file";
  out["legacy_params_file_flags"] = json::array({"--params-file"});
  out["params_file_format"] =
      "JSON object keyed by schema parameter name; --json-file file values override duplicate business CLI flags; "
      "--params-file keeps legacy compatibility where explicit business CLI flags override file values; promotable "
      "local flags are only promoted when the key is not a schema parameter";
  out["params_file_promotable_local_flags"] = json::array({"format", "fields", "jq", "compact-output"});
  out["params_file_non_promotable_local_flags"] = cli::paramsFileAdvertisedNonPromotableLocalFlagNames();
  if (const json* hints = member(payload, "automation_hints"); hints && hints->is_object()) {
    if (const json* mode = nonEmptySchemaValue(member(*hints, "input_mode"))) out["mode"] = *mode;
  }
  if (auto only = compactParamsFileOnlyParams(payload); !only.empty()) out["params_file_required_for"] = only;
  return out;
}

std::vector<std::string> compactParamsFileOnlyParams(const json& payload) {
  const json* params = member(payload, "params");
  const json* localFlags = member(payload, "local_flags");
  std::vector<std::string> names = params ? paramNames(*params) : std::vector<std::string>{};
  std::set<std::string> flags = localFlags ? localFlagNames(*localFlags) : std::set<std::string>{};
  std::vector<std::string> out;
  if (names.empty() || flags.empty()) return out;
  // Taken by the command itself, so no business flag can carry it.
  flags.insert("keep-json-file");
  for (const auto& name : names) {
    if (flags.contains(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// The non-blank "name" of each element of `list`; none when it is no array.
template <class Names>
Names namesOf(const json& list) {
  Names out;
  if (!list.is_array()) return out;
  for (const json& item : list) {
    const json* name = member(item, "name");
    if (jsonstrict::NonBlankString(name, jsonstrict::Blanks::Unicode)) out.insert(out.end(), name->get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<std::string> paramNames(const json& params) { return namesOf<std::vector<std::string>>(params); }

std::set<std::string> localFlagNames(const json& localFlags) { return namesOf<std::set<std::string>>(localFlags); }

}  // namespace sellbox::app
