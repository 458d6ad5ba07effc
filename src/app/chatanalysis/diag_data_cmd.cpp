// The collect-diag-data command: over one seven-day window that ends at least two days back (the diagnostic data
// lands T+2, Asia/Shanghai), reads the shop, account and chat quality diagnostics and writes their tables.
// Calls run one at a time in a fixed order; each leaves a summary with a digest of its records, never the records
// themselves, and an answer the service marks as no data counts as a sound empty answer.
#include "app/chatanalysis/diag_data_cmd.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "biztime/dates.hpp"
#include "storedata/diag_aggregate.hpp"
#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/shared/loaded_executor.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "storedata/chat_values.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cache/store.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "discovery/bootstrap.hpp"
#include "executor/runner.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

using DdJSON = jsonstrict::Value;
using DdTime = std::chrono::system_clock::time_point;

// Each tool has two names: the `ulvo.qk` one is what gets called, while the matching `query_`
// label below is what appears in the call summaries.
constexpr std::string_view kDdShopTool = "ulvo.qk.list-seller-shop-dim-diag-data";
constexpr std::string_view kDdAcctTool = "ulvo.qk.list-seller-acct-dim-diag-data";
constexpr std::string_view kDdQualityTool = "ulvo.qk.list-seller-chat-quality-check";
constexpr std::string_view kDdShopLabel = "query_seller_shop_dim_diag_data";
constexpr std::string_view kDdAcctLabel = "query_seller_acct_dim_diag_data";
constexpr std::string_view kDdQualityLabel = "query_seller_chat_quality_check_detail";
constexpr const char* kDdTimezone = "Asia/Shanghai";
// The number is what validateDiagWindow enforces, and the text rule below is only reported in the
// output, so the two have to change together.
constexpr int kDdLatencyDays = 2;
constexpr const char* kDdAvailabilityRule = "T+2";
// Counts both end days, so the distance from start to end is one less: six days.
constexpr int kDdWindowDays = 7;
constexpr int kDdShopExpectedRows = 7;

// The default reason fits malformed or out-of-range values; a missing flag passes its own reason.
errors::Error ddInvalid(std::string message, const char* reason = reasons::kInvalidParameterValue) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reason)});
}

// What a call's answer should hold: at least `rows` records when given,
// and whether no record at all is a sound answer.
struct DdExpectedAnswer {
  // Left empty when the row count cannot be foretold, as for account and quality calls; the count
  // is then not judged and expectedCount is written as null.
  std::optional<std::int64_t> rows{};
  bool emptyAllowed = false;
};

// Summary of a call that answered: its records are kept by the caller.
DdJSON ddOkSummary(std::string_view label, const DdJSON& params, const std::vector<DdJSON>& records,
                   const DdExpectedAnswer& want) {
  const std::optional<std::int64_t>& expected = want.rows;
  const auto count = static_cast<std::int64_t>(records.size());
  std::string status = "ok";
  // The empty case is tested first, so 0 of 7 expected rows is no_data, while 5 of 7 is
  // partial_data. More rows than expected still count as ok.
  if (records.empty() && !want.emptyAllowed) {
    status = "no_data";
  } else if (expected && count < *expected) {
    status = "partial_data";
  }
  DdJSON summary = DdJSON::object();
  summary["tool"] = label;
  summary["params"] = params;
  summary["status"] = status;
  summary["recordCount"] = count;
  summary["expectedCount"] = expected ? DdJSON(*expected) : DdJSON(nullptr);
  // An answer without records digests null, as an empty record list is.
  summary["dataHash"] =
      sha1JSON(records.empty() ? DdJSON(nullptr) : DdJSON(DdJSON::array_t(records.begin(), records.end())));
  return summary;
}

DdJSON ddDiagParams(int buyerType, const std::string& date) {
  return DdJSON{{"buyerType", buyerType}, {"dateType", 0}, {"queryDate", date}};
}

// An empty list stays an empty JSON array here, unlike in the digest, where no records are hashed
// as null.
DdJSON ddList(const std::vector<DdJSON>& rows) { return DdJSON(DdJSON::array_t(rows.begin(), rows.end())); }

}  // namespace

