// The command result event sent to the local gateway after each invocation.
#pragma once

#include <chrono>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::cobracmd {
class Command;
}

namespace sellbox::app {

using TimePoint = std::chrono::system_clock::time_point;

void reportCommandTelemetry(cobracmd::Command* cmd, TimePoint start, TimePoint end, int exitCode,
                            const errors::Error& err);
void reportCommandTelemetryWithPhase(cobracmd::Command* cmd, TimePoint start, TimePoint end, int exitCode,
                                     const errors::Error& err, std::string_view phase);
void reportBootstrapPanicTelemetry(TimePoint start, TimePoint end, const errors::Error& err);

}  // namespace sellbox::app
