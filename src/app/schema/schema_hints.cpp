/*
 * Builds the hint pieces of one dynamic command's schema payload as ordered JSON or plain strings,
 * so members come out in the order they are added here. Examples have their token options stripped
 * before they are returned. The jq hint is first worked out as a path into the full envelope and
 * then handed to preflight for the mode in force. Input mode, local flags and exit codes are
 * derived from the tool and its metadata; the functions share no mutable state and can be called
 * in any order.
 */
#include "app/schema/schema_hints.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

#include "app/schema/reasons.hpp"
#include "cli/params/semantic_flags.hpp"
#include "cliapi/flags.hpp"
#include "ir/command.hpp"
#include "preflight/hints.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {

using nlohmann::ordered_json;

namespace {

// The cast matters: std::isspace has undefined behaviour for a negative char, which a non-ASCII
// byte can be where char is signed.
bool s2IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// False for a tool without an input schema, so no inherited flag is hidden for such a tool.
bool s2HasInputProperty(const ir::Tool& tool, const std::string& name) {
  return tool.InputSchema && tool.InputSchema->Properties.contains(name);
}

// Matches both spellings in any letter case, so "NEXTCURSOR" counts too. The jq hint passes over
// such a member because it holds paging state, not results.
bool s2IsNextCursor(std::string_view name) {
  return strutil::EqualFold(name, "nextCursor") || strutil::EqualFold(name, "next_cursor");
}

// The default is kept as text whatever the type says: timeout is "int" with default "30", debug is
// "bool" with default "false". The shorthand member is left out when there is none, so readers
// must not assume the key exists.
ordered_json s2Flag(std::string_view name, std::string_view type, std::string_view def, std::string_view description,
                    std::string_view shorthand = "") {
  ordered_json flag = ordered_json::object();
  flag["name"] = std::string(name);
  flag["type"] = std::string(type);
  flag["default"] = std::string(def);
  flag["description"] = std::string(description);
  if (!shorthand.empty()) flag["shorthand"] = std::string(shorthand);
  return flag;
}

ordered_json s2Field(std::string_view name, std::string_view type, std::string_view description) {
  ordered_json field = ordered_json::object();
  field["name"] = std::string(name);
  field["type"] = std::string(type);
  field["description"] = std::string(description);
  return field;
}

// Where an option word stands alone: after white space or at the start, and
// followed by white space, "=" or the end.
bool s2OptionAt(std::string_view line, std::size_t at, std::string_view option) {
  // substr clips at the end of the line, so a shorter remainder compares unequal instead of being
  // read past. It throws if `at` lies beyond the line, so callers must keep at <= line.size().
  if (line.substr(at, option.size()) != option) return false;
  if (at > 0 && !s2IsSpace(line[at - 1])) return false;
  std::size_t end = at + option.size();
  return end == line.size() || s2IsSpace(line[end]) || line[end] == '=';
}

}  // namespace

