// The fetch-supplier-metrics command: fetches 30-day domain metrics for at most five selected stores and writes
// supplier_selection_results.json with its receipt. Stores come from exactly one of a frozen selection or
// --store-url; inside a workflow the input must be the run's own selection. A store whose metrics were refused
// goes on omitted and named; only when no store answered is there nothing to go on with.
#include "app/competitor/shared/run_dir_command.hpp"
#include "app/competitor/fetch/supplier_metrics_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <set>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/fetch/bound_store.hpp"
#include "app/competitor/fetch/fetch_frame.hpp"
#include "app/competitor/fetch/fetch_reuse.hpp"
#include "app/competitor/fetch/fetch_transaction.hpp"
#include "app/competitor/fetch/store_fetch_steps.hpp"
#include "app/competitor/shared/flags.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/shared/workflow_binding.hpp"
#include "app/frame/annotations.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "catalogrun/exact_source.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/evidence/supplier_metrics.hpp"
#include "competitoranalysis/evidence/suppliers.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/receipts/store_selection_handoff.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "validate/path.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using ojson = nlohmann::ordered_json;

// Names the transaction both when an existing result is looked up for reuse and when a new one is
// published. The two must agree.
constexpr std::string_view kMetricsTransaction = "supplier-metrics";
constexpr std::string_view kMetricsSource = "data_compass_supplier_selection";
// Sent with competitor and own-store requests alike, so that their figures cover the same period.
constexpr std::string_view kMetricsStatisticsType = "30d";

// One planned call. Competitor rows fill Domain and DomainID; the own-store row fills ObjectKey
// and IdentityMode instead. Params starts in the command's own form and is replaced by the form
// adapted to the tool before anything is sent.
struct SupplierMetricFetchRequest {
  std::string Role, ObjectKey, IdentityMode, Domain, DomainID;
  ojson Params;
  std::string RequestFile, ResponseFile;
};

// The outcome of the request at the same index, later one entry of the receipt's "requests". Rows
// are built by position from ten values, so adding or moving a field means changing that
// initializer too.
struct SupplierMetricFetchStatus {
  std::string Role, ObjectKey, IdentityMode, Domain, DomainID;
  std::string Status = "pending";
  int Attempts = 0;
  std::string RequestFile, ResponseFile, Error;
};

