// The page loop of one variant of one source adapter: every page is proved
// (frozen command, business shape, stable totals, business keys, visible
// progress) before it counts, stored byte for byte as a raw page, and the
// checkpoint is saved before each request, so a crash or failure repeats
// at most one page on resume. A page announcing an async task hands over to
// the task waiter, or under the "detach" policy leaves the variant pending.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>

#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/shared/collect_checkpoint.hpp"
#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/collect/collect_run.hpp"
#include "storeengine/plans/execution_plan.hpp"
#include "storeengine/planner_deps.hpp"
#include "storeengine/sources/payload_contract.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::ctx {
class Context;
}

namespace sellbox::storeengine {

// Pages one adapter call may request; the next request is never made.
inline constexpr std::int64_t kLocalStoreAnalyticsMaxSourcePages = 10000;

// A copy of `params` without the "[REDACTED]" placeholders a saved
// manifest holds under secret-like keys (nested objects too).
[[nodiscard]] jsonstrict::Value localStoreAnalyticsEphemeralParams(const jsonstrict::Value& params);

// The selection a page proves: its command path, and its schema hash when
// that is 64 hex digits (trimmed), else the SHA-256 of the compact
// {command_path, adapter} object.
[[nodiscard]] std::expected<localStoreAnalyticsSourceSelection, errors::Error> freezeLocalStoreAnalyticsSourceSelection(
    const localStoreAnalyticsSourceAdapter& adapter, const localStoreAnalyticsSourcePage& page);

// One source request for `params` (secret placeholders dropped). A page
// without a command path is refused (source_selection_missing).
[[nodiscard]] std::expected<localStoreAnalyticsSourcePage, errors::Error> invokeLocalStoreAnalyticsAdapterPage(
    const ctx::Context& context, localStoreAnalyticsSourceInvoker* invoker,
    const localStoreAnalyticsSourceAdapter& adapter, const jsonstrict::Value& params, std::int64_t pageSequence,
    const localStoreAnalyticsPlanDataset& dataset, std::int64_t attempt,
    const std::optional<localStoreAnalyticsSourceSelection>& expectedSelection);

// Fetches one variant starting from `params`. `entry` is the dataset's
// entry in run.Manifest and holds the live checkpoint. True: the variant is
// exhausted or its task succeeded; false without error: the task was left
// detached in the checkpoint. `maxPages` is the safety limit (tests lower it).
[[nodiscard]] std::expected<bool, errors::Error> executeLocalStoreAnalyticsAdapter(
    const ctx::Context& context, localStoreAnalyticsCollectRun& run, localStoreAnalyticsDatasetManifest& entry,
    const localStoreAnalyticsSourceAdapter& adapter, const jsonstrict::Value& params,
    std::set<std::string>& seenKeys, const localStoreAnalyticsPlanDataset& dataset,
    const localStoreAnalyticsPlannerDeps& deps, std::int64_t maxPages = kLocalStoreAnalyticsMaxSourcePages);

}  // namespace sellbox::storeengine
