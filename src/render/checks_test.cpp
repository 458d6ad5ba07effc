/*
 * Pins down the three checks by exact counts and by the wording of their errors. The report tests
 * take real skill configurations from LookupSkill and pad short texts with a repeated character,
 * so that length and sections can be made to fail separately. The link tests mostly compare whole
 * messages, which fixes the order of the problems too. The separator test counts matching cells in
 * one small table.
 */
#include "render/checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/report.hpp"
#include "render/test_support.hpp"

namespace sellbox::render {
namespace {

using testing::repeat;

using ::testing::HasSubstr;
using ::testing::Not;

// Counts matches that do not overlap. `part` must not be empty, or the search would find the same
// position forever.
size_t occurrences(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A pwexo report of exactly `chars` characters (Chinese ones count once)
// with both sections and a table.
std::string pwexoReport(size_t chars) {
  const std::string head = "| 序号 | 商品名称 |\n| 1 | 灯 |\n找货分析\n";  // 29 characters
  return "  " + head + repeat("字", chars - 29) + "\n";
}

TEST(ValidateReportMDTest, LengthIsCountedInCharacters) {
  const SkillConfig& pwexo = *LookupSkill("pwexo");
  // Exactly the minimum passes. The spaces and the newline around the report are trimmed, so they
  // do not add to the 500.
  auto ok = ValidateReportMD(pwexoReport(500), pwexo, "", false);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->Characters, 500);
  EXPECT_EQ(ok->HasTable, true);
  EXPECT_FALSE(ok->Exempted);

  // Missing sections are allowed here, yet one character too few still fails.
  auto shortOne = ValidateReportMD(pwexoReport(499), pwexo, "", true);
  ASSERT_FALSE(shortOne.has_value());
  EXPECT_EQ(shortOne.error().Text(),
            "report.md 未达到正式报告门槛，不能渲染 report.html。缺失：正文长度不足 500 字符（当前 499）。"
            "请先基于采集数据完成完整 report.md。");

  // The sections are missing as well but go to the result, so the length is the sole problem
  // named. Without a table check the message leaves out the current count.
  auto hp = ValidateReportMD(repeat("字", 400), *LookupSkill("hp"), "", true);
  ASSERT_FALSE(hp.has_value());
  EXPECT_THAT(hp.error().Text(), HasSubstr("缺失：正文长度不足 1500 字符。"));
}

TEST(ValidateReportMDTest, RequiredSections) {
  const SkillConfig& hp = *LookupSkill("hp");
  const std::string body = repeat("字", 1500);
  // Keywords anywhere, in any letter case; 风险 and 供应商 are missing.
  const std::string nearly = "执行摘要 热销榜 详见 top 5 买家画像 价格带\n" + body;
  // Without the exemption the names stay in the order of the section map.
  auto failed = ValidateReportMD(nearly, hp, "", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(), HasSubstr("缺失：供应商推荐、风险评估。"));

  // The failure tells the sections, which allowing them waives, from the length, which nothing waives.
  const auto* gate = errors::As<QualityGateError>(failed.error());
  ASSERT_NE(gate, nullptr);
  EXPECT_EQ(gate->Sections, (std::vector<std::string>{"供应商推荐", "风险评估"}));
  EXPECT_FALSE(gate->TooShort);
  // Sections other than the summary are missing too, but the flag moves them out of the gate
  // error, which leaves Sections empty.
  auto shortAllowed = ValidateReportMD("执行摘要", hp, "", true);
  ASSERT_FALSE(shortAllowed.has_value());
  gate = errors::As<QualityGateError>(shortAllowed.error());
  ASSERT_NE(gate, nullptr);
  EXPECT_TRUE(gate->TooShort && gate->Sections.empty() && gate->MinimumLength == 1500);

  auto allowed = ValidateReportMD(nearly, hp, "", true);
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->MissingRequiredSections, (std::vector<std::string>{"供应商推荐", "风险评估"}));
  EXPECT_TRUE(allowed->Exempted);
  // No table check ran, so the value is absent and not false.
  EXPECT_FALSE(allowed->HasTable.has_value());

