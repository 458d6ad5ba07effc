// The data requirement an agent writes for store analytics: which catalog
// datasets it needs for which periods. Reading the file, resolving period
// presets into half-open calendar windows in the requirement's zone, moving
// windows back to the latest complete day, tidying and checking the windows
// of one dataset, expanding dataset aliases, and the canonical form and hash
// that bind a requirement to its plan.
//
// Everything here is pure except the file read; nothing keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

#include "storeengine/fwd.hpp"
namespace sellbox::biztime {
class Zone;
}

namespace sellbox::storeengine {

inline constexpr std::string_view localStoreAnalyticsRequirementSchema = "local-store-analytics-requirement/v1";
inline constexpr std::string_view localStoreAnalyticsDefaultTimezone = "Asia/Shanghai";

// One period as written; every field may be empty. Resolved periods carry
// only Start and EndExclusive.
struct LocalStoreAnalyticsRequirementPeriod {
  std::string Preset;
  std::int64_t Days = 0;
  std::string Start;
  std::string EndExclusive;

  bool operator==(const LocalStoreAnalyticsRequirementPeriod&) const = default;
};

struct LocalStoreAnalyticsRequirementNeed {
  std::string Dataset;
  LocalStoreAnalyticsRequirementPeriod Period;
  std::optional<LocalStoreAnalyticsRequirementPeriod> Comparison;

  bool operator==(const LocalStoreAnalyticsRequirementNeed&) const = default;
};

// The requirement file as decoded; no field is checked by the reader.
struct LocalStoreAnalyticsDataRequirement {
  std::string Schema;
  std::string Timezone;
  std::string DatePolicy;
  std::vector<LocalStoreAnalyticsRequirementNeed> Needs;

  bool operator==(const LocalStoreAnalyticsDataRequirement&) const = default;
};

// One resolved window as a data plan stores it; Purpose is "primary" or
// "comparison". Dates are YYYY-MM-DD.
struct LocalStoreAnalyticsHalfOpenWindow {
  std::string Start;
  std::string EndExclusive;
  std::string Purpose;

  bool operator==(const LocalStoreAnalyticsHalfOpenWindow&) const = default;
};

struct LocalStoreAnalyticsRequirementDatasetIDsResult {
  std::vector<std::string> IDs;
  bool Known = false;
};

// --- dates -------------------------------------------------------------------

[[nodiscard]] std::string formatLocalStoreAnalyticsDate(std::chrono::year_month_day date);
[[nodiscard]] std::chrono::year_month_day addLocalStoreAnalyticsDays(std::chrono::year_month_day date,
                                                                     std::int64_t days);
// Whole days between the two local midnights in the zone (elapsed hours / 24,
// fraction dropped), so a day shortened by a clock change counts short.
[[nodiscard]] std::int64_t localStoreAnalyticsSpanDays(std::chrono::year_month_day start,
                                                       std::chrono::year_month_day endExclusive,
                                                       const biztime::Zone& zone);
// The Unix time of the date's local midnight in the zone.
[[nodiscard]] std::int64_t localStoreAnalyticsMidnightUTC(std::chrono::year_month_day date,
                                                          const biztime::Zone& zone);

// --- the requirement ----------------------------------------------------------

// The one validation error of store-analytics requirements, plans, bundles
// and query inputs: reason invalid_parameter_value, exit code 30, no hint.
[[nodiscard]] errors::Error invalidLocalStoreAnalyticsRequirement(std::string message, std::string subreason);

// The file at `path` (already resolved inside the workspace). A read failure
// is returned as the file-system error itself.
[[nodiscard]] std::expected<LocalStoreAnalyticsDataRequirement, errors::Error> readLocalStoreAnalyticsRequirement(
    const std::string& path);
// The same decoding over bytes in hand.
[[nodiscard]] std::expected<LocalStoreAnalyticsDataRequirement, errors::Error> decodeLocalStoreAnalyticsRequirement(
    std::string_view bytes);

// The period resolved against the anchor date; `primary` is the resolved
// primary window when resolving a comparison (needed by previous_period).
[[nodiscard]] std::expected<LocalStoreAnalyticsRequirementPeriod, errors::Error>
resolveLocalStoreAnalyticsRequirementPeriod(const LocalStoreAnalyticsRequirementPeriod& period,
                                            std::chrono::year_month_day anchor, const biztime::Zone& zone,
                                            const LocalStoreAnalyticsRequirementPeriod* primary);

// The period moved back to end at the latest complete end `latestEnd`;
// `resolved` is the period already resolved against the as-of date.
[[nodiscard]] std::expected<LocalStoreAnalyticsRequirementPeriod, errors::Error>
resolveLatestCompleteLocalStoreAnalyticsPeriod(const LocalStoreAnalyticsRequirementPeriod& period,
                                               const LocalStoreAnalyticsRequirementPeriod& resolved,
                                               const biztime::Zone& zone, std::chrono::year_month_day latestEnd);

// Exact repeats dropped; ordered by start, then purpose (stable).
[[nodiscard]] std::vector<LocalStoreAnalyticsHalfOpenWindow> normalizeLocalStoreAnalyticsRequirementWindows(
    const std::vector<LocalStoreAnalyticsHalfOpenWindow>& windows);

// The window envelope [start, endExclusive) of a dataset checked against its
// maximum span and its freshness delay relative to the as-of date.
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsCatalogWindow(
    std::string_view start, std::string_view endExclusive, std::chrono::year_month_day asOf,
    const biztime::Zone& zone, const LocalStoreAnalyticsCatalogDataset& dataset);

// The catalog ids a requested name stands for (exact, case-sensitive). An
// unknown name gives itself with Known false.
[[nodiscard]] LocalStoreAnalyticsRequirementDatasetIDsResult localStoreAnalyticsRequirementDatasetIDs(
    std::string_view name);

// Compact canonical JSON of the requirement (see the .cpp for the rules) and
// its SHA-256 as 64 lowercase hex digits.
[[nodiscard]] std::expected<std::string, errors::Error> canonicalLocalStoreAnalyticsRequirement(
    const LocalStoreAnalyticsDataRequirement& requirement, std::string_view timezone);
[[nodiscard]] std::expected<std::string, errors::Error> hashLocalStoreAnalyticsRequirement(
    const LocalStoreAnalyticsDataRequirement& requirement, std::string_view timezone);

// Each value trimmed; blanks and repeats dropped; first occurrences in order.
[[nodiscard]] std::vector<std::string> uniqueLocalStoreAnalyticsStrings(const std::vector<std::string>& values);

}  // namespace sellbox::storeengine
