// The `sellbox.workflow.chat_analysis_metrics` telemetry event: tool-call
// counters, render statistics and low-cardinality dimensions of one
// chat-analysis command. Posting never changes the command's outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/chatanalysis/shared/fwd.hpp"
#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

// Fills and posts the event (circuit breaker bypassed). No command: nothing
// posted. `metrics` may be null.
void reportChatAnalysisWorkflowMetrics(cobracmd::Command* cmd, const jsonstrict::Value& result,
                                       const WorkflowMetrics* metrics,
                                       const EnvelopeOutputStats& stats);

struct TelemetryCommand {
  std::string text;  // "sellbox workflow chat-analysis fetch-messages"
  std::string path;  // "workflow.chat-analysis.fetch-messages"
};
[[nodiscard]] TelemetryCommand telemetryCommand(const cobracmd::Command* cmd);

// The static contract's Mutating flag when one decodes; else by the path's
// suffix (.run, .retry, .reception-strategy.save/.delete).
[[nodiscard]] bool telemetryCommandMutating(const cobracmd::Command* cmd, std::string_view dottedPath);

// The event's dimensions as a JSON object, in declaration order.
[[nodiscard]] jsonstrict::Value telemetryDimensions(std::string_view dottedPath,
                                                               const jsonstrict::Value& result);

[[nodiscard]] bool telemetryHasValue(const jsonstrict::Value* value);
[[nodiscard]] std::optional<std::int64_t> telemetryInt(const jsonstrict::Value* value);
[[nodiscard]] std::optional<double> telemetryFloat(const jsonstrict::Value* value);

}  // namespace sellbox::app::chatanalysis
