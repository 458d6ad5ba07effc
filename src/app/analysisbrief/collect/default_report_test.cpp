// Pins the default report collection: its window from period or explicit dates (a daily window is the day before
// the Los Angeles date, every window clamped to the anchor two days before the China date), refusals of bad
// input, the atomic bundle file, and a run that writes bundle and receipt or stops and keeps the old bundle.
// AbreportRunTest runs at a fixed instant with a stand-in fetcher; AbreportFormatterGuard restores the formatter.
#include "app/analysisbrief/collect/default_report.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/analysisbrief/collect/fetch_all.hpp"
#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "output/files.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::analysisbrief {
namespace {

namespace abreport_fs = std::filesystem;

// Checks the report run at three depths: the date window alone, the file writer alone, and the
// whole run with collector and formatter replaced. Instants are given in UTC, so the expected
// dates hold on a machine in any zone. In the whole-run tests the fake fetcher keeps the options
// it was handed, which lets a test compare what was asked for with what reached the disk and what
// was printed. The formatter lives in a process-wide slot, so the fixture saves and restores it
// around each test.
std::chrono::system_clock::time_point abreportAt(int y, unsigned m, unsigned d, int hour, int minute = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hour} + minutes{minute};
}

// An error without a structured part gives an empty reason, which is what the failing-collector
// row expects of a plain error.
std::string abreportReason(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s == nullptr ? "" : s->Reason;
}

// Restores the process-wide formatter whatever a test installs.
class AbreportFormatterGuard {
 public:
  // The guard keeps a copy, as the slot itself gets overwritten. Restoring in the destructor also
  // covers a test that an ASSERT leaves early.
  AbreportFormatterGuard() : saved_(formatBriefSlot()) {}
  ~AbreportFormatterGuard() { formatBriefSlot() = saved_; }

 private:
  FormatBriefFunc saved_;
};

// Rows are filled by position, so the fields must keep this order; nearly all are strings, and the
// compiler would not notice two that changed places.
struct AbreportWindowCase {
  const char* name;
  std::chrono::system_clock::time_point now;
  const char* period;
  const char* start;
  const char* end;
  const char* periodStart;
  const char* periodEnd;
  const char* effectiveStart;
  const char* effectiveEnd;
  const char* anchor;
  bool clamped;
};

