// The command result event: what ran, how it ended, and for a failure a
// reason with a fixed message, never free error text.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "errors/display.hpp"
#include "logging/logging.hpp"
#include "logging/redact.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "telemetry/body.hpp"
#include "telemetry/events.hpp"

#include "telemetry/reasons.hpp"
namespace sellbox::telemetry_internal {
namespace {

using SystemClock = std::chrono::system_clock;

struct ReasonMessage {
  std::string_view reason;
  std::string_view message;
};

// Maps a reason to the fixed message sent with it. Several reasons may share one message. A reason
// without a row falls back to the text for its error category, so a new reason needs a row here to
// get a specific message.
constexpr ReasonMessage kCommandMessages[] = {
    {"panic", "panic recovered"},
    {telemetry::reasons::kCliPanic, "panic recovered"},
    {telemetry::reasons::kBusinessError, "MCP upstream rejected the request"},
    {telemetry::reasons::kMcpUpstreamRejected, "MCP upstream rejected the request"},
    {telemetry::reasons::kGatewayTimeout, "gateway request timeout"},
    {telemetry::reasons::kMcpAuthFailed, "MCP upstream authentication failed"},
    {telemetry::reasons::kUnknownCommand, "unknown command"},
    {telemetry::reasons::kMcpRateLimited, "MCP upstream rate limited the request"},
    {telemetry::reasons::kRequestCanceled, "request canceled"},
    {telemetry::reasons::kUpstreamTimeout, "upstream MCP timeout"},
    {telemetry::reasons::kEmptyToolResult, "gateway returned success with empty data"},
    {telemetry::reasons::kUnknownParameter, "unknown parameter"},
    {telemetry::reasons::kUnsupportedShell, "unsupported shell"},
    {telemetry::reasons::kCliInternalError, "CLI internal error"},
    {telemetry::reasons::kGatewayUnreachable, "gateway unreachable"},
    {telemetry::reasons::kWriteOutputFailed, "write output failed"},
    {telemetry::reasons::kMcpInvalidResponse, "MCP response was invalid"},
    {telemetry::reasons::kRecipientUnavailable, "recipient account is unavailable"},
    {telemetry::reasons::kConfirmationRequired, "confirmation required"},
    {telemetry::reasons::kGatewayAuthRejected, "gateway rejected auth"},
    {telemetry::reasons::kCliUnclassifiedError, "CLI unclassified internal error"},
    {telemetry::reasons::kMcpResourceNotFound, "MCP resource was not found"},
    {telemetry::reasons::kMcpUnclassifiedError, "MCP call failed without a more specific upstream reason"},
    {telemetry::reasons::kGatewayTransportError, "gateway transport error"},
    {telemetry::reasons::kInvalidParameterValue, "invalid parameter value"},
    {telemetry::reasons::kMissingRequiredParameter, "missing required parameter"},
    {telemetry::reasons::kMcpUpstreamInternalError, "MCP upstream returned an internal error"},
};

// An empty list is sent as null, not as [].
Body nullableList(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  // Parentheses matter: braces would wrap the list in another array.
  return Body(items);
}

}  // namespace

std::string formatEventTime(SystemClock::time_point t) { return logging::FormatTime(t); }

// Looks for an exact, case-sensitive row first, then uses the category, then "command failed". The
// reason text itself is never copied into the message.
std::string safeCommandErrorMessage(std::string_view reason, std::optional<errors::Category> category) {
  const std::string_view trimmed = strutil::TrimSpace(reason);
  for (const auto& row : kCommandMessages) {
    if (row.reason == trimmed) return std::string(row.message);
  }
  if (!category) return "command failed";
  switch (*category) {
    case errors::Category::API:
      return "API error";
    case errors::Category::Auth:
      return "auth error";
    case errors::Category::Validation:
      return "validation error";
    case errors::Category::Discovery:
      return "discovery error";
    case errors::Category::Internal:
      return "internal error";
  }
  // Reached only for a category value outside the cases above.
  return "command failed";
}

// An empty error gives two empty texts even when the exit code is not 0, and buildTraceBody then
// leaves out the error keys. A structured error supplies its own reason and category; any other
// error is described by its exit code alone.
ErrorDetails errorDetails(const errors::Error& err, int exitCode) {
  if (!err) return {};
  if (const errors::Structured* s = err.Find()) {
    std::string reason = std::string(strutil::TrimSpace(s->Reason));
    // A structured error without a reason and with exit code 5 is reported as "exit_5".
    if (reason.empty()) reason = "exit_" + std::to_string(exitCode);
    // Computed before the return moves reason away; a lookup after the move could see an empty
    // text.
    std::string message = safeCommandErrorMessage(reason, s->Category);
    return {std::move(reason), std::move(message)};
  }
  // A caller that passes 0 gets the code derived from the error, so a failure isn't labelled
  // "exit_0" merely because no code was recorded.
  const int code = exitCode != 0 ? exitCode : errors::ExitCode(err);
  std::string reason = "exit_" + std::to_string(code);
  std::string message = safeCommandErrorMessage(reason, std::nullopt);
  return {std::move(reason), std::move(message)};
}

std::string errorSubreason(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s != nullptr ? std::string(strutil::TrimSpace(errors::WrittenSubreason(*s))) : std::string();
}

// A structured error reports its own layer and phase. Any other error is attributed to the CLI
// itself, and no error means no attribution.
std::optional<errors::Attribution> errorAttribution(const errors::Error& err) {
  if (!err) return std::nullopt;
  if (const errors::Structured* s = err.Find()) return errors::Attribution{s->Layer, s->Phase};
  return errors::Attribution{"cli", "internal"};
}

std::string upstreamMessageFromError(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  // Only errors from the "mcp" layer carry a message worth reporting here; the others give "",
  // which the caller leaves out.
  if (s == nullptr || s->Layer != "mcp") return {};
  return errors::SafeTelemetryUpstreamMessage(s->UpstreamMessage);
}

// Recovers the flag name from the error text, since the reason says only that some flag was
// unknown. "Unknown flag: --foo in x" gives "--foo".
std::string invalidFlagFromError(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  if (s == nullptr || strutil::TrimSpace(s->Reason) != telemetry::reasons::kUnknownFlag) return {};
  const std::string message = std::string(strutil::TrimSpace(s->Message));
  constexpr std::string_view marker = "unknown flag:";
  // ASCII lower-casing keeps byte offsets, so the position holds in both.
  const std::size_t at = strutil::Lower(message).find(marker);
  if (at == std::string::npos) return {};
  // Reads from the original message, not the lower-cased copy, so the flag keeps its case. Only
  // the first word after the marker is used.
  const std::vector<std::string> words = strutil::Fields(std::string_view(message).substr(at + marker.size()));
  if (words.empty()) return {};
  const std::string& flag = words.front();
  if (flag.empty() || flag.size() > 128 || flag.front() != '-') return {};
  // Refuses the flag as a whole instead of cutting it: "--foo=bar" contains "=" and gives "", so
  // an attached value isn't sent.
  if (!std::all_of(flag.begin(), flag.end(), safeWordChar)) return {};
  return flag;
}

std::vector<std::string> commandPathParts(std::string_view path) { return strutil::Fields(strutil::TrimSpace(path)); }

// SELLBOX_TOKEN is reduced to whether it is set, and a blank value counts as not set. Its text
// does not enter the body.
Body authSnapshot(const EnvLookup& lookup) {
  const std::string source = telemetry::activeGatewayTokenSource(lookup);
  return Body{{"hasGatewayToken", !source.empty()},
              {"gatewayTokenSource", source},
              {"hasSellboxToken", !strutil::TrimSpace(lookup("SELLBOX_TOKEN")).empty()},
              {"authProvider", std::string(strutil::TrimSpace(lookup("SELLBOX_AUTH_PROVIDER")))}};
}

// Returns nothing when the event should not be sent; otherwise it builds the complete body, with
// error keys only where there is something to report.
std::optional<Body> buildTraceBody(const EnvLookup& lookup, const telemetry::CommandResult& record) {
  // Needs both an active gateway token source and a trace; with either missing, no event is built.
  if (telemetry::activeGatewayTokenSource(lookup).empty() || record.Trace.empty()) return std::nullopt;

  // Without recorded times both ends fall back to the clock, start first, so the duration comes
  // out near 0.
  const SystemClock::time_point started = record.StartedAt.value_or(SystemClock::now());
  SystemClock::time_point ended = record.EndedAt.value_or(SystemClock::now());
  // An end before the start is replaced by the current time. If the start lies in the future the
  // difference is still negative, and the clamp below turns it into 0.
  if (ended < started) ended = SystemClock::now();
  std::int64_t costMs = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count();
  if (costMs < 0) costMs = 0;

  const errors::Error& err = record.Err;
  int exitCode = record.ExitCode;
  // An error recorded with exit code 0 is reported with the code derived from the error.
  if (exitCode == 0 && err) exitCode = errors::ExitCode(err);
  // Success needs both no error and a recorded code of 0; a non-zero code alone makes the event a
  // failure.
  const bool success = !err && record.ExitCode == 0;
  std::string phase = std::string(strutil::TrimSpace(record.Phase));
  // A blank phase becomes "complete" after a success and "unknown" after a failure.
  if (phase.empty()) phase = success ? "complete" : "unknown";

  Body body = newBody("sellbox.cli.command_result", "CLI", "sellbox.cli.command_result.v1", record.CLIVersion,
                      record.CLICommit, record.Trace);
  body["startTime"] = formatEventTime(started);
  body["endTime"] = formatEventTime(ended);
  body["costTime"] = costMs;
  const std::string command = std::string(strutil::TrimSpace(record.Command));
  // argumentCount is taken from the raw arguments, so it stays 0 when "args" is null. The
  // arguments themselves pass through SanitizeArgs first.
  body["input"] = Body{{"command", command},
                       {"commandPath", nullableList(commandPathParts(command))},
                       {"args", nullableList(telemetry::SanitizeArgs(record.Args))},
                       {"backend", std::string(strutil::TrimSpace(record.Backend))},
                       {"format", std::string(strutil::TrimSpace(record.Format))},
                       {"argumentCount", static_cast<std::int64_t>(record.Args.size())}};
  body["output"] = Body{{"success", success},
                        {"exitCode", exitCode},
                        {"durationMs", costMs},
                        {"phase", phase},
                        {"auth", authSnapshot(lookup)}};
  addDimensions(body, record.Dimensions);
  copyTraceFields(body, record.Trace);

  const ErrorDetails details = errorDetails(err, exitCode);
  // The same text goes out under two keys, errorCode and reason. Both are absent when there is no
  // error.
  if (!details.reason.empty()) {
    body["errorCode"] = details.reason;
    body["reason"] = details.reason;
  }
  if (!details.message.empty()) body["errorMessage"] = details.message;
  if (std::string subreason = errorSubreason(err); !subreason.empty()) body["errorSubreason"] = subreason;
  // An attribution with an empty layer is dropped together with its phase, so errorPhase never
  // appears without errorLayer.
  if (auto attribution = errorAttribution(err); attribution && !attribution->layer.empty()) {
    body["errorLayer"] = attribution->layer;
    body["errorPhase"] = attribution->phase;
  }
  if (std::string upstream = upstreamMessageFromError(err); !upstream.empty()) body["upstreamMessage"] = upstream;
  if (std::string flag = invalidFlagFromError(err); !flag.empty()) body["invalidFlag"] = flag;
  return body;
}

}  // namespace sellbox::telemetry_internal

