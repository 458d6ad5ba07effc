/*
 * Writes small Markdown reports to a temporary file, runs the validator on each, and looks for
 * exact diagnostic codes in the record it returns. Most cases pair a report that breaks a rule
 * with a close variant that keeps it, so the boundary of the rule is pinned from both sides. Store
 * and product rules also need collected data, which comes from one shared fixture whose domain,
 * URLs, floor names and image count are repeated in the report texts. The last test calls the
 * small helpers directly, without a file.
 */
#include "competitoranalysis/report/report_validation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "competitoranalysis/shared/collect_result.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

const ctx::Context validCtx = ctx::Context::Background();

// The validator takes a path, not text, so the report is written to disk first. The directory
// object stays in scope until the function returns, which keeps the file in place while it is
// read.
ProductReportValidation validate(const std::string& text, const AnalysisResult& r = {},
                                 ShopProductEvidenceValidation evidence = {}) {
  strutil::ScopedTempDir dir;
  const std::string path = (dir.path() / "report.md").string();
  EXPECT_TRUE(writeFileAtomicContext(validCtx, path, text, 0600));
  auto v = ValidateProductReport(validCtx, path, r, evidence);
  EXPECT_TRUE(v);
  return *v;
}

// Compares whole strings, so a code must be spelled out with its suffix. Negative checks pass for
// any other spelling, so renaming a code means updating them too.
bool has(const std::vector<std::string>& list, const std::string& d) {
  return std::find(list.begin(), list.end(), d) != list.end();
}

TEST(ReportValidation, EmptyReportAndSectionOrder) {
  ProductReportValidation v = validate("");
  EXPECT_EQ(v.Errors, (std::vector<std::string>{
                          "missing_report_section:key_metrics", "missing_report_section:customer_profile",
                          "missing_report_section:product_richness", "missing_report_section:homepage",
                          "missing_report_section:listing", "missing_report_section:next_steps",
                          "missing_report_section:summary", "missing_report_section:gap_diagnosis"}));
  // A blocking diagnostic is added to both lists, so of the 8 errors 2 block and the other 6 are
  // advisory.
  EXPECT_EQ(v.BlockingErrors.size(), 2u);
  EXPECT_EQ(v.MissingSections.size(), 8u);
  EXPECT_FALSE(v.OK);
  auto j = toJSON(v);
  // An empty warnings list is written as null, while an empty list of collected domains stays an
  // array. Readers of the JSON depend on that difference.
  EXPECT_TRUE(j["warnings"].is_null());
  EXPECT_TRUE(j["collected_domains"].is_array());

  // All eight sections are present, but the homepage one stands before the customer profile and
  // product richness. Only the moved section is reported, not the two it jumped over.
  v = validate("## 关键经营指标\n## 首页深拆\n## 买家画像\n## 商品丰富度\n## Listing 深拆\n## 下一步建议\n## 一、结论与建议\n## 差距诊断\n");
  std::vector<std::string> order;
  // Bare headings can raise content diagnostics as well, so only the order and missing-section
  // codes are compared.
  for (const auto& e : v.Errors) {
    if (e.starts_with("report_section_order_invalid:") || e.starts_with("missing_report_section:")) order.push_back(e);
  }
  EXPECT_EQ(order, std::vector<std::string>{"report_section_order_invalid:homepage"});
  // A heading inside a fenced block is no section.
  v = validate("```\n## 关键经营指标\n```\n");
  EXPECT_TRUE(has(v.Errors, "missing_report_section:key_metrics"));
}

