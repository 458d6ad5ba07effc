// Forward declarations of the storeengine types other headers name only by
// pointer or reference, so they need not include the definitions.
#pragma once

namespace sellbox::storeengine {

struct LocalStoreAnalyticsCatalogDataset;
struct LocalStoreAnalyticsCoverageCheckResult;
struct LocalStoreAnalyticsCoverageRequest;
struct LocalStoreAnalyticsDataPlan;
struct LocalStoreAnalyticsPrepareResult;
struct LocalStoreAnalyticsWorkspace;

}  // namespace sellbox::storeengine
