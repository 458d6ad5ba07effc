// Pins the trade detail export: Pacific-day date ranges with an exclusive end, page decoding that refuses every
// inconsistent reply, batched paging with a checkpoint per page whose bytes are the sorted encoding of the whole
// document, bounded retries that shrink only for transient errors, and the JSON file layout. AbtradeExportFixture
// serves the trade list from a fixed snapshot through a handler and records {start, limit} of every call.
#include "app/analysisbrief/export/trade_export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/analysisbrief/export/detail_export.hpp"
#include "app/analysisbrief/export/export_test_support.hpp"
#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "ir/model.hpp"
#include "ir/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using AbtradeExportJSON = jsonstrict::Value;
namespace abtradefs = std::filesystem;

// The catalog lists a single tool, the trade list, which is the one call these exports make with
// scope "all".
ir::Catalog abtradeExportCatalog() {
  return ir::testing::ulvoCatalog({ir::testing::objectTool("trade", "list-trade-list-mcp", "list_trade_list_mcp")},
                                  "Ulvo");
}

// The id is unique per index, so two served rows with the same id count as a duplicate order. The
// default time has no offset and is read as UTC+8: 10:00 on March 1 is 02:00 UTC, which is 18:00
// on February 29 in Pacific time and so inside the fixture's range.
AbtradeExportJSON abtradeExportOrder(int i, const char* created = "2024-03-01 10:00:00") {
  return {{"id", "o" + std::to_string(i)},
          {"createDate", created},
          {"status", {{"status", "undeliver"}}},
          {"payment", {{"receivedAmount", {{"amount", 10}}}}}};
}

// A snapshot of `count` orders served from offset `start` with `limit` rows.
AbtradeExportJSON abtradeExportSlice(const std::vector<AbtradeExportJSON>& orders, std::int64_t start,
                                     std::int64_t limit, std::int64_t total) {
  // Created as an array so that a slice without rows is sent as [] and not as null, which the
  // decoder accepts only together with a zero total.
  AbtradeExportJSON list = AbtradeExportJSON::array();
  // The end is clamped to the snapshot: start 40 with limit 20 over 45 orders gives rows 40 to 44,
  // and a start at or past the end gives no rows.
  for (std::int64_t i = start; i < std::min<std::int64_t>(start + limit, orders.size()); ++i) {
    list.push_back(orders[static_cast<std::size_t>(i)]);
  }
  // The total is passed in rather than taken from the orders, so a handler can report one that
  // disagrees with the rows. No start or limit is echoed; the decoder checks those fields when
  // they are present.
  return {{"tradeList", list}, {"totalCount", total}};
}

// Serves the trade list through `handler`; sortedCalls gives {start, limit}
// of every call.
struct AbtradeExportFixture {
  strutil::ScopedTempDir tempDir_{"abtrade-test"};
  ir::Catalog catalog = abtradeExportCatalog();
  // Looked up through the fixture at call time, so a test may replace it after construction. Pages
  // of one batch are fetched concurrently, so a handler that writes shared state has to lock. The
  // runner's callback holds this, which means a fixture must not be copied or moved.
  std::function<std::expected<AbtradeExportJSON, errors::Error>(std::int64_t, std::int64_t)> handler;
  std::shared_ptr<executor::testing::ScriptedRunner> runner = std::make_shared<executor::testing::ScriptedRunner>(
      exporttest::answerByParams([this](const AbtradeExportJSON& p) {
        // A missing parameter is served as 0, while sortedCalls reports it as -1, so a call that
        // lacks start or limit still shows up in the call comparisons.
        return handler(p.value("start", 0), p.value("limit", 0));
      }));
  std::vector<AbtradeExportJSON> orders;
  abtradefs::path dir;
  // Covers two Pacific days, February 29 and March 1, because the end day is exclusive.
  TradeDateRange range = *parseAnalysisBriefTradeDateRange("2024-02-29", "2024-03-02");
  DetailExportOptions opts;

