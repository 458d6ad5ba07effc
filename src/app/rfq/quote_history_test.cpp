/*
 * These tests pin the RFQ quote history from its inputs to its report: date range, date fields,
 * sorting and counting, reply parsing, error mapping, paging and Markdown output. Nothing goes
 * over a network. Replies are JSON literals, and paging runs against a small in-memory tool that
 * records the parameters it was called with. The clock is passed in as a fixed instant and most
 * cases share one business zone, so the expected days and times are exact. Records for the sorting
 * and report cases come from one helper that fills just the fields those cases look at.
 */
#include <gtest/gtest.h>

#include "errors/display.hpp"

#include "app/rfq/lookup.hpp"
#include "app/rfq/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::rfq {
namespace {

using testing::parse;

// The zone is built on the first call and kept for the rest of the run, so the tests that take it
// here share one object. The fallback test builds its own zone with a lookup that finds nothing.
const BusinessZone& shanghai() {
  static const BusinessZone zone = quoteHistoryZone();
  return zone;
}

std::chrono::system_clock::time_point utcAt(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// An empty start and end mean the seven days up to today, both ends counted: with today as
// 2024-05-02 the start is six days earlier, 2024-04-26. The lookup that returns nullopt forces the
// fallback, which must still put the day boundary at UTC+8.
TEST(RFQQuoteHistory, ZoneFallsBackToFixedCST) {
  EXPECT_EQ(shanghai().name, "Asia/Shanghai");
  const BusinessZone cst = quoteHistoryZone([](std::string_view) { return std::nullopt; });
  EXPECT_EQ(cst.name, "CST");
  // 2024-05-01 16:30 UTC is already the 2nd in UTC+8.
  auto range = resolveQuoteHistoryRange("", "", utcAt(1714581000), cst);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->end, "2024-05-02");
  EXPECT_EQ(range->start, "2024-04-26");
}

TEST(RFQQuoteHistory, DateChecks) {
  const auto now = utcAt(1714581000);
  // The limit is on the difference between the dates, not on the days covered. January 1 to March
  // 31 of the leap year 2024 is 30 + 29 + 31 = 90 days apart and passes, while April 1 makes it 91
  // and is the first case refused below.
  EXPECT_TRUE(resolveQuoteHistoryRange("2024-01-01", "2024-03-31", now, shanghai()).has_value());
  struct Case {
    const char* start;
    const char* end;
    const char* message;
  } cases[] = {
      {"2024-01-01", "2024-04-01", "date range exceeds 90 days maximum"},
      {"2024-1-5", "2024-03-01", "invalid start-date format, expected YYYY-MM-DD"},
      {"2024-02-30", "2024-03-01", "invalid start-date format, expected YYYY-MM-DD"},
      {"2024-02-01", " 2024-03-01", "invalid end-date format, expected YYYY-MM-DD"},
      {"2024-03-02", "2024-03-01", "end-date 2024-03-01 is before start-date 2024-03-02"},
  };
  // The cases cover a missing zero pad, a day that does not exist, a leading space that is not
  // trimmed away, and a reversed range. All of them share one reason, so the message is what tells
  // them apart.
  for (const Case& c : cases) {
    auto r = resolveQuoteHistoryRange(c.start, c.end, now, shanghai());
    ASSERT_FALSE(r.has_value()) << c.start;
    EXPECT_EQ(r.error().Find()->Message, c.message);
    EXPECT_EQ(r.error().Find()->Reason, "invalid_parameter_value");
  }
}

// One instant in several spellings: 1714530600 is 02:30 UTC, which is 10:30 in the business zone.
// A time without an offset is read in that zone, and one with Z or +08:00 keeps its own offset.
TEST(RFQQuoteHistory, DateFieldsAndSortTimes) {
  EXPECT_EQ(formatDateField(jsonstrict::MakeNumberLiteral("1714530600000"), shanghai()), "2024-05-01 10:30");
  EXPECT_EQ(formatDateField(Json(1714530600000.0), shanghai()), "2024-05-01 10:30");
  EXPECT_EQ(formatDateField(Json("2024-05-01 10:30:45"), shanghai()), "2024-05-01 10:30");
  // Digits inside a JSON string are text and come back unchanged. Milliseconds are converted when
  // the value is a number, be it a number literal or a double.
  EXPECT_EQ(formatDateField(Json("1714530600000"), shanghai()), "1714530600000");
  EXPECT_EQ(formatDateField(Json(), shanghai()), "");
  const auto t = [](const char* s) { return parseQuoteHistorySortTime(s, shanghai()); };
  EXPECT_EQ(t("2024-05-01 10:30"), 1714530600);
  EXPECT_EQ(t("2024-05-01 10:30:00"), 1714530600);
  EXPECT_EQ(t("2024-05-01T02:30:00Z"), 1714530600);
  EXPECT_EQ(t("2024-05-01T10:30:00+08:00"), 1714530600);
  EXPECT_EQ(t("2024-05-01T10:30"), 1714530600);
  EXPECT_FALSE(t("yesterday").has_value());
  // The whole text has to match a known form. A valid time followed by other words gives no sort
  // time, not the time of its prefix.
  EXPECT_FALSE(t("2024-05-01 10:30 extra").has_value());
}

// A null quoteId stores a JSON null instead of a text, which is how the dedup case gets a record
// without an id. The other pointers must not be null.
QuoteHistoryItem record(const char* quoteId, const char* time, const char* rfqTitle = "", const char* quoteTitle = "") {
  QuoteHistoryItem r;
  r.QuoteID = quoteId == nullptr ? Json() : Json(quoteId);
  r.QuoteCreateTime = time;
  r.RfqTitle = rfqTitle;
  r.QuoteTitle = quoteTitle;
  return r;
}

// The input is out of order on purpose, with two equal times and two that cannot be parsed, so
// that the tie-break and the place of unknown times both show in the result.
TEST(RFQQuoteHistory, SortFilterAndStatistics) {
  std::vector<QuoteHistoryItem> items = {record("1", "unknown"), record("2", "2024-05-01 09:00"),
                                            record("3", "2024-05-02 09:00"), record("5", "2024-05-01 09:00"),
                                            record("4", "unknown")};
  sortQuoteHistoryItems(items, shanghai());
  std::vector<std::string> order;
  for (const auto& i : items) order.push_back(anyString(i.QuoteID));
  // Newest first, then the higher id first among equal times, so 5 comes before 2. Records whose
  // time cannot be read go last and follow the same id rule, 4 before 1.
  EXPECT_EQ(order, (std::vector<std::string>{"3", "5", "2", "4", "1"}));

  std::vector<QuoteHistoryItem> titled = {record("1", "", "LED <b>Panels</b>", ""), record("2", "", "Pipes", "x")};
  // The keyword is trimmed and compared without regard to case, so it finds the title even though
  // the word stands between tags there.
  const auto kept = filterQuoteHistoryItems(titled, "  PANELS ");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(anyString(kept[0].QuoteID), "1");

  // The list is already sorted, so this marks record 3. One of the five records then has a status,
  // which leaves four under the dash, while all five have no account.
  items[0].DocumentaryStatus = "open";
  const QuoteHistoryStats stats = buildQuoteHistoryStats(items);
  EXPECT_EQ(stats.ByDate.at("2024-05-01"), 2);
  EXPECT_EQ(stats.ByDate.at("unknown"), 2);
  EXPECT_EQ(stats.ByStatus.at("-"), 4);
  EXPECT_EQ(stats.ByAccount.at("-"), 5);

  EXPECT_EQ(quoteHistoryDedupKey(record("9", "t")), "q:9");
  QuoteHistoryItem anonymous = record(nullptr, "2024-05-01 09:00");
  // Without a quote id the key changes its prefix from q to r and takes in the quote time, so the
  // two kinds of key cannot collide.
  EXPECT_EQ(quoteHistoryDedupKey(anonymous), "r:<nil>_2024-05-01 09:00");
}

// Replies come with the data object, inside a text content item, or already unwrapped, and all
// must lead to the same page structure. The second half follows failures from the parser through
// newQuoteHistoryQueryError to the reason and exit code.
TEST(RFQQuoteHistory, RepliesInTheirWrappings) {
  const auto page = [](const Json& reply) { return parseQuoteHistoryResponse(reply, shanghai()); };
  // The list holds one object and the bare number 1. The number is skipped without failing the
  // page, so one record remains while totalNum still reports the 3 the service gave.
  auto read = page(parse(R"({"success":true,"data":{"totalNum":3,"totalPage":2,"list":[{"quoteId":7,
      "quotationTags":["top_quotation"," ","vip","auto_quote_quotation"]},1]}})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->totalNum, 3);
  EXPECT_TRUE(read->hasTotalPage);
  ASSERT_EQ(read->records.size(), 1u);
  // Known tags turn into their labels, the blank one is dropped, and an unknown one such as vip is
  // kept as it came. The order of the reply is preserved.
  EXPECT_EQ(read->records[0].QuotationTagLabels, (std::vector<std::string>{"报价置顶", "vip", "智能托管报价"}));
  const Json text = Json{{"content", Json::array({Json{{"type", "text"},
                                                       {"text", R"({"data":{"success":true,"data":{"list":[]}}})"}}})}};
  read = page(text);
  ASSERT_TRUE(read.has_value());
  // A reply without totalPage is marked as such. The pager needs the difference, because without a
  // page count it cannot tell from the number alone that it has reached the end.
  EXPECT_FALSE(read->hasTotalPage);
  read = page(parse(R"({"totalNum":2,"list":[{"quoteId":1},{"quoteId":2}]})"));  // already out of its envelope
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->records.size(), 2u);
  EXPECT_EQ(page(parse(R"({"foo":1})")).error().Text().find("missing data object") != std::string::npos, true);
  const auto malformed = page(parse(R"({"data":{"list":{}}})"));
  EXPECT_EQ(malformed.error().Find()->Message,
            "RFQ quote history upstream returned malformed response: data.list must be an array");
  // An answer it cannot read is the service's invalid response, its cause
  // in the message the agent reads, and stays so through the query error.
  for (const errors::Error& err : {malformed.error(), newQuoteHistoryQueryError(malformed.error(), false)}) {
    EXPECT_EQ(err.Find()->Reason, "mcp_invalid_response");
    EXPECT_EQ(errors::ExitCode(err), 12);
    EXPECT_NE(errors::PublicMessage(err).find("malformed response: data.list must be an array"), std::string::npos)
        << errors::PublicMessage(err);
  }
  auto refused = page(parse(R"({"success":false,"errorCode":"4002","errorMsg":"missing condition"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Find()->Reason, "mcp_upstream_rejected");
  EXPECT_EQ(refused.error().Find()->ServerDiag.ServerErrorCode, "4002");
  EXPECT_EQ(refused.error().Find()->Message, "missing condition");

  // Code 4002 is turned from a general rejection into a missing search condition with its own exit
  // code, 30. The message of the service is carried over unchanged.
  const errors::Error failed = newQuoteHistoryQueryError(refused.error(), false);
  EXPECT_EQ(failed.Find()->Reason, "missing_search_condition");
  EXPECT_EQ(errors::ExitCode(failed), 30);
  EXPECT_EQ(failed.Find()->Message, "missing condition");
  auto other = page(parse(R"({"success":false,"errorCode":"4001"})"));
  // A refusal with a code of this family's own stays a refusal (11), the
  // family's word as subreason.
  const errors::Error refusal = newQuoteHistoryQueryError(other.error(), false);
  EXPECT_EQ(refusal.Find()->Reason, "mcp_upstream_rejected");
  EXPECT_EQ(refusal.Find()->Subreason, "rfq_tag_no_permission");
  EXPECT_EQ(errors::ExitCode(refusal), 11);
  EXPECT_EQ(refusal.Find()->Message, "quote history query failed: rfq_tag_no_permission");
  // An error with no structure of its own still gets a reason, so callers can rely on Find() after
  // the conversion.
  const errors::Error unclassified = newQuoteHistoryQueryError(errors::New("socket closed"), false);
  EXPECT_EQ(unclassified.Find()->Reason, "mcp_unclassified_error");
}

// Four runs, one for each way paging ends: the last page reached, the page limit, a failing page
// and a stop request. The call returns a value even when a page fails, and the result says why it
// stopped and where to go on.
TEST(RFQQuoteHistory, PaginationStopsWhereItMust) {
  struct Pager {
    std::int64_t pages = 3;
    bool withTotalPage = true;
    std::int64_t failOn = 0;
    std::vector<Json> calls;
    // The returned function holds a pointer to this Pager, so the Pager must outlive it and must
    // not be moved. It can be changed between runs, but calls keeps growing over all of them.
    ToolCaller caller() {
      return [this](const ctx::Context&, const Json& params) -> std::expected<Json, errors::Error> {
        calls.push_back(params);
        const std::int64_t page = params["currentPage"].get<std::int64_t>();
        if (page == failOn) return std::unexpected(errors::NewAPI("boom", {errors::WithOperation("call")}));
        Json list = Json::array();
        if (page <= pages) {
          // The last record of a page comes again on the next one.
          list.push_back(Json{{"quoteId", page * 10}});
          list.push_back(Json{{"quoteId", page * 10 + 10}});
        }
        Json data = Json{{"totalNum", 40}, {"list", list}};
        if (withTotalPage) data["totalPage"] = pages;
        return Json{{"success", true}, {"data", data}};
      };
    }
  };
  Pager p;
  auto r = paginateRFQQuoteHistory(ctx::Context(), p.caller(), 30, 2, Json{{"gmtCreateFrom", "x"}}, shanghai());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(p.calls.size(), 3u);
  EXPECT_EQ(p.calls[0], parse(R"({"gmtCreateFrom":"x","currentPage":1,"pageSize":2})"));
  EXPECT_TRUE(r->sourceComplete);
  // Pages of 10 and 20, 20 and 30, 30 and 40 give six rows but four distinct ids. The 40 below is
  // the service's totalNum, not a count of the rows.
  EXPECT_EQ(r->records.size(), 4u);
  EXPECT_EQ(r->totalRecords, 40);

  Pager open;
  open.withTotalPage = false;
  // With no page count and a limit of two pages, the run cannot know it is finished. It names page
  // 3 as the next one and does not claim completeness.
  r = paginateRFQQuoteHistory(ctx::Context(), open.caller(), 2, 2, Json::object(), shanghai());
  EXPECT_EQ(r->stoppedReason, "max_pages_reached");
  EXPECT_EQ(r->nextPage, 3);
  EXPECT_FALSE(r->sourceComplete);

  Pager broken;
  broken.failOn = 2;
  r = paginateRFQQuoteHistory(ctx::Context(), broken.caller(), 30, 2, Json::object(), shanghai());
  EXPECT_EQ(r->stoppedReason, "page_error");
  EXPECT_EQ(r->failedPage, 2);
  // A failed page is also the one to resume from, and the two records of page 1 are kept instead
  // of being thrown away with the error.
  EXPECT_EQ(r->nextPage, 2);
  EXPECT_EQ(r->pageErrorMessage, "[call] boom");
  EXPECT_EQ(r->records.size(), 2u);

  std::stop_source stopped;
  stopped.request_stop();
  r = paginateRFQQuoteHistory(ctx::Context().WithStopToken(stopped.get_token()), p.caller(), 30, 2, Json::object(),
                              shanghai());
  EXPECT_EQ(r->stoppedReason, "timeout");
  // The stop was requested before the run began, so no page was read and the resume point is page
  // 1.
  EXPECT_EQ(r->nextPage, 1);
}

// Column names are matched without regard to case, spaces or hyphens. The third name, quote, adds
// no column, so a name that leads to a column already chosen is dropped and the first position
// counts.
TEST(RFQQuoteHistoryReport, ColumnsAndAliases) {
  auto keys = [](std::string_view text) {
    std::vector<std::string> out;
    const auto columns = resolveQuoteHistoryColumns(text);
    for (const QuoteHistoryColumn* c : columns.value()) out.push_back(c->Key);
    return out;
  };
  EXPECT_EQ(keys("Quote Title, rfq-title,quote"), (std::vector<std::string>{"quote_title", "rfq_title"}));
  EXPECT_EQ(keys("").size(), 10u);
  const auto unsupported = resolveQuoteHistoryColumns("foo,quote_id,bar");
  // The unsupported names are listed in sorted order, not in the order typed, and the accepted
  // quote_id is left out of them.
  EXPECT_EQ(unsupported.error().Find()->Message, "unsupported quote history columns: bar, foo");
  // An empty text selects the ten default columns, but a text of separators and blanks is an
  // error, because something was asked for and nothing came of it.
  const auto blank = resolveQuoteHistoryColumns(" , ");
  EXPECT_EQ(blank.error().Find()->Message, "columns is empty after parsing");
}

// Pipes and backslashes would break a table row and are escaped. Brackets matter in a link label
// and are escaped there alone, so the same title without a usable URL keeps them.
TEST(RFQQuoteHistoryReport, CellsLinksAndLayout) {
  EXPECT_EQ(quoteHistoryMarkdownCell(""), "-");
  EXPECT_EQ(quoteHistoryMarkdownCell("a|b\\c"), "a\\|b\\\\c");
  EXPECT_EQ(quoteHistoryMarkdownLink("A|[B]", "https://x.example.com/r"), "[A\\|\\[B\\]](https://x.example.com/r)");
  EXPECT_EQ(quoteHistoryMarkdownLink("A|[B]", "not a link"), "A\\|[B]");
  // An address that starts with two slashes is accepted and gets https in front.
  EXPECT_EQ(quoteHistoryMarkdownLink("T", "//x.example.com/r"), "[T](https://x.example.com/r)");

  std::vector<QuoteHistoryItem> items = {record("1", "2024-05-01 10:00", "R1", "Q1"), record("2", "", "R2", ""),
                                            record("3", "", "", "")};
  items[0].QuoteURL = "//q.example.com/1";
  const std::string text =
      quoteHistoryReportText(items, "2024-05-01", "2024-05-07", "", resolveQuoteHistoryColumns("").value());
  const std::vector<std::string> lines = strutil::Split(text, "\n");
  EXPECT_EQ(lines[0], "# RFQ 报价历史记录");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "查询周期：2024-05-01 至 2024-05-07");
  EXPECT_EQ(lines[3], "报价总数：3 条");
  EXPECT_EQ(lines[5], "| # | RFQ标题 | RFQ发布时间 | 买家名称 | 买家等级 | 买家国家 | 报价标题 | 报价时间 | 报价账号 | 跟单状态 | 跟单标签 |");
  EXPECT_EQ(lines[6], "|---|---|---|---|---|---|---|---|---|---|---|");
  EXPECT_EQ(lines[7], "| 1 | R1 | - | - | - | - | [Q1](https://q.example.com/1) | 2024-05-01 10:00 | - | - | - |");
  EXPECT_TRUE(lines[9].starts_with("| 3 |"));
  const std::string filtered = quoteHistoryReportText(items, "a", "b", "x|y", resolveQuoteHistoryColumns("").value());
  // With a keyword the filter line takes the place that the total had in the unfiltered report,
  // and the keyword is escaped like a cell.
  EXPECT_EQ(strutil::Split(filtered, "\n")[3], "筛选关键词：x\\|y");
}

}  // namespace
}  // namespace sellbox::app::rfq
