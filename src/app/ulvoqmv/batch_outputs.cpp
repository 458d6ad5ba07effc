/*
 * Derives the paths a batch manages, checks the ones it is about to use and reduces the pipeline
 * state to a summary. The functions share no state and get all they need as arguments. The path
 * helpers only build strings, so they can run before anything is claimed or written, and a failed
 * check is returned to the caller as an error.
 */
#include "app/ulvoqmv/batch_outputs.hpp"

#include <nlohmann/json.hpp>

#include <map>

#include "agentcontract/outcome_counts.hpp"

#include "app/ulvoqmv/flow.hpp"
#include "app/ulvoqmv/flow_names.hpp"
#include "app/ulvoqmv/publish_receipt.hpp"
#include "execpipeline/batch/product_batch.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::ulvoqmv {

BatchManagedOutputs batchManagedOutputPaths(const std::string& workDir, const std::vector<std::string>& routes) {
  BatchManagedOutputs out;
  const std::string state = batchStatePath(workDir);
  // Three files belong to the batch as a whole and each route adds three more, so one route gives
  // six files and two directories.
  out.files = {state, state + std::string(kClaimSuffix), joinFlowPath(workDir, execpipeline::kSplitManifestFile)};
  out.directories = {joinFlowPath(workDir, ".sellbox/ulvo-qmv")};
  for (const std::string& route : routes) {
    const std::string product = batchProductPath(workDir, route);
    const std::string receipt = product + std::string(kReceiptSuffix);
    out.files.insert(out.files.end(), {product, receipt, receipt + std::string(kClaimSuffix)});
    out.directories.push_back(joinFlowPath(joinFlowPath(workDir, route), "publish_items"));
  }
  return out;
}

std::string batchProductPath(const std::string& workDir, std::string_view route) {
  return joinFlowPath(joinFlowPath(workDir, route), "product.json");
}

// Trims twice, because blanks may stand before the "@" and after it: "  @ list.json " gives
// "list.json". A lone "@" gives "" as well, so callers cannot tell it from a value without a
// reference.
std::string referencedJSONPath(std::string_view value) {
  const std::string text = strutil::Trim(value);
  if (text.empty() || text.front() != '@') return {};
  return strutil::Trim(std::string_view(text).substr(1));
}

std::expected<void, errors::Error> validateBatchOutputPaths(Command& cmd, const Dependencies& deps,
                                                           const std::string& statePath,
                                                           const std::vector<std::string>& productPaths) {
  std::vector<std::string> guarded{statePath};
  guarded.insert(guarded.end(), productPaths.begin(), productPaths.end());
  // The collision guard covers the state path and the products together and runs first. The loop
  // then stops at the first product path the validator refuses; the state path is not passed to
  // it.
  if (auto ok = rejectFrameworkOutputCollision(cmd, guarded); !ok) return ok;
  for (const std::string& path : productPaths) {
    if (auto ok = deps.PathValidator->ValidateBusiness(path); !ok) return ok;
  }
  return {};
}

// Each selected route adds one to exactly one of made, failed, pending or skipped, so these add up
// to total. Keep that true when adding a status.
nlohmann::ordered_json batchSummary(const BatchPipelineState& state, const std::vector<std::string>& selected,
                                    std::string_view stage, int batchIndex, int batchTotal) {
  const bool publish = stage == "publish";
  std::map<std::string, int> counts;
  bool ready = true;
  agentcontract::OutcomeCounts outcome{.total = static_cast<std::int64_t>(selected.size()),
                                       .reason = std::string(execpipeline::kAllRoutesFailed)};
  for (const std::string& route : selected) {
    const auto it = state.routes.find(route);
    // A selected route missing from the state is counted as a default entry, so it still shows in
    // the totals.
    const BatchRouteState entry = it == state.routes.end() ? BatchRouteState{} : it->second;
    // Starts true and can only turn false, so an empty selection is ready. A partly published
    // route keeps the batch from being ready although it counts as made below.
    ready = ready && (publish ? entry.publish_status == kPublishSucceeded : entry.status == kRouteDone);
    // In the publish stage a route without a publish status is counted under its fetch status, so
    // the keys of counts can mix both kinds.
    ++counts[publish && !entry.publish_status.empty() ? entry.publish_status : entry.status];
    // A route not ready to publish was left out, not failed; a fetch still
    // pending is on its way.
    if (publish) {
      const std::string_view s = entry.publish_status;
      if (s == kPublishSucceeded || s == kPublishPartial) ++outcome.made;
      else if (s == kPublishBusinessFailed || s == kPublishAmbiguous) ++outcome.failed;
      else ++outcome.skipped;
    } else if (entry.status == kRouteDone) {
      ++outcome.made;
    } else if (entry.status == kRoutePending) {
      ++outcome.pending;
    } else {
      // Takes in every fetch status other than done and pending, including one added later.
      ++outcome.failed;
    }
  }
  nlohmann::ordered_json countsJSON = nlohmann::ordered_json::object();
  // The map iterates in sorted order, so the keys come out the same way whatever the order of the
  // selection.
  for (const auto& [status, n] : counts) countsJSON[status] = n;
  return {{"status", "checkpointed"},
          {"ready", ready},
          {"stage", std::string(stage)},
          {"batchIndex", batchIndex},
          {"batchTotal", batchTotal},
          {"selectedCount", selected.size()},
          {"counts", countsJSON},
          {agentcontract::kOutcomeCountsKey, agentcontract::OutcomeCountsJSON(outcome)}};
}

}  // namespace sellbox::app::ulvoqmv
