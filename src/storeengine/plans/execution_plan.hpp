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

struct LocalStoreAnalyticsPlanDataset {
  std::string Dataset;
  std::string DataShape;
  std::string FetchMode;  // "full_window", "snapshot_refresh" or "delta_window"
  std::string ApplyMode;
  std::vector<std::string> BusinessKeys;
  LocalStoreAnalyticsRequestedWindow RequestedWindow;
  LocalStoreAnalyticsRequestedWindow EffectiveFetchWindow;
  std::int64_t OverlapDays = 0;
  std::optional<LocalStoreAnalyticsWatermark> WatermarkBefore;
  std::vector<LocalStoreAnalyticsSourceAdapter> SourceAdapters;
  std::string Status;  // "planned"
};

struct LocalStoreAnalyticsExecutionPlan {
  std::string Schema;
  std::string PlanHash;
  std::string RunID;
  LocalStoreAnalyticsInstant CreatedAt;
  std::string SyncMode;  // "full" or "incremental"
  std::vector<LocalStoreAnalyticsPlanDataset> Datasets;
  LocalStoreAnalyticsRequestedWindow RequestedWindow;
  std::int64_t OverlapDays = 0;
  std::string CompletionPolicy;  // "wait" or "detach"
  std::string WaitTimeout;       // duration text, e.g. "30m0s"
  std::int64_t MaxParallel = 1;
  LocalStoreAnalyticsWorkspaceBinding WorkspaceBinding;
  std::optional<LocalStoreAnalyticsBaseReference> Base;
  LocalStoreAnalyticsSourceAdapter IdentityAdapter;
};

// The one identity adapter every plan carries: member_identity, role
// identity, candidate path ulvo.member.list.
[[nodiscard]] LocalStoreAnalyticsSourceAdapter localStoreAnalyticsFixedIdentityAdapter();

[[nodiscard]] jsonstrict::Value localStoreAnalyticsPlanDatasetJSON(const LocalStoreAnalyticsPlanDataset& d);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsExecutionPlanJSON(const LocalStoreAnalyticsExecutionPlan& plan);
// Lenient about undeclared keys, strict about types; null counts as absent.
[[nodiscard]] std::expected<LocalStoreAnalyticsExecutionPlan, errors::Error> localStoreAnalyticsExecutionPlanFromJSON(
    const jsonstrict::Value& value);

// The same strict reading as the manifest's, over a file or bytes in hand.
[[nodiscard]] std::expected<LocalStoreAnalyticsExecutionPlan, errors::Error> readLocalStoreAnalyticsPlan(
    const std::string& absolutePath);
[[nodiscard]] std::expected<LocalStoreAnalyticsExecutionPlan, errors::Error> decodeLocalStoreAnalyticsPlan(
    std::string_view bytes);

// SHA-256 (64 lower-case hex) over the canonical compact encoding of the
// plan without its run id, time, run directory and hash.
[[nodiscard]] std::expected<std::string, errors::Error> hashLocalStoreAnalyticsPlan(
    const LocalStoreAnalyticsExecutionPlan& plan);

// Both canonical compact encodings succeed and are byte-equal.
[[nodiscard]] bool localStoreAnalyticsJSONEqual(const jsonstrict::Value& a, const jsonstrict::Value& b);

// Validation error with reason resume_manifest_invalid (exit code 30).
[[nodiscard]] errors::Error invalidLocalStoreAnalyticsPersistedPlan(std::string message, std::string subreason);

// A watermark read as YYYY-MM-DD, RFC 3339 with seconds and zone, or
// "YYYY-MM-DD HH:MM:SS" (UTC); `Date` is the calendar day in the zone it
// was written with.
struct LocalStoreAnalyticsWatermarkTime {
  std::chrono::sys_time<std::chrono::nanoseconds> Instant;
  std::chrono::year_month_day Date;
};
[[nodiscard]] std::expected<LocalStoreAnalyticsWatermarkTime, errors::Error> parseLocalStoreAnalyticsWatermarkDate(
    std::string_view text);

// The run executor's checkpoint proof, run last by the plan validation.
// Callers must pass one; an empty function fails the validation rather
// than skipping the proof.
using LocalStoreAnalyticsCheckpointValidator = std::function<std::expected<void, errors::Error>(
    const LocalStoreAnalyticsWorkspace&, const LocalStoreAnalyticsManifest&, const LocalStoreAnalyticsExecutionPlan&)>;

// Verifies and reads the plan a manifest references, then validates it.
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsStoredPlan(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsManifest& manifest,
    const LocalStoreAnalyticsCheckpointValidator& checkpoints);

[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsPlan(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsExecutionPlan& plan,
    const LocalStoreAnalyticsManifest& manifest, const LocalStoreAnalyticsCheckpointValidator& checkpoints);

[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsFrozenPlan(
    const LocalStoreAnalyticsExecutionPlan& plan);
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsFrozenBase(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsExecutionPlan& plan);
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsManifestMatchesPlan(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsManifest& manifest,
    const LocalStoreAnalyticsExecutionPlan& plan);
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsWindow(
    const std::optional<std::string>& start, std::string_view end, std::string_view label);
[[nodiscard]] bool validLocalStoreAnalyticsServiceWindow(const std::optional<std::string>& start,
                                                         std::string_view end, std::string_view planEnd);

}  // namespace sellbox::storeengine