  explicit AbtradeExportFixture(int count) {
    for (int i = 0; i < count; ++i) orders.push_back(abtradeExportOrder(i));
    // Reads the orders when called, so a test that edits them after construction is served the
    // edited rows. The reported total follows the size of the vector.
    handler = [this](std::int64_t start, std::int64_t limit) -> std::expected<AbtradeExportJSON, errors::Error> {
      return abtradeExportSlice(orders, start, limit, static_cast<std::int64_t>(orders.size()));
    };
    dir = tempDir_.path();
    // With this scope the paging makes no calls besides the trade list, so the exact call lists in
    // the tests hold.
    opts.TradeStatus = "all";
    opts.PageSize = 20;
    // Far above what the tests need: the largest snapshot, 300 orders at 20 per page, takes 15
    // pages. The limit matters only where a test lowers it.
    opts.MaxPages = 500;
  }
  storedata::AnalysisBriefExecutor exec() const { return exporttest::executorOver(catalog, runner); }
  // Sorted because concurrent fetches are recorded in no fixed order. Pairs compare by start and
  // then by limit, so retries at one offset appear smallest first, the reverse of the order in
  // which they were asked.
  std::vector<std::pair<std::int64_t, std::int64_t>> sortedCalls() const {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const AbtradeExportJSON& params : runner->params()) {
      out.emplace_back(params.value("start", -1), params.value("limit", -1));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // For out.json this is .sellbox_tmp/out.json.checkpoint.json below the temporary directory. The
  // output file itself never appears here, since run() stops after the paging.
  std::string checkpoint() const { return tradeCheckpointPath((dir / "out.json").string()); }
  // Enters at the paging step, below the full trade run, so no workbook, JSON file or receipt is
  // involved.
  std::expected<TradeExport, errors::Error> run() {
    return exportAnalysisBriefTradeDetail(opts, exec(), range, checkpoint());
  }
  AbtradeExportJSON readCheckpoint() const {
    return AbtradeExportJSON::parse(strutil::ReadTestFile(checkpoint()));
  }
};

TEST(AbtradeExportTest, DateRangeIsPacificDaysWithAnExclusiveEnd) {
  // The blanks around the start check the trimming.
  auto dst = parseAnalysisBriefTradeDateRange(" 2024-03-10 ", "2024-03-11");
  ASSERT_TRUE(dst.has_value());
  // Daylight saving time begins on March 10, 2024, so that Pacific day lasts from 08:00 UTC to
  // 07:00 UTC on the next day. Adding a fixed 24 hours to the start would give the wrong end.
  EXPECT_EQ(dst->end - dst->start, std::chrono::hours(23));
  EXPECT_EQ(dst->start.time_since_epoch(), std::chrono::seconds(1710057600));  // 08:00 UTC

  // Equal days are refused like reversed ones, because with an exclusive end they hold nothing.
  // February 30 has the right shape but is no calendar day, so it gets the format message of its
  // own option.
  struct Case {
    const char* start;
    const char* end;
    const char* message;
  } cases[] = {
      {"2024-03-10", "2024-03-10", "trade date range must satisfy start-date < end-date (exclusive)"},
      {"2024-03-11", "2024-03-10", "trade date range must satisfy start-date < end-date (exclusive)"},
      {"2024/03/10", "2024-03-11", "--start-date must be YYYY-MM-DD for trade"},
      {"2024-03-10", "2024-02-30", "--end-date must be an exclusive YYYY-MM-DD date for trade"},
  };
  for (const auto& c : cases) {
    auto got = parseAnalysisBriefTradeDateRange(c.start, c.end);
    ASSERT_FALSE(got.has_value()) << c.start << " " << c.end;
    EXPECT_EQ(got.error().Text(), c.message);
    // The exit code 30 is shared with the incomplete-export error, so the reason is what tells a
    // bad argument from a failed export.
    EXPECT_EQ(errors::ReasonOf(got.error()), "invalid_parameter_value");
    EXPECT_EQ(errors::ExitCode(got.error()), 30);
  }
}

TEST(AbtradeExportTest, PageDecodingRefusesEveryInconsistentReply) {
  // Spelled out here instead of built from kTradeIncompleteResponse, so a change of that constant
  // fails this test.
  const std::string prefix = "trade detail source response is incomplete: ";
  // All cases ask for two rows. The fields may sit under data or at the root, the total may be a
  // numeric string, and the creation time may come from createDate, gmtCreate or createTime. Where
  // a reply has several faults the expected text fixes the order of checks: three empty rows
  // report the exceeded limit before the missing dates, and an empty list with a wrong start
  // reports the start.
  struct Case {
    const char* reply;
    std::int64_t offset;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"data":{"tradeList":[{"id":1,"createDate":"2024-03-01"}],"totalCount":"3","start":0,"limit":2}})", 0,
       nullptr},
      {R"({"tradeList":null,"totalCount":0})", 0, nullptr},
      {R"([1])", 0, "response root is not an object"},
      {R"({"success":true})", 0, "tradeList is missing"},
      {R"({"data":null})", 0, "data is null"},
      {R"({"data":[1]})", 0, "data is not an object"},
      {R"({"data":{"totalCount":1}})", 0, "tradeList is missing"},
      {R"({"tradeList":[],"totalCount":-1})", 0, "totalCount is missing or invalid"},
      {R"({"tradeList":null,"totalCount":2})", 0, "tradeList is not an array"},
      {R"({"tradeList":[],"totalCount":2,"start":5})", 0, "returned start does not match requested offset"},
      {R"({"tradeList":[],"totalCount":2,"start":0,"limit":0})", 0, "returned limit is invalid"},
      {R"({"tradeList":[{},{},{}],"totalCount":9})", 0, "tradeList exceeds requested limit"},
      {R"({"tradeList":[7],"totalCount":9})", 0, "trade row is not an object"},
      {R"({"tradeList":[{"id":1}],"totalCount":9})", 0, "trade row is missing createDate"},
      {R"({"tradeList":[{"id":1,"gmtCreate":"yesterday"}],"totalCount":9})", 0, "trade row has an invalid createDate"},
      {R"({"tradeList":[{"id":1,"createTime":"2024-03-01"}],"totalCount":0})", 0,
       "non-empty tradeList with totalCount zero"},
      {R"({"tradeList":[{"id":1,"createTime":"2024-03-01"}],"totalCount":4})", 4,
       "requested offset is beyond totalCount"},
      {R"({"tradeList":[],"totalCount":4})", 2, "empty tradeList before totalCount was reached"},
      {R"({"tradeList":[],"totalCount":4})", 6, "requested offset is beyond totalCount"},
  };
  for (const auto& c : cases) {
    auto page = decodeAnalysisBriefTradePage(AbtradeExportJSON::parse(c.reply), c.offset, 2);
    if (c.error == nullptr) {
      EXPECT_TRUE(page.has_value()) << c.reply;
      continue;
    }
    ASSERT_FALSE(page.has_value()) << c.reply;
    EXPECT_EQ(page.error().Text(), prefix + c.error) << c.reply;
    // Every decoding failure counts as transient, so a malformed page is asked for again at a
    // smaller size before the export gives up.
    EXPECT_TRUE(tradeRetryable(page.error()));
  }
}

