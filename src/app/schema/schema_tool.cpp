/*
 * Builds the JSON description of a single command. ToolPayload derives a compatibility view of the
 * catalog, looks the path up there and passes the match to toolPayloadForResolved, which resolves
 * metadata, flag plans and examples before filling one object. Some keys are written for every
 * command, with null or empty values where there is nothing to say, while others appear only when
 * they have content. The helpers share no state and take all they need as arguments. The json
 * alias is ordered_json, so the order of the assignments is the order of keys in the output.
 */
#include "app/schema/schema_tool.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "app/schema/schema_hints.hpp"
#include "app/schema/schema_paths.hpp"
#include "biztime/biztime.hpp"
#include "cli/buildinfo.hpp"
#include "cli/compat/compat_prepare.hpp"
#include "cli/examples.hpp"
#include "cli/shared/flag_plan.hpp"
#include "cli/params/semantic_flags.hpp"
#include "cli/shared/surface_names.hpp"
#include "ir/artifact.hpp"
#include "ir/codec.hpp"
#include "ir/command.hpp"
#include "mcp2cli/call_args.hpp"
#include "overlay/metadata.hpp"
#include "preflight/hints.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app {
namespace {

using json = nlohmann::ordered_json;


// An empty list becomes null, not [], so a reader of these keys must accept both null and an
// array.
json stringsOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return json(list);
}

// The first six keys are written for every parameter; the flag and alias keys appear only when
// they apply. Flag plans are looked up by the schema property name, not by the flag spelling.
json parameterEntry(const std::string& name, const ir::Property& property, bool required,
                    const cli::FlagPlans& plans, const ir::Tool& tool) {
  json entry = json::object();
  entry["name"] = name;
  entry["type"] = property.Type;
  entry["required"] = required;
  entry["description"] = property.Description;
  entry["default"] = property.Default.has_value() ? *property.Default : json(nullptr);
  entry["enum"] = stringsOrNull(property.Enum);
  if (auto it = plans.find(name); it != plans.end()) {
    // The flag is stored without dashes: a plan holding " page " yields "--page", and a blank one
    // leaves the key out.
    std::string_view flag = strutil::TrimSpace(it->second.AgentFlag);
    if (!flag.empty()) entry["agent_flag"] = "--" + std::string(flag);
    if (it->second.ParamsFileOnly) entry["params_file_only"] = true;
  }
  if (auto aliases = compatibilityParameterAliases(name, tool); !aliases.empty()) {
    entry["compatibility_aliases"] = aliases;
  }
  if (tool.Compatibility) {
    // Maps each accepted alias to its canonical value, for this parameter only.
    json enumAliases = json::object();
    for (const auto& alias : tool.Compatibility->EnumAliases) {
      if (alias.Parameter == name) enumAliases[alias.Alias] = alias.Canonical;  // later entry wins
    }
    if (!enumAliases.empty()) entry["compatibility_enum_aliases"] = std::move(enumAliases);
  }
  return entry;
}

// Needs an ir::ToJSON overload for T. Empty input gives [], unlike stringsOrNull, so callers test
// for emptiness first where the key should be absent.
template <class T>
json jsonList(const std::vector<T>& items) {
  json list = json::array();
  for (const auto& item : items) list.push_back(ir::ToJSON(item));
  return list;
}

}  // namespace

