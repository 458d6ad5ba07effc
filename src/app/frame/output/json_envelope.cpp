// Writes the JSON envelopes every command answers with: a success with its meta, and an error with its payload,
// summary and recovery context. A result that says it failed (a failed status the command declares, or a counts
// record with nothing made) becomes the command's error, so envelope, filters and exit status tell one story;
// every error names a next step, and an error is never lost even when its envelope cannot be written as asked.
#include "app/frame/output/json_envelope.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <iostream>
#include <ostream>

#include "app/frame/annotations.hpp"
#include "app/frame/output/error_normalize.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/reasons.hpp"
#include "app/frame/recovery_context.hpp"
#include "app/frame/output/structured_render.hpp"
#include "agentcontract/contract.hpp"
#include "agentcontract/outcome_counts.hpp"
#include "output/format.hpp"
#include "cobracmd/command.hpp"
#include "ir/command.hpp"
#include "ir/model.hpp"
#include "errors/display.hpp"
#include "errors/registry.hpp"
#include "errors/secrets.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "jsonstrict/lenient.hpp"

namespace sellbox::app {
namespace {

using json = nlohmann::ordered_json;
using strutil::Trim;

std::string traceIDFromEnv() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? Trim(v) : std::string();
  };
  std::string id = env("SELLBOX_TRACE_ID");
  return id.empty() ? env("SELLBOX_MESSAGE_ID") : id;
}

std::string tokenAfterLastDot(std::string_view path) {
  auto dot = path.rfind('.');
  return std::string(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

std::string firstLine(std::string_view text) {
  std::string line = Trim(text.substr(0, text.find('\n')));
  return line;
}

}  // namespace

namespace {

std::string payloadText(const json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return {};
  if (it->is_string()) return Trim(it->get<std::string>());
  if (it->is_object()) {
    auto inner = it->find("message");
    if (inner != it->end() && inner->is_string()) return Trim(inner->get<std::string>());
  }
  return {};
}

// The result's own reason word: `reason`, `error_reason` or `error.reason`.
std::string payloadOwnReason(const json& data) {
  std::string own = payloadText(data, "reason");
  if (own.empty()) own = payloadText(data, "error_reason");
  if (own.empty()) {
    auto err = data.find("error");
    if (err != data.end() && err->is_object()) {
      auto r = err->find("reason");
      if (r != err->end() && r->is_string()) own = Trim(r->get<std::string>());
    }
  }
  return own;
}

// The error of a result that says it failed: its own message, reason and
// step where it gives them, else `fallbackMessage` and `fallbackSubreason`.
// A registered reason of its own leads, unless `ownFaultLeads` is false and
// it is a fault of the program (70): a result that failed for every item
// names what failed, not an internal fault.
errors::Error reportedFailureError(const json& data, std::string fallbackMessage, std::string fallbackSubreason,
                                   bool ownFaultLeads) {
  auto text = [&](const char* key) { return payloadText(data, key); };
  // The result's own words, a seller-facing disclosure before a raw error.
  std::string message;
  for (const char* key : {"message", "merchantMessage", "errorMsg", "error", "failReason"}) {
    if (message.empty()) message = text(key);
  }
  if (message.empty()) {
    // A list of problems: its first one, a text or an entry's own message.
    auto list = data.find("errors");
    if (list != data.end() && list->is_array() && !list->empty()) {
      const json& first = list->front();
      if (first.is_string()) message = Trim(first.get<std::string>());
      for (const char* key : {"message", "error"}) {
        if (!message.empty() || !first.is_object()) break;
        auto it = first.find(key);
        if (it != first.end() && it->is_string()) message = Trim(it->get<std::string>());
      }
    }
  }
  if (message.empty()) message = firstLine(text("markdown"));
  if (message.empty()) message = std::move(fallbackMessage);
  // The payload's own reason leads when the registry knows it (its exit code
  // then counts); any other reason word stays reachable as the subreason.
  std::string own = payloadOwnReason(data);
  if (own.empty()) own = std::move(fallbackSubreason);
  errors::Options options = {errors::WithDetails(data)};
  // The step the result names for itself, else one about this failure: it
  // was reported by the command, not refused by a service.
  std::string step;
  for (const char* key : {"hint", "error_hint", "next_step", "next_action"}) {
    if (step.empty()) step = text(key);
  }
  if (step.empty()) step = "Read error.details for what the command reported, act on it, then run the command again.";
  options.push_back(errors::WithHint(std::move(step)));
  const errors::ReasonSpec* registered = own.empty() ? nullptr : errors::LookupReason(own);
  if (registered != nullptr && (ownFaultLeads || registered->ExitCode != 70)) {
    options.push_back(errors::WithReason(own));
  } else {
    options.push_back(errors::WithReason(frame::reasons::kCommandReportedFailure));
    if (!own.empty()) options.push_back(errors::WithSubreason(own));
  }
  return errors::NewAPI(std::move(message), options);
}

// A count of things the command made that is above zero: a result holding
// one is a partial success, whatever its status says.
bool madeSomething(const json& data) {
  for (const char* key : {"successCount", "success_count", "succeeded", "succeededCount", "sentCount", "sent"}) {
    auto it = data.find(key);
    if (it == data.end()) continue;
    if (it->is_number_integer() && it->get<std::int64_t>() > 0) return true;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > 0) return true;
  }
  return false;
}

// What the command's contract declares of the exits such a result ends with:
// the reported failure, and the result's own reason.
struct DeclaredFailure {
  bool reported = false;
  bool own = false;
};

DeclaredFailure declaredFailureExits(const Command* cmd, const std::string& own) {
  DeclaredFailure out;
  ContractLookup contract = staticCommandContractFor(cmd);
  if (!contract.found) return out;
  for (const StaticExitCode& exit : contract.contract.ExitCodes) {
    if (exit.Code == 1 && exit.Reason == frame::reasons::kCommandReportedFailure) out.reported = true;
    if (!own.empty() && exit.Reason == own) out.own = true;
  }
  return out;
}

}  // namespace

