/*
 * Pins the shared tables and patterns by example: term replacement, report headings, a table of
 * matching and near-miss texts for the single patterns, and the status, country and listing
 * tables. The inputs go through the public accessors, and RE2 does the matching as a search within
 * the text. Several checks fix a table's size or order, so adding, removing or moving a row there
 * means changing the expected values too.
 */
#include "competitoranalysis/shared/vocabulary.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

namespace sellbox::competitoranalysis {
namespace {

// Covers the choice between overlapping terms: "crtOrd DESC" must become one phrase rather than
// "crtOrd" plus a leftover word, and two terms without a gap are both replaced because scanning
// resumes right after the first.
TEST(VocabularyTest, OrderIndexTermsLeftToRightFirstPairWins) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"sorted by `orderBy=crtOrd`", "sorted by 按起草订单指数排序"},
           {"orderBy=crtOrd then crtOrd DESC", "按起草订单指数排序 then 起草订单指数降序"},
           {"`crtOrd DESC` and `crtOrd`", "起草订单指数降序 and 起草订单指数"},
           {"crtOrdcrtOrd", "起草订单指数起草订单指数"},
           // A lone back quote is not part of any pair and stays.
           {"`crtOrd", "`起草订单指数"},
           {"no terms here", "no terms here"},
           {"", ""},
       }) {
    EXPECT_EQ(orderIndexTermReplacer().Replace(c.in), c.want) << c.in;
  }
}

TEST(VocabularyTest, TechnicalTermsBecomeReaderWordsOnWordBoundaries) {
  // Applies the rows one after another over the whole text, in table order. GlobalReplace edits
  // its argument in place, so the lambda takes the text by value.
  auto sanitise = [](std::string text) {
    for (const PatternReplacement& r : technicalTermReplacements()) {
      re2::RE2::GlobalReplace(&text, *r.pattern, r.replacement);
    }
    return text;
  };
  ASSERT_EQ(technicalTermReplacements().size(), 9u);
  // Mixed case in "WebFetch" shows that case is ignored, and the untouched words around the terms
  // show that nothing else changes.
  EXPECT_EQ(sanitise("WebFetch via CDP: the worker read the DOM selector and wrote JSON"),
            "公开页面采集 via 浏览器环境: the 采集任务 read the 页面结构 页面元素 and wrote 结构化数据");
  EXPECT_EQ(sanitise("web_fetch, product_supplier_search, BrowserSession"), "公开页面采集, 平台搜索结果, 页面访问会话");
  // Inside a longer word nothing changes.
  EXPECT_EQ(sanitise("workers JSONL CDPs"), "workers JSONL CDPs");
}

TEST(VocabularyTest, ReportSectionsFoundByTheirHeadings) {
  std::vector<std::string> ids;
  for (const auto& s : reportSectionPatterns()) ids.push_back(s.id);
  // The order is fixed as well as the content; the checks further down reach the next_steps
  // pattern by its index 5.
  EXPECT_EQ(ids, (std::vector<std::string>{"key_metrics", "customer_profile", "product_richness", "homepage", "listing",
                                           "next_steps"}));
  // Leaves out the next-steps heading on purpose, so the expected set has five of the six ids.
  // "Listing" with a capital letter exercises the case-insensitive row.
  const std::string report =
      "# 标题\n\n## 一、关键经营指标\ntext\n### 买家画像对标\n## 商品丰富度\n## 首页装修深拆\n"
      "## 商品组合与 Listing 深拆\n";
  std::set<std::string> found;
  for (const auto& s : reportSectionPatterns()) {
    if (re2::RE2::PartialMatch(report, *s.heading)) found.insert(s.id);
  }
  EXPECT_EQ(found, (std::set<std::string>{"key_metrics", "customer_profile", "product_richness", "homepage", "listing"}));
  // The heading mark must start a line and be followed by white space.
  EXPECT_FALSE(re2::RE2::PartialMatch("text ## 下一步建议", *reportSectionPatterns()[5].heading));
  EXPECT_FALSE(re2::RE2::PartialMatch("##下一步建议", *reportSectionPatterns()[5].heading));
  // Seven marks fail because after at most six the pattern wants white space and finds another
  // "#", and ^ does not let it start at the second one.
  EXPECT_FALSE(re2::RE2::PartialMatch("x\n####### 下一步建议", *reportSectionPatterns()[5].heading));
  EXPECT_TRUE(re2::RE2::PartialMatch("x\n###### 5. 下一步建议", *reportSectionPatterns()[5].heading));
}

