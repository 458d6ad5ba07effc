// What every telemetry event carries of the run it reports: the build, the
// gateway it talks to and the call trace.
#pragma once

#include <string>

#include "cli/buildinfo.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::app {

// The first configured gateway address, else the local default.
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

}  // namespace sellbox::app
