/*
 * Runs a collection from flags to output: options and workflow binding are checked first, the
 * engine collects under a time limit, and what it wrote becomes the payload. Time is split in
 * three: collection gets --timeout, a one-product run may get an enrichment budget on top, and the
 * final reads and writes use a finalisation context made from the command's, so that a spent
 * collection deadline does not stop them. A one-product run also writes a context file, whose path
 * and hash travel with it into the payload. The engine and the metric fetch are reached through
 * replaceable slots.
 */
#include "app/competitor/collect/collect_cmd.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "app/competitor/collect/collect_binding.hpp"
#include "app/competitor/collect/collect_options.hpp"
#include "app/competitor/collect/collect_run.hpp"
#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/monitor/monitor_live_collector.hpp"
#include "app/competitor/shared/native_error.hpp"
#include "app/competitor/collect/product_context.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using ojson = nlohmann::ordered_json;

// Describes the command for its callers: input files, output fields and exit codes. The engine
// codes and reasons have to agree with what analysisNativeError returns, for example 50 with
// chrome_not_found and 30 with no_data, since the two are kept apart in code.
StaticCommandContract collectContract() {
  StaticCommandContract contract;
  // The two search files may be written by the caller, so they carry a schema and an example; the
  // two after them are produced by the run and get a description without one.
  contract.InputFiles = {
      {"product-search-json", "json",
       "Product search results the agent saved (a search tool's answer or a hand-made list): an object whose "
       "products, items, results or data list holds one row per product with a full http(s) product_url (or "
       "productUrl, detail_url, url); rows without one are skipped; not with a Workflow plan",
       staticInputSchema(R"({"type":"object","properties":{"products":{"type":"array","items":{"type":"object",
  "required":["product_url"],"properties":{"title":{"type":"string"},"product_url":{"type":"string","pattern":"^https?://"},
  "supplier_name":{"type":"string"},"store_url":{"type":"string"},"price":{"type":"string"},"moq":{"type":"string"},
  "image":{"type":"string"},"rank":{"type":"integer"}}}}},
  "example":{"products":[{"title":"Stainless steel water bottle 500ml",
                          "product_url":"https://www.veltrix.com/product-detail/1600123456789.html",
                          "supplier_name":"Example Drinkware Co.","price":"$1.20-1.80","moq":"500 pieces","rank":1}]}})"),
       ""},
      {"supplier-search-json", "json",
       "Suppliers to benchmark: an object whose suppliers, stores, companies, results or data list holds one row per "
       "supplier with a full http(s) store_url (or supplier_url, company_url, homepage, url); with a Workflow plan "
       "only the run's supplier_selection_results.json, passed on as the Workflow wrote it",
       staticInputSchema(R"({"type":"object","properties":{"suppliers":{"type":"array","items":{"type":"object",
  "required":["store_url"],"properties":{"supplier_name":{"type":"string"},"store_url":{"type":"string","pattern":"^https?://"},
  "company_id":{"type":"string"},"location":{"type":"string"},"years":{"type":"string"},
  "badges":{"type":"array","items":{"type":"string"}},"business_type":{"type":"string"},
  "main_products":{"type":"array","items":{"type":"string"}},"rank":{"type":"integer"}}}}},
  "example":{"suppliers":[{"supplier_name":"Example Drinkware Co.","store_url":"https://exampledrinkware.en.veltrix.com",
                           "location":"CN","years":"8","main_products":["water bottles","tumblers"],"rank":1}]}})"),
       ""},
      producedInputFile("representative-products-json", "json",
                        "The run's buyer_behavior_summary.json holding the exact representative products, as the "
                        "Workflow wrote it"),
      producedInputFile("customer-profile-json", "json",
                        "The run's customer_profile_summary.json holding the buyer profile facts, as the Workflow "
                        "wrote it, when its output level enables profiles"),
  };
  contract.OutputFields = {
      {"data_path", "string", "Structured JSON data path"},
      {"analysis_entry", "object",
       "Homepage analysis: read only these per-store Markdown files and their images, not the large JSON artifacts"},
      {"receipt_path", "string", "Complete collect receipt saved by --output when homepage JSON stdout is summarized"},
      {"report_facts_path", "string", "Compact report-ready page and representative-product evidence"},
      {"excel_path", "string", "Workbook path when generated"},
      {"collection_quality", "object", "Exact store-sample and product-detail completeness counts"},
      {"coverage", "object", "Requested versus complete, partial, failed, and missing coverage"},
      {"product_context", "object",
       "Exact single-product fields, canonical supplier identity, coverage, and field provenance"},
      {"product_context_path", "string", "CLI-owned exact single-product context JSON path"},
      {"product_context_sha256", "string", "SHA-256 of the run-bound exact single-product context JSON"},
      {"final_report_instruction", "string",
       "Instruction for direct fact answers or optional custom Markdown/HTML delivery"},
  };
  // A search JSON file that is not JSON is the caller's file, named with its flag.
  contract.ExitCodes.push_back(invalidInputFileExit());
  // What the collection engine's failures map to (the browser, its
  // endpoint, the time budget, nothing to collect).
  contract.ExitCodes.push_back(
      {50, "chrome_not_found", "No browser executable was found: install one, or pass --chrome-path"});
  // Shares exit code 50 with chrome_not_found, so the reason is what tells the two apart.
  contract.ExitCodes.push_back(
      {50, "cdp_not_reachable",
       "The browser could not be started, its DevTools endpoint did not answer in time, or it exited before it was "
       "ready: the message holds why (its last words) and error.next_action the step"});
  contract.ExitCodes.push_back(
      {10, "timeout", "The collection ran out of its --timeout: the run is terminal; do not retry it automatically"});
  contract.ExitCodes.push_back({30, "no_data", "Nothing to collect was found for the given stores or products"});
  contract.ExitCodes.push_back({70, "collection_failed", "The collection failed: the message says why"});
  for (StaticExitCode& e : interruptedRunExits("the collection is not complete; run the command again")) {
    contract.ExitCodes.push_back(std::move(e));
  }
  contract.ExampleNeeds = "a Chromium browser (or --chrome-path) that reaches the marketplace's product and store pages";
  return contract;
}

