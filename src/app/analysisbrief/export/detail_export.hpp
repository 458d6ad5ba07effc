// Paged detail exports (products, visitors, staff accounts): the source call
// of each page, the loose page reader, and the run that delivers rows only
// once it has proved it fetched every row the source holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "app/analysisbrief/export/workbook.hpp"
#include "jsonstrict/json.hpp"

#include "storedata/fwd.hpp"
namespace sellbox::app::analysisbrief {

// The flags of `export-detail`, read by the detail and the trade exports.
struct DetailExportOptions {
  std::string Type;        // product, trade, visitor or account
  std::string StartDate;   // YYYY-MM-DD where the type uses one
  std::string EndDate;     // exclusive for trade; end or statistics date otherwise
  std::string Output;      // requested path; replaced by the resolved absolute path
  std::string TradeStatus; // trimmed: "", "all" or "undeliver"
  std::string WorkspaceRoot;
  std::int64_t PageSize = 20;
  std::int64_t MaxPages = 500;
  std::chrono::nanoseconds MaxDuration = std::chrono::minutes(10);
  bool Overwrite = false;
};

// One source call of a detail page. `known` is false for an unknown type.
struct DetailCall {
  std::string path;
  jsonstrict::Value params;
  bool known = false;
};
// The call for page `page` (from 1). The type is trimmed before comparing.
[[nodiscard]] DetailCall detailSourceCall(const DetailExportOptions& options,
                                                                    std::int64_t page);

// The rows of one reply and the total it reports, if any.
struct DetailPage {
  std::vector<jsonstrict::Value> rows;
  std::optional<std::int64_t> total;
};
// Finds the business rows of a reply under the allowlisted paths of the
// type. Errors are plain, with the extraction message as text.
[[nodiscard]] std::expected<DetailPage, errors::Error> extractAnalysisBriefDetailPage(
    std::string_view type, const jsonstrict::Value& reply);

// A loose value as a non-negative whole number (a number, its decimal text
// or a trimmed text that reads as one); nullopt otherwise.
[[nodiscard]] std::optional<std::int64_t> nonNegativeInt(const jsonstrict::Value* value);

// The structured completeness error (MCP category, not retryable, with the
// stop-and-report hint).
[[nodiscard]] errors::Error detailCompletenessError(std::string reason, std::string message);

struct DetailExportResult {
  std::vector<jsonstrict::Value> rows;  // delivered rows so far, first-seen order
  std::int64_t pagesFetched = 0;
  std::string stopReason;
  bool complete = false;
  errors::Error err;  // empty when complete
};
// Fetches pages until a completeness proof holds or a failure ends the run.
[[nodiscard]] DetailExportResult exportAnalysisBriefDetail(const DetailExportOptions& options,
                                                                       const storedata::AnalysisBriefExecutor& exec);

// Attaches the compact error context (source_complete false, row_count,
// pages_fetched, stop_reason) to the command's annotations.
void setAnalysisBriefDetailErrorContext(cobracmd::Command* cmd, std::size_t rowCount, std::int64_t pagesFetched,
                                        std::string_view stopReason);

// Writes the delivered rows to `path`: a one-sheet workbook when the
// extension is ".xlsx" (any case), else the JSON document {rows, type}.
// Returns the SHA-256 of the published bytes.
[[nodiscard]] std::expected<std::string, errors::Error> writeAnalysisBriefDetailRows(
    std::string_view path, std::string_view type, const std::vector<jsonstrict::Value>& rows, bool overwrite);
[[nodiscard]] std::expected<std::string, errors::Error> writeAnalysisBriefDetailWorkbook(
    std::string_view path, std::string_view type, const std::vector<jsonstrict::Value>& rows, bool overwrite);
// One value as a workbook cell; identifier columns keep numbers as exact
// text, values the sheet cannot hold fail.
[[nodiscard]] std::expected<xlsx::CellValue, errors::Error> detailExcelCell(
    std::string_view column, const jsonstrict::Value& value);

// The canonical digest of a value: SHA-256 hex of its sorted-key JSON.
[[nodiscard]] std::string detailDigest(const jsonstrict::Value& value);

}  // namespace sellbox::app::analysisbrief