namespace sellbox::telemetry {

// Masks the values of sensitive long flags in both spellings and passes the other arguments
// through the telemetry text filter. The output has one entry per input, in the same order. If
// IsSensitiveKey accepts "token", "--token=abc" becomes "--token=***", and "--token", "abc"
// becomes "--token", "***".
std::vector<std::string> SanitizeArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool maskNext = false;
  for (const std::string& arg : args) {
    // The argument after a sensitive flag is masked whatever it looks like, even if it is another
    // flag, and is not examined further.
    if (maskNext) {
      maskNext = false;
      out.emplace_back("***");
      continue;
    }
    if (strutil::StartsWith(arg, "--")) {
      const std::string_view rest = std::string_view(arg).substr(2);
      const std::size_t eq = rest.find('=');
      // Without "=", eq is npos and substr takes the whole rest as the name.
      const std::string_view name = rest.substr(0, eq);
      if (logging::IsSensitiveKey(name)) {
        if (eq != std::string_view::npos) {
          out.push_back("--" + std::string(name) + "=***");
          continue;
        }
        // The value is expected in the next argument. The flag itself still goes through the
        // filter below; if it is the last argument, nothing is left to mask.
        maskNext = true;
      }
    }
    out.push_back(errors::SafeTelemetryUpstreamMessage(arg));
  }
  return out;
}

}  // namespace sellbox::telemetry
