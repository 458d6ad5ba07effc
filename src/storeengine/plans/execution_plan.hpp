// The execution plan of a collect run (local-store-analytics-execution-plan/v2):
// the frozen decision which datasets are fetched over which windows, with
// which adapters and under which workspace, fingerprinted by its plan hash.
// Its records, JSON form, strict reader and hash, and the checks that a
// persisted plan is trusted only after: identity and hash against its
// manifest, every rule a fresh plan obeys, a still-pinned incremental base,
// and a manifest whose datasets, files and source paths match it.
//
// Everything only reads; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

inline constexpr std::string_view localStoreAnalyticsExecutionPlanSchema = "local-store-analytics-execution-plan/v2";

struct localStoreAnalyticsPlanDataset {
  std::string Dataset;
  std::string DataShape;
  std::string FetchMode;  // "full_window", "snapshot_refresh" or "delta_window"
  std::string ApplyMode;
  std::vector<std::string> BusinessKeys;
  localStoreAnalyticsRequestedWindow RequestedWindow;
  localStoreAnalyticsRequestedWindow EffectiveFetchWindow;
  std::int64_t OverlapDays = 0;
  std::optional<localStoreAnalyticsWatermark> WatermarkBefore;
  std::vector<localStoreAnalyticsSourceAdapter> SourceAdapters;
  std::string Status;  // "planned"
};

struct localStoreAnalyticsExecutionPlan {
  std::string Schema;
  std::string PlanHash;
  std::string RunID;
  localStoreAnalyticsInstant CreatedAt;
  std::string SyncMode;  // "full" or "incremental"
  std::vector<localStoreAnalyticsPlanDataset> Datasets;
  localStoreAnalyticsRequestedWindow RequestedWindow;
  std::int64_t OverlapDays = 0;
  std::string CompletionPolicy;  // "wait" or "detach"
  std::string WaitTimeout;       // duration text, e.g. "30m0s"
  std::int64_t MaxParallel = 1;
  localStoreAnalyticsWorkspaceBinding WorkspaceBinding;
  std::optional<localStoreAnalyticsBaseReference> Base;
  localStoreAnalyticsSourceAdapter IdentityAdapter;
};

// The one identity adapter every plan carries: member_identity, role
// identity, candidate path ulvo.member.list.
[[nodiscard]] localStoreAnalyticsSourceAdapter localStoreAnalyticsFixedIdentityAdapter();

[[nodiscard]] jsonstrict::Value localStoreAnalyticsPlanDatasetJSON(const localStoreAnalyticsPlanDataset& d);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsExecutionPlanJSON(const localStoreAnalyticsExecutionPlan& plan);
// Lenient about undeclared keys, strict about types; null counts as absent.
[[nodiscard]] std::expected<localStoreAnalyticsExecutionPlan, errors::Error> localStoreAnalyticsExecutionPlanFromJSON(
    const jsonstrict::Value& value);

// The same strict reading as the manifest's, over a file or bytes in hand.
[[nodiscard]] std::expected<localStoreAnalyticsExecutionPlan, errors::Error> readLocalStoreAnalyticsPlan(
    const std::string& absolutePath);
[[nodiscard]] std::expected<localStoreAnalyticsExecutionPlan, errors::Error> decodeLocalStoreAnalyticsPlan(
    std::string_view bytes);

// SHA-256 (64 lower-case hex) over the canonical compact encoding of the
// plan without its run id, time, run directory and hash.
[[nodiscard]] std::expected<std::string, errors::Error> hashLocalStoreAnalyticsPlan(
    const localStoreAnalyticsExecutionPlan& plan);

// Both canonical compact encodings succeed and are byte-equal.
[[nodiscard]] bool localStoreAnalyticsJSONEqual(const jsonstrict::Value& a, const jsonstrict::Value& b);

// Validation error with reason resume_manifest_invalid (exit code 30).
[[nodiscard]] errors::Error invalidLocalStoreAnalyticsPersistedPlan(std::string message, std::string subreason);

// A watermark read as YYYY-MM-DD, RFC 3339 with seconds and zone, or
// "YYYY-MM-DD HH:MM:SS" (UTC); `Date` is the calendar day in the zone it
// was written with.
struct localStoreAnalyticsWatermarkTime {
  std::chrono::sys_time<std::chrono::nanoseconds> Instant;
  std::chrono::year_month_day Date;
};
[[nodiscard]] std::expected<localStoreAnalyticsWatermarkTime, errors::Error> parseLocalStoreAnalyticsWatermarkDate(
    std::string_view text);

// The run executor's checkpoint proof, run last by the plan validation.
// Callers must pass one; an empty function fails the validation rather
// than skipping the proof.
using localStoreAnalyticsCheckpointValidator = std::function<std::expected<void, errors::Error>(
    const localStoreAnalyticsWorkspace&, const localStoreAnalyticsManifest&, const localStoreAnalyticsExecutionPlan&)>;

// Verifies and reads the plan a manifest references, then validates it.
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsStoredPlan(
    const localStoreAnalyticsWorkspace& workspace, const localStoreAnalyticsManifest& manifest,
    const localStoreAnalyticsCheckpointValidator& checkpoints);

[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsPlan(
    const localStoreAnalyticsWorkspace& workspace, const localStoreAnalyticsExecutionPlan& plan,
    const localStoreAnalyticsManifest& manifest, const localStoreAnalyticsCheckpointValidator& checkpoints);

[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsFrozenPlan(
    const localStoreAnalyticsExecutionPlan& plan);
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsFrozenBase(
    const localStoreAnalyticsWorkspace& workspace, const localStoreAnalyticsExecutionPlan& plan);
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsManifestMatchesPlan(
    const localStoreAnalyticsWorkspace& workspace, const localStoreAnalyticsManifest& manifest,
    const localStoreAnalyticsExecutionPlan& plan);
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsWindow(
    const std::optional<std::string>& start, std::string_view end, std::string_view label);
[[nodiscard]] bool validLocalStoreAnalyticsServiceWindow(const std::optional<std::string>& start,
                                                         std::string_view end, std::string_view planEnd);

}  // namespace sellbox::storeengine
