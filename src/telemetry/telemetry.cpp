// Reporter options, the switches and gates, and the report frame shared by
// the four events.
#include "telemetry/telemetry.hpp"

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "telemetry/body.hpp"
#include "telemetry/events.hpp"
#include "telemetry/poster.hpp"

namespace sellbox::telemetry {
namespace {

namespace ti = telemetry_internal;

// A value made only of whitespace counts as unset. The lookup must be callable, since invoking an
// empty std::function throws; report and Enabled both fill in the process environment before they
// get here.
bool hasValue(const EnvLookup& lookup, std::string_view name) {
  return !strutil::TrimSpace(lookup(std::string(name))).empty();
}

// Steps 2 to 5 of every report: gates, body, delivery.
template <class Build>
errors::Error report(const ctx::Context& context, const Options& options, std::string_view gatewayURL,
                     Build build) {
  // Defaults are resolved first, so the gates below and the delivery read the same lookup.
  const ReporterOptions opts = ti::buildReporterOptions(options);
  // Both gates run before build, so a disabled or tokenless process never pays for a body. Each
  // skip returns an empty error, which a caller can't tell from a delivered event.
  if (isDisabled(opts.lookup)) return {};
  if (activeGatewayTokenSource(opts.lookup).empty()) return {};
  // A builder drops its event by returning nullopt, which is not an error either.
  std::optional<ti::Body> body = build(opts);
  if (!body) return {};
  return ti::postTraceEvent(context, gatewayURL, *body, opts.client, opts.lookup, opts.auth, opts.timeout,
                            opts.bypassCircuit);
}

}  // namespace

Option WithBypassCircuit() {
  return [](ReporterOptions& o) { o.bypassCircuit = true; };
}
Option WithAuthSource(std::shared_ptr<const backend::auth::AuthSource> source) {
  // The pointer is copied on each call rather than moved out, so one Option can be applied to
  // several reports.
  return [source = std::move(source)](ReporterOptions& o) { o.auth = source; };
}
Option WithHTTPClient(std::shared_ptr<transport::HTTPClient> client) {
  return [client = std::move(client)](ReporterOptions& o) { o.client = client; };
}
// An empty lookup is allowed: buildReporterOptions then falls back to the process environment.
Option WithLookup(EnvLookup lookup) {
  return [lookup = std::move(lookup)](ReporterOptions& o) { o.lookup = lookup; };
}
// Zero or a negative duration ends up as 150 ms, so this can't turn the time-out off.
Option WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](ReporterOptions& o) { o.timeout = timeout; };
}

bool truthy(std::string_view text) {
  const std::string v = strutil::Lower(strutil::TrimSpace(text));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool isDisabled(const EnvLookup& lookup) {
  return truthy(lookup("SELLBOX_TELEMETRY_DISABLED")) || truthy(lookup("SELLBOX_ZQLOG_TELEMETRY_DISABLED"));
}

// Order is precedence. With the first variable set to "  " and the second to "x", the second name
// is returned.
std::string activeGatewayTokenSource(const EnvLookup& lookup) {
  for (std::string_view name : {"TARVO_GATEWAY_TOKEN", "KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD"}) {
    if (hasValue(lookup, name)) return std::string(name);
  }
  return {};
}

bool Enabled(const EnvLookup& lookup) {
  const EnvLookup read = lookup ? lookup : EnvLookup(ti::processLookup);
  return !isDisabled(read) && !activeGatewayTokenSource(read).empty();
}

Value ValueFromJSON(const nlohmann::ordered_json& value) {
  using Kind = nlohmann::ordered_json::value_t;
  // Tested before the switch, so that a number held as literal text keeps that text whatever its
  // storage type.
  if (jsonstrict::IsNumberLiteral(value)) return JSONNumber{jsonstrict::NumberText(value)};
  switch (value.type()) {
    case Kind::string:
      return value.get<std::string>();
    case Kind::boolean:
      return value.get<bool>();
    case Kind::number_integer:
      return value.get<std::int64_t>();
    // nlohmann's own parser stores 5 as unsigned and -5 as signed, so the sign alone can change
    // the alternative chosen.
    case Kind::number_unsigned:
      return value.get<std::uint64_t>();
    case Kind::number_float:
      return value.get<double>();
    case Kind::array:
    case Kind::object:
      return jsonstrict::Encode(value);
    default:
      return std::monostate{};
  }
}

// Escapes HTML characters as encodeBody does, but masks no secrets, so the sent text can differ in
// length. A null pointer gives 0, while a pointer to a JSON null gives 4, the length of "null".
std::int64_t jsonSize(const nlohmann::ordered_json* value) {
  if (value == nullptr) return 0;
  jsonstrict::EncodeOptions options;
  options.escape_html = true;
  return static_cast<std::int64_t>(jsonstrict::EncodedSize(*value, options));
}

errors::Error ReportCommandResult(const ctx::Context& context, const Options& options, const CommandResult& record) {
  // Capturing by reference is sound because report calls the builder before it returns.
  return report(context, options, record.GatewayURL,
                [&](const ReporterOptions& o) { return ti::buildTraceBody(o.lookup, record); });
}

errors::Error ReportMCPResponseMetrics(const ctx::Context& context, const Options& options,
                                       const MCPResponseMetrics& record) {
  return report(context, options, record.GatewayURL,
                [&](const ReporterOptions&) { return ti::buildMCPResponseMetricsBody(record); });
}

errors::Error ReportDiscoveryMetrics(const ctx::Context& context, const Options& options,
                                     const DiscoveryMetrics& record) {
  return report(context, options, record.GatewayURL,
                [&](const ReporterOptions&) { return ti::buildDiscoveryMetricsBody(record); });
}

errors::Error ReportOutputMetrics(const ctx::Context& context, const Options& options, const OutputMetrics& record) {
  return report(context, options, record.GatewayURL,
                [&](const ReporterOptions&) { return ti::buildOutputMetricsBody(record); });
}

}  // namespace sellbox::telemetry
