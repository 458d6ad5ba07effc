// `sellbox workflow logistics`: hands a seller's task to the remote logistics
// assistant through one catalog tool, follows it with polls and cancels it,
// keeping small state files between invocations (see logistics_state.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/frame/commands/workflow_inputs.hpp"
#include "cobracmd/fwd.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::logistics {

inline constexpr std::string_view kToolPath = "ulvo.logistics.zel-logistics-util";
inline constexpr std::int64_t kDefaultMaxTotalMS = 300000;

// What the group runs on; tests replace each piece.
struct WorkflowDeps {
  BatchCatalogLoader loadCatalog;
  // Current Unix time in milliseconds; empty: the system clock.
  std::function<std::int64_t()> nowMS;
  // The hosting agent's trace context text; empty: TARVO_TRACE_CONTEXT.
  std::function<std::string()> traceContext;
  // Used when --state-dir is blank; empty: "logistics" in the configuration
  // directory.
  std::string defaultStateDir;
};

// The group as the workflow group attaches it; nullptr without global flags.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newLogisticsWorkflowCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newLogisticsWorkflowCommandWithDeps(WorkflowDeps deps);

// An integer itself; a double cut toward zero; a number literal that is a
// decimal integer; a string, trimmed, read as the integer at its start
// ("42abc" is 42). Anything else (fractions and exponents in a literal, other
// types, null, a string without leading digits): nullopt.
[[nodiscard]] std::optional<std::int64_t> int64FromAny(const jsonstrict::Value* value);

// "zh" when the text holds a character of U+3000-U+9FFF or U+FF00-U+FFEF,
// else "en".
[[nodiscard]] std::string taskLanguage(std::string_view text);

// The trimmed text form of `conversationId` in a trace context (a JSON
// object); "" when the text is no object or the id is absent, null or blank.
[[nodiscard]] std::string conversationIDOf(std::string_view traceContext);

}  // namespace sellbox::app::logistics
