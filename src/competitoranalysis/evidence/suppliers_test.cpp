/*
 * Checks how supplier rows become prepared suppliers, how saved domain responses are joined to a
 * selection, and how metric series turn into windows, trends and a metrics block. The first test
 * hands a payload straight to the preparation step, while the join tests write response files into
 * a temporary directory and run the joining variant over it. The metric tests need no files and
 * work on literal JSON or generated points. Errors are compared by their text, so changing a
 * message in the implementation means changing it here too.
 */
#include "competitoranalysis/evidence/suppliers.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "competitoranalysis/evidence/supplier_metrics.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Flattens each refusal to "row:reason", so that one vector comparison pins the row numbers, the
// reasons and their order together.
std::vector<std::string> reasons(const SupplierPreparationResult& r) {
  std::vector<std::string> out;
  for (const auto& x : r.rejected) out.push_back(std::to_string(x.row) + ":" + x.reason);
  return out;
}

// Nine rows go in, four are refused and five accepted. Row 3 is a duplicate because its mobile
// host a.m.en.veltrix.com reduces to the store of row 1, a.en.veltrix.com.
TEST(PreparedSuppliers, EveryRowIsExaminedAndRefusalsAreReasons) {
  const json payload = json::parse(R"({"request_scope": {"cateId": 7}, "items": [
    {"companyName": "A", "url": "https://a.en.veltrix.com/", "mainProducts": "a, b; c | d", "rank": 3},
    {"name": "B", "store_url": "b.en.veltrix.com", "products": ["a,b", " c "]},
    {"name": "A mobile", "minisiteUrl": "https://a.m.en.veltrix.com/x"},
    {"name": "C", "homepage": "https://www.veltrix.com/product-detail/x_12345678.html"},
    {"url": "not a url at all"},
    "text",
    {"name": "D", "url": "d.en.veltrix.com", "review_count": 4, "badges": [], "country": "CN"},
    {"name": "E", "url": "e.en.veltrix.com"},
    {"name": "F", "url": "f.en.veltrix.com"}
  ]})");
  auto r = prepareSuppliersPayload(ctx::Context{}, payload, 5, "  ", {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->source, "unknown");
  EXPECT_EQ(r->accepted_count, 5);  // the expected count validates, it does not cap
  // Row numbers start at 1 and count refused rows too. Row 5 has neither a name nor a usable URL,
  // and the missing name is the reason reported.
  EXPECT_EQ(reasons(*r), (std::vector<std::string>{"3:duplicate_domain", "4:product_or_platform_url_not_store_domain",
                                                    "5:missing_supplier_name", "6:row_not_object"}));
  const PreparedSupplier& a = r->suppliers[0];
  // A string of products is split at commas, semicolons and pipes, and the parts are trimmed.
  EXPECT_EQ(a.main_products, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(a.source_rank, json(3));
  // A list is taken entry by entry: " c " is trimmed, but "a,b" stays one product.
  EXPECT_EQ(r->suppliers[1].main_products, (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(r->suppliers[1].source_rank, json(2));  // the position when the row has no rank
  // Indexes here run over accepted suppliers only: with rows 3 to 6 refused, index 2 is input row
  // 7.
  EXPECT_EQ(r->suppliers[2].domain, "d.en.veltrix.com");
  EXPECT_EQ(r->suppliers[2].review_count, json(4));
  EXPECT_TRUE(r->suppliers[2].badges.is_null());  // an empty list is no value
  // The row has no "location" member; its "country" supplies the value.
  EXPECT_EQ(r->suppliers[2].location, json("CN"));
  const json out = json::parse(toJSON(*r).dump());
  // No joins were passed in, so the key is left out rather than written as an empty list.
  EXPECT_FALSE(out.contains("domain_joins"));
  EXPECT_FALSE(out["suppliers"][0].contains("location"));

  // The values just outside the accepted range of 1 to 5.
  for (int bad : {0, 6}) {
    auto refused = prepareSuppliersPayload(ctx::Context{}, payload, bad, "x", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "expected count must be between 1 and 5 for Veltrix competitor stores");
  }
}

class JoinedSuppliers : public ::testing::Test {
 protected:
  // Stores a response under the file name the join looks up by domain label: "a" serves
  // a.en.veltrix.com and becomes supplier-domain-a.json.
  void response(const std::string& label, const std::string& body) {
    strutil::WriteTestFile(tmp_.path() / ("supplier-domain-" + label + ".json"), body);
  }
  // Runs the join over whatever response() has written so far, so a test must write its files
  // first. `n` is the expected store count.
  std::expected<SupplierPreparationResult, errors::Error> join(const std::string& selection, std::int64_t n = 1) {
    return prepareSuppliersWithDomainResponsesPayload(ctx::Context{}, json::parse(selection), tmp_.path().string(), n,
                                                      "data_compass_supplier_selection");
  }
  strutil::ScopedTempDir tmp_{"ca-join"};
};

TEST_F(JoinedSuppliers, ResponsesFillMetricsAndExplicitRowsAndFailOnIdentity) {
  // The upper-case domainId "A" still identifies the store labelled "a".
  response("a", R"({"data": [{"companyName": "Acme", "domainId": "A", "mainProducts": "lamp",
                   "uvDetailIndex": [{"ds": "20260101", "tagValue": "3"}], "abCntIndex": []}]})");
  auto r = join(R"({"suppliers": [{"source": "explicit_url", "store_url": "https://a.en.veltrix.com/",
                                   "uvDetailIndex": [{"ds": "1", "tagValue": 99}]}]})");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->suppliers.size(), 1u);
  EXPECT_EQ(r->suppliers[0].supplier_name, "Acme");
  ASSERT_EQ(r->domain_joins.size(), 1u);
  EXPECT_EQ(r->domain_joins[0].status, "joined");
  // The explicit_url row brought only its URL and a series, so the name and the products both come
  // from the response.
  EXPECT_EQ(r->domain_joins[0].backfilled_fields, (std::vector<std::string>{"supplier_name", "main_products"}));
  // The response's empty abCntIndex is not counted as a metric field.
  EXPECT_EQ(r->domain_joins[0].metric_fields, std::vector<std::string>{"uvDetailIndex"});
  // The selection's own series were dropped for the response's.
  EXPECT_EQ(r->suppliers[0].data_compass_metrics["series"]["uv_detail_index"][0]["tag_value"], "3");

  // Another source keeps its empty name and is then refused.
  auto other = join(R"({"suppliers": [{"source": "gmv", "store_url": "a.en.veltrix.com"}]})");
  // The call succeeds although one supplier was expected and none accepted: a refused row is
  // reported in `rejected`, not as an error. The response naming "Acme" is still on disk, so only
  // the row's source makes the difference.
  ASSERT_TRUE(other);
  EXPECT_EQ(reasons(*other), std::vector<std::string>{"1:missing_supplier_name"});

  // One failing join. `want` is compared as a prefix, which lets the missing-file message go on
  // after its colon.
  struct Case {
    const char* name;
    const char* body;  // response of store "a"; nullptr: no file
    const char* selection;
    const char* want;
  };
  const Case cases[] = {
      {"other store", R"({"data": [{"url": "https://b.en.veltrix.com/"}]})",
       R"({"suppliers": [{"url": "a.en.veltrix.com"}]})", "domain response mismatch: got b.en.veltrix.com, want a.en.veltrix.com"},
      {"two rows", R"({"data": [{"domainId": "a"}, {"domainId": "a"}]})", R"({"suppliers": [{"url": "a.en.veltrix.com"}]})",
       "domain response for a.en.veltrix.com contains 2 supplier rows"},
      {"no identity", R"({"data": [{"name": "x"}]})", R"({"suppliers": [{"url": "a.en.veltrix.com"}]})",
       "domain response for a.en.veltrix.com has no verifiable store identity"},
      {"twice by mobile host", R"({"data": []})",
       R"({"suppliers": [{"url": "a.en.veltrix.com"}, {"url": "https://a.m.en.veltrix.com/"}]})",
       "duplicate selected supplier domain a.en.veltrix.com"},
      {"foreign root", R"({"data": []})", R"({"schema_version": "1", "stores": []})",
       "selected supplier input expected root key \"suppliers\", found \"stores\""},
      {"no file", nullptr, R"({"suppliers": [{"url": "a.en.veltrix.com"}]})", "missing domain response for a.en.veltrix.com: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the response of the case before. Without this the "no file" case would find the
    // empty response written for "foreign root" and would not fail. Removing a file that does not
    // exist is no error.
    fs::remove(tmp_.path() / "supplier-domain-a.json");
    if (c.body != nullptr) response("a", c.body);
    auto got = join(c.selection, 2);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
  }

  // An empty response keeps the supplier without metrics.
  response("a", R"({"data": []})");
  // The row carries a series of its own, yet the metrics end up null: an empty response is not
  // made good from the selection.
  auto empty = join(R"({"suppliers": [{"name": "A", "url": "a.en.veltrix.com", "abCntIndex": [{"ds": "1", "value": 1}]}]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->domain_joins[0].status, "empty");
  EXPECT_TRUE(empty->suppliers[0].data_compass_metrics.is_null());
}

// Values run base, base + 1 and so on. Labels start at d100 so that their text order matches their
// numeric order.
std::vector<SupplierMetricPoint> points(int n, double base = 10) {
  std::vector<SupplierMetricPoint> out;
  for (int i = 0; i < n; ++i) out.push_back({"d" + std::to_string(100 + i), nullptr, base + i});
  return out;
}

// Covers one rule per row: a repeated date keeps the later value (7 replaces 1,234.5), a null
// tagValue falls through to tag_value, and an entry that is no object is skipped. An unreadable
// tagValue ("many") drops its row even though "value" holds 5.
TEST(SupplierMetrics, SeriesNormalisation) {
  const json series = json::parse(R"([
    {"ds": "20260102", "tagValue": "1,234.5"},
    {"ds": "20260101", "tagValue": null, "tag_value": 2},
    {"ds": "20260102", "value": 7},
    {"ds": "20260103", "tagValue": "many", "value": 5},
    {"tagValue": 1500000},
    "junk"
  ])");
  auto n = normalizeSupplierMetricSeries(series);
  ASSERT_EQ(n.points.size(), 3u);
  // Values are written back as text, so 1500000 reads "1.5e+06". The point without a date is kept
  // and comes last.
  EXPECT_EQ(n.series, json::parse(R"([{"ds": "20260101", "tag_value": "2"}, {"ds": "20260102", "tag_value": "7"},
                                      {"ds": "", "tag_value": "1.5e+06"}])"));
  EXPECT_EQ(*supplierMetricNumber(json("1,234.5")), 1234.5);
  EXPECT_FALSE(supplierMetricNumber(json()));
}