TEST(ReportValidation, TableCommentaryAndSectionContent) {
  const std::string table = "| a | b |\n|---|---|\n| 1 | 2 |\n";
  auto v = validate("## 商品丰富度\n" + table + "## next\n");
  EXPECT_TRUE(has(v.Errors, "table_analysis_missing:1"));
  // The 87 filler bytes are all replaced by 29 Chinese characters of three bytes each. The closing
  // full stop does not count, so the commentary stays one short of the 30 that pass in the next
  // report.
  v = validate(table + "\n表格解读：" + std::string(29 * 3, 'x').replace(0, 87, "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九") + "。\n");
  EXPECT_TRUE(has(v.Errors, "table_analysis_too_short:1"));
  v = validate(table + "\n表格解读：一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十\n");
  EXPECT_FALSE(has(v.Errors, "table_analysis_too_short:1"));
  // The longer forbidden term contains the shorter one, and both are reported. The customer
  // profile says its data was not obtained, which excuses it from having a table.
  v = validate("## 商品丰富度\n优爆品，价格带\n## 买家画像\n本次未取得画像\n## 关键经营指标\n无\n");
  EXPECT_TRUE(has(v.Errors, "product_richness_forbidden_term:优爆品"));
  EXPECT_TRUE(has(v.Errors, "product_richness_forbidden_term:爆品"));
  EXPECT_TRUE(has(v.Errors, "product_richness_insufficient"));
  EXPECT_FALSE(has(v.Errors, "customer_profile_table_missing"));
  EXPECT_TRUE(v.MissingDerivedAnalysis);
  v = validate("起草订单数 起草订单数值 订单指数 crtOrd\n## 下一步建议\n- 用 veltrix-market-analysis\n");
  EXPECT_TRUE(has(v.BlockingErrors, "shop_product_draft_order_not_labeled_as_index"));
  EXPECT_TRUE(has(v.Errors, "missing_index_disclaimer"));
  EXPECT_TRUE(has(v.BlockingErrors, "customer_report_exposes_internal_field:crtOrd"));
  EXPECT_TRUE(has(v.BlockingErrors, "next_step_skill_chinese_name_missing:veltrix-market-analysis"));
  // The unlabeled term is a prefix of the first term here, so a plain substring search would
  // wrongly flag this report. The closing words supply the index disclaimer.
  v = validate("起草订单数值 与 起草订单指数，订单指数不代表真实订单\n");
  EXPECT_FALSE(has(v.BlockingErrors, "shop_product_draft_order_not_labeled_as_index"));
  EXPECT_FALSE(has(v.Errors, "missing_index_disclaimer"));
}

// One store with a sample product, p/1, and one separately collected product, p/2, tied to the
// store by its URL. Only p/2 carries details, and auditing it alone is enough for the store to
// count as covered.
AnalysisResult storeWithHomepage() {
  AnalysisResult r;
  StoreBenchmark s;
  s.Candidate.SupplierName = "Acme Lighting";
  s.Candidate.StoreURL = "https://acmelight.en.veltrix.com/";
  s.Status.DataQuality.HomepageDeepDive = "High";
  s.Profile.HomepageDeepDive.FloorCount = 5;
  s.Profile.HomepageDeepDive.FloorSequence = {"首屏海报轮播", "工厂实拍视频"};
  s.Products.push_back({"1", 1, "Desk lamp", "https://www.veltrix.com/p/1.html", "", "", "", false, ""});
  r.Stores.push_back(s);
  Product p;
  p.ProductURL = "https://www.veltrix.com/p/2.html";
  p.StoreURL = "https://acmelight.en.veltrix.com/";
  p.Title = "LED panel";
  p.Images = std::vector<std::string>{"a", "b", "c"};
  r.Products.push_back(p);
  return r;
}

