/*
 * Checks the brief from its smallest part up: the text form of single values, the header, the
 * report context, the joined Markdown and finally formatBrief with its detail files. The first
 * four work on parsed JSON alone and compare exact text or JSON. The last two write below a
 * temporary directory passed as the base, once where writing succeeds and once where it is made to
 * fail. Section text is compared byte for byte, so a change of wording in a section builder shows
 * up here as well.
 */
#include "app/analysisbrief/brief/brief_format.hpp"
#include "strutil/scoped_temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace sellbox::app::analysisbrief {
namespace {

namespace abfmt1_fs = std::filesystem;

// For valid JSON only: the decode result is dereferenced without a check.
jsonstrict::Value abfmt1FormatJSON(const std::string& text) { return *jsonstrict::Decode(text); }

TEST(Abfmt1BriefFormat, TextForm) {
  jsonstrict::Value doubles = jsonstrict::Value::array();
  // Picks values on both sides of the limits for plain notation: 123456 and 0.0001 are still
  // plain, while 1000000 and 0.00001 switch to an exponent.
  for (double d : {1000000.0, 1234567.0, 0.00001, 123456.0, 0.0001, 1.5, -2.25e-7, 100.0, 1e21})
    doubles.push_back(d);
  EXPECT_EQ(briefTextForm(doubles), "[1e+06 1.234567e+06 1e-05 123456 0.0001 1.5 -2.25e-07 100 1e+21]");
  struct Case {
    const char* json;
    const char* want;
  };
  // 18446744073709551615 is the largest unsigned 64-bit value and would show as -1 if read as
  // signed; the 30-digit number fits no native integer and must keep its digits.
  const Case cases[] = {
      {R"(" a ")", " a "},
      {"true", "true"},
      {"null", "<nil>"},
      {"-42", "-42"},
      {"18446744073709551615", "18446744073709551615"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {R"({"b": [1, null], "a": {"z": "x"}})", "map[a:map[z:x] b:[1 <nil>]]"},
      {"[]", "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(briefTextForm(abfmt1FormatJSON(c.json)), c.want) << c.json;
  EXPECT_EQ(briefText(nullptr), "");
  // The first double is 1000000.0, so this confirms that briefText agrees with briefTextForm on a
  // value that is set.
  EXPECT_EQ(briefText(&doubles[0]), "1e+06");
  const jsonstrict::Value null;
  EXPECT_EQ(briefText(&null), "");
}

TEST(Abfmt1BriefFormat, Header) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Covers the fallback from a blank zhDisplay to a trimmed enDisplay, the cut after three of five
  // errors, and members of the wrong kind, which must vanish without disturbing the title.
  const Case cases[] = {
      {"{}", "# 经营数据摘要"},
      {R"({"status": "success", "advisor": {"statDate": "2026-12-01",
           "category": {"zhDisplay": "  ", "enDisplay": "  Machinery "}}})",
       "# 经营数据摘要\n统计日期: 2026-12-01 | 数据状态: success | 行业: Machinery"},
      {R"({"advisor": {"category": {"zhDisplay": "机械", "enDisplay": "M"}}, "status": null})",
       "# 经营数据摘要\n行业: 机械"},
      {R"({"errors": ["a", {"k": 1}, 3, "d", "e"], "warnings": ["w"]})",
       "# 经营数据摘要\n⚠️ 错误: a; map[k:1]; 3\n💡 警告: w"},
      {R"({"errors": [], "warnings": "not a list", "advisor": "x"})", "# 经营数据摘要"},
  };
  for (const Case& c : cases) EXPECT_EQ(briefBuildHeader(abfmt1FormatJSON(c.input)), c.want) << c.input;
}

TEST(Abfmt1BriefFormat, ReportContext) {
  // A blank shop_id is dropped, while the five fixed keys appear with their defaults.
  EXPECT_EQ(briefBuildReportContext(abfmt1FormatJSON(R"({"shop_id": "  ", "im": null})")),
            abfmt1FormatJSON(R"({"im": null, "ads": null, "status": "", "warnings": [], "errors": []})"));
  // Here errors is null and keeps its default list, the shop name loses its outer spaces and the
  // numeric id turns into text.
  EXPECT_EQ(briefBuildReportContext(abfmt1FormatJSON(
                R"({"status": "ok", "im": {"total": 1}, "ads": {"available": false}, "warnings": ["w"],
                    "errors": null, "shop_name": " 店 ", "shop_id": 77})")),
            abfmt1FormatJSON(R"({"im": {"total": 1}, "ads": {"available": false}, "status": "ok",
                                 "warnings": ["w"], "errors": [], "shop_name": "店", "shop_id": "77"})"));
}

