// One round of the batch material fetch: at most five calls at once, each
// outcome handed to the main flow as it arrives. Workers only call and parse;
// the main flow alone reads and writes the state and the product files.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/ulvoqmv/batch_state.hpp"
#include "app/ulvoqmv/publishflow.hpp"
#include "errors/error.hpp"
#include "ir/json_value.hpp"

namespace sellbox::app::ulvoqmv {

inline constexpr std::size_t kBatchFetchWorkers = 5;

struct BatchFetchJob {
  std::string route;
  BatchRouteState entry;
};

struct BatchFetchOutcome {
  BatchFetchJob job;
  ir::JSONValue result;  // the finished result
  bool pending = false;
  errors::Error err;       // the call's error, unchanged
  bool invalid = false;    // the reply did not parse (err holds why)
};

// Pending (empty), finished (the normalised value) or an error.
struct FetchResult {
  ir::JSONValue value;
  bool pending = false;
};
[[nodiscard]] std::expected<FetchResult, errors::Error> parseFetchResult(const ir::JSONValue& payload);

// Calls qmv_query_material_analysis_result for every job on min(jobs, 5)
// workers and passes each outcome to `apply` on the calling thread, in the
// order the calls finish. When `apply` fails no further job is started; the
// calls already running finish and are dropped, and that error is returned.
[[nodiscard]] std::expected<void, errors::Error> runBatchFetchRound(
    const Dependencies& deps, const ctx::Context& context, std::vector<BatchFetchJob> jobs,
    const std::function<std::expected<void, errors::Error>(BatchFetchOutcome&)>& apply);

}  // namespace sellbox::app::ulvoqmv
