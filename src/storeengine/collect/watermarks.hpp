// How far the collected data of a dataset really reaches: the observed date
// read from its stored raw pages (never from the request), the dates a page
// offers for import, and the check that a time series reaches the end of
// its window. Everything only reads; all dates are "YYYY-MM-DD" texts.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/collect/finalisation.hpp"
#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/shared/row_finders.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

// The observed date of a dataset whose pages are complete; "" only for a
// dataset that tolerates partial data and whose pages held no dates. With
// the summary of a product snapshot just built from the pages, the
// snapshot is judged by it instead of being read back whole.
[[nodiscard]] std::expected<std::string, errors::Error> observedLocalStoreAnalyticsDatasetWatermark(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsDatasetManifest& dataset,
    const LocalStoreAnalyticsArtifactSummary* summary = nullptr);

// A time series must expose a valid watermark no earlier than the window
// end; other shapes always pass.
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsObservedCoverageEnd(
    std::string_view dataShape, const std::optional<LocalStoreAnalyticsWatermark>& watermark,
    std::string_view windowEnd);

// The sorted dates one decoded page offers for import, after the dataset's
// completeness test of that page.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> localStoreAnalyticsValidatedImportDates(
    std::string_view dataset, const jsonstrict::Value& payload);

// Distinct sorted record dates of the page's dated leaf rows, undated rows
// taking `lineageEndDate`.
[[nodiscard]] std::vector<std::string> localStoreAnalyticsGenericImportDates(const jsonstrict::Value& payload,
                                                                             std::string_view lineageEndDate);

// The first date among the lineage's endDate, metricDate, date and then
// those of its params (each cut to ten characters); "" when none.
[[nodiscard]] std::string localStoreAnalyticsRegionLineageEndDate(const jsonstrict::Value& lineage);

// The top-level rows under the first of data.tradeList, tradeList,
// data.trades, trades that exists; not ok when none exists.
[[nodiscard]] LocalStoreAnalyticsRowList localStoreAnalyticsTradeRows(const jsonstrict::Value& payload);

}  // namespace sellbox::storeengine
