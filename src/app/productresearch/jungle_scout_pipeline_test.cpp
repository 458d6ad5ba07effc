// The round's step operations over real folders: what they refuse, what they
// complete, and the files they write.
#include "app/productresearch/jungle_scout_pipeline.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "errors/test_support.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::productresearch {
namespace {

// Dereferences the decode result unchecked, so pass only text known to be valid JSON.
JSJSON stepParse(std::string_view text) { return *jsonstrict::Decode(text); }

// Gives "ok" for success, so an expected refusal that did not happen shows up as a plain string
// mismatch. The structured message is preferred, and the error's text stands in when there is no
// structured part.
std::string stepMessageOf(const std::expected<JSJSON, errors::Error>& r) {
  return r ? std::string("ok") : r.error().Find() ? r.error().Find()->Message : r.error().Text();
}

// Holds only three fields, so a test can see which others the writer fills in by itself.
JSJSON stepQuestion(std::string_view id, std::string_view dimension) {
  return JSJSON{{"question_id", id}, {"question_text", "q"}, {"target_dimension", dimension}};
}

TEST(JungleScoutSteps, SubquestionChecksAndDefaults) {
  strutil::ScopedTempDir dir("js-subq");
  const std::string base = dir.str();
  // No reports directory yet: the writer does not make one.
  EXPECT_FALSE(saveJungleScoutSubquestions(base, JSJSON::array({stepQuestion("Q1", "x")}), 1).has_value());
  // Made only after the first call, which has to run while the folder is still absent.
  std::filesystem::create_directories(base + "/reports");

  // Pairs each bad document with the exact message it must give. Blank strings count as missing,
  // as " " and "  " show, and question numbers in the messages start at 1.
  const std::vector<std::pair<JSJSON, std::string>> refusals = {
      {JSJSON::array({stepQuestion("Q1", "x"), stepQuestion("Q2", "y")}), "expected 8 questions, got 2"},
      {stepParse(R"("text")"), "subquestions JSON must be an object"},
      {stepParse(R"({"user_query":"u","question_type":" "})"), "subquestions missing question_type"},
      {JSJSON{{"user_query", "u"}, {"question_type", "t"}, {"questions", JSJSON::array({stepQuestion("Q1", "  ")})}},
       "question 1 missing target_dimension"},
      {JSJSON{{"user_query", "u"}, {"question_type", "t"}, {"questions", JSJSON::array({1})}},
       "question 1 must be an object"},
  };
  for (const auto& [doc, message] : refusals) {
    // The bare array is saved with an expected count of 8 and the objects with 0. The two objects
    // holding one question still reach the per-question checks, so 0 does not mean "no questions
    // allowed".
    EXPECT_EQ(stepMessageOf(saveJungleScoutSubquestions(base, doc, doc.is_array() ? 8 : 0)), message) << doc.dump();
  }

  // One question mixes the cases: a numeric id that is accepted, a source_indicators of the wrong
  // type that becomes an empty list, a format that is kept, and an unknown key that survives.
  JSJSON q = stepQuestion("Q1", "pain points");
  q["question_id"] = 7;
  q["source_indicators"] = "nope";
  q["expected_answer_format"] = "table";
  q["extra"] = true;
  auto saved = saveJungleScoutSubquestions(base, JSJSON{{"user_query", "搅拌机"}, {"question_type", "t"},
                                                         {"questions", JSJSON::array({q})}}, 0);
  ASSERT_TRUE(saved.has_value()) << stepMessageOf(saved);
  // Reads the file back from disk, so the checks cover what was written and not just what the call
  // returned.
  const JSJSON stored = stepParse(*pathutils::ReadFile(base + "/reports/subquestions.json"));
  // The input names no language; with this Chinese query the stored document says zh.
  EXPECT_EQ(stored["language"], "zh");
  EXPECT_EQ(stored["questions"][0]["source_indicators"], JSJSON::array());
  EXPECT_EQ(stored["questions"][0]["expected_answer_format"], "table");
  EXPECT_EQ(stored["questions"][0]["extra"], true);
  // An empty list with the count test off.
  EXPECT_TRUE(saveJungleScoutSubquestions(base, JSJSON{{"user_query", "u"}, {"question_type", "t"}, {"questions", JSJSON::array()}}, -1));
}

TEST(JungleScoutSteps, AnswerChecksAndDefaults) {
  strutil::ScopedTempDir dir("js-answers");
  std::filesystem::create_directories(dir.str() + "/reports");
  JSJSON full = stepParse(R"({"question_id":"Q1","answer_text":"a","data_points":null,"confidence_level":"h",
                          "analysis_reasoning":"r","conclusion":"c","chart_suggestion":null})");
  // The full answer carries null in data_points and chart_suggestion, while the partial one lacks
  // a key altogether. Null passes as present; only the absent key is refused.
  JSJSON partial = full;
  partial.erase("conclusion");
  // The expected count matches the two answers here, so the check gets as far as the fields of the
  // second one.
  EXPECT_EQ(stepMessageOf(saveJungleScoutSubquestionAnswers(dir.str(), JSJSON::array({full, partial}), 2)),
            "answer 2 missing conclusion");
  EXPECT_EQ(stepMessageOf(saveJungleScoutSubquestionAnswers(dir.str(), JSJSON::array({full}), 2)),
            "expected 2 answers, got 1");
  ASSERT_TRUE(saveJungleScoutSubquestionAnswers(dir.str(), JSJSON::array({full}), 1));
  const JSJSON stored = stepParse(*pathutils::ReadFile(dir.str() + "/reports/subquestion_answers.json"));
  const JSJSON& a = stored["answers"][0];
  // A null that was given stays null; defaults go to keys that were left out, as the next two
  // checks show.
  EXPECT_TRUE(a["chart_suggestion"].is_null());
  EXPECT_EQ(a["presentation_format"], "table");
  EXPECT_EQ(a["recommended_asins"], JSJSON::array());
  // The answers came as a bare array with no user_query beside them, hence the placeholder.
  EXPECT_EQ(stored["user_query"], "unknown");
}

