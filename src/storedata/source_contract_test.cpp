#include "storedata/source_contract.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::storedata {
namespace {

using AbcoreSrcTestJSON = jsonstrict::Value;

const AbcoreSrcTestJSON& abcoreParams(const AnalysisBriefSourceCalls& calls, const std::string& name) {
  return *calls.at(name).Params;
}

bool abcoreHasZelID(const AbcoreSrcTestJSON& value) {
  if (value.is_object()) {
    if (value.contains("zelId")) return true;
    for (const auto& [key, member] : value.items()) {
      if (abcoreHasZelID(member)) return true;
    }
  }
  return false;
}

TEST(AbcoreSourceContractTest, ChannelTrendWindowsAndStatisticsType) {
  struct Case {
    const char* start;
    const char* end;
    std::vector<std::pair<std::string, std::string>> windows;
    const char* statType;
  } cases[] = {
      {"2024-01-01", "2024-01-31", {{"2024-01-01", "2024-01-30"}, {"2024-01-31", "2024-01-31"}}, "month"},
      {"2024-01-01", "2024-01-30", {{"2024-01-01", "2024-01-30"}}, "month"},
      {"2024-03-05", "2024-03-05", {{"2024-03-05", "2024-03-05"}}, "week"},
      {"2024-03-01", "2024-03-07", {{"2024-03-01", "2024-03-07"}}, "week"},
      {" 2024-03-01 ", "2024-03-08", {{"2024-03-01", "2024-03-08"}}, "month"},
      {"2024-02-10", "2024-02-01", {{"2024-02-10", "2024-02-01"}}, "week"},
      {" 2024/01/01", "2024-01-31 ", {{"2024/01/01", "2024-01-31"}}, "week"},
      {"2024-01-01", "2024-03-31", {{"2024-01-01", "2024-01-30"}, {"2024-01-31", "2024-02-29"}, {"2024-03-01", "2024-03-30"},
                                    {"2024-03-31", "2024-03-31"}}, "month"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& w : analysisBriefChannelTrendWindows(c.start, c.end)) got.emplace_back(w.Start, w.End);
    EXPECT_EQ(got, c.windows) << c.start << ".." << c.end;
    EXPECT_EQ(analysisBriefAccountStatisticsType(c.start, c.end), c.statType) << c.start << ".." << c.end;
  }
}

TEST(AbcoreSourceContractTest, CallNamesAndPreviousPeriod) {
  EXPECT_EQ(analysisBriefChannelTrendCallName(3), "channel_trend_3");
  EXPECT_EQ(analysisBriefChannelTrendCallName(3, 0), "channel_trend_3");
  EXPECT_EQ(analysisBriefChannelTrendCallName(8, 2), "channel_trend_8_2");
  EXPECT_EQ(computePrevPeriod("2024-03-08", "2024-03-14"), std::make_pair(std::string("2024-03-01"), std::string("2024-03-07")));
  EXPECT_EQ(computePrevPeriod("2024-03-01", "2024-03-01"), std::make_pair(std::string("2024-02-29"), std::string("2024-02-29")));
  EXPECT_EQ(computePrevPeriod("bad", "2024-03-01"), std::make_pair(std::string("bad"), std::string("2024-03-01")));
}

TEST(AbcoreSourceContractTest, ExtraTableWithoutAccountID) {
  const auto calls = analysisBriefExtraSourceCalls("2024-01-01", "2024-01-31");
  EXPECT_EQ(calls.size(), 18u + 18u);
  for (const auto& [name, call] : calls) EXPECT_FALSE(abcoreHasZelID(*call.Params)) << name;
  for (int t = 0; t < 9; ++t) {
    EXPECT_TRUE(calls.contains(analysisBriefChannelTrendCallName(t))) << t;
    EXPECT_TRUE(calls.contains(analysisBriefChannelTrendCallName(t, 1))) << t;
  }
  EXPECT_EQ(abcoreParams(calls, "channel_trend_4_1"),
            AbcoreSrcTestJSON::parse(R"({"dimensionType": "shop_uv,fb_mc_uv,fb_uv,visitor_to_fb_rate",
              "channelType": "询盘&QK", "startDate": "2024-01-31", "endDate": "2024-01-31",
              "statisticsType": "day", "terminalType": "TOTAL"})"));
  EXPECT_EQ(calls.at("channel_trend_0").Path, "ulvo.advisor.data-compass-shop-channel-trend");
  // The comparison window is the period just before.
  EXPECT_EQ(abcoreParams(calls, "advisor_week_prev"),
            AbcoreSrcTestJSON::parse(R"({"statisticsType": "day", "startDate": "2023-12-01", "endDate": "2023-12-31"})"));
  EXPECT_EQ(abcoreParams(calls, "channel_prev"),
            AbcoreSrcTestJSON::parse(
                R"({"channelQueryParam": {"startDate": "2023-12-01", "endDate": "2023-12-31", "terminalType": "TOTAL"}})"));
  EXPECT_EQ(abcoreParams(calls, "account_summary")["statisticsType"], "month");
  EXPECT_EQ(abcoreParams(calls, "ads")["filters"]["beginDateTime"], "2024-01-01 00:00:00");
  EXPECT_EQ(abcoreParams(calls, "member"), AbcoreSrcTestJSON::object());
}

TEST(AbcoreSourceContractTest, BoundTableUsesEachWindowAsPassed) {
  const auto calls = analysisBriefExtraSourceCallsBound("2024-03-01", "2024-03-07", "2024-02-01", "2024-02-29",
                                                        "2023-03-01", "2023-03-07", "");
  EXPECT_EQ(abcoreParams(calls, "ads"), AbcoreSrcTestJSON::parse(R"({"entityType": "report", "include": "all",
      "filters": {"datasource": "company_whole_site", "beginDateTime": "2024-02-01 00:00:00",
                  "endDateTime": "2024-02-29 23:59:59", "granularity": "all", "tempTableName": "ADS_BRIEF"},
      "page": {"index": 1, "size": 100}})"));
  EXPECT_EQ(abcoreParams(calls, "ads_campaigns"), AbcoreSrcTestJSON::parse(R"({"entityType": "campaign",
      "include": "data", "filters": {"productLineId": "110106", "summaryTypes": "wholeSite"},
      "page": {"index": 1, "size": 50}})"));
  EXPECT_EQ(abcoreParams(calls, "advisor_week_prev")["startDate"], "2023-03-01");
  EXPECT_EQ(abcoreParams(calls, "product_potential"), AbcoreSrcTestJSON::parse(R"({"statisticsType": "day",
      "statDate": "2024-03-07", "orderBy": "views", "orderModel": "DESC", "pageNo": 1, "prodLevel": "潜力优品",
      "pageSize": 5})"));
  EXPECT_EQ(abcoreParams(calls, "product_top").value("pageSize", 0), 20);
  EXPECT_FALSE(abcoreParams(calls, "product_top").contains("prodLevel"));
  EXPECT_EQ(abcoreParams(calls, "product_low").value("pageSize", 0), 20);
  EXPECT_EQ(abcoreParams(calls, "visitor_qk"), AbcoreSrcTestJSON::parse(R"({"startDate": "2024-03-01",
      "endDate": "2024-03-07", "isZqkFb": true, "orderBy": "visitPv", "orderModel": "desc", "pageNO": 1,
      "pageSize": 10})"));
  EXPECT_EQ(abcoreParams(calls, "region_bus"), AbcoreSrcTestJSON::parse(R"({"startDate": "2024-03-01",
      "endDate": "2024-03-07", "dimensionType": "total_bus_cnt", "terminalType": "TOTAL"})"));
  EXPECT_EQ(abcoreParams(calls, "account_summary")["statisticsType"], "week");
  EXPECT_EQ(calls.size(), 18u + 9u);
}

TEST(AbcoreSourceContractTest, AccountIDInjection) {
  auto calls = analysisBriefExtraSourceCallsBound("2024-03-01", "2024-03-07", "2024-03-01", "2024-03-07",
                                                  "2024-02-23", "2024-02-29", " 12345 ");
  for (const char* name : {"channel_cur", "channel_prev"}) {
    EXPECT_EQ(abcoreParams(calls, name)["channelQueryParam"]["zelId"], 12345) << name;
    EXPECT_FALSE(abcoreParams(calls, name).contains("zelId")) << name;
  }
  for (const char* name : {"star_rating", "advisor_week_cur", "region_uv", "account_summary", "product_top",
                           "visitor_inquiry", "channel_trend_0"}) {
    EXPECT_TRUE(abcoreParams(calls, name)["zelId"].is_number_integer()) << name;
    EXPECT_EQ(abcoreParams(calls, name)["zelId"], 12345) << name;
  }
  for (const char* name : {"member", "ads", "ads_campaigns"}) {
    EXPECT_FALSE(abcoreHasZelID(abcoreParams(calls, name))) << name;
  }

  for (const char* bad : {"12a", "", "  ", "1.5", "99999999999999999999"}) {
    auto table = analysisBriefExtraSourceCalls("2024-03-01", "2024-03-07");
    const auto before = abcoreParams(table, "channel_cur");
    injectAnalysisBriefAdvisorZelID(table, bad);
    EXPECT_EQ(abcoreParams(table, "channel_cur"), before) << bad;
    EXPECT_FALSE(abcoreHasZelID(abcoreParams(table, "star_rating"))) << bad;
    EXPECT_FALSE(analysisBriefRecentConversationSourceCall(bad).has_value()) << bad;
  }

  auto table = analysisBriefCoreSourceCallsWithZelID("", "", "", "");
  injectAnalysisBriefAdvisorZelID(table, "-7");
  EXPECT_EQ(abcoreParams(table, "advisor")["zelId"], -7);
  EXPECT_FALSE(abcoreHasZelID(abcoreParams(table, "orders")));
}

TEST(AbcoreSourceContractTest, CoreTradeAndConversationCalls) {
  const auto core = analysisBriefCoreSourceCallsWithZelID("2024-03-01", "2024-03-07", "week", "88");
  EXPECT_EQ(core.size(), 2u);
  EXPECT_EQ(core.at("orders").Path, "ulvo.trade.list-trade-list-mcp");
  EXPECT_EQ(abcoreParams(core, "orders"), AbcoreSrcTestJSON::parse(R"({"limit": 20, "start": 0})"));
  EXPECT_EQ(core.at("advisor").Path, "ulvo.advisor.data-compass-shop-summary");
  EXPECT_EQ(abcoreParams(core, "advisor"), AbcoreSrcTestJSON::parse(R"({"statisticsType": "week",
      "startDate": "2024-03-01", "endDate": "2024-03-07", "zelId": 88})"));

  EXPECT_EQ(analysisBriefTradePeriodParams(" 2024-03-01", "2024-03-07 "),
            AbcoreSrcTestJSON::parse(R"({"createDateFrom": "2024-03-01 00:00:00",
              "createDateTo": "2024-03-07 23:59:59", "limit": 1, "start": 0})"));

  auto conversation = analysisBriefRecentConversationSourceCall(" 2200001 ");
  ASSERT_TRUE(conversation.has_value());
  EXPECT_EQ(conversation->Path, "ulvo.qk.query-recent-conversation");
  EXPECT_EQ(*conversation->Params, AbcoreSrcTestJSON::parse(R"({"limitTimeStamp": 9999999999999,
      "selfZelId": 2200001, "count": 20, "domain": "ulvo"})"));
}

}  // namespace
}  // namespace sellbox::storedata
