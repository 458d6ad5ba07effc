// `sellbox workflow analysis-brief collect-default-report-data`: window
// resolution, collection, brief, bundle file and receipt.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/analysisbrief/collect/fetch_all.hpp"
#include "app/analysisbrief/commands.hpp"
#include "app/analysisbrief/collect/default_report.hpp"
#include "app/analysisbrief/export/detail_output.hpp"
#include "app/analysisbrief/flags.hpp"
#include "app/analysisbrief/reasons.hpp"
#include "storedata/values.hpp"
#include "app/frame/annotations.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "biztime/zone.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "ctx/context.hpp"
#include "executor/runner.hpp"
#include "output/files.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using namespace std::chrono;

// Turns one command line into a stored report bundle and a short receipt. The flags are first
// resolved to a date window, which carries two ranges: the period the reader sees and the part of
// it that data can cover. The second range drives the collection, whose result becomes the brief,
// then the bundle file, and the receipt is built last because it quotes the file's hash and size.
// The clock is passed in as a parameter, so every date of a run derives from one instant. Errors
// travel back as values, and each step runs after the one before it has succeeded.
errors::Error abreportInvalid(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kInvalidParameterValue)});
}
// The reason decides the exit code a script sees: a missing flag ends in 33, while a refused value
// from the helper above ends in 30.
errors::Error abreportMissing(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kMissingRequiredParameter)});
}

// Yesterday's date in Los Angeles, from the clock rather than the anchor:
// a daily report covers the Pacific business day that just ended.
std::expected<sys_days, errors::Error> abreportPacificYesterday(system_clock::time_point now) {
  auto zone = biztime::LoadZone("America/Los_Angeles");
  if (!zone) return std::unexpected(zone.error());
  // Whole UTC seconds are shifted by the zone's offset at that same instant, so daylight time is
  // honoured. At 2026-07-10 07:30 UTC the offset is minus seven hours, local time is 00:30 on the
  // 10th, and the answer is the 9th.
  const std::int64_t utc = duration_cast<seconds>(now.time_since_epoch()).count();
  const std::int64_t local = utc + zone->OffsetAt(utc);
  // The shifted count is no longer real UTC; it is read as a calendar only to cut off the time of
  // day. floor rounds towards the past, which a plain truncating cast would not do for instants
  // before 1970.
  return floor<days>(sys_seconds{seconds{local}}) - days{1};
}

// The brief used while no formatter is installed: no Markdown and no
// detail files, but the collection's own verdict travels on.
jsonstrict::Value abreportEmptyBrief(const jsonstrict::Value& data) {
  jsonstrict::Value brief = jsonstrict::Value::object();
  brief["markdown"] = "";
  brief["tier2_paths"] = jsonstrict::Value::object();
  // A key the collection did not report is left out rather than written as null. Everything else
  // in the data, such as the per-source results, stays out of the brief.
  for (const char* key : {"status", "full_result_path", "errors", "warnings", "ads"}) {
    if (const jsonstrict::Value* v = storedata::analysisBriefPresent(data, key)) brief[key] = *v;
  }
  return brief;
}

}  // namespace

// The arithmetic runs on a day count, not on the day field, so month ends and leap years come out
// right: 2026-03-01 shifted by -1 is 2026-02-28, and 2024-03-01 gives 2024-02-29.
std::string mustAnalysisBriefDateOffset(std::string_view date, int offset) {
  const auto day = storedata::parseAnalysisBriefDate(date);
  if (!day) return std::string(date);
  return storedata::formatAnalysisBriefDate(*day + days{offset});
}

