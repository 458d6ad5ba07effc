// Delivery of one event body: URL checks, the per-URL circuit breaker, the
// POST with its time-out and Basic authentication.
#include "telemetry/poster.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "backend/auth/auth.hpp"
#include "transport/gateway_address.hpp"
#include "errors/secrets.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"
#include "transport/http.hpp"

namespace sellbox::telemetry_internal {
namespace {

// One process-wide breaker; the lock is held for one map operation only,
// never while a request is in flight.
struct Circuit {
  std::mutex mu;
  std::unordered_map<std::string, Clock::time_point> openUntil;
};

Circuit& circuit() {
  static Circuit state;
  return state;
}

// libcurl's client is safe to share, so one serves every event.
std::shared_ptr<transport::HTTPClient> defaultClient() {
  static const std::shared_ptr<transport::HTTPClient> client = transport::NewCurlClient();
  return client;
}

Body sortedCopy(const Body& value, bool keepOrder);

Body sortedArray(const Body& value, bool fieldRecords) {
  Body out = Body::array();
  for (const auto& element : value) out.push_back(sortedCopy(element, fieldRecords));
  return out;
}

// Field-length records keep their own member order; every other object is
// written with its keys in ascending byte order. Texts lose every registered
// secret, whichever event field carries them.
Body sortedCopy(const Body& value, bool keepOrder) {
  if (value.is_array()) return sortedArray(value, false);
  if (value.is_string()) return errors::MaskRegisteredSecrets(value.get_ref<const std::string&>());
  if (!value.is_object()) return value;
  Body out = Body::object();
  if (keepOrder) {
    for (const auto& [key, member] : value.items()) out[key] = sortedCopy(member, false);
    return out;
  }
  for (const std::string& key : jsonstrict::SortedKeys(value)) {
    const Body& member = value.at(key);
    out[key] = key == "topFieldLengths" && member.is_array() ? sortedArray(member, true) : sortedCopy(member, false);
  }
  return out;
}

}  // namespace

std::string processLookup(const std::string& name) { return backend::auth::defaultEnvLookup(name); }

telemetry::ReporterOptions buildReporterOptions(const telemetry::Options& options) {
  telemetry::ReporterOptions out;
  for (const auto& option : options) {
    if (option) option(out);
  }
  if (!out.lookup) out.lookup = processLookup;
  if (!out.client) out.client = defaultClient();
  if (out.timeout <= std::chrono::milliseconds::zero()) out.timeout = std::chrono::milliseconds(150);
  return out;
}

std::string normalizeGatewayURL(std::string_view url) {
  std::string_view text = strutil::TrimSpace(url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

bool traceCircuitOpen(const std::string& url, Clock::time_point now) {
  Circuit& state = circuit();
  std::lock_guard lock(state.mu);
  auto it = state.openUntil.find(url);
  if (it == state.openUntil.end()) return false;
  if (now < it->second) return true;
  state.openUntil.erase(it);
  return false;
}

void recordTraceFailure(const std::string& url, Clock::time_point now) {
  Circuit& state = circuit();
  std::lock_guard lock(state.mu);
  state.openUntil[url] = now + kTraceCircuitOpenFor;
}

void recordTraceSuccess(const std::string& url) {
  Circuit& state = circuit();
  std::lock_guard lock(state.mu);
  state.openUntil.erase(url);
}

std::string encodeBody(const Body& body) {
  jsonstrict::EncodeOptions options;
  options.escape_html = true;
  return jsonstrict::Encode(sortedCopy(body, false), options);
}

errors::Error postTraceEvent(const ctx::Context& context, std::string_view gatewayURL, const Body& body,
                             const std::shared_ptr<transport::HTTPClient>& client, const EnvLookup& lookup,
                             const std::shared_ptr<const backend::auth::AuthSource>& auth,
                             std::chrono::milliseconds timeout, bool bypassCircuit) {
  const std::string url = normalizeGatewayURL(gatewayURL);
  if (url.empty()) return {};
  if (errors::Error invalid = telemetry::validateGatewayURL(url)) return invalid;
  if (!bypassCircuit && traceCircuitOpen(url)) return {};

  transport::HTTPRequest request;
  request.method = "POST";
  request.url = url + "/trace";
  request.headers.emplace_back("Content-Type", "application/json");
  // The time-out bounds the whole exchange, connect to the end of the reply.
  request.timeout = timeout;

  std::expected<void, errors::Error> applied;
  if (auth) {
    applied = auth->ApplyTo(context, &request);
  } else {
    EnvLookup read = lookup ? lookup : EnvLookup(processLookup);
    applied = backend::auth::NewBasicEnvAuth({backend::auth::WithEnvLookup(std::move(read))})->ApplyTo(context, &request);
  }
  if (!applied) return applied.error();
  // Encoded after the credential was read, so that the body masks it even
  // when this event is the first to read it.
  request.body = encodeBody(body);

  if (!client) return errors::New("telemetry: no HTTP client");
  auto response = client->Do(context, request);
  if (!response) {
    recordTraceFailure(url);
    return response.error();
  }
  if (response->status < 200 || response->status > 299) {
    recordTraceFailure(url);
    return errors::New(fmt::format("gateway trace returned HTTP {}", response->status));
  }
  recordTraceSuccess(url);
  return {};
}

}  // namespace sellbox::telemetry_internal

namespace sellbox::telemetry {

// The same rule as every other caller that sends gateway credentials.
errors::Error validateGatewayURL(std::string_view url) {
  if (auto valid = transport::gateway::ValidateGatewayURL(url); !valid) return valid.error();
  return {};
}

}  // namespace sellbox::telemetry