TEST(AbtradeExportTest, RetryableErrorsAreTransientOnes) {
  // Letter case does not matter, and a text that matches no known transient wording is not
  // retried.
  struct Case {
    const char* text;
    bool retryable;
  } cases[] = {
      {"Gateway Timeout", true},       {"request timed out", true}, {"rate LIMIT exceeded", true},
      {"service unavailable", true},   {"invalid response body", true}, {"permission denied", false},
      {"unknown order", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tradeRetryable(errors::New(c.text)), c.retryable) << c.text;
  // No error means there is nothing to retry, so a caller can pass the optional of a page result
  // as it is.
  EXPECT_FALSE(tradeRetryable(std::nullopt));
}

TEST(AbtradeExportTest, PagesTheWholeSnapshotInBatchesAndCheckpointsEachPage) {
  AbtradeExportFixture fx(45);
  // The order still counts towards the total of 45 and is dropped by the date filter after the
  // snapshot is complete, which leaves 44 rows.
  fx.orders[44] = abtradeExportOrder(44, "2024-03-05 10:00:00");  // outside the range
  fx.opts.PageSize = 50;  // the trade source is never asked for more than 20
  auto got = fx.run();
  ASSERT_TRUE(got.has_value()) << got.error().Text() << " / "
                               << (got.error().Find() && got.error().Find()->Cause ? got.error().Find()->Cause.Text() : "");
  EXPECT_EQ(got->PagesFetched, 3);
  EXPECT_EQ(got->StopReason, "total_reached");
  EXPECT_EQ(got->Details.size(), 44u);
  EXPECT_EQ(got->Orders.size(), 44u);
  // The last page is still asked for with the full limit of 20, although only 5 orders remain.
  EXPECT_EQ(fx.sortedCalls(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 20}, {20, 20}, {40, 20}}));

  auto cp = fx.readCheckpoint();
  // The offset advances by the rows accepted, not by the page size: 20 + 20 + 5 is 45, not 60.
  EXPECT_EQ(cp["offset"], 45);
  EXPECT_EQ(cp["total_count"], 45);
  EXPECT_EQ(cp["pages_fetched"], 3);
  EXPECT_EQ(cp["page_size"], 20);
  EXPECT_EQ(cp["start_date"], "2024-02-29");
  EXPECT_EQ(cp["end_date_exclusive"], "2024-03-02");
  EXPECT_EQ(cp["orders"].size(), 45u);  // unfiltered
  EXPECT_EQ(cp.begin().key(), "end_date_exclusive");  // sorted keys
}

