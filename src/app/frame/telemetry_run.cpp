/*
 * Looks up the gateway address and call trace afresh per call, falling back to a
 * default-constructed trace.
 */
#include "app/frame/telemetry_run.hpp"

#include "backend/kestrel/calls/trace.hpp"
#include "transport/gateway_address.hpp"

namespace sellbox::app {

std::string telemetryGatewayURL() { return transport::gateway::ResolveURL(); }

telemetry::TraceContext telemetryTrace() {
  return backend::kestrel::BuildCallTrace().value_or(telemetry::TraceContext{});
}

}  // namespace sellbox::app
