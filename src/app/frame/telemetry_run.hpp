// What every telemetry event carries of the run it reports: the build, the
// gateway it talks to and the call trace; and a workflow event's call totals.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "cli/buildinfo.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::app {

// The first gateway address the environment gives (transport::gateway::ResolveURL).
[[nodiscard]] std::string telemetryGatewayURL();
[[nodiscard]] telemetry::TraceContext telemetryTrace();

// Fills the build, gateway and trace members of an event.
template <class Event>
void stampTelemetryRun(Event& event) {
  event.CLIVersion = cli::BuildVersion();
  event.CLICommit = cli::BuildCommit();
  event.GatewayURL = telemetryGatewayURL();
  event.Trace = telemetryTrace();
}

// Fills a workflow event's call totals from its metrics snapshot (any with
// the mcp* counters) and the size of the result it printed.
template <class Totals>
void stampWorkflowCallTotals(telemetry::OutputMetrics& event, const Totals& totals,
                             const nlohmann::ordered_json& result) {
  event.MCPCallCount = totals.mcpCallCount;
  event.MCPRawResponseBytes = totals.mcpRawResponseBytes;
  event.MCPResponseBytes = totals.mcpResponseBytes;
  event.MCPPayloadBytes = totals.mcpPayloadBytes;
  event.PayloadBytes = telemetry::jsonSize(&result);
}

}  // namespace sellbox::app