std::expected<std::pair<DdTime, DdTime>, errors::Error> validateDiagWindow(std::string_view startText,
                                                                                       std::string_view endText,
                                                                                       DdTime now) {
  // Trimming comes before the emptiness test, so an end date of blanks is reported as missing
  // rather than malformed.
  const std::string endTrim = strutil::Trim(endText);
  const std::string startTrim = strutil::Trim(startText);
  if (endTrim.empty()) return std::unexpected(ddInvalid("--end-date is required", reasons::kMissingRequiredParameter));
  auto end = chatParseCSTDate(endTrim);
  if (!end) return std::unexpected(ddInvalid("--end-date must use YYYY-MM-DD"));
  // Without a start date the window is counted back from the end: 2026-03-29 minus 6 days gives
  // 2026-03-23.
  DdTime start = chatCSTAddDays(*end, -(kDdWindowDays - 1));
  if (!startTrim.empty()) {
    auto parsed = chatParseCSTDate(startTrim);
    if (!parsed) return std::unexpected(ddInvalid("--start-date must use YYYY-MM-DD"));
    start = *parsed;
  }
  // Tested before the length so that a reversed pair gets its own message; 2026-03-29 to
  // 2026-03-28 would otherwise be refused merely for not being seven days.
  if (start > *end) return std::unexpected(ddInvalid("start-date cannot be after end-date"));
  // Both ends are midnights, so the hours divide into whole days. 2026-03-20 to 2026-03-26 gives 6
  // and passes; 2026-03-21 to 2026-03-28 gives 7, which is eight days inclusive, and is refused.
  const auto spanDays = std::chrono::duration_cast<std::chrono::hours>(*end - start).count() / 24;
  if (spanDays != kDdWindowDays - 1) {
    return std::unexpected(ddInvalid("diagnostic APIs require exactly 7 consecutive days"));
  }
  // Going through the date text cuts the clock time off, so the limit depends on the business date
  // alone. At 2026-03-31 23:30 today is 2026-03-31 and the latest accepted end is 2026-03-29.
  const DdTime today = *chatParseCSTDate(chatCSTDateText(now));
  if (*end > chatCSTAddDays(today, -kDdLatencyDays)) {
    return std::unexpected(ddInvalid("diagnostic APIs are offline T+2; end-date is too recent"));
  }
  return std::pair{start, *end};
}

std::vector<std::string> dateRange(std::string_view start, std::string_view end) {
  std::vector<std::string> days;
  auto from = chatParseCSTDate(start);
  auto to = chatParseCSTDate(end);
  if (!from || !to) return days;
  // A start after the end leaves the loop without a pass, which is how a reversed range comes out
  // empty.
  for (DdTime d = *from; d <= *to; d = chatCSTAddDays(d, 1)) days.push_back(chatCSTDateText(d));
  return days;
}

std::string sha1JSON(const DdJSON& value) {
  jsonstrict::EncodeOptions options;
  // Sorting makes the digest independent of the order in which keys were inserted, so a value read
  // back from a file hashes the same. Changing either option changes the digests written to
  // diag_data.json.
  options.sort_keys = true;
  options.escape_html = true;
  return strutil::SHA1Hex(jsonstrict::Encode(value, options));
}

