// Tests of the collect-diag-data command: the seven-day T+2 window, metric formats and rates, the shop, account and
// quality tables, the record digest, no-data failures, and the collecting run with its call order and files.
// The clock is fixed at 2026-03-31 23:30 CST; a scripted stand-in answers each call by
// path, query date and buyer type, and unscripted calls get an empty record list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "biztime/dates.hpp"
#include "app/chatanalysis/shared/test_support.hpp"
#include "storedata/diag_aggregate.hpp"
#include "app/chatanalysis/diag_data_cmd.hpp"
#include "errors/error.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

using DdtJSON = jsonstrict::Value;
using DdtTime = std::chrono::system_clock::time_point;
// A typed empty value, so that the case tables can leave a figure out and still initialise an
// optional double.
constexpr std::optional<double> ddtNone = std::nullopt;

// 2026-03-31 23:30:00 CST (15:30 UTC, the same date): the last half hour of the business day.
DdtTime ddtNow() { return *chatParseCSTDate("2026-03-31") + std::chrono::hours(23) + std::chrono::minutes(30); }

// The aggregation functions take a vector of records, so the array is unpacked after parsing.
std::vector<DdtJSON> ddtRows(const char* text) {
  auto parsed = DdtJSON::parse(text);
  return std::vector<DdtJSON>(parsed.begin(), parsed.end());
}

// Each case either names the start it expects or carries the reason and message of its refusal;
// the null wantStart decides which branch checks it.
TEST(ChatdiagWindow, ValidatesTheSevenDayT2Window) {
  struct Case {
    const char* start;
    const char* end;
    const char* wantStart;  // null: must fail
    const char* reason;
    const char* message;
  };
  // With today at 2026-03-31 the T+2 limit falls on 2026-03-29, so that end passes and 2026-03-30
  // is one day too late. The last two rows miss the length from both sides: one day, and eight
  // days.
  const Case cases[] = {
      {"", " 2026-03-29 ", "2026-03-23", nullptr, nullptr},  // end alone; today minus 2 passes
      {"2026-03-20", "2026-03-26", "2026-03-20", nullptr, nullptr},
      {"", "2026-03-30", nullptr, "invalid_parameter_value", "diagnostic APIs are offline T+2; end-date is too recent"},
      {"", "  ", nullptr, "missing_required_parameter", "--end-date is required"},
      {"", "2026/03/29", nullptr, "invalid_parameter_value", "--end-date must use YYYY-MM-DD"},
      {"2026-3-23", "2026-03-29", nullptr, "invalid_parameter_value", "--start-date must use YYYY-MM-DD"},
      {"2026-03-29", "2026-03-28", nullptr, "invalid_parameter_value", "start-date cannot be after end-date"},
      {"2026-03-29", "2026-03-29", nullptr, "invalid_parameter_value",
       "diagnostic APIs require exactly 7 consecutive days"},
      {"2026-03-21", "2026-03-28", nullptr, "invalid_parameter_value",
       "diagnostic APIs require exactly 7 consecutive days"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + ".." + c.end);
    auto got = validateDiagWindow(c.start, c.end, ddtNow());
    if (c.wantStart != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(chatCSTDateText(got->first), c.wantStart);
      // One case has blanks around its end date. The leading one is skipped and ten characters are
      // taken, which leaves the bare date to compare with.
      EXPECT_EQ(got->second, *chatParseCSTDate(std::string(c.end).substr(c.end[0] == ' ' ? 1 : 0, 10)));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const errors::Structured* s = got.error().Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Category, errors::Category::Validation);
    EXPECT_EQ(s->Reason, c.reason);
    EXPECT_EQ(s->Message, c.message);
    // Subreason and hint must stay empty, so a caller can rely on category, reason and message
    // alone for these refusals.
    EXPECT_TRUE(s->Subreason.empty());
    EXPECT_TRUE(s->Hint.empty());
  }
}

