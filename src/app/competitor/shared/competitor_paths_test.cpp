/*
 * Checks the path helpers, and the reader that joins report facts into a result, against fixed
 * expectations. The first three tests feed literal strings through the stem, path and URL
 * functions and touch no files beyond asking for the working directory. The last one writes a
 * result and a facts file into a temporary folder, reads them back, then works through the
 * failures by their message prefixes. Those prefixes tell which stage failed: opening, reading or
 * decoding.
 */
#include "app/competitor/shared/competitor_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>

#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "ctx/context.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

// The rows without a title build the stem from mode and keyword. Mode is matched without regard to
// case ("PRODUCT"), a blank keyword is dropped, and a count of 0 comes out as Top1. The rows with
// a title ignore the other arguments.
TEST(CompetitorPathsTest, ReportStems) {
  const std::string longTitle(200, 'x');
  struct Case {
    std::string title, mode, keyword;
    int count;
    std::string want;
  } cases[] = {
      {"", "benchmark", "LED 灯", 3, "LED 灯 Top3 标杆商家竞品分析报告"},
      {"", " Store ", "LED 灯", 3, "LED 灯 竞品分析报告"},
      {"", "PRODUCT", "  ", 3, "竞品 Listing 深度分析报告"},
      {"", "benchmark", "灯", 0, "灯 Top1 标杆商家竞品分析报告"},
      {"a/b:c", "", "", 0, "a b c"},
      {" x\t\x01 y*?<>| ", "", "", 0, "x y"},
      {"con.txt", "", "", 0, "竞品分析-con.txt"},
      {"LPT3", "", "", 0, "竞品分析-LPT3"},
      {"console", "", "", 0, "console"},
      {"report", "", "", 0, "竞品分析报告"},
      {"REPORT", "", "", 0, "竞品分析报告"},
      {" . .. ", "", "", 0, "竞品分析报告"},
      {longTitle, "", "", 0, std::string(120, 'x')},
      {std::string(119, 'y') + " ." + "zz", "", "", 0, std::string(119, 'y')},
  };
  // The row of 119 y's shows that trimming also follows the cut: the cut at 120 leaves the y's and
  // one space, and that space must go too, giving 119 characters.
  for (const Case& c : cases) {
    EXPECT_EQ(analysisReportStem(c.title, c.mode, c.keyword, c.count), c.want) << c.title;
  }
  // Cut by code points, never inside a character.
  std::string wide;
  // Each of these characters takes three bytes in UTF-8, so 120 of them are 360 bytes; a limit
  // counted in bytes would keep just 40.
  for (int i = 0; i < 130; ++i) wide += "灯";
  std::string want;
  for (int i = 0; i < 120; ++i) want += "灯";
  EXPECT_EQ(analysisReportStem(wide, "", "", 0), want);
}

TEST(CompetitorPathsTest, AbsoluteAndSamePaths) {
  char cwd[4096];
  // The expected absolute path depends on where the test runs, so it is built from the real
  // working directory; without one the test cannot go on.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(analysisAbs("  "), "");
  EXPECT_EQ(analysisAbs("a/b"), std::string(cwd) + "/a/b");
  EXPECT_EQ(analysisAbs("/x/y"), "/x/y");

  EXPECT_TRUE(sameCompetitorAnalysisPathForOS("", "", "linux"));
  // The dot segment drops out and "b/.." cancels, leaving /a/c. None of these folders has to
  // exist, as the comparison is lexical.
  EXPECT_TRUE(sameCompetitorAnalysisPathForOS("/a/./b/../c", "/a/c", "linux"));
  EXPECT_TRUE(sameCompetitorAnalysisPathForOS("/Data/Run", "/data/run", "windows"));
  EXPECT_FALSE(sameCompetitorAnalysisPathForOS("/Data/Run", "/data/run", "linux"));
  // The system name itself is matched exactly: "Windows" with a capital does not switch case
  // folding on.
  EXPECT_FALSE(sameCompetitorAnalysisPathForOS("/Data/Run", "/data/run", "Windows"));
}

