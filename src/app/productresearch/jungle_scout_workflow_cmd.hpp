// `sellbox workflow jungle-scout`: the group of one Amazon research round,
// its tool fetch (`fetch-data`: the four or six calls at once, one retry of a
// transient failure, the raw answers as files) and the raw-to-CSV conversion
// (`convert-data`).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/fwd.hpp"
#include "app/productresearch/jungle_scout_common.hpp"
#include "cobracmd/fwd.hpp"

namespace sellbox::app::productresearch {

struct JungleScoutFetchOptions {
  std::string Keyword;
  std::string Marketplace = "us";
  std::string ASIN;
  std::string OutputDir;
  std::chrono::system_clock::time_point Now{};  // zero: the current time
};

struct JungleScoutCallSpec {
  std::string Name;
  std::string Path;
  std::string Filename;
  std::shared_ptr<const JSJSON> Params;  // an object; never null
  bool Required = false;
};

// The dates of the one-year range ("YYYY-MM-DD"), in the business zone.
struct JungleScoutDateRange {
  std::string start;
  std::string end;
};
[[nodiscard]] JungleScoutDateRange jungleScoutYearRange(std::chrono::system_clock::time_point now);

[[nodiscard]] std::vector<JungleScoutCallSpec> jungleScoutCallSpecs(std::string_view keyword,
                                                                    std::string_view marketplace,
                                                                    std::string_view asin,
                                                                    std::chrono::system_clock::time_point now);

[[nodiscard]] bool isRetryableJungleScoutError(const errors::Error& err);

// One tool call: the answer value, or the call's error. Called from several
// threads at once.
using JungleScoutCaller = std::function<std::expected<JSJSON, errors::Error>(const JungleScoutCallSpec&)>;

// Runs every call at once and writes the raw files; fails only when the
// output directory cannot be made absolute or created.
[[nodiscard]] std::expected<JSJSON, errors::Error> fetchJungleScoutData(const JungleScoutCaller& call,
                                                                        JungleScoutFetchOptions options);

[[nodiscard]] std::expected<JSJSON, errors::Error> convertJungleScoutData(const std::string& dataDir,
                                                                          const std::string& keyword,
                                                                          const std::string& asin);

// The row builders of convert-data (rows and their column list).
struct JSTable {
  std::vector<std::string> columns;
  std::vector<std::map<std::string, JSJSON>> rows;
};
[[nodiscard]] JSTable jungleScoutKeywordRows(const JSJSON& raw);
[[nodiscard]] JSTable jungleScoutHistoricalRows(const JSJSON& raw, const std::string& keyword);
[[nodiscard]] JSTable jungleScoutProductRows(const JSJSON& raw);
[[nodiscard]] JSTable jungleScoutSOVRows(const JSJSON& raw);
[[nodiscard]] JSTable jungleScoutASINKeywordRows(const JSJSON& raw);
[[nodiscard]] JSTable jungleScoutSalesRows(const JSJSON& raw, const std::string& asin);
[[nodiscard]] std::vector<JSJSON> jungleScoutSOVBrands(const JSJSON& raw);
[[nodiscard]] std::string jungleScoutDimensions(const JSJSON& source);

// The group as the workflow group attaches it (slot `jungle-scout`).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutWorkflowCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutFetchDataCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutConvertDataCommand();

// The step commands (jungle_scout_pipeline_cmd.cpp).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutAnalyzeIndicatorsCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutEnsureDirsCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutSaveSubquestionsCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutSaveSubquestionAnswersCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutExtractDataCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutRankRecommendationsCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutExportRecommendationsCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutExportSupplyCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutMergeTiersCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutSaveReportCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutDetectLanguageCommand();
// jungle_scout_xlsx_cmd.cpp
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutExportXlsxCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutExportAllCommand();
// jungle_scout_validate_report_cmd.cpp
[[nodiscard]] std::unique_ptr<cobracmd::Command> newJungleScoutValidateReportCommand();

}  // namespace sellbox::app::productresearch
