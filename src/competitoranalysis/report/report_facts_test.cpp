/*
 * Runs hand-made analysis results through BuildReportFacts and checks the stores, warnings, tables
 * and JSON that come out. Three fixture functions supply the input: one candidate store, one
 * metrics document and one behaviour summary. The larger tests combine them so that data from
 * several inputs must meet in one store, matched by domain and by product URL. The last test calls
 * the smaller helpers directly and pins their edge cases.
 */
#include "competitoranalysis/report/report_facts.hpp"

#include <gtest/gtest.h>

#include "competitoranalysis/shared/collect_result.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;

// The label becomes the first part of the host, and the URL ends in /index.html so that a test can
// see it reduced to the bare root.
StoreBenchmark store(const std::string& label, const std::string& name) {
  StoreBenchmark s;
  s.Candidate.SupplierName = name;
  s.Candidate.StoreURL = "https://" + label + ".en.veltrix.com/index.html";
  s.Candidate.MainProducts = "Lamps";
  s.Status.Status = "complete";
  s.Status.DataQuality.HomepageDeepDive = "high";
  return s;
}

// The day count is passed as JSON so that callers can hand in a number, a fraction or a string.
// The "ignored" key is there to prove that compaction drops keys it does not know.
json metrics(json effective_days) {
  return json{{"window_summary",
               {{"effective_days", effective_days},
                {"missing_dates", {"2026-01-02"}},
                {"sum", {{"uv_detail_index", 150.25}}},
                {"effective_daily_average", {{"uv_detail_index", 5.123}}},
                {"ignored", 1}}},
              {"derived_metrics",
               {{"inquiry_efficiency_index", 0.5},
                {"trend",
                 {{"uv_detail_index", {{"change_ratio", 0.1234}}},
                  {"ab_cnt_index", {{"change_ratio", -0.05}}},
                  {"prepay_ord_cnt_index", {{"change_ratio", 0}}}}}}}};
}

// Draft order indexes fall as the product number rises, so list order is also rank order. The
// first item doubles as the representative product. The sample size is 0 although a category has
// count 2, which exercises the case where no share can be worked out.
json behaviour(int top) {
  json items = json::array();
  for (int i = 1; i <= top; ++i) {
    items.push_back({{"domain", "acme.en.veltrix.com"},
                     {"product_name", "Lamp " + std::to_string(i)},
                     {"product_url", "https://www.veltrix.com/p/" + std::to_string(i) + ".html"},
                     {"draft_order_index", 100 - i}});
  }
  return json{{"schema_version", "buyer_behavior_summary/v3"},
              {"stores",
               {{{"role", "competitor"},
                 {"domain", "acme.en.veltrix.com"},
                 {"stat_date", "2026-01-05"},
                 {"status", "success_with_data"},
                 {"sample_size", 0},
                 {"top_categories", {{{"category_name", "Lamps"}, {"count", 2}}}},
                 {"query_counts", {{"unfiltered_record_count", 42}}},
                 {"top_products", items},
                 {"representative_product", items[0]}}}}};
}

// With no input at all the five tables must still exist, holding their headers but no rows.
TEST(ReportFacts, EmptyResultWritesEmptyListsAndHeaderOnlyTables) {
  ReportFacts f = BuildReportFacts(nullptr, nullptr, AnalysisResult{});
  auto j = toJSON(f);
  EXPECT_EQ(j["schema_version"], "competitor_analysis_report_facts/v7");
  // The type is checked as well, because empty() is also true for a JSON null and the lists must
  // be written as [].
  EXPECT_TRUE(j["stores"].is_array() && j["stores"].empty());
  EXPECT_TRUE(j["warnings"].is_array() && j["warnings"].empty());
  ASSERT_EQ(f.Tables.size(), 5u);
  EXPECT_EQ(f.Tables["customer_profile"].Markdown,
            "| 店铺 | Top 买家国家 | 主要买家身份 | 主要来源渠道 | Top 进店词（搜索指数） |\n|---|---|---|---|---|");
  EXPECT_TRUE(f.Tables["top_products"].Markdown.starts_with("> 高订单指数 Top5 商品"));
  EXPECT_FALSE(toJSON(f.Tables["top_products"]).contains("row_keys"));
  EXPECT_FALSE(toJSON(ReportFacts{}).contains("tables"));
}

