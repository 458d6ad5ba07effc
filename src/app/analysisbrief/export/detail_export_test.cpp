/*
 * Checks the detail export from the single source call up to whole paged runs against a scripted
 * runner. A test gives the runner a list of replies, builds an executor from the fixture, runs the
 * export and compares the stop reason, row count, page count and error. The replies are consumed
 * by call number, so their order in a list is the order of the pages. The smaller pieces, such as
 * the loose number reader and the page reader, are tested directly on decoded JSON, without a
 * runner.
 */
#include "app/analysisbrief/export/detail_export.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "errors/test_support.hpp"
#include "ir/test_support.hpp"
#include "jsonstrict/test_support.hpp"
#include "storedata/executor.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "executor/test_support.hpp"
#include "ir/model.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using jsonstrict::testing::MustDecode;

using AbdetailJSON = jsonstrict::Value;

// Answers the n-th call with the n-th scripted reply, after `delay`; a
// reply of null, or none, is a runner failure.
executor::testing::ScriptedRunner::Answer abdetailInTurn(std::vector<AbdetailJSON> replies,
                                                         std::chrono::milliseconds delay = {}) {
  // The replies are moved into the returned function, so the script outlives this call. `call`
  // counts from 0: with two replies, the third call already fails.
  return [replies = std::move(replies), delay](const executor::Invocation& invocation,
                                               std::size_t call) -> executor::RunResult {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // A null entry lets a script fail at a chosen point; the "upstream on page 4" case ends its
    // list with one.
    if (call >= replies.size() || replies[call].is_null()) {
      return executor::testing::failure(invocation, errors::New("upstream down"));
    }
    return executor::testing::payloadReply(invocation, replies[call], jsonstrict::Encode(replies[call]));
  };
}

// The three tools share one property list holding both pageNo and pageNO, so the differing
// spellings of the product and visitor calls are both declared. There is no trade tool, because no
// paged run here uses that type.
ir::Catalog abdetailCatalog() {
  std::vector<ir::Tool> tools;
  for (const char* name : {"data-compass-shop-product", "data-compass-visitor-detail", "data-compass-account-summary"}) {
    std::vector<std::pair<std::string, std::string>> properties;
    for (const char* p : {"statisticsType", "statDate", "orderBy", "orderModel", "startDate", "endDate"}) {
      properties.emplace_back(p, "string");
    }
    for (const char* p : {"pageNo", "pageNO", "pageSize"}) properties.emplace_back(p, "integer");
    tools.push_back(ir::testing::objectTool("advisor", name, name, std::move(properties)));
  }
  return ir::testing::ulvoCatalog(std::move(tools), "Ulvo");
}

// The executor points at the fixture's catalog, so the fixture has to outlive each executor made
// from it. The runner is shared: a test can set its replies before the run and read the sent
// parameters afterwards.
struct AbdetailFixture {
  ir::Catalog catalog = abdetailCatalog();
  // Starts with an empty script, under which every call fails until a test sets `fallback`.
  std::shared_ptr<executor::testing::ScriptedRunner> runner =
      std::make_shared<executor::testing::ScriptedRunner>(abdetailInTurn({}));
  storedata::AnalysisBriefExecutor exec() const {
    storedata::AnalysisBriefExecutor e;
    e.cat = &catalog;
    e.runner = runner;
    e.metrics = std::make_shared<storedata::AnalysisBriefMetrics>();
    return e;
  }
};

// A product tool payload: rows r{from}..r{to-1} under "data" (the executor
// wraps it in the success envelope, so they lie at data.data), optional total.
AbdetailJSON abdetailProductPage(int from, int to, std::optional<AbdetailJSON> total = std::nullopt) {
  AbdetailJSON rows = AbdetailJSON::array();
  // A row follows from its number alone, so overlapping ranges produce equal rows with equal
  // digests. The repeated-row test depends on this.
  for (int i = from; i < to; ++i) rows.push_back(AbdetailJSON{{"productId", i}, {"views", i * 10}});
  AbdetailJSON inner = AbdetailJSON::object();
  inner["data"] = rows;
  // A total of 0 is written like other totals and differs from no total: the first ends a run as
  // total_reached, the second as empty_first_page.
  if (total) inner["recordCount"] = *total;
  return inner;
}