// Copies the line character by character and skips each token option together with its value.
// "sellbox a --token=abc --tokens 2" becomes "sellbox a --tokens 2": the "s" after "--token" fails
// the word test, so the longer option survives.
std::string sanitizeMachineExample(std::string_view line) {
  // Credentials must never reach a copy-paste example.
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    // "--token" does not match inside "--token-stdin", because the next character is "-". The two
    // therefore need separate tests, and they are skipped differently: one takes a value, the
    // other does not.
    const bool token = s2OptionAt(line, i, "--token");
    const bool tokenStdin = !token && s2OptionAt(line, i, "--token-stdin") &&
                            (i + 13 == line.size() || line[i + 13] != '=');
    // Ordinary text is copied as it stands; i moves on by one here, so the loop makes progress on
    // this path too.
    if (!token && !tokenStdin) {
      out.push_back(line[i++]);
      continue;
    }
    while (!out.empty() && s2IsSpace(out.back())) out.pop_back();
    // The white space before the option is gone from `out` by now, while the white space after it
    // is still to be copied. That keeps the neighbours apart: "a --token-stdin --id 1" gives "a
    // --id 1".
    if (tokenStdin) {
      i += 13;
      continue;
    }
    // 7 is the length of "--token", as 13 is that of "--token-stdin"; change the numbers along
    // with the option words.
    i += 7;
    // After "=" the value starts at once, so "--token= --id 1" has an empty value and --id stays.
    // Without "=", the white space before the value is skipped first.
    if (i < line.size() && line[i] == '=') {
      ++i;
    } else {
      while (i < line.size() && s2IsSpace(line[i])) ++i;
    }
    // A quoted value can hold spaces, so it is skipped to the matching quote and not to the next
    // space; otherwise "my secret" would leave its second half in the example. With no closing
    // quote the rest of the line is dropped, which loses text but prints none of the value.
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
      const char quote = line[i];
      std::size_t close = line.find(quote, i + 1);
      i = close == std::string_view::npos ? line.size() : close + 1;
    } else {
      while (i < line.size() && !s2IsSpace(line[i])) ++i;
    }
  }
  // Splitting and joining again folds runs of white space into single spaces and trims the ends,
  // including what remains when the option stood first.
  return strutil::Join(strutil::Fields(out), " ");
}

// Prefers the first example that asks for JSON output and falls back to the first of the list. The
// empty check must come first, since front() on an empty vector is undefined.
std::string dynamicMachineExample(const std::vector<std::string>& examples) {
  if (examples.empty()) return "";
  for (const auto& example : examples)
    if (strutil::Contains(example, "--format json")) return sanitizeMachineExample(example);
  return sanitizeMachineExample(examples.front());
}

namespace {

// The example as it addresses the full envelope.
std::string dynamicEnvelopeJQExample(const ir::Tool& tool, const overlay::ResolvedCommandMetadata& metadata) {
  // A declared output schema decides the path; the paginated flag counts only when there is none.
  // The schema looked into is the payload as printed, not the raw declaration, so a declared reply
  // envelope is not mistaken for the payload's own members.
  if (const auto payload = preflight::PrintedPayloadSchema(tool)) {
    if (payload->Type == "array") return ".data[]";
    const auto& properties = payload->Properties;
    // These names are tried in this order, ahead of the other members, and the first one present
    // wins even if it is no array. With "items" an object and "list" an array, the result is
    // ".data.items"; an array "items" would give ".data.items[]".
    for (const char* name : {"items", "protocolList", "results", "records"}) {
      auto it = properties.find(name);
      if (it == properties.end()) continue;
      return ".data." + it->first + (it->second.Type == "array" ? "[]" : "");
    }
    // std::map order keeps the choice stable between runs.
    for (const auto& [name, property] : properties)
      if (!s2IsNextCursor(name) && property.Type == "array") return ".data." + name + "[]";
    // Reached when no array member was found: the first member by name that is no cursor is taken.
    // {next_cursor, total} gives ".data.total".
    for (const auto& [name, property] : properties)
      if (!s2IsNextCursor(name)) return ".data." + name;
    // An object of undeclared members: the whole payload.
    return ".data";
  }
  // No schema to go by, so a paginated command is assumed to answer with a list.
  return metadata.Paginated ? ".data[]" : ".data";
}

}  // namespace

std::string dynamicJQExample(const ir::Tool& tool, const overlay::ResolvedCommandMetadata& metadata) {
  // Printed for the mode schema runs in.
  return preflight::AnswerSelector(tool, dynamicEnvelopeJQExample(tool, metadata));
}

// Names the paging parameters a caller can use. Blank names, such as " ", count as unset. A page
// parameter outranks a cursor, so page, cursor and limit together give "page_limit". Pairs are
// tested before single parameters, since a single test placed first would hide the pair.
std::string dynamicPaginationMode(const ir::Tool& tool, const overlay::ResolvedCommandMetadata& metadata) {
  // The metadata flag has the last word: a command not marked paginated gives "none" even if
  // cursor and limit names are set.
  if (!metadata.Paginated) return "none";
  const bool page = !strutil::Blank(tool.PageParam);
  const bool cursor = !strutil::Blank(metadata.CursorParam);
  const bool limit = !strutil::Blank(metadata.LimitParam);
  if (page && limit) return "page_limit";
  if (page) return "page_only";
  if (cursor && limit) return "cursor_limit";
  if (limit) return "limit_only";
  if (cursor) return "cursor_only";
  return "paginated";
}

