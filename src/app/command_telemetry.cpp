#include "app/command_telemetry.hpp"

namespace sellbox::app {

// Telemetry never changes an outcome; until the gateway poster exists these
// reports are dropped.
void reportCommandTelemetry(cobracmd::Command*, TimePoint, TimePoint, int, const errors::Error&) {}
void reportCommandTelemetryWithPhase(cobracmd::Command*, TimePoint, TimePoint, int, const errors::Error&,
                                     std::string_view) {}
void reportBootstrapPanicTelemetry(TimePoint, TimePoint, const errors::Error&) {}

}  // namespace sellbox::app