std::expected<DefaultReportWindow, errors::Error> resolveAnalysisBriefDefaultReportWindow(
    const DefaultReportOptions& options, system_clock::time_point now) {
  // Case and outer blanks are forgiven, so "  WEEKLY " is accepted. The word is checked even when
  // explicit dates will replace the range it stands for.
  const std::string period = strutil::Lower(strutil::Trim(options.ReportPeriod));
  // Left out is missing, as every required flag (33); a wrong word is a
  // refused value (30).
  if (period.empty()) {
    return std::unexpected(
        errors::NewValidation("--report-period is required",
                              {errors::WithReason(reasons::kMissingRequiredParameter),
                               errors::WithHint("Pass --report-period daily, weekly or monthly, then retry.")}));
  }
  if (period != "daily" && period != "weekly" && period != "monthly") {
    return std::unexpected(abreportInvalid("--report-period must be daily, weekly, or monthly"));
  }
  const std::string startText = strutil::Trim(options.StartDate);
  const std::string endText = strutil::Trim(options.EndDate);
  // True when exactly one of the two is blank. Both blank means the period picks the dates; a flag
  // holding just spaces counts as not given.
  if (startText.empty() != endText.empty()) {
    return std::unexpected(abreportMissing("--start-date and --end-date must be provided together"));
  }
  // The anchor and the Beijing cutoff text come from the same payload, and thus from the same
  // instant, so they cannot disagree around midnight.
  const jsonstrict::Value anchors = datePayload(now, {});
  const std::string anchorText = storedata::cleanAnalysisBriefString(jsonstrict::Member(anchors, "data_compassy_date"));
  const auto anchorDay = storedata::parseAnalysisBriefDate(anchorText);
  // This is no fault of the user's input, so the error carries no parameter reason.
  if (!anchorDay) return std::unexpected(errors::New("data-compass date is not a valid date: " + anchorText));
  const sys_days anchor = *anchorDay;

  sys_days start{};
  sys_days end{};
  // An explicit pair wins over the period: "monthly" with 2026-02-03 twice yields that single day.
  // The start is parsed first, so it is the one reported when both are malformed.
  if (!startText.empty()) {
    const auto s = storedata::parseAnalysisBriefDate(startText);
    if (!s) return std::unexpected(abreportInvalid("--start-date must use YYYY-MM-DD"));
    const auto e = storedata::parseAnalysisBriefDate(endText);
    if (!e) return std::unexpected(abreportInvalid("--end-date must use YYYY-MM-DD"));
    start = *s;
    end = *e;
  } else if (period == "daily") {
    // The daily date depends on the Pacific clock and not on the anchor, so it can lie after the
    // anchor. At 2026-01-10 12:00 UTC it is 2026-01-09 while the anchor is 2026-01-08; the clamp
    // further down settles that.
    auto yesterday = abreportPacificYesterday(now);
    if (!yesterday) return std::unexpected(yesterday.error());
    start = end = *yesterday;
  } else if (period == "weekly") {
    // c_encoding counts from Sunday as 0, so a Sunday anchor subtracts nothing and ends its own
    // week. For Wednesday 2026-01-14 it is 3, which gives 2026-01-11, and the week starts on
    // Monday 2026-01-05.
    end = anchor - days{weekday{anchor}.c_encoding()};  // Sunday on or before the anchor
    start = end - days{6};
  } else {
    const year_month_day ymd{anchor};
    year_month month = ymd.year() / ymd.month();
    // The anchor's month counts only when the anchor is its last day; otherwise the month before
    // is the latest complete one. Anchor 2026-03-31 reports March, 2026-03-30 reports February.
    // Subtracting from a year_month carries the year, so 2026-01-08 leads to December 2025.
    if (ymd.day() != year_month_day_last{ymd.year(), month_day_last{ymd.month()}}.day()) month -= months{1};
    start = sys_days{month / day{1}};
    end = sys_days{month / last};
  }
  // Only an explicit pair can fail here, since the derived ranges are ordered by construction. The
  // test must come before the clamp, which would pull a late start back and hide the wrong order.
  if (start > end) return std::unexpected(abreportInvalid("effective report start date is after end date"));

  DefaultReportWindow w;
  // Data ends at the anchor, so the collected range may not pass it. A pair of 2026-02-01 to
  // 2026-02-10 with anchor 2026-02-05 is collected up to 2026-02-05.
  const sys_days effectiveEnd = std::min(end, anchor);
  w.PeriodStart = storedata::formatAnalysisBriefDate(start);
  w.PeriodEnd = storedata::formatAnalysisBriefDate(end);
  w.EffectiveEnd = storedata::formatAnalysisBriefDate(effectiveEnd);
  // A period lying wholly after the anchor would otherwise start after its own end. With anchor
  // 2026-02-05, a pair of 2026-02-08 to 2026-02-12 collapses to the single day 2026-02-05.
  w.EffectiveStart = storedata::formatAnalysisBriefDate(std::min(start, effectiveEnd));
  w.AnchorDate = storedata::formatAnalysisBriefDate(anchor);
  w.EndClamped = end > anchor;
  w.BeijingCutoffDisplay = storedata::cleanAnalysisBriefString(jsonstrict::Member(anchors, "beijing_cutoff_display"));
  return w;
}

