// prepare-report: makes a frozen report plan's data available to the host. It fetches only when the host holds
// none of it: a covered or partly covered plan is answered from its coverage result without a call. Otherwise it
// fetches every source except advertising (refused at the runner, its traces taken out), translates and bundles
// the rows, and names every table the report still lacks.
#include "app/businessdata/report/prepare_report.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storedata/collect/collector.hpp"
#include "storedata/values.hpp"
#include "app/businessdata/files.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/report/parity_bundle.hpp"
#include "app/businessdata/query_compiler.hpp"
#include "app/businessdata/report/report_plan.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/bundle/fetch_all_translation.hpp"
#include "storeengine/prepare/prepare.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/workspace.hpp"
#include "ir/command.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::businessdata {

namespace {

namespace engine = storeengine;
using BdprrValue = jsonstrict::Value;

constexpr std::string_view kBdprrPeriodDataset = "store_period_summary";

errors::Error bdprrCoverageMismatch(std::string message) {
  return invalidBusinessDataParameter(std::move(message), "report_coverage_result_mismatch");
}

bool bdprrFullyReady(const engine::LocalStoreAnalyticsCoverageDatasetResult& entry) {
  return entry.Ready && entry.Missing.empty() && entry.Stale.empty() && entry.Incomplete.empty();
}

const engine::LocalStoreAnalyticsCoverageDatasetResult* bdprrCoverageEntry(
    const engine::LocalStoreAnalyticsCoverageCheckResult& coverage, std::string_view dataset) {
  for (const auto& entry : coverage.Datasets) {
    if (entry.Dataset == dataset) return &entry;
  }
  return nullptr;
}

// The inclusive end of a window, or nothing when its exclusive end is no date.
std::optional<std::string> bdprrInclusiveEnd(std::string_view endExclusive) {
  const auto parsed = strutil::ParseISODate(endExclusive);
  if (!parsed) return std::nullopt;
  return engine::formatLocalStoreAnalyticsDate(engine::addLocalStoreAnalyticsDays(*parsed, -1));
}

// `dir` joined with "fetch-all" and cleaned; an empty dir gives "fetch-all".
std::string bdprrBundleDir(std::string_view outputDir) {
  std::string joined = joinRelative(outputDir, "fetch-all");
  std::string clean = std::filesystem::path(joined).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? std::string("fetch-all") : clean;
}

}  // namespace

executor::RunResult NonAdvertisingRunner::Run(const ctx::Context& ctx, executor::Invocation invocation) {
  if (ir::ToolPath(invocation.Product, invocation.Tool) == kDisabledAdvertisingTool) {
    return std::unexpected(
        executor::RunFailure{errors::New(std::string(kDisabledAdvertisingMessage)), executor::Result{}});
  }
  if (!delegate) return std::unexpected(executor::RunFailure{errors::New("no runner to forward to"), executor::Result{}});
  return delegate->Run(ctx, std::move(invocation));
}

executor::RunResult NonAdvertisingRunner::RunWrite(const ctx::Context& ctx,
                                                               executor::Invocation invocation,
                                                               writeclaim::SentUnderClaim ticket) {
  if (ir::ToolPath(invocation.Product, invocation.Tool) == kDisabledAdvertisingTool) {
    return std::unexpected(
        executor::RunFailure{errors::New(std::string(kDisabledAdvertisingMessage)), executor::Result{}});
  }
  if (!delegate) return std::unexpected(executor::RunFailure{errors::New("no runner to forward to"), executor::Result{}});
  return delegate->RunWrite(ctx, std::move(invocation), std::move(ticket));
}

executor::Request NonAdvertisingRunner::RequestOf(const ctx::Context& ctx,
                                                              const executor::Invocation& invocation) const {
  return delegate ? delegate->RequestOf(ctx, invocation) : executor::Runner::RequestOf(ctx, invocation);
}