TEST(ChatdiagWindow, DateRangeCrossesMonthEnds) {
  // 2026 is not a leap year, so 2026-02-28 is followed by 2026-03-01 and the range holds seven
  // days.
  EXPECT_EQ(dateRange("2026-02-25", "2026-03-03"),
            (std::vector<std::string>{"2026-02-25", "2026-02-26", "2026-02-27", "2026-02-28", "2026-03-01",
                                      "2026-03-02", "2026-03-03"}));
  EXPECT_TRUE(dateRange("2026-03-03", "2026-03-01").empty());
}

TEST(ChatdiagMetric, FormatsAndRates) {
  // The flag chooses between a percentage and a plain number, both with two decimals; a missing
  // figure becomes the placeholder text instead of 0.00%.
  EXPECT_EQ(storedata::chatFmtMetric(0.8523, true), "85.23%");
  EXPECT_EQ(storedata::chatFmtMetric(1.5, false), "1.50");
  EXPECT_EQ(storedata::chatFmtMetric(ddtNone, true), "暂无数据");

  struct Case {
    std::optional<double> v, t, a;
    bool lower;
    const char* want;
  };
  // The first rows walk down the ratings: 0.96 reaches 0.95, 0.85 lies between the two bounds, and
  // 0.70 is below the average. Against 0.80 it is about 88% of the average and only warned about;
  // against 0.90 it is about 78% and fails. A missing top rules out just the star, but a missing
  // average or value leaves no rating. With `lower` set the comparison turns round, so 0.9 beats
  // 1.0, and 2.0 against 1.8 is a warning where 2.5 is a failure.
  const Case cases[] = {
      {0.96, 0.95, 0.80, false, "⭐"},
      {0.85, 0.95, 0.80, false, "✅"},
      {0.70, 0.95, 0.80, false, "⚠️"},
      {0.70, 0.95, 0.90, false, "❌"},
      {0.70, ddtNone, 0.60, false, "✅"},
      {0.0, ddtNone, 0.0, false, "✅"},
      {-1.0, ddtNone, 0.0, false, "❌"},  // a zero average gives no warning band
      {0.9, 0.95, ddtNone, false, "—"},
      {ddtNone, 0.95, 0.80, false, "—"},
      {0.9, 1.0, 1.8, true, "⭐"},
      {1.5, 1.0, 1.8, true, "✅"},
      {2.0, 1.0, 1.8, true, "⚠️"},
      {2.5, 1.0, 1.8, true, "❌"},
      {2.0, 1.0, ddtNone, true, "—"},
  };
  for (const auto& c : cases) {
    // Missing figures are printed as -99 in the failure message, since an optional cannot be
    // streamed directly.
    EXPECT_EQ(storedata::chatComputeRating(c.v, c.t, c.a, c.lower), c.want)
        << c.v.value_or(-99) << " " << c.t.value_or(-99) << " " << c.a.value_or(-99) << " " << c.lower;
  }
  // Spelled out in code points because the warning sign ends in the invisible selector U+FE0F; a
  // literal that lost it would look the same in an editor.
  EXPECT_EQ(storedata::chatComputeRating(0.70, 0.95, 0.80, false), "\u26A0\uFE0F");

  // The formatted texts stand next to their raw numbers, and a missing top shows both ways:
  // placeholder text and a null raw_top. The rating still comes out, as 0.9 is above the 0.8
  // average.
  const DdtJSON m = storedata::chatDiagMetric(0.9, ddtNone, 0.8, false, true);
  EXPECT_EQ(m, DdtJSON::parse(R"({"value":"90.00%","industryTop":"暂无数据","industryAvg":"80.00%","rating":"✅",
                                  "raw_value":0.9,"raw_top":null,"raw_avg":0.8})"));
}

