/*
 * Pins down, through tables of inputs and expected strings, how report names, absolute paths, path
 * comparison and file URLs are formed. The operating system is passed in as a name and Windows
 * paths are plain strings, so those rules are tested on a POSIX host.
 */
#include "app/competitor/competitor_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace sellbox::app::competitor {
namespace {

TEST(CompetitorPathsTest, ReportStems) {
  const std::string longTitle(200, 'x');
  // A title wins over mode and keyword, and a count of 0 reads as Top1. Device names are matched
  // on the part before the dot, so "con.txt" gets a prefix and "console" does not. In the last row
  // the cut at 120 leaves a trailing space, and trimming it gives 119.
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
  for (const Case& c : cases) {
    EXPECT_EQ(competitorAnalysisReportStem(c.title, c.mode, c.keyword, c.count), c.want) << c.title;
  }
  // Cut by code points, never inside a character.
  std::string wide;
  // Each character takes three bytes in UTF-8, so a limit of 120 bytes would keep only 40 of them.
  for (int i = 0; i < 130; ++i) wide += "灯";
  std::string want;
  for (int i = 0; i < 120; ++i) want += "灯";
  EXPECT_EQ(competitorAnalysisReportStem(wide, "", "", 0), want);
}

TEST(CompetitorPathsTest, AbsoluteAndSamePaths) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Blank input stays empty instead of becoming the working directory.
  EXPECT_EQ(competitorAnalysisAbs("  "), "");
  EXPECT_EQ(competitorAnalysisAbs("a/b"), std::string(cwd) + "/a/b");
  EXPECT_EQ(competitorAnalysisAbs("/x/y"), "/x/y");

  EXPECT_TRUE(sameCompetitorAnalysisPathForOS("", "", "linux"));
  EXPECT_TRUE(sameCompetitorAnalysisPathForOS("/a/./b/../c", "/a/c", "linux"));
  EXPECT_TRUE(sameCompetitorAnalysisPathForOS("/Data/Run", "/data/run", "windows"));
  EXPECT_FALSE(sameCompetitorAnalysisPathForOS("/Data/Run", "/data/run", "linux"));
  // The system name itself is case-sensitive: "Windows" does not switch on case folding.
  EXPECT_FALSE(sameCompetitorAnalysisPathForOS("/Data/Run", "/data/run", "Windows"));
}

TEST(CompetitorPathsTest, FileURLs) {
  // A drive letter gains a leading slash, while a UNC server becomes the URL's host. A literal "%"
  // turns into "%25", so "a%b" cannot be read as an escape.
  struct Case {
    std::string path, want;
  } cases[] = {
      {R"(C:\Users\a b\报告.html)", "file:///C:/Users/a%20b/%E6%8A%A5%E5%91%8A.html"},
      {R"(\\server\share\r.md)", "file://server/share/r.md"},
      {"/tmp/x y/a#b?.md", "file:///tmp/x%20y/a%23b%3F.md"},
      {"/tmp/a%b", "file:///tmp/a%25b"},
  };
  for (const Case& c : cases) EXPECT_EQ(competitorAnalysisFileURLFromAbsolute(c.path), c.want) << c.path;
  EXPECT_EQ(competitorAnalysisFileURL(" "), "");
  EXPECT_EQ(competitorAnalysisFileURL("/r/out.md"), "file:///r/out.md");
}

}  // namespace
}  // namespace sellbox::app::competitor