// The checkpoint as one sorted encoding of the whole document.
std::string abtradeExportReferenceCheckpoint(const TradeDateRange& range, std::int64_t offset,
                                             std::int64_t total, std::int64_t pageSize, std::int64_t pages,
                                             const std::vector<AbtradeExportJSON>& orders) {
  // Builds and encodes the whole document in one go, independent of the incremental order encoding
  // that it is compared with. The keys may be set in any order because the encoder sorts them.
  AbtradeExportJSON doc = AbtradeExportJSON::object();
  doc["start_date"] = storedata::formatAnalysisBriefDate(range.startDay);
  doc["end_date_exclusive"] = storedata::formatAnalysisBriefDate(range.endDay);
  doc["offset"] = offset;
  doc["total_count"] = total;
  doc["page_size"] = pageSize;
  doc["pages_fetched"] = pages;
  // Set explicitly so that a checkpoint without orders holds [] rather than null.
  doc["orders"] = AbtradeExportJSON::array();
  for (const auto& order : orders) doc["orders"].push_back(order);
  jsonstrict::EncodeOptions options;
  options.sort_keys = true;
  options.escape_html = true;
  return jsonstrict::Encode(doc, options);
}

// Orders whose encoding needs key sorting at every level, HTML and
// control escapes, non-ASCII text, number literals and large integers.
std::vector<AbtradeExportJSON> abtradeExportAwkwardOrders() {
  AbtradeExportJSON nested = abtradeExportOrder(7);
  // The inner keys are given as y before b, so an encoding that sorts just the top level would
  // differ.
  nested["z"] = AbtradeExportJSON{{"y", {1, -2, 2.5, nullptr, true}}, {"b", "<a href=\"x\">&</a>"}};
  nested["note"] = "line\nbreak\t\u00e9\u4e2d\u2028end";
  // The largest unsigned 64-bit value, which fits neither a signed integer nor, exactly, a double.
  nested["big"] = std::uint64_t{18446744073709551615ULL};
  // The trailing zero would be lost if the number passed through a double.
  nested["literal"] = jsonstrict::MakeNumberLiteral("12.50");
  nested["empty"] = AbtradeExportJSON::object();
  return {abtradeExportOrder(1), nested, AbtradeExportJSON{{"id", "o9"}, {"list", AbtradeExportJSON::array()}}};
}

