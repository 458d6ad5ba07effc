/*
 * Checks the fragment writer, its path list and the manifest join against each other in temporary
 * directories. One test uses facts without tables or stores, so that only the two fixed files
 * remain, and another uses two stores and a product to get the full set. The others cover the
 * escapes and the error raised when the directory cannot be created.
 */
#include "competitoranalysis/report/report_fragments.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "competitoranalysis/shared/fileops.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
const ctx::Context fragCtx = ctx::Context::Background();

TEST(ReportFragments, EscapesAndContents) {
  // The closing CR and LF turn into blanks first and are then trimmed with the rest.
  EXPECT_EQ(markdownInlineText(" a*b_c`d\r\n "), "a\\*b\\_c\\`d");
  EXPECT_EQ(markdownInlineText("  "), "未命名店铺");
  EXPECT_EQ(markdownLinkText("[x|y]\\"), "\\[x\\|y\\]\\\\");
  EXPECT_EQ(reportFragmentContains("homepage-03-acme").front(), "单店首页装修十维事实");
  EXPECT_EQ(reportFragmentContains("unknown_table"), std::vector<std::string>{"报告事实片段"});
  // The size is in UTF-8 bytes, not characters. The manifest entry in the next test uses the same
  // figure.
  EXPECT_EQ(kFollowUpFragment.size(), 232u);
}

TEST(ReportFragments, EmptyResultWritesFollowUpAndOutline) {
  strutil::ScopedTempDir dir;
  AnalysisResult r;
  r.Metadata.Mode = "product";
  ReportFacts none;  // no tables, no stores
  // Facts are set explicitly because the writer would otherwise build them, and even an empty
  // result yields five tables.
  r.ReportFacts = reportFactsValue(none);
  ASSERT_TRUE(writeReportFragmentsContext(fragCtx, dir.str(), r));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "report_fragments")) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"follow_up.md", "report_outline.md"}));
  const auto paths = reportFragmentPaths("/snap", none);
  EXPECT_EQ(paths.size(), 2u);
  const std::string outline = *readFileContext(fragCtx, (dir.path() / "report_fragments" / "report_outline.md").string());
  EXPECT_EQ(outline.find("CLI_TABLE"), outline.find("CLI_TABLE 锚点"));  // only the comment names it
  EXPECT_NE(outline.find("product 模式"), std::string::npos);

  // The second path is spelled with "./" and a double slash and must still match. Size and hash
  // are taken from these entries and not measured, so made-up values will do.
  auto index = reportFragmentDescriptors("/snap", paths, {{"report_fragments/follow_up.md", 232, "aa"},
                                                          {"./report_fragments//report_outline.md", 9, "bb"}});
  ASSERT_TRUE(index) << index.error().Text();
  ASSERT_EQ(index->size(), 2u);
  // Descriptors follow the sorted order of the path map, which puts follow_up before
  // report_outline.
  EXPECT_EQ((*index)[0].ID, "follow_up");
  EXPECT_EQ((*index)[1].SHA256, "bb");
  auto missing = reportFragmentDescriptors("/snap", paths, {{"report_fragments/follow_up.md", 1, "a"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "report fragment report_outline is not covered by the artifact manifest");
}

TEST(ReportFragments, AFileInTheFolderPlaceKeepsItsErrno) {
  strutil::ScopedTempDir dir;
  // A plain file takes the directory's name, so creating the directory must fail. The errno and
  // the path both have to survive the wrapping.
  ASSERT_TRUE(writeFileAtomicContext(fragCtx, (dir.path() / "report_fragments").string(), "x", 0600));
  auto w = writeReportFragmentsContext(fragCtx, dir.str(), AnalysisResult{});
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::LocalPathErrno(errors::Errno(w.error()))) << w.error().Text();
  EXPECT_NE(w.error().Text().find((dir.path() / "report_fragments").string()), std::string::npos) << w.error().Text();
}

TEST(ReportFragments, BenchmarkOutlineStoresTablesAndHomepages) {
  AnalysisResult r;
  r.Metadata.Mode = " Benchmark ";
  StoreBenchmark a;
  a.Candidate.SupplierName = "Acme_Lights";
  a.Candidate.StoreURL = "https://acme.en.veltrix.com/";
  StoreBenchmark b;  // no names, no marketplace host
  b.Candidate.StoreURL = "https://elsewhere.example.com/";
  r.Stores = {a, b};
  Product p;
  p.ProductURL = "https://www.veltrix.com/p/1.html";
  p.StoreURL = "https://acme.en.veltrix.com/";
  p.Title = "Lamp [LED] | 2";
  r.Products.push_back(p);
  // Built after the stores and products are in place, since the facts are derived from them.
  r.ReportFacts = reportFactsValue(BuildReportFacts(nullptr, nullptr, r));
  const std::string outline = reportOutlineMarkdown(r);
  // The second store has neither a name nor a recognised domain, so its line is the placeholder
  // without brackets.
  EXPECT_NE(outline.find("- Acme\\_Lights（acme.en.veltrix.com）\n- 未命名店铺\n"), std::string::npos);
  EXPECT_NE(outline.find("### acme.en.veltrix.com\n\n- [Lamp \\[LED\\] \\| 2](https://www.veltrix.com/p/1.html)\n"),
            std::string::npos);
  EXPECT_NE(outline.find("<!-- CLI_TABLE:top_products -->"), std::string::npos);
  EXPECT_TRUE(outline.ends_with("## 下一步建议\n\n<!-- 插入 follow_up.md。 -->\n"));
  EXPECT_EQ(outline, reportOutlineMarkdown(r));

  strutil::ScopedTempDir dir;
  ASSERT_TRUE(writeReportFragmentsContext(fragCtx, dir.str(), r));
  const auto paths = reportFragmentPaths(dir.str(), reportFactsOf(r));
  // Five tables, two homepages, and the follow-up and outline files make nine.
  EXPECT_EQ(paths.size(), 5u + 2u + 2u);
  // Index 0 is written as 01, and the dots of the domain become hyphens.
  EXPECT_TRUE(paths.contains("homepage-01-acme-en-veltrix-com"));
  // Proves that each path the list promises was really written by the writer.
  for (const auto& [id, path] : paths) EXPECT_TRUE(fs::exists(path)) << id;
  const std::string top = *readFileContext(fragCtx, paths.at("top_products"));
  EXPECT_TRUE(top.starts_with("> 高订单指数 Top5 商品"));
  // The last table row is followed by its newline, with no blank line after it.
  EXPECT_TRUE(top.ends_with("|\n"));
}

}  // namespace
}  // namespace sellbox::competitoranalysis