bool isNoDataError(const errors::Error& err) {
  // Structured fields are looked at first; the text search below also catches errors that carry
  // the code only in their message.
  if (const errors::Structured* s = err.Find()) {
    if (strutil::Trim(s->ServerDiag.ServerErrorCode) == "300") return true;
    if (strutil::EqualFold(s->Subreason, "no_data")) return true;
  }
  const std::string text = strutil::Lower(err.Text());
  // The text was lower-cased, so markers must be lower-case too. They match literally:
  // `{"errorCode":300}` is recognised through the quoted marker, but "errorcode: 300" with a space
  // is not.
  for (std::string_view marker : {"errorcode:300", "\"errorcode\":300", "error code 300", "code:300"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

DdJSON diagErrorSummary(std::string_view label, const DdJSON& params, const errors::Error& err) {
  DdJSON summary = DdJSON::object();
  summary["tool"] = label;
  summary["params"] = params;
  // Only the status tells the two kinds of failure apart. Both lack dataHash and expectedCount, so
  // a refused query can still be told from an answer that came back empty.
  summary["status"] = isNoDataError(err) ? "no_data" : "error";
  summary["recordCount"] = 0;
  summary["errorMsg"] = err.Text();
  return summary;
}

std::expected<DdJSON, errors::Error> collectDiagDataWithTool(const ToolCall& call, std::string_view start,
                                                            std::string_view end, std::string_view outputDir,
                                                            DdTime now) {
  // The window is not checked again here; ddRun has done so through validateDiagWindow. The number
  // of account and quality calls follows from this list: seven days give 2 + 14 + 7 = 23 calls.
  const std::vector<std::string> days = dateRange(start, end);
  const std::string endDate(end);
  DdJSON summaries = DdJSON::array();
  DdJSON shopRows = DdJSON::object();
  std::vector<DdJSON> acctRows;
  std::vector<DdJSON> qualityRows;

  // One call; its summary goes to `summaries`, its records come back unless
  // it failed.
  const auto fetch = [&](std::string_view tool, std::string_view label, const DdJSON& params,
                         const DdExpectedAnswer& want) -> std::optional<std::vector<DdJSON>> {
    auto answer = call(tool, params);
    // A failure is recorded and the run goes on, so one lost call costs only its own records. The
    // empty optional lets the loops skip it, while an empty vector means an answer without
    // records.
    if (!answer) {
      summaries.push_back(diagErrorSummary(label, params, answer.error()));
      return std::nullopt;
    }
    auto records = storedata::chatAnalysisDataList(*answer);
    // The summary is made before the records are handed back, so dataHash covers them as received,
    // without the _buyerType that the account loop adds later.
    summaries.push_back(ddOkSummary(label, params, records, want));
    return records;
  };
  // The shop service is asked just for the end date and is expected to answer with seven rows, so
  // two calls cover the window, one per buyer type.
  for (int buyerType : {0, 1}) {
    auto records = fetch(kDdShopTool, kDdShopLabel, ddDiagParams(buyerType, endDate),
                         {.rows = kDdShopExpectedRows, .emptyAllowed = false});
    if (records) shopRows[buyerType == 0 ? "all" : "L1plus"] = ddList(*records);
  }
  // Account figures are asked for day by day, and the order of these nested loops fixes the order
  // of the summaries and with it the response digest.
  for (const auto& day : days) {
    for (int buyerType : {0, 1}) {
      auto records = fetch(kDdAcctTool, kDdAcctLabel, ddDiagParams(buyerType, day), {.emptyAllowed = false});
      if (!records) continue;
      for (auto& record : *records) {
        // The rows of both buyer types go into one list, and this tag is what lets the aggregation
        // sort them into its two tables. A record that is not an object cannot take a key and is
        // passed on untagged.
        if (record.is_object()) record["_buyerType"] = buyerType;
        acctRows.push_back(std::move(record));
      }
    }
  }
  // Quality records may be absent on a day without complaint: emptyAllowed turns an empty answer
  // into ok, where the same answer from the account service would be no_data.
  for (const auto& day : days) {
    auto records = fetch(kDdQualityTool, kDdQualityLabel, DdJSON{{"queryDate", day}}, {.emptyAllowed = true});
    if (!records) continue;
    for (auto& record : *records) qualityRows.push_back(std::move(record));
  }

  // Whatever is not ok makes the run partial, so no_data and partial_data count here as well as
  // error. One day without account rows is enough.
  const bool partial = std::any_of(summaries.begin(), summaries.end(), [](const DdJSON& s) {
    const DdJSON* status = jsonstrict::Member(s, "status");
    return status == nullptr || !status->is_string() || status->get<std::string>() != "ok";
  });

  // The directory is prepared after the calls, so a failure here ends the run with an error
  // although the tools have already been asked.
  auto dir = ensureChatAnalysisDir(outputDir);
  if (!dir) return std::unexpected(dir.error());
  const std::string outputFile = (std::filesystem::path(*dir) / "diag_data.json").string();

  // The digest covers the summaries only. The generation time lies outside them, so two runs with
  // the same answers give the same digest, while a different error message changes it.
  const std::string digest = sha1JSON(summaries);
  const auto dayCount = static_cast<std::int64_t>(days.size());
  DdJSON meta = DdJSON::object();
  meta["startDate"] = std::string(start);
  meta["endDate"] = endDate;
  meta["totalDays"] = dayCount;
  meta["timezone"] = kDdTimezone;
  meta["dataLatencyDays"] = kDdLatencyDays;
  meta["dataAvailabilityRule"] = kDdAvailabilityRule;
  meta["generatedAt"] = ClockText(now);
  meta["responseDigest"] = digest;
  meta["partial"] = partial;
  meta["responseSummaries"] = summaries;
  meta["shopCalls"] = 2;
  // The counts are derived from the window and not from the summaries; for seven days they are 14
  // account and 7 quality calls, failed ones included.
  meta["acctCalls"] = 2 * dayCount;
  meta["qualityCalls"] = dayCount;

  DdJSON shop = storedata::chatAnalysisAggregateShop(shopRows);
  DdJSON account = storedata::chatAnalysisAggregateAcct(acctRows);
  DdJSON quality = storedata::chatAnalysisAggregateQuality(qualityRows);
  // These entries repeat tables from the sections below under flat dotted keys. They have to be
  // copied before the sections are moved into the document, since a moved-from value no longer
  // holds its tables.
  DdJSON precomputed = DdJSON::object();
  precomputed["shop.table_1_1"] = shop["table_1_1"];
  precomputed["shop.table_1_1_l1plus"] = shop["table_1_1_l1plus"];
  precomputed["shop.daily_trend_l1plus"] = shop["daily_trend_l1plus"];
  precomputed["account.table_2_1"] = account["table_2_1"];
  precomputed["account.table_2_1_l1plus"] = account["table_2_1_l1plus"];
  precomputed["qualityCheck.table_2_2"] = quality["table_2_2"];

  DdJSON doc = DdJSON::object();
  doc["meta"] = std::move(meta);
  doc["shop"] = std::move(shop);
  doc["account"] = std::move(account);
  doc["qualityCheck"] = std::move(quality);
  doc["precomputed"] = std::move(precomputed);
  // The result payload is built only once the file is written, so output_file does not point to a
  // file whose writing failed.
  if (auto written = writeJSONFile(outputFile, doc); !written) return std::unexpected(written.error());

  DdJSON result = DdJSON::object();
  result["status"] = partial ? "partial_success" : "success";
  result["output_file"] = outputFile;
  result["responseDigest"] = digest;
  result["partial"] = partial;
  result["startDate"] = std::string(start);
  result["endDate"] = endDate;
  result["timezone"] = kDdTimezone;
  result["dataLatencyDays"] = kDdLatencyDays;
  result["dataAvailabilityRule"] = kDdAvailabilityRule;
  return result;
}

std::expected<DdJSON, errors::Error> collectDiagData(const Executor& executor, std::string_view start,
                                                    std::string_view end, std::string_view outputDir) {
  return collectDiagDataWithTool(executorToolCall(executor), start, end, outputDir,
                                 std::chrono::system_clock::now());
}

namespace {

// StartDate may stay empty and is then derived from EndDate, which has no default.
struct DdFlags {
  std::string StartDate;
  std::string EndDate;
  std::string OutputDir = "data";
};

cobracmd::Result ddRun(cobracmd::Command& cmd, const DdFlags& flags, const std::shared_ptr<cache::Store>& store,
                       GlobalFlags* globals, const std::shared_ptr<executor::Runner>& runner) {
  const DdTime now = std::chrono::system_clock::now();
  // The dates are judged before the executor is loaded, so a bad window fails without that work.
  auto window = validateDiagWindow(flags.StartDate, flags.EndDate, now);
  if (!window) return std::unexpected(window.error());
  // The checked instants are turned back into text, which fills in a defaulted start and drops
  // blanks around what the user typed.
  const std::string start = chatCSTDateText(window->first);
  const std::string end = chatCSTDateText(window->second);

  auto run = loadExecutor(cmd, store.get(), *globals, runner);
  if (!run) return std::unexpected(std::move(run).error());
  // Both references point into what `run` owns, so it has to live until the result is written. The
  // metrics are read at the end, after the calls have gone through the executor.
  Executor& executor = (*run)->executor;
  WorkflowMetrics& metrics = (*run)->metrics;
  auto result = collectDiagData(executor, start, end, flags.OutputDir);
  if (!result) return std::unexpected(result.error());
  return writeChatAnalysisWorkflowResult(cmd, *result, &metrics);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newChatAnalysisCollectDiagDataCommand(std::shared_ptr<cache::Store> store,
                                                                         GlobalFlags& flags,
                                                                         std::shared_ptr<executor::Runner> runner) {
  auto cmd = cobracmd::NewCommand("collect-diag-data", "Collect and pre-aggregate seller chat diagnostic data");
  // Held by the Run closure as well, because the flags are parsed and read after this function has
  // returned.
  auto values = std::make_shared<DdFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&values->StartDate, flagnames::kFlagStartDate, "", "",
              "Optional start date YYYY-MM-DD; defaults to 6 days before --end-date");
  f.StringVar(&values->EndDate, flagnames::kFlagEndDate, "", "",
              "Required end date YYYY-MM-DD for the 7-day diagnostic window");
  f.StringVar(&values->OutputDir, flagnames::kFlagOutputDir, "", "data", "Output directory");
  registerOutputFlagsWithDefault(*cmd, "json");

  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    // Tool failures have no exit code of their own in this list; they show in the payload as
    // status and partial.
    contract.ExitCodes = {gatewayTokenMissingExit()};
    contract.RequiredFlags = {{"end-date", true}};
    contract.OutputFields = {
        {"status", "string", "success or partial_success"},
        {"output_file", "string", "diag_data.json path"},
        {"responseDigest", "string", "SHA-1 of the call summaries"},
        {"partial", "boolean", "Whether any call failed or returned incomplete data"},
        {"startDate", "string", "Window start date"},
        {"endDate", "string", "Window end date"},
        {"timezone", "string", "Time zone of the dates"},
        {"dataLatencyDays", "integer", "Days the diagnostic data lags behind"},
        {"dataAvailabilityRule", "string", "Data availability rule"},
    };
    return contract;
  });

  // Only the address is kept, so the caller's GlobalFlags must outlive the command; the store and
  // runner are shared and need no such care.
  GlobalFlags* g = &flags;
  cmd->Run = [values, store, g, runner](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return ddRun(c, *values, store, g, runner);
  };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis
