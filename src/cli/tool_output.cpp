// Rendering a tool command's answer: the payload wrapped in the dynamic envelope, compacted or minimised (the
// payload lifted to the top) as the format and agent contract ask, then printed and measured for output metrics.
// Large payloads are taken over and moved, never copied; --jq and --fields read the document as printed without them.
#include "cli/tool_output.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "agentcontract/answer.hpp"
#include "cli/shared/reasons.hpp"
#include "transport/gateway_address.hpp"
#include "backend/kestrel/calls/trace.hpp"
#include "cli/params/artifact_input.hpp"
#include "cli/buildinfo.hpp"
#include "cli/compat/compat_intent.hpp"
#include "cli/tool_run.hpp"
#include "cli/tree.hpp"
#include "errors/display.hpp"
#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::cli {

namespace {

using json = nlohmann::ordered_json;

// Each byte figure in the render record goes through this one encoding, so the payload, envelope
// and minimised sizes can be compared with one another.
std::int64_t jsonSize(const json& value) {
  return static_cast<std::int64_t>(jsonstrict::EncodedSize(value, {.escape_html = true}));
}

// Two cases end in nullopt: the command has no receipt, or the receipt yields no payload. Callers
// then leave the compatibility key out instead of writing a null.
std::optional<json> receiptPayload(cobracmd::Command& cmd) {
  auto receipt = executionCompatibilityReceipt(&cmd);
  if (!receipt) return std::nullopt;
  auto payload = agentcontract::CompatibilityPayload(*receipt);
  if (!payload) return std::nullopt;
  return *payload;
}

// A value of another type under the key is replaced by an empty object and its content is lost.
// The parent must be an object (or null), since a string key on an array throws. Members of an
// ordered object sit in a vector, so the returned reference holds only until the parent gains or
// loses another key.
json& ensureObject(json& parent, const char* key) {
  if (!parent.contains(key) || !parent[key].is_object()) parent[key] = json::object();
  return parent[key];
}

// Function-local statics are built on first use, so a reporter can be set at any point of start-up
// without depending on the order of global initialisers.
std::mutex& reporterMutex() {
  static std::mutex m;
  return m;
}

// Hold reporterMutex() for as long as the returned reference is used. An empty function is the
// starting state and means that no replacement is set.
OutputMetricsReporter& reporter() {
  static OutputMetricsReporter r;
  return r;
}

}  // namespace

// A flag found on the command wins even when its text is empty; the root is asked only when the
// command has no such flag. Callers can't tell an undeclared flag from a blank one.
std::string dynamicStringFlag(cobracmd::Command& cmd, std::string_view name) {
  if (cobracmd::Flag* flag = cmd.Flags().Lookup(name)) return flag->value->String();
  if (cobracmd::Flag* flag = cmd.Root().PersistentFlags().Lookup(name)) return flag->value->String();
  return {};
}

bool dynamicDebugEnabled(cobracmd::Command& cmd) {
  cobracmd::Flag* flag = cmd.LookupFlag("debug");
  return flag && flag->value && flag->value->String() == "true";
}

// The order matters: path first, tool name second. prepareDynamicOutput unpacks the pair by
// position, and as both are strings the compiler would not notice a swap.
std::pair<std::string, std::string> agentviewContextFromCommand(cobracmd::Command& cmd) {
  // The views match on the remote tool name, not the kebab surface name.
  return {cmd.TrimmedAnnotation(kAnnotationDynamicPath), cmd.TrimmedAnnotation(kAnnotationCompatibilityRPCName)};
}

json dynamicCompactMeta(cobracmd::Command& cmd) {
  json meta = json::object();
  for (auto [annotation, key] : {std::pair{kAnnotationDynamicPath, "path"}, std::pair{kAnnotationDynamicString, "command"},
                                 std::pair{kAnnotationDynamicTool, "tool"}}) {
    // A blank annotation leaves its key out, so a reader never meets an empty string here.
    if (std::string value = cmd.TrimmedAnnotation(annotation); !value.empty()) meta[key] = value;
  }
  return meta;
}

