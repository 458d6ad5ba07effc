/*
 * Tests the scope checks, the title rule and the delivery warnings on small results built in
 * memory, with temporary directories where a file has to be read. The two builders give a result
 * that passes by default, and each test changes just the field whose effect it is after. Failures
 * are compared by reason id, or by a piece of the message where the counts matter.
 */
#include "app/competitor/report/delivery_checks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/competitor/collect/collect_run.hpp"
#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;

// The defaults describe an ordinary ranked store. Its one blank product is enough to keep it out
// of the missing-products warning.
ca::StoreBenchmark store(std::string url, std::string source = "ranking", int products = 1) {
  ca::StoreBenchmark s;
  s.Candidate.StoreURL = std::move(url);
  s.Candidate.Source = std::move(source);
  s.Products.resize(products);
  return s;
}

ca::AnalysisResult benchmark(std::vector<ca::StoreBenchmark> stores, std::string mode = "benchmark") {
  ca::AnalysisResult r;
  r.Metadata.Mode = std::move(mode);
  r.Stores = std::move(stores);
  // The count is read from r.Stores because the parameter has been moved from. Required, attempted
  // and complete all equal it, so coverage is full until a test changes it.
  const int n = static_cast<int>(r.Stores.size());
  r.Coverage.Required = r.Coverage.Attempted = r.Coverage.Complete = n;
  r.Coverage.Status = "complete";
  return r;
}

// An empty string means the check passed. An error without a structured part gives its text, so
// the failed comparison shows what came back.
std::string reasonOf(const std::expected<void, errors::Error>& got) {
  if (got) return "";
  const errors::Structured* s = got.error().Find();
  return s ? s->Reason : got.error().Text();
}

// A store domain may differ in case and end in a dot, but the bare domain and its www host are no
// stores. The profile's URL serves when the candidate has none, without port and path.
TEST(CompetitorDeliveryChecksTest, StoreDomainsAndExplicitSelection) {
  EXPECT_TRUE(isCompetitorAnalysisVeltrixStoreDomain("ShopA.EN.VELTRIX.COM."));
  EXPECT_FALSE(isCompetitorAnalysisVeltrixStoreDomain("veltrix.com"));
  EXPECT_FALSE(isCompetitorAnalysisVeltrixStoreDomain("www.veltrix.com"));
  EXPECT_FALSE(isCompetitorAnalysisVeltrixStoreDomain(""));
  ca::StoreBenchmark profileOnly;
  profileOnly.Profile.StoreURL = "B.en.veltrix.com:443/x";
  EXPECT_EQ(analysisStoreDomain(profileOnly), "b.en.veltrix.com");

  EXPECT_FALSE(analysisUsesExplicitStoreSelection(benchmark({})));
  EXPECT_TRUE(analysisUsesExplicitStoreSelection(
      benchmark({store("a.en.veltrix.com", " Explicit_URL "), store("b.en.veltrix.com", "explicit_url")})));
  // One ranked store is enough to end the explicit selection.
  EXPECT_FALSE(analysisUsesExplicitStoreSelection(
      benchmark({store("a.en.veltrix.com", "explicit_url"), store("b.en.veltrix.com", "ranking")})));
}

TEST(CompetitorDeliveryChecksTest, CollectedObjectsMatchTheRequiredCount) {
  // The first two entries are the same domain once scheme and trailing slash are gone, so three
  // stores yield two valid domains.
  const auto dup = benchmark({store("https://a.en.veltrix.com"), store("a.en.veltrix.com/"), store("c.en.veltrix.com")});
  auto got = validateCompetitorAnalysisCollectedObjects(3, dup);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("required=3 stores=3 unique_valid_domains=2 invalid_domains=0"), std::string::npos)
      << got.error().Text();
  // The count of stores is right here, but one of the two has no valid store domain.
  const auto bare = benchmark({store("a.en.veltrix.com"), store("veltrix.com")});
  EXPECT_EQ(reasonOf(validateCompetitorAnalysisCollectedObjects(2, bare)), "scope_mismatch");
  EXPECT_TRUE(validateCompetitorAnalysisCollectedObjects(2, benchmark({store("a.en.veltrix.com"), store("b.en.veltrix.com")})));

  // The padded, capitalised mode must still select the product rule. The first three URLs share
  // the key "x.com/item/1", the fourth gives "x.com/item/2" and the last four give none, which
  // makes two.
  ca::AnalysisResult products = benchmark({}, " Product ");
  for (const char* url : {"https://x.com/item/1", "https://X.COM:8443/item/1/", "http://x.com/item/1?q=2#f",
                          "https://x.com/item/2", "ftp://x.com/item/3", "https://x.com/", "not a url", ""}) {
    products.Products.emplace_back().ProductURL = url;
  }
  EXPECT_TRUE(validateCompetitorAnalysisCollectedObjects(2, products));
  // The four URLs without a key do not fill the missing third place.
  auto three = validateCompetitorAnalysisCollectedObjects(3, products);
  ASSERT_FALSE(three);
  EXPECT_NE(three.error().Text().find("required=3 unique_products=2"), std::string::npos);
}

