// Request parameters of every source adapter of a plan dataset, derived
// from the frozen plan alone, and the ordered list of request variants per
// adapter. The list must come out identical whenever it is rebuilt from the
// same plan, checkpoint and account, since resumption matches stored pages
// against it. Also the date helpers the variants use.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/shared/collect_checkpoint.hpp"
#include "storeengine/plans/execution_plan.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

struct LocalStoreAnalyticsDateWindow {
  std::string Start;
  std::string End;

  friend bool operator==(const LocalStoreAnalyticsDateWindow&, const LocalStoreAnalyticsDateWindow&) = default;
};

// The base parameters of an adapter; never fails. `checkpoint` may be null.
[[nodiscard]] jsonstrict::Value buildLocalStoreAnalyticsSourceParams(const LocalStoreAnalyticsSourceAdapter& adapter,
                                                                     const std::string& ownAccountID,
                                                                     const LocalStoreAnalyticsCheckpoint* checkpoint,
                                                                     const LocalStoreAnalyticsPlanDataset& dataset);

// The variants of an adapter in request order (empty for member_identity).
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> buildLocalStoreAnalyticsSourceVariants(
    const LocalStoreAnalyticsSourceAdapter& adapter, const std::string& ownAccountID,
    const LocalStoreAnalyticsCheckpoint* checkpoint, const LocalStoreAnalyticsPlanDataset& dataset);

// Consecutive windows of three calendar months from start (end when
// absent) to end, the last one cut at end.
[[nodiscard]] std::expected<std::vector<LocalStoreAnalyticsDateWindow>, errors::Error>
localStoreAnalyticsQuarterWindows(const std::optional<std::string>& start, const std::string& end);

// Every date from start (end when absent) to end inclusive.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> localStoreAnalyticsDateRange(
    const std::optional<std::string>& start, const std::string& end);

// "day" for a single-day (or start-less) period, else "custom".
[[nodiscard]] std::string localStoreAnalyticsPeriodStatisticsType(const std::optional<std::string>& start,
                                                                  const std::string& end);

}  // namespace sellbox::storeengine
