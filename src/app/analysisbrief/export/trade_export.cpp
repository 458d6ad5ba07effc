// The analysis-brief trade detail export: pages the store's orders over a date range in batches, filters them
// by creation date, and writes the rows as an .xlsx workbook or JSON with a receipt. After every accepted page a
// checkpoint holding the orders so far is written atomically (the next batch fetched meanwhile); a rejected page
// ends the export with the checkpoint kept, and the checkpoint goes once the output file is written.
#include "app/analysisbrief/export/trade_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "app/analysisbrief/reasons.hpp"
#include "pathutils/beneath.hpp"
#include "pathutils/pathutils.hpp"
#include "ctx/time_limit.hpp"
#include "app/analysisbrief/export/detail_export.hpp"
#include "app/analysisbrief/export/detail_output.hpp"
#include "app/analysisbrief/export/trade_rows.hpp"
#include "app/analysisbrief/export/workbook.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "biztime/zone.hpp"
#include "biztime/biztime.hpp"
#include "cli/tool_run.hpp"
#include "strutil/strutil.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::analysisbrief {

namespace {

using AbtradeJ = jsonstrict::Value;

// Travels with every error from tradeIncompleteError, which also marks the error as not retryable.
constexpr std::string_view abtradeIncompleteHint =
    "No deliverable was written. Report this compact error and stop; do not switch data sources or retry with "
    "different dates/types.";

// Marks a decoding failure, so retries recognise it through any wrapper.
struct AbtradeIncompleteResponse {};

// The typed payload is what tradeRetryable looks for, so a malformed page is asked for again in a
// smaller size instead of ending the fetch at once.
errors::Error abtradeDecodeError(std::string_view detail) {
  return errors::Typed(fmt::format("{}: {}", kTradeIncompleteResponse, detail),
                       AbtradeIncompleteResponse{});
}

errors::Error abtradeInvalid(std::string message, errors::Error cause = {}) {
  errors::Options options{errors::WithReason(reasons::kInvalidParameterValue)};
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewValidation(std::move(message), options);
}

// Returns the first non-empty text among the three keys, in this order, or an empty string. Page
// decoding and the date filter both read the date through here, so they judge an order by the same
// value.
std::string abtradeCreateText(const AbtradeJ& order) {
  for (std::string_view key : {"createDate", "createTime", "gmtCreate"}) {
    std::string text = storedata::analysisBriefString(jsonstrict::Member(order, key));
    if (!text.empty()) return text;
  }
  return {};
}

// An explicit context wins over the command's, and the background context is used when the
// executor has neither, so the time limit in the run has a parent in each case.
ctx::Context abtradeParentContext(const storedata::AnalysisBriefExecutor& ex) {
  if (ex.ctx) return *ex.ctx;
  if (ex.cmd != nullptr) return cli::CommandContext();
  return ctx::Context::Background();
}

// Starts from an array, so no rows encode as [] and not as null.
AbtradeJ abtradeRowsJSON(const std::vector<AbtradeJ>& rows) {
  AbtradeJ list = AbtradeJ::array();
  for (const AbtradeJ& row : rows) list.push_back(row);
  return list;
}

}  // namespace

// --- date range ---------------------------------------------------------------

std::expected<TradeDateRange, errors::Error> parseAnalysisBriefTradeDateRange(std::string_view startText,
                                                                                           std::string_view endText) {
  auto zone = biztime::LoadZone(biztime::kPacificTimezone);
  if (!zone) return std::unexpected(errors::Wrapf("load trade business timezone", zone.error()));
  // Reads the calendar day's midnight as local seconds and converts it through the zone, so the
  // offset is that of the day itself: 2024-01-15 begins at 08:00 UTC, while 2024-07-15, in
  // daylight time, begins at 07:00 UTC.
  auto midnight = [&](std::chrono::sys_days day) {
    const std::int64_t local = std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count();
    return storedata::AnalysisBriefTime(std::chrono::seconds(zone->ToUTC(local)));
  };
  auto parseDay = [](std::string_view raw) -> std::expected<std::chrono::sys_days, errors::Error> {
    const std::string text = strutil::Trim(raw);
    auto day = storedata::parseAnalysisBriefDate(text);
    if (!day) return std::unexpected(errors::New(fmt::format("cannot parse \"{}\" as YYYY-MM-DD", text)));
    return *day;
  };
  auto start = parseDay(startText);
  if (!start) return std::unexpected(abtradeInvalid("--start-date must be YYYY-MM-DD for trade", start.error()));
  auto end = parseDay(endText);
  if (!end) {
    return std::unexpected(abtradeInvalid("--end-date must be an exclusive YYYY-MM-DD date for trade", end.error()));
  }
  // Keeps each bound twice: the instants decide which orders fall in the range, the calendar days
  // are printed in the checkpoint and the notes.
  TradeDateRange range{midnight(*start), midnight(*end), *start, *end};
  // The end is exclusive, so equal dates cover nothing and are refused. To export the single day
  // 2024-03-01, the range has to be 2024-03-01 to 2024-03-02.
  if (range.start >= range.end) {
    return std::unexpected(abtradeInvalid("trade date range must satisfy start-date < end-date (exclusive)"));
  }
  return range;
}

// --- errors -----------------------------------------------------------------

errors::Error tradeIncompleteError(std::string message, std::optional<errors::Error> cause) {
  // Marks the failure as final for the caller: any smaller-size attempts have already been made
  // inside fetchAnalysisBriefTradePage. The cause is attached only if the optional holds a real
  // error, since it can be unset or hold an empty one.
  errors::Options options{errors::WithReason(reasons::kPaginationIncomplete), errors::WithRetryable(false),
                          errors::WithHint(std::string(abtradeIncompleteHint))};
  if (cause && *cause) options.push_back(errors::WithCause(*cause));
  return errors::NewAPI(std::move(message), options);
}

