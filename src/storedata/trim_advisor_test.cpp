/*
 * Checks the day merge, the trimming and the star-rating choice on small JSON literals. The merge
 * tests call aggregateAdvisorDaySlice directly and also look at the day list it reorders, while
 * the table tests go through the public trim functions and compare whole results, so an extra key
 * fails them too. Each table row prints its input on failure.
 */
#include "storedata/trim_advisor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jsonstrict/test_support.hpp"

namespace sellbox::storedata {
namespace {

using AbtrimAdvTJSON = jsonstrict::Value;

// Copies the elements of a JSON list into a vector, because the merge sorts its argument in place
// and needs a mutable one.
std::vector<AbtrimAdvTJSON> abtrimAdvDays(const char* list) {
  auto parsed = jsonstrict::testing::MustDecode(list);
  return std::vector<AbtrimAdvTJSON>(parsed.begin(), parsed.end());
}

// The days are given out of order and each lacks some fields, so every merge rule has a gap to
// deal with.
TEST(AbtrimAdvisorTest, MergesDaysByMetricKind) {
  auto days = abtrimAdvDays(R"([
    {"statDate": "2025-01-03", "uvCnt": 5, "uvAbRate": 0.2, "uvAbRateRivalAvg": 0.2, "uvCntRivalAvg": 1,
     "topProdCnt": 9, "statisticsType": "day3"},
    {"statDate": "2025-01-01", "uvCnt": "10", "uvAbRate": 0.1, "uvAbRateRivalAvg": 0.1, "avgReplyTime30d": "12",
     "validProdCnt": 3, "validProdCntRivalAvg": 4, "crtProdCnt": 1, "zhDisplay": "服装", "statisticsType": "day",
     "seCtr": 0.123456, "uvCntRivalAvg": null},
    {"statDate": "2025-01-02", "uvAbRate": null, "avgReplyTime30d": 30, "cateId": 7, "seCtr": 0.123456,
     "fst5minReplyRate30dRivalGood": 0.5}
  ])");
  auto merged = aggregateAdvisorDaySlice(days);
  EXPECT_EQ(days.front()["statDate"], "2025-01-01");  // sorted in place
  EXPECT_EQ(merged["statDate"], "2025-01-01~2025-01-03");
  // The text "10" counts as 10 and the day without uvCnt as 0: 10 + 0 + 5.
  EXPECT_DOUBLE_EQ(merged["uvCnt"].get<double>(), 15.0);
  // Sums are built in a double, so integer inputs come out as floats.
  EXPECT_TRUE(merged["uvCnt"].is_number_float());
  EXPECT_EQ(merged["fbCnt"], 0.0);                             // no day has it, still written
  EXPECT_DOUBLE_EQ(merged["uvAbRate"].get<double>(), 0.1);     // 0.3 / 3 days
  EXPECT_DOUBLE_EQ(merged["seCtr"].get<double>(), 0.0823);     // 0.246912 / 3, 4 places
  EXPECT_EQ(merged["avgReplyTime30d"], 30);                    // latest day that has it
  // Latest-value fields, unlike sums, are left out when no day has them.
  EXPECT_FALSE(merged.contains("fstReplyRate30d"));
  // The latest product day holds only topProdCnt; the others are not mixed in.
  EXPECT_EQ(merged["topProdCnt"], 9);
  // January 3 is the product day, so the count of 3 from January 1 must not appear.
  EXPECT_FALSE(merged.contains("validProdCnt"));
  // The earliest day decides, hence "day" and not "day3".
  EXPECT_EQ(merged["statisticsType"], "day");
  EXPECT_EQ(merged["cateId"], 7);
  EXPECT_EQ(merged["zhDisplay"], "服装");
  EXPECT_DOUBLE_EQ(merged["rival"]["uvAbRate"]["RivalAvg"].get<double>(), 0.15);  // over the 2 days that have it
  // The null on January 1 is skipped, which leaves the 1 from January 3.
  EXPECT_DOUBLE_EQ(merged["rival"]["uvCnt"]["RivalAvg"].get<double>(), 1.0);
  EXPECT_EQ(merged["rival"]["fst5minReplyRate30d"], jsonstrict::testing::MustDecode(R"({"RivalGood": 0.5})"));
  // The peer count sits on January 1, which is not the product day.
  EXPECT_FALSE(merged["rival"].contains("validProdCnt"));
  EXPECT_FALSE(merged["rival"].contains("fbCnt"));
}

// A null count does not make a day the product day, so the search goes on from January 2 to
// January 1.
TEST(AbtrimAdvisorTest, ProductCountsComeFromOneDay) {
  auto days = abtrimAdvDays(R"([
    {"statDate": "2025-01-01", "validProdCnt": 3, "validProdCntRivalAvg": 4, "crtProdCnt": 1},
    {"statDate": "2025-01-02", "crtProdCnt": null}
  ])");
  auto merged = aggregateAdvisorDaySlice(days);
  EXPECT_EQ(merged["validProdCnt"], 3);
  EXPECT_EQ(merged["crtProdCnt"], 1);
  EXPECT_EQ(merged["rival"]["validProdCnt"], jsonstrict::testing::MustDecode(R"({"RivalAvg": 4})"));
}

