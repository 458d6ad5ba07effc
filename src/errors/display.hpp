// What the program shows or sends about a failure: the display line, the
// sanitised upstream texts, the machine payloads and the retry guidance.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::errors {

// The one-line (Chinese) display text of an error, registered secrets
// (errors/secrets.hpp) masked.
[[nodiscard]] std::string PublicMessage(const Error& err);

// The Chinese labels of the MCP-layer reasons used by PublicMessage.
struct ReasonLabel {
  std::string_view reason;
  std::string_view label;
};
[[nodiscard]] std::span<const ReasonLabel> mcpReasonLabels();

// Upstream text stripped of secrets as by RedactSecrets (and HTML pages, and JSON without a
// message-like field), whitespace-collapsed and cut to 200 characters.
[[nodiscard]] std::string SafeUpstreamMessage(std::string_view raw);
// Registered secrets, bearer tokens, JWTs and secret-named key=value /
// "key":"value" pairs replaced by [REDACTED]; nothing cut.
[[nodiscard]] std::string RedactSecrets(std::string_view text);
// Upstream text quoted inside a message: redacted as by RedactSecrets first,
// then cut as by truncateDisplayMessage, so a secret on the cut is never
// shown in part. Every quoted upstream text passes through here.
[[nodiscard]] std::string QuoteUpstream(std::string_view raw, int limit);
// The same, with URLs, e-mail addresses, IPv4 addresses and long numbers
// redacted as well; for telemetry.
[[nodiscard]] std::string SafeTelemetryUpstreamMessage(std::string_view raw);

// Collapses white space and cuts to `limit` code points plus "…".
[[nodiscard]] std::string truncateDisplayMessage(std::string_view text, int limit);

// The payload map (a JSON object) in the environment's detail mode, or in the
// given one ("compact", "verbose" or any other word, which counts as verbose),
// registered secrets masked in every string of it.
[[nodiscard]] nlohmann::ordered_json Payload(const Error& err);
[[nodiscard]] nlohmann::ordered_json PayloadWithDetail(const Error& err, std::string_view mode);

[[nodiscard]] std::string DetailModeFromEnv();
[[nodiscard]] bool errorDetailVerbose(std::string_view mode);

// Agent mode is on unless SELLBOX_AGENT_MODE is explicitly false.
[[nodiscard]] bool agentModeFromEnv();
[[nodiscard]] bool explicitlyFalse(std::string_view value);
[[nodiscard]] bool truthy(std::string_view value);

struct RetryPolicy {
  std::string strategy;
  int max_attempts = 0;  // 0 when the policy has none
  bool retryable = false;
};
[[nodiscard]] std::optional<RetryPolicy> RetryPolicyValue(const Error& err);
[[nodiscard]] std::optional<long long> RetryAfterMSValue(const Error& err);
// The retryable flag an answer shows: the error's own when set (false for
// an unknown write outcome whatever was set), else its policy's; nullopt
// when neither says.
[[nodiscard]] std::optional<bool> RetryableAdvice(const Error& err);
// What the error itself decided: its own flag when set, false for an unknown
// write outcome; nullopt otherwise (the contract that shows only decided
// flags leaves the key out then).
[[nodiscard]] std::optional<bool> RetryableDecided(const Error& err);

// Inside the package, exposed for the payload writers of other packages.
[[nodiscard]] std::optional<RetryPolicy> retryPolicyForError(const Structured& e);
[[nodiscard]] long long retryAfterMSForError(const Structured& e);
[[nodiscard]] std::string nextActionForError(const Structured& e);
// The next action of a failure nothing more specific describes, by its
// category: what the agent's error answer names when nextActionForError is empty.
[[nodiscard]] std::string fallbackNextActionForError(const Structured& e);

}  // namespace sellbox::errors