  const SkillConfig& dd = *LookupSkill("dd");
  auto ddOk = ValidateReportMD(
      "executive summary indicator deep-dive product search conclusions risk assessment b2b\n" + repeat("字", 2000), dd,
      "", false);
  EXPECT_TRUE(ddOk.has_value());
}

TEST(ValidateReportMDTest, TemplateSections) {
  const SkillConfig& bo = *LookupSkill("bo");
  const std::string common = "执行摘要 蓝海机会 推荐产品 风险\n" + repeat("字", 1500);
  EXPECT_TRUE(ValidateReportMD(common + " 定价", bo, "amazon", false).has_value());
  // A template without its own section list is judged by the general one, so the same text passes.
  EXPECT_TRUE(ValidateReportMD(common + " 定价", bo, "no-such-template", false).has_value());
  // This template asks for a market trend section that the pricing keyword does not satisfy; the
  // text with 趋势 below does.
  auto opp = ValidateReportMD(common + " 定价", bo, "opportunity", false);
  ASSERT_FALSE(opp.has_value());
  EXPECT_THAT(opp.error().Text(), HasSubstr("缺失：市场动态与趋势。"));
  EXPECT_TRUE(ValidateReportMD(common + " 趋势", bo, "opportunity", false).has_value());
}

TEST(ValidateReportMDTest, MarkdownTableOfPwexo) {
  const SkillConfig& pwexo = *LookupSkill("pwexo");
  // Neither a table nor its keywords: the section is named once.
  auto none = ValidateReportMD("找货分析 " + repeat("字", 600), pwexo, "", false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(occurrences(none.error().Text(), "商品表格"), 1u);
  EXPECT_THAT(none.error().Text(), Not(HasSubstr("未检测到")));

  // Here 价格 satisfies the section by keyword, so the absent table is reported by the table check,
  // with the note, and waived by the flag.
  auto keywordsOnly = ValidateReportMD("价格 找货分析 " + repeat("字", 600), pwexo, "", true);
  ASSERT_TRUE(keywordsOnly.has_value());
  EXPECT_EQ(keywordsOnly->HasTable, false);
  EXPECT_EQ(keywordsOnly->MissingRequiredSections, (std::vector<std::string>{"商品表格（未检测到 Markdown 表格）"}));
}

TEST(ValidateHTMLLinksTest, Problems) {
  // Mixed case and reversed order in rel must still pass.
  const std::string good = R"(<a href="https://a.example/x" target="_blank" rel="NoReferrer NOOPENER">打开链接</a>)";
  struct Case {
    std::string html;
    std::vector<std::string> want;  // problems in order; empty: passes
  } cases[] = {
      {"<!doctype html><html><head><title>t</title><style>a{background:url(https://x.example/a.png)}</style>"
       "<script>var u = 'https://x.example';</script></head><body>" +
           good + good + "</body></html>",
       {}},
      {"<pre><code>curl https://x.example/api</code></pre>", {"检测到裸 URL 文本：https://x.example/api"}},
      {R"(<a href="https://x.example" target="_blank" rel="noopener noreferrer">商品 https://x.example</a>)",
       {"检测到裸 URL 文本：https://x.example"}},
      {R"(<a href="#top" target="_BLANK" rel="noopener">t</a>)",
       {"检测到非完整 URL href：#top", "链接缺少 target=\"_blank\"：#top",
        "链接缺少 rel=\"noopener noreferrer\"：#top"}},
      {"<a>x</a><a>y</a>",
       {"检测到空 href。", "链接缺少 target=\"_blank\"：<empty>", "链接缺少 rel=\"noopener noreferrer\"：<empty>"}},
      {R"(<p><a href="https://x.example" target="_blank" rel="noopener noreferrer">x)", {"检测到未闭合 <a> 标签。"}},
  };
  for (const auto& c : cases) {
    LinkCheckResult counters;
    auto r = ValidateHTMLLinks(c.html, &counters);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      // The passing case must hold exactly two anchors.
      EXPECT_EQ(r->Anchors, 2);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.html;
    std::string joined;
    for (const auto& p : c.want) joined += (joined.empty() ? "" : "; ") + p;
    // Comparing the whole text also catches an extra problem or a changed order.
    EXPECT_EQ(r.error().Text(), "HTML 链接自检失败：" + joined);
  }

  // The counters are filled despite the failure and count both empty links, although the message
  // names that problem once.
  LinkCheckResult counters;
  ASSERT_FALSE(ValidateHTMLLinks("<a>x</a><a>y</a> https://x.example", &counters).has_value());
  EXPECT_EQ(counters.Anchors, 2);
  EXPECT_EQ(counters.EmptyHref, 2);
  EXPECT_EQ(counters.BareURLs, 1);

  auto nested = ValidateHTMLLinks(R"(<a href="https://a.example" target="_blank" rel="noopener noreferrer">x)"
                                  R"(<a href="https://b.example" target="_blank" rel="noopener noreferrer">y</a></a>)",
                                  &counters);
  ASSERT_FALSE(nested.has_value());
  EXPECT_THAT(nested.error().Text(), HasSubstr("检测到嵌套 <a> 标签。"));
  EXPECT_EQ(counters.NestedAnchors, 1);
}

TEST(ValidateHTMLLinksTest, ReportsTenDistinctProblems) {
  std::string html;
  // Each link has its own fragment, so the 12 problems are all distinct and the last two are cut.
  // Ten entries are joined by nine separators.
  for (int i = 1; i <= 12; ++i) {
    html += "<a href=\"#s" + std::to_string(i) + "\" target=\"_blank\" rel=\"noopener noreferrer\">x</a>";
  }
  auto r = ValidateHTMLLinks(html);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("#s10"));
  EXPECT_THAT(r.error().Text(), Not(HasSubstr("#s11")));
  EXPECT_EQ(occurrences(r.error().Text(), "; "), 9u);
}

TEST(CountLeakedTableSeparatorsTest, Cells) {
  // The first four cells match, the last through its nested element. The others fail: one hyphen,
  // a dash that is not a hyphen, and letters beside the hyphens.
  EXPECT_EQ(CountLeakedTableSeparators("<table><tr><td>:--</td><td>---</td><td> -- </td><th><b>--:</b></th>"
                                       "<td>-</td><td>—</td><td>a--</td><td>---x</td></tr></table>"),
            4);
  EXPECT_EQ(CountLeakedTableSeparators("<p>---</p>"), 0);
}

}  // namespace
}  // namespace sellbox::render