TEST(JungleScoutSteps, DimensionsSelectTables) {
  using V = std::vector<std::string>;
  // Capitals and the hyphen do not hinder the match.
  EXPECT_EQ(csvFilesForDimension("Pain-Points Analysis"), V{"competitors.csv"});
  EXPECT_EQ(csvFilesForDimension("market size demand"), (V{"keywords_market.csv", "keyword_trends.csv"}));
  EXPECT_EQ(csvFilesForDimension("BRAND share"), V{"market_concentration.csv"});
  // A dimension that matches nothing selects all four tables rather than none.
  EXPECT_EQ(csvFilesForDimension("something else"),
            (V{"keywords_market.csv", "competitors.csv", "market_concentration.csv", "keyword_trends.csv"}));

  strutil::ScopedTempDir dir("js-extract");
  // The cells are chosen for number parsing: "$10" reads as 10, giving a mean of (10 + 20) / 2 =
  // 15, and the review count "x" counts as 0, which makes the minimum 0 instead of 5.
  strutil::WriteTestFile(dir.str() + "/competitors.csv", "price,reviews,asin\n$10,5,A\n20,x,B\n");
  const JSJSON data = extractContextForDimension(dir.str(), "competition");
  EXPECT_EQ(data["competitors"]["price_stats"], stepParse(R"({"mean":15.0,"min":10.0,"max":20.0})"));
  EXPECT_EQ(data["competitors"]["review_stats"]["min"], 0.0);
  // Column names come back sorted, not in the order price, reviews, asin of the header line.
  EXPECT_EQ(data["competitors"]["columns"], stepParse(R"(["asin","price","reviews"])"));
  EXPECT_FALSE(data.contains("market_concentration"));

  // This folder holds competitors.csv but no saved subquestions, so the call fails, and the hint
  // names the step that has to run first.
  auto missing = extractJungleScoutDataContext(dir.str(), "", "", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Find()->Subreason, "input_file_unreadable");
  EXPECT_EQ(missing.error().Find()->Hint, "run `sellbox workflow jungle-scout save-subquestions` first to generate this file");
}