TEST(CompetitorDeliveryChecksTest, CoverageAndTitleAgainstTheScope) {
  strutil::ScopedTempDir dir("delivery-safety");
  const std::string md = (dir.path() / "report.md").string();
  // The results below are copies of this one with a single aspect changed, so each expected reason
  // can come only from that change or from the title.
  const auto three = benchmark({store("a.en.veltrix.com"), store("b.en.veltrix.com"), store("c.en.veltrix.com")});
  auto explicitThree = three;
  for (auto& s : explicitThree.Stores) s.Candidate.Source = "explicit_url";
  auto storeMode = benchmark({store("a.en.veltrix.com")}, "store");
  auto partial = three;
  partial.Coverage.Complete = 2;
  partial.Coverage.Partial = 1;
  partial.Coverage.Status = "partial";
  auto noStatus = three;
  noStatus.Coverage.Status.clear();
  // Two attempted of three required fails on the receipt, before the stores or the title are
  // looked at.
  auto short_ = three;
  short_.Coverage.Attempted = 2;

  // The cases point at the results above, which outlive the loop. They also show that only an H1
  // counts, that it need not be the first line, and that a partial collection passes the gate.
  struct Case {
    const ca::AnalysisResult* result;
    std::string markdown;
    std::string reason;  // empty: passes
  } cases[] = {
      {&three, "# LED 灯 Top3 标杆商家竞品分析报告\n", ""},
      {&three, "intro\n# LED 灯 top 03 分析\n", ""},
      {&partial, "# LED 灯 Top3 分析\n", ""},
      {&three, "# LED 灯 Top5 分析\n", "scope_mismatch"},
      {&three, "# LED 灯 分析\n## Top 3\n", "scope_mismatch"},
      {&explicitThree, "# 三家店铺 Top3\n", "report_markdown_invalid"},
      {&explicitThree, "# 三家店铺分析\n", ""},
      {&storeMode, "# A 店 Top1\n", "report_markdown_invalid"},
      {&storeMode, "# A 店分析\n## Top 1\n", ""},
      {&noStatus, "# LED 灯 Top3\n", "coverage_missing"},
      {&short_, "# LED 灯 Top3\n", "scope_mismatch"},
  };
  for (const Case& c : cases) {
    strutil::WriteTestFile(md, c.markdown);
    EXPECT_EQ(reasonOf(validateCompetitorAnalysisDeliverySafetyFor(*c.result, md)), c.reason) << c.markdown;
  }
  // The data is valid for this call, so the reason can only come from the unreadable Markdown
  // file.
  EXPECT_EQ(reasonOf(validateCompetitorAnalysisDeliverySafetyFor(three, (dir.path() / "missing.md").string())),
            "invalid_parameter_value");

  // From the data file: read back, then the same checks; nothing to read is no data.
  const std::string data = (dir.path() / "data.json").string();
  nlohmann::ordered_json encoded;
  ca::to_json(encoded, three);
  strutil::WriteTestFile(data, encoded.dump());
  strutil::WriteTestFile(md, "# LED 灯 Top3\n");
  EXPECT_TRUE(validateCompetitorAnalysisDeliverySafety({}, md, data));
  strutil::WriteTestFile(md, "# LED 灯 Top4\n");
  EXPECT_EQ(reasonOf(validateCompetitorAnalysisDeliverySafety({}, md, data)), "scope_mismatch");
  // The Markdown still holds the wrong Top4 title, so getting "no_data" also shows that the data
  // is read before the title is checked.
  strutil::WriteTestFile(data, "");
  EXPECT_EQ(reasonOf(validateCompetitorAnalysisDeliverySafety({}, md, data)), "no_data");
  EXPECT_EQ(reasonOf(validateCompetitorAnalysisDeliverySafety({}, md, data + ".missing")), "no_data");
}