// Sets accepted texts beside close misses, so that loosening a bound or dropping an anchor turns a
// case red. For example, 64 letters are one more than a store label allows, and "12345" is one
// digit short of an identifier.
TEST(VocabularyTest, PatternsMatchTheirShapes) {
  struct Case {
    // A reference is enough, since the accessors return objects with static lifetime; RE2 objects
    // cannot be copied.
    const re2::RE2& re;
    std::string text;
    bool match;
  };
  const std::vector<Case> cases = {
      {storeDomainLabelPattern(), "acme-lights01", true},
      {storeDomainLabelPattern(), "-acme", false},
      {storeDomainLabelPattern(), "Acme", false},
      {storeDomainLabelPattern(), std::string(64, 'a'), false},
      {numericIDPattern(), "123456", true},
      {numericIDPattern(), "12345", false},
      {numericIDPattern(), "1234567a", false},
      {semanticVersionPattern(), "1.20.3", true},
      {semanticVersionPattern(), "1.2", false},
      {semanticVersionPattern(), "v1.2.3", false},
      {productIDSuffixPattern(), "https://x.example/p/Lamp_1600123456789.html", true},
      {productIDSuffixPattern(), "https://x.example/p/1600123456789.htm", true},
      {productIDSuffixPattern(), "https://x.example/p/12345.html", false},
      {productIDSuffixPattern(), "https://x.example/p/1600123456789.html?x=1", false},
      {followUpHeadingPattern(), "text\n## 七、后续可选分析 \nmore", true},
      {followUpHeadingPattern(), "### 3. 后续可选分析", true},
      {followUpHeadingPattern(), "## 后续可选分析与建议", false},
      {markdownHeadingPattern(), "a\n## b", true},
      {markdownHeadingPattern(), "##\tb", true},
      {markdownHeadingPattern(), "## ", false},
      {dataSourceHeadingPattern(), "## 数据来源与限制", true},
      {dataSourceHeadingPattern(), "# 二、数据来源", true},
      {dataSourceHeadingPattern(), "## 数据来源说明", false},
      {bareURLPattern(), "see HTTPS://a.example/x?y=1 now", true},
      {bareURLPattern(), "ftp://a.example", false},
      {digitsOnlyPattern(), "0042", true},
      {digitsOnlyPattern(), "42px", false},
      {codeLanguageClassPattern(), "language-c++", true},
      {codeLanguageClassPattern(), "language-js onload", false},
      {literalTableSeparatorPattern(), "| --- | :---: |", true},
      {literalTableSeparatorPattern(), "--- | ---", false},
      {literalTableSeparatorPattern(), "| - |", false},
      {markdownLinkPattern(), "[店铺](https://a.example/)", true},
      {markdownLinkPattern(), "[店铺](/local)", false},
      {tableSeparatorLinePattern(), " :--|--: ", true},
      {tableSeparatorLinePattern(), "--", true},
      {tableSeparatorLinePattern(), "| a | --- |", false},
      {headingLinePattern(), "  ### x", true},
      {headingLinePattern(), "#x", false},
      {thematicBreakPattern(), " *** ", true},
      {thematicBreakPattern(), "-*-", false},
      {thematicBreakPattern(), "--", false},
      {summaryHeadingPattern(), "x\n## 一、执行摘要", true},
      {summaryHeadingPattern(), "执行摘要", false},
      {gapHeadingPattern(), "### 差距分析", true},
      {gapHeadingPattern(), "## 差距", false},
      {markdownLinkTargetPattern(), "[a](http://a.example/p)", true},
      {markdownLinkTargetPattern(), "[](http://a.example/p)", false},
      {indexDisclaimerPattern(), "起草订单指数为平台相对热度，非成交量", true},
      {indexDisclaimerPattern(), "指数不代表真实订单", true},
      {indexDisclaimerPattern(), "指数很高", false},
      {orderCountTermPattern(), "起草订单数量为 12", true},
      {orderCountTermPattern(), "订单起草数", true},
      {orderCountTermPattern(), "起草订单数值", false},
      {orderCountTermPattern(), "起草订单指数", false},
      {unresolvedUnitPattern(), "计量单位未解析 PCS", true},
      {unresolvedUnitPattern(), "计量单位未解析 pcs", false},
      {isoDatePattern(), "2026-12-17", true},
      {isoDatePattern(), "2026-12-17T00:00", false},
      {decimalNumberPattern(), "约 12.5 万", true},
      {decimalNumberPattern(), "无", false},
      {listSeparatorPattern(), "a;b", true},
      {listSeparatorPattern(), "a/b", false},
  };
  for (const Case& c : cases) {
    // Checked before the match, because a pattern that failed to compile matches nothing and would
    // quietly satisfy each case that expects false.
    ASSERT_TRUE(c.re.ok()) << c.re.pattern();
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, c.re), c.match) << c.re.pattern() << " on " << c.text;
  }
  std::string id, text, url;
  // The table above shows only whether a pattern matches; these checks show what its groups
  // capture. The identifier comes back without the ".html" ending.
  EXPECT_TRUE(re2::RE2::PartialMatch("/p/Lamp_1600123456789.html", productIDSuffixPattern(), &id));
  EXPECT_EQ(id, "1600123456789");
  EXPECT_TRUE(re2::RE2::PartialMatch("前 [查看商品](https://a.example/p?x=1) 后", markdownLinkPattern(), &text, &url));
  EXPECT_EQ(text, "查看商品");
  EXPECT_EQ(url, "https://a.example/p?x=1");
  // A bare URL stops at white space and quotes.
  std::string bare;
  // The bare URL pattern has no group of its own, so it is wrapped in parentheses to read the
  // matched text.
  EXPECT_TRUE(re2::RE2::PartialMatch("href='https://a.example/x' y", "(" + bareURLPattern().pattern() + ")", &bare));
  EXPECT_EQ(bare, "https://a.example/x");
}

