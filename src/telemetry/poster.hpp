// Internal to the telemetry package and its tests; do not include from outside.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::telemetry_internal {

using telemetry::EnvLookup;
using Body = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The reporter options after the caller's options: an absent lookup is the
// process environment, an absent client the shared libcurl client, a
// non-positive time-out 150 ms.
[[nodiscard]] telemetry::ReporterOptions buildReporterOptions(const telemetry::Options& options);
// The value of a variable in the process environment ("" when unset).
[[nodiscard]] std::string processLookup(const std::string& name);

// The trimmed URL without trailing slashes, the breaker's key.
[[nodiscard]] std::string normalizeGatewayURL(std::string_view url);

// Circuit breaker over normalised gateway URLs; `now` is a seam for tests.
[[nodiscard]] bool traceCircuitOpen(const std::string& url, Clock::time_point now = Clock::now());
void recordTraceFailure(const std::string& url, Clock::time_point now = Clock::now());
void recordTraceSuccess(const std::string& url);
inline constexpr std::chrono::seconds kTraceCircuitOpenFor{30};

// Compact JSON, object keys in ascending byte order except inside the
// field-length records under "topFieldLengths", HTML characters escaped,
// registered secrets masked in every text.
[[nodiscard]] std::string encodeBody(const Body& body);

// Delivers one body to `<gatewayURL>/trace`. No error when the URL is blank
// or the circuit is open (without bypass); the validation, authentication,
// transport or status failure otherwise. Only transport and status failures
// open the circuit; a 2xx reply closes it.
[[nodiscard]] errors::Error postTraceEvent(const ctx::Context& context, std::string_view gatewayURL,
                                           const Body& body, const std::shared_ptr<transport::HTTPClient>& client,
                                           const EnvLookup& lookup,
                                           const std::shared_ptr<const backend::auth::AuthSource>& auth,
                                           std::chrono::milliseconds timeout, bool bypassCircuit);

}  // namespace sellbox::telemetry_internal