// The input mode joins two independent facts: stdin support comes from the metadata, the params
// file from the presence of an input schema. The second is the same condition under which
// dynamicLocalFlags lists the file flags, so keep the two in step.
ordered_json dynamicAutomationHints(const ir::Tool& tool, const overlay::ResolvedCommandMetadata& metadata) {
  const bool input = tool.InputSchema.has_value();
  std::string mode = "flags";
  if (metadata.SupportsStdin && input) mode = "flags_or_stdin_or_params_file";
  else if (metadata.SupportsStdin) mode = "flags_or_stdin";
  else if (input) mode = "flags_or_params_file";
  ordered_json hints = ordered_json::object();
  hints["preferred_format"] = "json";
  hints["confirmation_required"] = metadata.RequiresYes;
  hints["retry_safe"] = metadata.Idempotent;
  hints["input_mode"] = mode;
  hints["pagination_mode"] = dynamicPaginationMode(tool, metadata);
  return hints;
}

ordered_json dynamicLocalFlags(const ir::Tool& tool, const overlay::ResolvedCommandMetadata& metadata) {
  // Fixed texts on purpose: the agent contract must not drift with the
  // flags a command happens to register.
  ordered_json flags = ordered_json::array();
  // The order of these pushes is the order in the payload, and the tests compare whole name lists
  // and use positions. A flag added in between shifts those that follow.
  flags.push_back(s2Flag("format", "string", "auto", "Output format: auto/json/table/raw/markdown", "f"));
  flags.push_back(s2Flag("jq", "string", "", "jq filter expression"));
  flags.push_back(s2Flag("fields", "string", "", "Comma-separated field selection"));
  flags.push_back(s2Flag("output", "string", "", "Write output to file", "o"));
  // The two file flags read the same kind of file but settle duplicates in opposite ways. If the
  // file says id 1 and the command line says id 2, json-file yields 1 and params-file yields 2.
  // file_wins and precedence state the same rule twice, so change them together.
  if (tool.InputSchema) {
    auto jsonFile = s2Flag("json-file", "string", "",
                           "Read business parameters from a JSON object file; file values override duplicate "
                           "business CLI flags");
    jsonFile["path_kind"] = "input_file";
    jsonFile["recommended"] = true;
    jsonFile["file_wins"] = true;
    jsonFile["precedence"] = "file_values_override_business_cli_flags";
    flags.push_back(std::move(jsonFile));
    auto paramsFile = s2Flag("params-file", "string", "",
                             "Read business parameters from a JSON object file (legacy-compatible; explicit "
                             "business CLI flags override file values)");
    paramsFile["path_kind"] = "input_file";
    paramsFile["compat_of"] = "json-file";
    paramsFile["file_wins"] = false;
    paramsFile["precedence"] = "business_cli_flags_override_file_values";
    flags.push_back(std::move(paramsFile));
  }
  if (auto artifact = cli::activeArtifactInputForCommand(tool))
    flags.push_back(s2Flag("input-artifact", "string", "",
                           "Bind one validated typed artifact to parameter " + artifact->Parameter));
  // The selector names become the enum of --select; without active selectors the flag is left out
  // instead of being listed with an empty enum.
  if (auto selectors = cli::activeOutputSelectorsForCommand(tool); !selectors.empty()) {
    auto select = s2Flag("select", "string", "", "Select a provider-declared output view before --fields");
    ordered_json names = ordered_json::array();
    for (const auto& selector : selectors) names.push_back(selector.Name);
    select["enum"] = std::move(names);
    flags.push_back(std::move(select));
  }
  flags.push_back(s2Flag("compact-output", "string", "auto", "Compact large Agent JSON output: auto/off/force"));
  flags.push_back(s2Flag("timeout", "int", "30", "HTTP timeout in seconds"));
  flags.push_back(
      s2Flag("debug", "bool", "false",
             "Enable debug logging (to logs/sellbox.log in the configuration folder; a tool call's raw request and "
             "response on stderr)",
             "v"));
  for (const auto& spec : cliapi::DynamicInheritedFlagSpecs()) {
    // A business parameter takes precedence over an inherited flag of the same name: a tool with a
    // "wait" input property does not list the inherited "wait", which would describe a different
    // meaning.
    if (spec.Hidden || s2HasInputProperty(tool, spec.Name)) continue;
    flags.push_back(s2Flag(spec.Name, spec.Type, spec.Default, spec.Description));
  }
  // Unset dry-run support counts as no support.
  if (tool.SupportsDryRun.value_or(false)) flags.push_back(s2Flag("dry-run", "bool", "false", "Preview without executing"));
  // A dispatching tool takes --yes for the operations that write.
  if (metadata.RequiresYes || ir::MayWrite(tool)) {
    flags.push_back(s2Flag("yes", "bool", "false", "Skip confirmations", "y"));
  }
  return flags;
}

