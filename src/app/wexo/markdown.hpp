// Markdown of the Wexo finder: the ten-column results table, the single
// product card and the comparison table, with their cell formatters.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/wexo/postprocess.hpp"

namespace sellbox::app::wexo {

// Dimension keys never shown, and fields whose numbers are rates.
[[nodiscard]] const std::set<std::string_view>& findWexoSkippedDimensionKeys();
[[nodiscard]] const std::set<std::string_view>& findWexoPercentDimensionFields();

[[nodiscard]] std::string findWexoEscapeCell(std::string_view text);
[[nodiscard]] std::string findWexoTruncate(std::string_view text, std::size_t maxRunes);
[[nodiscard]] std::string findWexoFormatNumber(std::int64_t value);
[[nodiscard]] std::string findWexoFmtDimVal(std::string_view tag, const Value& value);
[[nodiscard]] std::string findWexoRenderDimCell(const Value& map);
[[nodiscard]] std::string findWexoDimCellReputation(const Value& record);
[[nodiscard]] std::string findWexoFormatYxIndex(const Value& record);
[[nodiscard]] std::string findWexoFormatQuantity(const Value& record);

[[nodiscard]] std::string findWexoFormatProductsTable(const std::vector<Value>& records, std::string_view heading,
                                                      const std::vector<std::string>& crowdTypes);
[[nodiscard]] std::string findWexoFormatSingleProductCard(const Value& record, std::string_view heading);
[[nodiscard]] std::string findWexoFormatMultiProductTable(const std::vector<Value>& records,
                                                          std::string_view heading);
[[nodiscard]] std::string findWexoFormatCompareTable(const std::vector<Value>& records, std::string_view heading);

}  // namespace sellbox::app::wexo
