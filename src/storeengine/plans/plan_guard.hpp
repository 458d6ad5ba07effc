// The per-turn plan guard: remembers, outside the workspace (in the user's
// cache directory), the first plan of an agent turn per plan output path,
// so a later plan command of the same turn cannot swap in another plan.
#pragma once

#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

#include "storeengine/fwd.hpp"
namespace sellbox::storeengine {

inline constexpr std::string_view kLocalStoreAnalyticsTurnPlanGuardSchemaV1 = "local-store-analytics-turn-plan-guard/v1";
inline constexpr std::string_view kLocalStoreAnalyticsTurnPlanGuardSchemaV2 = "local-store-analytics-turn-plan-guard/v2";

struct LocalStoreAnalyticsTurnPlanGuard {
  std::string Schema;           // "schema"
  std::string Status;           // "status": "attempted" or "frozen" (v1: always frozen)
  std::string RequirementHash;  // "requirement_hash", 64 characters
  std::string AsOf;             // "as_of", YYYY-MM-DD
  std::string PlanHash;         // "plan_hash", left out when empty
};

struct LocalStoreAnalyticsTurnPlanGuardLocation {
  std::string Path;          // absolute guard file path; empty without identity
  bool HasIdentity = false;  // false: no turn identity, no guard
};

// From TARVO_TRACE_CONTEXT; no identity gives {"", false} and no error.
[[nodiscard]] std::expected<LocalStoreAnalyticsTurnPlanGuardLocation, errors::Error>
localStoreAnalyticsTurnPlanGuardPath(const LocalStoreAnalyticsWorkspace& workspace, std::string_view planOutputPath);

// The trimmed value of the first member that is a non-blank text.
[[nodiscard]] std::string localStoreAnalyticsTraceString(const std::map<std::string, std::string>& trace,
                                                         std::initializer_list<std::string_view> names);

// Nothing when the file does not exist.
[[nodiscard]] std::expected<std::optional<LocalStoreAnalyticsTurnPlanGuard>, errors::Error>
readLocalStoreAnalyticsTurnPlanGuard(const std::string& path);

[[nodiscard]] std::expected<void, errors::Error> writeLocalStoreAnalyticsTurnPlanAttemptGuard(
    const std::string& path, std::string_view requirementHash, std::string_view asOf);
// A frozen guard from the plan's requirement_hash, as_of and plan_hash.
[[nodiscard]] std::expected<void, errors::Error> writeLocalStoreAnalyticsTurnPlanGuard(const std::string& path,
                                                                                       std::string_view requirementHash,
                                                                                       std::string_view asOf,
                                                                                       std::string_view planHash);

// Validation refusals (invalid_parameter_value) of the plan command.
[[nodiscard]] errors::Error localStoreAnalyticsPlanAlreadyFrozenError();    // plan_already_frozen
[[nodiscard]] errors::Error localStoreAnalyticsPlanFrozenHashMismatchError();  // plan_frozen_hash_mismatch

// The guard's verdict before planning: plan_already_frozen when the
// requirement hash or as-of date differ from the guard's (exact compare).
[[nodiscard]] std::expected<void, errors::Error> checkLocalStoreAnalyticsTurnPlanGuard(
    const LocalStoreAnalyticsTurnPlanGuard& guard, std::string_view requirementHash, std::string_view asOf);

}  // namespace sellbox::storeengine
