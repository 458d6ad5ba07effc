// What a resumed run may believe of a checkpoint only because its raw pages
// prove it: the ledger of stored pages (every file verified and normalised
// again), the derived bindings, the cursor history, the variants the pages
// show as finished and the pending next-page parameters, with the rules by
// which request parameters are compared. Everything only reads.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/atomic_files.hpp"
#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/shared/collect_checkpoint.hpp"
#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/plans/execution_plan.hpp"
#include "storeengine/sources/payload_contract.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

// One stored page, verified and normalised again by its frozen adapter.
struct LocalStoreAnalyticsCheckpointArtifact {
  LocalStoreAnalyticsFileReference ref;
  LocalStoreAnalyticsSourcePage page;
  jsonstrict::Value params;  // the lineage's request parameters
  std::int64_t sequence = 0;
  std::string phase;  // "source" or "poll"
};

// Adapter name -> its verified pages in the order of the entry's files.
using LocalStoreAnalyticsCheckpointArtifacts = std::map<std::string, std::vector<LocalStoreAnalyticsCheckpointArtifact>>;

// The task status a stored payload shows: the value at `statusPath`, or
// the generic status of a task answer when that path yields nothing;
// trimmed, "" when none.
[[nodiscard]] std::string localStoreAnalyticsArtifactTaskStatus(const jsonstrict::Value& payload,
                                                                std::string_view statusPath);

[[nodiscard]] std::expected<LocalStoreAnalyticsCheckpointArtifacts, errors::Error>
validateLocalStoreAnalyticsCheckpointArtifacts(const LocalStoreAnalyticsWorkspace& workspace,
                                               const LocalStoreAnalyticsCheckpoint& checkpoint,
                                               const LocalStoreAnalyticsDatasetManifest& datasetManifest,
                                               const LocalStoreAnalyticsPlanDataset& dataset);

[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsCheckpointDerivedBindings(
    const LocalStoreAnalyticsCheckpoint& checkpoint, const LocalStoreAnalyticsCheckpointArtifacts& artifacts,
    const LocalStoreAnalyticsPlanDataset& dataset);

[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsCheckpointSeenContinuations(
    const LocalStoreAnalyticsCheckpoint& checkpoint, const LocalStoreAnalyticsCheckpointArtifacts& artifacts,
    const LocalStoreAnalyticsPlanDataset& dataset);

// The number of leading variants whose last page is terminal evidence.
[[nodiscard]] std::expected<std::int64_t, errors::Error> localStoreAnalyticsTerminalVariantCount(
    const LocalStoreAnalyticsSourceAdapter& adapter, const std::vector<jsonstrict::Value>& variants,
    const std::vector<LocalStoreAnalyticsCheckpointArtifact>& artifacts, const LocalStoreAnalyticsPlanDataset& dataset,
    const LocalStoreAnalyticsCheckpoint& checkpoint);

[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsCheckpointNextParams(
    const LocalStoreAnalyticsSourceAdapter& adapter, const jsonstrict::Value& variantParams,
    const std::vector<LocalStoreAnalyticsCheckpointArtifact>& artifacts,
    const LocalStoreAnalyticsCheckpoint& checkpoint, const LocalStoreAnalyticsPlanDataset& dataset);

// Equal once top-level secret-like keys are dropped from both.
[[nodiscard]] bool localStoreAnalyticsParamsEqualIgnoringSecrets(const jsonstrict::Value& a,
                                                                 const jsonstrict::Value& b);
// As above, also ignoring the page, offset and cursor parameters.
[[nodiscard]] bool localStoreAnalyticsParamsMatchVariant(const LocalStoreAnalyticsSourceAdapter& adapter,
                                                         const jsonstrict::Value& artifactParams,
                                                         const jsonstrict::Value& variantParams);
// Poll pages: empty parameters match when the adapter has one variant;
// otherwise every artifact parameter but page, offset and cursor must be
// in the variant with an equal value.
[[nodiscard]] bool localStoreAnalyticsPollParamsMatchVariant(const LocalStoreAnalyticsSourceAdapter& adapter,
                                                             const jsonstrict::Value& artifactParams,
                                                             const jsonstrict::Value& variantParams,
                                                             std::size_t variantCount);

}  // namespace sellbox::storeengine
