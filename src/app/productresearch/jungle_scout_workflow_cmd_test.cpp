/*
 * Exercises the command group, the call specs, the retry rule, the fetch and the raw-to-CSV
 * conversion with scripted callers and temporary folders instead of a live service. The fetch
 * tests pass in a lambda as the caller, which decides each call's answer by its spec, and then
 * check the summary object and the raw files on disk. The conversion tests either feed a row
 * builder parsed JSON directly or put raw files in a folder and read back the CSV. Expected values
 * are spelled out in full, so a changed column, key or message shows up here.
 */
#include "app/productresearch/jungle_scout_workflow_cmd.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/frame/global_flags.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "biztime/dates.hpp"
#include "cobracmd/command.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/concurrency_gauge.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::productresearch {
namespace {

// Dereferences the decoded result without checking it, so the texts passed in must be valid JSON.
JSJSON fetchParse(std::string_view text) { return *jsonstrict::Decode(text); }

TEST(JungleScoutGroup, AttachesEveryStep) {
  GlobalFlags flags;
  auto group = newJungleScoutWorkflowCommand(WorkflowGroupInputs{nullptr, &flags, nullptr, {}});
  std::vector<std::string> names;
  for (cobracmd::Command* child : group->Commands()) names.push_back(child->Name());
  // Sorted first, so the order in which steps are attached does not matter, while a step added or
  // dropped still fails the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "analyze-indicators", "convert-data", "detect-language", "ensure-dirs", "export-all",
                       "export-recommendations", "export-supply", "export-xlsx", "extract-data", "fetch-data",
                       "merge-tiers", "rank-recommendations", "save-report", "save-subquestion-answers",
                       "save-subquestions", "validate-report"}));
}

TEST(JungleScoutFetch, CallSpecsAndTheOneYearRange) {
  // 2024-02-29 12:00 in the business zone.
  const auto leapDay = biztime::chatCSTMidnight(2024, 2, 29) + std::chrono::hours(12);
  const auto four = jungleScoutCallSpecs(" kw ", "de", "", leapDay);
  ASSERT_EQ(four.size(), 4u);
  // The keyword keeps its surrounding spaces: the specs pass it on as given, and trimming is not
  // their job.
  EXPECT_EQ(*four[0].Params, fetchParse(R"({"search_terms":" kw ","marketplace":"de","page_size":50})"));
  // One year before 29 February 2024 would be 29 February 2023, a day that does not exist, so the
  // start moves on to 1 March.
  EXPECT_EQ((*four[1].Params)["start_date"], "2023-03-01");
  EXPECT_EQ((*four[1].Params)["end_date"], "2024-02-29");
  EXPECT_EQ((*four[2].Params)["include_keywords"], fetchParse(R"([" kw "])"));
  for (const auto& spec : four) EXPECT_TRUE(spec.Required) << spec.Name;

  // A non-empty ASIN appends two more calls after the four, at indexes 4 and 5, so the indexes of
  // the first four stay the same.
  const auto six = jungleScoutCallSpecs("kw", "us", "B0X", leapDay);
  ASSERT_EQ(six.size(), 6u);
  EXPECT_EQ(six[4].Path, "tool.jungle-scout.keywords-by-asin");
  EXPECT_EQ((*six[4].Params)["asins"], fetchParse(R"(["B0X"])"));
  EXPECT_EQ(six[5].Filename, "raw_asin_sales.json");
  EXPECT_FALSE(six[5].Required);

  // 23:30 UTC on 31 December is already 1 January in the business zone.
  const auto lateUTC = biztime::chatCSTMidnight(2026, 1, 1) + std::chrono::minutes(30 + 60 * 7);
  // Midnight plus 450 minutes is 07:30 on 1 January in the business zone; a range computed from
  // the UTC date would end on 2025-12-31 instead.
  EXPECT_EQ(jungleScoutYearRange(lateUTC).end, "2026-01-01");
  EXPECT_EQ(jungleScoutYearRange(lateUTC).start, "2025-01-01");
}

errors::Error fetchStructured(std::string reason, std::string subreason) {
  // A peer's record as it arrived: its reason text is not one of ours.
  errors::Structured record;
  record.Category = errors::Category::API;
  record.Message = "x";
  record.Reason = std::move(reason);
  record.Subreason = std::move(subreason);
  return errors::FromStructured(std::move(record));
}