// Both date pairs are handed over: the effective one limits what is fetched, the period one tells
// the collector which report it is for. Swapping them would ask for days past the anchor.
storedata::AnalysisBriefFetchOptions defaultReportFetchOptions(const DefaultReportWindow& window,
                                                                 std::string_view bundleDir) {
  storedata::AnalysisBriefFetchOptions o;
  o.DataCompassyDate = window.AnchorDate;
  // The ranges include both ends, so seven days reach back 6 and thirty days reach back 29. From
  // 2026-01-08 that is 2026-01-02 and 2025-12-10.
  o.DataCompassySevenDaysAgo = mustAnalysisBriefDateOffset(window.AnchorDate, -6);
  o.DataCompassyThirtyDaysAgo = mustAnalysisBriefDateOffset(window.AnchorDate, -29);
  o.StartDate = window.EffectiveStart;
  o.EndDate = window.EffectiveEnd;
  o.ReportStartDate = window.PeriodStart;
  o.ReportEndDate = window.PeriodEnd;
  o.OutputDir = pathutils::JoinPath(bundleDir, ".sellbox_tmp");
  o.Brief = true;
  o.UseTradeStatusCounts = false;
  return o;
}

std::expected<jsonstrict::Value, errors::Error> formatAnalysisBriefDefaultReportAt(const std::string& dir,
                                                                                   const jsonstrict::Value& data) {
  // The bundle directory is handed to the formatter as the Tier-2 base, so
  // the process working directory never moves.
  const FormatBriefFunc& formatter = formatBriefSlot();
  if (!formatter) return abreportEmptyBrief(data);
  return formatter(data, dir);
}

std::expected<DefaultReportFile, errors::Error> writeAnalysisBriefDefaultReportJSONAtomic(
    const std::string& path, const jsonstrict::Value& value) {
  jsonstrict::EncodeOptions enc;
  enc.indent = 2;
  // Sorted keys make equal values encode to equal bytes, so the hash depends on the content and
  // not on the order in which keys were inserted.
  enc.sort_keys = true;
  std::string bytes = jsonstrict::Encode(value, enc);
  bytes.push_back('\n');

  // A crash must never leave a half-written bundle under the final name.
  if (auto wrote = pathutils::WriteFileAtomic(path, bytes, {.tempPrefix = ".analysis-brief-default-report-"}); !wrote) {
    return std::unexpected(wrote.error());
  }
  // Hash and size are taken from the very buffer that was written, final newline included, so a
  // reader can check the file against the receipt.
  return DefaultReportFile{strutil::SHA256Hex(bytes), static_cast<std::int64_t>(bytes.size())};
}

jsonstrict::Value defaultReportReceipt(const DefaultReportOptions& options,
                                                    const DefaultReportWindow& window,
                                                    const jsonstrict::Value& brief, const std::string& outputPath,
                                                    const DefaultReportFile& file) {
  std::string status = storedata::cleanAnalysisBriefString(jsonstrict::Member(brief, "status"));
  // A brief without a status counts as a success, so a formatter has to pass the collection's
  // status on for a partial or failed result to show.
  if (status.empty()) status = "success";
  jsonstrict::Value r = jsonstrict::Value::object();
  r["status"] = status;
  r["report_period"] = options.ReportPeriod;
  // The receipt names the period and not the narrower collected range. For a daily run at
  // 2026-01-10 12:00 UTC it shows 2026-01-09 although 2026-01-08 was collected, and
  // end_date_clamped tells the reader that the two differ.
  r["start_date"] = window.PeriodStart;
  r["end_date"] = window.PeriodEnd;
  r["data_compassy_date"] = window.AnchorDate;
  r["beijing_cutoff_display"] = window.BeijingCutoffDisplay;
  r["end_date_clamped"] = window.EndClamped;
  r["output_path"] = outputPath;
  r["sha256"] = file.SHA256;
  r["size_bytes"] = file.SizeBytes;
  r["next_action"] = "prepare_ai_content";
  return r;
}

