// The output metrics: how a command's bytes shrank or grew from the gateway
// replies to what it printed or wrote, with per-step workflow lines.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "errors/display.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "telemetry/body.hpp"
#include "telemetry/events.hpp"

#include "telemetry/reasons.hpp"
namespace sellbox::telemetry_internal {
namespace {

using telemetry::Value;
using telemetry::ValueMap;
using telemetry::MarkdownOutputMetrics;

// Upper limit for a step value held as an integer, 4611686018427387903.
constexpr std::int64_t kMaxStepInt = (std::int64_t{1} << 62) - 1;
// Doubles need their own limit: they cannot represent 2^62 - 1, which would round up to this
// value.
constexpr double kMaxStepFloat = 4611686018427387904.0;  // 2^62

// The only text members that are copied from a step; a key missing here is dropped, whatever it
// holds. The order is also the order in which they are written.
constexpr const char* kStepTextKeys[] = {"path", "commandPath", "command", "product", "tool"};
constexpr const char* kStepIntKeys[] = {"rawResponseBytes", "responseBytes", "payloadBytes"};

// Order sets the precedence. Zero and negative sizes are passed over as not measured, and 0 is
// returned when none is positive.
std::int64_t firstPositive(std::initializer_list<std::int64_t> values) {
  for (std::int64_t v : values) {
    if (v > 0) return v;
  }
  return 0;
}

// Gives nothing both for a missing key and for a value without usable text, so callers need not
// tell the two apart.
std::optional<std::string> stepText(const ValueMap& step, const char* key) {
  auto it = step.find(key);
  if (it == step.end()) return std::nullopt;
  return safeWorkflowStepString(it->second);
}

std::optional<std::int64_t> stepInt(const ValueMap& step, const char* key) {
  auto it = step.find(key);
  if (it == step.end()) return std::nullopt;
  return workflowStepInt64(it->second);
}

// Sums of values up to 2^62 each could pass 2^63 over many steps.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  // Tested before the addition, because signed overflow is undefined behaviour. A sum that would
  // pass the maximum stays at the maximum.
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// Running totals for one group of steps. The first five members are filled by position in
// summarizeWorkflowStepMetrics, so their order must not change.
struct Summary {
  std::string key;
  std::string commandPath;
  std::string path;
  std::string product;
  std::string tool;
  std::int64_t count = 0;
  std::int64_t successCount = 0;
  std::int64_t failureCount = 0;
  std::int64_t rawResponseBytes = 0;
  std::int64_t responseBytes = 0;
  std::int64_t payloadBytes = 0;
};

// Cleans up a "product.tool" join with a side missing: "ulvo." becomes "ulvo", ".list" becomes
// "list" and a lone "." becomes empty. Dots in the middle stay.
std::string stripDots(std::string text) {
  const std::size_t first = text.find_first_not_of('.');
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of('.');
  return text.substr(first, last - first + 1);
}

}  // namespace

// Chooses a fixed text by the trimmed code alone. An unlisted code gets the generic text and a
// blank one an empty string.
std::string safeOutputMetricsErrorMessage(std::string_view code) {
  const std::string_view trimmed = strutil::TrimSpace(code);
  if (trimmed.empty()) return {};
  if (trimmed == telemetry::reasons::kJqEvalError) return "jq expression evaluation failed";
  if (trimmed == telemetry::reasons::kRenderFailed) return "render output failed";
  if (trimmed == telemetry::reasons::kJqParseError) return "jq expression parse failed";
  if (trimmed == telemetry::reasons::kWriteOutputFailed) return "write output failed";
  if (trimmed == telemetry::reasons::kInvalidParameterValue) return "invalid output parameter";
  return "output render failed";
}

// Turns a step value into trimmed text of at most kWorkflowStepStringBytes bytes, with registered
// secrets masked.
std::optional<std::string> safeWorkflowStepString(const Value& value) {
  const std::string text = std::string(strutil::TrimSpace(valueText(value)));
  // A value whose text is "<nil>" is treated as absent, like a blank one.
  if (text.empty() || text == "<nil>") return std::nullopt;
  // Redacted before the cut, which could otherwise keep part of a secret;
  // cut on a character boundary so the body stays valid UTF-8.
  return strutil::TruncateUTF8(strutil::SanitizeUTF8(errors::RedactSecrets(text)), kWorkflowStepStringBytes);
}

// Shared by the step list and the summary, so a size refused in one is refused in the other as
// well.
std::optional<std::int64_t> workflowStepInt64(const Value& value) {
  return wholeNumber(value, kMaxStepInt, kMaxStepFloat);
}

// Builds a step from the known keys only. Members that do not pass are left out one by one, and a
// step with none left gives nothing.
std::optional<Body> safeWorkflowStepMetric(const ValueMap& step) {
  if (step.empty()) return std::nullopt;
  Body out = Body::object();
  for (const char* key : kStepTextKeys) {
    if (auto text = stepText(step, key)) out[key] = *text;
  }
  if (auto it = step.find("success"); it != step.end()) {
    // Only a real boolean counts; the text "true" is dropped, not converted.
    if (const auto* b = std::get_if<bool>(&it->second)) out["success"] = *b;
  }
  for (const char* key : kStepIntKeys) {
    if (auto n = stepInt(step, key)) out[key] = *n;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Groups all the steps it is given, then writes at most kWorkflowStepLimit groups and returns how
// many were left over.
std::pair<std::vector<Body>, std::int64_t> summarizeWorkflowStepMetrics(const std::vector<ValueMap>& steps) {
  std::map<std::string, Summary> groups;  // ascending byte order of keys
  for (const ValueMap& step : steps) {
    // The key is made from the masked and shortened texts, so two paths that differ only after the
    // cut fall into one group.
    const std::string commandPath = stepText(step, "commandPath").value_or("");
    const std::string path = stepText(step, "path").value_or("");
    const std::string product = stepText(step, "product").value_or("");
    const std::string tool = stepText(step, "tool").value_or("");
    // The first non-empty text wins: commandPath, then path, then product and tool joined by a
    // dot. A step with none of these goes to "unknown".
    std::string key = firstNonEmpty({commandPath, path, stripDots(product + "." + tool)});
    if (key.empty()) key = "unknown";
    auto [it, added] = groups.try_emplace(key);
    Summary& group = it->second;
    // Only the step that opens the group sets its texts. Later ones add to the numbers, so with a
    // shared path the first product seen is the one shown.
    if (added) group = Summary{key, commandPath, path, product, tool};
    group.count += 1;
    if (auto s = step.find("success"); s != step.end()) {
      // A success value that is not a boolean raises neither counter, so the two may add up to
      // less than count.
      if (const auto* b = std::get_if<bool>(&s->second)) (*b ? group.successCount : group.failureCount) += 1;
    }
    // Missing or refused sizes add nothing, but their step has already been counted.
    if (auto n = stepInt(step, "rawResponseBytes")) group.rawResponseBytes = saturatingAdd(group.rawResponseBytes, *n);
    if (auto n = stepInt(step, "responseBytes")) group.responseBytes = saturatingAdd(group.responseBytes, *n);
    if (auto n = stepInt(step, "payloadBytes")) group.payloadBytes = saturatingAdd(group.payloadBytes, *n);
  }
  std::vector<Body> out;
  for (const auto& [key, group] : groups) {
    // Groups are visited in key order, so the ones cut off have the highest keys, not the fewest
    // steps or bytes.
    if (out.size() == kWorkflowStepLimit) break;
    Body line{{"key", group.key},
              {"count", group.count},
              {"rawResponseBytes", group.rawResponseBytes},
              {"responseBytes", group.responseBytes},
              {"payloadBytes", group.payloadBytes}};
    if (!group.commandPath.empty()) line["commandPath"] = group.commandPath;
    if (!group.path.empty()) line["path"] = group.path;
    if (!group.product.empty()) line["product"] = group.product;
    if (!group.tool.empty()) line["tool"] = group.tool;
    // Both counters appear as soon as one is above zero; with no boolean seen, both stay out
    // instead of suggesting zero failures.
    if (group.successCount > 0 || group.failureCount > 0) {
      line["successCount"] = group.successCount;
      line["failureCount"] = group.failureCount;
    }
    out.push_back(std::move(line));
  }
  const std::int64_t omitted =
      groups.size() > kWorkflowStepLimit ? static_cast<std::int64_t>(groups.size() - kWorkflowStepLimit) : 0;
  return {std::move(out), omitted};
}

// Lists the first steps one by one but summarises all of them, so totals remain complete for a
// long workflow. No steps means no keys.
void addWorkflowStepMetrics(Body& output, const std::vector<ValueMap>& steps) {
  if (steps.empty()) return;
  output["workflowStepCount"] = static_cast<std::int64_t>(steps.size());
  Body safe = Body::array();
  // The limit applies to positions, not to kept entries. An unusable step among the first 64
  // shortens the list and is not replaced by a later one.
  for (std::size_t i = 0; i < steps.size() && i < kWorkflowStepLimit; ++i) {
    if (auto step = safeWorkflowStepMetric(steps[i])) safe.push_back(std::move(*step));
  }
  if (!safe.empty()) output["workflowSteps"] = std::move(safe);
  if (steps.size() > kWorkflowStepLimit) {
    output["workflowStepsTruncated"] = true;
    // Counts the steps past the limit only: 70 steps give 6.
    output["workflowStepsOmitted"] = static_cast<std::int64_t>(steps.size() - kWorkflowStepLimit);
  }
  auto [summaries, omitted] = summarizeWorkflowStepMetrics(steps);
  // The vector of bodies converts to a JSON array.
  if (!summaries.empty()) output["workflowStepSummary"] = Body(std::move(summaries));
  if (omitted > 0) output["workflowStepSummaryOmitted"] = omitted;
}

// Returns nothing without a trace. Sizes that were not reported appear as zeros and do not prevent
// a body.
std::optional<Body> buildOutputMetricsBody(const telemetry::OutputMetrics& r) {
  if (r.Trace.empty()) return std::nullopt;
  const MarkdownOutputMetrics& md = r.Markdown;
  // A size measured as Markdown stdout goes first, then the renderer's own count. Plain stdout
  // bytes qualify only when the format is Markdown, so JSON or table output is never counted as
  // Markdown.
  const std::int64_t markdownBytes =
      firstPositive({r.MarkdownStdoutBytes, md.Bytes,
                     strutil::EqualFold(strutil::TrimSpace(r.Format), "markdown") ? r.StdoutBytes : 0});
  const std::int64_t jsonFileBytes = firstPositive({r.JSONOutputFileBytes, r.OutputFileBytes});
  // The JSON side of jsonToMarkdown: the written file when there is one, then the final payload,
  // then the plain payload. With a 10-byte file and 400 Markdown bytes the ratio is 0.025.
  const std::int64_t jsonBytes = firstPositive({jsonFileBytes, r.FinalPayloadBytes, r.PayloadBytes});

  // The caller may rename the event, as workflows do; each blank part falls back to its own
  // default.
  Body body = newBody(firstNonEmpty({r.EventType, "sellbox.cli.output_metrics"}),
                      firstNonEmpty({r.EventName, "OutputMetrics"}),
                      firstNonEmpty({r.Schema, "sellbox.cli.output_metrics.v1"}), r.CLIVersion, r.CLICommit, r.Trace);
  body["input"] = Body{{"command", std::string(strutil::TrimSpace(r.Command))},
                       {"commandPath", std::string(strutil::TrimSpace(r.CommandPath))},
                       {"product", std::string(strutil::TrimSpace(r.Product))},
                       {"tool", std::string(strutil::TrimSpace(r.Tool))},
                       {"sourceKind", std::string(strutil::TrimSpace(r.SourceKind))},
                       {"format", std::string(strutil::TrimSpace(r.Format))},
                       {"outputTarget", firstNonEmpty({r.OutputTarget, "stdout"})},
                       {"stdoutFormat", firstNonEmpty({r.StdoutFormat, r.Format})},
                       {"persistFormat", std::string(strutil::TrimSpace(r.PersistFormat))},
                       {"compactMode", std::string(strutil::TrimSpace(r.CompactMode))},
                       {"outputPathSet", !strutil::TrimSpace(r.OutputPath).empty() || r.OutputFileBytes > 0},
                       {"agentMode", r.AgentMode},
                       {"mutating", r.Mutating}};
  // Each ratio puts the earlier stage over the later one, so 4000 bytes in and 800 out give 5.0,
  // and a value below 1 means the output grew.
  Body ratios{{"mcpRawToStdout", ratio(r.MCPRawResponseBytes, r.StdoutBytes)},
              {"mcpRawToResponse", ratio(r.MCPRawResponseBytes, r.MCPResponseBytes)},
              {"mcpRawToOutputFile", ratio(r.MCPRawResponseBytes, r.OutputFileBytes)},
              {"mcpRawToFullResult", ratio(r.MCPRawResponseBytes, r.FullResultFileBytes)},
              {"payloadToStdout", ratio(r.PayloadBytes, r.StdoutBytes)},
              {"envelopeToStdout", ratio(r.EnvelopeBytes, r.StdoutBytes)},
              {"renderInputToStdout", ratio(r.RenderInputBytes, r.StdoutBytes)},
              {"artifactToStdout", ratio(r.ArtifactBytes, r.StdoutBytes)},
              {"jsonToMarkdown", ratio(jsonBytes, markdownBytes)},
              {"mcpRawToMarkdown", ratio(r.MCPRawResponseBytes, markdownBytes)},
              {"renderInputToMarkdown", ratio(r.RenderInputBytes, markdownBytes)}};
  Body output{{"success", r.Success},
              {"mcpCallCount", r.MCPCallCount},
              {"mcpRawResponseBytes", r.MCPRawResponseBytes},
              {"mcpGatewayDataBytes", r.MCPGatewayDataBytes},
              {"mcpResponseBytes", r.MCPResponseBytes},
              {"mcpRawDataBytes", r.MCPRawDataBytes},
              {"mcpPayloadBytes", r.MCPPayloadBytes},
              {"payloadBytes", r.PayloadBytes},
              {"envelopeBytes", r.EnvelopeBytes},
              {"minimizedBytes", r.MinimizedBytes},
              {"normalizedBytes", r.NormalizedBytes},
              {"renderInputBytes", r.RenderInputBytes},
              {"filteredBytes", r.FilteredBytes},
              {"finalPayloadBytes", r.FinalPayloadBytes},
              {"stdoutBytes", r.StdoutBytes},
              {"outputFileBytes", r.OutputFileBytes},
              {"markdownStdoutBytes", markdownBytes},
              {"jsonOutputFileBytes", jsonFileBytes},
              {"artifactBytes", r.ArtifactBytes},
              {"compacted", r.Compacted},
              {"fullResultFileBytes", r.FullResultFileBytes},
              {"ratios", std::move(ratios)},
              {"fullResultPathSet", !strutil::TrimSpace(r.FullResultPath).empty()}};
  // The Markdown details appear only when enabled, but markdownStdoutBytes above is present in
  // every body.
  if (md.Enabled) {
    output["markdownBytes"] = markdownBytes;
    output["markdown"] = Body{{"enabled", true},
                              {"profile", std::string(strutil::TrimSpace(md.Profile))},
                              {"profileSource", std::string(strutil::TrimSpace(md.ProfileSource))},
                              {"bytes", markdownBytes},
                              {"tableCount", md.TableCount},
                              {"nestedTableCount", md.NestedTableCount},
                              {"rowCount", md.RowCount},
                              {"rowsShown", md.RowsShown},
                              {"rowsTotal", md.RowsTotal},
                              {"columnsShown", md.ColumnsShown},
                              {"columnsTotal", md.ColumnsTotal},
                              {"omittedFields", md.OmittedFields},
                              {"lossy", md.Lossy},
                              {"artifactWritten", md.ArtifactWritten},
                              {"fallbackCount", md.FallbackCount},
                              {"truncated", md.Truncated}};
  }
  // Has to run before the next line, which moves output into the body and leaves nothing to add
  // to.
  addWorkflowStepMetrics(output, r.WorkflowSteps);
  body["output"] = std::move(output);
  addDimensions(body, r.Dimensions);
  copyTraceFields(body, r.Trace);
  // The message is derived from the code by the function passed here; the record's ErrorMessage is
  // not read in this builder.
  addErrorCode(body, r.ErrorCode, safeOutputMetricsErrorMessage);
  return body;
}

}  // namespace sellbox::telemetry_internal