TEST(JungleScoutFetch, RetryClassification) {
  struct Case {
    errors::Error err;
    bool want;
  };
  // The cases fix the order of evidence. Reason and subreason match without regard to case, a
  // wrapped error is judged by the one inside, and plain errors are judged by their message. The
  // validation case has "timeout" in its message yet is not retried, because its reason says
  // otherwise.
  const std::vector<Case> cases = {
      {errors::Error(), false},
      {fetchStructured("GATEWAY_TIMEOUT", ""), true},
      {fetchStructured("", "Async_Not_Ready"), true},
      {fetchStructured("api_error", "Upstream_Error"), true},
      {errors::NewAPI("x", {errors::WithRetryable(true)}), true},
      {errors::NewValidation("timeout while reading", {errors::WithReason("invalid_parameter_value")}), false},
      {errors::Wrapf("call", errors::NewAPI("x", {errors::WithReason("upstream_timeout")})), true},
      {errors::New("dial: connection refused"), true},
      {errors::New("HTTP 503 from gateway"), true},
      {errors::New("no such tool"), false},
  };
  // The index is printed on failure, since the cases have no names.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(isRetryableJungleScoutError(cases[i].err), cases[i].want) << i;
}

TEST(JungleScoutFetch, ConcurrentCallsRetryOnceAndDecideTheStatus) {
  strutil::ScopedTempDir dir("js-fetch");
  std::mutex mu;
  std::map<std::string, int> attempts;
  // Six callers must be inside at the same moment for the peak to reach 6; calls made one after
  // another would give 1.
  strutil::ConcurrencyGauge gauge(6);
  auto caller = [&](const JungleScoutCallSpec& spec) -> std::expected<JSJSON, errors::Error> {
    gauge.enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a surplus call would join meanwhile
    gauge.leave();
    int n;
    {
      // The caller runs on several threads, so the shared map is changed under the lock, and the
      // count is copied out for the checks that follow.
      std::lock_guard lock(mu);
      n = ++attempts[spec.Name];
    }
    // Only the first attempt fails, with a transient message; the second falls through to the last
    // return and succeeds. The refusal of "historical" is not transient, so that call is tried
    // once.
    if (spec.Name == "keywords" && n == 1) return std::unexpected(errors::New("context deadline exceeded"));
    if (spec.Name == "historical") return std::unexpected(errors::New("tool refused the keyword"));
    if (spec.Name == "products") return fetchParse(R"({"success":true,"data":{"keywords":[1,2,3]}})");
    // Here the payload is a JSON text inside "result"; the two entries of its "data" list must
    // still be counted as records.
    return fetchParse(R"({"result":"{\"data\":[1,2]}"})");
  };
  JungleScoutFetchOptions options;
  options.Keyword = "kw";
  options.ASIN = "B0X";
  options.OutputDir = dir.str() + "/raw";
  auto summary = fetchJungleScoutData(caller, options);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(gauge.peak(), 6);
  EXPECT_EQ(attempts["keywords"], 2);
  EXPECT_EQ(attempts["historical"], 1);
  EXPECT_EQ((*summary)["status"], "partial_success");
  // The recovered "keywords" call leaves no entry; only the call that failed for good is listed,
  // under its name.
  EXPECT_EQ((*summary)["errors"], fetchParse(R"(["historical: tool refused the keyword"])"));
  EXPECT_EQ((*summary)["results"]["products"]["records"], 3);
  EXPECT_EQ((*summary)["results"]["sov"]["records"], 2);
  // The envelope is stored unwrapped; the result text is stored as it came.
  EXPECT_EQ(*pathutils::ReadFile(dir.str() + "/raw/raw_products.json"), "{\n  \"keywords\": [\n    1,\n    2,\n    3\n  ]\n}");

  // Every required call failing is "failed", though the ASIN calls succeed.
  auto required = [](const JungleScoutCallSpec& spec) -> std::expected<JSJSON, errors::Error> {
    if (spec.Required) return std::unexpected(errors::New("refused"));
    return fetchParse("{}");
  };
  // Same options, so the ASIN is still set and six calls run: the four required ones fail and the
  // two optional ones succeed.
  auto failed = fetchJungleScoutData(required, options);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ((*failed)["status"], "failed");
  EXPECT_EQ((*failed)["results"]["asin_sales"]["status"], "ok");
  EXPECT_EQ((*failed)["errors"].size(), 4u);
}

