// The trade detail export of the analysis brief: the business date range in
// Pacific time, the paged order snapshot with its completeness proof and
// bounded retries, the progress checkpoint, and the run that writes the
// workbook or JSON file and prints a compact receipt.
//
// Every order of the range is delivered or nothing: a page that cannot be
// proven consistent ends the export with the incomplete-export error, no
// output file is written and the checkpoint of the last accepted page stays.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/analysisbrief/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "storedata/executor.hpp"
#include "storedata/values.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::analysisbrief {

// The catalog tool that lists the store's orders.
inline constexpr std::string_view kTradeListTool = "ulvo.trade.list-trade-list-mcp";

// One decoded trade-list page.
struct TradePage {
  std::vector<jsonstrict::Value> Orders;  // rows in reply order
  std::int64_t TotalCount = 0;
};

// One page of a concurrent batch.
struct TradePageResult {
  std::int64_t offset = 0;
  TradePage page;
  std::int64_t effectiveSize = 0;  // the page size that finally succeeded
  std::optional<errors::Error> err;
};

// What the paging hands to the run.
struct TradeExport {
  std::vector<jsonstrict::Value> Orders;   // kept raw orders of the scope
  std::vector<jsonstrict::Value> Details;  // rows of the main sheet
  std::optional<std::vector<jsonstrict::Value>> Summary;  // product summaries (paid scope only)
  std::vector<jsonstrict::Value> Notes;
  std::int64_t PagesFetched = 0;
  std::string StopReason;  // "total_reached" or "empty_first_page"
};

// The business range [start, end): midnights of America/Los_Angeles.
struct TradeDateRange {
  storedata::AnalysisBriefTime start;
  storedata::AnalysisBriefTime end;  // exclusive
  std::chrono::sys_days startDay;  // the business days as given
  std::chrono::sys_days endDay;
};

// Trims and parses both YYYY-MM-DD texts as Pacific days; the start must
// lie before the exclusive end. Validation errors carry the reason
// invalid_parameter_value.
[[nodiscard]] std::expected<TradeDateRange, errors::Error> parseAnalysisBriefTradeDateRange(
    std::string_view startText, std::string_view endText);

// The whole trade run of export-detail: pages the snapshot, builds the
// scope's rows (enriching paid ones), writes opts.Output (.xlsx or .json)
// and prints the receipt in the success envelope. `ex` carries the loaded
// catalog, the runner and a fresh metrics record.
[[nodiscard]] std::expected<void, errors::Error> runAnalysisBriefTradeExport(
    cobracmd::Command* cmd, const storedata::AnalysisBriefExecutor& ex, const DetailExportOptions& opts);

// --- paging -----------------------------------------------------------------

using TradeClock = std::chrono::steady_clock;

// Pages the snapshot, proves it complete, filters by creation date and
// builds the scope's rows (opts: TradeStatus, PageSize, MaxPages,
// MaxDuration). A checkpoint is written after every accepted page.
[[nodiscard]] std::expected<TradeExport, errors::Error> exportAnalysisBriefTradeDetail(
    const DetailExportOptions& opts, const storedata::AnalysisBriefExecutor& ex,
    const TradeDateRange& range, const std::string& checkpointPath);

// One page with attempts of shrinking size (min(c,20), 10, 5).
struct TradeFetchedPage {
  std::vector<jsonstrict::Value> rows;
  std::int64_t total = 0;
  std::int64_t effectiveSize = 0;
};
[[nodiscard]] std::expected<TradeFetchedPage, errors::Error> fetchAnalysisBriefTradePage(
    std::int64_t offset, std::int64_t pageSize, TradeClock::time_point deadline,
    const storedata::AnalysisBriefExecutor& ex);

// Decodes and checks one reply; failures wrap the incomplete-response error.
[[nodiscard]] std::expected<TradePage, errors::Error> decodeAnalysisBriefTradePage(
    const jsonstrict::Value& reply, std::int64_t offset, std::int64_t pageSize);

// The text of the error every decoding failure wraps.
inline constexpr std::string_view kTradeIncompleteResponse = "trade detail source response is incomplete";

// Whether another, smaller attempt is worth making after `err`.
[[nodiscard]] bool tradeRetryable(const std::optional<errors::Error>& err);

// Up to `count` pages from `offset` in steps of `pageSize`, stopping at the
// total; fetched concurrently, returned in ascending offset order.
[[nodiscard]] std::vector<TradePageResult> fetchAnalysisBriefTradePageBatch(
    std::int64_t offset, std::int64_t total, std::int64_t pageSize, std::int64_t count,
    TradeClock::time_point deadline, const storedata::AnalysisBriefExecutor& ex);