TEST(JungleScoutIndicators, EmptyDirectoryGivesTheNoDataValues) {
  strutil::ScopedTempDir dir("js-ind-empty");
  // A blank keyword with no data to replace it becomes N/A, and the empty output path makes the
  // result land in indicator_framework.json in the data folder.
  auto r = analyzeJungleScoutIndicators("  ", dir.str(), "");
  ASSERT_TRUE(r.has_value()) << stepMessageOf(r);
  // Most values are zero without data, but avg_fba stays 5.0 and conversion_rate 10. The raw
  // string needs its j delimiter because the text itself contains a parenthesis followed by a
  // quote, after "12", which would end a plain one.
  EXPECT_EQ((*r)["indicators"], stepParse(R"j({"main_kw":"N/A","category":"N/A","search_volume":0,"top1_revenue":0.0,
      "five_k_listings":0,"avg_price":0.0,"avg_weight":0.0,"avg_fba":5.0,"avg_reviews":0,"avg_rating":0.0,
      "monopoly":{"classification":"Data unavailable","emoji":"?","top_brand":null,"top1_share":0,"top3_share":0},
      "seasonality":{"classification":"Insufficient data","cv":null,"derivation":"Only 0 data points (need >= 12)"},
      "traffic_ratio":{"organic_pct":0,"paid_pct":0,"is_high_ad_dependency":false,
                       "derivation":"No click share data available"},
      "ppc_bid":{"min":0.0,"max":0.0},"conversion_rate":10})j"));
  EXPECT_EQ((*r)["derivations"], stepParse(R"({"main_kw":"No keyword data available",
      "category":"No category data available","search_volume":"monthly_search_volume_exact for 'N/A'",
      "top1_revenue":"No competitor data available"})"));
  EXPECT_TRUE(pathutils::ReadFile(dir.str() + "/indicator_framework.json").has_value());
}