TEST(ChatdiagShop, MeansReadableFiguresAndKeepsTheTrend) {
  // Numbers are mixed with numeric strings, a text that is no number, and absent keys, to show
  // what counts towards a mean.
  const auto rows = ddtRows(R"([
    {"statsDate":"2026-03-28","fiveMinReplyRate":0.8,"fiveMinReplyRate20th":0.95,"fiveMinReplyRateAvg":"0.80",
     "replyTime":1.0,"replyTime20th":1.0,"replyTimeAvg":2.0,"buyerAb3Rate":"n/a","buyerAb3Rate20th":0.5},
    {"statsDate":"2026-03-29","fiveMinReplyRate":"0.9046","replyTime":2.0,"replyTimeAvg":2.0}
  ])");
  DdtJSON input{{"all", rows}};
  const DdtJSON out = storedata::chatAnalysisAggregateShop(input);

  // The mean of 0.8 and "0.9046" is 0.8523. The second day has no industry figures, so those means
  // rest on the first day alone and stay 0.95 and 0.80 instead of being halved.
  const DdtJSON& five = out["table_1_1"]["fiveMinReplyRate"];
  EXPECT_EQ(five["value"], "85.23%");
  EXPECT_EQ(five["industryTop"], "95.00%");
  EXPECT_EQ(five["industryAvg"], "80.00%");
  EXPECT_EQ(five["rating"], "✅");
  EXPECT_FALSE(five.contains("unit"));
  // The mean of 1.0 and 2.0 hours is 1.5. Lower is better here: it misses the top of 1.0 but beats
  // the average of 2.0, hence the check mark; judged the other way it would have earned a star.
  const DdtJSON& reply = out["table_1_1"]["replyTime"];
  EXPECT_EQ(reply["value"], "1.50");
  EXPECT_EQ(reply["unit"], "hours");
  EXPECT_EQ(reply["rating"], "✅");
  // "n/a" does not count as a figure, so the value is missing, yet the industry top of 0.5 from
  // the same row is kept. Without value and average there is no rating.
  const DdtJSON& ab3 = out["table_1_1"]["buyerAb3Rate"];
  EXPECT_EQ(ab3["value"], "暂无数据");
  EXPECT_TRUE(ab3["raw_value"].is_null());
  EXPECT_EQ(ab3["raw_top"], 0.5);
  EXPECT_EQ(ab3["rating"], "—");

  // Unlike the means, the trend passes the daily figures on as they came: "0.9046" stays a string,
  // "n/a" stays, and an absent key becomes null.
  EXPECT_EQ(out["daily_trend"], DdtJSON::parse(R"([
    {"date":"2026-03-28","fiveMinReplyRate":0.8,"replyTime":1.0,"buyerAb3Rate":"n/a"},
    {"date":"2026-03-29","fiveMinReplyRate":"0.9046","replyTime":2.0,"buyerAb3Rate":null}])"));

  // No L1+ rows: placeholders without raw figures and an empty trend.
  const DdtJSON& l1 = out["table_1_1_l1plus"];
  for (const char* key : {"fiveMinReplyRate", "replyTime", "buyerAb3Rate"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(l1[key]["value"], "暂无数据");
    EXPECT_EQ(l1[key]["industryTop"], "暂无数据");
    EXPECT_EQ(l1[key]["industryAvg"], "暂无数据");
    EXPECT_EQ(l1[key]["rating"], "—");
    EXPECT_FALSE(l1[key].contains("raw_value"));
  }
  // The unit belongs to the metric and not to its data, so it is present even in a placeholder.
  EXPECT_EQ(l1["replyTime"]["unit"], "hours");
  EXPECT_EQ(out["daily_trend_l1plus"], DdtJSON::array());
}