// For example, raw format with --jq ".data" gets the envelope, so the filter has the full document
// to address, while raw format without filters prints the bare payload.
bool shouldRenderDynamicEnvelope(output::Format format, std::string_view jq, std::string_view fields) {
  return format == output::Format::JSON || format == output::Format::Markdown || !strutil::TrimView(jq).empty() ||
         !strutil::TrimView(fields).empty();
}

// Filters read the document that would be printed without them, so --jq
// and --fields leave the gate alone.
bool shouldMinimizeDynamicEnvelope(cobracmd::Command& cmd, const json& value, output::Format format,
                                   std::string_view output_path) {
  // Each condition can veto on its own: a nonblank --output, --compact-output set to "off" in any
  // letter case, or --debug keeps the full envelope even in agent mode.
  return format == output::Format::JSON && strutil::TrimView(output_path).empty() &&
         !strutil::EqualFold(dynamicStringFlag(cmd, "compact-output"), "off") && !dynamicDebugEnabled(cmd) &&
         output::AgentModeFromEnv() && value.is_object();
}

// The result serves both as the input to the lift test and as the meta that is printed, so the two
// agree. The compatibility entry is written last, from the command's own receipt, and replaces one
// copied from meta. A meta that is no object gives {} even when there is a receipt.
json minimalDynamicMeta(cobracmd::Command& cmd, const json& meta) {
  json out = json::object();
  if (!meta.is_object()) return out;
  agentcontract::CopyShortMeta(meta, out);
  if (auto payload = receiptPayload(cmd)) out["compatibility"] = std::move(*payload);
  return out;
}

