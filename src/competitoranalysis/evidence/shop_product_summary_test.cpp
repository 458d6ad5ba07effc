/*
 * These tests take the summary from its smallest readers up to the written JSON file. The first
 * two work on values and records built in memory, while the fixture writes raw responses and an
 * evidence file into a temporary folder and runs the full path over them. One shared set of
 * requests covers full, partial and failed stores, and its expected counts depend on the raw files
 * written in SetUp, so a change to either has to be carried into the assertions.
 */
#include "competitoranalysis/evidence/shop_product_summary.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "competitoranalysis/evidence/price_unit_registry.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The record count is fixed at 99, far from the number of rows, so a test can tell the stated
// total from the rows parsed.
std::string response(const std::string& rows) {
  return R"({"success": true, "data": {"recordCount": 99, "data": )" + rows + "}}";
}

// Flattens buckets to texts such as "2–10=2", so that one comparison checks names, counts and
// order.
std::vector<std::string> labels(const std::vector<ShopProductBucketSummary>& b) {
  std::vector<std::string> out;
  for (const auto& x : b) out.push_back(x.bucket + "=" + std::to_string(x.count));
  return out;
}

// Fills the unit and the flags the way the file parser does, so the builder can be tested without
// files. An absent price or minimum order leaves its flag false.
ShopProductSampleRecord record(std::string key, std::optional<double> price, std::optional<double> moq,
                               std::string unit = "", std::string category = "") {
  ShopProductSampleRecord r;
  r.key = std::move(key);
  r.unit_code = unit;
  if (auto l = resolvePriceUnitCode(unit)) {
    r.unit_label = r.unit_label_zh = l->zh;
    r.unit_label_en = l->en;
    r.unit_resolved = true;
  }
  if (price) r.price = *price, r.has_price = true;
  if (moq) r.moq = *moq, r.has_moq = true;
  r.category_name = category;
  return r;
}

TEST(PriceUnits, RegistryAndNumberReaders) {
  ASSERT_TRUE(resolvePriceUnitCode(" 20 "));
  EXPECT_EQ(resolvePriceUnitCode("20")->zh, "套");
  EXPECT_EQ(resolvePriceUnitCode("92")->en, "Combo/Combos");
  EXPECT_EQ(resolvePriceUnitCode("1")->zh, "袋");
  // The refused codes include 0 and 93, which lie just outside the accepted codes 1 and 92 tested
  // above.
  for (const char* bad : {"0", "93", "-4", "abc", ""}) EXPECT_FALSE(resolvePriceUnitCode(bad)) << bad;
  // The price text has a currency prefix, a thousands comma and a range, and has to give 1250.5.
  // "none" holds text without a number, so the search has to move on to the next key.
  const RawRow row = rawRowOf(R"({"price": "US $1,250.50 - 2,000", "priceRange": "3-4", "none": "n/a", "r": "$2 - 5"})");
  EXPECT_EQ(rawFirstNonNegativeDecimal(row, {"price"}), 1250.5);
  EXPECT_EQ(rawFirstNonNegativeDecimal(row, {"none", "r"}), 2);
  EXPECT_FALSE(rawFirstNonNegativeDecimal(row, {"none", "missing"}));
  EXPECT_EQ(rawFiniteNumber("\" 7.5 \""), 7.5);
  EXPECT_FALSE(rawFiniteNumber("-1"));
  // Too large for a double, so it has to be refused and not read as infinity.
  EXPECT_FALSE(rawFiniteNumber("1e400"));
}

