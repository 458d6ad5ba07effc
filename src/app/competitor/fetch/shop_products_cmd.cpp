/*
 * Collects one ranked product sample per store and turns the answers into a status file, a summary
 * and a receipt. A run checks its options, plans and freezes the requests, then either reuses
 * earlier output or sends the batch, and publishes the three results together at the end. The
 * batch keeps its requests, paths, invocations and results in parallel vectors, so one index means
 * the same store in all of them. A store whose call fails becomes a failed row and the run goes
 * on, while a fault in planning, adapting or publishing ends it.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>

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
#include "competitoranalysis/evidence/shop_product_summary.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kShopFetchTool = "ulvo.advisor.data-compass-shop-product";
// Goes to both the readiness step and the publish step, so one constant keeps the two on the same
// transaction name.
constexpr std::string_view kShopFetchTransaction = "shop-products";

StaticCommandContract shopFetchContract() {
  StaticCommandContract contract;
  contract.Idempotent = true;
  // --own-store-url is optional. The run repeats the check on these three flags because a flag can
  // be given and still hold only blanks.
  contract.RequiredFlags = {{"supplier-input", true}, {"stat-date", true}, {"output-dir", true}};
  contract.OutputFields = {
      {"delivery_status", "string", "complete or partial"},
      {"store_count", "integer", "Competitor and own stores processed"},
      {"request_count", "integer", "One unfiltered ranked Top20 request per store"},
      {"status_counts", "object", "Per-store evidence status counts"},
      {"shop_product_status_path", "string", "Generated evidence status path"},
      {"buyer_behavior_summary_path", "string", "Generated deterministic aggregate path"},
      {"receipt_path", "string", "Per-request audit receipt path"},
      {"warnings", "array", "Summary warnings"},
  };
  return contract;
}

cobracmd::Result runFetchShopProducts(cobracmd::Command& cmd, const FetchCatalogLoader& loader,
                                      const AnalysisFetchShopOptions& o) {
  const std::string_view statDate = strutil::TrimSpace(o.StatDate);
  // Values are trimmed first, so a --stat-date of two spaces counts as missing and is refused
  // before any planning starts.
  if (strutil::TrimSpace(o.SupplierInput).empty() || statDate.empty() || strutil::TrimSpace(o.OutputDir).empty()) {
    return std::unexpected(analysisValidationError(
        "--supplier-input, --stat-date, and --output-dir are required", reasons::kMissingRequiredParameter));
  }
  auto start = startCompetitorStoreFetch(
      "shop-product", o.SupplierInput, o.OwnStoreURL, o.OutputDir, o.Timeout,
      [statDate](const ca::WorkflowPlan& plan) -> std::expected<void, errors::Error> {
        // Compares trimmed text, not resolved dates: "latest" matches only a plan that also says
        // "latest", even if the plan's explicit day is the one it would resolve to.
        if (statDate != strutil::TrimSpace(plan.Parameters.StatDate)) {
          return std::unexpected(analysisValidationError("--stat-date must equal the current Workflow plan",
                                                                   reasons::kInvalidParameterValue));
        }
        return {};
      });
  if (!start) return std::unexpected(start.error());
  // This and outputDir are references into start, which therefore has to stay alive and unmoved
  // until the function returns.
  const ctx::Context& command = start->Command;
  const std::string& outputDir = start->OutputDir;
  const bool includeBoundOwnStore = start->IncludeBoundOwnStore;
  auto plan =
      ca::PlanShopProductFetchWithBoundOwnStore(command, start->Input, o.OwnStoreURL, statDate, includeBoundOwnStore);
  if (!plan) return std::unexpected(analysisValidationError(plan.error().Text(), reasons::kInvalidData));
  // The frozen plan is what the reuse check compares against and what the receipt records, so
  // later steps read frozen->Plan and not a fresh rendering.
  auto frozen = freezeCompetitorStoreFetch(*start, "shop-product", ca::toJSON(*plan));
  if (!frozen) return std::unexpected(frozen.error());
  FetchBinding& fetchBinding = frozen->Binding;
  std::string blockedReason;
  // Two outcomes differ here: an error ends the run, while a non-empty reason lets it continue
  // with only the bound own store held back. This comes before the reuse check and the publish
  // step because both receive the same fetchBinding.
  if (includeBoundOwnStore) {
    auto blocked = bindCompetitorBoundOwnStoreFromReceipt(
        command, outputDir, fetchBinding, "supplier_metrics_fetch_receipt.json", "supplier-metrics collection");
    if (!blocked) {
      return std::unexpected(analysisValidationError("bind current store for shop-product fetch",
                                                               reasons::kInvalidData, blocked.error().Text()));
    }
    blockedReason = *blocked;
  }

  const StoreFetchPaths paths{analysisAbs(outputDir + "/shop_product_requests.json"),
                                        analysisAbs(outputDir + "/buyer_behavior_summary.json"),
                                        analysisAbs(outputDir + "/shop_product_fetch_receipt.json")};
  // Lists the files this run may write: three fixed ones plus a request and a response per planned
  // request. With 3 requests that makes 3 + 2 * 3 = 9 targets.
  std::vector<std::string> targets = {paths.Status, paths.Summary, paths.Receipt};
  for (const ca::ShopProductFetchSpec& spec : plan->requests) {
    targets.push_back(outputDir + "/" + spec.request_file);
    targets.push_back(outputDir + "/" + spec.response_file);
  }

  // The callbacks capture locals by reference, so this object must not outlive the function.
  const StoreFetchReuse reuse = {
      "shop_product",
      [&] {
        return existingShopProductFetchPayload(paths.Status, paths.Summary, paths.Receipt, fetchBinding, frozen->Plan);
      },
      [&] { return shopProductFetchCheckpointHasFailedRows(paths.Status); },
  };
  // Stays empty for a plan without requests, since front() on an empty vector is undefined.
  std::optional<ojson> firstParams;
  if (!plan->requests.empty()) firstParams = ojson(plan->requests.front().params);
  auto ready = readyCompetitorStoreFetch(cmd, *start, loader, "shop-product", kShopFetchTransaction, kShopFetchTool,
                                         fetchBinding, paths, targets, reuse, firstParams);
  if (!ready) return std::unexpected(ready.error());
  // The reuse path has already printed its envelope; going on would fetch again and print a second
  // one.
  if (ready->Reuse.printed) return {};
  const ResolvedFetchTool& tool = ready->Tool;

  std::expected<ShopProductFetchBatch, errors::Error> batch;
  {
    // The budget covers the requests alone. The block ends this timeout before the results are
    // saved, and batch is declared outside so that it survives.
    ca::Timeout requests(command, start->Budget);
    batch = runCompetitorShopProductFetchBatch(requests.context(), *ready->Loaded.Runner, tool.Path, outputDir,
                                               plan->requests, blockedReason, tool);
  }
  // Only a fault of the whole batch lands here; the failure of a single call is kept in its own
  // invocation.
  if (!batch) {
    return std::unexpected(
        analysisValidationError("recover shop_product requests", reasons::kInvalidData, batch.error().Text()));
  }
  // Stops before the request directory is created, so a run with no answers publishes no status,
  // summary or receipt.
  if (!fetchInvocationsAnswered(batch->Invocations)) {
    return std::unexpected(fetchNothingAnswered("shop_product", batch->Invocations));
  }

  // Saving gets its own time limit on a detached context, so requests that used up their budget do
  // not take the time needed to keep their answers.
  ca::Timeout finalize(ca::Detached(command), kFetchFinalizeReserve);
  const ctx::Context& fctx = finalize.context();
  if (auto ok = createCompetitorFetchRequestDir(outputDir); !ok) {
    return std::unexpected(analysisInternalError("create shop_product request directory",
                                                           reasons::kWriteOutputFailed, ok.error()));
  }
  for (std::size_t i = 0; i < batch->Executed.size(); ++i) {
    // Writes the adapted parameters, the form handed to the tool, not those of the plan. A failure
    // here ends the run, unlike a failed response write below.
    if (auto ok = writeCompetitorFetchJSONRecoverable(fctx, batch->RequestPaths[i], ojson(batch->Executed[i].params));
        !ok) {
      return std::unexpected(
          analysisInternalError("write shop_product request", reasons::kWriteOutputFailed, ok.error()));
    }
    const FetchInvocationResult& inv = batch->Invocations[i];
    // A raw answer is kept only if the call returned and its result was accepted. If saving fails,
    // the row is turned into a failure so the status cannot claim a response that is not on disk:
    // with three stores and a failed second write, Results[1] fails and the other two stand.
    if (!inv.Err && batch->Results[i].Success) {
      if (auto ok = writeCompetitorFetchRawRecoverable(fctx, batch->ResponsePaths[i], inv.Raw); !ok) {
        batch->Results[i].Success = false;
        batch->Results[i].Error = ok.error().Text();
      }
    }
  }
  // Must follow the loop above, which may still change Success and Error.
  auto evidence = ca::BuildShopProductEvidence(*plan, batch->Results);
  if (!evidence)
    return std::unexpected(
        analysisInternalError("build shop_product status", reasons::kCollectionFailed, evidence.error()));
  const ojson status = ca::toJSON(evidence->first);
  auto summary = summarizeStagedCompetitorStoreFetch(fctx, outputDir, "shop-product", "shop_product", status,
                                                     ca::SummarizeShopProductEvidence);
  if (!summary) return std::unexpected(summary.error());
  // Set before the summary is serialized for publishing, so that it names the final status path.
  summary->status_path = paths.Status;

  ShopProductFetchReceipt receipt;
  receipt.CommandPath = tool.Path;
  receipt.Plan = frozen->Plan;
  // Copied, not moved, because the payload below still needs the size of batch->Executed.
  receipt.ExecutedRequests = batch->Executed;
  receipt.Results = batch->Results;
  if (auto ok = publishCompetitorStoreFetchWithReceipt(fctx, "shop_product", outputDir, kShopFetchTransaction,
                                                       fetchBinding, ready->Reuse.replaceExisting, paths, status,
                                                       ca::toJSON(*summary), batch->RequestPaths, std::move(receipt));
      !ok) {
    return std::unexpected(ok.error());
  }
  // Built after publishing, so success is reported only once the files it names are in place.
  const ojson payload = shopProductFetchPayload(evidence->second, plan->stores.size(), batch->Executed.size(), paths,
                                                summary->warnings);
  return writeSuccessEnvelopeJSONWithMeta(&cmd, payload, nullptr);
}

}  // namespace

std::expected<ShopProductFetchBatch, errors::Error> runCompetitorShopProductFetchBatch(
    const ctx::Context& context, executor::Runner& runner, const std::string& commandPath,
    const std::string& outputDir, const std::vector<ca::ShopProductFetchSpec>& requests,
    const std::string& blockedReason, const ResolvedFetchTool& tool) {
  ShopProductFetchBatch batch;
  // Works on a copy, so adapting the parameters leaves the caller's planned requests as they were.
  batch.Executed = requests;
  std::vector<ojson> params;
  std::vector<FetchResponseCheck> checks;
  std::vector<bool> unsent;
  for (ca::ShopProductFetchSpec& spec : batch.Executed) {
    auto adapted = adaptCompetitorFetchParams(commandPath, ojson(spec.params), tool.Tool);
    // All requests are adapted before the first is sent, so one that cannot be adapted ends the
    // batch with no call made.
    if (!adapted) return std::unexpected(adapted.error());
    spec.params = ca::Value(*adapted);
    batch.RequestPaths.push_back(outputDir + "/" + spec.request_file);
    batch.ResponsePaths.push_back(outputDir + "/" + spec.response_file);
    params.push_back(std::move(*adapted));
    // The check holds its own copies of the store's identity, and refuses a response that does not
    // pass inspection for that domain and id.
    checks.push_back([domain = spec.domain, domainID = spec.domain_id](std::string_view raw)
                         -> std::expected<void, errors::Error> {
      auto inspected = ca::InspectShopProductResponse(raw, domain, domainID);
      if (!inspected) return std::unexpected(inspected.error());
      return {};
    });
    // With an empty reason every entry is false and all requests go out; otherwise just the bound
    // own store is marked. It keeps its slot, so the indexes still line up.
    unsent.push_back(!blockedReason.empty() && appBoundOwnStore(spec.role, spec.object_key, spec.identity_mode));
  }
  auto ran = runCompetitorFetchInvocationsRecoverableExcept(context, runner, batch.RequestPaths, batch.ResponsePaths,
                                                            params, tool, checks, unsent, blockedReason);
  if (!ran) return std::unexpected(ran.error());
  batch.Invocations = std::move(*ran);
  for (std::size_t i = 0; i < batch.Executed.size(); ++i) {
    const FetchInvocationResult& inv = batch.Invocations[i];
    std::optional<std::string> err;
    // Left unset for a call without an error, which keeps "no error" distinct from an empty error
    // text.
    if (inv.Err) err = inv.Err.Text();
    batch.Results.push_back(shopProductFetchResultFor(batch.Executed[i], {inv.Raw, inv.Attempts, err}));
  }
  return batch;
}

std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchShopProductsCommandWithLoader(FetchCatalogLoader loader) {
  // The flags write through raw pointers into this object, and the run callback's shared_ptr keeps
  // it alive after this function returns.
  auto o = std::make_shared<AnalysisFetchShopOptions>();
  auto cmd = newCompetitorStoreFetchCommand(
      "fetch-shop-products", "Fetch deterministic unfiltered Top20 shop_product samples",
      {&o->SupplierInput, &o->OwnStoreURL, &o->OutputDir, &o->Timeout},
      [o](cobracmd::FlagSet& flags) {
        flags.StringVar(&o->StatDate, flagnames::kFlagStatDate, "", "",
                        "Shop-product date: explicit yyyy-MM-dd; legacy latest resolves locally to Asia/Shanghai T-2");
      },
      shopFetchContract, [o, loader](cobracmd::Command& c) { return runFetchShopProducts(c, loader, *o); });
  (void)describeInputFileFlag(*cmd, "supplier-input", "JSON");
  return cmd;
}

std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchShopProductsCommand(const WorkflowGroupInputs& inputs) {
  return newCompetitorAnalysisFetchShopProductsCommandWithLoader(fetchCatalogLoaderFor(inputs));
}

}  // namespace sellbox::app::competitor