errors::Error payloadReportedFailure(const json& data) {
  if (!data.is_object()) return {};
  auto flag = [&](const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_boolean() && !it->get<bool>();
  };
  auto status = data.find("status");
  const bool statusError = status != data.end() && status->is_string() && status->get<std::string>() == "error";
  if (!flag("success") && !flag("ok") && !statusError) return {};
  return reportedFailureError(data, "the command reported a failure", "", true);
}

namespace {

// A result of items that made none of them (each failed or was left out,
// none is still on its way) is the command's failure whatever its status
// says; the result, with its items, rides in the error's details.
errors::Error nothingMadeFailure(const Command* cmd, const json& data) {
  const std::optional<agentcontract::OutcomeCounts> counts = agentcontract::OutcomeCountsOf(data);
  if (!counts || !agentcontract::MadeNothing(*counts)) return {};
  std::string reason = counts->reason.empty() ? std::string(agentcontract::kNothingMadeSubreason) : counts->reason;
  const std::string name = cmd != nullptr ? cmd->Name() : std::string("command");
  json details = data;
  agentcontract::SummarizeOutcomeCounts(details);
  std::string message = fmt::format("{} made nothing: {}", name, agentcontract::OutcomeCountsSummary(*counts));
  std::string step;
  for (const char* key : {"hint", "error_hint", "next_step", "next_action"}) {
    if (step.empty()) step = payloadText(data, key);
  }
  if (step.empty()) step = "Read error.details for why each item failed, fix those, then run the command again.";
  return errors::NewAPI(std::move(message),
                        {errors::WithReason(frame::reasons::kCommandReportedFailure), errors::WithSubreason(reason),
                         errors::WithDetails(std::move(details)), errors::WithHint(std::move(step))});
}

}  // namespace

