// The evidence a collect run keeps of what it fetched: every source page
// stored as the exact bytes the source returned (no re-encoding, so the
// stored SHA-256 proves the page; the bytes are not scanned or redacted),
// referenced from its dataset entry with its lineage. Also the sync
// requests a ready run hands to the bundle builder, the safe error record
// of a failed dataset and the checkpoint bindings derived from pages.
#pragma once

#include <expected>
#include <optional>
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
#include "pathutils/beneath.hpp"

namespace sellbox::storeengine {

// "source" for pages of the page loop, "poll" for task poll responses.
inline constexpr std::string_view kLocalStoreAnalyticsSourcePhase = "source";
inline constexpr std::string_view kLocalStoreAnalyticsPollPhase = "poll";

// Lower case; anything but letters, digits (any script), "-" and "_"
// becomes "_"; "source" when empty.
[[nodiscard]] std::string sanitizeLocalStoreAnalyticsFilename(std::string_view text);

// "%06d_<sanitised adapter>_<phase>.json".
[[nodiscard]] std::string localStoreAnalyticsRawPageFileName(std::int64_t pageSequence, std::string_view adapterName,
                                                             std::string_view phase);

// The raw page directory of a page loop, held open from its first page:
// later pages are created relative to it, so the path above it is not
// resolved again for every page, and a link swapped in above it later is
// never walked.
struct LocalStoreAnalyticsRawPageDir {
  std::string Location;  // the directory as asked, run directory first
  std::string Relative;  // what it resolved to, workspace-relative
  std::string Absolute;
  pathutils::UniqueFd Fd;
};

// Writes the page's exact bytes to <runDir>/raw/<dataset>/<file name> (the
// entry's checkpoint page sequence names it) inside the workspace, then
// records its file reference in the entry's `files` and, when importable,
// its path in `source_paths`. Nothing is recorded when the write fails.
// The manifest itself is not saved here. With `deferSync` the file is
// renamed into place unflushed: the run's ledger flushes it before any
// state naming it is flushed (the page loop's hot path). With `dir` too,
// the directory is resolved and opened on first use (or when another one
// is asked for) and the page is written relative to it; a link at the
// page's own name is replaced, never followed.
[[nodiscard]] std::expected<void, errors::Error> appendLocalStoreAnalyticsRawPage(
    const LocalStoreAnalyticsWorkspace& workspace, std::string_view runDir, LocalStoreAnalyticsDatasetManifest& entry,
    const LocalStoreAnalyticsSourceAdapter& adapter, std::string_view phase, const jsonstrict::Value& params,
    bool importable, const LocalStoreAnalyticsSourcePage& page, bool deferSync = false,
    LocalStoreAnalyticsRawPageDir* dir = nullptr);

// {"reason", "subreason"?, "hint"?} of the first structured error in the
// chain; {"reason": "source_execution_failed"} without one. Never the
// message, which may carry upstream text.
[[nodiscard]] jsonstrict::Value localStoreAnalyticsSafeError(const errors::Error& err);

struct LocalStoreAnalyticsSyncRequest {
  std::string Dataset;                                          // "dataset"
  std::string ArtifactMode;                                     // "artifact_mode": "full" or "delta"
  std::string ApplyMode;                                        // "apply_mode"
  std::vector<std::string> BusinessKeys{};                      // "business_keys"
  std::string BaseRunID{};                                      // "base_run_id", left out when empty
  std::vector<std::string> SourcePaths{};                       // "source_paths"
  std::string SourceIdentityPath{};                             // "source_identity_path"
  LocalStoreAnalyticsRequestedWindow EffectiveFetchWindow{};    // "effective_fetch_window"
  std::vector<LocalStoreAnalyticsFileReference> SourceFiles{};  // "source_files"
  std::vector<LocalStoreAnalyticsSourceAdapter> SourceAdapters{};  // "source_adapters"
  std::vector<std::string> SourceOrder{};                       // "source_order"
  std::string AggregateMode{};                                  // "aggregate_mode"
  std::vector<std::string> AdvisorRegionDimensions{};           // "advisor_region_dimensions", left out when empty
};

// One request per ready, complete dataset entry (entry i belongs to plan
// dataset i); a dataset proved empty gets none. Never fails.
[[nodiscard]] std::vector<LocalStoreAnalyticsSyncRequest> buildLocalStoreAnalyticsSyncRequests(
    const LocalStoreAnalyticsExecutionPlan& plan, const LocalStoreAnalyticsManifest& manifest);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsSyncRequestJSON(const LocalStoreAnalyticsSyncRequest& request);
// The sync request as the collector wrote it into the manifest (entry
// `index` of its sync_requests, named in errors). Keys the record does not
// declare are ignored, declared keys of the wrong type are refused. The
// source adapters are not read back: normalisation never looks at them.
[[nodiscard]] std::expected<LocalStoreAnalyticsSyncRequest, errors::Error> localStoreAnalyticsSyncRequestFromJSON(
    const jsonstrict::Value& value, std::size_t index);

// After every stored page: makes sure the checkpoint has bindings and, for
// the "ads_report" adapter, binds the report-SQL parameters its page
// exposes. `checkpoint` may be null (then nothing happens).
void updateLocalStoreAnalyticsAdapterBindings(LocalStoreAnalyticsCheckpoint* checkpoint,
                                              const LocalStoreAnalyticsSourceAdapter& adapter,
                                              const LocalStoreAnalyticsPlanDataset& dataset,
                                              const LocalStoreAnalyticsSourcePage& page);

// The parameters of the report-SQL request (sql1 selecting the report's
// table, first page of 100 rows); nullopt when the answer exposes none or
// names a table outside [A-Za-z0-9_-].
[[nodiscard]] std::optional<jsonstrict::Value> deriveLocalStoreAnalyticsAdsReportSQLParams(
    const jsonstrict::Value& payload);

}  // namespace sellbox::storeengine
