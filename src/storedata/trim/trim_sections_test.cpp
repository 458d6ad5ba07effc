/*
 * Feeds literal answers to the conversation, product, visitor, channel, region, account and
 * channel-trend trimmers and compares the sections they return. The row tests fix which rows are
 * dropped, which values are converted and where a record count comes from. The trend tests go in
 * two steps: records are first taken from one answer, then bundled over channels and date windows
 * from a map of call results. That map is keyed by channel number, with a window suffix after the
 * first window, and the last test turns such keys into display names.
 */
#include "storedata/trim/trim_sections.hpp"
#include "jsonstrict/test_support.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::storedata {
namespace {

using AbtrimSecTJSON = jsonstrict::Value;

// The total counts list entries of whatever type, so "x" is included. Unread takes a number first
// and falls back to hasUnread as 1: the first case gives 3 + 1 + 0 + 0 = 4. In the second, null
// passes on to unreadCount, 2.7 is cut to 2 and "5" is read as a number, so 2 + 2 + 5 = 9.
TEST(AbtrimSectionsTest, ConversationCounts) {
  struct Case {
    const char* answer;
    int total;
    int unread;
  } cases[] = {
      {R"({"success": true, "data": {"conversations": [{"unreadMessageCount": 3}, {"hasUnread": "true"},
          {"unreadCount": 0, "hasUnread": false}, "x"]}})",
       4, 4},
      {R"({"conversations": [{"unreadMessageCount": null, "unreadCount": 2}, {"unreadMessageCount": 2.7},
          {"unreadMessageCount": "5", "hasUnread": false}]})",
       3, 9},
      {R"({"success": true, "data": [{"hasUnread": 1}, {"unreadCount": "0"}]})", 2, 1},
      {R"({"conversations": {"a": 1}})", 0, 0},
      {R"("none")", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimAnalysisBriefIM(jsonstrict::testing::MustDecode(c.answer)),
              (AbtrimSecTJSON{{"total", c.total}, {"sample_count", c.total}, {"unread", c.unread}}))
        << c.answer;
  }
}

// Of 31 rows the first has neither id nor subject and is dropped before the cap of 20 applies, so
// item 0 is the row with id 0. With no count in the answer, record_count is the number of rows
// kept, 20. The null subject and the unlisted noise key vanish, while crtOrd stays the text "2".
TEST(AbtrimSectionsTest, ProductRows) {
  AbtrimSecTJSON thirty = AbtrimSecTJSON::array();
  thirty.push_back({{"fullName", "only names"}, {"atmFbUv", 1}});
  for (int i = 0; i < 30; ++i) thirty.push_back({{"id", i}, {"subject", nullptr}, {"noise", 1}, {"crtOrd", "2"}});
  auto many = trimAnalysisBriefProductQuery(AbtrimSecTJSON{{"success", true}, {"data", {{"returnValue", thirty}}}});
  ASSERT_EQ(many["items"].size(), 20u);
  EXPECT_EQ(many["items"][0], jsonstrict::testing::MustDecode(R"({"id": 0, "crtOrd": "2"})"));
  EXPECT_EQ(many["record_count"], 20);
  EXPECT_FALSE(many.contains("stat_date"));

  // The second case takes its rows from the top level but its count, "57", from data; the blank
  // outer statDate yields no stat_date although data holds one. In the third, a total that is
  // present but unreadable gives 0, not the row count of 1, and a metric of 0 is enough to keep a
  // row.
  struct Case {
    const char* answer;
    const char* section;
  } cases[] = {
      // returnValue is taken first even when it is no list.
      {R"({"returnValue": {"list": [{"id": 1}]}, "list": [{"id": 2}]})", R"({"items": [], "record_count": 0})"},
      {R"({"statDate": "", "data": {"statDate": "2025-01-01", "recordCount": "57"}, "records": [{"subject": "s"}]})",
       R"({"items": [{"subject": "s"}], "record_count": 57})"},
      {R"({"statDate": " 2025-01-02 ", "total": "n/a", "data": [{"sumProdFbNum": 0}]})",
       R"({"items": [{"sumProdFbNum": 0}], "stat_date": "2025-01-02", "record_count": 0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimAnalysisBriefProductQuery(jsonstrict::testing::MustDecode(c.answer)), jsonstrict::testing::MustDecode(c.section)) << c.answer;
  }
}

// Flags given as "1", 0 or "TRUE" come out as booleans, and a null flag is left out instead of
// becoming false. The second row has just logTime and staySecond, so it is dropped. A total of
// 12.9 is cut to 12; without a total the kept rows are counted.
TEST(AbtrimSectionsTest, VisitorRows) {
  struct Case {
    const char* answer;
    const char* section;
  } cases[] = {
      {R"({"success": true, "data": {"data": [{"isMcFb": "1", "visitPv": 3, "isAtmFb": 0, "isAddInquiryCart": "TRUE",
          "isClickPlaceOrder": null, "extra": 1}, {"logTime": "t", "staySecond": 5}], "total": 12.9}})",
       R"({"items": [{"visitPv": 3, "isMcFb": true, "isAtmFb": false, "isAddInquiryCart": true}], "record_count": 12})"},
      {R"({"dataList": [{"isAtmFb": false}]})", R"({"items": [{"isAtmFb": false}], "record_count": 1})"},
      {R"({"items": "x"})", R"({"items": [], "record_count": 0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimAnalysisBriefVisitorQuery(jsonstrict::testing::MustDecode(c.answer)), jsonstrict::testing::MustDecode(c.section)) << c.answer;
  }
}

