/*
 * Builds the telemetry record for one finished run and hands it to the telemetry library. The
 * usual path derives a phase from the error, gathers the command's path, arguments, backend and
 * format, stamps times and outcome, adds the contract dimensions and sends. A separate entry
 * serves a panic during start-up, when there is no command to ask. Both entries stop early when
 * telemetry is disabled, and neither returns a result, so callers learn nothing about delivery.
 */
#include "app/command_telemetry.hpp"

#include "app/frame/args_annotations.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/telemetry_run.hpp"
#include "app/reasons.hpp"
#include "app/root.hpp"
#include "agentcontract/contract.hpp"
#include "cobracmd/command.hpp"
#include "config/config.hpp"
#include "errors/display.hpp"
#include "strutil/strutil.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::app {
namespace {

// What every record carries after its command's own fields: the build, the
// gateway and trace, the run's times and its outcome.
void stampRun(telemetry::CommandResult& record, TimePoint start, TimePoint end, int exitCode,
              const errors::Error& err) {
  stampTelemetryRun(record);
  record.StartedAt = start;
  record.EndedAt = end;
  record.ExitCode = exitCode;
  record.Err = err;
}

// The report's result is dropped on purpose, so a failed delivery does not reach the caller. The
// background context keeps the report independent of the command's own context, which may already
// be cancelled when the run ends.
void send(telemetry::CommandResult record) {
  (void)telemetry::ReportCommandResult(ctx::Context::Background(), {telemetry::WithBypassCircuit()}, record);
}

}  // namespace