TEST(SupplierMetrics, WindowsTrendsAndLowBase) {
  // All metrics start with 20 points, holding 10 to 29; two are then shortened to show partly
  // filled windows.
  std::map<std::string, std::vector<SupplierMetricPoint>> pts;
  for (const auto& spec : supplierMetricSpecs()) pts[std::string(spec.canonicalKey)] = points(20);
  pts["uv_detail_index"] = points(10);
  pts["ab_cnt_index"] = points(7);
  json w = supplierMetricWindowSummary(pts);
  // 10 points: the last 7 (13..19) and the 3 before them (10..12).
  EXPECT_EQ(w["latest_7_effective_days_average"]["uv_detail_index"], json(16));
  EXPECT_EQ(w["previous_7_effective_days_average"]["uv_detail_index"], json(11));
  // 20 points: positions 13..19 and 6..12.
  EXPECT_EQ(w["latest_7_effective_days_average"]["rec_ord_amt_index"], json(26));
  // Positions 13 to 19 hold 23 to 29, which average 26; positions 6 to 12 hold 16 to 22, which
  // average 19.
  EXPECT_EQ(w["previous_7_effective_days_average"]["rec_ord_amt_index"], json(19));
  // Seven points fill the latest window and leave none for the previous one, so the key is absent
  // instead of zero.
  EXPECT_FALSE(w["previous_7_effective_days_average"].contains("ab_cnt_index"));
  // Taken from the longest series here; the shortened ones have 10 and 7 points.
  EXPECT_EQ(w["effective_days"], json(20));
  EXPECT_FALSE(supplierMetricLowBase(w));
  json d = supplierDerivedMetrics(w, false);
  EXPECT_TRUE(d["trend"].contains("rec_ord_amt_index"));
  EXPECT_FALSE(d["trend"].contains("uv_detail_index"));  // a trend needs 14 points
  EXPECT_EQ(d["trend"]["rec_ord_amt_index"]["direction"], "up");

  // Builds a summary by hand with 14 effective days, just enough for a trend, so that only the two
  // averages vary. Low base is passed as true and does not suppress the trend.
  auto trendOf = [](double previous, double latest) {
    json summary = {{"effective_days_by_metric", {{"uv_detail_index", 14}}},
                    {"latest_7_effective_days_average", {{"uv_detail_index", latest}}},
                    {"previous_7_effective_days_average", {{"uv_detail_index", previous}}}};
    return supplierDerivedMetrics(summary, true)["trend"]["uv_detail_index"];
  };
  // A change of exactly 5% is still flat: (10.5 - 10) / 10 = 0.05. The next case, 0.06, counts as
  // up.
  EXPECT_EQ(trendOf(10, 10.5)["direction"], "flat");
  EXPECT_EQ(trendOf(10, 10.5)["change_ratio"], json(0.05));
  EXPECT_EQ(trendOf(10, 10.6)["direction"], "up");
  EXPECT_EQ(trendOf(0, 0)["direction"], "flat");
  // With a previous average of zero there is nothing to divide by, so the ratio is left out.
  EXPECT_FALSE(trendOf(0, 0).contains("change_ratio"));

  // Cutting this one metric from 20 points to 6 is what turns the low-base flag on.
  pts["prepay_ord_cnt_index"] = points(6);
  w = supplierMetricWindowSummary(pts);
  EXPECT_TRUE(supplierMetricLowBase(w));
  d = supplierDerivedMetrics(w, true);
  EXPECT_TRUE(d["inquiry_efficiency_index"].is_null());
  EXPECT_TRUE(d["trend"].contains("rec_ord_amt_index"));  // other metrics keep their trends
}