// A row with nothing but its date is dropped, yet a metric of 0 counts as content, as with
// uvFbAtm. Null fields are left out of the row, and entries that are not objects are skipped.
TEST(AbtrimSectionsTest, RowSections) {
  EXPECT_EQ(trimAnalysisBriefChannel(jsonstrict::testing::MustDecode(R"({"returnValue": [{"statDate": "2025-01-01"}]})")),
            AbtrimSecTJSON::array());
  EXPECT_EQ(trimAnalysisBriefChannel(jsonstrict::testing::MustDecode(
                R"({"returnValue": [{"statDate": "d", "channelType": "搜索", "detailUv": 4, "other": 1}, 3]})")),
            jsonstrict::testing::MustDecode(R"([{"statDate": "d", "channelType": "搜索", "detailUv": 4}])"));
  EXPECT_EQ(trimAnalysisBriefRegion(jsonstrict::testing::MustDecode(
                R"({"success": true, "data": [{"statDate": "d", "countryName": null, "countryUv": 12}, {"statDate": "d"}]})")),
            jsonstrict::testing::MustDecode(R"([{"statDate": "d", "countryUv": 12}])"));
  EXPECT_EQ(trimAnalysisBriefAccountSummary(jsonstrict::testing::MustDecode(
                R"({"returnValue": [{"statDate": "d"}, {"fullName": "n", "uvFbAtm": 0, "x": 1}]})")),
            jsonstrict::testing::MustDecode(R"([{"fullName": "n", "uvFbAtm": 0}])"));
}

