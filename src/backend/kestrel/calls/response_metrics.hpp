// Telemetry of one gateway tool-call exchange: sizes, outcome and the
// gateway's answer. This package assembles the record; the telemetry
// package decides whether and how it is posted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "backend/auth/auth.hpp"
#include "backend/kestrel/calls/trace.hpp"
#include "ctx/context.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::backend::kestrel {

using MCPResponseMetrics = telemetry::MCPResponseMetrics;

using MCPResponseMetricsReporter = std::function<void(const ctx::Context&, const MCPResponseMetrics&,
                                                      const std::shared_ptr<auth::AuthSource>&)>;
// Replaces the telemetry post (tests); an empty reporter restores it. Not
// synchronised: set before use.
void SetMCPResponseMetricsReporter(MCPResponseMetricsReporter reporter);
// Whether an event could be sent (a replacement reporter is set, or
// telemetry is on and a gateway token exists).
[[nodiscard]] bool mcpResponseMetricsReported();
// Posts the record unless the call trace is empty; the outcome is ignored.
void postMCPResponseMetrics(const ctx::Context& context, const MCPResponseMetrics& metrics,
                            const std::shared_ptr<auth::AuthSource>& auth);

}  // namespace sellbox::backend::kestrel