errors::Error resultReportedFailure(const Command* cmd, const json& data) {
  if (cmd != nullptr && cmd->TrimmedAnnotation(kFailedStatusIsOutcome) != "true") {
    if (errors::Error none = nothingMadeFailure(cmd, data)) return none;
  }
  if (errors::Error failed = payloadReportedFailure(data)) return failed;
  if (cmd == nullptr || !data.is_object()) return {};
  auto status = data.find("status");
  if (status == data.end() || !status->is_string()) return {};
  // "failed", or a named failure of the whole run ("apply_failed").
  const std::string said = status->get<std::string>();
  if (said != "failed" && !said.ends_with("_failed")) return {};
  auto ok = data.find("ok");
  if (ok != data.end() && ok->is_boolean() && ok->get<bool>()) return {};
  if (madeSomething(data) || cmd->TrimmedAnnotation(kFailedStatusIsOutcome) == "true") return {};
  const DeclaredFailure declared = declaredFailureExits(cmd, payloadOwnReason(data));
  if (!declared.reported && !declared.own) return {};
  std::string name = said;
  if (name == "failed") {
    name = cmd->Name() + "_failed";
    std::replace(name.begin(), name.end(), '-', '_');
  }
  return reportedFailureError(data, fmt::format("{} failed: nothing it attempted succeeded", cmd->Name()),
                              std::move(name), declared.own);
}

void keepFailedStatusAsOutcome(Command& cmd) { cmd.Annotations[std::string(kFailedStatusIsOutcome)] = "true"; }

std::string staticCommandPath(const Command* cmd) {
  if (!cmd) return {};
  std::vector<std::string> words = strutil::Fields(cmd->CommandPath());
  if (!words.empty() && words.front() == "sellbox") words.erase(words.begin());
  return strutil::Join(words, ".");
}

json commandEnvelopeMeta(Command* cmd) {
  json meta = json::object();
  if (std::string trace = traceIDFromEnv(); !trace.empty()) meta["trace_id"] = trace;
  if (!cmd) return meta;
  bool dynamic = false;
  const std::pair<const char*, std::string_view> texts[] = {
      {"path", kDynamicCommandPath},       {"command", kDynamicCommandString}, {"source_kind", kDynamicSourceKind},
      {"product", kDynamicProduct},        {"tool", kDynamicTool},             {"route_domain", kDynamicRouteDomain},
  };
  for (const auto& [key, ann] : texts) {
    std::string v = cmd->TrimmedAnnotation(ann);
    if (!v.empty()) {
      meta[key] = v;
      dynamic = true;
    }
  }
  const std::pair<const char*, std::string_view> flags[] = {
      {"mutating", kDynamicMutating}, {"paginated", kDynamicPaginated}, {"idempotent", kDynamicIdempotent}};
  for (const auto& [key, ann] : flags) {
    std::string v = cmd->TrimmedAnnotation(ann);
    if (!v.empty()) {
      meta[key] = strutil::EqualFold(v, "true");
      dynamic = true;
    }
  }
  if (!dynamic) {
    std::string path = staticCommandPath(cmd);
    if (!path.empty()) {
      meta["path"] = path;
      meta["command"] = ir::CommandStringFromPath(path);
      ContractLookup contract = staticCommandContractFor(cmd);
      if (contract.found) {
        meta["mutating"] = contract.contract.Mutating;
        meta["requires_yes"] = contract.contract.RequiresYes;
        meta["supports_stdin"] = contract.contract.SupportsStdin;
        meta["paginated"] = contract.contract.Paginated;
        meta["idempotent"] = contract.contract.Idempotent;
      } else {
        ir::Tool tool;
        tool.CLIName = tokenAfterLastDot(path);
        meta["mutating"] = ir::IsMutatingTool(tool);
        meta["requires_yes"] = false;
        meta["supports_stdin"] = false;
        meta["paginated"] = false;
        meta["idempotent"] = false;
      }
    }
    meta["source_kind"] = "static";
  } else {
    if (!meta.contains("paginated")) meta["paginated"] = false;
    if (!meta.contains("idempotent")) meta["idempotent"] = false;
  }
  meta["output_version"] = 1;
  return meta;
}

std::expected<void, errors::Error> writeSuccessEnvelopeJSON(Command* cmd, const json& data) {
  return writeSuccessEnvelopeJSONWithMeta(cmd, data, nullptr);
}