errors::Error defaultReportFailed(const jsonstrict::Value& brief, jsonstrict::Value receipt) {
  // No source answered: there is no report to write text for. The bundle
  // stays at output_path with each source's error.
  std::vector<std::string> causes;
  if (const jsonstrict::Value* listed = jsonstrict::Member(brief, "errors"); listed && listed->is_array()) {
    for (const jsonstrict::Value& e : *listed) {
      // Entries that are not strings, or are blank, are skipped so that they leave no empty gaps
      // between the separators of the message.
      if (e.is_string() && !strutil::Blank(e.get_ref<const std::string&>())) causes.push_back(e.get<std::string>());
    }
  }
  std::string message = "no report source answered";
  if (!causes.empty()) message += ": " + strutil::Join(causes, "; ");
  // The receipt was taken by value, so dropping the key leaves the caller's object as it was.
  receipt.erase("next_action");
  return errors::NewAPI(
      message, {errors::WithReason(errors::reasons::kCommandReportedFailure), errors::WithSubreason("report_sources_failed"),
                errors::WithDetails(receipt),
                errors::WithHint("Read the errors and warnings of the bundle at output_path, restore the sources' "
                                 "access (the desktop, the shop account), then run the same command again.")});
}

std::expected<void, errors::Error> writeAnalysisBriefDefaultReportReceipt(cobracmd::Command* cmd,
                                                                        const jsonstrict::Value& receipt) {
  return writeSuccessEnvelopeJSONWithMeta(cmd, receipt, nullptr);
}

std::expected<void, errors::Error> runAnalysisBriefDefaultReport(cobracmd::Command& cmd,
                                                                 const DefaultReportOptions& options,
                                                                 system_clock::time_point now,
                                                                 const DefaultReportFetcher& fetch) {
  // The flag checks come before anything touches the disk or the sources, so a mistyped flag costs
  // nothing and leaves no directory behind.
  const std::string output = strutil::Trim(options.Output);
  if (output.empty()) return std::unexpected(abreportMissing("--output is required"));
  if (strutil::Lower(strutil::Trim(options.Format)) != "json") {
    return std::unexpected(abreportInvalid("--format must be json"));
  }
  auto window = resolveAnalysisBriefDefaultReportWindow(options, now);
  if (!window) return std::unexpected(window.error());

  auto outputPath = validate::SafeOutputPathForFlag(output, "--output");
  if (!outputPath) return std::unexpected(outputPath.error());
  const std::string bundleDir = dirOf(*outputPath);
  // The directory must exist before the fetch, because the collector's full results go below it
  // and the atomic writer needs a place for its temporary. It remains if a later step fails.
  if (auto made = pathutils::MkdirAll(bundleDir, 0755); !made) return std::unexpected(made.error());

  // An error returned here or by the formatter ends the run before the write, so an earlier bundle
  // is kept. A collection that returns a result with status "failed" goes on and does replace it.
  auto collected = fetch(cmd, defaultReportFetchOptions(*window, bundleDir));
  if (!collected) return std::unexpected(collected.error());
  auto brief = formatAnalysisBriefDefaultReportAt(bundleDir, *collected);
  if (!brief) return std::unexpected(brief.error());

  jsonstrict::Value bundle = jsonstrict::Value::object();
  bundle["success"] = true;
  bundle["data"] = *brief;
  bundle["meta"] = commandEnvelopeMeta(&cmd);
  auto file = writeAnalysisBriefDefaultReportJSONAtomic(*outputPath, bundle);
  if (!file) return std::unexpected(file.error());
  jsonstrict::Value receipt = defaultReportReceipt(options, *window, *brief, *outputPath, *file);
  // Checked after the write on purpose: the error points at output_path, where the bundle with
  // each source's error must already be. The receipt then travels inside the error and is not
  // printed as a success.
  if (receipt["status"] == "failed") return std::unexpected(defaultReportFailed(*brief, receipt));
  return writeAnalysisBriefDefaultReportReceipt(&cmd, receipt);
}

