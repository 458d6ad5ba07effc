#include "app/frame/telemetry_run.hpp"

#include <string_view>
#include <vector>

#include "backend/kestrel/calls/trace.hpp"
#include "transport/gateway_address.hpp"

namespace sellbox::app {

namespace {

constexpr std::string_view kLoopbackGateway = "http://127.0.0.1:4097";

}  // namespace

std::string telemetryGatewayURL() {
  std::vector<std::string> urls = transport::gateway::ResolveURLs();
  return urls.empty() ? std::string(kLoopbackGateway) : urls.front();
}

telemetry::TraceContext telemetryTrace() {
  return backend::kestrel::BuildCallTrace().value_or(telemetry::TraceContext{});
}

}  // namespace sellbox::app
