/*
 * Turns the result of a chat-analysis command into one telemetry event and posts it. The reporting
 * function derives the command's text and dotted path, takes a snapshot of the call counters,
 * stamps run and output figures on the event, and adds dimensions picked from the result JSON. The
 * small value readers decide what counts as present, whole or numeric; a value they cannot read
 * leaves its dimension out and raises no error. The outcome of the post itself is ignored.
 */
#include "app/chatanalysis/shared/metrics.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/chatanalysis/shared/executor.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/structured_render.hpp"
#include "app/frame/telemetry_run.hpp"
#include "cobracmd/command.hpp"
#include "strutil/utf8.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::app::chatanalysis {

namespace {

using ChatMetricsJSON = jsonstrict::Value;

// Gives a value only for finite whole numbers: 3.0 becomes 3, while 3.5, NaN and infinity give
// nothing. Whole numbers beyond the 64-bit range are clamped to its nearest end.
std::optional<std::int64_t> chatMetricsWholeDouble(double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // The limit is 2^63, one above the largest int64, which a double cannot hold exactly. Hence >=
  // here but < below, where -2^63 is itself a valid result. Without these checks the cast would be
  // undefined for such values.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

telemetry::ValueMap chatMetricsToValueMap(const ChatMetricsJSON& object) {
  telemetry::ValueMap out;
  for (const auto& [key, value] : object.items()) out[key] = telemetry::ValueFromJSON(value);
  return out;
}

}  // namespace

// Tests for presence, not truth: false and 0 both count as values, while null, empty containers
// and blank strings do not.
bool telemetryHasValue(const jsonstrict::Value* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_object()) return !value->empty();
  if (value->is_array()) return !value->empty();
  if (value->is_string()) return !strutil::TrimSpace(value->get_ref<const std::string&>()).empty();
  const std::string text = storedata::chatAnalysisString(*value);
  // A scalar whose text form is "<nil>" is treated as absent.
  return !text.empty() && text != "<nil>";
}

// Strings are never parsed, so "7" gives nothing even though telemetryHasValue accepts it.
std::optional<std::int64_t> telemetryInt(const jsonstrict::Value* value) {
  if (value == nullptr) return std::nullopt;
  // is_number_integer also holds for unsigned values, so these are kept out here and get their own
  // range check below.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const std::uint64_t u = value->get<std::uint64_t>();
    // An unsigned value above the int64 maximum would turn negative in the cast, so it is dropped.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_float()) return chatMetricsWholeDouble(value->get<double>());
  // A number kept as its literal text is tried as an integer first, which avoids the rounding of a
  // double for large values. "4.0" then falls through to the float path and still gives 4, while
  // "4.5" gives nothing.
  if (jsonstrict::IsNumberLiteral(*value)) {
    if (auto parsed = storedata::chatAnalysisInt64(*value)) return *parsed;
    if (auto f = storedata::chatFloat(*value)) return chatMetricsWholeDouble(*f);
  }
  return std::nullopt;
}

std::optional<double> telemetryFloat(const jsonstrict::Value* value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned comes first because the integer test below also accepts it, and reading a large
  // unsigned value as int64 would change its sign.
  if (value->is_number_unsigned()) return static_cast<double>(value->get<std::uint64_t>());
  if (value->is_number_integer()) return static_cast<double>(value->get<std::int64_t>());
  if (value->is_number_float()) return value->get<double>();
  if (jsonstrict::IsNumberLiteral(*value)) return storedata::chatFloat(*value);
  return std::nullopt;
}

// Prefers the full command path, then the bare name, then a fixed default, so neither field is
// ever empty. A lone "get-date" gives the text "sellbox get-date" and the path "get-date".
TelemetryCommand telemetryCommand(const cobracmd::Command* cmd) {
  std::string text;
  if (cmd != nullptr) {
    text = std::string(strutil::TrimSpace(cmd->CommandPath()));
    if (text.empty()) text = std::string(strutil::TrimSpace(cmd->Name()));
  }
  if (text.empty()) text = "workflow chat-analysis";
  if (!text.starts_with("sellbox")) text = "sellbox " + text;
  std::string path = text;
  // Drops the eight characters of "sellbox " with its space. A bare "sellbox" has no such prefix
  // and stays as the path.
  if (path.starts_with("sellbox ")) path = path.substr(8);
  path = std::string(strutil::TrimSpace(path));
  for (char& c : path) {
    if (c == ' ') c = '.';
  }
  return {std::move(text), std::move(path)};
}