ordered_json dynamicMutatingOperations(const ir::Tool& tool) {
  const ir::DispatchedOperations* dispatch = ir::DispatchOf(tool);
  // The probe with an empty argument value asks whether the tool is mutating before any operation
  // is chosen. If it is, a list of writing operations would add nothing, and the result is JSON
  // null, as it is without a dispatch or without writes.
  if (dispatch == nullptr || dispatch->Writes.empty() || ir::IsMutatingCall(tool, ir::JSONValue())) return nullptr;
  ordered_json writes = ordered_json::array();
  for (std::string_view write : dispatch->Writes) writes.push_back(std::string(write));
  ordered_json out = ordered_json::object();
  out[std::string(dispatch->Argument)] = std::move(writes);
  return out;
}

// Lists the top level only; nested properties are not walked. The order follows the property
// names, not the declaration, and a missing schema gives an empty list, not null.
ordered_json fieldsFromSchema(const std::optional<ir::Schema>& schema) {
  ordered_json fields = ordered_json::array();
  if (!schema) return fields;
  for (const auto& [name, property] : schema->Properties)
    fields.push_back(s2Field(name, property.Type, property.Description));
  return fields;
}

// Only data_fields depends on the tool. The envelope format, its version and the meta fields are
// the same for each command.
ordered_json dynamicSchemaOutput(const std::optional<ir::Schema>& outputSchema) {
  ordered_json meta = ordered_json::array();
  meta.push_back(s2Field("path", "string", "Canonical command path"));
  meta.push_back(s2Field("command", "string", "Shell command string"));
  meta.push_back(s2Field("source_kind", "string", "Command source kind"));
  meta.push_back(s2Field("route_domain", "string", "Backend route domain"));
  meta.push_back(s2Field("mutating", "boolean", "Whether the command mutates remote state"));
  meta.push_back(s2Field("paginated", "boolean", "Whether the command can return paginated results"));
  meta.push_back(s2Field("idempotent", "boolean", "Whether retries are expected to be safe"));
  ordered_json output = ordered_json::object();
  output["format"] = "json_envelope";
  output["output_version"] = 1;
  output["data_fields"] = fieldsFromSchema(outputSchema);
  output["meta_fields"] = std::move(meta);
  return output;
}