TEST(AbtradeExportTest, CheckpointBytesAreTheSortedEncodingOfTheWholeDocument) {
  AbtradeExportFixture fx(0);
  const std::vector<AbtradeExportJSON> awkward = abtradeExportAwkwardOrders();
  // Runs from no orders to all three, which covers the empty list, a single order without a comma
  // and the joining commas between several.
  for (std::size_t n = 0; n <= awkward.size(); ++n) {
    const std::vector<AbtradeExportJSON> orders(awkward.begin(), awkward.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string want = abtradeExportReferenceCheckpoint(fx.range, 40, 45, 20, 2, orders);
    TradeCheckpointOrders encoded;
    for (const auto& order : orders) encoded.append(order);
    EXPECT_EQ(encoded.size(), n);
    EXPECT_EQ(encodeAnalysisBriefTradeCheckpoint(fx.range, 40, 45, 20, 2, encoded), want) << n;
    // Each round writes over the file of the round before, so replacing an existing checkpoint is
    // covered too. This overload takes the raw orders and must give the same bytes as the
    // pre-encoded ones above.
    ASSERT_TRUE(writeAnalysisBriefTradeCheckpoint(fx.checkpoint(), fx.range, 40, 45, 20, 2, orders).has_value());
    EXPECT_EQ(strutil::ReadTestFile(fx.checkpoint()), want) << n;
  }
  // Only the checkpoint itself is left in its directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : abtradefs::directory_iterator(abtradefs::path(fx.checkpoint()).parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(AbtradeExportTest, EveryCheckpointDuringTheExportHoldsEveryAcceptedOrder) {
  AbtradeExportFixture fx(300);  // 15 pages: the first, then batches of 6, 6 and 2
  const std::vector<AbtradeExportJSON> awkward = abtradeExportAwkwardOrders();
  fx.orders[3] = awkward[1];
  // The copied order carries the id o7, which the order at index 7 also has. Without a new id the
  // export would end with the duplicate error.
  fx.orders[3]["id"] = "o3";
  fx.orders[150]["note"] = "\u00e9<&>";
  std::map<std::int64_t, std::vector<std::string>> seen;  // call start -> checkpoints read then
  std::mutex seenMu;
  fx.handler = [&](std::int64_t start, std::int64_t limit) -> std::expected<AbtradeExportJSON, errors::Error> {
    // Checkpoints may be written while a batch is fetched: whatever is read
    // must be one whole checkpoint.
    std::string bytes = strutil::ReadTestFile(fx.checkpoint());
    {
      // The lock covers the map alone. The checkpoint is read before it, so reads can overlap a
      // write in progress.
      std::lock_guard lock(seenMu);
      seen[start].push_back(std::move(bytes));
    }
    return abtradeExportSlice(fx.orders, start, limit, 300);
  };
  auto got = fx.run();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->PagesFetched, 15);
  // The page count is offset / 20 because every page of this snapshot is full: offset 140 means 7
  // pages.
  auto reference = [&](std::int64_t offset) {
    return abtradeExportReferenceCheckpoint(fx.range, offset, 300, 20, offset / 20,
                                            std::vector<AbtradeExportJSON>(fx.orders.begin(), fx.orders.begin() + offset));
  };
  // The pages of a batch before the last are on disk before the next batch is asked for.
  const std::map<std::int64_t, std::int64_t> atLeast{{0, 0}, {20, 0}, {140, 20}, {260, 140}};
  std::size_t checked = 0;
  for (const auto& [start, texts] : seen) {
    // Maps a call to the first offset of its batch. A call at 180 belongs to the batch at 140,
    // when at least 20 orders must be on disk; the pages from 20 to 139 may still be on their way
    // there.
    const std::int64_t batchStart = start < 20 ? 0 : start < 140 ? 20 : start < 260 ? 140 : 260;
    for (const std::string& text : texts) {
      // Empty text means that no checkpoint existed yet, which is allowed only for the first page
      // and the first batch.
      if (text.empty()) {
        EXPECT_EQ(atLeast.at(batchStart), 0) << start;
        continue;
      }
      // How far the writing has come varies from run to run, so the offset is taken from the file
      // and the whole text is then compared with the reference for that offset.
      const std::int64_t offset = AbtradeExportJSON::parse(text)["offset"].get<std::int64_t>();
      EXPECT_GE(offset, atLeast.at(batchStart)) << start;
      EXPECT_EQ(text, reference(offset)) << start;
      ++checked;
    }
  }
  // The last two batches make 6 + 2 calls, and each of them must find a checkpoint. The 7 calls
  // before them may come too early to see one.
  EXPECT_GE(checked, 8u);
  // Once the export returns, no write is outstanding and the file holds the full snapshot.
  EXPECT_EQ(strutil::ReadTestFile(fx.checkpoint()), reference(300));
}

