// The collect workbook of a snapshot: Chinese sheets of the run summary, the
// store overview, the fact-table blocks, the homepage deep dive, the
// representative listings and the recommendations, plain cells with column
// widths of 12 to 50 characters.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "competitoranalysis/collect.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "xlsx/workbook.hpp"

namespace sellbox::competitoranalysis {

using WorkbookRow = std::vector<xlsx::CellValue>;
using WorkbookRows = std::vector<WorkbookRow>;

struct workbookSheet {
  std::string name;
  WorkbookRows rows;
};

// Writes `data.xlsx` of a collect run atomically (0600).
[[nodiscard]] std::expected<void, errors::Error> writeCollectWorkbookContext(const ctx::Context& context,
                                                                             const std::string& path,
                                                                             const AnalysisResult& result);
// The sheets of a collect workbook, in order.
[[nodiscard]] std::vector<workbookSheet> collectWorkbookSheets(const AnalysisResult& result);
// Writes the sheets in order: the default sheet renamed to the first, then
// one added sheet each; serialised and written atomically.
[[nodiscard]] std::expected<void, errors::Error> writeWorkbookSheetsContext(const ctx::Context& context,
                                                                            const std::string& path,
                                                                            const std::vector<workbookSheet>& sheets);
// One sheet's cells and column widths.
[[nodiscard]] errors::Error writeExcelRowsContext(const ctx::Context& context, xlsx::Workbook& workbook,
                                                  const std::string& sheetName, const WorkbookRows& rows);

[[nodiscard]] WorkbookRows storeOverviewRows(const std::vector<StoreBenchmark>& stores);
[[nodiscard]] WorkbookRows homepageRows(const std::vector<StoreBenchmark>& stores);
// The listing rows of the collected product pages, header first.
[[nodiscard]] WorkbookRows productRows(const std::vector<Product>& products);
// The blocks of the named fact tables of report facts (a JSON object with
// "tables"), each (block title, table key); none when no table exists.
[[nodiscard]] WorkbookRows reportFactWorkbookRows(const AnyValue& facts,
                                                  const std::vector<std::pair<std::string, std::string>>& blocks);
[[nodiscard]] std::string sourceStatusLabel(const std::string& status);

}  // namespace sellbox::competitoranalysis
