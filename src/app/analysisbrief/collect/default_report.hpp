// `collect-default-report-data`: the store's default daily, weekly or
// monthly report in one deterministic step. The window comes from the period
// (or an explicit date pair) and the latest data-compass date; the data is
// collected, formatted into the tiered brief and stored as one JSON bundle;
// a compact receipt says where it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cobracmd/fwd.hpp"
#include "storedata/collect/collector.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::analysisbrief {

// The flags as typed.
struct DefaultReportOptions {
  std::string ReportPeriod;
  std::string StartDate;
  std::string EndDate;
  std::string Output;
  std::string Format = "json";
};

// All dates YYYY-MM-DD. The period is what the receipt shows; the effective
// pair (never after the anchor) is what gets collected.
struct DefaultReportWindow {
  std::string PeriodStart;
  std::string PeriodEnd;
  std::string EffectiveStart;
  std::string EffectiveEnd;
  std::string AnchorDate;  // latest data-compass date
  std::string BeijingCutoffDisplay;
  bool EndClamped = false;  // the period end lies after the anchor
};

// The window at `now`. Errors: invalid_parameter_value for an unknown
// period, a malformed date or a start after the end; missing_required_parameter
// when only one of the dates is given; the zone's error for a daily period
// when America/Los_Angeles cannot be loaded.
[[nodiscard]] std::expected<DefaultReportWindow, errors::Error> resolveAnalysisBriefDefaultReportWindow(
    const DefaultReportOptions& options, std::chrono::system_clock::time_point now);

// `date` (a valid YYYY-MM-DD) shifted by `days` calendar days; an unparsable
// date comes back unchanged.
[[nodiscard]] std::string mustAnalysisBriefDateOffset(std::string_view date, int days);

// The collector's options for the window; full results go to
// <bundleDir>/.sellbox_tmp.
[[nodiscard]] storedata::AnalysisBriefFetchOptions defaultReportFetchOptions(
    const DefaultReportWindow& window, std::string_view bundleDir);

// The brief of `data` with its Tier-2 files placed under `dir`; the working
// directory is never changed. While no formatter is installed the brief is
// empty (no Markdown, no Tier-2 files) and carries the collection's status,
// full_result_path, errors, warnings and ads.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> formatAnalysisBriefDefaultReportAt(
    const std::string& dir, const jsonstrict::Value& data);

struct DefaultReportFile {
  std::string SHA256;  // 64 lower-case hex digits
  std::int64_t SizeBytes = 0;
};

// Writes `value` (two-space indent, sorted keys, final newline) through a
// temporary ".analysis-brief-default-report-*.json" beside `path`, renamed
// over it; the temporary never survives and an earlier file stays whole
// until the rename.
[[nodiscard]] std::expected<DefaultReportFile, errors::Error> writeAnalysisBriefDefaultReportJSONAtomic(
    const std::string& path, const jsonstrict::Value& value);

// The receipt object (keys as printed).
[[nodiscard]] jsonstrict::Value defaultReportReceipt(const DefaultReportOptions& options,
                                                                  const DefaultReportWindow& window,
                                                                  const jsonstrict::Value& brief,
                                                                  const std::string& outputPath,
                                                                  const DefaultReportFile& file);

// The failure of a collection in which no source answered (brief status
// "failed"): command_reported_failure with the sources' errors in its
// message and the receipt, less its next step, as its details.
[[nodiscard]] errors::Error defaultReportFailed(const jsonstrict::Value& brief,
                                                             jsonstrict::Value receipt);

// Prints the receipt as every command's success answer: lifted in agent
// mode, read by --jq and --fields as printed.
[[nodiscard]] std::expected<void, errors::Error> writeAnalysisBriefDefaultReportReceipt(cobracmd::Command* cmd,
                                                                                      const jsonstrict::Value& receipt);

// Loads the catalog and runs the collector; the command's default is the
// invocation's backend and fetchAnalysisBriefAllData.
using DefaultReportFetcher = std::function<std::expected<jsonstrict::Value, errors::Error>(
    cobracmd::Command& cmd, const storedata::AnalysisBriefFetchOptions& options)>;

// The whole run: flag checks, window, output directory (0755), collection,
// brief, bundle, receipt on cmd's output. The first failure ends it and
// leaves an earlier bundle untouched.
[[nodiscard]] std::expected<void, errors::Error> runAnalysisBriefDefaultReport(
    cobracmd::Command& cmd, const DefaultReportOptions& options,
    std::chrono::system_clock::time_point now, const DefaultReportFetcher& fetch);

}  // namespace sellbox::app::analysisbrief