TEST(AbtrimSectionsTest, ChannelTrendRecords) {
  // The fb_uv dimension reads the qkUv fields and renames them to detailUv, so a row that has only
  // detailUv yields nothing. The unpadded date and February 30 are rejected.
  const auto answer = jsonstrict::testing::MustDecode(R"({"success": true, "data": [
      {"fb_uv": [{"statDate": "2025-02-02", "qkUv": 7},
                 {"statDate": "2025-02-01", "qkUv": 5, "qkUvRivalAvg": null},
                 {"statDate": "2025-2-1", "qkUv": 1}, {"statDate": "2025-02-30", "qkUv": 1},
                 {"statDate": "2025-02-03", "detailUv": 1}]},
      {"fb_uv": [{"statDate": "2025-02-01", "qkUvRivalGood": 9}]}, "x"]})");
  // Records are sorted by date over both groups, and two records of one date both stay at this
  // step; merging them is left to the bundle. A field that is present as null stays null here,
  // unlike in the row sections.
  EXPECT_EQ(trimAnalysisBriefChannelTrend(answer, "fb_uv"), jsonstrict::testing::MustDecode(R"([
      {"statDate": "2025-02-01", "detailUv": 5, "detailUvRivalAvg": null},
      {"statDate": "2025-02-01", "detailUvRivalGood": 9},
      {"statDate": "2025-02-02", "detailUv": 7}])"));
  EXPECT_TRUE(trimAnalysisBriefChannelTrend(answer, "shop_uv").empty());
  EXPECT_TRUE(trimAnalysisBriefChannelTrend(answer, "no_such").empty());
  EXPECT_TRUE(trimAnalysisBriefChannelTrend(jsonstrict::testing::MustDecode(R"({"fb_uv": []})"), "fb_uv").empty());
  EXPECT_EQ(analysisBriefChannelTrendFieldSets().at("visitor_to_fb_rate").rivalGood, "uvAbRateRivalGood");
}

// A channel-trend answer with one fb_uv row per given date and value.
AbtrimSecTJSON abtrimSecTrend(std::initializer_list<std::pair<const char*, int>> rows) {
  AbtrimSecTJSON list = AbtrimSecTJSON::array();
  // Rows keep the given order and repeats, so a test can put two values on one date and see which
  // one survives.
  for (auto [date, v] : rows) list.push_back({{"statDate", date}, {"qkUv", v}});
  return {{"success", true}, {"data", AbtrimSecTJSON::array({{{"fb_uv", list}}})}};
}

TEST(AbtrimSectionsTest, ChannelTrendBundle) {
  AnalysisBriefCallResults results;
  // 45 days: two windows, 18 calls; channel 4 of window 1 failed.
  for (int j = 0; j < 9; ++j) {
    // The first window's key has no suffix and the second one's ends in _1. The values carry the
    // channel number j, so a series built from the wrong channel would show.
    results["channel_trend_" + std::to_string(j)].value = abtrimSecTrend({{"2025-01-01", j}, {"2025-01-02", 1}});
    results["channel_trend_" + std::to_string(j) + "_1"].value =
        abtrimSecTrend({{"2025-02-01", 2}, {"2025-01-02", 100 + j}, {"2025-01-02", 200 + j}});
  }
  // A failed call and the empty but successful answer below it differ in the counts: the first is
  // not completed, the second is. That gives 18 - 1 = 17 completed calls, while both channels end
  // with an incomplete series.
  results["channel_trend_4_1"] = {AbtrimSecTJSON(), errors::New("down")};
  results["channel_trend_5_1"].value = AbtrimSecTJSON{{"success", true}, {"data", AbtrimSecTJSON::array()}};
  auto bundle = trimAnalysisBriefChannelTrendBundle(results, "2025-01-01", "2025-02-14");
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ((*bundle)["expectedCalls"], 18);
  EXPECT_EQ((*bundle)["completedCalls"], 17);
  EXPECT_EQ((*bundle)["windowComplete"], false);
  EXPECT_EQ((*bundle)["statisticsType"], "day");
  EXPECT_EQ((*bundle)["terminalType"], "TOTAL");
  EXPECT_EQ((*bundle)["startDate"], "2025-01-01");
  const auto& series = (*bundle)["series"];
  ASSERT_EQ(series.size(), 9u);  // only fb_uv has records
  EXPECT_EQ(series[0]["channelType"], "搜索");
  EXPECT_EQ(series[0]["dimensionType"], "fb_uv");
  EXPECT_EQ(series[0]["complete"], true);
  // The later window's record replaces the earlier one of the same date,
  // and inside one answer the last record of a date wins.
  EXPECT_EQ(series[0]["records"], jsonstrict::testing::MustDecode(R"([{"statDate": "2025-01-01", "detailUv": 0},
      {"statDate": "2025-01-02", "detailUv": 200}, {"statDate": "2025-02-01", "detailUv": 2}])"));
  EXPECT_EQ(series[4]["complete"], false);  // its second window failed
  EXPECT_EQ(series[5]["complete"], false);  // its second window gave nothing
  // The failed window brings no replacement, so channel 4 keeps the value 1 from its first window.
  EXPECT_EQ(series[4]["records"][1]["detailUv"], 1);

  // Every call present and productive still misses the other dimensions.
  results["channel_trend_4_1"].err.reset();
  results["channel_trend_4_1"].value = abtrimSecTrend({{"2025-02-01", 1}});
  results["channel_trend_5_1"].value = abtrimSecTrend({{"2025-02-01", 1}});
  // The count now reaches 18 of 18, but windowComplete also needs the three dimensions that have
  // no records here.
  auto full = trimAnalysisBriefChannelTrendBundle(results, "2025-01-01", "2025-02-14");
  EXPECT_EQ((*full)["completedCalls"], 18);
  EXPECT_EQ((*full)["windowComplete"], false);

  // With no record in the whole range there is no bundle at all, instead of one with an empty
  // series list.
  AnalysisBriefCallResults empty;
  empty["channel_trend_0"].value = jsonstrict::testing::MustDecode(R"({"success": true, "data": []})");
  EXPECT_FALSE(trimAnalysisBriefChannelTrendBundle(empty, "2025-01-01", "2025-01-07").has_value());
}