TEST(Abfmt1BriefFormat, MarkdownJoinsOnlyNonEmptySections) {
  const jsonstrict::Value input = abfmt1FormatJSON(R"({
    "status": "success",
    "advisor": {"uvCnt": 10},
    "im": {"total": 2, "unread": 1},
    "ads": {"available": false, "code": "C"}})");
  const std::string md = briefBuildMarkdown(input);
  // The one advisor figure yields a single table row, with "-" where nothing can be compared.
  // Unavailable ads still produce text in two sections, because the brief has to say that no ads
  // diagnosis may be drawn from it.
  const std::string want =
      "# 经营数据摘要\n数据状态: success\n\n---\n\n"
      "## 核心经营指标\n🟢优于同行 · 🟡持平/分化 · 🔴低于同行 · ⚪数据不足\n"
      "| 指标 | 数值 | 环比 | 同行均值 | 同行优秀 | 水位 |\n"
      "|------|------|------|---------|---------|------|\n"
      "| 店铺访问人数 | 10 | - | - | - | ⚪ |\n\n---\n\n"
      "## 实时业务\n- IM消息 总2条, 未读1条 | 广告数据不可用（C），禁止生成广告诊断和广告追问项\n\n---\n\n"
      "## 广告指标摘要\n广告数据不可用（C），本次简报不生成广告投放概览和广告追问。";
  // Traffic and service sections may follow; everything before them is fixed.
  EXPECT_EQ(md.substr(0, want.size()), want);
  // With no data, every section is empty and not a single separator may remain.
  EXPECT_EQ(briefBuildMarkdown(abfmt1FormatJSON("{}")), "# 经营数据摘要");
}

TEST(Abfmt1BriefFormat, FormatBriefResultAndTier2Base) {
  strutil::ScopedTempDir dir{"abfmt1"};
  const jsonstrict::Value input = abfmt1FormatJSON(
      R"({"status": "success", "full_result_path": null, "errors": ["e1"], "ads": {"available": false}})");
  // Passing the temporary directory as the base keeps the detail files out of the working
  // directory.
  const jsonstrict::Value result = formatBrief(input, dir.path().string());
  ASSERT_TRUE(result.is_object());
  const std::string md = result["markdown"].get<std::string>();
  EXPECT_EQ(md.rfind("# 经营数据摘要\n数据状态: success\n⚠️ 错误: e1\n\n---\n\n", 0), 0u) << md;
  // The index names this file even though the input has no visitor data, so the file is written
  // regardless, as the checks on disk below confirm.
  EXPECT_NE(md.find("visitor_detail.json"), std::string::npos);
  // The last five characters must not be a bare separator, which would mean that an empty index
  // had been appended.
  EXPECT_NE(md.substr(md.size() - 5), "---\n\n");
  const abfmt1_fs::path visitor = dir.path() / ".sellbox_tmp" / "tier2" / "visitor_detail.json";
  EXPECT_TRUE(abfmt1_fs::exists(visitor));
  ASSERT_TRUE(result["tier2_paths"].contains("visitor_detail"));
  EXPECT_EQ(abfmt1_fs::path(result["tier2_paths"]["visitor_detail"].get<std::string>()), visitor);
  // A null full_result_path is omitted rather than copied, and with every file written no warnings
  // key is added.
  EXPECT_FALSE(result.contains("full_result_path"));
  EXPECT_FALSE(result.contains("warnings"));
  EXPECT_EQ(result["errors"], abfmt1FormatJSON(R"(["e1"])"));
  EXPECT_EQ(result["status"], "success");
  EXPECT_EQ(result["report_context"]["status"], "success");
  // Same input, same bytes.
  EXPECT_EQ(jsonstrict::Encode(formatBrief(input, dir.path().string())), jsonstrict::Encode(result));
  // A non-object counts as an empty input.
  const jsonstrict::Value fromList = formatBrief(abfmt1FormatJSON("[1,2]"), dir.path().string());
  // The title is followed directly by a separator: there are no facts or sections, but the detail
  // file index is still appended.
  EXPECT_EQ(fromList["markdown"].get<std::string>().rfind("# 经营数据摘要\n\n---\n\n", 0), 0u);
}

TEST(Abfmt1BriefFormat, UnwritableTier2FileBecomesWarning) {
  strutil::ScopedTempDir dir{"abfmt1"};
  // A plain file where the directory belongs fails every write, root or not.
  abfmt1_fs::create_directories(dir.path() / ".sellbox_tmp");
  { std::FILE* f = std::fopen((dir.path() / ".sellbox_tmp" / "tier2").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  const jsonstrict::Value result = formatBrief(abfmt1FormatJSON(R"({"warnings": ["w0"]})"), dir.path().string());
  // No path is reported for a file that failed, yet the key itself stays, as an empty object.
  EXPECT_EQ(result["tier2_paths"], jsonstrict::Value::object());
  ASSERT_TRUE(result["warnings"].is_array());
  // The input's own warning keeps the first place, and at least one line about an unwritten file
  // comes after it.
  ASSERT_GE(result["warnings"].size(), 2u);
  EXPECT_EQ(result["warnings"][0], "w0");
  EXPECT_NE(jsonstrict::Encode(result["warnings"]).find("visitor_detail.json"), std::string::npos);
  // With no file written there is no index, and this input fills no section, so the brief is the
  // header alone without a rule.
  EXPECT_EQ(result["markdown"].get<std::string>().find("---"), std::string::npos);
}

}  // namespace
}  // namespace sellbox::app::analysisbrief