void suppressBusinessDataDisabledAdvertising(jsonstrict::Value& summary, jsonstrict::Value& sourceResults) {
  if (sourceResults.is_object()) {
    sourceResults.erase("ads");
    sourceResults.erase("ads_report_sql");
  } else {
    sourceResults = BdprrValue::object();
  }
  if (!summary.is_object()) summary = BdprrValue::object();
  summary["ads"] = nullptr;

  std::size_t keptErrors = 0;
  if (auto it = summary.find("errors"); it != summary.end()) {
    const bool texts = it->is_array() && std::all_of(it->begin(), it->end(), [](const BdprrValue& v) {
                         return v.is_string();
                       });
    BdprrValue kept = BdprrValue::array();
    if (texts) {
      for (const auto& line : *it) {
        if (!line.get_ref<const std::string&>().starts_with("ads:")) kept.push_back(line);
      }
    }
    if (kept.empty()) {
      summary.erase("errors");
    } else {
      keptErrors = kept.size();
      *it = std::move(kept);
    }
  }

  if (storedata::cleanAnalysisBriefString(jsonstrict::Member(summary, "status")) != "failed") {
    const BdprrValue* advisor = jsonstrict::Member(summary, "advisor");
    const BdprrValue* orders = jsonstrict::Member(summary, "orders");
    summary["status"] = storedata::finalizeAnalysisBriefStatus(
        BdprrValue("in_progress"), keptErrors,
        {storedata::analysisBriefAdvisorCoreView(advisor != nullptr ? *advisor : BdprrValue()),
         storedata::analysisBriefOrdersCoreView(orders != nullptr ? *orders : BdprrValue())});
  }

  BdprrValue digest = BdprrValue::object();
  digest["status"] = summary.contains("status") ? summary["status"] : BdprrValue();
  for (const char* key : {"errors", "warnings"}) {
    if (const BdprrValue* value = jsonstrict::Member(summary, key)) digest[key] = *value;
  }
  sourceResults["_summary"] = std::move(digest);
}

std::expected<void, errors::Error> validateBusinessDataPrepareReportCoverage(
    const engine::LocalStoreAnalyticsCoverageCheckResult& coverage, const engine::LocalStoreAnalyticsDataPlan& plan) {
  if (coverage.RequestID != plan.PlanHash || coverage.Namespace != namespaceOfPlan(plan)) {
    return std::unexpected(bdprrCoverageMismatch("prepare-report coverage result is not bound to the frozen plan"));
  }
  std::vector<std::string> seen;
  for (const auto& entry : coverage.Datasets) {
    const bool planned = std::any_of(plan.Datasets.begin(), plan.Datasets.end(),
                                     [&](const auto& d) { return d.Catalog.ID == entry.Dataset; });
    const bool repeated = std::find(seen.begin(), seen.end(), entry.Dataset) != seen.end();
    if (!planned || repeated) {
      return std::unexpected(
          bdprrCoverageMismatch("prepare-report coverage contains a duplicate or unplanned dataset"));
    }
    seen.push_back(entry.Dataset);
  }
  for (const auto& dataset : plan.Datasets) {
    if (std::find(seen.begin(), seen.end(), dataset.Catalog.ID) == seen.end()) {
      return std::unexpected(bdprrCoverageMismatch("prepare-report coverage is missing planned datasets"));
    }
  }
  return {};
}

ReportCoverageStateResult reportCoverageState(
    const engine::LocalStoreAnalyticsCoverageCheckResult& coverage, const engine::LocalStoreAnalyticsDataPlan& plan) {
  ReportCoverageStateResult state;
  for (const auto& dataset : plan.Datasets) {
    const auto* entry = bdprrCoverageEntry(coverage, dataset.Catalog.ID);
    if (entry != nullptr && bdprrFullyReady(*entry)) {
      ++state.ReadyCount;
    } else {
      state.NotReady.push_back(dataset.Catalog.ID);
    }
  }
  std::sort(state.NotReady.begin(), state.NotReady.end());
  return state;
}

