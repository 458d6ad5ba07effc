// `sellbox workflow analysis-brief export-detail`: one complete, paginated
// detail dataset into a single file and a compact receipt. Flags and the
// output path are checked before any remote call; nothing is written unless
// completeness was proven.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "app/analysisbrief/commands.hpp"
#include "app/analysisbrief/export/detail_export.hpp"
#include "app/analysisbrief/export/detail_output.hpp"
#include "app/analysisbrief/flags.hpp"
#include "app/analysisbrief/reasons.hpp"
#include "storedata/executor.hpp"
#include "app/analysisbrief/export/trade_export.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "cache/store.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "executor/runner.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::analysisbrief {
namespace {

// Builds every flag refusal that names a bad value. An empty hint is left out rather than
// attached, so callers without advice pass the message alone.
errors::Error abxcmdInvalid(std::string message, std::string hint = {}) {
  errors::Options opts{errors::WithReason(reasons::kInvalidParameterValue)};
  if (!hint.empty()) opts.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), opts);
}

// Steps 1-4 of the run: flag checks only, no file system and no network.
errors::Error abxcmdValidate(DetailExportOptions& o) {
  // The options come in by reference and the trimmed text is written back, because later steps
  // compare it exactly: " all " has to become "all" before it can select a trade scope.
  o.TradeStatus = std::string(strutil::TrimSpace(o.TradeStatus));
  // A padded type would otherwise pass the type test but name a wrong
  // default file, sheet and receipt; the bare name is what callers mean.
  o.Type = std::string(strutil::TrimSpace(o.Type));
  // Tested before the missing-type check, so a status given without a type is reported as a wrong
  // combination. An empty status passes here for every type; for trade it selects paid orders.
  if (!o.TradeStatus.empty() && (o.Type != "trade" || (o.TradeStatus != "all" && o.TradeStatus != "undeliver"))) {
    return abxcmdInvalid("--trade-status only supports all or undeliver with --type trade");
  }
  // Left out, a required choice is missing as every required flag is.
  if (o.Type.empty()) {
    return newMissingRequiredFlagError("--type", "Pass --type product, trade, visitor or account.");
  }
  // Page 1 is only a probe: the result is read for its known flag, so the accepted types are those
  // that detailSourceCall can map to a source.
  if (!detailSourceCall(o, 1).known) {
    return abxcmdInvalid("--type must be product, trade, visitor, or account");
  }
  // Both bounds are inclusive: a page size of 1 or 200 passes, 0 or 201 does not. A zero or
  // negative duration is refused here as well.
  if (o.PageSize < 1 || o.PageSize > 200 || o.MaxPages < 1 || o.MaxPages > 500 || o.MaxDuration.count() <= 0) {
    return abxcmdInvalid("--page-size must be 1..200 and --max-pages must be 1..500");
  }
  if (o.Type == "trade") {
    // Trade has a tighter page limit than the general one above: 50 passes, 51 is refused although
    // it lies within 1..200.
    if (o.PageSize > 50) {
      return abxcmdInvalid("--page-size for trade must not exceed 50", "Omit --page-size to use the safe default 20.");
    }
    // Bad trade dates are flag errors too: refuse them before the output
    // directory is created or the catalog is loaded.
    if (auto range = parseAnalysisBriefTradeDateRange(o.StartDate, o.EndDate); !range) return range.error();
  }
  // An empty error tests false, which is how the caller knows to go on.
  return {};
}