TEST(AbdetailDetailExportTest, SourceCallsPerType) {
  DetailExportOptions o;
  o.StartDate = "2026-01-01";
  o.EndDate = "2026-01-07";
  o.PageSize = 20;
  // The blanks around the type show that it is trimmed before it is compared.
  o.Type = " product ";
  auto product = detailSourceCall(o, 3);
  EXPECT_TRUE(product.known);
  EXPECT_EQ(product.path, "ulvo.advisor.data-compass-shop-product");
  // Comparing the encoded text also pins the order and spelling of the keys, not just their
  // values.
  EXPECT_EQ(jsonstrict::Encode(product.params),
            R"({"statisticsType":"day","statDate":"2026-01-07","orderBy":"views","orderModel":"DESC","pageNo":3,"pageSize":20})");
  o.Type = "visitor";
  EXPECT_EQ(jsonstrict::Encode(detailSourceCall(o, 2).params),
            R"({"startDate":"2026-01-01","endDate":"2026-01-07","orderBy":"visitPv","orderModel":"desc","pageNO":2,"pageSize":20})");
  o.Type = "account";
  // From January 1 to 7 the range is reported as a week, and one day more turns it into a month.
  EXPECT_EQ(detailSourceCall(o, 1).params["statisticsType"], "week");
  o.EndDate = "2026-01-08";
  EXPECT_EQ(detailSourceCall(o, 1).params["statisticsType"], "month");
  EXPECT_FALSE(detailSourceCall(o, 1).params.contains("pageNo"));
  o.Type = "trade";
  // An unreadable start date does no harm here, since the trade call sends only the offset and the
  // limit.
  o.StartDate = "not a date";
  auto trade = detailSourceCall(o, 3);
  EXPECT_TRUE(trade.known);
  EXPECT_EQ(jsonstrict::Encode(trade.params), R"({"start":40,"limit":20})");
  // The type is case-sensitive: "Product" is unknown although "product" is not.
  o.Type = "Product";
  EXPECT_FALSE(detailSourceCall(o, 1).known);
}

// Covers the edges of the loose reader: 25.0 is whole but 2.5 is not, the largest signed 64-bit
// number still fits, and the largest unsigned one is refused instead of wrapping to a negative
// value.
TEST(AbdetailDetailExportTest, NonNegativeIntReadsLooseWholeNumbers) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"25", 25},          {R"("25")", 25},   {R"(" 7 ")", 7},       {"0", 0},
      {"25.0", 25},        {"-1", std::nullopt}, {"2.5", std::nullopt}, {R"("abc")", std::nullopt},
      {"null", std::nullopt}, {"true", std::nullopt}, {"9223372036854775807", 9223372036854775807LL},
      {"18446744073709551615", std::nullopt},
  };
  for (const auto& c : cases) {
    AbdetailJSON v = MustDecode(c.json);
    EXPECT_EQ(nonNegativeInt(&v), c.want) << c.json;
  }
  EXPECT_EQ(nonNegativeInt(nullptr), std::nullopt);
}

// Cases with an empty `error` must succeed with the given rows and total. In the others the error
// text alone is compared, so their row and total fields have no effect.
TEST(AbdetailDetailExportTest, PageExtraction) {
  struct Case {
    const char* type;
    const char* reply;
    std::size_t rows;
    std::optional<std::int64_t> total;
    const char* error;
  } cases[] = {
      {"product", R"({"data":{"data":[{"a":1},{"a":2}],"recordCount":"25"}})", 2, 25, ""},
      {"product", R"({"returnValue":[{"a":1}],"total":1})", 1, 1, ""},
      {"product", R"({"data":{"data":{"x":1}}})", 0, std::nullopt, "no allowlisted business array found for product"},
      {"visitor", R"({"data":{"data":[1,2]},"dataList":[1,2]})", 2, std::nullopt, ""},
      {"visitor", R"({"data":{"data":[1,2]},"dataList":[1,3]})", 0, std::nullopt,
       "multiple allowlisted business arrays disagree"},
      {"visitor", R"({"data":{"data":{"data":[{"v":1}],"total":9}}})", 1, 9, ""},
      {"product", R"({"data":{"data":[],"recordCount":25,"total":30}})", 0, std::nullopt,
       "conflicting recordCount/total values"},
      {"product", R"({"data":{"data":[],"total":null}})", 0, std::nullopt, "invalid total metadata"},
      {"product", R"({"recordCount":-3,"data":{"data":[]}})", 0, std::nullopt, "invalid recordCount metadata"},
      {"account", R"({"data":{"returnValue":[{"s":1}]},"recordCount":1})", 1, 1, ""},
      {"account", R"({"data":{"data":[{"s":1}]}})", 0, std::nullopt, "no allowlisted business array found for account"},
      {"trade", R"({"data":{"data":[]}})", 0, std::nullopt, "no allowlisted business array found for trade"},
  };
  for (const auto& c : cases) {
    auto page = extractAnalysisBriefDetailPage(c.type, MustDecode(c.reply));
    // The error branch leaves through `continue`, so the code below can read the page without
    // checking for failure.
    if (*c.error != '\0') {
      ASSERT_FALSE(page.has_value()) << c.reply;
      EXPECT_EQ(page.error().Text(), c.error) << c.reply;
      continue;
    }
    ASSERT_TRUE(page.has_value()) << c.reply << ": " << page.error().Text();
    EXPECT_EQ(page->rows.size(), c.rows) << c.reply;
    EXPECT_EQ(page->total, c.total) << c.reply;
  }
}