std::expected<engine::LocalStoreAnalyticsDataPlan, errors::Error> buildBusinessDataInternalReportPlan(
    std::string_view start, std::string_view endExclusive, const std::vector<std::string>& legacyDatasets,
    const engine::LocalStoreAnalyticsDataPlan& frozenPlan) {
  engine::LocalStoreAnalyticsDataRequirement requirement =
      reportRequirementForSources("", 0, start, endExclusive, "strict", true, legacyDatasets);
  requirement.Schema = std::string(engine::localStoreAnalyticsRequirementSchema);
  requirement.Timezone = std::string(engine::localStoreAnalyticsDefaultTimezone);
  auto planned = engine::planLocalStoreAnalyticsRequirement(requirement, frozenPlan.AsOf);
  if (!planned) return std::unexpected(planned.error());
  planned->OriginalQuestion = frozenPlan.OriginalQuestion;
  planned->AnalysisLimitations = frozenPlan.AnalysisLimitations;
  planned->ReportKind = frozenPlan.ReportKind;
  return engine::bindLocalStoreAnalyticsPlanNamespace(*planned, kNamespace);
}

nlohmann::ordered_json prepareReportResponseJSON(const PrepareReportResponse& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = response.Status;
  out["rows"] = response.Rows;
  if (!response.SourceStatus.empty()) out["source_status"] = response.SourceStatus;
  if (!response.MissingDatasets.empty()) {
    nlohmann::ordered_json missing = nlohmann::ordered_json::array();
    for (const auto& id : response.MissingDatasets) missing.push_back(id);
    out["missing_datasets"] = std::move(missing);
  }
  if (!response.SourceErrors.empty()) {
    nlohmann::ordered_json errs = nlohmann::ordered_json::array();
    for (const auto& line : response.SourceErrors) errs.push_back(line);
    out["source_errors"] = std::move(errs);
  }
  if (!response.Next.empty()) out["next"] = nextActionJSON(response.Next);
  return out;
}