TEST(CompetitorDeliveryChecksTest, DeliveryWarningsInOrderWithoutRepeats) {
  // Three stores have no products, and the second has no URL either, so it must be listed by its
  // supplier name. The fourth has a product and stays out of the list.
  auto r = benchmark({store("b.en.veltrix.com", "ranking", 0), store("", "ranking", 0), store("a.en.veltrix.com", "ranking", 0),
                      store("c.en.veltrix.com")});
  r.Stores[1].Candidate.SupplierName = "Zed Co";
  r.Coverage.Required = r.Coverage.Attempted = 3;
  r.Coverage.Complete = 2;
  r.Coverage.Partial = 1;
  r.Coverage.Status = "partial";
  ca::ShopProductEvidenceValidation v;
  // "shared" is also among the incoming warnings. It must appear once, at the earlier place it has
  // here.
  v.warnings = {"shop_product_partial:a", "shared"};
  // The names are sorted by byte value, which puts the capital of "Zed Co" ahead of the lower-case
  // domains.
  EXPECT_EQ(analysisDeliveryWarnings({"shared", "profile_only"}, r, v),
            (std::vector<std::string>{"collection_coverage_partial: complete=2 partial=1 failed=0 missing=0 required=3",
                                      "representative_products_unavailable:Zed Co,a.en.veltrix.com,b.en.veltrix.com",
                                      "shop_product_partial:a", "shared", "profile_only"}));
  const auto complete = benchmark({store("a.en.veltrix.com")});
  // Without report facts there is no key-metrics table to judge, so that warning is absent too.
  EXPECT_TRUE(analysisDeliveryWarnings({}, complete, {}).empty());
}

TEST(CompetitorDeliveryChecksTest, AKeyMetricsSectionWithoutAFigureIsADeliveryWarning) {
  auto r = benchmark({store("a.en.veltrix.com"), store("b.en.veltrix.com")});
  ca::ReportFacts facts;
  facts.SchemaVersion = std::string(ca::kReportFactsSchema);
  // The stores go in as b, then a, so finding "a Co" first in the warning proves the sorting.
  for (const char* label : {"b", "a"}) {
    ca::ReportStoreFacts f;
    f.Role = "competitor";
    f.SupplierName = std::string(label) + " Co";
    f.Domain = std::string(label) + ".en.veltrix.com";
    facts.Stores.push_back(f);
  }
  // Metrics without a single figure print as not obtained too.
  facts.Stores[1].BusinessMetrics = ca::ReportBusinessMetrics{};
  r.ReportFacts = ca::reportFactsValue(facts);
  const std::vector<std::string> warned = analysisDeliveryWarnings({}, r, {});
  // Coverage is full and each store has a product, so the metrics warning must be the only one.
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(warned);
  const std::string& w = warned[0];
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(w.rfind(std::string(kBusinessMetricsUnavailableWarning), 0), 0u) << w;
  EXPECT_LT(w.find("a Co"), w.find("b Co")) << w;
  EXPECT_NE(w.find("key_metrics_raw, key_metrics_derived"), std::string::npos) << w;
  // One store with a figure leaves the section something: no such warning.
  facts.Stores[1].BusinessMetrics->WindowSummary = {{"sum", {{"uv_detail_index", 150.25}}},
                                                    {"effective_daily_average", {{"uv_detail_index", 5.1}}}};
  // The changed facts must be encoded again for the result to carry them.
  r.ReportFacts = ca::reportFactsValue(facts);
  EXPECT_TRUE(analysisDeliveryWarnings({}, r, {}).empty());
}

// One file is rewritten for each state: absent, current schema, older schema and broken JSON. Only
// the second gives warnings; the others give an empty list and no error.
TEST(CompetitorDeliveryChecksTest, CustomerProfileWarningsOnlyFromTheCurrentSchema) {
  strutil::ScopedTempDir dir("profile-warnings");
  const auto file = dir.path() / "customer_profile_summary.json";
  EXPECT_TRUE(analysisCustomerProfileWarnings(dir.str()).empty());
  strutil::WriteTestFile(file, R"({"schema_version":"customer_profile_summary/v1","warnings":["w1","w2"]})");
  EXPECT_EQ(analysisCustomerProfileWarnings(dir.str()), (std::vector<std::string>{"w1", "w2"}));
  strutil::WriteTestFile(file, R"({"schema_version":"customer_profile_summary/v0","warnings":["w1"]})");
  EXPECT_TRUE(analysisCustomerProfileWarnings(dir.str()).empty());
  strutil::WriteTestFile(file, "{not json");
  EXPECT_TRUE(analysisCustomerProfileWarnings(dir.str()).empty());
}

}  // namespace
}  // namespace sellbox::app::competitor