// Covers grouping by account and buyer type, with sums for buyers, means for rates and the choice
// of name.
TEST(ChatdiagAccount, GroupsSumsAveragesAndOrders) {
  // The last rows are there to be left out: a buyer type that is not a number, an empty loginId
  // and a record without the _buyerType tag.
  const auto rows = ddtRows(R"([
    {"_buyerType":0,"loginId":"ann","firstName":"Ann","lastName":"Old","newBuyerNum":2,"fiveMinReplyRate":0.5,
     "replyTime":1,"buyerAb3Rate":0.2},
    {"_buyerType":0,"loginId":"bob","firstName":"Bob","lastName":"","newBuyerNum":4},
    {"_buyerType":0,"loginId":"ann","firstName":" Ann","lastName":"Lee ","newBuyerNum":"3","fiveMinReplyRate":"x",
     "replyTime":2},
    {"_buyerType":0,"loginId":"ann","firstName":"Ann","lastName":"Last","newBuyerNum":"many","fiveMinReplyRate":0.7,
     "replyTime":"3"},
    {"_buyerType":1,"loginId":"ann","newBuyerNum":100},
    {"_buyerType":"zero","loginId":"cid","newBuyerNum":50},
    {"_buyerType":0,"loginId":"","newBuyerNum":60},
    {"loginId":"dan","newBuyerNum":70}
  ])");
  const DdtJSON out = storedata::chatAnalysisAggregateAcct(rows);
  const DdtJSON& all = out["table_2_1"];
  ASSERT_EQ(all.size(), 2u);
  // For ann 2 + "3" gives 5 and "many" adds nothing. The reply rate is the mean of 0.5 and 0.7, as
  // "x" is skipped and not counted as zero; the hours 1, 2 and "3" average 2. The name comes from
  // her last row.
  EXPECT_EQ(all[0], DdtJSON::parse(R"({"loginId":"ann","name":"Ann Last","newBuyerNum":5,
      "fiveMinReplyRate":{"value":"60.00%","raw_value":0.6},
      "replyTime":{"value":"2.00","raw_value":2.0,"unit":"hours"},
      "buyerAb3Rate":{"value":"20.00%","raw_value":0.2}})"));
  EXPECT_EQ(all[1]["loginId"], "bob");
  EXPECT_EQ(all[1]["name"], "Bob");
  EXPECT_EQ(all[1]["newBuyerNum"], 4);
  // An account without a single reply rate gets a null mean, which keeps "not measured" apart from
  // a rate of zero.
  EXPECT_EQ(all[1]["fiveMinReplyRate"], DdtJSON::parse(R"({"value":"暂无数据","raw_value":null})"));

  const DdtJSON& l1 = out["table_2_1_l1plus"];
  ASSERT_EQ(l1.size(), 1u);
  // The 100 buyers of ann's other buyer type form their own row and do not enter the 5 of the
  // first table.
  EXPECT_EQ(l1[0]["newBuyerNum"], 100);
  EXPECT_EQ(l1[0]["name"], "");
  // Both tables exist even without input, so readers of the file can rely on the keys.
  EXPECT_EQ(storedata::chatAnalysisAggregateAcct({}), DdtJSON::parse(R"({"table_2_1":[],"table_2_1_l1plus":[]})"));
}

TEST(ChatdiagQuality, CountsPerAccountMostRecordsFirst) {
  // solo has the highest notFollow but one record, and comes first in the input; both are meant to
  // have no effect on the order, which goes by record count.
  const auto rows = ddtRows(R"([
    {"loginId":"solo","firstName":"Solo","notFollow":9},
    {"loginId":"ann","firstName":"Ann","lastName":"First","notFollow":1,"onlyHi":"2","evaluateUnsatisfied":1.9},
    {"loginId":"ann","firstName":"Ann","lastName":"Later","notFollow":0,"buyerRnR":1},
    {"loginId":"ann","notFollow":"often","l3l4Buyer":true},
    {"firstName":"Nobody","notFollow":5}
  ])");
  const DdtJSON table = storedata::chatAnalysisAggregateQuality(rows)["table_2_2"];
  ASSERT_EQ(table.size(), 2u);
  // Three records are counted for ann. "often" and the boolean true add nothing, "2" counts as 2,
  // and 1.9 is cut to 1. The name is taken from her first record here, while the account table
  // takes the last.
  EXPECT_EQ(table[0], DdtJSON::parse(R"({"loginId":"ann","name":"Ann First","totalRecords":3,"notFollow":1,
      "onlyHi":2,"rcTooShort":0,"repeatReply":0,"replyOver12h":0,"buyerRnR":1,"l3l4Buyer":0,
      "evaluateUnsatisfied":1})"));
  EXPECT_EQ(table[1]["loginId"], "solo");
  EXPECT_EQ(table[1]["totalRecords"], 1);
  EXPECT_EQ(table[1]["notFollow"], 9);
}