TEST(AbtradeExportTest, ARejectedPageInALaterBatchEndsTheFetching) {
  AbtradeExportFixture fx(300);
  fx.handler = [&](std::int64_t start, std::int64_t limit) -> std::expected<AbtradeExportJSON, errors::Error> {
    return abtradeExportSlice(fx.orders, start == 160 ? 0 : start, limit, 300);  // page 9 repeats page 1
  };
  auto got = fx.run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "trade pagination returned a duplicate order");
  const auto calls = fx.sortedCalls();
  // The rest of the second batch is fetched along with the bad page, up to offset 240, but the
  // batch at 260 is never asked for.
  EXPECT_EQ(calls.size(), 13u);  // the first page and two batches of six
  EXPECT_EQ(calls.back().first, 240);
  auto cp = fx.readCheckpoint();
  // The page at 140 comes before the rejected one in the same batch and is kept: 8 pages of 20
  // make 160 orders.
  EXPECT_EQ(cp["offset"], 160);
  EXPECT_EQ(cp["pages_fetched"], 8);
  EXPECT_EQ(cp["orders"].size(), 160u);
}

TEST(AbtradeExportTest, AShrunkenBatchPageRepagesFromTheSameOffset) {
  AbtradeExportFixture fx(45);
  fx.handler = [&](std::int64_t start, std::int64_t limit) -> std::expected<AbtradeExportJSON, errors::Error> {
    // Only the full-size request fails, so the retry at 10 succeeds and reports a smaller
    // effective size. Paging in steps of 20 would then skip orders 50 and up in a longer snapshot,
    // so the batch is fetched again in steps of 10 from offset 20.
    if (start == 40 && limit == 20) return std::unexpected(errors::New("gateway timeout"));
    return abtradeExportSlice(fx.orders, start, limit, 45);
  };
  auto got = fx.run();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Details.size(), 45u);
  EXPECT_EQ(got->PagesFetched, 4);  // 0-19, then 20-29, 30-39, 40-44 (the first batch is discarded)
  // Offset 40 with limit 10 appears twice: once as the retry inside the discarded batch and once
  // as a page of the new one. These are 7 calls for 4 accepted pages.
  EXPECT_EQ(fx.sortedCalls(), (std::vector<std::pair<std::int64_t, std::int64_t>>{
                                          {0, 20}, {20, 10}, {20, 20}, {30, 10}, {40, 10}, {40, 10}, {40, 20}}));
}