TEST(SupplierMetrics, MissingDatesBlocksAndTheBoundOwnStore) {
  EXPECT_EQ(supplierMissingDates("20260101", "20260105", {"20260101", "20260102", "20260104", "20260105"}),
            std::vector<std::string>{"20260103"});
  // The range covers 370 days and no date is present, yet the result is empty rather than 370
  // entries.
  EXPECT_TRUE(supplierMissingDates("20250101", "20260105", {}).empty());
  // Dates with dashes are not read as compact dates and give an empty list, not an error.
  EXPECT_TRUE(supplierMissingDates("2026-01-01", "2026-01-05", {}).empty());

  EXPECT_TRUE(buildSupplierDataCompassMetrics(json{{"name", "x"}}).is_null());
  const json earlier = {{"data_compass_metrics", {{"note", "kept"}}}};
  // A row without series of its own passes an earlier block through unchanged.
  EXPECT_EQ(buildSupplierDataCompassMetrics(earlier), earlier["data_compass_metrics"]);
  const json row = json::parse(R"({"cateId": 5, "request_scope": {"cate_id": 1, "extra": "e"}, "rankings": {"gmv": 2},
    "uvDetailIndex": [{"ds": "20260101", "tagValue": 2}], "data_compass_metrics": {"derived_metrics": {"peer_percentile": {"x": 1}}}})");
  json block = buildSupplierDataCompassMetrics(row);
  // The row's own cateId 5 overrides the nested cate_id 1, while "extra" survives the merge.
  EXPECT_EQ(block["request_scope"], json::parse(R"({"cate_id": 5, "extra": "e"})"));
  EXPECT_EQ(block["rank_positions"], json::parse(R"({"gmv": 2})"));
  // peer_percentile is carried over from the earlier block into the newly built one.
  EXPECT_EQ(block["derived_metrics"]["peer_percentile"], json::parse(R"({"x": 1})"));
  EXPECT_EQ(block["quality_flags"]["missing_fields"],
            json::parse(R"(["abCntIndex", "prepayOrdCntIndex", "recOrdAmtIndex"])"));
  EXPECT_EQ(block["quality_flags"]["low_base"], true);
  EXPECT_EQ(*LatestSupplierMetricDate(block), "2026-01-01");
  // Three metrics have no series, so there is no date that all of them share.
  EXPECT_EQ(latestSharedSupplierMetricDate(block), "");

  auto empty = PrepareBoundOwnStoreSupplierMetrics(R"({"data": []})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, "success_empty");
  auto partial = PrepareBoundOwnStoreSupplierMetrics(R"({"data": [{"uvDetailIndex": [{"ds": "20260101", "tagValue": 1}]}]})");
  ASSERT_TRUE(partial);
  // One metric present and the others missing makes the record partial, not a failure.
  EXPECT_EQ(partial->status, "partial");
  EXPECT_EQ(partial->object_key, "own_store:bound");
  auto bad = PrepareBoundOwnStoreSupplierMetrics(R"({"data": [[1]]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "bound own-store supplier metrics has an invalid data row");
  // "suppliers" wins over "data" even when its list is empty.
  const json rows = json::parse(R"({"suppliers": [], "data": [{"a": 1}]})");
  ASSERT_NE(extractSupplierRows(rows), nullptr);
  EXPECT_TRUE(extractSupplierRows(rows)->empty());
}

}  // namespace
}  // namespace sellbox::competitoranalysis