std::unique_ptr<cobracmd::Command> newAnalysisBriefCollectDefaultReportDataCommand(const WorkflowGroupInputs& inputs) {
  auto cmd = cobracmd::NewCommand(
      "collect-default-report-data", "Collect a deterministic daily, weekly, or monthly report data bundle");
  // The flags write through raw pointers into this object, and the Run closure keeps a share of
  // it, so the storage outlives this function for as long as the command does.
  auto values = std::make_shared<DefaultReportOptions>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&values->ReportPeriod, "report-period", "", "", "Report period: daily, weekly, or monthly");
  f.StringVar(&values->StartDate, flagnames::kFlagStartDate, "", "",
              "Optional inclusive report start date (must be paired with --end-date)");
  f.StringVar(&values->EndDate, flagnames::kFlagEndDate, "", "",
              "Optional inclusive report end date (must be paired with --start-date)");
  f.StringVar(&values->Output, "output", "", "", "Write the compact report data bundle to this JSON file");
  f.StringVar(&values->Format, "format", "", "json", "Receipt format; only json is supported");

  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.OutputFields = {
        {"status", "string", "Collection status"},
        {"report_period", "string", "daily, weekly, or monthly"},
        {"start_date", "string", "Effective inclusive report start date"},
        {"end_date", "string", "Effective inclusive report end date"},
        {"data_compassy_date", "string", "Latest available data-compass date"},
        {"beijing_cutoff_display", "string", "Beijing cutoff display"},
        {"end_date_clamped", "boolean", "Whether the requested end date was clamped"},
        {"output_path", "string", "Absolute compact report bundle path"},
        {"sha256", "string", "SHA-256 of output_path"},
        {"size_bytes", "integer", "Output size in bytes"},
        {"next_action", "string", "prepare_ai_content: the step that writes the report's text"},
    };
    // The run still tests the trimmed text itself, because a flag given as two spaces is present
    // and yet blank.
    contract.RequiredFlags["output"] = true;
    // No period is no report: the command refuses an empty one.
    contract.RequiredFlags["report-period"] = true;
    contract.ExitCodes = {gatewayTokenMissingExit(),
                          reportedFailureExit("No report source answered (status failed): the bundle at output_path "
                                              "holds each source's error; error.details is the receipt")};
    contract.Samples["output"] = "./brief.json";
    return contract;
  });
  // --output names the bundle, not an output-flag target: a failure's error
  // envelope must go to stdout and never replace an earlier bundle.
  cmd->Annotations[std::string(kPreserveSuccessfulOutput)] = "true";

  BatchCatalogLoader load = inputs.runDeps.loadCatalog;
  // Injected dependencies take precedence; the default loader needs the global flags. With
  // neither, the loader stays empty, the command can still be built, and the missing loader is
  // reported when it runs.
  if (!load && inputs.flags != nullptr) load = batchCatalogLoaderOr({}, inputs.store, *inputs.flags, inputs.runner);
  // The loader is captured by value, since the inputs are only borrowed for the time of this call.
  DefaultReportFetcher fetch =
      [load](cobracmd::Command& c,
             const storedata::AnalysisBriefFetchOptions& fetchOptions) -> std::expected<jsonstrict::Value, errors::Error> {
    if (!load) return std::unexpected(errors::New("analysis brief: no catalog loader configured"));
    auto loaded = load(cli::CommandContext());
    if (!loaded) return std::unexpected(loaded.error());
    // The catalog is passed by address and belongs to the local result, which lives until the
    // fetch has returned.
    auto fetched = storedata::fetchAnalysisBriefAllData(&c, &loaded->catalog, loaded->runner, fetchOptions);
    if (!fetched) return std::unexpected(fetched.error());
    return std::move(fetched->result);
  };
  cmd->Run = [values, fetch](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // The clock is read when the command runs, not when it is built, and this one reading serves
    // the whole run.
    return runAnalysisBriefDefaultReport(c, *values, system_clock::now(), fetch);
  };
  return cmd;
}

}  // namespace sellbox::app::analysisbrief
