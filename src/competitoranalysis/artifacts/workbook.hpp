// The collect workbook of a snapshot: Chinese sheets of the run summary, the
// store overview, the fact-table blocks, the homepage deep dive, the
// representative listings and the recommendations, plain cells with column
// widths of 12 to 50 characters.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "competitoranalysis/shared/collect_result.hpp"
#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "xlsx/workbook.hpp"

namespace sellbox::competitoranalysis {

using WorkbookRow = std::vector<xlsx::CellValue>;
using WorkbookRows = std::vector<WorkbookRow>;

struct WorkbookSheet {
  std::string name;
  WorkbookRows rows;
};

// What the report workbook needs of the report code, taken as callbacks so
// the Markdown readers and the listing merge stay where they are built. A
// reader returns the rows it found (header first), nullopt when the section
// is missing, or an error (the context's, or the report file's).
struct ReportWorkbookReaders {
  using Reader = std::function<std::expected<std::optional<WorkbookRows>, errors::Error>(const ctx::Context&,
                                                                                          const std::string& reportPath)>;
  Reader topProducts, crossPlatform, homepage, listing;
  // Completes the authored or evidence listing rows from the products and the
  // chosen homepage rows; unset leaves them as they are.
  std::function<WorkbookRows(const WorkbookRows& listing, const std::vector<Product>& products,
                             const WorkbookRows& storeRows)>
      mergeListing;
  // A cell's first link address, or the cell trimmed; unset trims.
  std::function<std::string(std::string_view cell)> linkTarget;
};

// The authored row sets of a report workbook; empty when not found.
struct ReportWorkbookRows {
  WorkbookRows topProducts, crossPlatform, homepage, listing;
};

// Writes `data.xlsx` of a collect run atomically (0600).
[[nodiscard]] std::expected<void, errors::Error> writeCollectWorkbookContext(const ctx::Context& context,
                                                                             const std::string& path,
                                                                             const AnalysisResult& result);
// The sheets of a collect workbook, in order.
[[nodiscard]] std::vector<WorkbookSheet> collectWorkbookSheets(const AnalysisResult& result);
// The sheets of either workbook: collect mode without a validation, report
// mode with one (and the authored rows).
[[nodiscard]] std::vector<WorkbookSheet> workbookSheetsFor(const AnalysisResult& result,
                                                           const ShopProductEvidenceValidation* validation,
                                                           const ReportWorkbookRows& authored,
                                                           const ReportWorkbookReaders& helpers);
// Writes either workbook.
[[nodiscard]] std::expected<void, errors::Error> writeExcelWithEvidenceAndReportRowsContext(
    const ctx::Context& context, const std::string& path, const ShopProductEvidenceValidation* validation,
    const ReportWorkbookRows& authored, const AnalysisResult& result, const ReportWorkbookReaders& helpers);
// The report workbook of a finished report: the authored tables read back
// (a failed read counts as not found unless the context has ended), with the
// snapshot's evidence and report facts.
[[nodiscard]] std::expected<void, errors::Error> WriteReportWorkbookWithMarkdownContext(
    const ctx::Context& context, const std::string& path, const std::string& reportPath, const AnalysisResult& result,
    const ShopProductEvidenceValidation& validation, const ReportWorkbookReaders& readers);
// The evidence top-product rows, header first.
[[nodiscard]] WorkbookRows competitorTopProductRows(const AnalysisResult& result,
                                                    const ShopProductEvidenceValidation* validation);
// A facts table's headers and rows, each text cell through `linkTarget`; none
// when the table is missing or has no header.
[[nodiscard]] std::optional<WorkbookRows> reportFactTableRows(const AnyValue& facts, const std::string& key,
                                                              const std::function<std::string(std::string_view)>& linkTarget);
// Writes the sheets in order: the default sheet renamed to the first, then
// one added sheet each; serialised and written atomically.
[[nodiscard]] std::expected<void, errors::Error> writeWorkbookSheetsContext(const ctx::Context& context,
                                                                            const std::string& path,
                                                                            std::vector<WorkbookSheet> sheets);
// One sheet's cells (moved in) and column widths.
[[nodiscard]] errors::Error writeExcelRowsContext(const ctx::Context& context, xlsx::Workbook& workbook,
                                                  const std::string& sheetName, WorkbookRows rows);

[[nodiscard]] WorkbookRows storeOverviewRows(const std::vector<StoreBenchmark>& stores);
[[nodiscard]] WorkbookRows homepageRows(const std::vector<StoreBenchmark>& stores);
// The listing rows of the collected product pages, header first.
[[nodiscard]] WorkbookRows productWorkbookRows(const std::vector<Product>& products);
// The blocks of the named fact tables of report facts (a JSON object with
// "tables"), each (block title, table key); none when no table exists.
[[nodiscard]] WorkbookRows reportFactWorkbookRows(const AnyValue& facts,
                                                  const std::vector<std::pair<std::string, std::string>>& blocks);
[[nodiscard]] std::string sourceStatusLabel(const std::string& status);

}  // namespace sellbox::competitoranalysis
