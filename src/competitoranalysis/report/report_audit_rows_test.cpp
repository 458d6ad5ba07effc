/*
 * Writes small Markdown reports to a temporary directory, reads their audit tables back as rows
 * and completes the listing rows from a product record. The samples mix well-formed tables with
 * repeated items, blank rows, styled headers and missing columns, and the expected row counts show
 * which tables are dropped. Row 0 is the header throughout, so a count of 3 means two data rows.
 * The placeholder 本次未取得 marks a cell for which no value was obtained.
 */
#include "competitoranalysis/report/report_audit_rows.hpp"

#include <gtest/gtest.h>

#include "competitoranalysis/shared/fileops.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

const ctx::Context auditCtx = ctx::Context::Background();

// Each call writes the same file name, so a second report in one directory would replace the
// first. A failed write is recorded but still returns the path.
std::string report(const strutil::ScopedTempDir& dir, const std::string& text) {
  const std::string path = (dir.path() / "r.md").string();
  EXPECT_TRUE(writeFileAtomicContext(auditCtx, path, text, 0600));
  return path;
}

TEST(AuditRows, HomepageRows) {
  strutil::ScopedTempDir dir;
  // Of the three tables, the last has no action column and yields no row, which leaves the header
  // and two data rows.
  auto rows = reportHomepageRowsFromMarkdown(
      auditCtx, report(dir,
                       "## 店铺首页装修深拆\n| 维度 | 分析 | 借鉴动作 |\n|---|---|---|\n| 首页楼层数 | 6 | 学 |\n\n"
                       "### 1. [Acme 灯饰](https://acme.en.veltrix.com/)｜首页深拆\n"
                       "| **维 度** | 分析 | 可复制动作 |\n|---|---|---|\n| 首页楼层数 | 8 | |\n| 首页楼层数 | 9 | |\n"
                       "| BANNER 首屏 | 轮播 | 做轮播 |\n| 工厂认证 | ISO | |\n|  |  |  |\n"
                       "### Other — 六大维度深拆\n| 维度 | 分析 |\n|---|---|\n| a | b |\n"));
  ASSERT_TRUE(rows && rows->found);
  ASSERT_EQ(rows->rows.size(), 3u);
  EXPECT_EQ(rows->rows[1][0], "本次未取得");  // a table right under the section heading
  EXPECT_EQ(rows->rows[1][2], "6");
  const MarkdownRow& acme = rows->rows[2];
  // The repeated floor item keeps its first value, 8, while both mentions stay in the list of
  // items. The blank table row adds nothing, and the bold, spaced header cell is still recognized.
  EXPECT_EQ(acme, (MarkdownRow{"1. Acme 灯饰", "https://acme.en.veltrix.com/", "8", "本次未取得",
                               "首页楼层数; 首页楼层数; BANNER 首屏; 工厂认证", "轮播", "本次未取得", "ISO", "本次未取得",
                               "本次未取得", "做轮播"}));
  EXPECT_EQ(homepageHeadingIdentity("### Acme — 六大维度深拆").name, "Acme");
}

TEST(AuditRows, ListingRowsAndMerge) {
  strutil::ScopedTempDir dir;
  // The second table has a price and an MOQ but no product link, and yields no row.
  auto rows = reportListingRowsFromMarkdown(
      auditCtx, report(dir,
                       "## 商品组合与 Listing 深拆\n### Lamp｜代表商品审计\n| 拆解项 | 分析结论 |\n|---|---|\n"
                       "| 商品链接 | [看](https://WWW.Veltrix.com/p/1.html/?q=1) |\n| 价格 | 1 |\n| 价格 | 2 |\n\n"
                       "### Only price\n| 拆解项 | 分析结论 |\n|---|---|\n| 价格 | 3 |\n| MOQ | 4 |\n"));
  ASSERT_TRUE(rows && rows->found);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[1][0], "Lamp");
  EXPECT_EQ(rows->rows[1][1], "https://WWW.Veltrix.com/p/1.html/?q=1");
  // In a listing table the later of two prices wins, 2 over 1, the reverse of the repeated
  // homepage item above.
  EXPECT_EQ(rows->rows[1][2], "2");
  EXPECT_EQ(rows->rows[1][11], "");

  Product p;
  // The same page as the link in the report, written with a port and without the capitals, the
  // closing slash and the query, so the merge has to compare normalized addresses.
  p.ProductURL = "https://www.veltrix.com:443/p/1.html";
  p.StoreURL = "https://acme.en.veltrix.com/";
  p.CollectedAt = "2026-01-01T00:00:00Z";
  p.VisualAnalysis.ImageCount = 4;
  const std::vector<MarkdownRow> stores = {{"店铺名称", "店铺链接"}, {"Acme 灯饰", "https://acme.en.veltrix.com/"}};
  MarkdownRow other = rows->rows[1];
  // Same path on another host: this row must not receive the product's data.
  other[1] = "https://elsewhere.example.com/p/1.html";
  std::vector<MarkdownRow> input = {rows->rows[0], rows->rows[1], other};
  auto merged = mergeFormalListingRows(input, {p}, stores);
  EXPECT_EQ(merged[0].size(), 12u);
  // The name is not in the product record; it is found by looking up the product's store address
  // in the stores rows.
  EXPECT_EQ(merged[1][4], "Acme 灯饰");
  EXPECT_EQ(merged[1][6], 4);
  EXPECT_EQ(merged[1][11], "2026-01-01T00:00:00Z");
  // A cell that neither the report nor the product can fill gets the placeholder, and so does the
  // collection time of the unmatched row.
  EXPECT_EQ(merged[1][7], "本次未取得");
  EXPECT_EQ(merged[2][11], "本次未取得");
  EXPECT_EQ(input[1][11], "");  // the caller's rows stay as they were
  EXPECT_EQ(productURLIdentity("HTTPS://WWW.X.com/a/?q#f"), productURLIdentity("https://www.x.com:8443/a"));
  EXPECT_EQ(productURLIdentity("WWW.X.com/a/"), "www.x.com/a");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
