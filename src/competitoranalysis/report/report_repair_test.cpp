/*
 * Runs the three report repairs on small Markdown files through one table-driven helper. Each case
 * is written to disk, repaired, compared with the expected text and repaired again, so every case
 * also proves that the repair settles after one call.
 */
#include "competitoranalysis/report/report_repair.hpp"

#include <gtest/gtest.h>

#include "competitoranalysis/shared/fileops.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

const ctx::Context repairCtx = ctx::Context::Background();

struct Case {
  const char* name;
  std::string input;
  std::string want;  // empty: unchanged
};

using Repair = std::expected<bool, errors::Error> (*)(const ctx::Context&, const std::string&);

// Takes a repair by function pointer, as all three share one signature. The cases use the same
// path one after another, each overwriting the file of the one before.
void runCases(Repair repair, const std::vector<Case>& cases) {
  strutil::ScopedTempDir dir;
  for (const Case& c : cases) {
    const std::string path = (dir.path() / "r.md").string();
    ASSERT_TRUE(writeFileAtomicContext(repairCtx, path, c.input, 0644));
    auto changed = repair(repairCtx, path);
    ASSERT_TRUE(changed) << c.name;
    // The returned flag must agree with the content: true exactly when the case expects a new
    // text.
    EXPECT_EQ(*changed, !c.want.empty()) << c.name;
    EXPECT_EQ(*readFileContext(repairCtx, path), c.want.empty() ? c.input : c.want) << c.name;
    auto again = repair(repairCtx, path);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << c.name << ": a second call changes nothing";
  }
}

// The sequences after "intro" and before "after" must stay literal, since they do not separate
// table rows. Fenced tables and delimiters of a single hyphen are left alone.
TEST(ReportRepair, LiteralTableNewlines) {
  runCases(NormalizeLiteralMarkdownTableNewlinesContext,
           {{"no sequence", "| a | b |\n|---|---|\n", ""},
            {"one-line table", "intro\\n| a | b |\\n|---|---|\\n| 1 | 2 |\\nafter\n",
             "intro\\n| a | b |\n|---|---|\n| 1 | 2 |\\nafter\n"},
            {"fenced", "```\n| a | b |\\n|---|---|\\n| 1 | 2 |\n```\n", ""},
            {"single hyphen", "| a | b |\\n|-|-|\\n| 1 | 2 |\n", ""}});
}

// One line mixes three forms, to check that the backticks and the "orderBy=" prefix disappear
// together with the field name.
TEST(ReportRepair, ShopProductTerms) {
  runCases(NormalizeCustomerFacingShopProductTermsContext,
           {{"sort expression", "按 `crtOrd DESC` 排列，orderBy=crtOrd 与 crtOrd。\n",
             "按 起草订单指数降序 排列，按起草订单指数排序 与 起草订单指数。\n"},
            {"fenced", "```\ncrtOrd\n```\n", ""}});
}

// The cases cover each way through the repair: nothing missing, a numbered section lacking the
// second question, a new section before the data sources, and a new section at the end of a text
// without a final line break.
TEST(ReportRepair, FollowUpSection) {
  const std::string q1(kFollowUpQuestion1), q2(kFollowUpQuestion2);
  runCases(EnsureCompetitorFollowUpSectionContext,
           {{"both present", "x\n" + q2 + "\n" + q1 + "\n", ""},
            {"ordinal heading with the first", "## 6. 后续可选分析\n\n" + q1 + "\n\n\n## 附录\nz\n",
             "## 6. 后续可选分析\n\n" + q1 + "\n\n" + q2 + "\n\n## 附录\nz\n"},
            {"before data sources", "# R\n正文\n\n## 数据来源与限制\n说明\n",
             "# R\n正文\n\n## 后续可选分析\n\n" + q1 + "\n" + q2 + "\n\n## 数据来源与限制\n说明\n"},
            {"at the end", "# R\n正文", "# R\n正文\n\n## 后续可选分析\n\n" + q1 + "\n" + q2 + "\n"}});
}

}  // namespace
}  // namespace sellbox::competitoranalysis