std::expected<PrepareReportResponse, errors::Error> runBusinessDataPrepareReport(
    cobracmd::Command* cmd, const PrepareReportOptions& options,
    const PrepareReportSessionLoader& loadSession,
    const std::function<std::chrono::system_clock::time_point()>& now) {
  // 1-3. Workspace, inputs.
  auto workspace = engine::resolveLocalStoreAnalyticsWorkspace(options.WorkspaceRoot);
  if (!workspace) return std::unexpected(workspace.error());
  auto planPath = workspace->resolveRelative(options.Plan, "--plan", storeengine::PathPresence::Required);
  if (!planPath) return std::unexpected(planPath.error());
  auto coveragePath = engine::resolveLocalStoreAnalyticsCoverageResultPath(*workspace, options.CoverageResult);
  if (!coveragePath) return std::unexpected(coveragePath.error());
  auto plan = engine::readLocalStoreAnalyticsDataPlan(planPath->Absolute);
  if (!plan) return std::unexpected(plan.error());
  auto coverage = engine::readLocalStoreAnalyticsCoverageResult(coveragePath->Absolute);
  if (!coverage) return std::unexpected(coverage.error());

  // 4-6. What the host already holds.
  if (auto bound = validateBusinessDataPrepareReportCoverage(*coverage, *plan); !bound) {
    return std::unexpected(bound.error());
  }
  PrepareReportResponse response;
  if (coverage->Ready) {
    response.Status = "covered";
    return response;
  }
  const ReportCoverageStateResult state = reportCoverageState(*coverage, *plan);
  if (state.ReadyCount > 0) {
    response.Status = "partial";
    response.MissingDatasets = state.NotReady;
    return response;
  }

  // 7-9. Nothing is ready: the windows, checked before any remote call.
  const std::vector<std::string> periodDataset{std::string(kBdprrPeriodDataset)};
  auto primary = planWindow(periodDataset, "primary", *plan);
  if (!primary) return std::unexpected(primary.error());
  auto comparison = planWindow(periodDataset, "comparison", *plan);
  if (!comparison) return std::unexpected(comparison.error());
  const std::optional<std::string> primaryEnd = bdprrInclusiveEnd(primary->EndExclusive);
  if (!primaryEnd) {
    return std::unexpected(
        invalidBusinessDataParameter("prepare-report plan window is invalid", "report_plan_window_invalid"));
  }
  const std::optional<std::string> comparisonEnd = bdprrInclusiveEnd(comparison->EndExclusive);
  if (!comparisonEnd) {
    return std::unexpected(
        invalidBusinessDataParameter("prepare-report comparison window is invalid", "report_plan_window_invalid"));
  }
  auto internalPlan = buildBusinessDataInternalReportPlan(primary->Start, primary->EndExclusive,
                                                          legacyReportDatasets(), *plan);
  if (!internalPlan) return std::unexpected(internalPlan.error());

  // 10-12. Fetch, with advertising refused at the runner and its traces
  // taken out of the answer.
  if (!loadSession) return std::unexpected(errors::New("prepare-report has no catalog session to fetch with"));
  auto session = loadSession();
  if (!session) return std::unexpected(session.error());
  auto runner = std::make_shared<NonAdvertisingRunner>(session->Runner);
  storedata::AnalysisBriefFetchOptions fetch;
  fetch.DataCompassyDate = *primaryEnd;
  fetch.EndDate = *primaryEnd;
  fetch.DataCompassySevenDaysAgo = primary->Start;
  fetch.StartDate = primary->Start;
  fetch.ComparisonStartDate = comparison->Start;
  fetch.ComparisonEndDate = *comparisonEnd;
  fetch.Brief = false;
  fetch.UseTradeStatusCounts = false;
  storedata::AnalysisBriefCollection collected =
      storedata::collectAnalysisBriefAllData(cmd, &session->Catalog, runner, fetch);
  suppressBusinessDataDisabledAdvertising(collected.result, collected.raw);

  // 13-15. Translate and bundle.
  auto rows = engine::translateLocalStoreAnalyticsFetchAllDataWithComparison(
      collected.raw, primary->Start, *primaryEnd, comparison->Start, *comparisonEnd);
  if (!rows) return std::unexpected(rows.error());
  const auto runTime = now ? now() : std::chrono::system_clock::now();
  auto bundle = buildBusinessDataFetchAllBundle(*workspace, collected.raw, *rows, bdprrBundleDir(options.OutputDir),
                                                options.ProviderVersion, runTime, *internalPlan);
  if (!bundle) return std::unexpected(bundle.error());

  // 16. Everything the report still lacks: the parity tables without rows
  // and every planned table the bundle does not carry and the host lacks.
  std::vector<std::string> missing = bundle->MissingDatasets;
  const auto& written = bundle->Result.Datasets;
  for (const auto& dataset : plan->Datasets) {
    const std::string& id = dataset.Catalog.ID;
    if (std::find(written.begin(), written.end(), id) != written.end()) continue;
    if (const auto* entry = bdprrCoverageEntry(*coverage, id); entry != nullptr && bdprrFullyReady(*entry)) continue;
    if (std::find(missing.begin(), missing.end(), id) != missing.end()) continue;
    missing.push_back(id);
  }
  std::sort(missing.begin(), missing.end());

  // 17. The answer.
  response.Status = missing.empty() ? bundle->Result.Status : "partial";
  response.Rows = bundle->Result.Rows;
  response.SourceStatus = storedata::cleanAnalysisBriefString(jsonstrict::Member(collected.result, "status"));
  response.MissingDatasets = std::move(missing);
  if (const auto* errs = jsonstrict::Member(collected.result, "errors"); errs != nullptr && errs->is_array()) {
    for (const auto& line : *errs) {
      if (line.is_string()) response.SourceErrors.push_back(line.get<std::string>());
    }
  }
  if (!bundle->Result.BundlePath.empty()) response.Next = importAction(bundle->Result.BundlePath);
  return response;
}

}  // namespace sellbox::app::businessdata