TEST(ReportFacts, CompetitorWithBehaviourMetricsAndRepresentative) {
  AnalysisResult r;
  r.Stores.push_back(store("acme", "Acme Lighting"));
  // The comma is dropped as a thousands separator, so "1,5" is read as 15 days, not one and a
  // half.
  r.Stores[0].Candidate.DataCompassMetrics = std::make_shared<const json>(metrics("1,5"));
  r.Stores.push_back(store("other", ""));  // no representative: a warning
  Product p;
  // This differs from the behaviour summary's first URL in letter case, trailing slash, query and
  // fragment. Both must reduce to the same key, or the representative would not count as
  // collected.
  p.ProductURL = "HTTPS://WWW.Veltrix.com/p/1.html/?x=1#top";
  p.Title = "Lamp 1 title";
  p.Images = std::vector<std::string>{"a", "b", "c"};
  p.CertificationSignals = std::vector<std::string>{"CE", "RoHS"};
  // "CE" is in both lists but must appear once in scene_trust. The visual findings come first,
  // giving ISO, CE, RoHS.
  p.VisualAnalysis.CertificationDisplay = {"ISO", "CE"};
  r.Products.push_back(p);
  ReportFacts f = BuildReportFacts(behaviour(7), nullptr, r);
  ASSERT_EQ(f.Stores.size(), 2u);
  EXPECT_EQ(f.Warnings, std::vector<std::string>{"representative_product_unavailable:other.en.veltrix.com"});
  const ReportStoreFacts& s = f.Stores[0];
  EXPECT_EQ(s.StoreURL, "https://acme.en.veltrix.com/");
  ASSERT_TRUE(s.BusinessMetrics);
  EXPECT_EQ(s.BusinessMetrics->Coverage.ObservedDays, 15);
  EXPECT_FALSE(s.BusinessMetrics->WindowSummary.contains("ignored"));
  ASSERT_TRUE(s.RepresentativeItem);
  const auto& rep = *s.RepresentativeItem;
  EXPECT_EQ(rep.DetailStatus, "collected");
  EXPECT_EQ(rep.CollectedFields["image_count"], 3);
  EXPECT_EQ(rep.CollectedFields["scene_trust"], json({"ISO", "CE", "RoHS"}));
  // Rows are required only where the product has something to show. The title, three images and
  // certificates set above earn theirs, while the rest land in UnavailableFields.
  EXPECT_EQ(rep.RequiredRows,
            (std::vector<std::string>{"商品链接", "代表商品选择依据", "标题策略", "主图数量", "场景与信任资产"}));
  EXPECT_EQ(rep.UnavailableFields,
            (std::vector<std::string>{"主图类型", "详情模块顺序", "参数与选型", "内容资产缺口", "优化导流"}));

  const auto& raw = f.Tables["key_metrics_raw"];
  // The cell holds the sum with one decimal, then the daily average with two. 150.25 is an exact
  // tie and becomes 150.3, so ties do not go to the even digit.
  EXPECT_EQ(raw.Rows[0][1], "150.3 / 5.12");
  EXPECT_EQ(raw.Rows[0][2], "本次未取得");
  EXPECT_EQ(f.Tables["key_metrics_derived"].Rows[0][1], "0.5");
  // The sign moves into the arrow: 0.1234 gives ↑12.3%, -0.05 gives ↓5.0%, and zero gets a flat
  // arrow.
  EXPECT_EQ(f.Tables["key_metrics_derived"].Rows[0][4], "DUV↑12.3%；询盘↓5.0%；订单→0.0%");
  const auto& top = f.Tables["top_products"];
  ASSERT_EQ(top.Rows.size(), 6u);  // five of acme, one placeholder row of the other store
  EXPECT_EQ(top.Rows[4][0], 5);
  EXPECT_EQ(top.Rows[0][5], "[查看商品](https://www.veltrix.com/p/1.html)");
  EXPECT_EQ(top.RowKeys[4], "competitor|acme.en.veltrix.com");
  // The second store has no supplier name, so its domain stands in for it.
  EXPECT_EQ(top.Rows[5], (ReportRow{"", "本次未取得", "other.en.veltrix.com", "本次未取得", "", ""}));
  const auto& rich = f.Tables["product_richness"];
  EXPECT_EQ(rich.Rows[0][2], 42);
  // The count is still shown when the sample size is 0. Only the share, which would divide by
  // zero, is replaced by a note.
  EXPECT_EQ(rich.Rows[0][5], "Lamps：2（本次无法计算）");

  // The JSON form reads back to the same facts, without the in-memory Markdown.
  ReportFacts back = decodeReportFacts(json::parse(toJSON(f).dump()));
  EXPECT_EQ(toJSON(back).dump(), toJSON(f).dump());
  EXPECT_TRUE(back.Tables["top_products"].Markdown.empty());
  EXPECT_FALSE(toJSON(f.Stores[1]).contains("representative_product"));
}