// Has a case for each stop reason except max_duration, which needs a slow runner and has its own
// test. Pages hold 20 rows, so a product page built from 0 to 20 is full and one from 20 to 27 is
// short.
TEST(AbdetailDetailExportTest, PagingStopsOnlyOnAProof) {
  using P = std::vector<AbdetailJSON>;
  // One value serves as both pages, so their digests are certain to match.
  auto dup = abdetailProductPage(0, 20);
  struct Case {
    const char* name;
    std::string type;
    P replies;
    bool complete;
    std::string stop;
    std::size_t rows;
    std::int64_t pages;
    std::string reason;
  } cases[] = {
      {"empty first page", "product", {abdetailProductPage(0, 0)}, true, "empty_first_page", 0, 1, ""},
      {"total zero", "product", {abdetailProductPage(0, 0, 0)}, true, "total_reached", 0, 1, ""},
      {"total 45", "product",
       {abdetailProductPage(0, 20, 45), abdetailProductPage(20, 40, 45), abdetailProductPage(40, 45, 45)}, true,
       "total_reached", 45, 3, ""},
      {"short page", "product", {abdetailProductPage(0, 20), abdetailProductPage(20, 27)}, true, "short_page", 27, 2,
       ""},
      {"empty after full", "product", {abdetailProductPage(0, 20), abdetailProductPage(0, 0)}, false,
       "unexpected_empty_page", 20, 2, "pagination_incomplete"},
      {"repeated page", "product", {dup, dup}, false, "repeated_page", 20, 2, "pagination_incomplete"},
      {"total changed", "product", {abdetailProductPage(0, 20, 45), abdetailProductPage(20, 40, 46)}, false,
       "total_count_conflict", 20, 2, "response_structure_conflict"},
      {"ended before total", "product", {abdetailProductPage(0, 20, 45), abdetailProductPage(20, 20)}, false,
       "ended_before_total", 20, 2, "pagination_incomplete"},
      {"exceeds total", "product", {abdetailProductPage(0, 20, 10)}, false, "row_count_exceeds_total", 20, 1,
       "response_structure_conflict"},
      {"bad structure", "product", {MustDecode(R"({"data":{"rows":[]}})")}, false, "response_structure_conflict",
       0, 1, "response_structure_conflict"},
      {"upstream on page 4", "product",
       {abdetailProductPage(0, 20), abdetailProductPage(20, 40), abdetailProductPage(40, 60), AbdetailJSON()}, false,
       "upstream_error", 60, 3, ""},
      {"max pages", "product", {abdetailProductPage(0, 20), abdetailProductPage(20, 40)}, false, "max_pages", 40, 2,
       "pagination_incomplete"},
      {"account single", "account", {MustDecode(R"({"returnValue":[{"a":1},{"a":2}],"total":2})")}, true,
       "single_page", 2, 1, ""},
      {"account mismatch", "account", {MustDecode(R"({"returnValue":[{"a":1},{"a":2}],"total":3})")}, false,
       "total_count_mismatch", 2, 1, "pagination_incomplete"},
  };
  // Each case gets a new fixture, so the call count starts at 0 and the first reply answers page
  // 1.
  for (auto& c : cases) {
    AbdetailFixture fx;
    fx.runner->fallback = abdetailInTurn(c.replies);
    DetailExportOptions o;
    o.Type = c.type;
    o.EndDate = "2026-01-07";
    o.PageSize = 20;
    // The limit of 2 applies to the one case that is named "max pages"; renaming that case would
    // let it run on into a runner failure.
    o.MaxPages = std::string(c.name) == "max pages" ? 2 : 500;
    auto r = exportAnalysisBriefDetail(o, fx.exec());
    EXPECT_EQ(r.complete, c.complete) << c.name;
    EXPECT_EQ(r.stopReason, c.stop) << c.name << ": " << (r.err ? r.err.Text() : "");
    // Failed runs are checked for their rows too. In "total changed" the count is 20, because the
    // second page is refused before its rows are added.
    EXPECT_EQ(r.rows.size(), c.rows) << c.name;
    EXPECT_EQ(r.pagesFetched, c.pages) << c.name;
    // An error must be present exactly when the run is not complete.
    EXPECT_EQ(static_cast<bool>(r.err), !c.complete) << c.name;
    if (c.reason == "response_structure_conflict") {
      // An answer the export cannot use is the service's, not the caller's.
      EXPECT_EQ(errors::ReasonOf(r.err), "mcp_invalid_response") << c.name;
      // The conflict reason moves to the subreason, so it is looked for there and not as the
      // reason itself.
      EXPECT_EQ(errors::SubreasonOf(r.err), c.reason) << c.name;
      EXPECT_EQ(errors::ExitCode(r.err), 12) << c.name;
    } else if (!c.reason.empty()) {
      EXPECT_EQ(errors::ReasonOf(r.err), c.reason) << c.name;
      // Incomplete paging has a different exit code from an unusable reply: 30 here, 12 above.
      EXPECT_EQ(errors::ExitCode(r.err), 30) << c.name;
    }
    // The upstream case has no expected reason and skips both branches above, so its check is that
    // the runner's own message arrives unchanged.
    if (c.stop == "upstream_error") {
      EXPECT_EQ(r.err.Text(), "upstream down") << c.name;
    }
  }
}