bool telemetryCommandMutating(const cobracmd::Command* cmd, std::string_view dottedPath) {
  if (cmd != nullptr) {
    // A contract that is found decides alone, even when it says false for a path that ends in
    // .retry.
    if (ContractLookup lookup = staticCommandContractFor(cmd); lookup.found) return lookup.contract.Mutating;
  }
  const std::string path = std::string(strutil::TrimSpace(dottedPath));
  // The leading dot makes the suffix match a whole path segment: "chat-analysis.run" counts,
  // "chat-analysis.dry-run" does not. Save and delete count only directly under
  // reception-strategy.
  for (std::string_view suffix : {".run", ".retry", ".reception-strategy.save", ".reception-strategy.delete"}) {
    if (path.ends_with(suffix)) return true;
  }
  return false;
}

// Each setter writes its dimension only when the value can be read in the expected type, so a
// missing name means absent or unusable, not zero or false.
jsonstrict::Value telemetryDimensions(std::string_view dottedPath, const jsonstrict::Value& result) {
  ChatMetricsJSON dims = ChatMetricsJSON::object();
  auto member = [&](std::string_view key) { return jsonstrict::Member(result, key); };
  auto setText = [&](const char* name, std::string_view key) {
    if (std::string text = storedata::chatAnalysisIDString(member(key)); !text.empty()) dims[name] = std::move(text);
  };
  auto setInt = [&](const char* name, const ChatMetricsJSON* value) {
    if (auto n = telemetryInt(value)) dims[name] = *n;
  };
  // Only a real JSON boolean is taken; the string "true" is skipped. An explicit false is kept.
  auto setBool = [&](const char* name, std::string_view key) {
    if (const ChatMetricsJSON* v = member(key); v && v->is_boolean()) dims[name] = v->get<bool>();
  };

  dims["workflow"] = "chat-analysis";
  dims["command"] = std::string(dottedPath);
  setText("status", "status");
  setText("sceneType", "sceneType");
  // These counts keep the result's own key as the dimension name, so the mixed spelling must match
  // the result exactly.
  for (const char* key : {"totalAccounts", "totalFailedAccounts", "totalInputConversations", "totalConversations",
                          "totalConversationsWithMessages", "totalMessages", "totalFailedConversations",
                          "totalPendingConversations", "totalParts", "next_part", "part", "failed_part", "count"}) {
    setInt(key, member(key));
  }
  setBool("analysisReady", "analysis_ready");
  setBool("background", "background");
  setBool("allPending", "all_pending");
  setText("errorReason", "error_reason");
  // The status is repeated as a job status only when the result names a job file or a result file.
  if (telemetryHasValue(member("job_file")) || telemetryHasValue(member("result_file"))) {
    setText("jobStatus", "status");
  }
  if (auto ratio = telemetryFloat(member("failureRatio"))) dims["failureRatio"] = *ratio;
  if (const ChatMetricsJSON* status = member("manifest_status"); status && status->is_object()) {
    static constexpr std::pair<const char*, const char*> kManifest[] = {
        {"manifestTotalParts", "totalParts"},         {"manifestPendingParts", "pendingParts"},
        {"manifestSucceededParts", "succeededParts"}, {"manifestFailedParts", "failedParts"},
        {"manifestCompletedParts", "completedParts"},
    };
    // The manifest prefix keeps these apart from top-level counts such as totalParts.
    for (const auto& [name, key] : kManifest) setInt(name, jsonstrict::Member(*status, key));
  }
  static constexpr std::pair<const char*, const char*> kPresence[] = {
      {"hasOutputFile", "output_file"},
      {"hasCompactFile", "compact_file"},
      {"hasResumeManifest", "resume_manifest"},
      {"hasDebugFile", "debug_file"},
      {"hasFailureSummaryFile", "failure_summary_file"},
      {"hasSummaryFile", "summary_file"},
      {"hasMergeCommand", "merge_command"},
      {"hasNextCommand", "next_command"},
      {"hasRawResultOutput", "rawResultOutput"},
      {"hasStrategyId", "strategyId"},
      {"hasResultSummary", "result_summary"},
      {"hasFailureSummary", "failure_summary"},
      {"hasChatSOPDataFile", "chat_sop_data_file"},
      {"hasManagerReviewFile", "manager_review_file"},
      {"hasConversationAnalysis", "conversation_analysis"},
      {"hasJobFile", "job_file"},
      {"hasLogFile", "log_file"},
      {"hasResultFile", "result_file"},
      {"hasNextCommandArgs", "next_command_args"},
      {"hasPollCommandArgs", "poll_command_args"},
  };
  // Only the fact that a value exists is sent, not the path or text itself. Absent entries are
  // left out and not written as false.
  for (const auto& [name, key] : kPresence) {
    if (telemetryHasValue(member(key))) dims[name] = true;
  }
  setBool("dryRun", "dryRun");
  setBool("partial", "partial");
  // An empty or missing list adds no count, so zero is never reported here.
  if (const auto n = storedata::chatAnalysisStringSlice(member("partFiles")).size(); n > 0) {
    dims["partFileCount"] = static_cast<std::int64_t>(n);
  }
  if (const auto n = storedata::chatAnalysisStringSlice(member("expectedMessageFiles")).size(); n > 0) {
    dims["expectedMessageFileCount"] = static_cast<std::int64_t>(n);
  }
  if (const ChatMetricsJSON* parts = member("parts"); parts && parts->is_array()) {
    std::int64_t total = 0;
    std::int64_t completed = 0;
    std::int64_t pending = 0;
    for (const ChatMetricsJSON& part : *parts) {
      // Entries that are not objects are left out of the total as well.
      if (!part.is_object()) continue;
      ++total;
      const std::string status = storedata::chatAnalysisIDString(jsonstrict::Member(part, "status"));
      if (status == "success" || status == "partial_success") ++completed;
      // A part without a status counts as pending. Other statuses, such as "failed", raise only
      // the total, so completed and pending need not add up to it.
      if (status == "pending" || status.empty()) ++pending;
    }
    if (total > 0) {
      dims["manifestPartCount"] = total;
      dims["manifestCompletedPartCount"] = completed;
      dims["manifestPendingPartCount"] = pending;
    }
  }
  return dims;
}