TEST(ReportValidation, HomepageBindingAndListingDepth) {
  AnalysisResult r = storeWithHomepage();
  ShopProductEvidenceValidation ev;
  ev.warnings = {"from_evidence"};
  std::string rows;
  for (int i = 0; i < 7; ++i) rows += "| 维度" + std::to_string(i) + " | x |\n";
  // The seven generated rows are the 7 in the depth code; header and separator lines are not
  // counted. The store heading is not accepted as its section, unlike the level-three headings
  // with 首页 used below.
  auto v = validate("# 店铺首页装修深拆\n## Acme Lighting\n| a | b |\n|---|---|\n" + rows, r, ev);
  EXPECT_TRUE(has(v.Errors, "homepage_depth_insufficient:7"));
  EXPECT_TRUE(has(v.BlockingErrors, "homepage_store_section_missing:acmelight.en.veltrix.com"));
  EXPECT_EQ(v.MissingHomepageDomains, std::vector<std::string>{"acmelight.en.veltrix.com"});
  EXPECT_EQ(v.Warnings.front(), "from_evidence");
  // Quotes one of the two collected floor names, hence hits=1. The next report quotes both and the
  // code disappears.
  v = validate("## 店铺首页装修深拆\n### Acme Lighting 首页\n首屏海报轮播\n", r);
  EXPECT_TRUE(has(v.BlockingErrors, "homepage_evidence_insufficient:acmelight.en.veltrix.com:hits=1"));
  v = validate("## 店铺首页装修深拆\n### Acme Lighting 首页\n首屏海报轮播，工厂实拍视频\n", r);
  EXPECT_FALSE(has(v.BlockingErrors, "homepage_evidence_insufficient:acmelight.en.veltrix.com:hits=1"));

  // Listing: the detailed product must be linked and audited with the
  // collected URL and image count.
  const std::string link = "[LED panel](https://www.veltrix.com/p/2.html)";
  auto listing = [&](const std::string& table) { return validate("## 商品组合与 Listing 深拆\n" + table, r); };
  // A bare list link is no audit table, so the product does not count and coverage is 0 of 1
  // expected stores.
  v = listing("- [x](https://www.veltrix.com/p/2.html?x=1)\n");
  EXPECT_TRUE(has(v.BlockingErrors, "listing_store_coverage_missing:acmelight.en.veltrix.com"));
  EXPECT_TRUE(has(v.Errors, "listing_store_coverage_mismatch:expected=1,actual=0"));
  const std::string good = "| 拆解项 | 分析结论 |\n|---|---|\n| 商品链接 | " + link +
                           " |\n| 代表商品选择依据 | 排名第一 |\n| 标题打法 | LED panel 关键词 |\n| 主图数量 | 3 张 |\n";
  v = listing(good);
  EXPECT_FALSE(has(v.Errors, "listing_store_coverage_missing:acmelight.en.veltrix.com")) << toJSON(v).dump();
  EXPECT_EQ(v.ListingCoverage.CoveredProducts, 1);
  EXPECT_EQ(v.ListingCoverage.CoveredDomains, std::vector<std::string>{"acmelight.en.veltrix.com"});
  // The image count was collected, so a row that calls it unknown is treated as a missing field.
  v = listing("| 拆解项 | 分析结论 |\n|---|---|\n| 商品链接 | " + link +
              " |\n| 代表商品选择依据 | 排名第一 |\n| 标题打法 | x |\n| 主图数量 | 未知 |\n");
  EXPECT_TRUE(has(v.BlockingErrors, "listing_available_fields_missing:https://www.veltrix.com/p/2.html:image_count"));
  // Cuts the final newline and adds it back, so the extra rows continue the same table with no
  // blank line between.
  v = listing(good.substr(0, good.size() - 1) + "\n| 视频 | 无视频 |\n| 备注 | 页面数据见采集结果 |\n");
  EXPECT_TRUE(has(v.BlockingErrors, "listing_generic_placeholder:https://www.veltrix.com/p/2.html"));
  EXPECT_TRUE(has(v.Errors, "listing_unsupported_definitive_claim:| 视频 | 无视频 |"));
}

TEST(ReportValidation, SmallRules) {
  EXPECT_EQ(normalizedReportIdentity("Acme-Lighting Co., 灯具 2"), "acmelightingco灯具2");
  EXPECT_EQ(normalizedReportIdentity("a.en.veltrix.com"), "aenveltrixcom");
  ProductReportValidation v;
  // Duplicates collapse and the result is sorted. The last code has nothing after its colon, so it
  // adds no domain.
  v.Errors = {"missing_report_section:listing", "missing_report_section:listing", "missing_report_section:homepage",
              "homepage_store_section_missing:"};
  populateStructuredReportDiagnostics(v);
  EXPECT_EQ(v.MissingSections, (std::vector<std::string>{"homepage", "listing"}));
  EXPECT_TRUE(v.MissingHomepageDomains.empty());
  // Counts the four label characters plus a and b; the space, punctuation, dashes and asterisk are
  // left out.
  EXPECT_EQ(countReportCharacters("表格解读：a b。-—*"), 6);
  // A dash is no usable value, so the lookup goes on to the second row with the same label.
  EXPECT_EQ(tableRowValue("| 主图数量 | - |\n| 主图数量 | 3 |", {"主图数量"}).value, "3");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
