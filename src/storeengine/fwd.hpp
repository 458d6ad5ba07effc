// Forward declarations of the storeengine types other headers name only by
// pointer or reference, so they need not include the definitions.
#pragma once

namespace sellbox::storeengine {

struct localStoreAnalyticsCatalogDataset;
struct localStoreAnalyticsCoverageCheckResult;
struct localStoreAnalyticsCoverageRequest;
struct localStoreAnalyticsDataPlan;
struct localStoreAnalyticsPrepareResult;
struct localStoreAnalyticsWorkspace;

}  // namespace sellbox::storeengine
