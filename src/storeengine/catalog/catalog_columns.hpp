// Column tables of the fixed catalog datasets and the Chinese texts
// (description, date semantics, limitations) of every catalog dataset.
//
// The tables are built once, on first use, and are read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sellbox::storeengine {

// One (name, type) pair; type is "text", "integer", "real" or "json".
struct LocalStoreAnalyticsColumnSpec {
  std::string Name;
  std::string Type;
};
using LocalStoreAnalyticsColumnTable = std::vector<LocalStoreAnalyticsColumnSpec>;

// The column table of one of the 21 fixed datasets, in column order;
// nullptr for any other id (variants and the history pair reuse the
// tables of their base datasets).
[[nodiscard]] const LocalStoreAnalyticsColumnTable* localStoreAnalyticsFixedColumns(std::string_view datasetID);

// The ids of the 21 fixed datasets that own a column table, in table order.
[[nodiscard]] const std::vector<std::string>& localStoreAnalyticsFixedColumnDatasetIDs();

struct LocalStoreAnalyticsDatasetTexts {
  std::string Description;
  std::string DateSemantics;
  std::vector<std::string> Limitations;
};

// The texts of a catalog dataset id: prefix families ("buyer_region_",
// "flow_profile_", "to_product_") first, then the history pair, the
// communication metadata pair, then the fixed ids. nullptr: no texts.
[[nodiscard]] const LocalStoreAnalyticsDatasetTexts* localStoreAnalyticsDatasetTextsFor(std::string_view datasetID);

// Fills description, date semantics and limitations from the id (fresh
// copies); returns false and leaves all three unchanged when the id has no
// texts.
bool annotateLocalStoreAnalyticsDataset(std::string_view datasetID, std::string& description,
                                        std::string& dateSemantics, std::vector<std::string>& limitations);

}  // namespace sellbox::storeengine
