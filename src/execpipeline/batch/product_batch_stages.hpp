// The five batch stages (extract, collect, fetch, publish, render-excel):
// each one flow step that picks the routes of a split material, skips the
// routes already through, runs its single-route flow for every other route
// in parallel and leaves one batch payload as the command's output. Problems
// of the whole batch halt pending_fix before any route runs; a route's
// problem is listed in the payload's failed[].
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/batch/product_batch.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

// One-step flows of the batch front ends: batch-extract, batch-fetch,
// batch-publish and batch-render-excel with the empty fail policy,
// batch-collect aborting.
[[nodiscard]] CommandFlow newBatchExtractFlow();
[[nodiscard]] CommandFlow newBatchCollectFlow();
[[nodiscard]] CommandFlow newBatchFetchFlow();
[[nodiscard]] CommandFlow newBatchPublishFlow();
[[nodiscard]] CommandFlow newBatchRenderExcelFlow();

struct BatchPrelude {
  std::string WorkDir;
  std::vector<std::string> Routes;
  std::int64_t BatchTotal = 0;
  std::set<std::string, std::less<>> Force;
};

// The work directory, the selected routes and the force set, or the
// pending_fix halt (already stored as the output).
[[nodiscard]] std::expected<BatchPrelude, errors::Error> batchStagePrelude(FlowState& state);

[[nodiscard]] std::expected<void, errors::Error> stepBatchExtract(const ctx::Context& context, FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepBatchCollect(const ctx::Context& context, FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepBatchFetch(const ctx::Context& context, FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepBatchPublish(const ctx::Context& context, FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepBatchRenderExcel(const ctx::Context& context, FlowState& state);

// Both result/extracted_texts.json and result/image_list.json exist.
[[nodiscard]] bool batchExtractValid(const std::string& workDir, const std::string& route);
// The first JSON value of the route's product.json, and whether it is a
// non-empty object or array.
[[nodiscard]] std::pair<nlohmann::ordered_json, bool> batchRouteProductTop(const std::string& workDir,
                                                                          const std::string& route);
// {name} plus, when product.json holds cloud publish results, those results
// with their counts.
[[nodiscard]] nlohmann::ordered_json batchFetchDoneEntry(const std::string& workDir, const std::string& route);
// An integer, a double cut toward zero, a number kept as text parsed base
// 10 (0 when that fails); 0 for anything else.
[[nodiscard]] std::int64_t intFromAny(const nlohmann::ordered_json* value);

// Why a published route failed ("" when every item has a product id).
[[nodiscard]] std::string publishRouteFailureDetail(const ir::JSONValue& output);

// Where the render stage works: the parent directory, each route's
// directory and the batch count; a pending_fix halt otherwise.
struct RenderPrelude {
  std::string WorkDir;
  std::vector<std::string> Routes;
  std::vector<std::string> RouteDirs;
  std::int64_t BatchTotal = 0;
};
[[nodiscard]] std::expected<RenderPrelude, errors::Error> renderExcelPrelude(FlowState& state);

}  // namespace sellbox::execpipeline