TEST(VocabularyTest, CollectionStatusesAndTables) {
  for (const char* s : {"not_called", "success_with_data", "success_empty", "failed", "partial"}) {
    EXPECT_TRUE(isCollectionStatus(s)) << s;
  }
  // An unknown word and a known word in the wrong case are both refused.
  EXPECT_FALSE(isCollectionStatus("ok"));
  EXPECT_FALSE(isCollectionStatus("Failed"));

  EXPECT_EQ(countryLabelTable().size(), 250u);
  // The set drops duplicates, so reaching the same 250 as the row count proves that no code occurs
  // twice.
  std::set<std::string_view> codes;
  for (const auto& [code, name] : countryLabelTable()) {
    EXPECT_EQ(code.size(), 2u) << code;
    EXPECT_FALSE(name.empty()) << code;
    codes.insert(code);
  }
  EXPECT_EQ(codes.size(), 250u);
  // Covers trimming, lower case, the two codes for one country, and an unknown code that comes
  // back trimmed and in upper case.
  for (const auto& [code, label] : std::vector<std::pair<const char*, const char*>>{
           {" us ", "美国"}, {"uk", "英国"}, {"GB", "英国"}, {"AW", "阿鲁巴"}, {"TM", "土库曼斯坦"}, {" xx", "XX"}}) {
    EXPECT_EQ(customerProfileCountryLabel(code), label) << code;
  }

  ASSERT_EQ(listingFieldRowLabels().size(), 12u);
  EXPECT_EQ(listingFieldRowLabels().front().field, "product_link");
  // Index 9 is the video row, so this also pins the display order up to that point.
  EXPECT_EQ(listingFieldRowLabels()[9].labels, (std::vector<std::string_view>{"视频/A+", "视频与A+", "视频与 A+"}));
}

}  // namespace
}  // namespace sellbox::competitoranalysis