// No error means nothing to retry. A decoding failure counts through its type; other errors count
// when their lowercased text contains one of the words, so "Gateway Timeout" is tried again and
// "permission denied" is not.
bool tradeRetryable(const std::optional<errors::Error>& err) {
  if (!err || !*err) return false;
  if (errors::As<AbtradeIncompleteResponse>(*err) != nullptr) return true;
  const std::string text = strutil::Lower(err->Text());
  for (std::string_view word :
       {"timeout", "timed out", "gateway", "temporary", "unavailable", "limit", "incomplete", "invalid response"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// --- pages ------------------------------------------------------------------

std::expected<TradePage, errors::Error> decodeAnalysisBriefTradePage(const AbtradeJ& reply, std::int64_t offset,
                                                                                  std::int64_t pageSize) {
  // Accepts the page either at the root or one level down under data, the root being preferred
  // when it has a tradeList. Each refusal below is a decode error, which makes the caller try a
  // smaller page.
  if (!reply.is_object()) return std::unexpected(abtradeDecodeError("response root is not an object"));
  const AbtradeJ* pageObject = &reply;
  if (jsonstrict::Member(reply, "tradeList") == nullptr) {
    const AbtradeJ* data = jsonstrict::Member(reply, "data");
    if (data == nullptr) return std::unexpected(abtradeDecodeError("tradeList is missing"));
    if (data->is_null()) return std::unexpected(abtradeDecodeError("data is null"));
    if (!data->is_object()) return std::unexpected(abtradeDecodeError("data is not an object"));
    pageObject = data;
  }
  const AbtradeJ* list = jsonstrict::Member(*pageObject, "tradeList");
  if (list == nullptr) return std::unexpected(abtradeDecodeError("tradeList is missing"));
  const auto total = storedata::analysisBriefInt(jsonstrict::Member(*pageObject, "totalCount"));
  if (!total || *total < 0) return std::unexpected(abtradeDecodeError("totalCount is missing or invalid"));
  // A null list stands for no orders only when the total is 0. With a total of 5 it is refused,
  // since accepting it would lose five orders.
  if (!list->is_array() && !(list->is_null() && *total == 0)) {
    return std::unexpected(abtradeDecodeError("tradeList is not an array"));
  }
  // The echoed start is optional, but if present it must equal the requested offset; otherwise
  // rows from another position would be appended here.
  if (const AbtradeJ* start = jsonstrict::Member(*pageObject, "start")) {
    const auto echoed = storedata::analysisBriefInt(start);
    if (!echoed || *echoed != offset) {
      return std::unexpected(abtradeDecodeError("returned start does not match requested offset"));
    }
  }
  // The echoed limit is optional too. It may be lower than the requested size, but not below 1 and
  // not above it.
  if (const AbtradeJ* limit = jsonstrict::Member(*pageObject, "limit")) {
    const auto echoed = storedata::analysisBriefInt(limit);
    if (!echoed || *echoed < 1 || *echoed > pageSize) {
      return std::unexpected(abtradeDecodeError("returned limit is invalid"));
    }
  }
  TradePage page;
  page.TotalCount = *total;
  if (list->is_array()) {
    if (static_cast<std::int64_t>(list->size()) > pageSize) {
      return std::unexpected(abtradeDecodeError("tradeList exceeds requested limit"));
    }
    for (const AbtradeJ& row : *list) {
      if (!row.is_object()) return std::unexpected(abtradeDecodeError("trade row is not an object"));
      // Dates are checked while the page can still be asked for again. The same failure found
      // later by the date filter would end the export after all pages had been fetched.
      const std::string created = abtradeCreateText(row);
      if (created.empty()) return std::unexpected(abtradeDecodeError("trade row is missing createDate"));
      if (!storedata::parseAnalysisBriefTradeTime(created)) {
        return std::unexpected(abtradeDecodeError("trade row has an invalid createDate"));
      }
      page.Orders.push_back(row);
    }
  }
  // Rows and total have to agree. With a total of 45, five rows at offset 40 pass; no rows at
  // offset 40 are refused as a premature end, and any request at offset 45 is refused as beyond
  // the total. An empty page is good only when the total is 0.
  if (!page.Orders.empty()) {
    if (*total == 0) return std::unexpected(abtradeDecodeError("non-empty tradeList with totalCount zero"));
    if (offset >= *total) return std::unexpected(abtradeDecodeError("requested offset is beyond totalCount"));
  } else if (*total != 0) {
    if (offset < *total) return std::unexpected(abtradeDecodeError("empty tradeList before totalCount was reached"));
    return std::unexpected(abtradeDecodeError("requested offset is beyond totalCount"));
  }
  return page;
}

// Tries the same offset in falling sizes until one page decodes. The size that worked is returned
// along with the rows, because the caller must lay all following pages out in that size.
std::expected<TradeFetchedPage, errors::Error> fetchAnalysisBriefTradePage(
    std::int64_t offset, std::int64_t pageSize, TradeClock::time_point deadline,
    const storedata::AnalysisBriefExecutor& ex) {
  std::vector<std::int64_t> sizes;
  // Keeps only sizes that are positive and strictly smaller than the one before: 50 gives 20, 10,
  // 5; 8 gives 8, 5; 3 gives just 3. No size is asked for twice.
  for (std::int64_t size : {std::min<std::int64_t>(pageSize, 20), std::int64_t{10}, std::int64_t{5}}) {
    if (size > 0 && (sizes.empty() || size < sizes.back())) sizes.push_back(size);
  }
  std::optional<errors::Error> last;
  for (std::int64_t size : sizes) {
    // Checked before each attempt, not during one. If the deadline has passed before the first
    // attempt, no call is made and the error below has no cause.
    if (TradeClock::now() >= deadline) break;
    AbtradeJ params = AbtradeJ::object();
    params["start"] = offset;
    params["limit"] = size;
    auto reply = ex.call(kTradeListTool, params);
    if (reply) {
      auto page = decodeAnalysisBriefTradePage(*reply, offset, size);
      if (page) return TradeFetchedPage{std::move(page->Orders), page->TotalCount, size};
      last = page.error();
    } else {
      last = reply.error();
    }
    // An error that a smaller page would not cure ends the attempts at once; it becomes the cause
    // of the error below.
    if (!tradeRetryable(last)) break;
  }
  return std::unexpected(
      tradeIncompleteError("trade source did not return a complete page after bounded retries", last));
}

// Fetches up to count neighbouring pages at the same time and returns one slot per page, holding
// either rows or an error. It judges nothing across pages; the export loop compares totals and
// sizes.
std::vector<TradePageResult> fetchAnalysisBriefTradePageBatch(std::int64_t offset, std::int64_t total,
                                                                           std::int64_t pageSize, std::int64_t count,
                                                                           TradeClock::time_point deadline,
                                                                           const storedata::AnalysisBriefExecutor& ex) {
  std::vector<TradePageResult> results;
  // Lays out the slots before any task starts. From offset 20 with a total of 65 and size 20, a
  // count of 6 gives offsets 20, 40 and 60; 80 is past the total and ends the loop.
  for (std::int64_t k = 0; k < count; ++k) {
    const std::int64_t pageOffset = offset + pageSize * k;
    if (pageOffset >= total) break;
    TradePageResult slot;
    slot.offset = pageOffset;
    results.push_back(std::move(slot));
  }
  {
    // The tasks hold references into results, so that vector must not grow from here on. Leaving
    // this block destroys the jthreads, which joins them, so the slots are complete before they
    // are returned.
    std::vector<std::jthread> tasks;
    tasks.reserve(results.size());
    for (TradePageResult& slot : results) {
      // Each task writes to its own slot and calls through its own copy of the executor, so no
      // lock is taken here.
      tasks.emplace_back([&slot, pageSize, deadline, copy = ex]() {
        try {
          auto got = fetchAnalysisBriefTradePage(slot.offset, pageSize, deadline, copy);
          if (got) {
            slot.page.Orders = std::move(got->rows);
            slot.page.TotalCount = got->total;
            slot.effectiveSize = got->effectiveSize;
          } else {
            slot.err = got.error();
          }
        } catch (const std::exception& e) {
          // A throwing call must not end the process from a task thread.
          slot.err = tradeIncompleteError(
              "trade source did not return a complete page after bounded retries",
              errors::NewInternal(std::string("trade page fetch failed: ") + e.what()));
        }
      });
    }
  }
  // Slots were created in ascending offset order.
  return results;
}

namespace {

// Checks a page and adds its rows, copied or moved as `Page` allows.
template <typename Page>
std::expected<std::int64_t, errors::Error> abtradeAppendPage(Page&& page, std::int64_t offset, std::int64_t total,
                                                             std::int64_t pageSize, std::set<std::string>& seenKeys,
                                                             std::vector<AbtradeJ>& orders) {
  // Works on one page at the running offset and returns the offset after it. With a total of 45
  // and size 20, the pages must hold 20, 20 and 5 rows.
  const auto n = static_cast<std::int64_t>(page.Orders.size());
  if (n < 1 || offset + n > total) {
    return std::unexpected(tradeIncompleteError("trade page rows contradict totalCount"));
  }
  // Only the page that reaches the total may be short. Five rows at offset 20 of 45 would end at
  // 25, and the next page, planned for offset 40, would leave a gap.
  if (offset + n < total && n != pageSize) {
    return std::unexpected(tradeIncompleteError("trade pagination stopped before totalCount was reached"));
  }
  for (auto& row : page.Orders) {
    std::string key = storedata::analysisBriefTradeOrderKey(row);
    if (key.empty()) {
      return std::unexpected(tradeIncompleteError("trade row is missing a stable order identifier"));
    }
    // A key seen before means that pages overlap, so the rows no longer form one consistent list.
    // Rows of this page added before the refusal stay in orders and seenKeys; the export loop sets
    // a checkpoint mark only after success, so they are not saved.
    if (!seenKeys.insert(std::move(key)).second) {
      return std::unexpected(tradeIncompleteError("trade pagination returned a duplicate order"));
    }
    if constexpr (std::is_const_v<std::remove_reference_t<Page>>) {
      orders.push_back(row);
    } else {
      orders.push_back(std::move(row));
    }
  }
  return offset + n;
}

// Keeps the orders whose creation instant lies in the range, in their given order. A const list is
// copied from; a mutable one has its kept orders moved out and is not to be read afterwards.
template <typename Orders>
std::expected<std::vector<AbtradeJ>, errors::Error> abtradeFilterByCreateDate(Orders&& orders, storedata::AnalysisBriefTime start,
                                                                              storedata::AnalysisBriefTime end) {
  std::vector<AbtradeJ> kept;
  for (auto& order : orders) {
    auto created = storedata::parseAnalysisBriefTradeTime(abtradeCreateText(order));
    if (!created) {
      return std::unexpected(
          tradeIncompleteError("trade snapshot contains an invalid createDate", created.error()));
    }
    // Half-open test: an order created at exactly the start midnight is kept, one created at
    // exactly the end midnight is not, so two adjoining ranges never share an order.
    if (*created >= start && *created < end) {
      if constexpr (std::is_const_v<std::remove_reference_t<Orders>>) {
        kept.push_back(order);
      } else {
        kept.push_back(std::move(order));
      }
    }
  }
  return kept;
}

}  // namespace

std::expected<std::int64_t, errors::Error> appendAnalysisBriefTradePage(const TradePage& page,
                                                                        std::int64_t offset, std::int64_t total,
                                                                        std::int64_t pageSize,
                                                                        std::set<std::string>& seenKeys,
                                                                        std::vector<AbtradeJ>& orders) {
  // The const page makes the template copy the rows, leaving the caller's page intact.
  return abtradeAppendPage(page, offset, total, pageSize, seenKeys, orders);
}

std::expected<std::int64_t, errors::Error> appendAnalysisBriefTradePage(TradePage&& page,
                                                                        std::int64_t offset, std::int64_t total,
                                                                        std::int64_t pageSize,
                                                                        std::set<std::string>& seenKeys,
                                                                        std::vector<AbtradeJ>& orders) {
  // Named here, page is a mutable lvalue, so the template deduces a non-const type and moves the
  // rows out.
  return abtradeAppendPage(page, offset, total, pageSize, seenKeys, orders);
}

std::expected<std::vector<AbtradeJ>, errors::Error> filterAnalysisBriefTradeOrdersByCreateDate(
    const std::vector<AbtradeJ>& orders, storedata::AnalysisBriefTime start, storedata::AnalysisBriefTime end) {
  return abtradeFilterByCreateDate(orders, start, end);
}

std::expected<std::vector<AbtradeJ>, errors::Error> filterAnalysisBriefTradeOrdersByCreateDate(
    std::vector<AbtradeJ>&& orders, storedata::AnalysisBriefTime start, storedata::AnalysisBriefTime end) {
  // As with the page overloads, the mutable list lets the template move the kept orders instead of
  // copying them.
  return abtradeFilterByCreateDate(orders, start, end);
}

// --- checkpoint -------------------------------------------------------------

namespace {

// Temporary file beside `path` holding the pieces end to end, fsync, rename
// over `path`; the pieces are written as they are, never joined in memory.
std::expected<void, errors::Error> abtradeWritePiecesAtomic(const std::string& path,
                                                            std::initializer_list<std::string_view> pieces) {
  auto file = pathutils::AtomicFile::Create(path, {.tempPrefix = ".analysis-brief-atomic-"});
  if (!file) return std::unexpected(file.error());
  for (std::string_view bytes : pieces) {
    // A failed write returns before Commit, the step that puts the file in place.
    if (auto wrote = file->Write(bytes); !wrote) return wrote;
  }
  return file->Commit();
}

// Orders and dates are encoded with the same options, so the hand-built frame and the orders
// inside it follow one set of rules.
jsonstrict::EncodeOptions abtradeCheckpointEncoding() {
  jsonstrict::EncodeOptions options;
  options.sort_keys = true;
  options.escape_html = true;
  return options;
}

// The checkpoint document around its orders: members in ascending key
// order, as the sorted encoder writes them.
struct AbtradeCheckpointFrame {
  std::string head;  // up to and including "orders":[
  std::string tail;  // from ] to the closing brace
};

// Writes the members around the orders by hand, so the orders need not be encoded again. A new
// member must go in at its sorted place; note that page_size comes before pages_fetched, because
// the underscore sorts before the letter s.
AbtradeCheckpointFrame abtradeCheckpointFrameFor(const TradeDateRange& range, std::int64_t offset,
                                                 std::int64_t total, std::int64_t pageSize,
                                                 std::int64_t pagesFetched) {
  const jsonstrict::EncodeOptions options = abtradeCheckpointEncoding();
  auto text = [&](const std::string& value) { return jsonstrict::Encode(AbtradeJ(value), options); };
  AbtradeCheckpointFrame frame;
  // In these format strings a doubled brace prints one brace. The dates pass through the encoder
  // for their quotes, the numbers are printed directly.
  frame.head = fmt::format(R"({{"end_date_exclusive":{},"offset":{},"orders":[)", text(storedata::formatAnalysisBriefDate(range.endDay)),
                           offset);
  frame.tail = fmt::format(R"(],"page_size":{},"pages_fetched":{},"start_date":{},"total_count":{}}})", pageSize,
                           pagesFetched, text(storedata::formatAnalysisBriefDate(range.startDay)), total);
  return frame;
}

}  // namespace

std::expected<void, errors::Error> writeAnalysisBriefBytesAtomic(const std::string& path, std::string_view bytes) {
  return abtradeWritePiecesAtomic(path, {bytes});
}

void TradeCheckpointOrders::append(const jsonstrict::Value& order) {
  // The comma goes before every order but the first, so the text can stand between the brackets as
  // it is; with no orders it is empty and the document holds "orders":[].
  if (count_ > 0) joined_.push_back(',');
  joined_ += jsonstrict::Encode(order, abtradeCheckpointEncoding());
  ++count_;
}

// Gives in memory the same bytes that the checkpoint writer puts on disk in three pieces, since
// both take head and tail from the same frame function.
std::string encodeAnalysisBriefTradeCheckpoint(const TradeDateRange& range, std::int64_t offset,
                                               std::int64_t total, std::int64_t pageSize, std::int64_t pagesFetched,
                                               const TradeCheckpointOrders& orders) {
  const AbtradeCheckpointFrame frame = abtradeCheckpointFrameFor(range, offset, total, pageSize, pagesFetched);
  std::string bytes;
  bytes.reserve(frame.head.size() + orders.joined().size() + frame.tail.size());
  bytes.append(frame.head).append(orders.joined()).append(frame.tail);
  return bytes;
}

namespace {

// `joined`: encoded orders joined by ",", as TradeCheckpointOrders keeps them.
std::expected<void, errors::Error> abtradeWriteCheckpointJoined(const std::string& path,
                                                                const TradeDateRange& range,
                                                                std::int64_t offset, std::int64_t total,
                                                                std::int64_t pageSize, std::int64_t pagesFetched,
                                                                std::string_view joined) {
  // Opened from the output's directory (already free of links) without
  // following a link at .sellbox_tmp or at the checkpoint itself.
  const std::filesystem::path checkpoint(path);
  // Splits the path two levels up: for /w/a.xlsx the checkpoint is
  // /w/.sellbox_tmp/a.xlsx.checkpoint.json, so home is /w and rel is
  // .sellbox_tmp/a.xlsx.checkpoint.json. Only the part in rel is resolved beneath the opened
  // directory.
  const std::filesystem::path home = checkpoint.parent_path().parent_path();
  const std::string rel = (checkpoint.parent_path().filename() / checkpoint.filename()).string();
  // Turns only a refusal by the path check into a flag error about links; any other failure is
  // passed on unchanged.
  auto refused = [&](errors::Error err) -> errors::Error {
    if (pathutils::AsBeneathRefusal(err) == nullptr) return err;
    return abtradeInvalid("trade checkpoint path must not contain symbolic links", std::move(err));
  };
  auto dir = pathutils::Beneath::Open(home.string());
  if (!dir) return std::unexpected(dir.error());
  auto file = dir->CreateAtomic(rel, {.tempPrefix = ".analysis-brief-atomic-"}, true, 0700);
  if (!file) return std::unexpected(refused(file.error()));
  const AbtradeCheckpointFrame frame = abtradeCheckpointFrameFor(range, offset, total, pageSize, pagesFetched);
  // Head, orders and tail are written one after another, so the orders text, which grows with each
  // page, is not copied for each checkpoint.
  for (std::string_view bytes : {std::string_view(frame.head), joined, std::string_view(frame.tail)}) {
    if (auto wrote = file->Write(bytes); !wrote) return wrote;
  }
  return file->Commit();
}

}  // namespace

std::expected<void, errors::Error> writeAnalysisBriefTradeCheckpoint(const std::string& path,
                                                                     const TradeDateRange& range,
                                                                     std::int64_t offset, std::int64_t total,
                                                                     std::int64_t pageSize, std::int64_t pagesFetched,
                                                                     const TradeCheckpointOrders& orders) {
  return abtradeWriteCheckpointJoined(path, range, offset, total, pageSize, pagesFetched, orders.joined());
}

std::expected<void, errors::Error> writeAnalysisBriefTradeCheckpoint(const std::string& path,
                                                                     const TradeDateRange& range,
                                                                     std::int64_t offset, std::int64_t total,
                                                                     std::int64_t pageSize, std::int64_t pagesFetched,
                                                                     const std::vector<AbtradeJ>& orders) {
  // Encodes every order afresh on each call. The export loop keeps one TradeCheckpointOrders
  // instead and so encodes an order once.
  TradeCheckpointOrders encoded;
  for (const AbtradeJ& order : orders) encoded.append(order);
  return writeAnalysisBriefTradeCheckpoint(path, range, offset, total, pageSize, pagesFetched, encoded);
}

// The output's full name, extension included, is part of the checkpoint name, so trade.xlsx and
// trade.json in one directory have separate checkpoints.
std::string tradeCheckpointPath(const std::string& output) {
  const std::filesystem::path out(output);
  return (out.parent_path() / ".sellbox_tmp" / (out.filename().string() + ".checkpoint.json")).string();
}

// --- export -----------------------------------------------------------------

std::expected<TradeExport, errors::Error> exportAnalysisBriefTradeDetail(
    const DetailExportOptions& opts, const storedata::AnalysisBriefExecutor& ex,
    const TradeDateRange& range, const std::string& checkpointPath) {
  const auto deadline = TradeClock::now() +
                        std::chrono::duration_cast<TradeClock::duration>(opts.MaxDuration);
  // The working page size: at most 20 even if 50 was asked for, and it can only shrink afterwards,
  // when a fetch succeeds in a smaller size.
  std::int64_t c = std::min<std::int64_t>(opts.PageSize, 20);
  if (c < 1) c = 20;
  // Unset until the first page has been read. After that it is the fixed reference that every
  // later page's total must match.
  std::optional<std::int64_t> total;
  std::int64_t offset = 0;
  std::int64_t pages = 0;
  std::set<std::string> seen;
  std::vector<AbtradeJ> accumulated;
  // Each order is encoded once, when its page is accepted; every checkpoint
  // reuses those bytes.
  TradeCheckpointOrders encoded;
  // The state after one accepted page, for its checkpoint.
  struct AbtradeMark {
    std::int64_t offset = 0;
    std::int64_t pages = 0;
    // Needed because a whole batch is appended before its checkpoints are written, so the
    // accumulated list may already reach beyond this mark.
    std::size_t orders = 0;  // accumulated orders up to this page
  };
  std::vector<AbtradeMark> marks;
  // Writes one checkpoint per accepted page, each replacing the last. The encoded text is extended
  // just to the mark's order count: marks at 20, 40 and 60 orders give files with 20, 40 and 60
  // orders, whose offsets agree with their contents. The total must be known before this is
  // called.
  auto writeMarks = [&]() -> std::expected<void, errors::Error> {
    for (const AbtradeMark& mark : marks) {
      while (encoded.size() < mark.orders) encoded.append(accumulated[encoded.size()]);
      if (auto saved = abtradeWriteCheckpointJoined(checkpointPath, range, mark.offset, *total, c, mark.pages,
                                                    encoded.joined());
          !saved) {
        return saved;
      }
    }
    marks.clear();
    return {};
  };
  // The next batch, fetched while the checkpoints of the pages just accepted
  // are written: the network wait hides the file work. Started exactly when
  // the loop would start it next, with the same arguments.
  std::future<std::vector<TradePageResult>> pending;
  // When it starts nothing, pending stays invalid and the loop makes the same decision itself on
  // its next pass.
  auto launchNext = [&]() {
    if (pages >= opts.MaxPages || offset == *total || TradeClock::now() >= deadline) return;
    // Pages left, rounded up: with a total of 45, offset 20 and size 20, (25 + 19) / 20 = 2.
    const std::int64_t remaining = (*total - offset + c - 1) / c;
    // At most six pages are fetched at once, never more than remain and never past the page cap.
    const std::int64_t n = std::min({std::int64_t{6}, remaining, opts.MaxPages - pages});
    if (n <= 0) return;
    // The numbers are captured by value, the executor by reference. A future from std::async waits
    // for its task when destroyed, so an early return from the export blocks until this batch has
    // ended, and ex is still alive for it.
    pending = std::async(std::launch::async, [from = offset, all = *total, size = c, n, deadline, &ex]() {
      return fetchAnalysisBriefTradePageBatch(from, all, size, n, deadline, ex);
    });
  };

  while (pages < opts.MaxPages) {
    // Running out of time is a failure, whatever has been gathered; a partial list is not passed
    // off as a result.
    if (TradeClock::now() >= deadline) {
      return std::unexpected(tradeIncompleteError("trade export exceeded the total runtime budget"));
    }
    if (!total) {
      // The first page is fetched alone, because neither the total nor the size the source will
      // deliver is known yet, and a batch needs both.
      auto first = fetchAnalysisBriefTradePage(0, c, deadline, ex);
      if (!first) return std::unexpected(first.error());
      ++pages;
      total = first->total;
      c = first->effectiveSize;
      // An empty source is a complete export of no orders. It returns before any checkpoint is
      // written.
      if (*total == 0) {
        if (!first->rows.empty()) {
          return std::unexpected(
              tradeIncompleteError("trade empty result contradicted pagination metadata"));
        }
        TradeExport empty;
        empty.PagesFetched = pages;
        empty.StopReason = "empty_first_page";
        return empty;
      }
      TradePage page{std::move(first->rows), first->total};
      auto next = appendAnalysisBriefTradePage(std::move(page), offset, *total, c, seen, accumulated);
      if (!next) return std::unexpected(next.error());
      offset = *next;
      // The mark is taken first, as it records this page's state. The next batch is then started
      // before the checkpoint is written, so that fetching and file work overlap.
      marks.push_back({offset, pages, accumulated.size()});
      launchNext();
      if (auto saved = writeMarks(); !saved) return std::unexpected(saved.error());
      if (offset == *total) break;
      continue;
    }
    std::vector<TradePageResult> batch;
    if (pending.valid()) {
      // Taking the batch leaves the future invalid, so the next pass fetches for itself unless
      // launchNext has started another.
      batch = pending.get();
    } else {
      // Must stay the same calculation as in launchNext; otherwise a prepared batch and one
      // fetched here would cover different pages.
      const std::int64_t remaining = (*total - offset + c - 1) / c;
      const std::int64_t n = std::min({std::int64_t{6}, remaining, opts.MaxPages - pages});
      // The usual way out after several pages: at offset 45 of 45 with size 20, (0 + 19) / 20 = 0
      // pages remain. The check after the loop then finds the total reached.
      if (n <= 0) break;
      batch = fetchAnalysisBriefTradePageBatch(offset, *total, c, n, deadline, ex);
    }
    std::int64_t smallest = c;
    // The whole batch is checked before a row of it is appended. An error in one page therefore
    // drops the batch, and the checkpoint stays at the last page accepted earlier.
    for (const TradePageResult& result : batch) {
      if (result.err) return std::unexpected(*result.err);
      // A different total means the list changed between requests, so offsets no longer point at
      // the same orders and pages could overlap or leave gaps.
      if (result.page.TotalCount != *total) {
        return std::unexpected(tradeIncompleteError("trade totalCount changed during pagination"));
      }
      smallest = std::min(smallest, result.effectiveSize);
    }
    // Example: size 20, offsets 20, 40 and 60, and the page at 40 succeeded only with 10 rows.
    // Orders 50 to 59 would be missing, so the batch is dropped, not counted in pages, and laid
    // out again from 20 in tens. The size strictly falls from 20 through 10 to 5, so this happens
    // at most twice.
    if (smallest < c) {
      // Pages of mixed sizes cannot be laid end to end: ask again in the
      // smaller size from the same offset.
      c = smallest;
      continue;
    }
    std::optional<errors::Error> rejected;
    // Slots are in ascending order and all have the same size, so the running offset matches each
    // slot's own offset as long as the pages before it were accepted.
    for (TradePageResult& result : batch) {
      auto next = appendAnalysisBriefTradePage(std::move(result.page), offset, *total, c, seen, accumulated);
      if (!next) {
        rejected = next.error();
        break;
      }
      offset = *next;
      ++pages;
      marks.push_back({offset, pages, accumulated.size()});
    }
    // A rejected page ends the export: nothing more is fetched, and the
    // checkpoint keeps the pages accepted before it.
    if (!rejected) launchNext();
    // Saved before the rejection is returned, so the pages accepted ahead of a rejected one reach
    // the checkpoint.
    if (auto saved = writeMarks(); !saved) return std::unexpected(saved.error());
    if (rejected) return std::unexpected(*rejected);
  }
  // The loop also ends at the page cap: 500 pages of 20 reach offset 10000, which falls short of a
  // total of 12000 and fails here. Filtering below thus works only on the full list.
  if (!total || offset != *total) {
    return std::unexpected(tradeIncompleteError("trade export reached max-pages before totalCount"));
  }

  // Requests carry only start and limit, no dates, so the total counts orders outside the range as
  // well and the range is applied here. The accumulated list is given up by the move; no
  // checkpoint is written after this.
  auto kept = filterAnalysisBriefTradeOrdersByCreateDate(std::move(accumulated), range.start, range.end);
  if (!kept) return std::unexpected(kept.error());
  TradeRows built;
  // The two named scopes share one projection and differ in its flag; an empty scope takes the
  // paid-order path, which yields the rows that are later enriched and summarized.
  if (opts.TradeStatus == "all") {
    built = projectAnalysisBriefTradeOrders(*kept, false);
  } else if (opts.TradeStatus == "undeliver") {
    built = projectAnalysisBriefTradeOrders(*kept, true);
  } else {
    built = flattenPaidAnalysisBriefTradeOrders(*kept);
  }
  // Both lists are kept: Orders goes only into the JSON output, Details also fills the workbook
  // sheets and the row count.
  TradeExport out;
  out.Orders = std::move(built.orders);
  out.Details = std::move(built.rows);
  out.PagesFetched = pages;
  out.StopReason = "total_reached";
  return out;
}

// --- files --------------------------------------------------------------------

std::expected<std::string, errors::Error> writeAnalysisBriefTradeWorkbookAtomic(const std::string& path,
                                                                               const TradeExport& exp,
                                                                               std::string_view scope, bool overwrite) {
  // The position in each list is the column order of the sheet.
  static const std::vector<std::string> summaryColumns{
      "product_id",   "product_title", "product_model",           "product_url",
      "main_image",   "product_type",  "product_level",           "transaction_order_count",
      "item_quantity", "order_received_amount_reference", "amount_basis", "missing_reason"};
  static const std::vector<std::string> itemColumns{
      "order_id",          "order_status",          "order_create_time",      "paid_time",
      "transaction_time",  "transaction_time_basis", "order_total_amount",     "order_received_amount",
      "currency",          "amount_basis",          "order_item_index",       "product_id",
      "product_title",     "product_model",         "quantity",               "historical_product_url",
      "historical_image",  "current_product_url",   "current_image",          "product_type",
      "product_level",     "missing_reason"};
  static const std::vector<std::string> allColumns{"order_id",           "order_status",          "order_create_time",
                                                   "order_total_amount", "order_received_amount", "currency"};
  static const std::vector<std::string> undeliverColumns{"actual_shipment_time", "salesperson",  "order_id",
                                                         "export_service_type",  "order_status", "missing_reason"};
  static const std::vector<std::string> noteColumns{"item", "value", "description"};

  xlsx::Workbook workbook;
  // Adds a sheet and fills it, returning the first failure. Sheets appear in the workbook in the
  // order of these calls.
  auto fill = [&](std::string_view name, const std::vector<std::string>& columns,
                  const std::vector<AbtradeJ>& rows) -> errors::Error {
    if (auto added = workbook.addSheet(name); !added) return added.error();
    return writeAnalysisBriefTradeSheet(workbook, name, columns, rows);
  };
  errors::Error err;
  // The scope decides the sheets: one detail sheet for each named scope, a summary followed by the
  // items for paid orders, and the notes last in each case.
  if (scope == "all") {
    err = fill("全部订单", allColumns, exp.Details);
  } else if (scope == "undeliver") {
    err = fill("未发货订单", undeliverColumns, exp.Details);
  } else {
    static const std::vector<AbtradeJ> none;
    // The summary is optional in the export; an unset one is passed as an empty list, so its sheet
    // is added all the same.
    err = fill("成交商品汇总", summaryColumns, exp.Summary ? *exp.Summary : none);
    if (!err) err = fill("订单商品明细", itemColumns, exp.Details);
  }
  if (!err) err = fill("数据口径与缺失说明", noteColumns, exp.Notes);
  if (err) return std::unexpected(err);
  return saveAnalysisBriefWorkbookAtomic(workbook, path, ".analysis-brief-trade-", overwrite);
}

std::string encodeAnalysisBriefTradeJSON(const TradeExport& exp) {
  AbtradeJ doc = AbtradeJ::object();
  doc["details"] = abtradeRowsJSON(exp.Details);
  doc["notes"] = abtradeRowsJSON(exp.Notes);
  doc["orders"] = abtradeRowsJSON(exp.Orders);
  // An unset summary becomes null, which keeps it apart from a paid-order summary without
  // products, encoded as [].
  doc["summary"] = exp.Summary ? abtradeRowsJSON(*exp.Summary) : AbtradeJ();
  jsonstrict::EncodeOptions options;
  options.indent = 2;
  options.sort_keys = true;
  options.escape_html = true;
  return jsonstrict::Encode(doc, options);
}

std::expected<std::string, errors::Error> writeAnalysisBriefTradeJSONAtomic(const std::string& path,
                                                                            const TradeExport& exp,
                                                                            bool overwrite) {
  // Encoded once and used for both the file and the digest, so the digest describes exactly the
  // bytes that were handed to the writer.
  const std::string bytes = encodeAnalysisBriefTradeJSON(exp);
  if (errors::Error err = writeAnalysisBriefFinalBytes(path, bytes, overwrite)) return std::unexpected(err);
  return strutil::SHA256Hex(bytes);
}

// --- run ----------------------------------------------------------------------

std::expected<void, errors::Error> runAnalysisBriefTradeExport(cobracmd::Command* cmd, const storedata::AnalysisBriefExecutor& ex,
                                                                const DetailExportOptions& opts) {
  // Command and context are set on a copy, leaving the caller's executor as it was. A command
  // passed in wins over the one in the executor.
  storedata::AnalysisBriefExecutor run = ex;
  run.cmd = cmd != nullptr ? cmd : ex.cmd;
  // A budget already spent stops the run at once.
  ctx::TimeLimit runContext(abtradeParentContext(run), std::max(opts.MaxDuration, std::chrono::nanoseconds(1)));
  // The context belongs to runContext, a local of this function, which therefore has to outlive
  // every call made through run and its copies.
  run.ctx = runContext.context();

  // Parsed here even though the command has checked the dates: the range itself is needed, and
  // other callers get the same refusal.
  auto range = parseAnalysisBriefTradeDateRange(opts.StartDate, opts.EndDate);
  if (!range) return std::unexpected(range.error());

  const std::string name = std::filesystem::path(opts.Output).filename().string();
  // The extension is taken from the file name alone, so a dot in a directory name does not count:
  // "a.b/report" has none and is refused, while "Report.XLSX" is accepted as .xlsx.
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : strutil::Lower(name.substr(dot));
  if (ext != ".xlsx" && ext != ".json") {
    return std::unexpected(abtradeInvalid("trade --output-file must end in .xlsx or .json"));
  }
  const std::string scope = opts.TradeStatus;
  // An unknown scope would otherwise fall into the paid-order branches below, whose else accepts
  // any text.
  if (!scope.empty() && scope != "all" && scope != "undeliver") {
    return std::unexpected(abtradeInvalid("--trade-status only supports all or undeliver with --type trade"));
  }
  const std::string checkpoint = tradeCheckpointPath(opts.Output);
  // A link where the checkpoint goes is refused before any page is fetched.
  if (auto home = pathutils::Beneath::Open(std::filesystem::path(opts.Output).parent_path().string())) {
    const std::filesystem::path at(checkpoint);
    auto linked = home->CheckNoLinks((at.parent_path().filename() / at.filename()).string());
    // Only a refusal by the path check stops the run here. Other failures are left to the
    // checkpoint writer, which opens the same path and reports its own errors.
    if (!linked && pathutils::AsBeneathRefusal(linked.error()) != nullptr) {
      return std::unexpected(abtradeInvalid("trade checkpoint path must not contain symbolic links", linked.error()));
    }
  }

  auto exported = exportAnalysisBriefTradeDetail(opts, run, *range, checkpoint);
  if (!exported) return std::unexpected(exported.error());
  TradeExport& exp = *exported;

  // These defaults are the final values for the "all" scope, which enters neither branch below:
  // full success, no enrichment, no warnings and no counts.
  std::string status = "success";
  std::string enrichmentStatus = "not_required";
  std::vector<std::string> warnings;
  std::map<std::string, std::int64_t> counts;
  std::vector<AbtradeJ> extraNotes;
  if (scope == "undeliver") {
    counts = countMissingFields(exp.Details, {"actual_shipment_time", "salesperson", "export_service_type"});
    const bool anyMissing =
        std::any_of(counts.begin(), counts.end(), [](const auto& entry) { return entry.second > 0; });
    // One gap is enough: if 2 of 3 orders lack a salesperson, that count is 2 and the delivery is
    // partial. An export without rows stays a success.
    if (!exp.Details.empty() && anyMissing) {
      status = "partial_success";
      warnings.push_back("未发货订单已完整交付，但数据源未提供部分请求字段；相关字段已留空并统计缺失。");
    }
  } else if (scope.empty()) {
    // A second copy, so the shorter limit applies to the lookup alone. Its context is derived from
    // the run's, and so the total budget still bounds it too.
    storedata::AnalysisBriefExecutor enrich = run;
    // The lookup adds convenience only: bound it so the export still ends.
    ctx::TimeLimit enrichContext(run.ctx.value(), std::chrono::seconds(45));
    enrich.ctx = enrichContext.context();
    // A failed lookup does not fail the export: the orders are already complete, so the rows are
    // marked, a note is set aside and the file is still written.
    const errors::Error enrichErr = enrichAnalysisBriefTradeProducts(enrich, opts.MaxPages, range->endDay, exp);
    if (enrichErr) {
      extraNotes.push_back(tradeEnrichmentUnavailableNote());
      markAnalysisBriefTradeEnrichmentUnavailable(exp.Details);
    }
    // Has to come after the lookup and the marking, because it summarizes the rows as those steps
    // leave them; the delivery status is then derived from the summary.
    exp.Summary = summarizeAnalysisBriefTradeDetails(exp.Details);
    TradeDeliveryStatus delivery = tradeDeliveryStatusFor(*exp.Summary, bool(enrichErr));
    status = delivery.status;
    enrichmentStatus = delivery.enrichmentStatus;
    warnings = std::move(delivery.warnings);
    counts = std::move(delivery.missingFieldCounts);
  }
  // This assignment replaces the whole list, which is why the enrichment note was held in
  // extraNotes and is added only now.
  exp.Notes = tradeMethodologyNotes(range->startDay, range->endDay, scope);
  for (AbtradeJ& note : extraNotes) exp.Notes.push_back(std::move(note));

  std::expected<std::string, errors::Error> digest =
      ext == ".xlsx" ? writeAnalysisBriefTradeWorkbookAtomic(opts.Output, exp, scope, opts.Overwrite)
                     : writeAnalysisBriefTradeJSONAtomic(opts.Output, exp, opts.Overwrite);
  // Returns before the checkpoint is removed, so a failed write of the output leaves the fetched
  // orders on disk.
  if (!digest) return std::unexpected(digest.error());
  std::error_code ignored;
  // The deliverable exists by now, so a failed removal must not turn the run into an error. An
  // empty export has no checkpoint of its own, and removing a missing file is no error either. The
  // .sellbox_tmp directory stays.
  std::filesystem::remove(checkpoint, ignored);

  AbtradeJ receipt = AbtradeJ::object();
  receipt["type"] = "trade";
  receipt["source_complete"] = true;
  receipt["status"] = status;
  receipt["output_path"] = opts.Output;
  // Counts detail rows, not orders. In the paid scope a row is an order item, so an order with
  // three products adds three.
  receipt["row_count"] = static_cast<std::int64_t>(exp.Details.size());
  receipt["pages_fetched"] = exp.PagesFetched;
  receipt["stop_reason"] = exp.StopReason;
  receipt["sha256"] = *digest;
  receipt["warnings"] = AbtradeJ::array();
  for (const std::string& w : warnings) receipt["warnings"].push_back(w);
  receipt["enrichment_status"] = enrichmentStatus;
  // Starts as an object, so the field reads {} when there is nothing to count.
  receipt["missing_field_counts"] = AbtradeJ::object();
  for (const auto& [field, count] : counts) receipt["missing_field_counts"][field] = count;
  return writeSuccessEnvelopeJSONWithMeta(run.cmd, receipt, nullptr);
}

}  // namespace sellbox::app::analysisbrief
