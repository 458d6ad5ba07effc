// The two deliverable CSV files of a round: the rows an agent's JSON gives
// (under whichever wrapper key holds them), each normalised to the file's
// columns from the many names a column goes by, then written as one CSV.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/productresearch/jungle_scout_common.hpp"

namespace sellbox::app::productresearch {

// The flags of an export step.
struct ExportValues {
  std::string BaseDir, File, JSONFile, JSON, OutputFile;
};

struct ExportKind {
  std::string_view name;      // recommendations / supply
  std::string_view fileName;  // the default CSV
  std::span<const std::string_view> columns;
  std::vector<JSJSON> (*rows)(const JSJSON& value);
  JSJSON (*normalize)(const JSJSON& row);
};

extern const ExportKind kRecommendationExport;
extern const ExportKind kSupplyExport;

// Writes the CSV of `kind` from the JSON the flags name; the receipt is {status, file, rows}.
[[nodiscard]] std::expected<JSJSON, errors::Error> exportRows(const ExportKind& kind, const ExportValues& v);

// The objects of the first array under `keys` (then under attributes, then data); a bare array is the list.
[[nodiscard]] std::vector<JSJSON> normalizeJSONRows(const JSJSON& value, const std::vector<std::string_view>& keys);
[[nodiscard]] JSJSON normalizeRecommendationRow(const JSJSON& row);
// Grouped supply results flattened, each product marked with its direction.
[[nodiscard]] std::vector<JSJSON> normalizeJungleScoutSupplyRows(const JSJSON& value);
[[nodiscard]] JSJSON normalizeSupplyRow(const JSJSON& row);
// The first two numbers of a price range; one number is both ends.
[[nodiscard]] std::pair<std::string, std::string> splitVeltrixPrice(std::string_view text);

}  // namespace sellbox::app::productresearch