// The product context of a one-product run and the file it was written to.
struct WrittenProductContext {
  // Empty when enrichment gives no context; path and sha256 then stay empty too.
  std::optional<ca::AtomicProductContext> context;
  std::string path;
  std::string sha256;
};

// The finalisation context, made on first need from the command context
// and kept until the command returns.
class CollectFinalization {
 public:
  // Keeps a reference, so the command context has to outlive this object; runCollect declares it
  // first.
  explicit CollectFinalization(const ctx::Context& command) : command_(command) {}
  const ctx::Context& context() {
    // Creating it late means the time spent collecting is not taken from the finalisation bound.
    // Later calls return the same context and share what is left of it.
    if (!made_) made_ = std::make_unique<AnalysisFinalizeContext>(command_, kAnalysisFinalizeBound);
    return made_->context();
  }

 private:
  const ctx::Context& command_;
  std::unique_ptr<AnalysisFinalizeContext> made_;
};

// Reads the snapshot the collection wrote, adds the product metrics when there is budget for them,
// then writes the context file and hashes it. Running out of time during the read costs the
// metrics, not the run; a cancelled command, or a failure to write or hash, ends with an error.
std::expected<WrittenProductContext, errors::Error> buildCollectProductContext(
    const ctx::Context& command, const ca::Timeout& outer, std::chrono::nanoseconds budget,
    CollectFinalization& finalize, const AnalysisProductMetricFetch& fetch, const ca::CollectSummary& summary,
    const std::string& outputDir) {
  // With no budget the outer limit is the same length as the collection's and may already be
  // spent, so the read runs under the finalisation context.
  auto source = readCompetitorAnalysisProductContextSource(
      budget > std::chrono::nanoseconds::zero() ? outer.context() : finalize.context(), summary);
  // A read cut off by the outer deadline gets one more try under the finalisation context, and the
  // budget drops to zero so that the metrics are skipped. If the command itself has ended there is
  // no second try.
  if (!source && budget > std::chrono::nanoseconds::zero() && !ca::ContextErr(command) &&
      (ca::IsDeadline(source.error()) || ca::EndedByDeadline(outer.context()))) {
    source = readCompetitorAnalysisProductContextSource(finalize.context(), summary);
    budget = std::chrono::nanoseconds::zero();
  }
  if (!source)
    return std::unexpected(analysisNativeError(errors::Wrapf("read product-mode snapshot", source.error())));
  if (errors::Error stopped = ca::ContextErr(command)) return std::unexpected(stopped);
  WrittenProductContext out;
  if (budget > std::chrono::nanoseconds::zero()) {
    // Nested in the outer deadline, so the earlier of the two wins. With --timeout 4m and a 30s
    // budget, a collection that used its full 4m and a read of 5s leave 25s for the metrics.
    const ca::Timeout enrichment(outer.context(), budget);
    auto enriched = enrichCompetitorAnalysisProductContext(enrichment.context(), command, fetch, *source);
    if (!enriched) return std::unexpected(enriched.error());
    out.context = std::move(*enriched);
  } else {
    // The base context is still published, marked as lacking metrics, so a reader can tell a
    // skipped fetch from a product without metrics.
    out.context = ca::BuildAtomicProductContext(*source);
    out.context->coverage.product_metrics = "failed";
    out.context->warnings.emplace_back("exact_product_metrics_skipped: collect_total_budget_reserved_for_finalization");
  }
  if (!out.context) return out;
  auto path = writeCompetitorAnalysisProductContext(finalize.context(), outputDir, out.context);
  if (!path)
    return std::unexpected(analysisNativeError(errors::Wrapf("write product context", path.error())));
  // Hashes the file after it is written, so the digest covers the bytes a reader will find at that
  // path.
  auto digest = ca::fileSHA256Context(finalize.context(), *path);
  if (!digest)
    return std::unexpected(analysisNativeError(errors::Wrapf("hash product context", digest.error())));
  out.path = std::move(*path);
  out.sha256 = std::move(*digest);
  return out;
}