// Keeps a fixed set of keys per child. For example
// {"name":"a","mutating":false,"paginated":true,"x":1} becomes {"name":"a","paginated":true}.
// Anything but an array gives [].
json compactDynamicContainerChildren(const json& children) {
  json out = json::array();
  if (!children.is_array()) return out;
  for (const auto& child : children) {
    if (!child.is_object()) continue;
    json item = json::object();
    if (child.contains("name")) item["name"] = child["name"];
    if (child.contains("summary")) item["summary"] = child["summary"];
    // Unlike name and summary, which are copied whatever their type, a command must be a string
    // with visible text to be kept.
    if (auto it = child.find("command"); it != child.end() && it->is_string() && !strutil::TrimView(it->get<std::string>()).empty()) {
      item["command"] = *it;
    }
    // Only a true flag is written, so a missing one stands for false, for absent or for a value
    // that is not boolean.
    for (const char* flag : {"mutating", "requires_yes", "paginated"}) {
      if (auto it = child.find(flag); it != child.end() && it->is_boolean() && it->get<bool>()) item[flag] = true;
    }
    // A child with none of the kept keys is dropped, so the result can be shorter than the input
    // and positions need not match.
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

namespace {

// Takes data by value so that a caller can move a large payload in and get it back unchanged when
// it is not a container listing.
json toolOutputCompactContainerTaken(const json& envelope, json data) {
  // A meta.tool entry leaves the data whole. The contains checks must come before the lookups,
  // because operator[] on a const object is undefined for a missing key.
  if ((envelope.contains("meta") && envelope["meta"].is_object() && envelope["meta"].contains("tool")) ||
      !data.is_object()) {
    return data;
  }
  // Only "product" and "group" nodes are shortened. The node_type itself is not carried over:
  // {"node_type":"group","command":"x"} becomes {"command":"x"}.
  const auto node = data.find("node_type");
  if (node == data.end() || !node->is_string() || (*node != "product" && *node != "group")) return data;
  json out = json::object();
  for (const char* key : {"command", "summary"}) {
    if (auto it = data.find(key); it != data.end() && it->is_string() && !strutil::TrimView(it->get<std::string>()).empty()) {
      out[key] = *it;
    }
  }
  if (data.contains("children")) {
    json children = compactDynamicContainerChildren(data["children"]);
    if (!children.empty()) out["children"] = std::move(children);
  }
  // If no command, summary or children survived, the untouched data goes back, so a container is
  // never reduced to an empty object.
  return out.empty() ? std::move(data) : out;
}

}  // namespace

// Copying front for callers that keep their data: the copy is made when the by-value parameter is
// filled.
json compactDynamicContainerData(const json& envelope, const json& data) {
  return toolOutputCompactContainerTaken(envelope, data);
}

namespace {

// Reshapes by outcome. A success whose payload can be lifted turns {"success":true,"data":{"a":1}}
// into {"a":1,"success":true}; otherwise data stays under its key beside the short meta. A failure
// is cut down to selected error fields. An envelope of another shape comes back as it was. The
// argument is moved from on every path, so the caller must use the result in its place.
json toolOutputMinimizeTaken(json&& value, cobracmd::Command& cmd) {
  // Taken over and rebuilt by moves: a large payload is never copied here.
  if (!value.is_object() || !value.contains("success") || !value["success"].is_boolean()) return std::move(value);
  if (value["success"].get<bool>()) {
    // Without data there is nothing to lift. If other members stand beside success, the envelope
    // is kept whole so that none of them is lost.
    if (!value.contains("data")) return value.size() == 1 ? json{{"success", true}} : std::move(value);
    // This has to run before meta is moved out on the next line, because the container check looks
    // for meta.tool in the envelope. The data member is already moved from by then, but the check
    // does not read it.
    json data = toolOutputCompactContainerTaken(value, std::move(value["data"]));
    const json meta = value.contains("meta") ? std::move(value["meta"]) : json();
    const json minimal = meta.is_object() ? minimalDynamicMeta(cmd, meta) : json::object();
    if (agentcontract::PayloadLiftable(data, minimal)) {
      // An ordered object is a vector of pairs with const keys: growing it
      // in place copies every member, values too. The members move into a
      // new one with room for the two keys added here; only keys are copied.
      json flat = json::object();
      {
        auto& from = data.get_ref<json::object_t&>();
        auto& to = flat.get_ref<json::object_t&>();
        // Three payload members reserve five slots, so adding success and meta below does not
        // reallocate. Adding a further key here means raising the 2.
        to.reserve(from.size() + 2);
        for (auto& member : from) to.emplace_back(member.first, std::move(member.second));
        data = nullptr;
      }
      // A success member that the payload brought itself is left as it is.
      if (!flat.contains("success")) flat["success"] = true;
      if (meta.is_object() && !minimal.empty()) {
        if (!flat.contains("meta")) {
          flat["meta"] = minimal;
        } else if (flat["meta"].is_object()) {
          // The payload's own meta is merged, with the short meta winning on equal keys:
          // {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}. A payload meta that is no object stays
          // untouched, and the short meta is then not printed.
          for (const auto& [k, v] : minimal.items()) flat["meta"][k] = v;
        }
      }
      return flat;
    }
    // The payload stays nested here, yet envelope members other than success, data and meta are
    // still dropped.
    json out{{"success", true}, {"data", std::move(data)}};
    if (meta.is_object() && !minimal.empty()) out["meta"] = minimal;
    return out;
  }
  const auto err = value.find("error");
  if (err == value.end() || !err->is_object()) return std::move(value);
  // Asked for the verbose detail: the error stays whole.
  if (errors::errorDetailVerbose(errors::DetailModeFromEnv())) return json{{"success", false}, {"error", std::move(*err)}};
  json kept = json::object();
  // An error {"reason":"r","message":"m"} shrinks to {"reason":"r"}. The fields are copied, not
  // moved, so value is still intact for the return below.
  for (const char* key : {"reason", "next_action"}) {
    if (err->contains(key)) kept[key] = (*err)[key];
  }
  // An error with neither field goes back whole, as an empty error object would tell the reader
  // nothing.
  if (kept.empty()) return std::move(value);
  return json{{"success", false}, {"error", std::move(kept)}};
}

}  // namespace

namespace {

// Whether the minimised form of this envelope lifts its payload.
bool liftsPayload(const json& value, cobracmd::Command& cmd) {
  // Only reads the envelope, so it can be asked before toolOutputMinimizeTaken empties it.
  if (!value.is_object()) return false;
  auto success = value.find("success");
  auto data = value.find("data");
  // Comparing with true also turns away a success of another type, such as the string "true".
  if (success == value.end() || *success != true || data == value.end()) return false;
  auto meta = value.find("meta");
  const json minimal = meta != value.end() && meta->is_object() ? minimalDynamicMeta(cmd, *meta) : json::object();
  return agentcontract::PayloadLiftable(*data, minimal);
}

}  // namespace

// Works on a copy so the caller's envelope survives; prepareDynamicOutput calls the taking form
// directly and avoids that copy.
json minimizeDynamicEnvelope(const json& value, cobracmd::Command& cmd) {
  return toolOutputMinimizeTaken(json(value), cmd);
}

// Returns true only when a receipt was written. Removing an old entry still returns false, and
// under a contract other than V2 the envelope is not touched.
bool applyDynamicCompatibility(json* envelope, agentcontract::Version contract,
                               const std::optional<agentcontract::CompatibilityReceipt>& receipt) {
  if (!envelope || !envelope->is_object() || contract != agentcontract::V2) return false;
  if (receipt) {
    if (auto payload = agentcontract::CompatibilityPayload(*receipt)) {
      ensureObject(*envelope, "meta")["compatibility"] = std::move(*payload);
      return true;
    }
  }
  // With no usable receipt, an entry that came in with the envelope is removed, so what is printed
  // can't claim a receipt this command lacks.
  if (envelope->contains("meta") && (*envelope)["meta"].is_object()) (*envelope)["meta"].erase("compatibility");
  return false;
}

// The payload is built before any object is created, so an execution that yields none leaves the
// envelope unchanged.
bool applyDynamicExecution(json* envelope, agentcontract::Version contract,
                           const std::optional<agentcontract::Execution>& execution) {
  if (!envelope || !envelope->is_object() || !execution || !contract.ExecutionEnabled()) return false;
  auto payload = agentcontract::ExecutionPayload(&*execution);
  if (!payload) return false;
  json& friendly = ensureObject(ensureObject(*envelope, "meta"), "agent_friendly");
  // An execution already in the envelope is kept, not overwritten. renderToolOutput turns this
  // false into a recorded conflict.
  if (friendly.contains("execution")) return false;
  friendly["execution"] = std::move(*payload);
  return true;
}

output::CompactOptions compactOptionsForDynamicCommand(cobracmd::Command& cmd, agentcontract::Version contract,
                                                       const std::optional<agentcontract::Execution>& execution,
                                                       const std::optional<artifact::ProvenanceManifest>& provenance) {
  output::CompactOptions options;
  options.Mode = dynamicStringFlag(cmd, "compact-output");
  options.AgentMode = output::AgentModeFromEnv();
  options.ThresholdBytes = 50000;
  options.PreviewBytes = 8192;
  options.Store = artifact::DefaultStore(cli::CommandContext());
  // Held by a shared pointer to const, so copying the options into RenderOptions passes on the
  // pointer and not the JSON.
  options.Meta = std::make_shared<const json>(dynamicCompactMeta(cmd));
  options.Contract = contract;
  options.Execution = execution;
  options.Compatibility = executionCompatibilityReceipt(&cmd);
  options.Provenance = provenance;
  return options;
}

PreparedDynamicOutput prepareDynamicOutput(cobracmd::Command& cmd, json value, output::Format format,
                                           std::string_view jq, std::string_view fields, std::string_view output_path,
                                           const std::optional<agentcontract::Execution>& execution,
                                           const std::optional<artifact::ProvenanceManifest>& provenance) {
  PreparedDynamicOutput prepared;
  prepared.Format = format;
  prepared.JQ = std::string(jq);
  prepared.Fields = output::ParseFields(fields);
  prepared.OutputPath = std::string(output_path);
  std::tie(prepared.CommandPath, prepared.Tool) = agentviewContextFromCommand(cmd);
  // A manifest blocks minimising: its selectors address the value as it stands now, and lifting
  // data to the top would move what they point at.
  if (!provenance && shouldMinimizeDynamicEnvelope(cmd, value, format, output_path)) {
    // Must be asked before the next line, which moves the envelope's members away.
    const bool lifted = liftsPayload(value, cmd);
    value = toolOutputMinimizeTaken(std::move(value), cmd);
    // Stays 0 when the gate is closed, but is also set when the minimiser handed the envelope back
    // unchanged.
    prepared.MinimizedBytes = jsonSize(value);
    // A provider's output view addresses the full envelope; it reads the
    // lifted answer the same way.
    if (cmd.TrimmedAnnotation(kAnnotationJQFromView) == "true") {
      prepared.JQ = agentcontract::EnvelopeSelectorInAnswer(prepared.JQ, lifted);
    }
  }
  // Checked on the value after minimising, which is why the lift puts success at the top level:
  // without it a lifted answer would lose its compaction options.
  const bool success_map = value.is_object() && value.contains("success") && value["success"].is_boolean() &&
                           value["success"].get<bool>();
  // JSON and Markdown need success to be true, so a failure gets no compaction options. Raw
  // accepts any object, since a bare payload need not have a success member.
  if (((format == output::Format::JSON || format == output::Format::Markdown) && success_map) ||
      (format == output::Format::Raw && value.is_object())) {
    const bool json_out = format == output::Format::JSON;
    // Only JSON follows the contract from the environment and carries the execution; Markdown and
    // raw are fixed to V1 without one.
    prepared.Compact = compactOptionsForDynamicCommand(cmd, json_out ? agentcontract::FromEnv() : agentcontract::V1,
                                                       json_out ? execution : std::nullopt, provenance);
  }
  prepared.Value = std::make_shared<json>(std::move(value));
  return prepared;
}

// Copies everything except Value and MinimizedBytes, so the options stay valid after the value has
// been moved out for printing. Tool is passed on as RPCName.
output::RenderOptions renderOptionsFor(const PreparedDynamicOutput& prepared) {
  output::RenderOptions options;
  options.Format = prepared.Format;
  options.JQ = prepared.JQ;
  options.Fields = prepared.Fields;
  options.OutputPath = prepared.OutputPath;
  options.Compact = prepared.Compact;
  options.CommandPath = prepared.CommandPath;
  options.RPCName = prepared.Tool;
  return options;
}

// The steps depend on their order: measure the payload, build the envelope, add the contract's
// entries, build the manifest, minimise, then print. The record comes back on failure too, holding
// what was gathered up to that point, so a failed rendering can still be reported.
std::pair<DynamicRenderRecord, errors::Error> renderToolOutput(
    cobracmd::Command& cmd, const json& payload, const EnvelopeOp& envelope,
    const std::optional<agentcontract::Execution>& execution_in, const std::optional<ProvenanceInput>& provenance) {
  DynamicRenderRecord record;
  record.PayloadBytes = jsonSize(payload);
  const std::string format_text = dynamicStringFlag(cmd, "format");
  const std::string jq = dynamicStringFlag(cmd, "jq");
  const std::string fields = dynamicStringFlag(cmd, "fields");
  const std::string output_path = dynamicStringFlag(cmd, "output");
  record.Format = format_text;
  record.OutputPath = strutil::Trim(output_path);
  // With a path the target is "both". A path of blanks only is trimmed to nothing and counts as
  // "stdout".
  record.OutputTarget = record.OutputPath.empty() ? "stdout" : "both";
  record.CompactMode = dynamicStringFlag(cmd, "compact-output");
  record.AgentMode = output::AgentModeFromEnv();

  const output::Format format = output::ResolveFormatForWriter(format_text, cmd.OutFD());
  // The envelope may take the payload over, so the payload is not read
  // once it is built, and copied only when printed bare.
  json value;
  // An empty EnvelopeOp is allowed and means that the bare payload is printed whatever the format.
  const bool enveloped = envelope && shouldRenderDynamicEnvelope(format, jq, fields);
  if (enveloped) {
    auto built = envelope();
    if (!built) return {record, built.error()};
    value = std::move(*built);
    // Taken before the marker, warnings, compatibility and execution entries are added, so their
    // bytes are not counted.
    record.EnvelopeBytes = jsonSize(value);
  } else {
    value = payload;
  }

  // A local copy, because it is cleared below whenever the printed document does not carry it. The
  // compaction options then do not mention an execution that the document lacks.
  std::optional<agentcontract::Execution> execution = execution_in;
  bool async_receipt = false;
  bool marker = false;
  if (format == output::Format::JSON) {
    const agentcontract::Version contract = agentcontract::FromEnv();
    // A filter may cut the marker and the receipt out of what is printed, so neither is counted as
    // emitted when --jq or --fields is in use.
    const bool marker_candidate = strutil::TrimView(jq).empty() && strutil::TrimView(fields).empty();
    if (value.is_object()) {
      if (contract == agentcontract::V2) agentcontract::ApplyMarker(&value, contract);
      if (enveloped) {
        agentcontract::ApplyWarnings(&value, cmd.Root().TrimmedAnnotation(agentcontract::kAnswerWarningsAnnotation));
      }
      // Called even when there is no receipt, since that is how an old compatibility entry gets
      // removed.
      applyDynamicCompatibility(&value, contract, executionCompatibilityReceipt(&cmd));
      // Separates a conflict from an execution that was simply not due. If one was due but not
      // written, because the envelope already held one or no payload came of it, the conflict is
      // recorded. With no execution, or with the contract's switch off, wanted is false and
      // nothing is recorded.
      const bool wanted = execution.has_value() && contract.ExecutionEnabled();
      const bool applied = applyDynamicExecution(&value, contract, execution);
      if (!applied) {
        record.ExecutionMetadataConflict = wanted;
        execution.reset();
      }
      async_receipt = marker_candidate && applied;
    }
    marker = marker_candidate && contract == agentcontract::V2;
  } else {
    execution.reset();
  }

  const bool unfiltered = strutil::TrimView(jq).empty() && strutil::TrimView(fields).empty() &&
                          strutil::TrimView(output_path).empty();
  // Completeness selectors address the printed value, so the manifest is
  // built from it rather than from the bare payload.
  std::optional<artifact::ProvenanceManifest> manifest;
  // Both pointers are needed to build a manifest; a ProvenanceInput with either one null is
  // treated like none.
  if (unfiltered && provenance && provenance->Tool != nullptr && provenance->Params != nullptr) {
    manifest = buildArtifactOutputProvenance(&cmd, *provenance->Tool, *provenance->Params, value);
  }
  // The value is moved in here, so anything that reads it, such as the manifest above, has to come
  // earlier.
  PreparedDynamicOutput prepared =
      prepareDynamicOutput(cmd, std::move(value), format, jq, fields, output_path, execution, manifest);
  record.MinimizedBytes = prepared.MinimizedBytes;

  const output::RenderOptions options = renderOptionsFor(prepared);
  // Nothing reads the prepared value after it is printed: a filter takes it over.
  auto rendered = output::RenderWithStats(cmd.OutOrStdout(), std::move(*prepared.Value), options, record.Stats);
  if (!rendered) return {record, rendered.error()};
  // The emitted flags are set only once printing has succeeded; the error returns above leave them
  // false.
  record.ContractMarkerEmitted = marker;
  record.AsyncReceiptEmitted = async_receipt;
  record.CompactReceiptPreserved = async_receipt && record.Stats.Compacted;
  return {record, {}};
}

// Passing an empty function removes the replacement, and reports go to telemetry again.
void SetOutputMetricsReporter(OutputMetricsReporter r) {
  std::lock_guard lock(reporterMutex());
  reporter() = std::move(r);
}

bool dynamicOutputMetricsWanted() {
  {
    // The inner scope releases the lock before telemetry is asked, so the mutex guards nothing but
    // the reporter.
    std::lock_guard lock(reporterMutex());
    if (reporter()) return true;
  }
  return telemetry::Enabled();
}

// No error gives an empty code. A structured reason is trimmed, so " timeout " is reported as
// "timeout".
std::string dynamicOutputErrorCode(const errors::Error& err) {
  if (!err) return {};
  if (const errors::Structured* s = err.Find(); s && !strutil::TrimView(s->Reason).empty()) {
    return strutil::Trim(s->Reason);
  }
  // An error without a reason is the renderer's: its words name nothing.
  return reasons::kRenderFailed;
}

void reportDynamicOutputMetrics(cobracmd::Command& cmd, const json& payload, const errors::Error& render_error,
                                const ir::Product& product, const ir::Tool& tool, const executor::Result& result,
                                const DynamicRenderRecord& record) {
  OutputMetricsReporter replacement;
  {
    std::lock_guard lock(reporterMutex());
    // The reporter is copied under the lock and called after its release. Calling it under the
    // lock would deadlock if it called SetOutputMetricsReporter, as a std::mutex can't be locked
    // twice by one thread.
    replacement = reporter();
  }
  // Most runs cannot send an event: skip the measuring then.
  if (!replacement && !telemetry::Enabled()) return;
  auto trace = backend::kestrel::BuildCallTrace();
  // Without a trace nothing is reported, not even to a replacement reporter.
  if (!trace) return;
  const agentcontract::Version contract = agentcontract::FromEnv();
  const bool ok = !render_error;
  const output::RenderStats& s = record.Stats;

  telemetry::OutputMetrics m;
  m.Command = cmd.TrimmedAnnotation(kAnnotationDynamicString);
  m.CommandPath = cmd.TrimmedAnnotation(kAnnotationDynamicPath);
  // The first name with visible text wins, in this order: a blank DomainName with ID "p1" reports
  // "p1". If all four are blank, Product is left at its default.
  for (const std::string* field : {&product.DomainName, &product.ID, &product.Command, &product.ServerKey}) {
    if (!strutil::TrimView(*field).empty()) {
      m.Product = *field;
      break;
    }
  }
  m.Tool = tool.CLIName;
  m.SourceKind = cmd.TrimmedAnnotation(kAnnotationDynamicSourceKind);
  // This is the text of the --format flag, not the format it was resolved to for the writer.
  m.Format = record.Format;
  m.OutputTarget = record.OutputTarget;
  m.OutputPath = record.OutputPath;
  output::ApplyRenderStats(m, s);
  m.CompactMode = record.CompactMode;
  m.AgentMode = record.AgentMode;
  m.Mutating = ir::IsMutatingCall(tool, result.Invocation.Params);
  m.Success = ok;
  m.CLIVersion = BuildVersion();
  m.CLICommit = BuildCommit();
  m.GatewayURL = transport::gateway::ResolveURL();
  m.Trace = std::move(*trace);
  // Measured before the rendering, which may have taken the payload over.
  (void)payload;
  const std::int64_t payload_bytes = record.PayloadBytes;
  m.MCPCallCount = 1;
  m.MCPRawResponseBytes = static_cast<std::int64_t>(result.RawResponse.size());
  m.MCPResponseBytes = result.MCPResponseBytes();
  m.MCPPayloadBytes = payload_bytes;
  m.PayloadBytes = payload_bytes;
  m.EnvelopeBytes = record.EnvelopeBytes;
  m.MinimizedBytes = record.MinimizedBytes;
  if (!ok) m.ErrorCode = dynamicOutputErrorCode(render_error);
  // The three emitted or preserved dimensions are tied to ok, so a failed rendering never reports
  // them as true. The persisted state and the conflict hold whether or not printing worked, and
  // are reported as they are.
  m.Dimensions = {{"agent_output_contract", contract.String()},
                  {"v2_errors_enabled", contract.ErrorsEnabled()},
                  {"v2_execution_enabled", contract.ExecutionEnabled()},
                  {"contract_marker_emitted", ok && record.ContractMarkerEmitted},
                  {"async_receipt_emitted", ok && record.AsyncReceiptEmitted},
                  {"compact_receipt_preserved", ok && record.CompactReceiptPreserved},
                  {"async_state_persisted", result.Execution.has_value()},
                  {"execution_metadata_conflict", record.ExecutionMetadataConflict}};
  // A replacement takes the event instead of telemetry, never in addition to it.
  if (replacement) {
    replacement(m);
    return;
  }
  (void)telemetry::ReportOutputMetrics(ctx::Context::Background(), {}, m);
}

}  // namespace sellbox::cli