// Empty texts are left out, while status, attempts and request_file are written in any case. A
// failed competitor therefore has an "error" but no "response_file", since its path was cleared.
ojson metricsStatusJSON(const SupplierMetricFetchStatus& s) {
  ojson o = ojson::object();
  auto put = [&o](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  put("role", s.Role);
  put("object_key", s.ObjectKey);
  put("identity_mode", s.IdentityMode);
  put("domain", s.Domain);
  put("domain_id", s.DomainID);
  o["status"] = s.Status;
  o["attempts"] = s.Attempts;
  o["request_file"] = s.RequestFile;
  put("response_file", s.ResponseFile);
  put("error", s.Error);
  return o;
}

// Competitors come first, in selection order, and the own store last. For a selection that is not
// empty, the first request is thus a competitor's, which the tool lookup relies on. A domain_id of
// 42 gives mcp-requests/supplier-domain-42.json for the request and supplier-domain-42.json for
// the answer.
std::vector<SupplierMetricFetchRequest> planSupplierMetricFetchRequests(const std::string& outputDir, bool ownStore,
                                                                        const ca::SupplierCandidateSelection& selection) {
  std::vector<SupplierMetricFetchRequest> out;
  for (const ca::SupplierCandidateSummaryRow& row : selection.suppliers) {
    SupplierMetricFetchRequest r;
    r.Role = "competitor";
    r.Domain = row.domain;
    r.DomainID = row.domain_id;
    r.Params = ojson{{"domainId", row.domain_id}, {"statisticsType", kMetricsStatisticsType}};
    r.RequestFile = outputDir + "/mcp-requests/supplier-domain-" + row.domain_id + ".json";
    r.ResponseFile = outputDir + "/supplier-domain-" + row.domain_id + ".json";
    out.push_back(std::move(r));
  }
  if (ownStore) {
    SupplierMetricFetchRequest r;
    r.Role = "own_store";
    r.ObjectKey = "own_store:bound";
    r.IdentityMode = "current_bound_store";
    // No domainId is sent here: the store is identified by the current binding, which is why that
    // binding is settled before the requests are planned.
    r.Params = ojson{{"statisticsType", kMetricsStatisticsType}};
    r.RequestFile = outputDir + "/mcp-requests/supplier-own-store.json";
    r.ResponseFile = outputDir + "/supplier-own-store.json";
    out.push_back(std::move(r));
  }
  return out;
}

ojson ownStoreBlockJSON(const ca::BoundOwnStoreSupplierMetrics& block) {
  ojson o = {{"role", block.role},
             {"object_key", block.object_key},
             {"identity_mode", block.identity_mode},
             {"status", block.status}};
  // The dump and parse carry the value over into the ordered JSON type. Null metrics leave the key
  // out, so a reader has to go by "status".
  if (!block.metrics.is_null()) o["data_compass_metrics"] = ojson::parse(block.metrics.dump());
  return o;
}

// Describes the command to its callers and enforces nothing itself. The checks are in
// runFetchSupplierMetrics, and a change to its flags, counts or payload keys has to be repeated
// here.
StaticCommandContract supplierMetricsContract() {
  StaticCommandContract contract;
  contract.InputFiles = {producedInputFile(
      "selected-input", "json",
      "The store_selection_handoff.json a delivered store_list run of the workflow wrote (its "
      "selection_handoff.selection_path); in a run of its own --output-dir, the selection its next action names "
      "(selected_supplier_candidates.json, or .competitor-workflow/analysis_supplier_candidates.json of a full "
      "report)")};
  // The explicit stores run on their own: the example needs no earlier run.
  contract.Samples["store-url"] = "https://acme.en.veltrix.com";
  contract.Idempotent = true;
  // Only the directory is required by itself. The two store sources are covered by the constraints
  // below, which together say "exactly one".
  contract.RequiredFlags = {{"output-dir", true}};
  contract.Constraints = {
      {"one_of",
       {"store-url", "selected-input"},
       "Use a store_list store_selection_handoff.json or one to five explicit veltrix.com store URLs."},
      {"mutually_exclusive",
       {"selected-input", "store-url"},
       "Selection handoff and explicit store URLs are alternative identity sources."},
  };
  contract.OutputFields = {
      {"delivery_status", "string",
       "complete after every selected domain is fetched; partial when some stores go on without metrics"},
      {"warnings", "array", "partial: each store whose metrics were refused or unreadable, with why"},
      {"store_count", "integer", "veltrix.com suppliers consumed by this deep-analysis fetch"},
      {"selected_count", "integer", "Complete frozen handoff count"},
      {"analyzed_count", "integer", "Suppliers consumed by atomic deep analysis whose metrics were fetched"},
      {"omitted_count", "integer",
       "Frozen suppliers retained but omitted from deep analysis, and analysed stores without metrics"},
      {"omitted_stores", "array",
       "partial: each store without metrics (domain, domain_id, error; rate_limited, retry_after_ms and "
       "retry_command when running the same step again after the delay fetches it)"},
      {"selected_input", "string", "CLI-owned canonical selected supplier input used for this fetch"},
      {"output_path", "string", "Canonical supplier_selection_results.json path"},
      {"receipt_path", "string", "Per-domain fetch receipt"},
  };
  contract.ExitCodes.push_back(invalidInputDataExit());
  contract.ExitCodes.push_back({30, reasons::kMissingRequiredFile,
                                "--selected-input names no file (waited for about two seconds), named in the message"});
  contract.ExitCodes.push_back(rateLimitedExit());
  return contract;
}

// The command that runs this step again as it was asked.
std::string supplierMetricsRerunCommand(const std::string& outputDir, const std::string& selectedInput,
                                        const FetchSupplierMetricsOptions& o) {
  // Values are quoted for a POSIX shell, so a directory with a space in its name survives being
  // pasted back.
  std::string out = "sellbox workflow competitor-analysis fetch-supplier-metrics";
  // Empty when the stores came from --store-url; the URLs are then repeated instead.
  if (!selectedInput.empty()) out += " --selected-input " + strutil::POSIXShellQuote(selectedInput);
  for (const std::string& url : o.StoreURLs) out += " --store-url " + strutil::POSIXShellQuote(url);
  if (!strutil::TrimSpace(o.OwnStoreURL).empty()) out += " --own-store-url " + strutil::POSIXShellQuote(o.OwnStoreURL);
  return out + " --output-dir " + strutil::POSIXShellQuote(outputDir) + " --format json";
}

// Works in fixed stages: check the flags, settle the selection, try to reuse an earlier result,
// fetch, then write and publish. Request and response files are written directly, while the result
// and its receipt appear together in one transaction at the end. An error before that point
// publishes no new pair.
cobracmd::Result runFetchSupplierMetrics(cobracmd::Command& cmd, const FetchCatalogLoader& loader,
                                         const FetchSupplierMetricsOptions& o) {
  if (strutil::TrimSpace(o.OutputDir).empty()) {
    return std::unexpected(analysisValidationError("--output-dir is required", reasons::kMissingRequiredParameter));
  }
  const bool handoffGiven = !strutil::TrimSpace(o.SelectedInput).empty();
  // True when both sources are given (true == true) and when neither is (false == false), so one
  // test refuses both mistakes.
  if (handoffGiven == !o.StoreURLs.empty()) {
    return std::unexpected(analysisValidationError("provide exactly one of --selected-input or --store-url",
                                                             reasons::kInvalidParameterValue));
  }
  if (handoffGiven && !strutil::TrimSpace(o.OwnStoreURL).empty()) {
    return std::unexpected(analysisValidationError(
        "--own-store-url cannot be combined with the frozen --selected-input handoff", reasons::kInvalidParameterValue));
  }
  // Counts the values as given, before they are normalised. Six URLs are refused even if two of
  // them name the same store.
  if (o.StoreURLs.size() > kSupplierMetricsMaxSuppliers) {
    return std::unexpected(
        analysisValidationError("--store-url accepts at most 5 veltrix.com stores", reasons::kInvalidParameterValue));
  }
  // Limits the calls to the service only. Writing and publishing get their own limit further down.
  auto budget = fetchRequestBudget(o.Timeout);
  if (!budget) return std::unexpected(budget.error());
  auto outputDir = fetchOutputDir(o.OutputDir);
  if (!outputDir) return std::unexpected(outputDir.error());
  const ctx::Context command = cli::CommandContext();

  // A directory outside a workflow is no error; it comes back with Bound false. That flag then
  // decides which inputs are allowed and how the input file is read.
  auto binding =
      loadOptionalCompetitorWorkflowBindingFor(command, *outputDir, "bind supplier metric fetch to Workflow");
  if (!binding) return std::unexpected(binding.error());
  // A bound run has to use its frozen selection, so stores named by hand are refused before
  // anything is written for them.
  if (binding->Bound && !o.StoreURLs.empty()) {
    return std::unexpected(analysisValidationError(
        "--store-url is only available outside a managed Workflow", reasons::kInvalidParameterValue));
  }

  std::string input;
  if (!handoffGiven) {
    auto explicitSelection = ca::BuildExplicitSupplierSelection(o.StoreURLs, o.OwnStoreURL);
    if (!explicitSelection) {
      return std::unexpected(analysisValidationError("normalize explicit competitor stores",
                                                               reasons::kInvalidParameterValue,
                                                               explicitSelection.error().Text()));
    }
    // Explicit stores are put into a file so that both sources continue as one path, which is read
    // back, bound and named in the receipt like a given one.
    input = analysisAbs(*outputDir + "/explicit_supplier_selection.json");
    if (auto ok = ca::writeJSONAtomicContext(command, input, ca::toJSON(*explicitSelection)); !ok) {
      return std::unexpected(analysisInternalError("write explicit supplier selection",
                                                             reasons::kWriteOutputFailed, ok.error()));
    }
  } else {
    auto checked = validate::SafeInputPathForFlag(o.SelectedInput, "--selected-input");
    if (!checked) return std::unexpected(checked.error());
    input = analysisAbs(*checked);
    // Only a path from the caller is waited for. The explicit selection was written by this same
    // call and needs no wait.
    if (auto present = execpipeline::awaitStepInputFile(
            command, input, fmt::format("--selected-input file does not exist: {}", input),
            "Pass --selected-input the store_selection_handoff.json a delivered store_list run wrote (its "
            "selection_handoff.selection_path), the selection a run's next action names, or give the stores with "
            "--store-url instead.");
        !present) {
      return std::unexpected(present.error());
    }
  }
  if (binding->Bound) {
    const ca::WorkflowPlan& plan = binding->Plan;
    // Both conditions are needed for the analysis subset. A full_report plan with a SelectionCount
    // of 0 still expects selected_supplier_candidates.json, as does a plan of another output
    // level.
    const bool analysisSubset =
        plan.Parameters.SelectionCount > 0 && ca::CompetitorWorkflowOutputLevel(plan) == "full_report";
    const std::string expected = analysisSubset ? std::string(ca::kWorkflowInternalDir) + "/analysis_supplier_candidates.json"
                                                : std::string("selected_supplier_candidates.json");
    // Any other file is refused, even one with a well-formed selection, because the results must
    // belong to the stores this run froze.
    if (auto ok = validateCompetitorWorkflowBoundPath(*outputDir, input, expected, "--selected-input"); !ok) {
      return std::unexpected(analysisValidationError("bind supplier metric input to Workflow", reasons::kPathInvalid,
                                                               ok.error().Text()));
    }
  }

  ca::SupplierCandidateSelection selection;
  // The file's format follows from its origin. A bound run and explicit stores both have a plain
  // candidate selection; --selected-input outside a workflow names a handoff, which has its own
  // reader.
  if (binding->Bound || !handoffGiven) {
    auto read = ca::ReadSupplierCandidateSelectionContext(command, input);
    if (!read) {
      return std::unexpected(
          analysisValidationError("read selected supplier candidates", reasons::kInvalidData, read.error().Text()));
    }
    selection = std::move(*read);
  } else {
    auto read = ca::ReadStoreSelectionHandoffContext(command, input, &selection);
    if (!read) {
      return std::unexpected(analysisValidationError("read verified store selection handoff", reasons::kInvalidData,
                                                               read.error().Text()));
    }
  }
  // Later steps count on at least one store: requests.front() would be undefined on an empty list.
  if (selection.suppliers.empty()) {
    return std::unexpected(
        analysisValidationError("read selected supplier candidates", reasons::kInvalidData, "selection has no suppliers"));
  }
  // Taken before the cut below, so the receipt and payload can still report the size of the whole
  // handoff. With 12 stores selected, this stays 12 while 5 are analysed.
  const auto selectedCount = static_cast<std::int64_t>(selection.suppliers.size());
  // Only an unbound handoff is shortened. Explicit stores were already limited by the flag check,
  // and a bound selection is used as frozen.
  if (!binding->Bound && handoffGiven && selection.suppliers.size() > kSupplierMetricsMaxSuppliers) {
    const auto cut = static_cast<std::int64_t>(kSupplierMetricsMaxSuppliers);
    selection.suppliers.resize(kSupplierMetricsMaxSuppliers);
    // The requested count has to shrink with the list, because the number of accepted stores is
    // compared with it before publishing. Left at 12, five good answers would be refused.
    selection.requested_count = cut;
    selection.selected_count = cut;
    // These are positions in the supplier list. After a cut to 5, index 4 still points at a row
    // and index 5 no longer does.
    std::erase_if(selection.missing_reason_indexes, [cut](std::int64_t i) { return i >= cut; });
  }
  const auto analyzedCount = static_cast<std::int64_t>(selection.suppliers.size());

  // Ties the result to its input and, when bound, to the plan. The same binding goes into the
  // reuse check, the receipt and the transaction, so it must be complete before the first of
  // these.
  auto fetchBinding = fetchBindingForRun(*outputDir, binding->Bound, input, binding->Plan);
  if (!fetchBinding) {
    return std::unexpected(
        analysisValidationError("bind supplier metric receipt", reasons::kInvalidData, fetchBinding.error().Text()));
  }
  // Outside a workflow the own store is not fetched, even when --own-store-url is given; there the
  // URL is used only in building the explicit selection.
  const bool includeOwnStore = binding->Bound && ca::IncludeBoundOwnStoreForFullReport(o.OwnStoreURL, binding->Plan);
  std::string skipReason;
  if (includeOwnStore) {
    // On success the returned text is the reason not to send the own-store request, and an empty
    // text means it is sent. A failure does not end the command: the binding is marked
    // unavailable, and competitors are still fetched. This comes before the reuse check because it
    // can change the binding compared there.
    auto bound = bindCompetitorBoundOwnStore(command, *outputDir, *fetchBinding, false);
    if (bound) {
      skipReason = *bound;
    } else {
      fetchBinding->BoundStoreIdentityRef = std::string(kBoundStoreUnavailable);
      skipReason = std::string(kBoundStoreUnavailableStatus);
    }
  }

  const std::string outputPath = analysisAbs(*outputDir + "/supplier_selection_results.json");
  const std::string receiptPath = analysisAbs(*outputDir + "/supplier_metrics_fetch_receipt.json");
  std::vector<std::string> domains;
  // Built from the shortened list, so an earlier result is compared with the stores this call
  // would fetch and not with the whole handoff.
  for (const ca::SupplierCandidateSummaryRow& row : selection.suppliers) domains.push_back(row.domain);
  // The callbacks capture locals by reference, which holds because they are used during the call
  // that follows.
  const StoreFetchReuse reuse = {
      "supplier metric",
      [&] {
        return existingSupplierMetricsPayload(outputPath, receiptPath, *fetchBinding, domains, selectedCount,
                                              includeOwnStore);
      },
      // A pair published without some stores' metrics is fetched again.
      [&] { return supplierMetricsReceiptHasFailedRows(receiptPath); },
  };
  // Either an earlier result was usable and has been printed, which ends the command successfully,
  // or the fetch goes on. In the second case replaceExisting says whether publishing may replace a
  // pair that is already there.
  auto reused = reuseCompetitorStoreFetch(cmd, command, *outputDir, kMetricsTransaction, *fetchBinding,
                                          {outputPath, receiptPath}, reuse);
  if (!reused) return std::unexpected(reused.error());
  if (reused->printed) return {};

  std::vector<SupplierMetricFetchRequest> requests = planSupplierMetricFetchRequests(*outputDir, includeOwnStore, selection);
  std::vector<SupplierMetricFetchStatus> rows;
  std::vector<std::string> targets = {outputPath, receiptPath};
  // Rows are pushed in request order. The loops below use one index for requests, results and
  // rows, so none of the three may be filtered or sorted on its own.
  for (const SupplierMetricFetchRequest& r : requests) {
    rows.push_back({r.Role, r.ObjectKey, r.IdentityMode, r.Domain, r.DomainID, "pending", 0, r.RequestFile,
                    r.ResponseFile, ""});
    // The targets include each file this step may write, not just the published pair, and are
    // handed over before the service is called.
    targets.push_back(r.RequestFile);
    targets.push_back(r.ResponseFile);
  }
  auto loaded = loadCompetitorFetchCatalogForTargets(command, loader, *outputDir, targets);
  if (!loaded) return std::unexpected(loaded.error());
  // One tool serves the whole batch and is resolved with the first request's parameters. Those are
  // a competitor's and include domainId, which the own-store request lacks.
  auto tool = resolveCompetitorFetchTool(loaded->Catalog, loaded->Runner.get(), kSupplierSelectionTool,
                                         requests.front().Params);
  if (!tool) return std::unexpected(tool.error());
  for (SupplierMetricFetchRequest& r : requests) {
    auto adapted = adaptCompetitorFetchParams(tool->Path, r.Params, tool->Tool);
    if (!adapted) return std::unexpected(adapted.error());
    // The adapted form replaces the planned one, so the request file written later shows what was
    // sent.
    r.Params = std::move(*adapted);
  }

  std::vector<FetchInvocationResult> results;
  {
    // Parallel lists, one element per request, in the same order as the results that come back.
    std::vector<std::string> requestPaths, responsePaths;
    std::vector<ojson> params;
    std::vector<bool> unsent;
    for (const SupplierMetricFetchRequest& r : requests) {
      requestPaths.push_back(r.RequestFile);
      responsePaths.push_back(r.ResponseFile);
      params.push_back(r.Params);
      // Marks at most the own-store row. With three competitors and a skip reason the list is
      // false, false, false, true.
      unsent.push_back(!skipReason.empty() && r.Role == "own_store");
    }
    const std::vector<FetchResponseCheck> checks(requests.size(), validateSupplierCandidateResponse);
    // The limit covers the batch as a whole, not each call. It ends with this block, so the writes
    // below do not run on what is left of it.
    ca::Timeout fetch(command, *budget);
    auto ran = runCompetitorFetchInvocationsRecoverableExcept(fetch.context(), *loaded->Runner, requestPaths,
                                                              responsePaths, params, *tool, checks, unsent,
                                                              skipReason);
    // An error here concerns the batch as a whole. A single store's failure arrives in its
    // result's Err and is dealt with row by row.
    if (!ran) {
      return std::unexpected(
          analysisValidationError("recover supplier metric requests", reasons::kInvalidData, ran.error().Text()));
    }
    results = std::move(*ran);
  }

  // Finishing gets a time limit of its own, so answers that arrived just before the fetch budget
  // ran out can still be written and published.
  ca::Timeout finalize(ca::Detached(command), kFetchFinalizeReserve);
  const ctx::Context& fctx = finalize.context();
  if (auto ok = createCompetitorFetchRequestDir(*outputDir); !ok) {
    return std::unexpected(analysisInternalError("create supplier metric request directory",
                                                           reasons::kWriteOutputFailed, ok.error()));
  }
  std::vector<std::string> requestFiles;
  for (const SupplierMetricFetchRequest& r : requests) {
    // Written for each planned request, including an own-store request that was held back. The
    // request-set hash in the receipt then covers the same files whether or not it was sent.
    if (auto ok = writeCompetitorFetchJSONRecoverable(fctx, r.RequestFile, r.Params); !ok) {
      return std::unexpected(analysisInternalError("write supplier domain request",
                                                             reasons::kWriteOutputFailed, ok.error()));
    }
    requestFiles.push_back(r.RequestFile);
  }
  int failedCompetitors = 0;
  std::optional<ca::BoundOwnStoreSupplierMetrics> ownBlock;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const FetchInvocationResult& res = results[i];
    SupplierMetricFetchStatus& row = rows[i];
    const bool own = requests[i].Role == "own_store";
    row.Attempts = res.Attempts;
    // Without an answer no response file is written, so the path is cleared and the receipt names
    // no file that this call did not produce.
    if (res.Err) {
      row.Status = std::string(kSupplierFetchFailed);
      row.Error = res.Err.Text();
      row.ResponseFile.clear();
      if (own) {
        ownBlock = ca::BoundOwnStoreSupplierMetrics{row.Role, row.ObjectKey, row.IdentityMode,
                                                    std::string(kSupplierFetchFailed), ca::Value()};
      } else {
        // Counts competitors alone. A failed own store is recorded in its block and row but cannot
        // make the step fail.
        ++failedCompetitors;
      }
      continue;
    }
    // An answer that arrived has its status read from its content, and the raw text is saved even
    // if that status is not a good one.
    row.Status = std::string(supplierFetchResponseStatus(res.Raw));
    if (auto ok = writeCompetitorFetchRawRecoverable(fctx, requests[i].ResponseFile, res.Raw); !ok) {
      return std::unexpected(analysisInternalError("write supplier domain response",
                                                             reasons::kWriteOutputFailed, ok.error()));
    }
    if (own) {
      // An answer that cannot be turned into metrics becomes a failed block instead of an error,
      // so the competitors' results are still published. The row then takes the block's status,
      // keeping receipt and result in agreement.
      auto block = ca::PrepareBoundOwnStoreSupplierMetrics(res.Raw);
      if (block) {
        ownBlock = std::move(*block);
      } else {
        ownBlock = ca::BoundOwnStoreSupplierMetrics{row.Role, row.ObjectKey, row.IdentityMode,
                                                    std::string(kSupplierFetchFailed), ca::Value()};
        row.Error = block.error().Text();
      }
      row.Status = ownBlock->status;
    }
  }
  // Stores whose metrics were refused or could not be read go on without
  // them, named; only when no store answered is there nothing to go on with.
  std::set<std::string> failedLabels;
  std::vector<std::string> warnings;
  ojson omittedStores = ojson::array();
  std::vector<FetchInvocationResult> competitorResults;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The own store is left out of the warnings, the omitted stores and the total compared below;
    // its outcome is in its own block.
    if (requests[i].Role == "own_store") continue;
    competitorResults.push_back(results[i]);
    if (rows[i].Status != kSupplierFetchFailed) continue;
    // Kept by domain ID, the same key that names the response files, and passed on so that the
    // preparation step knows which stores have no usable answer.
    failedLabels.insert(requests[i].DomainID);
    std::string why = rows[i].Error;
    // The service's own words are added unless they are blank or already in the text: "call
    // failed" with the message "quota used" becomes "call failed: quota used". The row is updated
    // too, so the receipt and the warning give the same cause.
    if (const errors::Structured* record = results[i].Err.Find();
        record != nullptr && !strutil::TrimSpace(record->UpstreamMessage).empty() &&
        !strutil::Contains(why, record->UpstreamMessage)) {
      why += ": " + record->UpstreamMessage;
      rows[i].Error = why;
    }
    std::string warning =
        fmt::format("supplier metrics of {} were not fetched ({}); the store goes on without them", requests[i].Domain, why);
    ojson omitted = {{"domain", requests[i].Domain}, {"domain_id", requests[i].DomainID}, {"error", why}};
    // A rate limit is the one gap the same step fills once its delay passed.
    if (auto limit = errors::FindRateLimit(results[i].Err)) {
      // For explicit stores the path is left empty, so the command repeats the URLs. The generated
      // selection file would not do in its place: outside a workflow, --selected-input is read as
      // a handoff.
      const std::string again = supplierMetricsRerunCommand(*outputDir, handoffGiven ? input : std::string(), o);
      warning += limit->DelayMS
                     ? fmt::format("; it was rate limited: after {} ms, run the same step again to fetch it: {}",
                                   *limit->DelayMS, again)
                     : fmt::format("; it was rate limited: after a few seconds, run the same step again to fetch it: {}",
                                   again);
      omitted["rate_limited"] = true;
      // Present only when the service gave a delay. Without one the warning speaks of a few
      // seconds, and a caller reading the JSON finds no number.
      if (limit->DelayMS) omitted["retry_after_ms"] = *limit->DelayMS;
      omitted["retry_command"] = again;
    }
    warnings.push_back(std::move(warning));
    omittedStores.push_back(std::move(omitted));
  }
  // Counts say what was analysed: a store without metrics is omitted, named.
  const auto metricsCount = analyzedCount - static_cast<std::int64_t>(failedLabels.size());
  // An own-store answer does not help here, since it is in neither number. Returning at this point
  // leaves an earlier published pair as it was.
  if (failedCompetitors > 0 && failedCompetitors == static_cast<int>(competitorResults.size())) {
    return std::unexpected(fetchNothingAnswered("supplier metrics", competitorResults));
  }

  // The answers are not passed in, only the directory that holds them, so the response files must
  // have been written by now.
  auto prepared = ca::PrepareSupplierSelectionWithDomainResponses(fctx, *outputDir, selection.requested_count,
                                                                  kMetricsSource, ca::toJSON(selection), failedLabels);
  if (!prepared) {
    return std::unexpected(
        analysisValidationError("prepare supplier metrics", reasons::kInvalidData, prepared.error().Text()));
  }
  // The requested count is not lowered for stores in failedLabels. A partial result therefore
  // passes only if the accepted count still reaches the full number.
  if (prepared->accepted_count != selection.requested_count) {
    // The answers held fewer stores than were asked for: the service's
    // answers are what this step could not use, not the caller's input.
    return std::unexpected(errors::NewAPI(
        fmt::format("supplier metrics answers held {} of the {} stores asked for; an answer without the store's "
                    "rows cannot be used",
                    prepared->accepted_count, selection.requested_count),
        {errors::WithReason(errors::reasons::kMcpInvalidResponse),
         errors::WithHint("The service answered without the asked stores' rows; nothing was published. Check the "
                          "stores' domains, then run the same command again; report the answers in mcp-requests/ "
                          "if it persists.")}));
  }
  if (includeOwnStore) {
    // The loop above sets the block on each path of the own-store row, and that row is planned
    // under this same condition. An empty block would mean that the two no longer agree.
    if (!ownBlock)
      return std::unexpected(
          analysisInternalError("prepare own-store supplier metrics", reasons::kInvalidData));
    prepared->own_store = ca::Value::parse(ownStoreBlockJSON(*ownBlock).dump());
  }

  // Encoded once. The receipt's hash is taken from these bytes and the same bytes are published,
  // so encoding again in between could make them differ.
  auto outputBytes = marshalCompetitorFetchArtifact(ca::toJSON(*prepared));
  if (!outputBytes) {
    return std::unexpected(analysisInternalError("encode canonical supplier metrics",
                                                           reasons::kWriteOutputFailed, outputBytes.error()));
  }
  // Computed from the files on disk, so it has to follow the loop that writes them.
  auto requestSet = fetchFileSetSHA256(requestFiles);
  if (!requestSet) {
    return std::unexpected(analysisInternalError("bind supplier metric requests", reasons::kWriteOutputFailed,
                                                           requestSet.error()));
  }
  ojson receipt = ojson::object();
  receipt["schema_version"] = "supplier_metrics_fetch_receipt/v1";
  receipt["binding"] = toJSON(*fetchBinding);
  receipt["selected_input"] = input;
  receipt["selected_count"] = selectedCount;
  // This is the number of stores with metrics, not analyzedCount, which still includes the refused
  // ones.
  receipt["analyzed_count"] = metricsCount;
  receipt["omitted_count"] = selectedCount - metricsCount;
  // Both lists are left out when empty, so a complete receipt has neither key.
  if (!omittedStores.empty()) receipt["omitted_stores"] = omittedStores;
  if (!warnings.empty()) receipt["warnings"] = warnings;
  receipt["output_path"] = outputPath;
  receipt["output_sha256"] = strutil::SHA256Hex(*outputBytes);
  receipt["request_set_sha256"] = *requestSet;
  receipt["requests"] = ojson::array();
  // Failed rows stay in the receipt with their status. They are what makes a later run of the same
  // step fetch again instead of reusing the pair.
  for (const SupplierMetricFetchStatus& row : rows) receipt["requests"].push_back(metricsStatusJSON(row));
  auto receiptBytes = marshalCompetitorFetchArtifact(receipt);
  if (!receiptBytes) {
    return std::unexpected(analysisInternalError("encode supplier metrics fetch receipt",
                                                           reasons::kWriteOutputFailed, receiptBytes.error()));
  }
  // Result and receipt go out together because the receipt holds the result's hash; publishing one
  // without the other would leave a pair that does not match.
  if (auto ok = publishCompetitorFetchTransaction(fctx, *outputDir, kMetricsTransaction, *fetchBinding,
                                                  reused->replaceExisting,
                                                  {{outputPath, *outputBytes}, {receiptPath, *receiptBytes}});
      !ok) {
    return std::unexpected(analysisInternalError("publish supplier metrics transaction",
                                                           reasons::kWriteOutputFailed, ok.error()));
  }
  // The status looks at competitors only, so a failed own store still gives "complete". For 12
  // selected, 5 taken and 1 refused, the payload has store_count 5, analyzed_count 4 and
  // omitted_count 8, with status "partial".
  ojson payload = {
      {"delivery_status", failedLabels.empty() ? "complete" : "partial"},
      {"store_count", analyzedCount},
      {"selected_count", selectedCount},
      {"analyzed_count", metricsCount},
      {"omitted_count", selectedCount - metricsCount},
      {"selected_input", input},
      {"output_path", outputPath},
      {"receipt_path", receiptPath},
      {"next_action", binding->Bound ? "Run workflow resume; do not rebuild supplier_selection_results.json."
                                     : "Use output_path as --supplier-input for only the atomic evidence commands "
                                       "required by the current question."},
  };
  if (!warnings.empty()) payload["warnings"] = warnings;
  if (!omittedStores.empty()) payload["omitted_stores"] = omittedStores;
  return writeSuccessEnvelopeJSONWithMeta(&cmd, payload, nullptr);
}

}  // namespace

