/*
 * Hands the record of a tool call to the replacement reporter when one is set, otherwise to the
 * telemetry package; a record with an empty trace goes to neither.
 */
#include "backend/kestrel/calls/response_metrics.hpp"

namespace sellbox::backend::kestrel {
namespace {

// A function-local static is built on first use, so setting a reporter during another source's
// static initialisation still finds it constructed.
MCPResponseMetricsReporter& responseReporterSlot() {
  static MCPResponseMetricsReporter reporter;
  return reporter;
}

}  // namespace

void SetMCPResponseMetricsReporter(MCPResponseMetricsReporter reporter) { responseReporterSlot() = std::move(reporter); }

bool mcpResponseMetricsReported() { return static_cast<bool>(responseReporterSlot()) || telemetry::Enabled(); }

void postMCPResponseMetrics(const ctx::Context& context, const MCPResponseMetrics& metrics,
                            const std::shared_ptr<auth::AuthSource>& auth) {
  if (metrics.Trace.empty()) return;
  if (const auto& reporter = responseReporterSlot()) {
    reporter(context, metrics, auth);
    return;
  }
  (void)telemetry::ReportMCPResponseMetrics(context, {telemetry::WithAuthSource(auth)}, metrics);
}

}  // namespace sellbox::backend::kestrel
