/*
 * Checks the report validators against report text, table rows and companion files that the tests
 * build themselves. Small builders at the top assemble rows into a product table and section texts
 * into a whole report, so a test spells out just the part it breaks. The structure, product-row
 * and file checks each hand back a list of findings, which most tests reduce to codes and compare
 * in order. The companion test goes one step further and turns findings into the structured error,
 * then runs the command's entry function on a blank report.
 */
#include "app/productresearch/jungle_scout_validate_report.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "app/productresearch/report_patterns.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::productresearch {
namespace {

// Keeps order and repeats, so a comparison against it also fixes the sequence of findings and how
// often a code occurs.
std::vector<std::string> reportCodes(const std::vector<JungleScoutReportFinding>& findings) {
  std::vector<std::string> codes;
  for (const auto& f : findings) codes.push_back(f.Code);
  return codes;
}

// Takes the cell's ASIN and the link's ASIN apart, so that a row can disagree with itself.
std::string reportRow(std::string_view asin, std::string_view linkASIN) {
  return "| ![i](https://img.example.com/x.jpg) | " + std::string(asin) + " | Blender | [link](https://www.amazon.com/dp/" +
         std::string(linkASIN) + ") |";
}

std::string reportTable(const std::vector<std::string>& rows) {
  std::string text = "| 缩略图 | ASIN | 产品名 | 链接 |\n|---|---|---|---|\n";
  for (const auto& r : rows) text += r + "\n";
  return text;
}

// The heading of section 2 has no dot after its number, and the well-formed report still passes,
// so the dot is optional. The line break before each later heading keeps it at the start of a line
// whatever the section text ends with.
std::string reportText(std::string_view section3, std::string_view section4, std::string_view section5,
                       std::string_view section7) {
  std::string text = "# R\n\n## 1. A\n\n## 2 B\n\n## 3. Analysis\n";
  text += section3;
  text += "\n## 4. Products\n";
  text += section4;
  text += "\n## 5. Decision\n";
  text += section5;
  text += "\n## 6. Conclusions\n\n## 7. Suppliers\n";
  text += section7;
  return text;
}

std::string reportSubsections() {
  std::string s;
  for (int n = 1; n <= 8; ++n) s += "### 3." + std::to_string(n) + " Dim\n";
  return s;
}

// The second link is in lower case on purpose: these rows must give no finding, so the comparison
// of cell and link has to ignore case.
const std::vector<std::string> kGoodRows = {reportRow("B0CQ2RT5LM", "B0CQ2RT5LM"), reportRow("B0DK7WNP3Z", "b0dk7wnp3z"),
                                            reportRow("B0BX9HJ4QA", "B0BX9HJ4QA"), reportRow("B0C8MV2TKE", "B0C8MV2TKE")};

TEST(JungleScoutReport, AWellFormedReportHasNoFindings) {
  // Just enough to pass: a summary heading after the eight subsections, four product rows, three
  // table lines in section 5 and one level-3 heading in section 7.
  const std::string text = reportText(reportSubsections() + "### 分析汇总\n", reportTable(kGoodRows),
                                       "| a | b | c |\n| 1 | 2 | 3 |\n| 4 | 5 | 6 |\n", "### anything\n");
  EXPECT_TRUE(validateJungleScoutReportStructure(text).empty());
}

TEST(JungleScoutReport, StructureFindings) {
  // 3.1 is only present as 3.10 and as 3.1 glued to a Chinese letter; no
  // summary; two table lines in section 5; no level-3 heading in section 7.
  std::string subs = "### 3.10 x\n### 3.1维度\n";
  // Starts at 2, which leaves 3.1 as the one number without a proper heading.
  for (int n = 2; n <= 8; ++n) subs += "### 3." + std::to_string(n) + " d\n";
  // The dimension table stands ahead of the 3.x headings here, and there it does not count as the
  // summary.
  std::string text = reportText("| 维度 | x |\n" + subs, reportTable(kGoodRows), "| a | b | c |\n| 1 | 2 | 3 |\n",
                                "#### deep\n");
  EXPECT_EQ(reportCodes(validateJungleScoutReportStructure(text)),
            (std::vector<std::string>{"MISSING_SUBSECTION", "MISSING_SUMMARY_TABLE", "MISSING_DECISION_TABLE",
                                      "MISSING_DIRECTIONS"}));
  // A dimension table after 3.8 is a summary; section headings need "##" and the number.
  text = "### 1. no\n## 2.\n## 3 x\n" + reportSubsections() + "| 维度 | y |\n";
  const auto findings = validateJungleScoutReportStructure(text);
  // Sections 2 and 3 are found, 1 has the wrong heading level, and 4 to 7 are absent: five
  // findings. No other code may appear, so the checks inside a section stay quiet when the section
  // itself is missing.
  EXPECT_EQ(reportCodes(findings), std::vector<std::string>(5, "MISSING_SECTION"));
  EXPECT_EQ(findings[0].Message, "Section 1 缺失（未找到 '## 1.' 标题）");
  EXPECT_EQ(findings[0].Category, "STRUCTURE");
}

TEST(JungleScoutReport, ProductRowProblems) {
  auto fake = validateJungleScoutProductTable(reportTable(
      {reportRow("B0A1234567", "B0A1234567"), reportRow("B0B1234567", "B0B1234567"),
       reportRow("B0C1234567", "B0C1234567"), reportRow("B0D1234567", "B0D1234567")}));
  // Four bad rows share one finding; the row count goes into its message.
  ASSERT_EQ(fake.size(), 1u);
  EXPECT_EQ(fake[0].Code, "PRODUCT_ROW_FAKE");
  // rfind with position 0 is a prefix test, so the examples that follow in the message are left
  // open.
  EXPECT_EQ(fake[0].Message.rfind("Section 4 产品链接真实性检查失败（4 行有问题）：ASIN 尾部呈连续递增（疑似伪造 B0A1234567）", 0), 0u)
      << fake[0].Message;
  EXPECT_TRUE(fake[0].Message.ends_with("..."));

  const std::vector<std::string> rows = {
      reportRow("B0ABCDEFGH", "B0ABCDEFGJ"),                              // mismatch
      "| ![i](x.jpg) | no identifier here | Blender | none |",           // image without ASIN
      "| PLACEHOLDER-1 | B0CQ2RT5LM | amazon.com/dp/B0CQ2RT5LM |",        // placeholder first
      "| B0DK7WNP3Z | Blender without any product link at all |",          // no link
      "| a row of more than thirty characters, no marks at all |",        // a data row without a problem
  };
  auto found = validateJungleScoutProductTable(reportTable(rows));
  // Five data rows are enough in number, so the row problems are the sole finding. Four of the
  // five count as problems and the message quotes the first three.
  ASSERT_EQ(found.size(), 1u);
  const std::string& m = found[0].Message;
  EXPECT_NE(m.find("（4 行有问题）"), std::string::npos) << m;
  EXPECT_NE(m.find("ASIN 与链接不一致（B0ABCDEFGH vs B0ABCDEFGJ）"), std::string::npos) << m;
  EXPECT_NE(m.find("；未发现合法 ASIN — ![i](x.jpg)   no identifier here"), std::string::npos) << m;
  EXPECT_NE(m.find("；含编造占位 ID — PLACEHOLDER-1"), std::string::npos) << m;
  EXPECT_EQ(m.find("缺少 amazon.com/dp/"), std::string::npos);  // the fourth problem is cut
  EXPECT_TRUE(m.ends_with("..."));

  // One row fewer than the four that pass above, each of them valid, so the minimum is four.
  auto three = validateJungleScoutProductTable(reportTable({kGoodRows[0], kGoodRows[1], kGoodRows[2]}));
  EXPECT_EQ(reportCodes(three), std::vector<std::string>{"PRODUCT_ROWS_INSUFFICIENT"});

  // Nine characters are one short of an ASIN; in the third case the digits 1234557 repeat the 5
  // and break the run.
  EXPECT_FALSE(jungleScoutIsSequentialFakeASIN("B0A123456"));
  EXPECT_TRUE(jungleScoutIsSequentialFakeASIN("B0X1234567"));
  EXPECT_FALSE(jungleScoutIsSequentialFakeASIN("B0X1234557"));
  // A match glued to a preceding letter is refused, but the search goes on to a later candidate in
  // the same text.
  EXPECT_FALSE(jungleScoutFirstBoundaryMatch(jungleScoutASINPattern(), "xB0ABCDEFGH").has_value());
  EXPECT_TRUE(jungleScoutFirstBoundaryMatch(jungleScoutASINPattern(), "xB0ABCDEFGH B0ABCDEFGJ").has_value());
}

TEST(JungleScoutReport, Companions) {
  strutil::ScopedTempDir dir("js-companions");
  const std::string report = dir.str() + "/final_report";
  // Blanks and a byte order mark come before the JSON, so the HTML check must look past both to
  // see that this is no page. Each stream is a temporary that closes at the end of its statement,
  // so the bytes are on disk before the check reads them.
  std::ofstream(report + ".html", std::ios::binary) << "\n \xEF\xBB\xBF  {\"error\":1}";
  // Three bytes of the four-byte ZIP signature are not enough.
  std::ofstream(report + ".xlsx", std::ios::binary) << "PK\x03";
  EXPECT_EQ(reportCodes(jungleScoutReportCompanionFindings(report)),
            (std::vector<std::string>{"INVALID_HTML", "INVALID_XLSX"}));
  // The path with .md leads to the same companion files as the path without it.
  const auto findings = jungleScoutReportCompanionFindings(report + ".md");
  EXPECT_EQ(findings[1].Message,
            "XLSX 文件内容类型异常（final_report.xlsx）：缺少 ZIP magic（PK\\x03\\x04），疑似错误信封或文本被误写为产物，请重新执行 Phase "
            "B-X 导出");
  // Truncated to zero bytes, the HTML file exists but is reported as missing rather than invalid.
  std::ofstream(report + ".html", std::ios::trunc);
  std::ofstream(report + ".xlsx", std::ios::binary) << std::string("PK\x03\x04rest", 8);
  EXPECT_EQ(reportCodes(jungleScoutReportCompanionFindings(report + ".md")), std::vector<std::string>{"MISSING_HTML"});
  // A dot in a directory is no extension.
  EXPECT_EQ(reportCodes(jungleScoutReportCompanionFindings(dir.str() + "/v1.2/report")),
            (std::vector<std::string>{"MISSING_HTML", "MISSING_XLSX"}));

  auto err = jungleScoutReportValidationError("/r.md", jungleScoutReportCompanionFindings(report + ".md"));
  const errors::Structured* s = err.Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, "report_validation_failed");
  EXPECT_EQ(s->Message, "报告校验失败：1 项缺失");
  EXPECT_EQ((*s->Details)["categories"], nlohmann::ordered_json::array({"MISSING_HTML"}));

  std::ofstream(dir.str() + "/empty.md") << " \r\n ";
  // A report of blanks alone comes back as an error, not as a list of missing sections.
  auto empty = runJungleScoutValidateReport(dir.str() + "/empty.md", true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Find()->Reason, "invalid_input_file");
}

}  // namespace
}  // namespace sellbox::app::productresearch