// Takes the catalog loader as an argument, so a caller can decide where the catalog and the runner
// come from.
std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchSupplierMetricsCommandWithLoader(
    FetchCatalogLoader loader) {
  // The flags write into this object through plain pointers, and the Run function holds a shared
  // reference to it. That keeps the options alive after this function returns.
  auto o = std::make_shared<FetchSupplierMetricsOptions>();
  auto cmd = cobracmd::NewCommand(
      "fetch-supplier-metrics", "Fetch selected supplier domain metrics and emit canonical supplier input");
  cmd->Annotations[std::string(kPreserveSuccessfulOutput)] = "true";
  cobracmd::FlagSet& flags = cmd->Flags();
  flags.StringVar(&o->SelectedInput, flagnames::kFlagSelectedInput, "", "",
                  "CLI-generated store_selection_handoff.json from a delivered store_list run");
  flags.StringSliceVar(&o->StoreURLs, flagnames::kFlagStoreUrl, "", {},
                       "Explicit veltrix.com competitor store URL; repeat for up to 5 stores");
  flags.StringVar(&o->OwnStoreURL, flagnames::kFlagOwnStoreUrl, "", "",
                  "Optional own veltrix.com store URL, refused among the explicit competitors");
  flags.StringVar(&o->OutputDir, flagnames::kFlagOutputDir, "", "", "Competitor analysis workflow output directory");
  flags.DurationVar(&o->Timeout, flagnames::kFlagTimeout, "", kSupplierMetricsDefaultTimeout,
                    "Total domain metric fetch budget including finalization");
  registerOutputFlagsWithDefault(*cmd, "json");
  (void)describeInputFileFlag(*cmd, "selected-input", "JSON");
  attachStaticContract(cmd.get(), supplierMetricsContract);
  // The options are read when the command runs, after the flags have been parsed; copying their
  // values here would capture the defaults.
  cmd->Run = [o, loader](cobracmd::Command& c, const cobracmd::Args&) { return runFetchSupplierMetrics(c, loader, *o); };
  return cmd;
}

// Builds the same command with the loader that belongs to the workflow group's inputs.
std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchSupplierMetricsCommand(const WorkflowGroupInputs& inputs) {
  return newCompetitorAnalysisFetchSupplierMetricsCommandWithLoader(fetchCatalogLoaderFor(inputs));
}

}  // namespace sellbox::app::competitor