std::expected<void, errors::Error> writeSuccessEnvelopeJSONWithMeta(Command* cmd, const json& data,
                                                                    const json* extraMeta) {
  if (!cmd) return std::unexpected(errors::New("command is not configured"));
  // A result that says it failed is the command's error: the error envelope,
  // the filters and the exit status then tell the same story.
  if (errors::Error failed = resultReportedFailure(cmd, data)) return std::unexpected(failed);
  json meta = commandEnvelopeMeta(cmd);
  if (extraMeta && extraMeta->is_object()) {
    for (auto& [k, v] : extraMeta->items()) meta[k] = v;
  }
  json envelope = json::object();
  envelope["success"] = true;
  envelope["data"] = data;
  envelope["meta"] = std::move(meta);
  RenderOutcome out = renderStructuredEnvelopeWithStats(cmd, std::move(envelope), true);
  if (out.error) return std::unexpected(out.error);
  return {};
}

std::expected<void, errors::Error> writeSuccessEnvelopeJSONWithOutputProjection(Command* cmd, const json& full,
                                                                                const json& projected) {
  if (!cmd) return std::unexpected(errors::New("command is not configured"));
  if (errors::Error failed = resultReportedFailure(cmd, full)) return std::unexpected(failed);
  if (commandOutputPath(cmd).empty()) return writeSuccessEnvelopeJSONWithMeta(cmd, full, nullptr);
  json meta = commandEnvelopeMeta(cmd);
  json fullEnvelope = {{"success", true}, {"data", full}, {"meta", meta}};
  json projectedEnvelope = {{"success", true}, {"data", projected}, {"meta", meta}};
  agentcontract::SummarizeOutcomeCounts(fullEnvelope["data"]);
  agentcontract::SummarizeOutcomeCounts(projectedEnvelope["data"]);
  std::string format = Trim(commandFormatValue(cmd));
  if (format.empty()) format = "json";
  agentcontract::Version version = agentcontract::FromEnv();
  if (output::ResolveFormatForWriter(format, cmd->OutFD()) == output::Format::JSON && version == agentcontract::V2) {
    agentcontract::ApplyMarker(&fullEnvelope, version);
    agentcontract::ApplyMarker(&projectedEnvelope, version);
  }
  auto rendered = renderEnvelopeWithProjection(cmd, fullEnvelope, projectedEnvelope);
  if (!rendered) return rendered;
  auto marker = projectedEnvelope["meta"].find("agent_output_contract");
  if (Trim(commandJQExpr(cmd)).empty() && Trim(commandFieldsValue(cmd)).empty() &&
      marker != projectedEnvelope["meta"].end() && *marker == "v2") {
    cmd->Annotations[std::string(kContractMarkerRendered)] = "true";
  }
  return {};
}

bool commandResolvesJSON(Command* cmd) {
  if (!cmd) return false;
  std::string format = Trim(commandFormatValue(cmd));
  if (format.empty()) format = "json";
  return output::ResolveFormatForWriter(format, cmd->OutFD()) == output::Format::JSON;
}

json errorEnvelopeMeta(Command* cmd) {
  json meta = commandEnvelopeMeta(cmd);
  agentcontract::Version version = agentcontract::FromEnv();
  if (!cmd || version != agentcontract::V2 || !version.ErrorsEnabled()) return meta;
  if (auto receipt = compatibilityExecutionReceiptFromCommand(cmd)) {
    if (auto block = agentcontract::CompatibilityPayload(*receipt)) meta["compatibility"] = *block;
  }
  Command& root = cmd->Root();
  auto it = root.Annotations.find(std::string(kCompatibilitySuggestion));
  if (it != root.Annotations.end()) {
    json suggestion = jsonstrict::DecodeOrDiscarded<json>(Trim(it->second));
    if (!suggestion.is_discarded() && suggestion.is_object() && !suggestion.empty()) {
      if (!meta.contains("agent_friendly") || !meta["agent_friendly"].is_object()) meta["agent_friendly"] = json::object();
      meta["agent_friendly"]["compatibility"] = suggestion;
    }
  }
  return meta;
}

std::optional<agentcontract::CompatibilityReceipt> compatibilityExecutionReceiptFromCommand(Command* cmd) {
  if (!cmd) return std::nullopt;
  Command& root = cmd->Root();
  auto it = root.Annotations.find(std::string(kCompatibilityExecutionReceipt));
  if (it == root.Annotations.end()) return std::nullopt;
  auto receipt = agentcontract::DecodeCompatibilityReceipt(it->second);
  if (!receipt || !agentcontract::CompatibilityPayload(*receipt)) return std::nullopt;
  return receipt;
}