TEST(CompetitorPathsTest, FileURLs) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {R"(C:\Users\a b\报告.html)", "file:///C:/Users/a%20b/%E6%8A%A5%E5%91%8A.html"},
      {R"(\\server\share\r.md)", "file://server/share/r.md"},
      {"/tmp/x y/a#b?.md", "file:///tmp/x%20y/a%23b%3F.md"},
      {"/tmp/a%b", "file:///tmp/a%25b"},
  };
  // In the expected URLs, "#" and "?" are escaped because they would otherwise start a fragment or
  // a query, and a literal "%" becomes %25 so that it does not read as an escape.
  for (const Case& c : cases) EXPECT_EQ(analysisFileURLFromAbsolute(c.path), c.want) << c.path;
  EXPECT_EQ(analysisFileURL(" "), "");
  EXPECT_EQ(analysisFileURL("/r/out.md"), "file:///r/out.md");
}

TEST(CompetitorPathsTest, ResultIsReadWithItsReportFacts) {
  namespace ca = competitoranalysis;
  strutil::ScopedTempDir tmp("ca-result");
  ca::AnalysisResult written;
  written.Metadata.RunID = "run-1";
  written.Metadata.Mode = "store";
  written.Stores.emplace_back();
  written.Stores[0].Candidate.StoreURL = "https://a.en.veltrix.com/";
  written.Coverage.Required = 3;
  written.Coverage.Status = "partial";
  nlohmann::ordered_json encoded;
  ca::to_json(encoded, written);
  const std::string data = (tmp.path() / "data.json").string();
  strutil::WriteTestFile(data, encoded.dump());
  const std::string facts = (tmp.path() / "facts.json").string();
  strutil::WriteTestFile(facts, R"({"schema_version": "competitor_analysis_report_facts/v7", "stores": []})");
  const ctx::Context bg;

  auto plain = readCompetitorAnalysisResultWithFacts(bg, data, " ");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->ReportFacts, nullptr);
  // Encoding the value read back and comparing it with the first encoding covers the encoded
  // fields at once, without naming them here.
  nlohmann::ordered_json again;
  ca::to_json(again, *plain);
  EXPECT_EQ(again, encoded);  // nothing of the file is lost on the way

  auto joined = readCompetitorAnalysisResultWithFacts(bg, data, facts);
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(ca::reportFactsOf(*joined).SchemaVersion, "competitor_analysis_report_facts/v7");

  struct Case {
    std::string dataPath, factsPath, prefix;
  } failures[] = {
      {data, (tmp.path() / "none.json").string(), "read report facts: "},
      {(tmp.path() / "garbage.json").string(), "", "decode analysis result: "},
      {(tmp.path() / "typed.json").string(), "", "decode analysis result: "},
      {(tmp.path() / "none.json").string(), "", "open "},
  };
  // Written after the table but before the loop that reads them. The first is broken JSON, the
  // second is valid JSON with a string where a list belongs; both must fail as decode errors.
  // none.json is left unwritten on purpose.
  strutil::WriteTestFile(tmp.path() / "garbage.json", "{");
  strutil::WriteTestFile(tmp.path() / "typed.json", R"({"stores": "x"})");
  for (const Case& c : failures) {
    auto r = readCompetitorAnalysisResultWithFacts(bg, c.dataPath, c.factsPath);
    // The error may be read only when there is no value, so this check has to stop the test first.
    ASSERT_FALSE(r) << c.dataPath;
    EXPECT_TRUE(r.error().Text().starts_with(c.prefix)) << r.error().Text();
  }
  // Overwrites the good facts file, so it has to come after the joined read. An array is valid
  // JSON but not a facts object, hence "decode" and not "read" in the prefix.
  strutil::WriteTestFile(facts, "[1]");
  auto bad = readCompetitorAnalysisResultWithFacts(bg, data, facts);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("decode report facts: ")) << bad.error().Text();
}

}  // namespace
}  // namespace sellbox::app::competitor
