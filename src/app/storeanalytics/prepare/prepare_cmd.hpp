// `workflow local-store-analytics prepare`: collected store data into a
// LocalDataBundle v2, either from one ready collect manifest or by the
// sharded, resumable prepare of a frozen data plan.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

#include "storeengine/fwd.hpp"
#include "storeengine/planner_deps.hpp"
namespace sellbox::app::storeanalytics {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsPrepareCommand(
    const storeengine::LocalStoreAnalyticsPlannerDeps& deps);

// Every value split at ",", pieces trimmed, empty ones dropped; order and
// repeats kept.
[[nodiscard]] std::vector<std::string> normalizeLocalStoreAnalyticsForceDatasets(
    const std::vector<std::string>& values);

// The refusal of positional arguments (datasets belong in --force-datasets).
[[nodiscard]] errors::Error invalidLocalStoreAnalyticsPrepareArgs(const std::vector<std::string>& args);

// The end of a run: the result as the success envelope, except a run that
// prepared nothing at all (status "failed"), which is refused with an error
// carrying the result (its failure records) as details.
[[nodiscard]] std::expected<void, errors::Error> finishLocalStoreAnalyticsPrepare(
    cobracmd::Command& cmd, const storeengine::LocalStoreAnalyticsPrepareResult& result);

}  // namespace sellbox::app::storeanalytics