// Checks a page against the total and the keys seen so far, then appends
// its rows; returns the new offset.
[[nodiscard]] std::expected<std::int64_t, errors::Error> appendAnalysisBriefTradePage(
    const TradePage& page, std::int64_t offset, std::int64_t total, std::int64_t pageSize,
    std::set<std::string>& seenKeys, std::vector<jsonstrict::Value>& orders);
// The same, moving the page's rows instead of copying them.
[[nodiscard]] std::expected<std::int64_t, errors::Error> appendAnalysisBriefTradePage(
    TradePage&& page, std::int64_t offset, std::int64_t total, std::int64_t pageSize,
    std::set<std::string>& seenKeys, std::vector<jsonstrict::Value>& orders);

// Orders created in [start, end), in snapshot order.
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> filterAnalysisBriefTradeOrdersByCreateDate(
    const std::vector<jsonstrict::Value>& orders, storedata::AnalysisBriefTime start, storedata::AnalysisBriefTime end);
// The same, moving the kept orders out of `orders`.
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> filterAnalysisBriefTradeOrdersByCreateDate(
    std::vector<jsonstrict::Value>&& orders, storedata::AnalysisBriefTime start, storedata::AnalysisBriefTime end);

// The incomplete-export error: reason pagination_incomplete, not retryable,
// with the stop-and-report hint.
[[nodiscard]] errors::Error tradeIncompleteError(std::string message,
                                                              std::optional<errors::Error> cause = std::nullopt);

// The orders of a checkpoint kept as their encoded bytes (compact, sorted
// keys, HTML escaped), so a page adds only its own orders and a checkpoint
// never re-encodes the ones before.
class TradeCheckpointOrders {
 public:
  void append(const jsonstrict::Value& order);
  // The encoded orders joined by ",", without the brackets.
  [[nodiscard]] std::string_view joined() const { return joined_; }
  [[nodiscard]] std::size_t size() const { return count_; }

 private:
  std::string joined_;
  std::size_t count_ = 0;
};

// The checkpoint: compact sorted-key JSON written atomically.
[[nodiscard]] std::expected<void, errors::Error> writeAnalysisBriefTradeCheckpoint(
    const std::string& path, const TradeDateRange& range, std::int64_t offset,
    std::int64_t total, std::int64_t pageSize, std::int64_t pagesFetched, const std::vector<jsonstrict::Value>& orders);
// The same file from orders already encoded.
[[nodiscard]] std::expected<void, errors::Error> writeAnalysisBriefTradeCheckpoint(
    const std::string& path, const TradeDateRange& range, std::int64_t offset,
    std::int64_t total, std::int64_t pageSize, std::int64_t pagesFetched,
    const TradeCheckpointOrders& orders);
// The bytes of that file.
[[nodiscard]] std::string encodeAnalysisBriefTradeCheckpoint(const TradeDateRange& range,
                                                             std::int64_t offset, std::int64_t total,
                                                             std::int64_t pageSize, std::int64_t pagesFetched,
                                                             const TradeCheckpointOrders& orders);

// Temporary file beside `path`, fsync, rename over `path`.
[[nodiscard]] std::expected<void, errors::Error> writeAnalysisBriefBytesAtomic(const std::string& path,
                                                                               std::string_view bytes);

// The checkpoint path of an output file: <dir>/.sellbox_tmp/<name>.checkpoint.json.
[[nodiscard]] std::string tradeCheckpointPath(const std::string& output);

// --- files --------------------------------------------------------------------

// The workbook of a scope ("", "all", "undeliver") written through a
// temporary file and published; returns the file's SHA-256.
[[nodiscard]] std::expected<std::string, errors::Error> writeAnalysisBriefTradeWorkbookAtomic(
    const std::string& path, const TradeExport& exp, std::string_view scope, bool overwrite);

// The JSON file {details, notes, orders, summary}; returns the SHA-256 of
// exactly the bytes written.
[[nodiscard]] std::expected<std::string, errors::Error> writeAnalysisBriefTradeJSONAtomic(
    const std::string& path, const TradeExport& exp, bool overwrite);
// The bytes of that file.
[[nodiscard]] std::string encodeAnalysisBriefTradeJSON(const TradeExport& exp);

}  // namespace sellbox::app::analysisbrief