// Filters one fixed table by two switches. All 24 rows remain for a remote write that needs
// confirmation, 17 without the remote write rows, and 16 without the confirmation row as well.
ordered_json dynamicSchemaExitCodes(bool requiresConfirmation, bool remoteWrite) {
  struct Row {
    int code;
    const char* reason;
    const char* description;
  };
  // Neither column is unique: 30 covers many reasons, and "write_output_failed" stands under both
  // 30 and 70. Tell rows apart by code and reason together. Table order is output order.
  static const Row kRows[] = {
      {0, "success", "Command completed successfully"},
      {33, schema::reasons::kMissingRequiredParameter, "A required parameter was not provided"},
      {35, schema::reasons::kUnknownParameter, "An unknown parameter was supplied"},
      {30, schema::reasons::kInvalidParameterValue, "A parameter value failed local validation"},
      {30, schema::reasons::kJqParseError, "The supplied --jq expression could not be parsed"},
      {30, schema::reasons::kJqEvalError, "The supplied --jq expression did not match the command output shape"},
      {30, schema::reasons::kConfirmationRequired, "The command requires explicit confirmation with --yes"},
      {11, schema::reasons::kMcpUpstreamRejected, "The MCP upstream rejected the request"},
      {11, "mcp_rate_limited",
       "The service turned the call away for a rate limit before it ran (a write included: nothing was done, and it "
       "is not sent again by the program): run the same command after error.retry_after_ms"},
      {11, "remote_write_outcome_unknown",
       "The change was sent and no answer proves what happened (reset after sending, time-out, 5xx, an empty "
       "answer), or an earlier run's claim on the very same write stands: check with a read whether it took effect "
       "before sending it again"},
      {30, "remote_write_in_progress",
       "Another run holds the claim on the very same write, or made it moments ago (its answer in "
       "error.details.answer): nothing was sent"},
      {30, "remote_write_claim_damaged", "The claim file guarding the very same write is unreadable"},
      {30, "remote_write_claim_unavailable",
       "No claim can be kept in $SELLBOX_CONFIG_DIR/write-claims (not a writable folder): nothing was sent"},
      {30, "remote_write_unrecorded",
       "The service accepted the write and its answer, in error.details.answer, could not be written where asked: "
       "do not send it again"},
      {130, "remote_write_outcome_unknown",
       "Interrupted (SIGINT) while the write was on its way and no answer came within the grace period: its claim "
       "stands, check with a read before sending it again"},
      {143, "remote_write_outcome_unknown", "Stopped (SIGTERM) while the write was on its way, as for 130"},
      {10, "gateway_timeout",
       "The call got no answer within --timeout (error.retry_after_ms says when to try again; a write is checked "
       "first, as for remote_write_outcome_unknown)"},
      {12, schema::reasons::kRpcError, "The upstream tool returned an RPC error"},
      {13, schema::reasons::kTransportError, "The command could not reach the upstream tool successfully"},
      {20, schema::reasons::kDesktopNotAttached,
       "Tarvo Desktop is not attached (TARVO_GATEWAY_TOKEN is not set), so the command catalog cannot load"},
      {51, "catalog_load_failed",
       "The command catalog could not be loaded from the gateway (its listing unusable or refused): run again once "
       "Tarvo Desktop answers"},
      {50, schema::reasons::kMissingEndpoint, "The command endpoint is unavailable in discovery metadata"},
      {30, "write_output_failed",
       "The --output file or its folder cannot be written as it is (no permission, a file or link in its place, a "
       "full or read-only disk); the message names it"},
      {70, "write_output_failed",
       "The answer could not be written to --output for another cause (an I/O fault); the message names the file"},
  };
  ordered_json codes = ordered_json::array();
  for (const auto& row : kRows) {
    // The string_view makes this a comparison of text; comparing the bare pointers would depend on
    // where the literals are stored.
    if (!requiresConfirmation && std::string_view(row.reason) == schema::reasons::kConfirmationRequired) continue;
    // The prefix is the switch: a new row whose reason starts with "remote_write_" is left out for
    // tools that do not write, with no further change here.
    if (!remoteWrite && std::string_view(row.reason).starts_with("remote_write_")) continue;
    ordered_json entry = ordered_json::object();
    entry["code"] = row.code;
    entry["reason"] = row.reason;
    entry["description"] = row.description;
    codes.push_back(std::move(entry));
  }
  return codes;
}

}  // namespace sellbox::app