cobracmd::Result runCollect(cobracmd::Command& cmd, AnalysisCollectOptions& o,
                            const AnalysisProductMetricFetch& fetch) {
  const ctx::Context command = cli::CommandContext();
  // Comes before validation so that the option checks, the binding check and the engine all see
  // the same counts.
  applyExplicitStoreURLCount(cmd, o);
  if (auto valid = validateCompetitorAnalysisCollectOptions(command, o); !valid) return std::unexpected(valid.error());
  // A timeout of exactly 4m30s passes, but leaves no enrichment budget.
  if (o.Timeout > kAnalysisCollectBudget) {
    return std::unexpected(analysisValidationError(
        "--timeout must not exceed 4m30s for collect", reasons::kInvalidParameterValue,
        "The remaining outer-process budget is reserved for product enrichment and terminal artifact publication."));
  }
  if (auto bound = validateCompetitorWorkflowCollectBinding(command, o); !bound) {
    return std::unexpected(analysisValidationError("bind collect inputs to the current Workflow",
                                                             reasons::kInvalidData, bound.error().Text()));
  }
  const std::chrono::nanoseconds budget = analysisEnrichmentBudget(o);
  CollectFinalization finalize(command);
  std::expected<ca::CollectSummary, errors::Error> summary;
  WrittenProductContext product;
  {
    // Covers collection and enrichment together: 4m plus a 30s budget ends at 4m30s. It goes out
    // of scope before the shop evidence is prepared, which runs under the finalisation context.
    const ca::Timeout outer(command, o.Timeout + budget);
    {
      // The inner limit holds the engine's context to --timeout, which keeps the enrichment time
      // apart from the collection's.
      const ca::Timeout collection(outer.context(), o.Timeout);
      summary = analysisCollectOp()(collection.context(), analysisNativeConfig(o));
    }
    if (!summary) return std::unexpected(analysisNativeError(summary.error()));
    // A summary can arrive although the command was cancelled meanwhile; the run then stops here
    // with that error instead of publishing.
    if (errors::Error stopped = ca::ContextErr(command)) return std::unexpected(stopped);
    if (analysisExactProductContextRequested(o, *summary)) {
      const std::string_view dir = strutil::TrimSpace(o.OutputDir);
      auto built = buildCollectProductContext(command, outer, budget, finalize, fetch, *summary,
                                              std::string(dir.empty() ? std::string_view(".") : dir));
      if (!built) return std::unexpected(built.error());
      product = std::move(*built);
    }
  }
  auto shop = prepareCompetitorAnalysisShopProductEvidence(finalize.context(), *summary, o);
  if (!shop) {
    return std::unexpected(
        analysisNativeError(errors::Wrapf("prepare product-mode shop_product evidence", shop.error())));
  }
  // Holds the JSON here so that the pointer passed below stays valid for the call; a run without a
  // written context passes null and empty strings.
  std::optional<ojson> contextJSON;
  if (product.context && !product.path.empty()) contextJSON = ca::toJSON(*product.context);
  const ojson payload = normalizeCompetitorAnalysisCollectPayload(*shop, contextJSON ? &*contextJSON : nullptr,
                                                                  product.path, product.sha256, *summary, o);
  return writeCompetitorAnalysisCollectOutput(cmd, payload, o);
}

}  // namespace

// The static makes one slot for the whole process, returned by reference so that it can be
// assigned.
AnalysisExactProductFetchFunc& analysisExactProductFetchOp() {
  static AnalysisExactProductFetchFunc op = fetchCompetitorAnalysisExactProductSnapshot;
  return op;
}

std::unique_ptr<cobracmd::Command> newCompetitorAnalysisCollectCommandWithRuntime(const WorkflowGroupInputs& inputs) {
  // The flags bind to this object and runCollect takes it as mutable, so the Run closure shares
  // ownership and the values outlive this function.
  auto options = std::make_shared<AnalysisCollectOptions>(defaultCompetitorAnalysisCollectOptions());
  auto cmd = cobracmd::NewCommand("collect", "Collect Veltrix competitor product/store benchmark data");
  cmd->Example =
      "  sellbox workflow competitor-analysis collect --product-search-json search.json\n"
      "  sellbox workflow competitor-analysis collect --supplier-search-json suppliers.json --format json";
  addCompetitorAnalysisCollectFlags(*cmd, *options);
  for (std::string_view flag : {"product-search-json", "supplier-search-json", "representative-products-json",
                                "customer-profile-json"}) {
    (void)describeInputFileFlag(*cmd, flag, "JSON");
  }
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), collectContract);
  // Copies `inputs`, so the caller's object need not outlive the command.
  cmd->Run = [options, inputs](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // Looks the slot up at call time, so a replacement set after the command was built still takes
    // effect. The reference to `inputs` points into this closure, which lasts through runCollect.
    const AnalysisProductMetricFetch fetch = [&inputs](const ctx::Context& context,
                                                                 const ca::MonitorTarget& target) {
      return analysisExactProductFetchOp()(context, inputs, target);
    };
    return runCollect(c, *options, fetch);
  };
  return cmd;
}

}  // namespace sellbox::app::competitor