TEST(JungleScoutConvert, RowBuilders) {
  const auto products = jungleScoutProductRows(fetchParse(R"({"products":[
      {"id":"us/B0ABCDEFGH","attributes":{"title":"T","price":19.90,"weight_value":1.5,"weight_unit":"pounds",
       "length_value":10,"height_value":2,"dimensions_unit":"inches","approximate_30_day_units_sold":7}},
      {"attributes":{"product_name":"P","weight_value":1.5}},
      "bare"]})"));
  ASSERT_EQ(products.rows.size(), 3u);
  ASSERT_EQ(products.columns.size(), 15u);
  // The ASIN is the part of the id after the slash, the price keeps its trailing zero, and the
  // missing width is left out of the dimensions instead of leaving a gap.
  const auto& first = products.rows[0];
  EXPECT_EQ(first.at("asin"), "B0ABCDEFGH");
  EXPECT_EQ(jungleScoutCSVValue(first.at("price")), "19.90");
  EXPECT_EQ(first.at("weight"), "1.5 pounds");
  EXPECT_EQ(first.at("dimensions"), "10 x 2 inches");
  EXPECT_EQ(first.at("sales_cnt_30d"), 7);
  EXPECT_EQ(first.at("prodUrl"), "https://www.amazon.com/dp/B0ABCDEFGH");
  EXPECT_EQ(products.rows[1].at("title"), "P");
  EXPECT_EQ(products.rows[1].at("weight"), "1.5");
  EXPECT_EQ(products.rows[1].at("prodUrl"), "");
  // An entry that is not an object still gets a row, with an empty ASIN.
  EXPECT_EQ(products.rows[2].at("asin"), "");

  const auto keywords = jungleScoutKeywordRows(fetchParse(R"([{"keyword":"k1"},{"attributes":{"name":"k2"}},"s"])"));
  ASSERT_EQ(keywords.rows.size(), 3u);
  EXPECT_EQ(keywords.rows[0].at("keyword"), "k1");
  EXPECT_EQ(keywords.rows[1].at("keyword"), "k2");
  EXPECT_TRUE(keywords.rows[2].at("keyword").is_null());

  const auto sov = jungleScoutSOVRows(fetchParse(R"([{"data":{"attributes":{"brands":[{"brand":"A"},7,{"brand":"B"}]}}}])"));
  // The bare 7 is skipped here, unlike in the product and keyword tables, so "B" is the second
  // row.
  ASSERT_EQ(sov.rows.size(), 2u);
  EXPECT_EQ(sov.rows[1].at("brand"), "B");

  const auto sales = jungleScoutSalesRows(
      fetchParse(R"({"sales":[{"attributes":{"data":[{"date":"d1","estimated_units_sold":3},"x",{"date":"d2"}]}}]})"),
      "B0ABCDEFGH");
  ASSERT_EQ(sales.rows.size(), 2u);
  // The ASIN column comes from the argument, as the sales entries do not carry it.
  EXPECT_EQ(sales.rows[0].at("asin"), "B0ABCDEFGH");
  EXPECT_EQ(sales.rows[1].at("date"), "d2");

  const auto trends = jungleScoutHistoricalRows(fetchParse(R"({"results":[{"date":"2025-01-01"}]})"), "kw");
  ASSERT_EQ(trends.rows.size(), 1u);
  EXPECT_EQ(trends.rows[0].at("keyword"), "kw");
}

TEST(JungleScoutConvert, OnlyTablesOfPresentRawFilesAreReplaced) {
  strutil::ScopedTempDir dir("js-convert");
  const std::string d = dir.str();
  std::ofstream(d + "/raw_keywords.json") << R"({"success":true,"data":{"keywords":[{"name":"a","ppc_bid_exact":1.20}]}})";
  std::ofstream(d + "/raw_sov.json") << R"({"brands":[]})";
  std::ofstream(d + "/market_concentration.csv") << "stale\n";
  std::ofstream(d + "/asin_sales.csv") << "not ours\n";
  auto summary = convertJungleScoutData(d, "", "");
  ASSERT_TRUE(summary.has_value());
  // Of the two raw files only the keywords give rows, so one file counts as converted, and the
  // empty one makes the status partial.
  EXPECT_EQ((*summary)["converted_files"], 1);
  EXPECT_EQ((*summary)["status"], "partial_success");
  EXPECT_EQ(*pathutils::ReadFile(d + "/keywords_market.csv"),
            "keyword,monthly_search_volume_exact,monthly_search_volume_broad,ppc_bid_exact,ease_of_ranking_score,"
            "organic_product_count\na,,,1.20,,\n");
  EXPECT_FALSE(pathutils::ReadFile(d + "/market_concentration.csv").has_value());  // stale, and no rows now
  EXPECT_TRUE(pathutils::ReadFile(d + "/asin_sales.csv").has_value());            // no raw file: left alone
  EXPECT_EQ((*summary)["errors"], fetchParse(R"(["raw_sov.json: parsed but 0 rows — input structure drifted or payload empty"])"));
  // A raw file that is absent is neither a result nor an error.
  EXPECT_FALSE((*summary)["results"].contains("raw_products.json"));
}

}  // namespace
}  // namespace sellbox::app::productresearch