// Seven days fit one window, so 9 calls are expected, and 4 dimensions times 9 channels make 36
// series. Each row carries the value fields of all dimensions, letting one row shape serve all
// four. Index 9 is the first channel of the second dimension, because the nine channels of shop_uv
// come first.
TEST(AbtrimSectionsTest, ChannelTrendBundleCompleteWhenEverySeriesIs) {
  AnalysisBriefCallResults results;
  for (int j = 0; j < 9; ++j) {
    AbtrimSecTJSON group = AbtrimSecTJSON::object();
    for (const char* dim : {"shop_uv", "fb_mc_uv", "fb_uv", "visitor_to_fb_rate"}) {
      group[dim] = AbtrimSecTJSON::array({{{"statDate", "2025-01-01"}, {"detailUv", 1}, {"fbUv", 1}, {"qkUv", 1},
                                           {"uvAbRate", 0.1}}});
    }
    results["channel_trend_" + std::to_string(j)].value = AbtrimSecTJSON::array({group});
  }
  auto bundle = trimAnalysisBriefChannelTrendBundle(results, "2025-01-01", "2025-01-07");
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ((*bundle)["expectedCalls"], 9);
  EXPECT_EQ((*bundle)["series"].size(), 36u);
  EXPECT_EQ((*bundle)["series"][9]["dimensionType"], "fb_mc_uv");  // dimension-major
  EXPECT_EQ((*bundle)["windowComplete"], true);
}

// The window suffix counts from 0 and the label from 1, so _2 shows as window 3. A suffix of _0 or
// one that is no number shows no window. A key with an unknown channel number, a missing one or
// too many parts is returned unchanged.
TEST(AbtrimSectionsTest, DisplayNames) {
  struct Case {
    const char* key;
    const char* name;
  } cases[] = {
      {"channel_trend_4", "channel_trend[询盘&QK/四指标]"},
      {"channel_trend_4_2", "channel_trend[询盘&QK/四指标,窗口3]"},
      {"channel_trend_4_0", "channel_trend[询盘&QK/四指标]"},
      {"channel_trend_0_x", "channel_trend[搜索/四指标]"},
      {"channel_trend_9", "channel_trend_9"},
      {"channel_trend_1_2_3", "channel_trend_1_2_3"},
      {"channel_trend_", "channel_trend_"},
      {"channel_trend_-1", "channel_trend_-1"},
      {"ads", "ads"},
  };
  for (const auto& c : cases) EXPECT_EQ(analysisBriefSourceDisplayName(c.key), c.name) << c.key;
}

}  // namespace
}  // namespace sellbox::storedata
