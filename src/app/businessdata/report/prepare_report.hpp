// Report data preparation: decides from the host's coverage result whether
// the store report can be compiled from local tables, and only when no
// planned table is ready fetches the store data as fetch-all-data does
// (advertising refused before it reaches the gateway), translates it and
// writes the parity bundle for local_data_import.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/businessdata/next_action.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "executor/runner.hpp"
#include "jsonstrict/json.hpp"

#include "storeengine/fwd.hpp"
namespace sellbox::app::businessdata {

inline constexpr std::string_view kDisabledAdvertisingTool = "ulvo.ads.list";
inline constexpr std::string_view kDisabledAdvertisingMessage =
    "business-data advertising performance collection is temporarily disabled";
inline constexpr std::string_view kPrepareReportDefaultOutputDir =
    ".sellbox_tmp/business-data/report/prepare";
inline constexpr std::string_view kPrepareReportDefaultProviderVersion =
    "sellbox/business-data/fetch-all-data-v1";

// Forwards every invocation unchanged to `delegate`, except the advertising
// list tool, which is refused with a plain error without calling it. Keeps
// no state of its own, so it is as safe for concurrent calls as `delegate`.
class NonAdvertisingRunner final : public executor::Runner {
 public:
  explicit NonAdvertisingRunner(std::shared_ptr<executor::Runner> delegateRunner)
      : delegate(std::move(delegateRunner)) {}
  [[nodiscard]] executor::RunResult Run(const ctx::Context& ctx, executor::Invocation invocation) override;
  // A claimed write goes to the delegate's own RunWrite with its ticket.
  [[nodiscard]] executor::RunResult RunWrite(const ctx::Context& ctx, executor::Invocation invocation,
                                             writeclaim::SentUnderClaim ticket) override;
  [[nodiscard]] executor::Request RequestOf(const ctx::Context& ctx,
                                            const executor::Invocation& invocation) const override;

  std::shared_ptr<executor::Runner> delegate;
};

// Takes what the collector recorded about advertising out of its summary and
// source results: the ads sections, the "ads:" errors, and the status those
// errors moved (recomputed unless "failed"); `_summary` of the source
// results is rebuilt from the summary.
void suppressBusinessDataDisabledAdvertising(jsonstrict::Value& summary, jsonstrict::Value& sourceResults);

// The coverage result must answer the frozen plan's request in its
// namespace, with exactly one entry per planned dataset
// (report_coverage_result_mismatch otherwise).
[[nodiscard]] std::expected<void, errors::Error> validateBusinessDataPrepareReportCoverage(
    const storeengine::LocalStoreAnalyticsCoverageCheckResult& coverage,
    const storeengine::LocalStoreAnalyticsDataPlan& plan);

struct ReportCoverageStateResult {
  std::vector<std::string> NotReady;  // planned datasets not fully ready, sorted
  std::int64_t ReadyCount = 0;

  bool operator==(const ReportCoverageStateResult&) const = default;
};

// A planned dataset is ready when its first coverage entry says ready and
// lists no missing, stale or incomplete range.
[[nodiscard]] ReportCoverageStateResult reportCoverageState(
    const storeengine::LocalStoreAnalyticsCoverageCheckResult& coverage,
    const storeengine::LocalStoreAnalyticsDataPlan& plan);

// The legacy report's plan for [start, endExclusive) with comparisons,
// planned for the frozen plan's as-of date, carrying its question,
// limitations and report kind, bound to the business namespace. Planner
// errors pass unchanged. Held in memory only.
[[nodiscard]] std::expected<storeengine::LocalStoreAnalyticsDataPlan, errors::Error>
buildBusinessDataInternalReportPlan(std::string_view start, std::string_view endExclusive,
                                    const std::vector<std::string>& legacyDatasets,
                                    const storeengine::LocalStoreAnalyticsDataPlan& frozenPlan);

// --- the command run --------------------------------------------------------

struct PrepareReportOptions {
  std::string Plan;            // workspace-relative frozen plan
  std::string CoverageResult;  // workspace-relative coverage result
  std::string WorkspaceRoot;   // empty: TARVO_WORKSPACE_ROOT
  std::string OutputDir{kPrepareReportDefaultOutputDir};
  std::string ProviderVersion{kPrepareReportDefaultProviderVersion};
};

// The data of the success envelope.
struct PrepareReportResponse {
  std::string Status;        // "covered", "partial" or "ready"
  std::int64_t Rows = 0;     // rows written into the bundle
  std::string SourceStatus;  // the collection's status after suppression; empty when nothing was fetched
  std::vector<std::string> MissingDatasets;  // sorted
  // The collection's failed sources, each "source: why" with the service's
  // words where it refused; empty when none failed.
  std::vector<std::string> SourceErrors;
  NextAction Next;               // local_data_import, or empty
};

// Keys status, rows, source_status, missing_datasets, next; the last three
// left out when empty.
[[nodiscard]] nlohmann::ordered_json prepareReportResponseJSON(
    const PrepareReportResponse& response);

// The catalog session of one run: the loaded catalog and the runner bound to
// it. Called at most once, only when the run fetches.
struct PrepareReportSession {
  ir::Catalog Catalog;
  std::shared_ptr<executor::Runner> Runner;
};
using PrepareReportSessionLoader =
    std::function<std::expected<PrepareReportSession, errors::Error>()>;

// The whole run up to the response (the command prints it). `now` may be
// empty (the system clock). Every error of the resolvers, readers, window
// finder, planner, session, translator and bundle builder passes unchanged.
[[nodiscard]] std::expected<PrepareReportResponse, errors::Error> runBusinessDataPrepareReport(
    cobracmd::Command* cmd, const PrepareReportOptions& options,
    const PrepareReportSessionLoader& loadSession,
    const std::function<std::chrono::system_clock::time_point()>& now);

}  // namespace sellbox::app::businessdata