TEST(JungleScoutIndicators, OutputFileInANewFolderOrUnderAFile) {
  strutil::ScopedTempDir dir("js-indicators-out");
  const std::string d = dir.str();
  // A folder that is not there yet is made, as the CSV exports make theirs.
  ASSERT_TRUE(analyzeJungleScoutIndicators("k", d, d + "/later/out.json").has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(d + "/later/out.json"));
  // Under a plain file no folder can be made: the caller's path, refused as such.
  strutil::WriteTestFile(d + "/plain", "x");
  // The path runs through the plain file written just above, so creating the parent folder has to
  // fail.
  auto r = analyzeJungleScoutIndicators("k", d, d + "/plain/out.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(errors::ReasonOf(r.error()), "invalid_parameter_value") << r.error().Text();
  EXPECT_EQ(errors::SubreasonOf(r.error()), "output_path_unusable");
  // A NaN average is refused by the writer: the command fails.
  strutil::WriteTestFile(d + "/competitors.csv", "price\nNaN\n");
  EXPECT_FALSE(analyzeJungleScoutIndicators("", d, "").has_value());
}

TEST(JungleScoutRecommendations, RankingAndMerging) {
  strutil::ScopedTempDir dir("js-rank");
  const std::string base = dir.str();
  // " B0B " and "B0B" must be merged across the two questions, so ids are trimmed before grouping.
  // The empty id in Q2 yields no product, and B0D has no reason at all.
  strutil::WriteTestFile(base + "/reports/subquestion_answers.json", R"({"answers":[
      {"question_id":"Q1","recommended_asins":[{"asin":"B0A","reason":"r1"},{"asin":" B0B ","reason":" "},
                                                 {"asin":"B0C","reason":"x"},{"asin":"B0D"}]},
      {"question_id":"Q2","recommended_asins":[{"asin":"B0B","reason":"r2"},{"asin":""}]}]})");
  strutil::WriteTestFile(base + "/data/competitors.csv",
                         "asin,title,price,sales_cnt_30d,revenue_30d\nB0A,A,10,100,1200\nB0C,C,10,200,0\n");
  auto ranked = rankJungleScoutRecommendations(base);
  ASSERT_TRUE(ranked.has_value()) << stepMessageOf(ranked);
  std::vector<std::string> order;
  for (const auto& r : (*ranked)["recommendations"]) order.push_back(r["asin"].get<std::string>());
  // B0B leads because two questions name it. B0C, with 200 sales and zero revenue, comes before
  // B0A with 100 sales and 1200 revenue, and B0D, which has no competitor row, is last.
  EXPECT_EQ(order, (std::vector<std::string>{"B0B", "B0C", "B0A", "B0D"}));
  const JSJSON& b = (*ranked)["recommendations"][0];
  EXPECT_EQ(b["dimension_count"], 2);
  EXPECT_EQ(b["dimensions"], stepParse(R"(["Q1","Q2"])"));
  // The blank reason stays in the list, but recommendation_reason passes over it and takes r2.
  EXPECT_EQ(b["reasons"], stepParse(R"([" ","r2"])"));
  EXPECT_EQ(b["recommendation_reason"], "r2");
  // B0B is not in competitors.csv, so its title is empty instead of the product being dropped.
  EXPECT_EQ(b["title"], "");

  auto none = mergeJungleScoutTiers(base + "/nowhere", "");
  ASSERT_FALSE(none.has_value());
  // Missing state an earlier step writes, named by its files.
  EXPECT_EQ(none.error().Find()->Reason, "missing_required_file");
  EXPECT_NE(none.error().Text().find("/nowhere/reports/product_recommendations_ranked.json"), std::string::npos);
  EXPECT_NE(none.error().Find()->Hint.find("jungle-scout rank-recommendations"), std::string::npos);

  // The tier files use three layouts: items nested under data, a bare array, and a products list
  // with attributes. Ids such as us/B0T2 are reduced to the part after the slash.
  strutil::WriteTestFile(base + "/reports/_tier2_products.json", R"({"data":{"items":[{"asin":"B0T2"}]}})");
  strutil::WriteTestFile(base + "/data/tier3_b.json",
                         R"([{"id":"us/B0T2"},{"id":"us/B0T3","title":"own"},{"id":" "}])");
  strutil::WriteTestFile(base + "/data/tier3_a.json",
                         R"({"products":[{"id":"x/B0T3","attributes":{"title":"first"}}]})");
  // Needs the ranking call above to have run on the same folder, since the merge starts from the
  // ranked file.
  auto merged = mergeJungleScoutTiers(base, base + "/custom/merged.json");
  ASSERT_TRUE(merged.has_value()) << stepMessageOf(merged);
  // Files are taken in name order although tier3_b was written first.
  EXPECT_EQ((*merged)["tier3_files"], stepParse(R"(["tier3_a.json","tier3_b.json"])"));
  // Only B0T3 is counted: B0T2 is already in tier 2, the second B0T3 is a duplicate, and the blank
  // id is dropped.
  EXPECT_EQ((*merged)["tier3_count"], 1);
  const JSJSON file = stepParse(*pathutils::ReadFile(base + "/custom/merged.json"));
  // Indexes 0 to 3 are the four ranked products, 4 is the tier 2 item and 5 the tier 3 one.
  EXPECT_EQ(file["products"][4]["recommendation_source"], "data-filtered");
  // The title from tier3_a wins over "own" from tier3_b, because the first file to name a product
  // supplies its data.
  EXPECT_EQ(file["products"][5]["title"], "first");
  EXPECT_EQ(file["products"][5]["prodUrl"], "https://www.amazon.com/dp/B0T3");
  EXPECT_TRUE(file["products"][5]["brand"].is_null());
  // A caller's output path replaces the default one; the merge does not write both.
  EXPECT_FALSE(pathutils::ReadFile(base + "/reports/_merged_products.json").has_value());
}

}  // namespace
}  // namespace sellbox::app::productresearch