TEST(AbtradeExportTest, IncompleteSnapshotsFailAndKeepTheCheckpoint) {
  struct Case {
    const char* name;
    std::function<std::expected<AbtradeExportJSON, errors::Error>(AbtradeExportFixture&, std::int64_t, std::int64_t)>
        handler;
    std::int64_t maxPages;
    const char* message;
    std::size_t checkpointOrders;  // 0: no checkpoint written
  } cases[] = {
      {"total moves",
       [](AbtradeExportFixture& fx, std::int64_t s, std::int64_t l) {
         // The first page reports 45 and fixes the total; any later page with another total ends
         // the export.
         return abtradeExportSlice(fx.orders, s, l, s == 0 ? 45 : 46);
       },
       500, "trade totalCount changed during pagination", 20},
      {"duplicate",
       [](AbtradeExportFixture& fx, std::int64_t s, std::int64_t l) {
         // The second page repeats orders 0 to 19, so its keys have been seen already, while the
         // checkpoint of the first page stays.
         return abtradeExportSlice(fx.orders, s == 20 ? 0 : s, l, 45);
       },
       500, "trade pagination returned a duplicate order", 20},
      {"max pages", [](AbtradeExportFixture& fx, std::int64_t s,
                       std::int64_t l) { return abtradeExportSlice(fx.orders, s, l, 45); },
       1, "trade export reached max-pages before totalCount", 20},
      {"short middle page",
       [](AbtradeExportFixture& fx, std::int64_t s, std::int64_t l) {
         // The first page brings 19 rows of the 20 asked for while the total says 45. Such a gap
         // is refused even though each row is valid, and as no page was accepted there is no
         // checkpoint.
         return abtradeExportSlice(fx.orders, s, s == 0 ? l - 1 : l, 45);
       },
       500, "trade pagination stopped before totalCount was reached", 0},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so a checkpoint left by one case cannot be found by the next.
    AbtradeExportFixture fx(45);
    fx.handler = [&](std::int64_t s, std::int64_t l) { return c.handler(fx, s, l); };
    fx.opts.MaxPages = c.maxPages;
    auto got = fx.run();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.message) << c.name;
    EXPECT_EQ(errors::ReasonOf(got.error()), "pagination_incomplete") << c.name;
    EXPECT_EQ(errors::ExitCode(got.error()), 30) << c.name;
    if (c.checkpointOrders == 0) {
      EXPECT_FALSE(abtradefs::exists(fx.checkpoint())) << c.name;
    } else {
      EXPECT_EQ(fx.readCheckpoint()["orders"].size(), c.checkpointOrders) << c.name;
    }
  }
}

TEST(AbtradeExportTest, BoundedRetriesShrinkTheSizeOnlyForTransientErrors) {
  struct Case {
    const char* error;
    std::int64_t pageSize;
    // Listed in sorted order; the requests go out from large to small. Size 20 is tried as 20, 10,
    // 5. Size 8 is tried as 8 and 5, because 10 would not be smaller. An error that is not
    // transient ends after one call.
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  } cases[] = {
      {"upstream gateway timeout", 20, {{0, 5}, {0, 10}, {0, 20}}},
      {"upstream gateway timeout", 8, {{0, 5}, {0, 8}}},
      {"order access denied", 20, {{0, 20}}},
  };
  for (const auto& c : cases) {
    AbtradeExportFixture fx(3);
    fx.handler = [&](std::int64_t, std::int64_t) -> std::expected<AbtradeExportJSON, errors::Error> {
      return std::unexpected(errors::New(c.error));
    };
    fx.opts.PageSize = c.pageSize;
    auto got = fx.run();
    ASSERT_FALSE(got.has_value());
    // The message is the same whether the retries ran out or none was made, so the cause is what
    // tells them apart.
    EXPECT_EQ(got.error().Text(), "trade source did not return a complete page after bounded retries");
    ASSERT_TRUE(got.error().Find()->Cause);
    EXPECT_EQ(got.error().Find()->Cause.Text(), c.error);
    EXPECT_EQ(fx.sortedCalls(), c.calls) << c.error << " " << c.pageSize;
  }

  // A reply echoing limit 0 is malformed and asked again smaller.
  AbtradeExportFixture fx(3);
  fx.handler = [&](std::int64_t s, std::int64_t l) -> std::expected<AbtradeExportJSON, errors::Error> {
    auto reply = abtradeExportSlice(fx.orders, s, l, 3);
    reply["start"] = s;
    // The request for 20 rows echoes limit 0 and is refused by the decoder. The one for 10 echoes
    // 10 and brings all 3 orders, so no further page is needed.
    reply["limit"] = l == 20 ? 0 : l;
    return reply;
  };
  auto got = fx.run();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(fx.sortedCalls(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 10}, {0, 20}}));
}

