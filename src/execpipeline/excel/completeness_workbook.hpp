// The completeness workbook: one product item in the product sheet's
// layout with the columns of its missing fields in red ("【待补充】" where
// empty), and the write-back of the seller's completed cells into the item.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/excel/product_workbook.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

inline constexpr std::string_view kCompletenessPlaceholder = "【待补充】";
// The largest element index a missing path or a header may name: the
// sheet's last column, so nothing grows past what a sheet can show.
inline constexpr std::uint64_t kMaxCompletenessIndex = 16383;

// The header prefix of the columns a missing path concerns ("" for none).
[[nodiscard]] std::string_view completenessColumnPrefix(std::string_view path);
// The 0-based index of the first "[digits]" of a path (saturating).
[[nodiscard]] std::optional<std::uint64_t> missingPathIndex(std::string_view path);
// Pads the lists of `fields` so that each path's element has a column.
void growFieldsForMissing(ProductFields& fields, const std::vector<std::string>& paths);
// The 0-based positions of the columns the paths mark.
[[nodiscard]] std::set<std::size_t> findCompletenessHighlights(const std::vector<ExcelColumn>& columns,
                                                               const std::vector<std::string>& paths);
// Writes the one-sheet workbook to `out` (its directory must exist).
[[nodiscard]] std::expected<void, errors::Error> writeCompletenessExcel(const std::vector<ExcelColumn>& columns,
                                                                       const std::set<std::size_t>& marked,
                                                                       const std::string& out,
                                                                       const ProductFields& fields);

// Parameters product, missing_fields, out.
[[nodiscard]] std::expected<void, errors::Error> stepRenderCompletenessExcel(const ctx::Context& context,
                                                                            FlowState& state);
[[nodiscard]] CommandFlow newRenderCompletenessExcelFlow();

// Header -> trimmed value of the first sheet's row 2, empty cells and the
// placeholder left out.
using CompletedRow = std::map<std::string, std::string, std::less<>>;
[[nodiscard]] std::expected<CompletedRow, errors::Error> readCompletedExcelRow(const std::string& path);
// The first sheet as the step reads it: its name, its row-1 headers as
// written (every one, filled in below or not) and its usable cells.
struct CompletedSheet {
  std::string Name;
  std::vector<std::string> Headers;
  CompletedRow Row;
};
[[nodiscard]] std::expected<CompletedSheet, errors::Error> readCompletedExcelSheet(const std::string& path);

// The first -?digits(.digits)? of a text: an integer without a point (a
// double when it does not fit 64 bits), else a double.
using CompletedNumber = std::variant<std::int64_t, double>;
[[nodiscard]] std::optional<CompletedNumber> completedNum(std::string_view text);

// Applies the row to the item in place; the headers applied, in rule order.
[[nodiscard]] std::vector<std::string> applyCompletedRowToProduct(nlohmann::ordered_json& item, const CompletedRow& row);

// Parameters in, base, out.
[[nodiscard]] std::expected<void, errors::Error> stepParseCompletedExcel(const ctx::Context& context,
                                                                        FlowState& state);
[[nodiscard]] CommandFlow newParseCompletedExcelFlow();

}  // namespace sellbox::execpipeline
