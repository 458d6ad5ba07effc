// The translation of one analysis-brief fetch-all-data result (section name
// to the raw answer of that source call) into the canonical rows a prepared
// bundle would hold, so that the business-data workflow can query the same
// local views without a collect run. The row normalisers of the prepare path
// do the work; nothing here keeps state.
#pragma once

#include <expected>
#include <string_view>

#include "storeengine/bundle/bundle_values.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

// The four dates are YYYY-MM-DD and inclusive (the last day of each window).
// Returns the canonical rows per catalog dataset id, de-duplicated by the
// dataset's business keys; absent (or null) sections give no dataset. Any
// error (a bad date, a non-object result, a normaliser's refusal) returns
// no rows at all.
[[nodiscard]] std::expected<LocalStoreAnalyticsNormalizedRows, errors::Error>
translateLocalStoreAnalyticsFetchAllDataWithComparison(const jsonstrict::Value& result, std::string_view currentStart,
                                                       std::string_view currentEnd, std::string_view comparisonStart,
                                                       std::string_view comparisonEnd);

}  // namespace sellbox::storeengine
