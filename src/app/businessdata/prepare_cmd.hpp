// `workflow business-data prepare`: fetches only the coverage gaps of a
// frozen plan and answers with the bundle to import or the command that
// resumes the run.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>

#include "app/businessdata/next_action.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

#include "storeengine/fwd.hpp"
namespace sellbox::app::businessdata {

// "ready": import the bundle (a serial barrier); "in_progress": run the
// resume command line; any other status: no action (empty Kind).
[[nodiscard]] NextAction prepareNextAction(
    const storeengine::LocalStoreAnalyticsPrepareResult& result);

// The preparation result's keys at the top level, then `next` when there is one.
[[nodiscard]] nlohmann::ordered_json prepareResponseJSON(
    const storeengine::LocalStoreAnalyticsPrepareResult& result);

// Prints the response; a run that prepared nothing (status "failed") is
// refused instead, with the response as the error's details, so that a caller
// checking the exit code never takes it for a bundle.
[[nodiscard]] std::expected<void, errors::Error> finishBusinessDataPrepare(
    cobracmd::Command& cmd, const storeengine::LocalStoreAnalyticsPrepareResult& result);

}  // namespace sellbox::app::businessdata