TEST(ChatdiagDigest, SortedCompactEscapedSHA1) {
  // The keys are given out of order and the text holds < and &, so the fixed digest breaks if
  // sorting, compactness or escaping changes.
  EXPECT_EQ(sha1JSON(DdtJSON::parse(R"({"b":"<x&","a":1})")), "9f587108cbbdac5fc9eb3e57e559cade80383112");
  // This is the digest of null, the value that stands for an answer without records in the
  // summaries.
  EXPECT_EQ(sha1JSON(DdtJSON()), "2be88ca4242c76e8253ac62474851065032d6833");
}

TEST(ChatdiagNoData, RecognisesNoDataFailures) {
  errors::ServerDiagnostics code300;
  code300.ServerErrorCode = " 300 ";
  errors::ServerDiagnostics code500;
  code500.ServerErrorCode = "500";
  struct Case {
    errors::Error err;
    bool want;
  };
  // The first two are recognised by structured fields, despite blanks and mixed case, and the next
  // four by text, including one wrapped in another error. In the negatives, code 500 does not
  // qualify, nor does the space in "errorcode: 300".
  const Case cases[] = {
      {errors::NewAPI("upstream failed", {errors::WithServerDiag(code300)}), true},
      {errors::NewAPI("upstream failed", {errors::WithSubreason("No_Data")}), true},
      {errors::New("tool said ErrorCode:300 nothing here"), true},
      {errors::New(R"(body {"errorCode":300})"), true},
      {errors::Wrapf("call", errors::New("Error code 300")), true},
      {errors::New("code:300"), true},
      {errors::NewAPI("upstream failed", {errors::WithServerDiag(code500)}), false},
      {errors::New("errorcode: 300"), false},
      {errors::New("permission denied"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNoDataError(c.err), c.want) << c.err.Text();

  const DdtJSON params{{"queryDate", "2026-03-29"}};
  // Compared as a whole object, so an added key such as dataHash would fail the test.
  EXPECT_EQ(diagErrorSummary("lbl", params, errors::New("boom")),
            DdtJSON::parse(R"({"tool":"lbl","params":{"queryDate":"2026-03-29"},"status":"error","recordCount":0,
                               "errorMsg":"boom"})"));
  EXPECT_EQ(diagErrorSummary("lbl", params, cases[0].err)["status"], "no_data");
}

// Answers each call from a script keyed by "<path>|<queryDate>|<buyerType>";
// unscripted calls get an empty record list.
struct DdtFake {
  // A key found in both maps is answered from `failures`, which is searched first.
  std::map<std::string, DdtJSON> answers;
  std::map<std::string, errors::Error> failures;
  std::vector<std::pair<std::string, DdtJSON>> calls;

  static std::string key(std::string_view path, const DdtJSON& params) {
    // Only shop and account calls send a buyer type, so quality keys have two parts, such as
    // "<path>|2026-03-23".
    std::string k = std::string(path) + "|" + params.value("queryDate", "");
    if (params.contains("buyerType")) k += "|" + std::to_string(params["buyerType"].get<int>());
    return k;
  }
  ToolCall call() {
    // The closure holds a pointer to this object, so the fake must outlive the ToolCall made from
    // it.
    return [this](std::string_view path, const DdtJSON& params) -> std::expected<DdtJSON, errors::Error> {
      // Recorded before the lookup, so failed and unscripted calls appear in the order check too.
      calls.emplace_back(std::string(path), params);
      const std::string k = key(path, params);
      if (auto f = failures.find(k); f != failures.end()) return std::unexpected(f->second);
      if (auto a = answers.find(k); a != answers.end()) return a->second;
      return DdtJSON{{"success", true}, {"data", DdtJSON::array()}};
    };
  }
};

// Written out here because the command's own constants have internal linkage; a changed tool name
// therefore fails the order check.
constexpr const char* kDdtShop = "ulvo.qk.list-seller-shop-dim-diag-data";
constexpr const char* kDdtAcct = "ulvo.qk.list-seller-acct-dim-diag-data";
constexpr const char* kDdtQuality = "ulvo.qk.list-seller-chat-quality-check";

// `n` may be at most 7, as the dates are taken by index from a seven-day range. The rows are
// wrapped in data.list, whereas other scripted answers put the array directly in data, so both
// shapes get read.
DdtJSON ddtShopDays(int n) {
  DdtJSON rows = DdtJSON::array();
  for (int i = 0; i < n; ++i) {
    rows.push_back({{"statsDate", dateRange("2026-03-23", "2026-03-29")[i]},
                    {"fiveMinReplyRate", 0.8523},
                    {"fiveMinReplyRateAvg", 0.8},
                    {"replyTime", 1.5}});
  }
  return DdtJSON{{"success", true}, {"data", {{"list", rows}}}};
}


// Mixes full, short, empty and failed answers in one run, then checks the calls, the result
// payload, the summaries and the tables in turn.
TEST(ChatdiagCollect, RunsAllCallsInOrderAndWritesTheTables) {
  strutil::ScopedTempDir dir{"ddt"};
  DdtFake fake;
  fake.answers[std::string(kDdtShop) + "|2026-03-29|0"] = ddtShopDays(7);
  // Five rows where seven are expected: this is the call that must come out as partial_data.
  fake.answers[std::string(kDdtShop) + "|2026-03-29|1"] = ddtShopDays(5);
  fake.answers[std::string(kDdtAcct) + "|2026-03-23|0"] = DdtJSON::parse(
      R"({"data":{"list":[{"loginId":"ann","firstName":"Ann","newBuyerNum":3,"fiveMinReplyRate":0.5}]}})");
  fake.answers[std::string(kDdtAcct) + "|2026-03-24|0"] =
      DdtJSON::parse(R"({"data":[{"loginId":"ann","firstName":"Ann","lastName":"Lee","newBuyerNum":4}]})");
  fake.answers[std::string(kDdtAcct) + "|2026-03-24|1"] =
      DdtJSON::parse(R"({"data":[{"loginId":"bob","newBuyerNum":1}]})");
  fake.failures[std::string(kDdtAcct) + "|2026-03-25|1"] = errors::New("query failed: errorCode:300 no data");
  fake.answers[std::string(kDdtQuality) + "|2026-03-23"] =
      DdtJSON::parse(R"({"data":[{"loginId":"ann","firstName":"Ann","notFollow":1},{"loginId":"ann","onlyHi":1}]})");
  fake.failures[std::string(kDdtQuality) + "|2026-03-24"] = errors::New("gateway timeout");

  // The `out` directory does not exist yet, so the run has to create it.
  auto result = collectDiagDataWithTool(fake.call(), "2026-03-23", "2026-03-29", dir.str() + "/out", ddtNow());
  ASSERT_TRUE(result.has_value()) << result.error().Text();

  // 2 shop, 2 x 7 account, 7 quality calls, strictly in this order.
  std::vector<std::string> want;
  want.push_back(std::string(kDdtShop) + "|2026-03-29|0");
  want.push_back(std::string(kDdtShop) + "|2026-03-29|1");
  const auto days = dateRange("2026-03-23", "2026-03-29");
  for (const auto& d : days) {
    want.push_back(std::string(kDdtAcct) + "|" + d + "|0");
    want.push_back(std::string(kDdtAcct) + "|" + d + "|1");
  }
  for (const auto& d : days) want.push_back(std::string(kDdtQuality) + "|" + d);
  std::vector<std::string> got;
  for (const auto& [path, params] : fake.calls) got.push_back(DdtFake::key(path, params));
  EXPECT_EQ(got, want);
  EXPECT_EQ(fake.calls[0].second, DdtJSON::parse(R"({"buyerType":0,"dateType":0,"queryDate":"2026-03-29"})"));
  // Index 16 is the first quality call, after 2 shop and 14 account calls; it must send the date
  // alone.
  EXPECT_EQ(fake.calls[16].second, DdtJSON::parse(R"({"queryDate":"2026-03-23"})"));

  const std::string file = std::filesystem::path(dir.str()) / "out" / "diag_data.json";
  // The digest is spliced in from the result itself, so this comparison says nothing about its
  // value; the checks on the file below do that.
  EXPECT_EQ(*result, DdtJSON::parse(R"({"status":"partial_success","output_file":")" + file +
                                    R"(","responseDigest":")" + (*result)["responseDigest"].get<std::string>() +
                                    R"(","partial":true,"startDate":"2026-03-23","endDate":"2026-03-29",
                                    "timezone":"Asia/Shanghai","dataLatencyDays":2,"dataAvailabilityRule":"T+2"})"));

  const DdtJSON doc = chattest::ReadTestJSON(file);
  const DdtJSON& meta = doc["meta"];
  EXPECT_EQ(meta["generatedAt"], "2026-03-31T23:30:00+08:00");
  EXPECT_EQ(meta["responseDigest"], (*result)["responseDigest"]);
  // Recomputed from the summaries as read back from the file, which works because hashing sorts
  // the keys first.
  EXPECT_EQ(meta["responseDigest"], sha1JSON(meta["responseSummaries"]));
  EXPECT_EQ((std::vector<int>{meta["totalDays"], meta["shopCalls"], meta["acctCalls"], meta["qualityCalls"]}),
            (std::vector<int>{7, 2, 14, 7}));
  EXPECT_EQ(meta["partial"], true);
  // The indexes follow the call order: 0 and 1 are shop, 2 to 15 account, two per day, and 16 to
  // 22 quality. The failed call for 2026-03-25 and buyer type 1 is thus 2 + 2 * 2 + 1 = 7.
  const DdtJSON& s = meta["responseSummaries"];
  ASSERT_EQ(s.size(), 23u);
  EXPECT_EQ(s[0]["tool"], "query_seller_shop_dim_diag_data");
  EXPECT_EQ(s[0]["status"], "ok");
  EXPECT_EQ(s[0]["expectedCount"], 7);
  EXPECT_EQ(s[1]["status"], "partial_data");
  EXPECT_EQ(s[1]["recordCount"], 5);
  EXPECT_EQ(s[2]["tool"], "query_seller_acct_dim_diag_data");
  EXPECT_EQ(s[2]["status"], "ok");
  EXPECT_TRUE(s[2]["expectedCount"].is_null());
  EXPECT_EQ(s[3]["status"], "no_data");  // an empty account answer
  EXPECT_EQ(s[3]["dataHash"], sha1JSON(DdtJSON()));
  EXPECT_EQ(s[7]["status"], "no_data");  // errorCode:300
  EXPECT_EQ(s[7]["errorMsg"], "query failed: errorCode:300 no data");
  // A failed call has received nothing to hash, which sets it apart from the empty answer at index
  // 3 although both are no_data.
  EXPECT_FALSE(s[7].contains("dataHash"));
  EXPECT_FALSE(s[7].contains("expectedCount"));
  EXPECT_EQ(s[16]["tool"], "query_seller_chat_quality_check_detail");
  // Hashed from the scripted records in their order, before any aggregation.
  EXPECT_EQ(s[16]["dataHash"],
            sha1JSON(DdtJSON::parse(R"([{"loginId":"ann","firstName":"Ann","notFollow":1},
                                                    {"loginId":"ann","onlyHi":1}])")));
  // A timeout names no code, so it stays an error and is not taken for missing data.
  EXPECT_EQ(s[17]["status"], "error");
  EXPECT_EQ((std::vector<std::string>{s[18]["status"], s[18]["dataHash"]}),
            (std::vector<std::string>{"ok", sha1JSON(DdtJSON())}));  // an empty quality day is fine

  EXPECT_EQ(doc["shop"]["table_1_1"]["fiveMinReplyRate"]["value"], "85.23%");
  EXPECT_EQ(doc["shop"]["daily_trend"].size(), 7u);
  EXPECT_EQ(doc["shop"]["daily_trend_l1plus"].size(), 5u);
  EXPECT_EQ(doc["shop"]["table_1_1_l1plus"]["replyTime"]["value"], "1.50");
  // The two days give ann 3 + 4 = 7 buyers, and the later one supplies the last name. bob was
  // answered for buyer type 1 and so is absent here.
  const DdtJSON& accounts = doc["account"]["table_2_1"];
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["name"], "Ann Lee");
  EXPECT_EQ(accounts[0]["newBuyerNum"], 7);
  EXPECT_EQ(doc["account"]["table_2_1_l1plus"][0]["loginId"], "bob");
  EXPECT_EQ(doc["qualityCheck"]["table_2_2"][0]["totalRecords"], 2);

  // The exact set is compared, so a new entry under `precomputed` has to be added here as well.
  std::set<std::string> keys;
  for (const auto& [k, v] : doc["precomputed"].items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"shop.table_1_1", "shop.table_1_1_l1plus", "shop.daily_trend_l1plus",
                                         "account.table_2_1", "account.table_2_1_l1plus", "qualityCheck.table_2_2"}));
  // The flat entries must still hold what the sections hold, which would fail if they were copied
  // after the sections had been moved away.
  EXPECT_EQ(doc["precomputed"]["shop.daily_trend_l1plus"], doc["shop"]["daily_trend_l1plus"]);
  EXPECT_EQ(doc["precomputed"]["qualityCheck.table_2_2"], doc["qualityCheck"]["table_2_2"]);
  // The file holds digests of the records, never the records themselves.
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // firstName occurs in the raw records, while the tables carry a joined `name`, so finding it
  // would mean that records leaked into the file.
  EXPECT_EQ(text.find("firstName"), std::string::npos);
}

