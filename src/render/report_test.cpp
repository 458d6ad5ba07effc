/*
 * Runs Report on real files in a temporary directory and checks the returned result, the JSON and
 * the page on disk. hpReport builds a passing hp report, and each test bends one thing about it:
 * the title line, the paths, the skill key, or extra Markdown added near its end. The failure
 * cases also check whether a page was left behind, since that depends on whether the error came
 * before or after the write.
 */
#include "render/report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include "render/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"

namespace sellbox::render {
namespace {

using testing::repeat;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Binary mode, so the comparison sees the bytes exactly as they were written.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The hp sections, a product link given by its URL only, an unknown site
// and a table.
std::string hpReport(std::string_view extra = "") {
  // Meets hp on both counts. The first paragraph holds a keyword for each of the seven sections,
  // and the 1500 filler characters reach the minimum length by themselves. That minimum counts
  // characters: 字 takes three bytes in UTF-8. The extra text goes straight after the last table
  // row, with no blank line between.
  return std::string(
             "## 执行摘要\n\n热销榜与 Top 5 深度分析，买家画像，竞争格局，风险评估，供应商推荐。\n\n"
             "- [https://m.veltrix.com/product-detail/1.html](https://m.veltrix.com/product-detail/1.html)\n"
             "- 来源 https://news.example.org/a。\n\n"
             "| 商品 | 价格 |\n| --- | --- |\n| 灯 | 9.9 |\n") +
         std::string(extra) + "\n" + repeat("字", 1500);
}

class ReportTest : public strutil::TempDirTest<std::filesystem::path> {
 protected:

  fs::path write(const std::string& name, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Report opens the file.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }

};

TEST_F(ReportTest, RendersPageAndResult) {
  const fs::path md = write("report.md", "# 我的报告\n\n" + hpReport());
  // Neither out nor sub exists yet, so this also covers the creation of nested directories.
  const fs::path html = dir_ / "out" / "sub" / "report.html";
  // The fields are positional: input, output, skill, template, title, AllowMissingSections.
  auto out = Report({md.string(), html.string(), "hp", "", "", false});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // Comparing dumped text pins the key order as well as the values. The two anchors are the
  // product link and the news address, which was plain text in the Markdown.
  EXPECT_EQ(
      ToJSON(*out).dump(),
      nlohmann::ordered_json(
          {{"ok", true},
           {"html_path", html.string()},
           {"md_source", "input"},
           {"markdown_quality",
            {{"characters", out->MarkdownQuality.Characters}, {"missing_required_sections", nlohmann::json::array()}}},
           {"link_check", {{"anchors", 2}, {"bare_urls", 0}, {"nested_anchors", 0}, {"empty_href", 0}}}})
          .dump());
  const std::string page = read(html);
  EXPECT_THAT(page, HasSubstr("<title>我的报告</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>我的报告</h1><div class=\"subtitle\">韦特力博易站热销爆品洞察报告</div>"));
  EXPECT_THAT(page, HasSubstr(">打开商品</a>"));
  // The full stop 。 after the address must stay outside the link.
  EXPECT_THAT(page, HasSubstr(">打开链接</a>。"));
  // The closing quote and bracket matter: the bare class name occurs in the style sheet of every
  // page, so searching for that alone would always succeed.
  EXPECT_THAT(page, Not(HasSubstr("quality-exempt-banner\">")));
  // The page is requested with 0644 under the umask, so this expects a umask that leaves those
  // bits alone, such as 022.
  EXPECT_EQ(fs::status(html).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(ReportTest, TitlesTemplatesAndExemptions) {
  // No space after #, so this line is no heading for InferTitle and the skill's fallback title is
  // used.
  const fs::path md = write("report.md", "#不是标题\n" + hpReport());
  auto out = Report({md.string(), (dir_ / "a.html").string(), "hp", "", "", false});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_THAT(read(dir_ / "a.html"), HasSubstr("<title>热销爆品洞察报告</title>"));
  EXPECT_TRUE(out->Template.empty());

  // Has words for three of the five opportunity sections; the other two must be reported, and are
  // let through by the last argument.
  const fs::path bo = write("bo.md", "执行摘要 蓝海机会 推荐商品 " + repeat("字", 1500));
  out = Report({bo.string(), (dir_ / "bo.html").string(), "bo", "opportunity", "标题 <x>", true});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(out->Template, "opportunity");
  EXPECT_EQ(out->MarkdownQuality.MissingRequiredSections, (std::vector<std::string>{"市场动态与趋势", "风险评估"}));
  EXPECT_TRUE(out->MarkdownQuality.Exempted);
  const std::string page = read(dir_ / "bo.html");
  // The given title wins over inference and is escaped.
  EXPECT_THAT(page, HasSubstr("<title>标题 &lt;x&gt;</title>"));
  EXPECT_THAT(page, HasSubstr("<div class=\"quality-exempt-banner\"><strong>质量豁免说明：本报告缺少以下必需章节/表格："
                              "</strong><ul><li>市场动态与趋势</li><li>风险评估</li></ul></div>\n"));
}

TEST_F(ReportTest, Refusals) {
  const fs::path md = write("report.md", hpReport());
  auto unknown = Report({md.string(), (dir_ / "x.html").string(), "HP", "", "", false});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "unknown skill: HP (valid: hp, ma, bo, dd, pwexo)");

  const fs::path cwd = fs::current_path();
  fs::create_directories(dir_ / "sub");
  fs::current_path(dir_);
  // Relative paths need the changed working directory, and sub was created so that sub/.. leads
  // somewhere real.
  auto same = Report({"report.md", "sub/../report.md", "hp", "", "", false});
  // Restored before the assertion, because a failing ASSERT returns at once and would leave later
  // tests in the temporary directory.
  fs::current_path(cwd);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().Text(), "--input and --html-output must not point to the same file");

  auto missing = Report({(dir_ / "none.md").string(), (dir_ / "x.html").string(), "hp", "", "", false});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "report.md 不存在：" + (dir_ / "none.md").string());