// Takes the options by value, so trimming and path resolution change this run's copy and not the
// values bound to the flags. The order matters: flags, output path, catalog, fetch, write,
// receipt, with each step returning its error before the next begins.
cobracmd::Result abxcmdRun(cobracmd::Command& cmd, DetailExportOptions o,
                           const BatchCatalogLoader& load) {
  if (errors::Error err = abxcmdValidate(o)) return std::unexpected(err);
  auto resolved = resolveAnalysisBriefDetailOutput(o);
  if (!resolved) return std::unexpected(resolved.error());
  // From here on the resolved path replaces what the user typed; it is both where the file is
  // written and what the receipt reports.
  o.Output = *resolved;

  const ctx::Context context = cli::CommandContext();
  auto loaded = load(context);
  if (!loaded) return std::unexpected(loaded.error());
  storedata::AnalysisBriefExecutor exec;
  exec.cmd = &cmd;
  // The executor keeps a bare pointer into loaded, so loaded has to stay in scope until the last
  // call through exec has finished.
  exec.cat = &loaded->catalog;
  exec.runner = loaded->runner;
  exec.metrics = std::make_shared<storedata::AnalysisBriefMetrics>();

  // Trade fetches, writes and prints its own receipt; everything below serves the other types
  // only.
  if (o.Type == "trade") return runAnalysisBriefTradeExport(&cmd, exec, o);

  DetailExportResult exported = exportAnalysisBriefDetail(o, exec);
  // The complete flag decides, not the presence of an error or of rows. Rows fetched before the
  // stop are only counted for the error context and never reach the output file.
  if (!exported.complete) {
    setAnalysisBriefDetailErrorContext(&cmd, exported.rows.size(), exported.pagesFetched, exported.stopReason);
    // An incomplete result may carry no error of its own; the fallback text keeps the failure from
    // being returned as an empty error.
    return std::unexpected(exported.err ? exported.err : errors::New("detail export did not complete"));
  }
  auto digest = writeAnalysisBriefDetailRows(o.Output, o.Type, exported.rows, o.Overwrite);
  if (!digest) return std::unexpected(digest.error());

  // The receipt is built only after the write returned its digest. The ordered object keeps its
  // members in the order they are added here.
  nlohmann::ordered_json receipt = nlohmann::ordered_json::object();
  receipt["type"] = o.Type;
  receipt["source_complete"] = true;
  receipt["status"] = "success";
  receipt["row_count"] = exported.rows.size();
  receipt["pages_fetched"] = exported.pagesFetched;
  receipt["stop_reason"] = exported.stopReason;
  receipt["output_path"] = o.Output;
  receipt["sha256"] = *digest;
  // Enrichment belongs to trade, so these last three members are constants here. They are still
  // written so that this receipt has the same keys as the trade receipt.
  receipt["warnings"] = nlohmann::ordered_json::array();
  receipt["enrichment_status"] = "not_applicable";
  receipt["missing_field_counts"] = nlohmann::ordered_json::object();
  return writeSuccessEnvelopeJSONWithMeta(&cmd, receipt, nullptr);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newAnalysisBriefExportDetailCommand(const WorkflowGroupInputs& inputs) {
  auto cmd = cobracmd::NewCommand(
      "export-detail", "Export complete paginated detail data and return a compact receipt");

  // The flag set holds raw pointers to these fields, so the options must live as long as the
  // command; the Run closure below shares ownership of them.
  auto values = std::make_shared<DetailExportOptions>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&values->Type, flagnames::kFlagType, "", "", "Detail type: product|trade|visitor|account");
  f.StringVar(&values->TradeStatus, "trade-status", "", "", "Trade order scope: all|undeliver; empty means paid orders");
  f.StringVar(&values->StartDate, flagnames::kFlagStartDate, "", "", "Start date YYYY-MM-DD where supported");
  f.StringVar(&values->EndDate, flagnames::kFlagEndDate, "", "",
              "Exclusive end date YYYY-MM-DD for trade; end/stat date for other types");
  // The default of 20 lies under both the general limit and the trade limit, so leaving the flag
  // out is valid for each type.
  f.Int64Var(&values->PageSize, "page-size", "", 20, "Rows requested per page (trade maximum 50)");
  f.Int64Var(&values->MaxPages, "max-pages", "", 500, "Safety cap on fetched pages; incomplete export fails");
  f.DurationVar(&values->MaxDuration, "max-duration", "", std::chrono::minutes(10), "Total export runtime budget");
  f.StringVar(&values->Output, "output-file", "", "", "Full-detail output path (.xlsx or .json)");
  f.StringVar(&values->WorkspaceRoot, "workspace-root", "", "",
              "Trusted workspace root for the final detail file (default: current directory)");
  f.BoolVar(&values->Overwrite, "overwrite", "", false, "Explicitly replace an existing detail file");
  registerOutputFlagsWithDefault(*cmd, "json");

  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    contract.OutputFields = {
        {"type", "string", "Detail type"},
        {"source_complete", "boolean", "True only after source pagination completeness is proven"},
        {"status", "string", "success only after a complete export is atomically committed"},
        {"output_path", "string", "Absolute full-detail file path; Agent must not read the file"},
        {"row_count", "integer", "Exported detail row count"},
        {"pages_fetched", "integer", "Fetched page count"},
        {"stop_reason", "string", "Completeness proof stop reason"},
        {"sha256", "string", "Export integrity digest"},
        {"warnings", "array", "Delivery-safe degradation warnings"},
        {"enrichment_status", "string", "success, partial, unavailable, not_required, or not_applicable"},
        {"missing_field_counts", "object", "Missing enrichment fields counted in delivered summary rows"},
    };
    // Without a type there is nothing to export: an empty one is refused.
    contract.RequiredFlags["type"] = true;
    contract.ExitCodes = {gatewayTokenMissingExit(),
                          {12, reasons::kMcpInvalidResponse,
                           "The source's pages hold no rows to export or totals that disagree (subreason "
                           "response_structure_conflict): nothing was written"},
                          {11, reasons::kMcpRateLimited,
                           "The service's rate limit turned a page away: nothing was written; run the same command "
                           "after error.retry_after_ms"}};
    return contract;
  });

  // The loader is made once, while the command is being built, and inputs.flags is dereferenced at
  // that moment, so it must not be null. The catalog itself is loaded only when a run calls the
  // loader.
  cmd->Run = [values, load = batchCatalogLoaderOr({}, inputs.store, *inputs.flags, inputs.runner)](
                 cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return abxcmdRun(c, *values, load);
  };
  return cmd;
}

}  // namespace sellbox::app::analysisbrief
