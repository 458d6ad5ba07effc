/*
 * Passes a finished tool-call record to the one installed reporter, kept in a function-local
 * static, and silently drops it when no reporter is set or the record carries no trace.
 */
#include "backend/kestrel/response_metrics.hpp"

namespace sellbox::backend::kestrel {
namespace {

MCPResponseMetricsReporter& responseReporterSlot() {
  static MCPResponseMetricsReporter reporter;
  return reporter;
}

}  // namespace

void SetMCPResponseMetricsReporter(MCPResponseMetricsReporter reporter) { responseReporterSlot() = std::move(reporter); }

void postMCPResponseMetrics(const ctx::Context& context, const MCPResponseMetrics& metrics,
                            const std::shared_ptr<auth::AuthSource>& auth) {
  const auto& reporter = responseReporterSlot();
  if (!reporter || metrics.Trace.empty()) return;
  reporter(context, metrics, auth);
}

}  // namespace sellbox::backend::kestrel