TEST(AbtradeExportTest, EmptySnapshotAndSpentBudget) {
  AbtradeExportFixture empty(0);
  auto got = empty.run();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // A zero total with no rows is a complete snapshot, so the export succeeds and the empty page
  // counts as fetched.
  EXPECT_EQ(got->StopReason, "empty_first_page");
  EXPECT_EQ(got->PagesFetched, 1);
  EXPECT_TRUE(got->Details.empty());

  AbtradeExportFixture late(5);
  // Zero is a budget that is spent at once, not a sign for no limit. The deadline is checked
  // before the first request, so the runner sees no call.
  late.opts.MaxDuration = std::chrono::nanoseconds(0);
  auto spent = late.run();
  ASSERT_FALSE(spent.has_value());
  EXPECT_EQ(spent.error().Text(), "trade export exceeded the total runtime budget");
  EXPECT_TRUE(late.runner->calls().empty());
}

TEST(AbtradeExportTest, CreateDateFilterUsesPacificBusinessDays) {
  // One Pacific day in winter time: from 08:00 UTC on February 29 up to, but not including, 08:00
  // UTC on March 1.
  auto range = *parseAnalysisBriefTradeDateRange("2024-02-29", "2024-03-01");
  std::vector<AbtradeExportJSON> orders = {
      abtradeExportOrder(1, "2024-03-01 00:30:00"),       // UTC+8: still Feb 29 in Pacific time
      abtradeExportOrder(2, "2024-03-01T08:00:00Z"),      // exactly the exclusive end
      abtradeExportOrder(3, "2024-02-29T07:59:59-00:00"),  // just before the start
  };
  // Passing the vector as an lvalue picks the copying overload, so the orders are still intact
  // when the next check adds to them.
  auto kept = filterAnalysisBriefTradeOrdersByCreateDate(orders, range.start, range.end);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0]["id"], "o1");

  // One unreadable date fails the whole filter; the order is not silently dropped, since the
  // result would then miss it unnoticed.
  orders.push_back(abtradeExportOrder(4, "soon"));
  auto bad = filterAnalysisBriefTradeOrdersByCreateDate(orders, range.start, range.end);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "trade snapshot contains an invalid createDate");
}

TEST(AbtradeExportTest, JSONFileLayout) {
  TradeExport exp;
  // The keys are given as b before a to show the sorting, and the value holds the three characters
  // that HTML escaping replaces.
  exp.Details = {AbtradeExportJSON{{"b", "<a&b>"}, {"a", 1}}};
  exp.Notes = {AbtradeExportJSON{{"item", "x"}}};
  const std::string text = encodeAnalysisBriefTradeJSON(exp);
  EXPECT_EQ(text,
            "{\n  \"details\": [\n    {\n      \"a\": 1,\n      \"b\": \"\\u003ca\\u0026b\\u003e\"\n    }\n  ],\n"
            "  \"notes\": [\n    {\n      \"item\": \"x\"\n    }\n  ],\n  \"orders\": [],\n  \"summary\": null\n}");
  // An unset summary is written as null and an empty one as [], so a reader can tell a scope
  // without summaries from one that found no products.
  exp.Summary = std::vector<AbtradeExportJSON>{};
  EXPECT_NE(encodeAnalysisBriefTradeJSON(exp).find("\"summary\": []"), std::string::npos);
}

}  // namespace
}  // namespace sellbox::app::analysisbrief