  // The directory is one that other cases write to, so the file name is what is refused; con is a
  // reserved device name on Windows.
  auto badOut = Report({md.string(), (dir_ / "con.html").string(), "hp", "", "", false});
  ASSERT_FALSE(badOut.has_value());
  EXPECT_THAT(badOut.error().Text(), HasSubstr("resolve output path: "));

  // A link text that shows its URL fails the self-check before anything is written.
  const fs::path leaky = write("leaky.md", hpReport("[商品 https://x.example](https://x.example)"));
  auto bare = Report({leaky.string(), (dir_ / "leaky.html").string(), "hp", "", "", false});
  ASSERT_FALSE(bare.has_value());
  EXPECT_THAT(bare.error().Text(), HasSubstr("检测到裸 URL 文本：https://x.example"));
  EXPECT_FALSE(fs::exists(dir_ / "leaky.html"));
}

TEST_F(ReportTest, LeakedSeparatorLeavesThePage) {
  // These rows follow the table of hpReport directly, and separator cells end up as visible table
  // text.
  const fs::path md = write("report.md", hpReport("| a | b |\n| --- | --- |\n| -- | -- |\n"));
  const fs::path html = dir_ / "report.html";
  auto out = Report({md.string(), html.string(), "hp", "", "", false});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "table separator leaked into table cells (2 cells)");
  const TableSeparatorError* leak = errors::As<TableSeparatorError>(out.error());
  ASSERT_NE(leak, nullptr);
  // Cells are counted, not rows.
  EXPECT_EQ(leak->Count, 2);
  EXPECT_EQ(leak->HTMLPath, html.string());
  // Unlike the bare URL case, this check runs after the write, so the page stays.
  EXPECT_TRUE(fs::exists(html));
}

}  // namespace
}  // namespace sellbox::render