// The most specific source wins: the error's own Phase, then its Reason, then its Category. An
// error without structured details ends as "internal", and no error at all gives "complete".
std::string commandTelemetryPhase(const errors::Error& err) {
  if (!err) return "complete";
  if (const errors::Structured* s = err.Find()) {
    if (!s->Phase.empty()) return s->Phase;
    // The reason is tried before the category because it can say more. An Internal error whose
    // reason is kJqParseError is reported as "output", a phase that no category maps to. The table
    // is built once, on the first structured error that has no Phase of its own.
    static const std::pair<const char*, std::vector<std::string_view>> kByReason[] = {
        {"internal", {"panic", reasons::kCliPanic}},
        {"mcp_call",
         {reasons::kRpcError, reasons::kGatewayError, reasons::kBusinessError, reasons::kGatewayTimeout, reasons::kTransportError, reasons::kUpstreamTimeout,
          reasons::kEmptyToolResult, reasons::kGatewayHttpError, reasons::kGatewayUnreachable, reasons::kGatewayTransportError}},
        {"auth",
         {reasons::kAuthExpired, reasons::kAuthForbidden, reasons::kAuthNotFound, reasons::kNotAuthenticated, reasons::kMissingAuthToken,
          reasons::kAuthStateInvalid, reasons::kMissingAuthConfig, reasons::kGatewayAuthRejected, reasons::kAuthStorageCorrupted,
          reasons::kMissingLoginProvider, reasons::kAuthStorageUnavailable, reasons::kMissingRefreshProvider,
          reasons::kAuthStorageAccessDenied}},
        {"discovery",
         {reasons::kMissingEndpoint, "provider_unhealthy", reasons::kCatalogLoadFailed, "provider_start_failed",
          "provider_auth_mismatch", "provider_port_conflict", reasons::kProviderBinaryMissing}},
        {"output", {reasons::kJqEvalError, reasons::kJqParseError}},
    };
    for (const auto& [phase, reasons] : kByReason) {
      for (std::string_view r : reasons) {
        if (s->Reason == r) return phase;
      }
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators will point
    // here when a category is added. Until it is handled, such a value falls through to
    // "internal".
    switch (s->Category) {
      case errors::Category::API: return "mcp_call";
      case errors::Category::Auth: return "auth";
      case errors::Category::Validation: return "validation";
      case errors::Category::Discovery: return "discovery";
      case errors::Category::Internal: return "internal";
    }
  }
  return "internal";
}

// The resolver decides first, with the flag, the environment and the configuration folder as
// input. Only when it fails or yields a blank kind do the raw values count, in the order flag,
// SELLBOX_BACKEND, default. A flag value the resolver cannot settle is therefore still reported as
// typed, minus outer spaces.
std::string commandBackendValue(cobracmd::Command* cmd, const std::string& configDir) {
  std::string flag;
  if (cmd) {
    // The lookup gives null when the command has no such flag, and a blank value is treated as if
    // the flag were not given.
    if (cobracmd::Flag* f = cmd->LookupFlag("backend")) {
      std::string v = strutil::Trim(f->value->String());
      if (!v.empty()) flag = v;
    }
  }
  config::BackendResolver resolver{flag, config::ProcessEnv(), configDir};
  if (auto choice = resolver.Resolve(); choice && !strutil::TrimView(choice->Kind).empty()) return choice->Kind;
  if (!flag.empty()) return flag;
  if (std::string env = strutil::EnvTrimmed("SELLBOX_BACKEND"); !env.empty()) return env;
  return "kestrel-gateway";
}

telemetry::ValueMap commandContractTelemetryDimensions(cobracmd::Command* cmd, const errors::Error& err) {
  const agentcontract::Version version = agentcontract::FromEnv();
  telemetry::ValueMap dims;
  // Any version value other than 2 is reported as "v1".
  dims["agent_output_contract"] = std::string(version.value == 2 ? "v2" : "v1");
  dims["v2_errors_enabled"] = version.ErrorsEnabled();
  dims["v2_execution_enabled"] = version.ExecutionEnabled();
  // This records whether the error states its retryability at all, not whether a retry is advised.
  dims["retryable_known"] = errors::RetryableValue(err).set;
  dims["retry_policy_present"] = errors::RetryPolicyValue(err).has_value();
  const errors::Structured* s = err ? err.Find() : nullptr;
  // Both conditions must hold: a validation error raised by another layer is not counted as
  // rejected before the run.
  dims["preflight_rejected"] = s != nullptr && s->Layer == "cli" && s->Phase == "validation";
  // The marker dimension has three outcomes. It is false outside version 2 or when the command was
  // not asked for JSON, and true when the rendering left its annotation on the command. A version
  // 2 JSON run without that annotation, or a call without a command, leaves the key out, so
  // readers must allow for its absence.
  if (version.value != 2) {
    dims["contract_marker_emitted"] = false;
  } else if (cmd) {
    if (!commandRequestsJSON(cmd)) {
      dims["contract_marker_emitted"] = false;
    } else if (cmd->Annotation("sellbox.contract_marker_rendered") == "true") {
      dims["contract_marker_emitted"] = true;
    }
  }
  return dims;
}

void reportCommandTelemetry(cobracmd::Command* cmd, const std::string& configDir, TimePoint start, TimePoint end,
                            int exitCode, const errors::Error& err) {
  reportCommandTelemetryWithPhase(cmd, configDir, start, end, exitCode, err, commandTelemetryPhase(err));
}

// The phase is taken as given and not checked against err, which lets a caller name a phase that
// the error alone would not yield.
void reportCommandTelemetryWithPhase(cobracmd::Command* cmd, const std::string& configDir, TimePoint start,
                                     TimePoint end, int exitCode, const errors::Error& err, std::string_view phase) {
  if (!cmd) return;
  // Most runs have no gateway token or switch telemetry off: skip gathering.
  if (!telemetry::Enabled()) return;
  telemetry::CommandResult record;
  record.Command = cmd->CommandPath();
  record.Args = telemetryArgsFromCommand(cmd);
  record.Backend = commandBackendValue(cmd, configDir);
  record.Format = commandFormatValue(cmd);
  record.Phase = std::string(phase);
  stampRun(record, start, end, exitCode, err);
  record.Dimensions = commandContractTelemetryDimensions(cmd, err);
  send(std::move(record));
}

void reportBootstrapPanicTelemetry(TimePoint start, TimePoint end, const errors::Error& err) {
  if (!telemetry::Enabled()) return;
  telemetry::CommandResult record;
  // With no command at hand the name is fixed, and the backend is the plain environment value,
  // possibly empty, with no resolver or default behind it. Arguments, format and dimensions keep
  // their initial values.
  record.Command = "sellbox";
  record.Phase = "panic";
  record.Backend = strutil::EnvTrimmed("SELLBOX_BACKEND");
  // The caller passes no exit code here, so it is worked out from the error itself.
  stampRun(record, start, end, errors::ExitCode(err), err);
  send(std::move(record));
}

}  // namespace sellbox::app
