/*
 * Runs the command that collects customer profiles for competitor stores and, when asked, the
 * seller's own. Control goes through plan, freeze, bind, reuse check, send and publish, and an
 * error at one step ends the command there. The planned requests, their paths, the invocations and
 * the results are parallel lists joined by index, so their order must not change between steps.
 * Sending and publishing run under separate time limits, and the success envelope is written only
 * after publishing succeeds.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/fetch/bound_store.hpp"
#include "app/competitor/fetch/fetch_frame.hpp"
#include "app/competitor/fetch/fetch_reuse.hpp"
#include "app/competitor/fetch/fetch_transaction.hpp"
#include "app/competitor/fetch/store_fetch_cmds.hpp"
#include "app/competitor/fetch/store_fetch_publish.hpp"
#include "app/competitor/fetch/store_fetch_records.hpp"
#include "app/competitor/fetch/store_fetch_steps.hpp"
#include "app/competitor/shared/flags.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/frame/annotations.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "catalogrun/exact_source.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "competitoranalysis/evidence/customer_profile.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kProfileFetchTool = "ulvo.advisor.data-compass-shop-customer-profile";
constexpr std::string_view kProfileFetchTransaction = "customer-profiles";

StaticCommandContract profileFetchContract() {
  StaticCommandContract contract;
  contract.Idempotent = true;
  contract.RequiredFlags = {{"supplier-input", true}, {"output-dir", true}};
  contract.OutputFields = {
      {"delivery_status", "string", "complete or partial"},
      {"store_count", "integer", "Competitor and optional own stores processed"},
      {"request_count", "integer", "Four profile dimensions per store"},
      {"status_counts", "object", "Per-dimension evidence status counts"},
      {"customer_profile_status_path", "string", "Generated customer profile evidence path"},
      {"customer_profile_summary_path", "string", "Generated report-ready customer profile summary"},
      {"receipt_path", "string", "Per-request audit receipt path"},
      {"warnings", "array", "Profile data warnings"},
  };
  return contract;
}

cobracmd::Result runFetchCustomerProfiles(cobracmd::Command& cmd, const FetchCatalogLoader& loader,
                                          const AnalysisFetchCustomerProfileOptions& o) {
  // Values of spaces alone count as missing.
  if (strutil::TrimSpace(o.SupplierInput).empty() || strutil::TrimSpace(o.OutputDir).empty()) {
    return std::unexpected(analysisValidationError("--supplier-input and --output-dir are required",
                                                             reasons::kMissingRequiredParameter));
  }
  auto start = startCompetitorStoreFetch("customer-profile", o.SupplierInput, o.OwnStoreURL, o.OutputDir, o.Timeout);
  if (!start) return std::unexpected(start.error());
  // These are references into start, which therefore has to stay alive and in place until the
  // function returns.
  const ctx::Context& command = start->Command;
  const std::string& outputDir = start->OutputDir;
  const bool includeBoundOwnStore = start->IncludeBoundOwnStore;
  auto plan = ca::PlanCustomerProfileFetchWithBoundOwnStore(command, start->Input, o.OwnStoreURL, includeBoundOwnStore);
  if (!plan) return std::unexpected(analysisValidationError(plan.error().Text(), reasons::kInvalidData));
  auto frozen = freezeCompetitorStoreFetch(*start, "customer-profile", ca::toJSON(*plan));
  if (!frozen) return std::unexpected(frozen.error());
  // Also a reference, so the store identity bound below lands in frozen->Binding itself. The reuse
  // check and the receipt must see that identity, which is why binding comes before both.
  FetchBinding& fetchBinding = frozen->Binding;
  std::string blockedReason;
  if (includeBoundOwnStore) {
    // The last argument makes the shop-product receipt in the same output directory the source of
    // the store identity. That collection has to come first: an unreadable receipt, or a store
    // changed since, stops the command, while a store that merely cannot be identified comes back
    // as a status text.
    auto blocked = bindCompetitorBoundOwnStore(command, outputDir, fetchBinding, true);
    if (!blocked) {
      return std::unexpected(analysisValidationError("bind current store for customer-profile fetch",
                                                               reasons::kInvalidData, blocked.error().Text()));
    }
    blockedReason = *blocked;
  }

  const StoreFetchPaths paths{analysisAbs(outputDir + "/customer_profile_requests.json"),
                                        analysisAbs(outputDir + "/customer_profile_summary.json"),
                                        analysisAbs(outputDir + "/customer_profile_fetch_receipt.json")};
  // Lists the files this fetch may write: three fixed ones plus a request and a response for each
  // planned request. A plan of 4 requests gives 3 + 2 * 4 = 11 targets.
  std::vector<std::string> targets = {paths.Status, paths.Summary, paths.Receipt};
  std::vector<std::string> requestPaths, responsePaths;
  for (const ca::CustomerProfileFetchSpec& spec : plan->requests) {
    requestPaths.push_back(outputDir + "/" + spec.request_file);
    responsePaths.push_back(outputDir + "/" + spec.response_file);
    targets.push_back(requestPaths.back());
    targets.push_back(responsePaths.back());
  }

  // Both callbacks capture locals by reference, so they are valid only during this call.
  const StoreFetchReuse reuse = {
      "customer profile",
      [&] {
        return existingCustomerProfileFetchPayload(paths.Status, paths.Summary, paths.Receipt, fetchBinding,
                                                   frozen->Plan);
      },
      [&] { return customerProfileFetchCheckpointHasFailedRows(paths.Status); },
  };
  // Stays empty for a plan without requests, where front() would be undefined.
  std::optional<ojson> firstParams;
  if (!plan->requests.empty()) firstParams = plan->requests.front().params;
  auto ready = readyCompetitorStoreFetch(cmd, *start, loader, "customer-profile", kProfileFetchTransaction,
                                         kProfileFetchTool, fetchBinding, paths, targets, reuse, firstParams);
  if (!ready) return std::unexpected(ready.error());
  // The earlier result has already been printed, so the command succeeds here without sending
  // requests or printing a second envelope.
  if (ready->Reuse.printed) return {};
  const ResolvedFetchTool& tool = ready->Tool;

  // The working plan carries the parameters as sent; the frozen copy keeps
  // them as planned.
  std::vector<ca::CustomerProfileFetchSpec> executed = plan->requests;
  // Adapts the whole list before the sending step, so one set of parameters the tool's schema
  // rejects ends the command before any profile request goes out.
  for (ca::CustomerProfileFetchSpec& spec : executed) {
    auto adapted = adaptCompetitorFetchParams(tool.Path, spec.params, tool.Tool);
    if (!adapted) return std::unexpected(adapted.error());
    spec.params = std::move(*adapted);
  }

  std::vector<FetchInvocationResult> invocations;
  {
    // The three lists follow the order of executed, one entry for each request, because the runner
    // matches them by position.
    std::vector<ojson> params;
    std::vector<FetchResponseCheck> checks;
    std::vector<bool> unsent;
    for (const ca::CustomerProfileFetchSpec& spec : executed) {
      params.push_back(spec.params);
      // Each answer is inspected for its own dimension, held by value because the check outlives
      // this loop's spec. An error marks the answer as unreadable, not the command as failed.
      checks.push_back([dimension = spec.dimension](std::string_view raw) -> std::expected<void, errors::Error> {
        auto items = ca::InspectCustomerProfileResponse(raw, dimension);
        if (!items) return std::unexpected(items.error());
        return {};
      });
      // Only requests for the seller's own store are held back, and only when binding gave a
      // reason. Competitor requests in the same plan still go out.
      unsent.push_back(!blockedReason.empty() && appBoundOwnStore(spec.role, spec.object_key, spec.identity_mode));
    }
    ca::Timeout requests(command, start->Budget);
    auto ran = runCompetitorFetchInvocationsRecoverableExcept(requests.context(), *ready->Loaded.Runner, requestPaths,
                                                              responsePaths, params, tool, checks, unsent,
                                                              blockedReason);
    // This is a failure of the batch as a whole. A single request that failed arrives in its
    // invocation's Err and becomes a row of the evidence below.
    if (!ran) {
      return std::unexpected(
          analysisValidationError("recover customer profile requests", reasons::kInvalidData, ran.error().Text()));
    }
    invocations = std::move(*ran);
  }
  // A fetch in which nothing answered is a failure, not a partial result:
  // publishing an all-failed status would report success to the caller.
  if (!fetchInvocationsAnswered(invocations)) {
    return std::unexpected(fetchNothingAnswered("customer profile", invocations));
  }

  // Publishing gets a limit of its own on a detached context, so that answers already received can
  // still be written once the request budget is spent. fetchRequestBudget subtracts the same
  // reserve from the timeout.
  ca::Timeout finalize(ca::Detached(command), kFetchFinalizeReserve);
  const ctx::Context& fctx = finalize.context();
  // The target preflight leaves this directory to be made at writing time, so it has to exist
  // before the writes below.
  if (auto ok = createCompetitorFetchRequestDir(outputDir); !ok) {
    return std::unexpected(analysisInternalError("create customer profile request directory",
                                                           reasons::kWriteOutputFailed, ok.error()));
  }
  // Writes the parameters as adapted for the tool, for failed and held-back requests too, so each
  // row has its request file.
  for (std::size_t i = 0; i < executed.size(); ++i) {
    if (auto ok = writeCompetitorFetchJSONRecoverable(fctx, requestPaths[i], executed[i].params); !ok) {
      return std::unexpected(
          analysisInternalError("write customer profile request", reasons::kWriteOutputFailed, ok.error()));
    }
  }
  std::vector<ca::CustomerProfileFetchResult> results;
  for (std::size_t i = 0; i < executed.size(); ++i) {
    const FetchInvocationResult& inv = invocations[i];
    std::optional<std::string> err;
    if (inv.Err) err = inv.Err.Text();
    const std::string& responsePath = responsePaths[i];
    // The callback stores the raw answer and hands a write error back as text; nullopt means it
    // was written. The row's result can then carry the problem without this loop stopping.
    results.push_back(customerProfileFetchResultFor(
        executed[i], {inv.Raw, inv.Attempts, err}, [&](std::string_view raw) -> std::optional<std::string> {
          if (auto ok = writeCompetitorFetchRawRecoverable(fctx, responsePath, raw); !ok) return ok.error().Text();
          return std::nullopt;
        }));
  }
  // Takes the planned requests, not the adapted ones, with results in the same order. Reordering
  // either list would attach answers to the wrong store or dimension.
  auto evidence = ca::BuildCustomerProfileEvidence(plan->schema_version, plan->window, plan->terminal_type,
                                                   plan->stores, plan->requests, results);
  if (!evidence) {
    return std::unexpected(
        analysisInternalError("build customer profile status", reasons::kCollectionFailed, evidence.error()));
  }
  const ojson status = ca::toJSON(evidence->first);
  auto summary = summarizeStagedCompetitorStoreFetch(fctx, outputDir, "customer-profile", "customer profile", status,
                                                     ca::SummarizeCustomerProfileEvidence);
  if (!summary) return std::unexpected(summary.error());
  // Has to be set before the summary is turned into JSON for publishing, so that the file names
  // the final status path.
  summary->status_path = paths.Status;

  CustomerProfileFetchReceipt receipt;
  receipt.CommandPath = tool.Path;
  // The receipt keeps the plan as frozen, which is also what the reuse check compares on a later
  // run. Storing the adapted parameters here would break that match.
  receipt.Plan = frozen->Plan;
  // Moved only now because the evidence above still reads the results; they are empty or
  // unspecified afterwards.
  receipt.Results = std::move(results);
  // Passes on the reuse check's decision whether existing files may be replaced. An error returns
  // before the success envelope, so the caller is not told of files that were not published.
  if (auto ok = publishCompetitorStoreFetchWithReceipt(fctx, "customer profile", outputDir, kProfileFetchTransaction,
                                                       fetchBinding, ready->Reuse.replaceExisting, paths, status,
                                                       ca::toJSON(*summary), requestPaths, std::move(receipt));
      !ok) {
    return std::unexpected(ok.error());
  }
  const ojson payload = customerProfileFetchPayload(evidence->second, plan->stores.size(), plan->requests.size(),
                                                    paths, summary->warnings);
  return writeSuccessEnvelopeJSONWithMeta(&cmd, payload, nullptr);
}

}  // namespace

// The flags write through raw pointers into the shared options, and the run callback's copy of the
// shared pointer keeps them alive after this function returns. Dropping that capture would leave
// the flags pointing at freed memory.
std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchCustomerProfilesCommandWithLoader(FetchCatalogLoader loader) {
  auto o = std::make_shared<AnalysisFetchCustomerProfileOptions>();
  auto cmd = newCompetitorStoreFetchCommand(
      "fetch-customer-profiles", "Fetch deterministic 30-day customer profiles for competitor stores",
      {&o->SupplierInput, &o->OwnStoreURL, &o->OutputDir, &o->Timeout}, {}, profileFetchContract,
      [o, loader](cobracmd::Command& c) { return runFetchCustomerProfiles(c, loader, *o); });
  (void)describeInputFileFlag(*cmd, "supplier-input", "JSON");
  return cmd;
}

// Differs from the function above only in taking its catalog loader from the workflow inputs;
// flags, contract and run callback are the same.
std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchCustomerProfilesCommand(const WorkflowGroupInputs& inputs) {
  return newCompetitorAnalysisFetchCustomerProfilesCommandWithLoader(fetchCatalogLoaderFor(inputs));
}

}  // namespace sellbox::app::competitor