// The records sit on or just past the band limits, such as minimum orders of 10, 10.5, 500 and
// 501, so a changed comparison shows up as a shifted count. They also mix known units, an unknown
// code and missing units.
TEST(BuyerBehaviour, BandsUnitsAndCategories) {
  std::vector<ShopProductSampleRecord> records = {
      record("id:1", 3.5, 1, "20", "Lamps"),     record("id:2", 12, 0.5, "28", "Lamps"),
      record("id:3", 1, 10, "abc", "Desks"),     record("id:4", std::nullopt, 10.5, "", "Desks"),
      record("id:5", 40, 500, "20", "Chairs"),   record("id:6", 6, 501, "20", "Lamps"),
      record("id:7", 2, std::nullopt, "", "Beds"), record("id:8", 30, 50, "28", "Chairs"),
      record("id:9", 5, 100, "", "Desks"),
  };
  ShopProductStoreSummary s = buildShopProductStoreSummary("competitor", "a.en.veltrix.com", 1, 0, records);
  // The order is by label bytes: digits come before ">" and the placeholder is last, which is why
  // "101–500" stands ahead of "11–50".
  EXPECT_EQ(labels(s.moq_buckets),
            (std::vector<std::string>{"1=1", "101–500=1", "11–50=2", "2–10=2", "51–100=1", ">500=1", "未解析=1"}));
  ASSERT_EQ(s.price_by_unit.size(), 4u);
  EXPECT_EQ(s.price_by_unit[0].unit_code, "20");  // 套 before 盒 in byte order
  EXPECT_EQ(s.price_by_unit[0].customer_label, "套");
  EXPECT_EQ(labels(s.price_by_unit[0].buckets), (std::vector<std::string>{">$2–5=1", ">$30=1", ">$5–10=1"}));
  EXPECT_EQ(s.price_by_unit[1].unit_code, "28");
  EXPECT_EQ(s.price_by_unit[2].unit_code, "abc");
  EXPECT_FALSE(s.price_by_unit[2].unit_resolved);
  EXPECT_EQ(s.price_by_unit[2].customer_label, "");
  EXPECT_EQ(s.price_by_unit[3].unit_code, "未解析");
  EXPECT_EQ(s.price_analysis.status, "partial");
  // Eight of the nine records have a price: ids 1, 2, 5, 6 and 8 have a known unit, and ids 3, 7
  // and 9 do not. Id 4 has no price and is in neither count.
  EXPECT_EQ(s.price_analysis.resolved_product_count, 5);
  EXPECT_EQ(s.price_analysis.unresolved_product_count, 3);
  // Four categories go in; Beds, with a single record, is cut.
  ASSERT_EQ(s.top_categories.size(), 3u);
  EXPECT_EQ(s.top_categories[0].category_name, "Desks");  // 3 each: by name
  EXPECT_EQ(s.top_categories[1].category_name, "Lamps");
  EXPECT_EQ(s.top_categories[2].category_name, "Chairs");

  // Both cases end as "unavailable" but for different reasons, no prices here and a price without
  // a known unit below, so the notes are what is compared.
  ShopProductStoreSummary none = buildShopProductStoreSummary("competitor", "a", 0, 0, {});
  EXPECT_EQ(none.price_analysis.status, "unavailable");
  EXPECT_EQ(none.price_analysis.customer_note, "本次未取得可用价格数据，价格带暂不分析。");
  ShopProductStoreSummary unverified = buildShopProductStoreSummary("competitor", "a", 0, 0, {record("id:1", 3, 1)});
  EXPECT_EQ(unverified.price_analysis.customer_note, "本次未取得可核验的商品计量单位，价格带暂不进行跨商品比较。");
}

// Holds the raw files and the evidence in one folder, since the summary finds raw files by name
// relative to the evidence file.
class BuyerBehaviourEvidence : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    // The rows cover numbers given as text, an unknown unit code, a product known only by its URL
    // and a row without identity. The first URL is relative.
    strutil::WriteTestFile(dir_ / "a1.json", response(R"([
      {"id": 1, "price": "US $3.5 - 4", "priceUnit": 20, "minOrderQuantity": "10 Sets", "totalImpsCnt": 100, "crtOrd": 4,
       "cateName": "Lamps", "categoryId": "c1", "prodName": "Lamp", "detailUrl": "/p/1.html"},
      {"id": 2, "price": "$12", "priceUnit": "abc", "totalImpsCnt": "50", "totalClkCnt": 3, "crtOrd": 9, "prodName": "Desk"},
      {"detailUrl": "https://www.veltrix.com/p/3.html", "crtOrd": 1},
      {"name": "no identity"}])"));
    // Repeats both ids of the first file to test the merge: id 2 now has three metrics against two
    // and wins, while id 1 has one against one and keeps the earlier record.
    strutil::WriteTestFile(dir_ / "a2.json", response(R"([{"id": 2, "totalImpsCnt": 60, "totalClkCnt": 1, "mcFbUv": 2}, {"id": 1, "totalImpsCnt": 1}])"));
    strutil::WriteTestFile(dir_ / "b.json", response(R"([{"id": 5, "crtOrd": 2, "prodName": "No URL"}])"));
    strutil::WriteTestFile(dir_ / "bad.json", R"({"success": false})");
    // A well-formed response outside the run folder, so that its refusal can only come from its
    // location and not from its content.
    strutil::WriteTestFile(tmp_.path() / "x.json", response("[]"));
  }
  // Overwrites the same evidence file on each call, so a test has to finish with one set of
  // requests before writing the next.
  std::string evidence(const std::string& requests) {
    const std::string p = (dir_ / "shop_product_requests.json").string();
    strutil::WriteTestFile(p, R"({"schema_version": "shop_product_evidence/v1", "requests": )" + requests + "}");
    return p;
  }
  // The rows are deliberately out of order, with the own store first and competitor a last, so the
  // sorted result cannot come about by chance. The failed row names a readable file to show that
  // it is ignored.
  const std::string rows_ = R"([
    {"role": "own_store", "object_key": "own_store:bound", "identity_mode": "current_bound_store", "status": "success_with_data",
     "raw_files": ["b.json"], "request_scope": {"statistics_type": "day", "stat_date": "20260227"}},
    {"role": "competitor", "domain": "https://b.en.veltrix.com/", "status": "success_with_data", "raw_files": ["b.json"],
     "request_scope": {"stat_date": "27/02/2026"}},
    {"role": "competitor", "domain": "c.en.veltrix.com", "status": "failed", "raw_files": ["a1.json"], "record_count": 4},
    {"role": "competitor", "domain": "d.en.veltrix.com", "status": "success_with_data"},
    {"role": "competitor", "domain": "a.en.veltrix.com", "status": "partial", "record_count": "15",
     "raw_files": ["a1.json", "a2.json", "../x.json", "bad.json"], "request_scope": {"stat_date": "2026-02-27"}}])";
  // Has to be declared before dir_, because members are initialized in order and dir_ is built
  // from its path.
  strutil::ScopedTempDir tmp_{"ca-buyer"};
  fs::path dir_ = tmp_.path() / "run";
};