TEST(AbdetailDetailExportTest, RepeatedRowIsDeliveredOnceButCountsForThePageSize) {
  AbdetailFixture fx;
  // Page 2 repeats row 19 among new neighbours: still a full page of 20,
  // so paging goes on to the short page 3.
  AbdetailJSON second = abdetailProductPage(19, 39);
  // Page 1 brings rows 0 to 19, page 2 adds 19 new ones (20 to 38) and page 3 adds 39 and 40,
  // which gives 20 + 19 + 2 = 41 rows. Counting distinct rows for the page size would have stopped
  // the run at page 2 with 39.
  fx.runner->fallback = abdetailInTurn({abdetailProductPage(0, 20), second, abdetailProductPage(39, 41)});
  DetailExportOptions o;
  o.Type = "product";
  o.PageSize = 20;
  auto r = exportAnalysisBriefDetail(o, fx.exec());
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.stopReason, "short_page");
  EXPECT_EQ(r.rows.size(), 41u);
  EXPECT_EQ(r.pagesFetched, 3);
  std::vector<AbdetailJSON> sent = fx.runner->params();
  ASSERT_EQ(sent.size(), 3u);
  // The page number follows the pages asked for, not the rows kept, so the repeated row does not
  // shift it.
  EXPECT_EQ(sent[2]["pageNo"], 3);
}

// The runner sleeps for 60 ms whatever the budget of 20 ms says, so the first reply still arrives
// and counts as a page. The budget is then found spent before the second call.
TEST(AbdetailDetailExportTest, SpentBudgetIsAnIncompleteExport) {
  AbdetailFixture fx;
  fx.runner->fallback =
      abdetailInTurn({abdetailProductPage(0, 20), abdetailProductPage(20, 25)}, std::chrono::milliseconds(60));
  DetailExportOptions o;
  o.Type = "product";
  o.PageSize = 20;
  o.MaxDuration = std::chrono::milliseconds(20);
  auto r = exportAnalysisBriefDetail(o, fx.exec());
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.stopReason, "max_duration");
  EXPECT_EQ(errors::ReasonOf(r.err), "pagination_incomplete");
  EXPECT_EQ(r.pagesFetched, 1);
  // The second scripted page is short and would have completed the export, so a single call shows
  // that the run stopped before asking for it.
  EXPECT_EQ(fx.runner->callCount(), 1u);
}

// Checks the fields a caller acts on: the category, the retry flag, the exact hint and the exit
// code, which differs once the reason is the structure conflict.
TEST(AbdetailDetailExportTest, CompletenessErrorAndContext) {
  errors::Error err = detailCompletenessError("pagination_incomplete", "m");
  const errors::Structured* s = err.Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Category, errors::Category::API);
  EXPECT_FALSE(s->Retryable);
  EXPECT_EQ(s->Hint,
            "No deliverable was written. Report the compact completeness error and stop without changing dates, type, "
            "or data source.");
  EXPECT_EQ(errors::ExitCode(detailCompletenessError("response_structure_conflict", "m")), 12);

  cobracmd::Command cmd;
  // The command starts without annotations, so what is read back comes from this call.
  setAnalysisBriefDetailErrorContext(&cmd, 20, 2, "unexpected_empty_page");
  EXPECT_EQ(MustDecode(cmd.Annotations["analysis_brief_detail_error_context"]),
            MustDecode(R"({"source_complete":false,"row_count":20,"pages_fetched":2,"stop_reason":"unexpected_empty_page"})"));
}

}  // namespace
}  // namespace sellbox::app::analysisbrief