TEST(AbtrimAdvisorTest, EdgeSlices) {
  std::vector<AbtrimAdvTJSON> none;
  EXPECT_EQ(aggregateAdvisorDaySlice(none), AbtrimAdvTJSON::object());
  auto one = abtrimAdvDays(R"([{"statDate": "2025-01-01", "uvCnt": 5, "other": 1}])");
  // The unknown key "other" survives, because one day is returned as it is and trimming is a
  // separate step.
  EXPECT_EQ(aggregateAdvisorDaySlice(one), one[0]);
  auto undated = abtrimAdvDays(R"([{"statDate": "2025-01-02", "uvCnt": 1}, {"uvCnt": 2}])");
  auto merged = aggregateAdvisorDaySlice(undated);
  // The undated day gives an empty first date, so no range is written.
  EXPECT_FALSE(merged.contains("statDate"));
  EXPECT_FALSE(undated.front().contains("statDate"));  // the undated day sorts first
}

TEST(AbtrimAdvisorTest, TrimAnswers) {
  struct Case {
    const char* answer;
    const char* trimmed;
  } cases[] = {
      // One day: the record trimmed, its figures and date untouched.
      {R"({"success": true, "data": [{"statDate": "2025-01-01", "uvCnt": 5, "noise": 1, "pvCnt": null}]})",
       R"({"statDate": "2025-01-01", "uvCnt": 5})"},
      {R"({"statDate": "2025-01-01", "uvCnt": 5})", R"({"statDate": "2025-01-01", "uvCnt": 5})"},
      {R"({"success": true, "data": []})", "[]"},
      {R"({"success": true, "data": ["a", 1]})", R"(["a", 1])"},
      {R"({"success": true, "data": null})", "null"},
      {R"("text")", R"("text")"},
      // Blank display names fall back to the nested category; an empty id stays.
      {R"({"cateId": "", "zhDisplay": "  ", "category": {"zhDisplay": "x", "enDisplay": "  ", "cateId": 9}})",
       R"({"cateId": "", "zhDisplay": "  ", "category": {"cateId": "", "zhDisplay": "x"}})"},
      // An existing rival block wins over flat peer keys.
      {R"({"uvCnt": 1, "rival": {}, "uvCntRivalAvg": 3})", R"({"uvCnt": 1, "rival": {}})"},
      {R"({"uvCnt": 1, "uvCntRivalAvg": 3, "crtProdCntRivalGood": 2, "seCtrRivalAvg": null})",
       R"({"uvCnt": 1, "rival": {"uvCnt": {"RivalAvg": 3}, "crtProdCnt": {"RivalGood": 2}}})"},
  };
  for (const auto& c : cases) {
    // Goes through the whole path: unwrapping, merging where there are several days, and trimming.
    EXPECT_EQ(trimAnalysisBriefAdvisor(jsonstrict::testing::MustDecode(c.answer)), jsonstrict::testing::MustDecode(c.trimmed)) << c.answer;
  }
  // The "x" entry is dropped, and the two remaining days arrive in reverse order but still give an
  // ascending range.
  auto merged = trimAnalysisBriefAdvisor(jsonstrict::testing::MustDecode(
      R"({"success": true, "data": [{"statDate": "2025-01-02", "uvCnt": 2}, "x", {"statDate": "2025-01-01", "uvCnt": 1}]})"));
  EXPECT_EQ(merged["statDate"], "2025-01-01~2025-01-02");
  EXPECT_DOUBLE_EQ(merged["uvCnt"].get<double>(), 3.0);
  // The 0 written by the merge is not null, so it also passes the trim.
  EXPECT_EQ(merged["fbCnt"], 0.0);
}

TEST(AbtrimAdvisorTest, StarRatingPicksTheRicherCandidate) {
  // Row one scores 1 against 2, so `data` wins and the outer statDate is lost; row two ties at 1
  // and keeps the outer object. In row three the null finalStar earns the score but is not copied.
  // The last two rows have no scoring key and no object to search.
  struct Case {
    const char* answer;
    const char* section;  // nullptr: none
  } cases[] = {
      {R"({"statDate": "2025-01-01", "data": {"finalStar": 4, "trackList": [1], "x": 1}})",
       R"({"finalStar": 4, "trackList": [1], "source": "ulvo.advisor.ulvo-starrating-jexa-pc-page-data-open"})"},
      {R"({"statDate": "2025-01-01", "data": {"finalStar": 4}})",
       R"({"statDate": "2025-01-01", "source": "ulvo.advisor.ulvo-starrating-jexa-pc-page-data-open"})"},
      {R"({"finalStar": null, "predictScoreHighestTrackType": "A"})",
       R"({"predictScoreHighestTrackType": "A", "source": "ulvo.advisor.ulvo-starrating-jexa-pc-page-data-open"})"},
      {R"({"success": true, "data": {"other": 1}})", nullptr},
      {R"([{"finalStar": 1}])", nullptr},
  };
  for (const auto& c : cases) {
    auto got = trimAnalysisBriefStarRating(jsonstrict::testing::MustDecode(c.answer));
    if (c.section == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.answer;
    } else {
      // ASSERT ends the test here on an empty result, so the dereference below is never reached
      // without a value.
      ASSERT_TRUE(got.has_value()) << c.answer;
      EXPECT_EQ(*got, jsonstrict::testing::MustDecode(c.section)) << c.answer;
    }
  }
}

}  // namespace
}  // namespace sellbox::storedata