// Reads one file directly, before any merging, so the records are still in row order and can be
// checked by index.
TEST_F(BuyerBehaviourEvidence, SampleRecordsOfOneFile) {
  auto sample = parseShopProductSampleFile(ctx::Context{}, (dir_ / "a1.json").string());
  ASSERT_TRUE(sample) << sample.error().Text();
  ASSERT_EQ(sample->records.size(), 3u);  // the row without id or URL is skipped
  const ShopProductSampleRecord& lamp = sample->records[0];
  EXPECT_EQ(lamp.key, "id:1");
  EXPECT_TRUE(lamp.has_price);
  EXPECT_EQ(lamp.price, 3.5);
  EXPECT_EQ(*resolvedPriceUnitLabel(lamp), "套");
  // Read from "10 Sets", so the text after the number is ignored.
  EXPECT_EQ(lamp.moq, 10);
  EXPECT_EQ(sample->records[2].key, "url:https://www.veltrix.com/p/3.html");
  EXPECT_EQ(sample->total, 99);
  EXPECT_EQ(parseShopProductSampleFile(ctx::Context{}, (dir_ / "bad.json").string()).error().Text(),
            "shop_product response envelope reports success=false");
}

// Runs all five requests at once. Competitors a to d come first and the own store last, which the
// indexes below rely on.
TEST_F(BuyerBehaviourEvidence, StoresWarningsAndConfinedSamples) {
  auto s = SummarizeShopProductEvidence(ctx::Context{}, evidence(rows_));
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->stores.size(), 5u);
  const ShopProductStoreSummary& a = s->stores[0];
  EXPECT_EQ(a.domain, "a.en.veltrix.com");
  EXPECT_EQ(a.sample_size, 3);
  // All four named files count as sources, and two of them, the one outside the folder and the one
  // reporting failure, count as unreadable.
  EXPECT_EQ(a.source_file_count, 4);
  EXPECT_EQ(a.unreadable_files, 2);
  EXPECT_EQ(a.unfiltered_record_count, 15);
  // The count of 15 above was given as text in the evidence.
  EXPECT_EQ(a.stat_date, "2026-02-27");
  // id 2 from the second file has more metric values; id 1 keeps the first.
  EXPECT_EQ(a.metrics.at("exposure_index").sum, 160);
  // Of the three merged products the one known by URL has no metrics, so the sum of 100 and 60
  // rests on two values.
  EXPECT_EQ(a.metrics.at("exposure_index").valid_count, 2);
  EXPECT_EQ(a.metrics.at("click_index").valid_count, 1);
  EXPECT_EQ(a.metrics.at("inquiry_user_index").average, 2);
  // No row carries this metric, yet its entry exists with an average of 0.
  EXPECT_EQ(a.metrics.at("visitor_index").average, 0);
  EXPECT_EQ(a.top_products.size(), 3u);
  ASSERT_TRUE(a.representative_product);
  EXPECT_EQ(a.representative_product->product_id, "1");  // the first with a product URL
  EXPECT_EQ(s->stores[1].domain, "b.en.veltrix.com");
  // The day-first date cannot be normalized and becomes empty, and the request is still accepted.
  EXPECT_EQ(s->stores[1].stat_date, "");
  EXPECT_EQ(s->stores[2].sample_size, 0);  // failed: no samples read
  EXPECT_EQ(s->stores[2].source_file_count, 0);
  EXPECT_EQ(s->stores[2].price_analysis.status, "unavailable");
  const ShopProductStoreSummary& own = s->stores[4];
  EXPECT_EQ(own.role, "own_store");
  EXPECT_EQ(own.stat_date, "2026-02-27");
  EXPECT_EQ(own.statistics_type, "day");
  // An own store gets no representative product, and the list below has no warning for it either.
  EXPECT_FALSE(own.representative_product);
  // The file outside the folder appears twice under different prefixes, because the sample and the
  // Top items each read the list of raw files. The failed store adds only its own status warning.
  EXPECT_EQ(s->warnings, (std::vector<std::string>{
                             "ranked_sample_raw_file_invalid:a.en.veltrix.com:../x.json",
                             "ranked_sample_raw_file_unreadable:a.en.veltrix.com:bad.json",
                             "ranked_sample_raw_files_missing:d.en.veltrix.com",
                             "representative_product_unavailable:b.en.veltrix.com",
                             "representative_product_unavailable:d.en.veltrix.com",
                             "shop_product_failed:c.en.veltrix.com",
                             "shop_product_partial:a.en.veltrix.com",
                             "shop_product_raw_file_invalid:a.en.veltrix.com:x.json",
                         }));
  const json out = json::parse(toJSON(*s).dump());
  // The lamp at 3.5 is the only record in the first unit group, hence a single bucket.
  EXPECT_EQ(out["stores"][0]["price_by_unit"][0]["buckets"], json::parse(R"([{"bucket": ">$2–5", "count": 1}])"));
  EXPECT_EQ(out["stores"][0]["price_by_unit"][0]["unit_label_zh"], "套");
  EXPECT_EQ(out["stores"][2]["moq_buckets"], json::array());
  // An empty list of Top items is left out altogether, unlike the bucket list above, which is
  // written as [].
  EXPECT_FALSE(out["stores"][2].contains("top_products"));
}