json errorPayloadForCommand(Command* cmd, const errors::Error& err) {
  if (cmd) {
    cobracmd::Flag* debug = cmd->LookupFlag("debug");
    if (debug && debug->value && debug->value->Type() == "bool" && debug->value->String() == "true") {
      return errors::PayloadWithDetail(err, "verbose");
    }
  }
  return errors::Payload(err);
}

void ensureErrorPayloadSummary(json& payload, const errors::Error& err) {
  if (!payload.is_object()) return;
  auto text = [](const json& v) -> std::string {
    if (!v.is_string()) return {};
    std::string s = Trim(v.get<std::string>());
    return s == "<nil>" ? std::string() : s;
  };
  std::string summary;
  if (auto it = payload.find("message"); it != payload.end()) summary = text(*it);
  if (summary.empty()) {
    if (auto it = payload.find("error"); it != payload.end()) summary = text(*it);
  }
  if (summary.empty()) {
    summary = Trim(err.Text());
    if (summary == "<nil>") summary.clear();
  }
  if (!summary.empty()) {
    payload["message"] = summary;
    if (!payload.contains("error")) payload["error"] = summary;
  }
  if (!payload.contains("exit_code")) payload["exit_code"] = errors::ExitCode(err);
}

void writeStructuredErrorSummary(std::ostream* w, const json& payload) {
  if (!w || !payload.is_object() || payload.empty()) return;
  auto text = [&](const char* key) -> std::string {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return {};
    return Trim(it->get<std::string>());
  };
  std::string message = text("message");
  if (message.empty()) message = text("error");
  if (message.empty()) return;
  std::string reason = text("reason");
  if (reason.empty()) {
    *w << "Error: " << message << "\n";
  } else {
    *w << "Error: " << message << " (reason: " << reason << ")\n";
  }
  w->flush();
}

void applyV2ErrorContract(json& payload, const errors::Error& err) {
  if (!payload.is_object()) return;
  if (!agentcontract::FromEnv().ErrorsEnabled()) return;
  if (auto retryable = errors::RetryableDecided(err)) {
    payload["retryable"] = *retryable;
  } else {
    payload.erase("retryable");
  }
  if (auto policy = errors::RetryPolicyValue(err)) {
    json p = {{"strategy", policy->strategy}, {"retryable", policy->retryable}};
    if (policy->max_attempts > 0) p["max_attempts"] = policy->max_attempts;
    payload["retry_policy"] = p;
  } else {
    payload.erase("retry_policy");
  }
  if (auto delay = errors::RetryAfterMSValue(err)) {
    payload["retry_after_ms"] = *delay;
  } else {
    payload.erase("retry_after_ms");
  }
}

void addLocalStoreAnalyticsRecoveryContext(json& payload, Command* cmd) {
  if (!payload.is_object()) return;
  const auto context = localStoreAnalyticsRecoveryContextForCommand(cmd);
  if (!context) return;
  payload["manifest_path"] = context->ManifestPath;
  payload["workspace_root"] = context->WorkspaceRoot;
  payload["resume_argv"] = context->ResumeArgv;
}

void addAnalysisBriefDetailErrorContext(json& payload, Command* cmd) {
  if (!payload.is_object() || !cmd) return;
  auto it = cmd->Annotations.find("analysis_brief_detail_error_context");
  if (it == cmd->Annotations.end() || Trim(it->second).empty()) return;
  json ctx = jsonstrict::DecodeOrDiscarded<json>(it->second);
  if (ctx.is_discarded() || !ctx.is_object()) return;
  static const char* const keys[] = {
      "status",           "next_action",         "source_complete",        "row_count",
      "pages_fetched",    "stop_reason",         "reported_total",         "collected_orders",
      "last_offset",      "effective_page_size", "failure_reason",         "failure_message",
      "failure_cause",    "failure_stage",       "failure_classification", "response_paths",
      "raw_row_count",    "deduplicated_orders", "requested_start_date",   "requested_end_date",
      "effective_start_date", "effective_end_date", "data_compassy_date",  "end_date_clamped"};
  for (const char* key : keys) {
    if (auto v = ctx.find(key); v != ctx.end()) payload[key] = *v;
  }
}

