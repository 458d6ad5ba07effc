// Normalisation and checks of the collect options, so that run preparation
// only sees a full run over a date range, an incremental run continuing a
// base manifest, or a resume that changes nothing but how it waits and
// prints.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "storeengine/planner_deps.hpp"
#include "errors/error.hpp"

namespace sellbox::storeengine {

// `cmd` tells which flags the user set (whatever their value).
[[nodiscard]] std::expected<LocalStoreAnalyticsCollectOptions, errors::Error> validateLocalStoreAnalyticsCollectOptions(
    cobracmd::Command& cmd, LocalStoreAnalyticsCollectOptions options,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Comma-separated values, trimmed and lower-cased, as known dataset ids in
// their canonical order; "all" alone gives every dataset.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> normalizeLocalStoreAnalyticsDatasets(
    const std::vector<std::string>& values);

// Midnight (UTC+8) two calendar days before the China-time date of `now`.
[[nodiscard]] std::chrono::system_clock::time_point latestLocalStoreAnalyticsServiceDiagnosticsDate(
    std::chrono::system_clock::time_point now);

[[nodiscard]] errors::Error missingLocalStoreAnalyticsParameter(std::string message);
[[nodiscard]] errors::Error conflictLocalStoreAnalyticsParameter(std::string message);
[[nodiscard]] errors::Error invalidLocalStoreAnalyticsDate(std::string_view flagName);

}  // namespace sellbox::storeengine
