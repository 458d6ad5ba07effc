// The command result event sent to the local gateway after each invocation.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::app {

using TimePoint = std::chrono::system_clock::time_point;

// `configDir` is the configuration folder the root resolved (its
// preferences name the backend).
void reportCommandTelemetry(cobracmd::Command* cmd, const std::string& configDir, TimePoint start, TimePoint end,
                            int exitCode, const errors::Error& err);
void reportCommandTelemetryWithPhase(cobracmd::Command* cmd, const std::string& configDir, TimePoint start,
                                     TimePoint end, int exitCode, const errors::Error& err, std::string_view phase);
void reportBootstrapPanicTelemetry(TimePoint start, TimePoint end, const errors::Error& err);

// The phase a run ended in: the error's own, else one by its reason or
// category, else "output" or "internal" by its text.
[[nodiscard]] std::string commandTelemetryPhase(const errors::Error& err);
// The backend kind in force for the command, "kestrel-gateway" by default.
[[nodiscard]] std::string commandBackendValue(cobracmd::Command* cmd, const std::string& configDir);
// The agent output contract facts of the run.
[[nodiscard]] telemetry::ValueMap commandContractTelemetryDimensions(cobracmd::Command* cmd, const errors::Error& err);

}  // namespace sellbox::app
