// Which marketplace a start request is about. A new run covers the
// international marketplace only; the request's own words decide, and the
// phrases that decided are kept as evidence for the scope file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/competitor/orchestrator/start_options.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

inline constexpr std::string_view kWorkflowVeltrixOnly = "veltrix_only";
inline constexpr std::string_view kWorkflowExplicitMultiPlatform = "explicit_multi_platform";
inline constexpr std::string_view kWorkflowDefaultCrossPlatform = "default_cross_platform";

struct WorkflowPlatformInference {
  std::string Scope;     // veltrix_only or explicit_multi_platform
  std::string Evidence;  // exact phrases of the request joined by "；"; empty when none
};

// The scope and evidence of a request (looked at trimmed). A request for
// the domestic marketplace alone is a plain error.
[[nodiscard]] std::expected<WorkflowPlatformInference, errors::Error> inferCompetitorWorkflowPlatformScope(
    std::string_view request);

// The exact phrases that name a marketplace, in request order.
[[nodiscard]] std::string exactCompetitorWorkflowPlatformEvidence(std::string_view request);

// Settles options.PlatformScope and options.PlatformEvidence from the
// request. A refusal is a plain error; start reports its text as
// invalid_parameter_value.
[[nodiscard]] std::expected<void, errors::Error> normalizeCompetitorWorkflowPlatformInput(
    WorkflowStartOptions& options, std::string_view request, bool platformScopeGiven);

}  // namespace sellbox::app::competitor