// The instants are chosen around the rules' edges. 2026-01-16 04:00 UTC is noon in China, so the
// anchor is Wednesday 2026-01-14 and the week is the 5th to the 11th. The two monthly rows in
// spring lie one day apart: anchor 2026-03-31 closes March, while 2026-03-30 still reports
// February.
TEST(AbreportWindowTest, PeriodsAndExplicitDates) {
  // The daily rows of 2026-01-10 differ by the hour. At 12:00 UTC Los Angeles is already on the
  // 10th, so the 9th is reported and clamped to the 8th; at 03:00 UTC it is still the 9th there,
  // so the 8th is reported and nothing is clamped.
  const AbreportWindowCase cases[] = {
      // Anchor = China date minus two days.
      {"weekly mid-week anchor", abreportAt(2026, 1, 16, 4), "weekly", "", "", "2026-01-05", "2026-01-11",
       "2026-01-05", "2026-01-11", "2026-01-14", false},
      {"weekly Sunday anchor", abreportAt(2026, 1, 13, 4), "weekly", "", "", "2026-01-05", "2026-01-11",
       "2026-01-05", "2026-01-11", "2026-01-11", false},
      {"weekly Saturday anchor", abreportAt(2026, 1, 19, 4), "  WEEKLY ", "", "", "2026-01-05", "2026-01-11",
       "2026-01-05", "2026-01-11", "2026-01-17", false},
      {"monthly last day anchor", abreportAt(2026, 4, 2, 4), "monthly", "", "", "2026-03-01", "2026-03-31",
       "2026-03-01", "2026-03-31", "2026-03-31", false},
      {"monthly previous month", abreportAt(2026, 4, 1, 4), "Monthly", "", "", "2026-02-01", "2026-02-28",
       "2026-02-01", "2026-02-28", "2026-03-30", false},
      {"monthly across the year", abreportAt(2026, 1, 10, 4), "monthly", "", "", "2025-12-01", "2025-12-31",
       "2025-12-01", "2025-12-31", "2026-01-08", false},
      {"daily noon UTC clamps to anchor", abreportAt(2026, 1, 10, 12), "daily", "", "", "2026-01-09",
       "2026-01-09", "2026-01-08", "2026-01-08", "2026-01-08", true},
      {"daily early UTC", abreportAt(2026, 1, 10, 3), "daily", "", "", "2026-01-08", "2026-01-08", "2026-01-08",
       "2026-01-08", "2026-01-08", false},
      // 07:30 UTC is 00:30 in Los Angeles under daylight time (23:30 the
      // day before under standard time).
      {"daily under daylight time", abreportAt(2026, 7, 10, 7, 30), "daily", "", "", "2026-07-09", "2026-07-09",
       "2026-07-08", "2026-07-08", "2026-07-08", true},
      {"explicit pair clamped", abreportAt(2026, 2, 7, 4), "weekly", " 2026-02-01 ", "2026-02-10", "2026-02-01",
       "2026-02-10", "2026-02-01", "2026-02-05", "2026-02-05", true},
      {"explicit pair after anchor", abreportAt(2026, 2, 7, 4), "daily", "2026-02-08", "2026-02-12", "2026-02-08",
       "2026-02-12", "2026-02-05", "2026-02-05", "2026-02-05", true},
      {"explicit pair single day", abreportAt(2026, 2, 7, 4), "monthly", "2026-02-03", "2026-02-03", "2026-02-03",
       "2026-02-03", "2026-02-03", "2026-02-03", "2026-02-05", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultReportOptions o;
    o.ReportPeriod = c.period;
    o.StartDate = c.start;
    o.EndDate = c.end;
    auto w = resolveAnalysisBriefDefaultReportWindow(o, c.now);
    // An ASSERT leaves the whole test and not just the row, which keeps the reads of w below from
    // touching an error result.
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    EXPECT_EQ(w->PeriodStart, c.periodStart);
    EXPECT_EQ(w->PeriodEnd, c.periodEnd);
    EXPECT_EQ(w->EffectiveStart, c.effectiveStart);
    EXPECT_EQ(w->EffectiveEnd, c.effectiveEnd);
    EXPECT_EQ(w->AnchorDate, c.anchor);
    EXPECT_EQ(w->EndClamped, c.clamped);
    // Only its presence is checked here; the wording of the cutoff belongs to the date payload.
    EXPECT_FALSE(w->BeijingCutoffDisplay.empty());
  }
}

// The rows also fix the order of the checks. A blank period is reported although its dates are
// valid, and a start of two spaces counts as not given, not as malformed. 2026-1-01 fails for its
// one-digit month, 2026-02-30 because no such day exists.
TEST(AbreportWindowTest, RefusesBadInput) {
  struct Case {
    const char* period;
    const char* start;
    const char* end;
    const char* reason;
    const char* message;
  };
  const Case cases[] = {
      {"yearly", "", "", "invalid_parameter_value", "--report-period must be daily, weekly, or monthly"},
      {"", "2026-01-01", "2026-01-02", "missing_required_parameter", "--report-period is required"},
      {"weekly", "2026-01-01", "", "missing_required_parameter",
       "--start-date and --end-date must be provided together"},
      {"weekly", "  ", "2026-01-01", "missing_required_parameter",
       "--start-date and --end-date must be provided together"},
      {"weekly", "2026-1-01", "2026-01-02", "invalid_parameter_value", "--start-date must use YYYY-MM-DD"},
      {"weekly", "2026-01-01", "2026-02-30", "invalid_parameter_value", "--end-date must use YYYY-MM-DD"},
      {"weekly", "2026-01-03", "2026-01-02", "invalid_parameter_value",
       "effective report start date is after end date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.period) + "|" + c.start + "|" + c.end);
    DefaultReportOptions o;
    o.ReportPeriod = c.period;
    o.StartDate = c.start;
    o.EndDate = c.end;
    // Each row is refused for its flags, so the outcome does not depend on the instant chosen.
    auto w = resolveAnalysisBriefDefaultReportWindow(o, abreportAt(2026, 1, 16, 4));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(abreportReason(w.error()), c.reason);
    // The message is searched for, not compared whole, so text added around it does not break the
    // test.
    EXPECT_NE(w.error().Text().find(c.message), std::string::npos) << w.error().Text();
  }
}

// The offsets cross a month end with and without a leap day, and a year end. The same anchor,
// 2026-01-08, is then used for the fetch options, so the thirty-day start can be checked against
// the direct call.
TEST(AbreportWindowTest, DateOffsetAndFetchOptions) {
  EXPECT_EQ(mustAnalysisBriefDateOffset("2026-03-01", -1), "2026-02-28");
  EXPECT_EQ(mustAnalysisBriefDateOffset("2024-03-01", -1), "2024-02-29");
  EXPECT_EQ(mustAnalysisBriefDateOffset("2026-01-08", -29), "2025-12-10");

  // Period and effective dates differ by a day here, so a mix-up of the two pairs would show in
  // the checks below.
  DefaultReportWindow w{"2026-01-09", "2026-01-09", "2026-01-08", "2026-01-08", "2026-01-08", "01-09 16:00",
                                     true};
  const storedata::AnalysisBriefFetchOptions o = defaultReportFetchOptions(w, "/data/reports");
  EXPECT_EQ(o.DataCompassyDate, "2026-01-08");
  EXPECT_EQ(o.DataCompassySevenDaysAgo, "2026-01-02");
  EXPECT_EQ(o.DataCompassyThirtyDaysAgo, "2025-12-10");
  EXPECT_EQ(o.StartDate, "2026-01-08");
  EXPECT_EQ(o.EndDate, "2026-01-08");
  EXPECT_EQ(o.ReportStartDate, "2026-01-09");
  EXPECT_EQ(o.ReportEndDate, "2026-01-09");
  EXPECT_EQ(o.OutputDir, "/data/reports/.sellbox_tmp");
  EXPECT_TRUE(o.Brief);
  EXPECT_FALSE(o.UseTradeStatusCounts);
  // Dates the default report does not set must stay empty, so that the collector is not handed a
  // comparison range nobody asked for.
  EXPECT_TRUE(o.Yesterday.empty() && o.SevenDaysAgo.empty() && o.ComparisonStartDate.empty() &&
              o.ComparisonEndDate.empty());
}

// The target already holds "old", so the write has to replace a file and not merely create one.
TEST(AbreportBundleFileTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  strutil::ScopedTempDir dir{"abreport"};
  const abreport_fs::path target = dir.path() / "bundle.json";
  { std::ofstream(target) << "old"; }
  // The keys are inserted in reverse order at both levels and the container keeps that order, so
  // the sorted output can come only from the encoder. The text "<&>" shows that these characters
  // are written unescaped.
  nlohmann::ordered_json value = {{"zeta", 1}, {"alpha", {{"b", "<&>"}, {"a", true}}}};
  auto file = writeAnalysisBriefDefaultReportJSONAtomic(target.string(), value);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  const std::string bytes = strutil::ReadTestFile(target);
  EXPECT_EQ(bytes, "{\n  \"alpha\": {\n    \"a\": true,\n    \"b\": \"<&>\"\n  },\n  \"zeta\": 1\n}\n");
  EXPECT_EQ(file->SizeBytes, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(file->SHA256, strutil::SHA256Hex(bytes));
  EXPECT_EQ(file->SHA256.size(), 64u);
  std::vector<std::string> names;
  for (const auto& e : abreport_fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // The directory listing would reveal a temporary that was left behind, whatever its random part
  // is.
  EXPECT_EQ(names, std::vector<std::string>{"bundle.json"});

  // The writer does not create parent directories; in a full run that has been done before it is
  // called.
  auto missing = writeAnalysisBriefDefaultReportJSONAtomic((dir.path() / "nope" / "b.json").string(), value);
  EXPECT_FALSE(missing.has_value());
}

// A run with a stand-in collector: the fetcher records what it was asked.
class AbreportRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cmd_.Use = "collect-default-report-data";
    cmd_.SetOut(cobracmd::Stream{&out_, -1});
    // A partial success is the useful default: its status must survive every step to the receipt,
    // and the "advisor" part gives the tests something the empty brief has to leave out.
    fetchResult_ = nlohmann::ordered_json{{"status", "partial_success"},
                                          {"errors", {"ads: timeout"}},
                                          {"full_result_path", "/x/full_results.json"},
                                          {"advisor", {{"uvCnt", 3}}}};
  }

  // At 2026-01-10 12:00 UTC a daily period is 2026-01-09 while the data ends on 2026-01-08, so
  // each run passes through the clamped case.
  std::expected<void, errors::Error> run(const DefaultReportOptions& o) {
    return runAnalysisBriefDefaultReport(cmd_, o, abreportAt(2026, 1, 10, 12),
                                         [this](cobracmd::Command&, const storedata::AnalysisBriefFetchOptions& f)
                                             -> std::expected<jsonstrict::Value, errors::Error> {
                                           // Recorded before the error is returned, so a fetch
                                           // that fails still counts as having been called.
                                           fetched_ = f;
                                           // A default-constructed error tests false and means
                                           // that the fetch succeeds.
                                           if (fetchError_) return std::unexpected(fetchError_);
                                           return fetchResult_;
                                         });
  }

  DefaultReportOptions options(const abreport_fs::path& output) {
    DefaultReportOptions o;
    o.ReportPeriod = "daily";
    o.Output = output.string();
    // Upper case on purpose: the run has to accept the format whatever its case.
    o.Format = "JSON";
    return o;
  }

  strutil::ScopedTempDir dir_{"abreport"};
  AbreportFormatterGuard formatterGuard_;
  cobracmd::Command cmd_;
  std::ostringstream out_;
  jsonstrict::Value fetchResult_;
  errors::Error fetchError_;
  // Empty until the fetcher is called, which is how a test sees that a run stopped before the
  // collection.
  std::optional<storedata::AnalysisBriefFetchOptions> fetched_;
};

TEST_F(AbreportRunTest, WritesBundleAndReceiptWithFormatterInBundleDirectory) {
  // Neither "reports" nor "daily" exists yet, so the run must create both levels before it can
  // write.
  const abreport_fs::path bundleDir = dir_.path() / "reports" / "daily";
  const abreport_fs::path output = bundleDir / "bundle.json";
  std::string seenBase;
  // The closure refers to a local of this test, so it must not outlive the body as the installed
  // formatter; the fixture's guard puts the former one back.
  formatBriefSlot() = [&](const jsonstrict::Value& result,
                                   const std::string& base) -> std::expected<jsonstrict::Value, errors::Error> {
    seenBase = base;
    return nlohmann::ordered_json{{"markdown", "# brief"}, {"status", result.at("status")}};
  };
  const auto cwdBefore = abreport_fs::current_path();

  auto r = run(options(output));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The formatter learns the bundle directory from its argument, and the working directory stays
  // put. A relative path used elsewhere in the process would otherwise change its meaning.
  EXPECT_EQ(abreport_fs::current_path(), cwdBefore);
  EXPECT_EQ(seenBase, bundleDir.string());
  ASSERT_TRUE(fetched_.has_value());
  EXPECT_EQ(fetched_->OutputDir, (bundleDir / ".sellbox_tmp").string());
  // The collector is asked for the clamped day, the 8th, while the report dates keep the 9th.
  EXPECT_EQ(fetched_->StartDate, "2026-01-08");
  EXPECT_EQ(fetched_->ReportStartDate, "2026-01-09");

  const std::string bytes = strutil::ReadTestFile(output);
  const auto bundle = nlohmann::ordered_json::parse(bytes);
  EXPECT_EQ(bundle.at("success"), true);
  EXPECT_EQ(bundle.at("data").at("markdown"), "# brief");
  EXPECT_TRUE(bundle.contains("meta"));

  const std::string printed = out_.str();
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.back(), '\n');
  // The first newline is also the last character, so a script can read the receipt as a single
  // line.
  EXPECT_EQ(printed.find('\n'), printed.size() - 1);  // one compact line
  const auto receipt = nlohmann::ordered_json::parse(printed);
  EXPECT_EQ(receipt.at("success"), true);
  // Printed as every success answer: lifted in agent mode.
  const auto& d = receipt.contains("data") ? receipt.at("data") : receipt;
  EXPECT_EQ(d.at("status"), "partial_success");
  EXPECT_EQ(d.at("report_period"), "daily");
  EXPECT_EQ(d.at("start_date"), "2026-01-09");
  EXPECT_EQ(d.at("end_date"), "2026-01-09");
  EXPECT_EQ(d.at("data_compassy_date"), "2026-01-08");
  EXPECT_EQ(d.at("end_date_clamped"), true);
  EXPECT_EQ(d.at("output_path"), output.string());
  // The hash is recomputed from the bytes read back from disk, which ties the printed receipt to
  // the file and not to a value held in memory.
  EXPECT_EQ(d.at("sha256"), strutil::SHA256Hex(bytes));
  EXPECT_EQ(d.at("size_bytes"), bytes.size());
  EXPECT_EQ(d.at("next_action"), "prepare_ai_content");
}

// With the slot empty the run must still succeed and write a bundle. The status and errors come
// straight from the fetched data, while "advisor" is dropped because it is not among the keys
// carried over.
TEST_F(AbreportRunTest, WithoutFormatterTheBriefCarriesTheCollectionVerdict) {
  formatBriefSlot() = nullptr;
  const abreport_fs::path output = dir_.path() / "bundle.json";
  auto r = run(options(output));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const auto bundle = nlohmann::ordered_json::parse(strutil::ReadTestFile(output));
  const auto& data = bundle.at("data");
  EXPECT_EQ(data.at("markdown"), "");
  EXPECT_EQ(data.at("status"), "partial_success");
  EXPECT_EQ(data.at("errors"), nlohmann::ordered_json({"ads: timeout"}));
  EXPECT_FALSE(data.contains("advisor"));
  const auto answer = nlohmann::ordered_json::parse(out_.str());
  // The receipt may or may not be wrapped in "data", depending on agent mode, so both shapes are
  // accepted.
  EXPECT_EQ((answer.contains("data") ? answer.at("data") : answer).at("status"), "partial_success");
}

// Two rows fail on a flag and one in the collector, which are the two sides of the fetch call. In
// all three the file from before must keep its text.
TEST_F(AbreportRunTest, FailuresStopBeforeTheBundleAndKeepTheOldOne) {
  const abreport_fs::path output = dir_.path() / "bundle.json";
  { std::ofstream(output) << "earlier"; }
  struct Case {
    const char* name;
    const char* output;
    const char* format;
    bool failFetch;
    const char* reason;
    int exitCode;
    const char* text;
  };
  const Case cases[] = {
      {"blank output", "  ", "json", false, "missing_required_parameter", 33, "--output is required"},
      {"other format", nullptr, "markdown", false, "invalid_parameter_value", 30, "--format must be json"},
      {"collector fails", nullptr, "json", true, "", -1, "collector broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the recorded options and the printed text of the row before
    // must be cleared, or they would count for this one.
    fetched_.reset();
    out_.str("");
    fetchError_ = c.failFetch ? errors::New("collector broke") : errors::Error{};
    auto o = options(output);
    // A null output keeps the usual path; the row with two spaces replaces it to show that blanks
    // do not count as a path.
    if (c.output != nullptr) o.Output = c.output;
    o.Format = c.format;
    auto r = run(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(abreportReason(r.error()), c.reason);
    // A row with -1 leaves the exit code unchecked, as the plain collector error carries no reason
    // to derive one from.
    if (c.exitCode >= 0) {
      EXPECT_EQ(errors::ExitCode(r.error()), c.exitCode);
    }
    EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << r.error().Text();
    // The flag rows must stop before the collector is called, and only the row whose fetch fails
    // may reach it.
    EXPECT_EQ(fetched_.has_value(), c.failFetch);
    EXPECT_EQ(strutil::ReadTestFile(output), "earlier");
    // A failed run prints no receipt of its own; the error is handed back to the caller.
    EXPECT_TRUE(out_.str().empty());
  }
}

}  // namespace
}  // namespace sellbox::app::analysisbrief