// The quality calls are left unscripted on purpose: their empty answers are allowed and must not
// make the run partial.
TEST(ChatdiagCollect, CompleteAnswersSucceedAndWriteFailuresFail) {
  strutil::ScopedTempDir dir{"ddt"};
  DdtFake fake;
  for (int t : {0, 1}) fake.answers[std::string(kDdtShop) + "|2026-03-29|" + std::to_string(t)] = ddtShopDays(7);
  for (const auto& d : dateRange("2026-03-23", "2026-03-29")) {
    for (int t : {0, 1}) {
      fake.answers[std::string(kDdtAcct) + "|" + d + "|" + std::to_string(t)] =
          DdtJSON::parse(R"({"data":[{"loginId":"ann"}]})");
    }
  }
  auto ok = collectDiagDataWithTool(fake.call(), "2026-03-23", "2026-03-29", dir.str(), ddtNow());
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ((*ok)["status"], "success");
  EXPECT_EQ((*ok)["partial"], false);
  EXPECT_EQ(chattest::ReadTestJSON(dir.str() + "/diag_data.json")["meta"]["partial"], false);

  // An output directory that is a regular file cannot be created.
  const std::string blocker = dir.str() + "/blocker";
  // The temporary stream closes at the end of this statement, so the file exists before the run
  // tries to use its path as a directory.
  std::ofstream(blocker) << "x";
  // The same answers succeeded above, so the failure can only come from the output directory:
  // unlike a failed call, it is returned as an error.
  EXPECT_FALSE(collectDiagDataWithTool(fake.call(), "2026-03-23", "2026-03-29", blocker, ddtNow()).has_value());
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