// Covers requests that refuse the whole summary, then checks that running the same evidence twice
// writes the same bytes.
TEST_F(BuyerBehaviourEvidence, RefusedRowsAndByteIdenticalSummaries) {
  struct Case {
    const char* rows;
    const char* want;
  };
  const Case cases[] = {
      {R"([{"role": "competitor", "domain": "a.en.veltrix.com", "status": "not_called"}])",
       "shop_product was not called for \"a.en.veltrix.com\""},
      {R"([{"role": "seller", "domain": "a.en.veltrix.com", "status": "failed"}])", "shop_product request has invalid role \"seller\""},
      {R"([{"role": "competitor", "domain": "a.en.veltrix.com", "status": "done"}])",
       "shop_product request has invalid status \"done\""},
      {R"([{"role": "own_store", "status": "failed"}])", "shop_product request has invalid domain \"\""},
      {R"([{"role": "competitor", "domain": "a.en.veltrix.com", "status": "failed"},
          {"role": "competitor", "domain": "https://a.en.veltrix.com/", "status": "failed"}])",
       "duplicate shop_product summary object competitor:a.en.veltrix.com"},
      {"[]", "shop_product status JSON must contain requests"},
  };
  // All cases write to the same evidence path, and the trace names the expected message when one
  // of them fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = SummarizeShopProductEvidence(ctx::Context{}, evidence(c.rows));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // Each pass starts again from the evidence, so the comparison covers the reading, merging and
  // sorting as well as the writing.
  std::string bytes[2];
  for (auto& b : bytes) {
    auto s = SummarizeShopProductEvidence(ctx::Context{}, evidence(rows_));
    ASSERT_TRUE(s);
    const std::string path = (dir_ / "buyer_behavior_summary.json").string();
    ASSERT_TRUE(writeJSONAtomicContext(ctx::Context{}, path, toJSON(*s)));
    b = *readFileContext(ctx::Context{}, path);
  }
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_NE(bytes[0].find("\"unit_code\": \"未解析\""), std::string::npos);
}

}  // namespace
}  // namespace sellbox::competitoranalysis
