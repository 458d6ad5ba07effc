// The result fetch stage: asks the cloud once (or, with wait, repeatedly)
// for the result of a submitted material analysis, and when it is done
// downloads the product JSON it produced and stores it byte for byte.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

// validate-fetch-params, query-material-result and download-material-json,
// each aborting the flow on failure. Parameters: uniqueRequestId, out,
// scene ("initial" or "merge"), wait, wait_timeout (a duration text).
[[nodiscard]] CommandFlow productFetchMaterialResultFlow();

[[nodiscard]] std::expected<void, errors::Error> stepValidateFetchMaterialParams(const ctx::Context& context,
                                                                               FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepQueryMaterialResult(const ctx::Context& context,
                                                                       FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepDownloadMaterialJSON(const ctx::Context& context,
                                                                        FlowState& state);

enum class GatewayBusinessState { Pending, Done, Failed };
struct GatewayBusiness {
  GatewayBusinessState State = GatewayBusinessState::Pending;
  std::string Result;  // when done
  std::string Error;   // when failed
};
// Reads the old and new reply shapes of the result query.
[[nodiscard]] GatewayBusiness classifyGatewayBusiness(std::string_view reply);

// The result JSON's address in a done result: the text itself when it is
// an address, else the first address containing ".json" found within six
// levels of its JSON, else the first address; "" when there is none.
[[nodiscard]] std::string extractOBXJSONURL(std::string_view result);
// Appends every text starting with http:// or https:// found in `value`
// and `depth` levels below it.
void collectURLStrings(const nlohmann::ordered_json& value, std::vector<std::string>& urls, int depth);

// "10m", "90s", or the compact duration text ("1m30.5s", "500ms").
[[nodiscard]] std::string formatFetchWaitTimeout(std::chrono::nanoseconds budget);
// Stores the timeout payload as the flow's output; returns the flow-halted sentinel.
[[nodiscard]] errors::Error haltFetchWaitTimeout(FlowState& state, std::string_view key,
                                                 std::chrono::nanoseconds budget);
// Sleeps `pause`, cut to what is left before `deadline`; with nothing left
// it halts with the timeout payload. A cancelled sleep fails with
// cli_wait_cancelled.
[[nodiscard]] std::expected<void, errors::Error> sleepWithinWaitBudget(const ctx::Context& context, FlowState& state,
                                                                       std::string_view key,
                                                                       std::chrono::nanoseconds pause,
                                                                       std::chrono::steady_clock::time_point deadline,
                                                                       std::chrono::nanoseconds budget);

// Up to four downloads 1, 2 and 4 seconds apart; an HTTP status below 500,
// an ended context or a cancelled pause stops at once. The last error
// comes back.
[[nodiscard]] std::expected<std::string, errors::Error> downloadMaterialJSONWithRetry(const ctx::Context& context,
                                                                                    const std::string& url);

// The clock the wait budget is measured with; tests replace it together
// with sleepWithContext.
using SteadyNowFunc = std::function<std::chrono::steady_clock::time_point()>;
SteadyNowFunc& fetchWaitNow();

}  // namespace sellbox::execpipeline
