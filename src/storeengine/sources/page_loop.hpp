// The requests of one source adapter's page loop: one page asked for with
// the secret placeholders of a saved manifest dropped, and the selection each
// page proves (its frozen command and schema hash). The loop itself runs in
// a collect run (collect/adapter_run.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>

#include "ctx/fwd.hpp"
#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/shared/collect_checkpoint.hpp"
#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/plans/execution_plan.hpp"
#include "storeengine/planner_deps.hpp"
#include "storeengine/sources/payload_contract.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"


namespace sellbox::storeengine {

// A copy of `params` without the "[REDACTED]" placeholders a saved
// manifest holds under secret-like keys (nested objects too).
[[nodiscard]] jsonstrict::Value localStoreAnalyticsEphemeralParams(const jsonstrict::Value& params);

// The selection a page proves: its command path, and its schema hash when
// that is 64 hex digits (trimmed), else the SHA-256 of the compact
// {command_path, adapter} object.
[[nodiscard]] std::expected<LocalStoreAnalyticsSourceSelection, errors::Error> freezeLocalStoreAnalyticsSourceSelection(
    const LocalStoreAnalyticsSourceAdapter& adapter, const LocalStoreAnalyticsSourcePage& page);

// One source request for `params` (secret placeholders dropped). A page
// without a command path is refused (source_selection_missing).
[[nodiscard]] std::expected<LocalStoreAnalyticsSourcePage, errors::Error> invokeLocalStoreAnalyticsAdapterPage(
    const ctx::Context& context, LocalStoreAnalyticsSourceInvoker* invoker,
    const LocalStoreAnalyticsSourceAdapter& adapter, const jsonstrict::Value& params, std::int64_t pageSequence,
    const LocalStoreAnalyticsPlanDataset& dataset, std::int64_t attempt,
    const std::optional<LocalStoreAnalyticsSourceSelection>& expectedSelection);


}  // namespace sellbox::storeengine
