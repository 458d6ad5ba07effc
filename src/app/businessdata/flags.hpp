// The flag names app/businessdata registers and looks up in more than one place, one
// spelling each.
#pragma once

namespace sellbox::app::businessdata::flagnames {

inline constexpr char kFlagAsOf[] = "as-of";
inline constexpr char kFlagCoverageRequest[] = "coverage-request";
inline constexpr char kFlagCoverageResult[] = "coverage-result";
inline constexpr char kFlagEndExclusive[] = "end-exclusive";
inline constexpr char kFlagOutputDir[] = "output-dir";
inline constexpr char kFlagPlan[] = "plan";
inline constexpr char kFlagProviderVersion[] = "provider-version";
inline constexpr char kFlagQuery[] = "query";
inline constexpr char kFlagQueryResult[] = "query-result";
inline constexpr char kFlagQuestion[] = "question";
inline constexpr char kFlagStart[] = "start";
inline constexpr char kFlagWorkspaceRoot[] = "workspace-root";

}  // namespace sellbox::app::businessdata::flagnames
