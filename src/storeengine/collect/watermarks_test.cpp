/*
 * Pins down how far collected data is judged to reach, from the date helpers up to whole datasets
 * read back from a workspace on disk. The first tests run literal JSON through tables of cases and
 * compare dates, row counts or an error's reason and subreason. The fixture tests write raw pages
 * first and then point a dataset manifest at them, by path or by file reference. Several of them
 * go on changing the same manifest, so a later expectation depends on the steps before it.
 */
#include "storeengine/collect/watermarks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "storeengine/atomic_files.hpp"
#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;

// Gives "" for an error without a record, so a comparison fails with a readable mismatch instead
// of dereferencing null.
std::string sawmSubreason(const errors::Error& error) {
  const auto* record = error.Find();
  return record != nullptr ? record->Subreason : std::string{};
}

// An unusable candidate is skipped and does not end the search: "soon" and the impossible
// 2025-02-30 both give way to the next key. A top-level date beats params, hence 2025-01-05 and
// not 2025-01-09, and a params that is plain text is ignored.
TEST(StoreAnalyticsWatermarkDates, LineageEndDateTakesFirstDateCandidate) {
  struct Case {
    const char* lineage;
    const char* want;
  } cases[] = {
      {R"({"endDate":"2025-03-31T00:00:00Z"})", "2025-03-31"},
      {R"({"endDate":"soon","metricDate":" 2025-03-30 "})", "2025-03-30"},
      {R"({"endDate":"2025-02-30","date":"2025-03-01"})", "2025-03-01"},
      {R"({"params":{"date":"2025-01-02 10:00"}})", "2025-01-02"},
      {R"({"date":"2025-01-05","params":{"endDate":"2025-01-09"}})", "2025-01-05"},
      {R"({"params":"2025-01-02"})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localStoreAnalyticsRegionLineageEndDate(storetest::ParseJSON(c.lineage)), c.want) << c.lineage;
  }
}

// The first path that exists decides even when it yields nothing: an empty data.trades is ok with
// zero rows, and the number 5 is not ok, though trades holds a row in both cases. A list stored as
// JSON text is parsed and counts as one row here.
TEST(StoreAnalyticsWatermarkDates, TradeRowsFirstExistingPathDecides) {
  struct Case {
    const char* payload;
    bool ok;
    std::size_t rows;
  } cases[] = {
      {R"({"data":{"tradeList":[{"id":1},{"id":2}]},"trades":[{"id":3}]})", true, 2},
      {R"({"tradeList":"[{\"id\":1}]"})", true, 1},
      {R"({"data":{"trades":[]},"trades":[{"id":3}]})", true, 0},
      {R"({"data":{"tradeList":5},"trades":[{"id":3}]})", false, 0},
      {R"({"orders":[{"id":1}]})", false, 0},
  };
  for (const auto& c : cases) {
    auto rows = localStoreAnalyticsTradeRows(storetest::ParseJSON(c.payload));
    EXPECT_EQ(rows.ok, c.ok) << c.payload;
    // Compared for refused payloads too: not ok must also mean no rows.
    EXPECT_EQ(rows.rows.size(), c.rows) << c.payload;
  }
}

// One undated row refuses the whole page, even when another row has a date. Pages without usable
// rows fail with a subreason that depends on the dataset. The trade history case shows that
// statDate and date both count as a row's date and that the result is sorted.
TEST(StoreAnalyticsWatermarkDates, ValidatedImportDatesPerDataset) {
  struct Case {
    const char* dataset;
    const char* payload;
    std::vector<std::string> dates;
    // Empty when the page must be accepted; otherwise `dates` is not looked at.
    const char* subreason;
  } cases[] = {
      {"visitor_detail", R"({"dataList":[{"statDate":"2025-03-02","uv":1},{"statDate":"2025-03-01","uv":2}]})",
       {"2025-03-01", "2025-03-02"}, ""},
      {"visitor_detail", R"({"dataList":[{"statDate":"2025-03-02","uv":1},{"uv":2}]})", {}, "import_row_date_missing"},
      {"visitor_detail", R"([])", {}, "visitor_detail_rows_incomplete"},
      {"traffic_channel", R"({"nothing":true})", {}, "traffic_rows_incomplete"},
      {"account_performance", R"({"nothing":true})", {}, "account_summary_rows_incomplete"},
      {"ad_performance", R"({"nothing":true})", {}, "ads_rows_incomplete"},
      {"trade_order_history", R"({"data":[{"statDate":"2025-03-04"},{"date":"2025-03-03"}]})",
       {"2025-03-03", "2025-03-04"}, ""},
      {"trade_order_history", R"({"data":[]})", {}, "validated_observed_watermark_missing"},
  };
  for (const auto& c : cases) {
    auto dates = localStoreAnalyticsValidatedImportDates(c.dataset, storetest::ParseJSON(c.payload));
    if (std::string_view(c.subreason).empty()) {
      ASSERT_TRUE(dates.has_value()) << c.dataset << " " << c.payload << ": " << dates.error().Text();
      EXPECT_EQ(*dates, c.dates) << c.payload;
    } else {
      ASSERT_FALSE(dates.has_value()) << c.dataset << " " << c.payload;
      EXPECT_EQ(sawmSubreason(dates.error()), c.subreason) << c.payload;
      // The refusals share this reason, so only the subreason tells them apart.
      EXPECT_EQ(dates.error().Find()->Reason, "source_contract_invalid");
    }
  }
}

// Three rows with two different dates give two entries. Each row has its own date, so the empty
// lineage date is not needed.
TEST(StoreAnalyticsWatermarkDates, GenericImportDatesAreDistinctAndSorted) {
  auto dates = localStoreAnalyticsGenericImportDates(
      storetest::ParseJSON(R"({"data":{"list":[{"statDate":"2025-03-02","uv":1},{"statDate":"2025-03-01","uv":2},)"
               R"({"statDate":"2025-03-02","uv":3}]}})"),
      "");
  EXPECT_EQ(dates, (std::vector<std::string>{"2025-03-01", "2025-03-02"}));
}

// A watermark later than the window end passes, and blanks around it are ignored, while one of
// blanks only counts as missing and not as invalid. The snapshot passes with "junk" as its end, so
// the shape is looked at before the window. A bad window end is a parameter error, not a
// completeness error of the source.
TEST(StoreAnalyticsWatermarkCoverage, TimeSeriesMustReachWindowEnd) {
  using W = std::optional<LocalStoreAnalyticsWatermark>;
  struct Case {
    const char* shape;
    W watermark;
    const char* end;
    const char* reason;
    const char* subreason;
  } cases[] = {
      {"time_series", LocalStoreAnalyticsWatermark{"observed_date", "2025-03-31"}, "2025-03-31", "", ""},
      {"time_series", LocalStoreAnalyticsWatermark{"observed_date", " 2025-04-02 "}, "2025-03-31", "", ""},
      {"snapshot", std::nullopt, "junk", "", ""},
      {"time_series", LocalStoreAnalyticsWatermark{"observed_date", "2025-03-30"}, "2025-03-31",
       "source_completeness_invalid", "observed_watermark_before_window_end"},
      {"time_series", std::nullopt, "2025-03-31", "source_completeness_invalid", "observed_watermark_missing"},
      {"time_series", LocalStoreAnalyticsWatermark{"observed_date", "  "}, "2025-03-31", "source_completeness_invalid",
       "observed_watermark_missing"},
      {"time_series", LocalStoreAnalyticsWatermark{"observed_date", "31/03/2025"}, "2025-03-31",
       "source_completeness_invalid", "observed_watermark_invalid"},
      {"time_series", LocalStoreAnalyticsWatermark{"observed_date", "2025-03-31"}, "2025-13-01",
       "invalid_parameter_value", "prepare_window_invalid"},
  };
  for (const auto& c : cases) {
    auto checked = validateLocalStoreAnalyticsObservedCoverageEnd(c.shape, c.watermark, c.end);
    if (std::string_view(c.reason).empty()) {
      EXPECT_TRUE(checked.has_value()) << c.shape << " " << c.end;
      // A passing case has no error to inspect.
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.subreason;
    EXPECT_EQ(checked.error().Find()->Reason, c.reason);
    EXPECT_EQ(sawmSubreason(checked.error()), c.subreason);
  }
  // Repeats the one-day-short case to fix the full message, which names the date reached and the
  // date asked for, and the single action offered with it.
  auto before = validateLocalStoreAnalyticsObservedCoverageEnd(
      "time_series", LocalStoreAnalyticsWatermark{"observed_date", "2025-03-30"}, "2025-03-31");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().Find()->Message,
            "time-series source is complete only through 2025-03-30, before requested end 2025-03-31");
  EXPECT_EQ(before.error().Find()->Actions.size(), 1u);
}

// Files from page() land in raw/ under the workspace root, which is why SourcePaths below start
// with "raw/".
class StoreAnalyticsObservedWatermark : public storetest::WorkspaceTest {
 protected:
  // Writes a raw page and returns its importable reference.
  LocalStoreAnalyticsFileReference page(const std::string& name, std::string_view bytes, std::string_view adapter,
                                        std::string_view lineage = "{}") {
    return storetest::ImportablePage(workspace_.Root, "raw/" + name, bytes, std::string(adapter), lineage);
  }
};

// No page is written or listed, so the answer can only come from the fetch window. A blank end
// date must be refused and not returned as an empty watermark.
TEST_F(StoreAnalyticsObservedWatermark, SnapshotDatasetsTakeTheWindowEnd) {
  LocalStoreAnalyticsDatasetManifest dataset;
  dataset.Dataset = "trade_orders";
  dataset.EffectiveFetchWindow.EndDate = "2025-03-31";
  // The "?" replaces an error with a text that is neither a date nor the empty watermark, so a
  // failure shows as a mismatch.
  EXPECT_EQ(observedLocalStoreAnalyticsDatasetWatermark(workspace_, dataset).value_or("?"), "2025-03-31");
  dataset.EffectiveFetchWindow.EndDate = " ";
  auto blank = observedLocalStoreAnalyticsDatasetWatermark(workspace_, dataset);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(sawmSubreason(blank.error()), "snapshot_date_missing");
}

// The latest date over all listed pages wins: 2025-03-02 from the first and 2025-03-05 from the
// second give 2025-03-05.
TEST_F(StoreAnalyticsObservedWatermark, OtherDatasetsTakeLatestValidatedDateOfSourcePaths) {
  page("a.json", R"({"dataList":[{"statDate":"2025-03-02","uv":1}]})", "visitor");
  page("b.json", R"({"dataList":[{"statDate":"2025-03-05","uv":1},{"statDate":"2025-03-01","uv":1}]})", "visitor");
  // On disk from the start but not yet listed, so it must not affect the first result.
  page("bad.json", R"([])", "visitor");
  LocalStoreAnalyticsDatasetManifest dataset;
  dataset.Dataset = "visitor_detail";
  dataset.SourcePaths = {"raw/a.json", "raw/b.json"};
  EXPECT_EQ(observedLocalStoreAnalyticsDatasetWatermark(workspace_, dataset).value_or("?"), "2025-03-05");

  // A single incomplete page refuses the dataset, although the two good pages still offer dates.
  dataset.SourcePaths.push_back("raw/bad.json");
  auto bad = observedLocalStoreAnalyticsDatasetWatermark(workspace_, dataset);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(sawmSubreason(bad.error()), "visitor_detail_rows_incomplete");

  // Without pages there is no date, which is an error for this dataset, unlike buyer_distribution
  // in the next test.
  dataset.SourcePaths = {};
  auto none = observedLocalStoreAnalyticsDatasetWatermark(workspace_, dataset);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(sawmSubreason(none.error()), "observed_watermark_missing");
  EXPECT_EQ(none.error().Find()->Message,
            "dataset \"visitor_detail\" artifacts did not contain an observed watermark");

  // A path that climbs out of the workspace must end in an error; which error is left open.
  dataset.SourcePaths = {"../outside.json"};
  EXPECT_FALSE(observedLocalStoreAnalyticsDatasetWatermark(workspace_, dataset).has_value());
}

TEST_F(StoreAnalyticsObservedWatermark, BuyerRegionLatestDimensionDate) {
  // The empty result expected below rests on this flag, so the test stops here if the capability
  // changes.
  ASSERT_TRUE(localStoreAnalyticsCapability("buyer_distribution").first.ToleratePartial);
  LocalStoreAnalyticsDatasetManifest dataset;
  dataset.Dataset = "buyer_distribution";
  dataset.Files = {
      page("r1.json", R"({"success":true,"data":null})", "advisor_region", R"({"dimensionType":"shop_uv"})"),
      page("r2.json", R"({"success":true,"data":null})", "advisor_region", R"({"dimensionType":"comp_imps_cnt"})"),
  };
  // Only empty-dimension replies: nothing observed, and no error either.
  EXPECT_EQ(observedLocalStoreAnalyticsDatasetWatermark(workspace_, dataset).value_or("?"), "");

  // Here the date is the key above the rows. The next page has undated rows, which take the
  // lineage's endDate cut to 2025-03-04, and that is the later of the two.
  dataset.Files.push_back(page("r3.json", R"({"data":{"2025-03-02":[{"country":"US","shop_uv":1}]}})",
                               "advisor_region", R"({"dimensionType":"shop_uv"})"));
  dataset.Files.push_back(page("r4.json", R"({"data":[{"country":"US","total_bus_cnt":1}]})", "advisor_region",
                               R"({"dimensionType":"total_bus_cnt","endDate":"2025-03-04T00:00:00Z"})"));
  auto notImportable = page("r5.json", R"({"data":{"2025-03-09":[{"country":"US","shop_uv":1}]}})",
                            "advisor_region", R"({"dimensionType":"shop_uv"})");
  // This page holds the latest date of all, 2025-03-09; counting it would change the result, so
  // the expected 2025-03-04 proves it is skipped.
  notImportable.Importable = false;
  dataset.Files.push_back(notImportable);
  EXPECT_EQ(observedLocalStoreAnalyticsDatasetWatermark(workspace_, dataset).value_or("?"), "2025-03-04");

  // Region rows under a date key with an empty list are incomplete.
  dataset.Files.push_back(page("r6.json", R"({"data":{"2025-03-02":[]}})", "advisor_region_x",
                               R"({"dimensionType":"shop_uv"})"));
  // The last page carries an adapter name of its own, so the message can be checked for naming the
  // page at fault.
  auto incomplete = observedLocalStoreAnalyticsDatasetWatermark(workspace_, dataset);
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(sawmSubreason(incomplete.error()), "buyer_region_rows_incomplete");
  EXPECT_NE(incomplete.error().Find()->Message.find("\"advisor_region_x\""), std::string::npos);
}

TEST_F(StoreAnalyticsObservedWatermark, TamperedPageIsRefused) {
  LocalStoreAnalyticsDatasetManifest dataset;
  dataset.Dataset = "traffic_to_products";
  dataset.Files = {page("p.json", R"({"success":true,"data":null})", "to_products")};
  // Overwrites the page after its reference was made from the earlier bytes. The temporary stream
  // closes at the end of the statement, so the new content is on disk before the read.
  std::ofstream(workspace_.Root + "/raw/p.json") << R"({"success":true,"data":[1]})";
  EXPECT_FALSE(observedLocalStoreAnalyticsDatasetWatermark(workspace_, dataset).has_value());
}

// The page body is "{}" in each case, and only the adapter and its lineage vary. Lineage values
// are read at the top level and under params alike. With only an end date set, a query one day
// earlier is already outside the expected window.
TEST_F(StoreAnalyticsObservedWatermark, DiagnosticsCoverageRefusals) {
  LocalStoreAnalyticsDatasetManifest dataset;
  dataset.Dataset = "service_diagnostics";
  dataset.EffectiveFetchWindow.EndDate = "2025-03-31";
  struct Case {
    const char* adapter;
    const char* lineage;
    const char* subreason;
  } cases[] = {
      {"quality_diagnostics", R"({"queryDate":"2025-03-30"})", "diagnostic_call_outside_expected_window"},
      {"shop_diagnostics", R"({"queryDate":"2025-03-31","buyerType":2})", "diagnostic_lineage_buyer_type_invalid"},
      {"account_diagnostics", R"({"params":{"queryDate":"2025-03-31","buyerType":-1}})",
       "diagnostic_lineage_buyer_type_invalid"},
      {"account_diagnostics", R"({"buyerType":0})", "diagnostic_lineage_query_date_missing"},
  };
  for (const auto& c : cases) {
    dataset.Files = {page("d.json", "{}", c.adapter, c.lineage)};
    auto observed = observedLocalStoreAnalyticsDatasetWatermark(workspace_, dataset);
    ASSERT_FALSE(observed.has_value()) << c.lineage;
    EXPECT_EQ(sawmSubreason(observed.error()), c.subreason) << c.lineage;
  }
  // No calls at all is a gap in coverage, not an empty watermark.
  dataset.Files = {};
  auto missing = observedLocalStoreAnalyticsDatasetWatermark(workspace_, dataset);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(sawmSubreason(missing.error()), "diagnostic_call_coverage_incomplete");
  // The start now lies after the end. The file list is still empty, yet the window error is
  // reported, so the window is checked before the calls.
  dataset.EffectiveFetchWindow.StartDate = "2025-04-02";
  auto window = observedLocalStoreAnalyticsDatasetWatermark(workspace_, dataset);
  ASSERT_FALSE(window.has_value());
  EXPECT_EQ(sawmSubreason(window.error()), "diagnostic_window_invalid");
}

}  // namespace
}  // namespace sellbox::storeengine