void reportChatAnalysisWorkflowMetrics(cobracmd::Command* cmd, const jsonstrict::Value& result,
                                       const WorkflowMetrics* metrics,
                                       const EnvelopeOutputStats& stats) {
  if (cmd == nullptr) return;
  // Most runs cannot send an event: skip the measuring then.
  if (!telemetry::Enabled()) return;
  const TelemetryCommand command = telemetryCommand(cmd);
  // One snapshot feeds both the call totals and the step list, so the two agree even if the
  // counters move on meanwhile. Null metrics give an empty snapshot.
  const WorkflowMetrics::Snapshot counts =
      metrics != nullptr ? metrics->snapshot() : WorkflowMetrics::Snapshot{};

  telemetry::OutputMetrics m;
  m.EventType = "sellbox.workflow.chat_analysis_metrics";
  m.EventName = "ChatAnalysisWorkflowMetrics";
  m.Schema = "sellbox.workflow.chat_analysis_metrics.v1";
  m.Product = "workflow";
  m.SourceKind = "workflow";
  m.Success = true;
  m.Command = command.text;
  m.CommandPath = command.path;
  // Strips the nine characters of "workflow.", so "workflow.chat-analysis.retry" reports the tool
  // "chat-analysis.retry". Other paths are used whole.
  m.Tool = command.path.starts_with("workflow.") ? command.path.substr(9) : command.path;
  m.Mutating = telemetryCommandMutating(cmd, command.path);
  stampTelemetryRun(m);
  stampWorkflowCallTotals(m, counts, result);

  applyEnvelopeOutputStats(m, stats);

  m.WorkflowSteps.reserve(counts.steps.size());
  for (const WorkflowStep& step : counts.steps) {
    m.WorkflowSteps.push_back({{"commandPath", step.commandPath},
                               {"product", step.product},
                               {"tool", step.tool},
                               {"rawResponseBytes", step.rawResponseBytes},
                               {"responseBytes", step.responseBytes},
                               {"payloadBytes", step.payloadBytes}});
  }
  m.Dimensions = chatMetricsToValueMap(telemetryDimensions(command.path, result));
  (void)telemetry::ReportOutputMetrics(ctx::Context::Background(), {telemetry::WithBypassCircuit()}, m);
}

}  // namespace sellbox::app::chatanalysis