// The bound own store can enter the facts by two routes, each tried alone: a summary entry with
// that role, then metrics attached to the result.
TEST(ReportFacts, BoundOwnStoreFromSummariesAndMetrics) {
  AnalysisResult r;
  json profile = {{"schema_version", "customer_profile_summary/v1"},
                  {"stores", {{{"role", "own_store"}, {"object_key", "own_store:bound"}}}}};
  ReportFacts f = BuildReportFacts(nullptr, profile, r);
  ASSERT_EQ(f.Stores.size(), 1u);
  EXPECT_EQ(f.Stores[0].SupplierName, "本店");
  EXPECT_FALSE(f.Stores[0].BusinessMetrics);
  // The own store's row key uses its object key, where a competitor's uses the domain.
  EXPECT_EQ(f.Tables["key_metrics_raw"].RowKeys[0], "own_store|own_store:bound");
  // Unlike the competitor above, an own store without a representative product raises no warning.
  EXPECT_TRUE(f.Warnings.empty());

  auto bound = std::make_shared<BoundOwnStoreMetrics>();
  bound->Status = "success_empty";
  bound->DataCompassMetrics = std::make_shared<const json>("not an object");
  r.BoundOwnStoreMetrics = bound;
  f = BuildReportFacts(nullptr, nullptr, r);
  auto j = toJSON(f.Stores[0]);
  // Metrics that are not an object still keep their status, with zero days and null dates.
  // Comparing the dumped text also pins the key order, status before coverage.
  EXPECT_EQ(j["business_metrics"].dump(), R"({"status":"success_empty","coverage":{"observed_days":0,"missing_dates":null}})");
  EXPECT_EQ(f.Tables["key_metrics_raw"].Rows[0][3], "暂无数据");
}

TEST(ReportFacts, SmallRules) {
  // Negative and non-numeric day counts become 0, and fractions are cut, not rounded: 6.9 gives 6.
  for (auto [days, want] : std::vector<std::pair<json, int>>{{-3, 0}, {"x", 0}, {6.9, 6}, {"1,200", 1200}}) {
    auto m = compactReportBusinessMetrics(metrics(days));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Coverage.ObservedDays, want) << days;
  }
  EXPECT_FALSE(compactReportBusinessMetrics(json{{"other", 1}}));
  // Scheme and host are lowered, and the query, fragment and trailing slash go, but an explicit
  // port stays.
  EXPECT_EQ(canonicalReportProductURL("HTTP://A.example.com:80/x/?q#f"), "http://a.example.com:80/x");
  // The first URL yields itself and its canonical form. The second adds nothing, because both of
  // its forms are already listed.
  EXPECT_EQ(reportProductIdentityKeys({"https://a.example.com/x/", "https://a.example.com/x"}),
            (std::vector<std::string>{"https://a.example.com/x/", "https://a.example.com/x"}));
  // Zero and an empty object count as values, while blank text and an empty array do not.
  EXPECT_FALSE(reportFactValueEmpty(0));
  EXPECT_FALSE(reportFactValueEmpty(json::object()));
  EXPECT_TRUE(reportFactValueEmpty("  "));
  EXPECT_TRUE(reportFactValueEmpty(json::array()));
  EXPECT_EQ(nonEmptyCustomerValue(" "), "本次未取得");
  EXPECT_EQ(nonEmptyCustomerValue("<nil>"), "本次未取得");
  EXPECT_EQ(nonEmptyCustomerValue(" word "), "word");
  EXPECT_EQ(reportMetricValue(12.0, 1), "12");
  EXPECT_EQ(reportMetricValue(0, 4), "0");
  // Cells beyond the header are dropped and short rows are padded. A CRLF pair becomes a single
  // &#10;, so a cell never breaks its row.
  EXPECT_EQ(markdownReportTable({"a", "b", "c"}, std::vector<ReportRow>{{"x|y", "l1\r\nl2", "a\\b", "extra"}, {1}}),
            "| a | b | c |\n|---|---|---|\n| x\\|y | l1&#10;l2 | a\\\\b |\n| 1 |  |  |");
  CustomerProfileDimensionSummary d;
  d.status = "success_with_data";
  auto item = [](std::string raw, std::string shown, double share) {
    CustomerProfileItem i;
    i.raw_label = std::move(raw);
    i.display_label = std::move(shown);
    i.share = share;
    return i;
  };
  // Only the first item is usable. The other two have an empty display label and a share outside 0
  // to 1, and neither may reach the cell.
  d.top3 = {item("US", "美国", 0.4567), item("X", "", 1.2), item("CA", "", -0.1)};
  EXPECT_EQ(reportCustomerProfileCell("country", d), "美国 45.7%");
  d.top3.erase(d.top3.begin());
  EXPECT_EQ(reportCustomerProfileCell("country", d), "本次未取得");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
