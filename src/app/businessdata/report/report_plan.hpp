// The store report's requirement: the nine source datasets plan-report
// freezes, the seven of the legacy report, the requirement builder with its
// comparison rule, and the catalog datasets of the legacy report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/plans/requirement.hpp"

namespace sellbox::app::businessdata {

// store_overview, store_period_summary, account_performance, traffic_channel,
// buyer_distribution, trade_orders, communication_summary,
// product_performance, visitor_detail.
[[nodiscard]] std::vector<std::string> reportSourceDatasets();
// The first seven of them.
[[nodiscard]] std::vector<std::string> legacyReportDatasets();

// One need per source in order, all with the one period (preset and days, or
// start and end); with `includeComparison`, store_overview,
// store_period_summary and traffic_channel also get the comparison period
// (the whole months just before, else the preset "previous_period").
[[nodiscard]] storeengine::LocalStoreAnalyticsDataRequirement reportRequirementForSources(
    std::string_view preset, std::int64_t days, std::string_view start, std::string_view endExclusive,
    std::string_view datePolicy, bool includeComparison, const std::vector<std::string>& sources);

// The same number of whole calendar months just before [start, end), when
// both are first days of months with start before end; else nothing.
[[nodiscard]] std::optional<storeengine::LocalStoreAnalyticsRequirementPeriod> previousCalendarPeriod(
    std::string_view preset, std::int64_t days, std::string_view start, std::string_view endExclusive);

// The sorted, unique catalog ids of the legacy report datasets.
[[nodiscard]] std::vector<std::string> legacyReportCanonicalDatasets();

}  // namespace sellbox::app::businessdata