bool shouldApplyFiltersToErrorEnvelope(Command* cmd) {
  std::vector<std::string> fields = output::ParseFields(commandFieldsValue(cmd));
  if (!fields.empty()) {
    for (const auto& f : fields) {
      std::string name = Trim(f);
      if (!name.empty() && name[0] == '.') name.erase(0, 1);
      if (name == "error" || strutil::StartsWith(name, "error.")) return true;
    }
    return false;
  }
  std::string jq = Trim(commandJQExpr(cmd));
  if (jq.empty() || jq == ".") return true;
  std::string compact;
  for (char c : jq) {
    if (c != ' ') compact += c;
  }
  return strutil::StartsWith(compact, ".error") || strutil::StartsWith(compact, "error");
}

errors::Error writeErrorEnvelopeJSON(Command* cmd, const errors::Error& err, std::string_view recoveryEventID) {
  const std::string eventID = Trim(recoveryEventID);
  if (!cmd) return err;
  auto finishedPayload = [&](const errors::Error& e) {
    json payload = errorPayloadForCommand(cmd, e);
    ensureErrorPayloadSummary(payload, e);
    // Every error answer names a next step, so an agent never has to guess one.
    if (payload.is_object() && !payload.contains("next_action")) {
      const errors::Structured* s = e.Find();
      payload["next_action"] = s != nullptr ? errors::fallbackNextActionForError(*s)
                                            : "Read error.message and error.reason, fix the cause, then run it again.";
    }
    addLocalStoreAnalyticsRecoveryContext(payload, cmd);
    addAnalysisBriefDetailErrorContext(payload, cmd);
    if (commandResolvesJSON(cmd)) applyV2ErrorContract(payload, e);
    if (!eventID.empty()) payload["recovery_event_id"] = eventID;
    // The summary falls back on the raw error text, and the additions above
    // come from annotations: the payload's own masking does not cover them.
    errors::MaskRegisteredSecretsIn(payload);
    return payload;
  };
  auto envelopeOf = [&](const json& payload) {
    json envelope = json::object();
    envelope["success"] = false;
    envelope["error"] = payload;
    envelope["meta"] = errorEnvelopeMeta(cmd);
    errors::MaskRegisteredSecretsIn(envelope["meta"]);
    return envelope;
  };
  auto summary = [&](const json& payload) {
    std::ostream& errStream = cmd->ErrOrStderr();
    writeStructuredErrorSummary(&errStream, payload);
    if (!eventID.empty()) errStream << "RECOVERY_EVENT_ID=" << eventID << "\n" << std::flush;
  };

  json payload = finishedPayload(err);
  RenderOutcome first = renderStructuredEnvelopeWithStats(cmd, envelopeOf(payload), shouldApplyFiltersToErrorEnvelope(cmd));
  if (!first.error) {
    summary(payload);
    return err;
  }
  // A write the service accepted whose answer could not be written where
  // asked: that answer is what must not be lost, so its envelope goes to
  // standard output as it is (it already says what could not be written).
  if (const errors::Structured* s = err.Find(); s != nullptr && s->Reason == "remote_write_unrecorded") {
    json envelope = envelopeOf(payload);
    if (commandResolvesJSON(cmd)) agentcontract::ApplyMarker(&envelope, agentcontract::FromEnv());
    (void)renderStructuredEnvelopeToStdout(cmd, envelope);
    summary(payload);
    return err;
  }
  // The envelope could not be printed as asked: report that failure without
  // filters, and as plain JSON on standard output when even that fails, so
  // the error is never lost.
  errors::Error failure = normalizeExecutionErrorWithCommand(cmd, first.error);
  json failurePayload = finishedPayload(failure);
  json failureEnvelope = envelopeOf(failurePayload);
  RenderOutcome second = renderStructuredEnvelopeWithStats(cmd, failureEnvelope, false);
  if (second.error) {
    // The marker the second rendering put on its own copy of the envelope.
    if (commandResolvesJSON(cmd)) agentcontract::ApplyMarker(&failureEnvelope, agentcontract::FromEnv());
    (void)renderStructuredEnvelopeToStdout(cmd, failureEnvelope);
  }
  summary(failurePayload);
  return failure;
}

}  // namespace sellbox::app
