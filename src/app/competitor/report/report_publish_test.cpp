/*
 * Tests the name, readiness, offline-option and workbook checks behind a report delivery, against
 * real files in temporary directories. Refusals are mostly compared through their reason and
 * message text, so rewording an error breaks these cases. The workbook test puts a failing writer
 * in the process-wide hook for one inner scope, then lets the real writer run once that scope has
 * restored it. Cancellation is tried with a context whose stop was requested before the call.
 */
#include "app/competitor/report/report_publish.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "app/competitor/collect/collect_options.hpp"
#include "app/competitor/report/report_test_support.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;

// Success gives an empty string, so a table row can expect success and refusal in the same column.
// A structured error reads as "reason: message", any other as its plain text.
std::string messageOf(const std::expected<void, errors::Error>& got) {
  if (got) return "";
  const errors::Structured* s = got.error().Find();
  return s ? s->Reason + ": " + s->Message : got.error().Text();
}

// Directory iteration has no fixed order, so the names are sorted before a test compares them. A
// full listing also shows a staging file left behind.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

TEST(CompetitorReportPublishTest, ExtensionsAndStems) {
  struct Case {
    std::string path, ext;
  } cases[] = {{"a/b.md", ".md"}, {"a.b/c", ""}, {"a.b\\c", ""}, {"c.tar.gz", ".gz"}, {"x/.hidden", ".hidden"}, {"", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(analysisPathExtension(c.path), c.ext) << c.path;
    // Stem and extension must join back to the exact input: "c.tar.gz" splits into "c.tar" and
    // ".gz".
    EXPECT_EQ(std::string(analysisPathStem(c.path)) + c.ext, c.path);
  }
}

TEST(CompetitorReportPublishTest, DeliveryNamesShareOneStem) {
  struct Case {
    std::string md, html, message;
  } cases[] = {
      {"out/Report.MD", "out/Report.html", ""},
      {"out/report.txt", "out/report.html", "invalid_parameter_value: formal report paths must end in .md and .html"},
      {"out/report.md", "out/report.htm", "invalid_parameter_value: formal report paths must end in .md and .html"},
      {"out/a.md", "out/b.html", "invalid_parameter_value: formal delivery filenames could not be aligned"},
      {"out/a.md", "./out/x/../a.HTML", ""},
  };
  // The accepted rows show that extension case does not matter and that paths are normalised
  // first: "./out/x/../a.HTML" shares its stem with "out/a.md".
  for (const Case& c : cases) EXPECT_EQ(messageOf(validateCompetitorAnalysisDeliveryNames(c.md, c.html)), c.message) << c.md;
}

TEST(CompetitorReportPublishTest, ReportReadyOnlyOnceAuthored) {
  strutil::ScopedTempDir dir("report-ready");
  const fs::path md = dir.path() / "r.md";
  const std::string missing = "report_markdown_missing: full_report Workflow did not materialize its report Markdown";
  const std::string pending = "report_markdown_missing: full_report Workflow report still contains pending author analysis";
  // Neither data.json nor r.html is created, yet the last ordinary call succeeds; the two names
  // matter here only for the hint.
  const auto check = [&](const ctx::Context& context = {}) {
    return validateCompetitorAnalysisReportReady(context, md.string(), "data.json", "r.html");
  };
  // An absent file, an empty file and a directory at the path must all give the same "missing"
  // answer.
  EXPECT_EQ(messageOf(check()), missing);
  strutil::WriteTestFile(md, "");
  EXPECT_EQ(messageOf(check()), missing);
  fs::remove(md);
  fs::create_directory(md);
  EXPECT_EQ(messageOf(check()), missing);
  fs::remove(md);
  // The marker counts anywhere in the text, here after a heading, and gives its own message.
  strutil::WriteTestFile(md, std::string("# R\n") + std::string(kReportPendingMarker) + "\n");
  auto got = check();
  EXPECT_EQ(messageOf(got), pending);
  EXPECT_NE(got.error().Find()->Hint.find("canonical facts from data.json"), std::string::npos);
  EXPECT_NE(got.error().Find()->Hint.find("(target MD: " + md.string() + ", HTML: r.html)"), std::string::npos);
  strutil::WriteTestFile(md, "# R\nauthored\n");
  EXPECT_TRUE(check());
  // The Markdown is authored by now, so only the requested stop can make this call fail.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(check(ctx::Context().WithStopToken(stop.get_token())));
}

TEST(CompetitorReportPublishTest, OfflineOptionsNoteIgnoredCollectionFlagsInListOrder) {
  const auto offline = [](const std::vector<std::string>& set, int required) {
    cobracmd::Command cmd;
    std::string text;
    bool flag = false;
    cmd.Flags().StringVar(&text, "keyword", "", "", "");
    cmd.Flags().BoolVar(&flag, "headless", "", false, "");
    cmd.Flags().StringVar(&text, "report-title", "", "", "");
    // Setting Changed stands in for parsing a command line; the values themselves stay at their
    // defaults.
    for (const std::string& name : set) cmd.Flags().Lookup(name)->Changed = true;
    AnalysisCollectOptions options;
    options.Timeout = std::chrono::minutes(1);
    options.RequiredCount = required;
    return validateCompetitorAnalysisOfflineReportOptions(cmd, options);
  };
  // 0 and 21 lie just outside the accepted range, and 1 and 20 below are its two ends.
  for (int bad : {0, 21}) {
    auto got = offline({}, bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Find()->Message, "offline run-report requires --required-count between 1 and 20");
  }
  for (int good : {1, 20}) EXPECT_EQ(offline({"report-title"}, good).value(), std::nullopt);
  // The flags are set as keyword, then headless, but the warning names headless first: the order
  // comes from the validator's list.
  EXPECT_EQ(offline({"keyword", "headless"}, 3).value(),
            "offline run-report ignored deprecated collection parameters --headless, --keyword; the current snapshot "
            "was reused and no collection was run");
  // The count is valid and the timeout is left unset, so the refusal comes from the timeout.
  cobracmd::Command cmd;
  AnalysisCollectOptions noTime;
  noTime.RequiredCount = 3;
  EXPECT_FALSE(validateCompetitorAnalysisOfflineReportOptions(cmd, noTime));
}

using FakeWorkbookWriter = testsupport::ScopedHook<&analysisReportWorkbookWriter>;

TEST(CompetitorReportPublishTest, WorkbookReplacesTheOldOneOrLeavesItWhole) {
  strutil::ScopedTempDir dir("report-workbook");
  const fs::path md = dir.path() / "Report.MD";
  strutil::WriteTestFile(md, "# R\n");
  strutil::WriteTestFile(dir.path() / "Report.xlsx", "old");
  ca::AnalysisResult result;
  ca::ShopProductEvidenceValidation validation;
  {
    // The fake leaves bytes behind before it fails, so the checks below prove both the clean-up of
    // the staging file and the survival of the old workbook.
    FakeWorkbookWriter fake([](const ctx::Context&, const std::string& path, const std::string&,
                               const ca::AnalysisResult&, const ca::ShopProductEvidenceValidation&)
                                -> std::expected<void, errors::Error> {
      strutil::WriteTestFile(path, "partial");
      return std::unexpected(errors::New("disk full"));
    });
    auto got = analysisPublishReportWorkbook({}, md.string(), result, validation);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "generate formal report workbook from report Markdown and collected evidence: disk full");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"Report.MD", "Report.xlsx"}));
    EXPECT_EQ(strutil::ReadTestFile(dir.path() / "Report.xlsx"), "old");

    std::stop_source stop;
    stop.request_stop();
    // A stopped context must be noticed before the missing "sub" directory is created.
    EXPECT_FALSE(analysisPublishReportWorkbook(ctx::Context().WithStopToken(stop.get_token()),
                                                         (dir.path() / "sub" / "r.md").string(), result, validation));
    EXPECT_FALSE(fs::exists(dir.path() / "sub"));
    auto txt = analysisPublishReportWorkbook({}, (dir.path() / "r.txt").string(), result, validation);
    ASSERT_FALSE(txt);
    EXPECT_EQ(txt.error().Text().rfind("report Markdown path must end in .md: ", 0), 0u);
  }
  // The real writer: a whole workbook, readable by others, over the old one.
  auto got = analysisPublishReportWorkbook({}, md.string(), result, validation);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (dir.path() / "Report.xlsx").string());
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"Report.MD", "Report.xlsx"}));
  // An xlsx file is a ZIP archive, and those start with "PK"; this tells the new workbook from the
  // text "old".
  EXPECT_EQ(strutil::ReadTestFile(*got).substr(0, 2), "PK");
  // The published file must have mode 0644, whatever permissions its staging file began with.
  EXPECT_EQ(fs::status(*got).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace
}  // namespace sellbox::app::competitor