// Returns the alternative flag spellings of one parameter, dashes included. Sorting makes the
// result independent of declaration order; duplicates are kept.
std::vector<std::string> compatibilityParameterAliases(std::string_view name, const ir::Tool& tool) {
  std::vector<std::string> out;
  if (!tool.Compatibility) return out;
  for (const auto& alias : tool.Compatibility->ParameterAliases) {
    if (alias.Parameter == name) out.push_back("--" + alias.Alias);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the trimmed name only if it is a top-level property of the input schema, otherwise "",
// which callers take as "omit the key". With a property "cursor", the name " cursor " gives
// "cursor", and "next" gives "".
std::string executableProtocolParam(std::string_view name, const ir::Tool& tool) {
  std::string trimmed(strutil::TrimSpace(name));
  if (trimmed.empty() || !tool.InputSchema) return "";
  return tool.InputSchema->Properties.contains(trimmed) ? trimmed : "";
}

// Whitespace-only strings count as empty. A field added to WorkflowMetadata has to be tested here
// too, or a workflow that sets nothing else is dropped from the payload.
bool isEmptyWorkflow(const ir::WorkflowMetadata& workflow) {
  return strutil::TrimSpace(workflow.Resource).empty() && strutil::TrimSpace(workflow.Phase).empty() && strutil::TrimSpace(workflow.EffectTarget).empty() &&
         strutil::TrimSpace(workflow.RetryStrategy).empty() && workflow.Requires.empty() && workflow.Produces.empty() &&
         workflow.NextActions.empty();
}

std::optional<json> workflowPayload(const ir::WorkflowMetadata& workflow) {
  if (isEmptyWorkflow(workflow)) return std::nullopt;
  json encoded;
  // An encoding failure costs only the workflow section; the rest of the command description is
  // still produced.
  try {
    encoded = ir::ToJSON(workflow);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!encoded.is_object()) return std::nullopt;
  json out = json::object();
  // Only empty arrays and blank strings are dropped. Values such as false, 0 or null are kept, and
  // the result may end up as an empty object.
  for (auto& [key, value] : encoded.items()) {
    if (value.is_array() && value.empty()) continue;
    if (value.is_string() && strutil::TrimSpace(value.get_ref<const std::string&>()).empty()) continue;
    out[key] = value;
  }
  return out;
}

json toolPayloadForResolved(const ir::Product& product, const ir::Tool& tool, std::string_view resolvedPath) {
  // Metadata comes first because both the flag plans and the examples are computed from it.
  const overlay::ResolvedCommandMetadata metadata = overlay::ResolveCommandMetadata(product, tool);
  const cli::FlagPlans plans = cli::buildParameterFlagPlans(product, tool, metadata);
  const std::vector<std::string> examples = cli::commandExamples(resolvedPath, product, tool, metadata);

  json params = json::array();
  if (tool.InputSchema) {
    const std::set<std::string> required(tool.InputSchema->Required.begin(), tool.InputSchema->Required.end());
    for (const auto& name : cli::sortedToolPropertyNames(tool)) {
      auto it = tool.InputSchema->Properties.find(name);
      // Guards the dereference below: a name without a property definition gets no entry.
      if (it == tool.InputSchema->Properties.end()) continue;
      params.push_back(parameterEntry(name, it->second, required.contains(name), plans, tool));
    }
  }

  // Stays "" when the group is undefined or its text is blank; otherwise the text is used
  // untrimmed.
  std::string groupDescription;
  if (auto it = product.GroupDefs.find(tool.Group); it != product.GroupDefs.end() && !strutil::TrimSpace(it->second).empty()) {
    groupDescription = it->second;
  }

  json payload = json::object();
  payload["path"] = std::string(resolvedPath);
  payload["node_type"] = "command";
  payload["source_kind"] = metadata.SourceKind;
  payload["command"] = ir::CommandStringFromPath(resolvedPath);
  payload["domainName"] = product.DomainName;
  payload["route_domain"] = cli::routeDomainForProduct(product);
  payload["callType"] = product.CallType;
  payload["aliases"] = stringsOrNull(metadata.Aliases);
  payload["cli_aliases"] = stringsOrNull(tool.Aliases);
  payload["rpcName"] = tool.RPCName;
  payload["cliName"] = tool.CLIName;
  payload["group"] = tool.Group;
  payload["group_description"] = groupDescription;
  payload["title"] = tool.Title;
  payload["description"] = tool.Description;
  if (const auto decision = mcp2cli::DeprecatedToolPolicy(product, tool); decision.Deprecated) {
    payload["deprecated"] = json{{"reason", decision.Reason},
                                 {"replacement", decision.Replacement},
                                 {"notice", mcp2cli::DeprecatedToolNotice(decision)}};
  }
  payload["sensitive"] = tool.Sensitive;
  payload["requires_yes"] = metadata.RequiresYes;
  payload["supports_stdin"] = metadata.SupportsStdin;
  payload["paginated"] = metadata.Paginated;
  payload["idempotent"] = metadata.Idempotent;
  // Three outcomes: true, false, or null when the tool declares nothing.
  payload["supports_dry_run"] = tool.SupportsDryRun ? json(*tool.SupportsDryRun) : json(nullptr);
  // Judged with a default-constructed JSONValue in place of real arguments, so this is not the
  // answer for every call. The exit codes below use MayWrite instead.
  payload["mutating"] = ir::IsMutatingCall(tool, ir::JSONValue());
  if (json writes = dynamicMutatingOperations(tool); !writes.is_null()) payload["mutating_operations"] = std::move(writes);
  payload["examples"] = examples;
  payload["machine_example"] = dynamicMachineExample(examples);
  payload["jq_example"] = dynamicJQExample(tool, metadata);
  payload["automation_hints"] = dynamicAutomationHints(tool, metadata);
  payload["local_flags"] = dynamicLocalFlags(tool, metadata);
  payload["output"] = dynamicSchemaOutput(tool.OutputSchema);
  // A dispatching tool writes when its argument names a write: its leaf
  // declares what a write may end with, refused without --yes included.
  payload["exit_codes"] = dynamicSchemaExitCodes(ir::MayWrite(tool), ir::MayWrite(tool));
  payload["agent_hints"] = preflight::AgentHints(product, tool);
  // params is moved from here and must not be read afterwards.
  payload["params"] = std::move(params);
  if (json files = cli::commandInputFiles(product, tool, metadata); !files.empty()) {
    payload["input_files"] = std::move(files);
  }
  payload["inputSchema"] = tool.InputSchema ? ir::ToJSON(*tool.InputSchema) : json(nullptr);
  payload["outputSchema"] = tool.OutputSchema ? ir::ToJSON(*tool.OutputSchema) : json(nullptr);

  if (tool.Compatibility) {
    json compat = json::object();
    compat["version"] = 1;
    if (!tool.Compatibility->LegacyPaths.empty()) compat["legacy_paths"] = jsonList(tool.Compatibility->LegacyPaths);
    if (!tool.Compatibility->ParameterAliases.empty()) {
      compat["parameter_aliases"] = jsonList(tool.Compatibility->ParameterAliases);
    }
    if (!tool.Compatibility->EnumAliases.empty()) compat["enum_aliases"] = jsonList(tool.Compatibility->EnumAliases);
    // The version key is already in the object, so a size of 1 means no aliases were added and the
    // section is left out; legacy paths alone make it 2.
    if (compat.size() > 1) payload["compatibility"] = std::move(compat);
  }

  if (auto input = cli::activeArtifactInputForCommand(tool)) payload["artifact_input"] = ir::ToJSON(*input);
  if (auto output = ir::ActiveArtifactOutputSpec(tool)) payload["artifact_output"] = ir::ToJSON(*output);
  if (auto selectors = cli::activeOutputSelectorsForCommand(tool); !selectors.empty()) {
    json entries = json::array();
    for (const auto& s : selectors) {
      // The published jq text is what AnswerSelector returns for this tool, not the stored s.JQ
      // itself.
      entries.push_back(json{{"name", s.Name}, {"jq", preflight::AnswerSelector(tool, s.JQ)}, {"description", s.Description}});
    }
    payload["selectors"] = json{{"version", 1}, {"entries", std::move(entries)}};
  }

  // Required names without a top-level property never reach params, so they are reported here.
  // With Required {"id", "user.name"} and only "id" defined, params marks "id" as required and
  // "user.name" lands in unresolved_required_paths.
  if (tool.InputSchema) {
    std::vector<std::string> unresolved;
    for (const auto& name : tool.InputSchema->Required) {
      if (!tool.InputSchema->Properties.contains(name)) unresolved.push_back(name);
    }
    if (!unresolved.empty()) {
      payload["input_schema_warnings"] = json::array({std::string(kNestedRequiredWarning)});
      payload["unresolved_required_paths"] = unresolved;
    }
  }

  // Both tests are needed: nullopt means nothing to encode or a failed encoding, while an empty
  // object means every field was filtered out.
  if (auto workflow = workflowPayload(tool.Workflow); workflow && !workflow->empty()) {
    payload["workflow"] = std::move(*workflow);
  }
  if (auto hint = biztime::HintForTool(tool.InputParamNames())) payload["time"] = std::move(*hint);
  if (!tool.ProtocolHints.empty()) payload["protocol_hints"] = tool.ProtocolHints;

  // Metadata may name a parameter that this tool's schema lacks; such a name is left out instead
  // of being advertised.
  if (auto p = executableProtocolParam(metadata.CursorParam, tool); !p.empty()) payload["cursor_param"] = p;
  if (auto p = executableProtocolParam(metadata.LimitParam, tool); !p.empty()) payload["limit_param"] = p;
  if (!strutil::TrimSpace(tool.PaginationType).empty()) payload["pagination_type"] = tool.PaginationType;
  if (!strutil::TrimSpace(tool.PageParam).empty()) payload["page_param"] = tool.PageParam;
  if (auto p = executableProtocolParam(metadata.IdempotencyKeyParam, tool); !p.empty()) {
    payload["idempotency_key_param"] = p;
  }
  if (!metadata.PrimaryContentFlag.empty()) payload["primary_content_flag"] = metadata.PrimaryContentFlag;
  return payload;
}

// The lookup runs on the compatibility view for the running build version, not on the catalog
// passed in. The view is a named local so that it outlives resolved. A failed lookup returns the
// finder's error unchanged, and on success the payload carries the resolved path rather than the
// requested one.
std::expected<json, errors::Error> ToolPayload(const ir::Catalog& catalog, std::string_view path) {
  const ir::Catalog view = cli::compatibilityCatalogForSchema(catalog, cli::BuildVersion());
  auto resolved = findSchemaTool(view, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return toolPayloadForResolved(resolved->match.product, resolved->match.tool, resolved->resolvedPath);
}

}  // namespace sellbox::app
