/*
 * Drives the canonical table code end to end: one test runs injection on a real file in a
 * temporary directory, one feeds small strings and damaged tables to the synchronizing and
 * validating functions, and one upgrades stored facts. Each test starts from a benchmark result
 * with a single store and turns it into facts with BuildReportFacts, then damages or relabels a
 * copy to reach the branch it wants. Error texts are compared in full, so rewording a message in
 * the implementation means changing it here too.
 */
#include "competitoranalysis/report/report_canonical_tables.hpp"

#include <gtest/gtest.h>

#include "competitoranalysis/shared/collect_result.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

const ctx::Context canonCtx = ctx::Context::Background();

// The dollar sign in the default name is deliberate: if injection expanded group references in its
// replacement text, "$5" would disappear, and the first test looks for the name unchanged.
AnalysisResult oneStore(const std::string& name = "Acme $5") {
  AnalysisResult r;
  StoreBenchmark s;
  s.Candidate.SupplierName = name;
  s.Candidate.StoreURL = "https://acme.en.veltrix.com/";
  r.Stores.push_back(s);
  return r;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

TEST(CanonicalTables, InjectsOnEveryPathAndIsIdempotent) {
  strutil::ScopedTempDir dir;
  const std::string path = (dir.path() / "r.md").string();
  const ReportFacts facts = BuildReportFacts(nullptr, nullptr, oneStore());
  // The draft mixes starting points: an anchor for the raw metrics, two hand-written customer
  // tables whose headers match once bold and link markup is removed, a Top5 table of the author's
  // own, and no heading at all for product richness.
  const std::string author =
      "# R\n\n## 关键经营指标\n\n<!-- CLI_TABLE:key_metrics_raw -->\n\n## 买家画像分析\n\n"
      "| **店铺** | Top 买家国家 | 主要买家身份 | 主要来源渠道 | [Top 进店词（搜索指数）](https://x.example/) |\n|---|---|---|---|---|\n"
      "| old | a | b | c | d |\n\n| 店铺 | Top 买家国家 | 主要买家身份 | 主要来源渠道 | Top 进店词（搜索指数） |\n|---|---|---|---|---|\n"
      "| dup | a | b | c | d |\n\n## 高订单指数 Top5 商品\n\n| 排名 | 竞店 | 商品名称 | 起草订单数 | 链接 |\n|---|---|---|---|---|\n"
      "| 1 | x | y | 2 | z |\n";
  ASSERT_TRUE(writeFileAtomicContext(canonCtx, path, author, 0644));
  auto changed = EnsureCanonicalReportFactsTablesContext(canonCtx, path, facts);
  ASSERT_TRUE(changed) << changed.error().Text();
  // All five tables count as changed on the first pass, whichever way each one found its place.
  EXPECT_EQ(changed->size(), 5u);
  const std::string text = *readFileContext(canonCtx, path);
  for (const auto& spec : canonicalReportTableSpecs()) {
    EXPECT_EQ(count(text, "<!-- CLI_TABLE_BEGIN:" + spec.id + " -->"), 1u) << spec.id;
  }
  EXPECT_EQ(text.find("| old |"), std::string::npos);
  // Both hand-written copies must go; replacing just the first would leave stale rows beside the
  // injected table.
  EXPECT_EQ(text.find("| dup |"), std::string::npos);
  EXPECT_NE(text.find("Acme $5"), std::string::npos);
  // The derived block follows the raw one in the key-metric section; the
  // product-richness table gets a new section at the end.
  EXPECT_LT(text.find("CLI_TABLE_END:key_metrics_raw"), text.find("CLI_TABLE_BEGIN:key_metrics_derived"));
  EXPECT_LT(text.find("CLI_TABLE_BEGIN:key_metrics_derived"), text.find("## 买家画像分析"));
  EXPECT_NE(text.find("\n## 商品丰富度\n\n<!-- CLI_TABLE_BEGIN:product_richness -->"), std::string::npos);

  // A second run over its own output must report no changes and leave the text identical,
  // otherwise repeated runs would keep growing or rewriting the report.
  auto again = EnsureCanonicalReportFactsTablesContext(canonCtx, path, facts);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(*readFileContext(canonCtx, path), text);
}

TEST(CanonicalTables, LegacyNotesMarkersAndFailures) {
  const ReportFacts facts = BuildReportFacts(nullptr, nullptr, oneStore());
  // Index 0 has to stay the raw metrics spec, because the table fetched by name below is paired
  // with it.
  const auto& spec = canonicalReportTableSpecs()[0];
  const ReportTableFacts& raw = facts.Tables.at("key_metrics_raw");
  const std::string notes = "> 平台指数不代表真实访客量、询盘量、订单量或成交金额。\n> 本店本轮覆盖经营指标、商品结构和买家画像，不包含页面证据。\n";
  // Here the notes sit above the begin marker. They must be absorbed into the block, since leaving
  // them in place would show them twice.
  auto legacy = synchronizeCanonicalTable(
      "x\n" + notes + "\n<!-- CLI_TABLE_BEGIN:key_metrics_raw -->\nold\n<!-- CLI_TABLE_END:key_metrics_raw -->\ny", spec, raw);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(count(*legacy, "平台指数不代表真实访客量"), 1u);
  EXPECT_TRUE(legacy->starts_with("x\n<!-- CLI_TABLE_BEGIN:key_metrics_raw -->\n> 平台指数"));
  // Markers may share a line with the author's prose. The "a " before and the " b" after must
  // survive, and only what lies between the markers is replaced.
  auto inline_ = synchronizeCanonicalTable("a <!-- CLI_TABLE_BEGIN:key_metrics_raw --> old\nstill <!-- CLI_TABLE_END:key_metrics_raw --> b",
                                           spec, raw);
  ASSERT_TRUE(inline_);
  EXPECT_TRUE(inline_->starts_with("a <!-- CLI_TABLE_BEGIN:key_metrics_raw -->\n> "));
  EXPECT_TRUE(inline_->ends_with("<!-- CLI_TABLE_END:key_metrics_raw --> b"));
  EXPECT_EQ(synchronizeCanonicalTable("<!-- CLI_TABLE_BEGIN:key_metrics_raw -->", spec, raw).error().Text(),
            "table_id=key_metrics_raw: malformed or duplicate CLI-owned markers");
  EXPECT_EQ(synchronizeCanonicalTable("<!-- CLI_TABLE:key_metrics_raw --><!-- CLI_TABLE:key_metrics_raw -->", spec, raw)
                .error()
                .Text(),
            "table_id=key_metrics_raw: duplicate table anchors");

  ReportTableFacts bad = raw;
  bad.Rows.push_back({"a", "b", "c", "d"});
  // A row key is added along with the short row so that the two lists keep the same length and the
  // cell count is what fails: one store gives one good row, so the added one is row 2, with 4
  // cells instead of 5.
  bad.RowKeys.push_back("x");
  EXPECT_EQ(validateCanonicalReportTable(spec, bad).error().Text(), "table_id=key_metrics_raw: row 2 has 4 cells; expected 5");

  // Two stores named alike: refused without row keys, accepted with them.
  AnalysisResult twins = oneStore("Same");
  twins.Stores.push_back(twins.Stores[0]);
  // Same display name but a different domain, so the row keys can still tell the two stores apart.
  twins.Stores[1].Candidate.StoreURL = "https://other.en.veltrix.com/";
  ReportFacts f = BuildReportFacts(nullptr, nullptr, twins);
  EXPECT_TRUE(validateCanonicalReportTableCoverage(f));
  // Without row keys the display name is all that is left to identify a row, and "Same" appears
  // twice.
  for (auto& [id, t] : f.Tables) t.RowKeys.clear();
  EXPECT_EQ(validateCanonicalReportTableCoverage(f).error().Text(),
            "table_id=key_metrics_raw: legacy table has duplicate display names and no stable row_keys");
  AnalysisResult foreign = oneStore();
  foreign.Stores[0].Candidate.StoreURL = "https://shop.example.com/";
  EXPECT_EQ(validateCanonicalReportTableCoverage(BuildReportFacts(nullptr, nullptr, foreign)).error().Text(),
            "table coverage: snapshot store \"Acme $5\" has no stable domain identity");
}

TEST(CanonicalTables, StoredFactsUpgrade) {
  AnalysisResult r = oneStore();
  ReportFacts v6 = BuildReportFacts(nullptr, nullptr, r);
  v6.SchemaVersion = "competitor_analysis_report_facts/v6";
  // The warning works as a tracer: it survives when stored facts are upgraded in place and is lost
  // when they are rebuilt from the result.
  v6.Warnings = {"kept"};
  r.ReportFacts = reportFactsValue(v6);
  ReportFacts up = EnsureCurrentReportFacts(nullptr, nullptr, r);
  EXPECT_EQ(up.SchemaVersion, "competitor_analysis_report_facts/v7");
  EXPECT_EQ(up.Warnings, std::vector<std::string>{"kept"});
  // One outdated header is enough to make the stored tables unusable, which forces the rebuild
  // checked below.
  v6.Tables["customer_profile"].Headers[1] = "国家";
  r.ReportFacts = reportFactsValue(v6);
  up = EnsureCurrentReportFacts(nullptr, nullptr, r);
  EXPECT_EQ(up.SchemaVersion, "competitor_analysis_report_facts/v7");
  EXPECT_NE(up.Warnings, std::vector<std::string>{"kept"});  // rebuilt
  EXPECT_EQ(up.Tables["customer_profile"].Headers[1], "Top 买家国家");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
