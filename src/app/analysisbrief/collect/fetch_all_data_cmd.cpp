// `sellbox workflow analysis-brief fetch-all-data`: date checks before any
// remote call, the catalog load, the collection, full_results.json, the
// envelope (or the tiered brief) and one telemetry event after the output.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>

#include "app/analysisbrief/collect/fetch_all.hpp"
#include "app/analysisbrief/commands.hpp"
#include "app/analysisbrief/flags.hpp"
#include "app/analysisbrief/reasons.hpp"
#include "storedata/values.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/structured_render.hpp"
#include "app/frame/telemetry_run.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "cache/store.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "executor/runner.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::app::analysisbrief {
namespace {

// Shared by the date flags for a value that is present but does not parse. Its reason differs from
// the one for a missing date, so a caller can tell the two cases apart.
errors::Error abfetchBadDate(std::string_view flag) {
  return errors::NewValidation(std::string(flag) + " must use YYYY-MM-DD",
                               {errors::WithReason(reasons::kInvalidParameterValue)});
}

// The flag checks, in order; fills the defaults into `o`.
std::expected<void, errors::Error> abfetchResolveOptions(storedata::AnalysisBriefFetchOptions& o) {
  // The anchor is settled first because the seven-day default and the cap on the end date are both
  // computed from it. The checks stop at the first bad value, so their order decides which error a
  // user with several bad flags sees.
  std::string anchor = std::string(strutil::TrimSpace(o.DataCompassyDate));
  // --yesterday is only a fallback: a non-blank --data-compassy-date wins even when it then fails
  // to parse.
  if (anchor.empty()) anchor = std::string(strutil::TrimSpace(o.Yesterday));
  if (anchor.empty()) {
    return std::unexpected(errors::NewValidation(
        "--data-compassy-date is required",
        {errors::WithReason(reasons::kMissingRequiredParameter),
         errors::WithHint("Pass --data-compassy-date YYYY-MM-DD (or --yesterday).")}));
  }
  o.DataCompassyDate = anchor;
  // The text is what goes on to the collection; the parsed day is kept for the arithmetic and the
  // comparison below.
  const auto anchorDay = storedata::parseAnalysisBriefDate(anchor);
  if (!anchorDay) return std::unexpected(abfetchBadDate("--data-compassy-date"));

  // Same precedence as the anchor: the main flag, then --seven-days-ago, then a date computed from
  // the anchor.
  std::string seven = std::string(strutil::TrimSpace(o.DataCompassySevenDaysAgo));
  if (seven.empty()) seven = std::string(strutil::TrimSpace(o.SevenDaysAgo));
  if (seven.empty()) {
    // Six days back, not seven, because the window counts both of its ends: anchor 2026-12-12
    // gives 2026-12-06, and 06 to 12 are seven days.
    seven = storedata::formatAnalysisBriefDate(*anchorDay - std::chrono::days{6});
  } else if (!storedata::parseAnalysisBriefDate(seven)) {
    return std::unexpected(abfetchBadDate("--data-compassy-seven-days-ago"));
  }
  // Written back after the check, so the collection gets a filled and trimmed date whichever
  // branch supplied it.
  o.DataCompassySevenDaysAgo = seven;

  o.StartDate = std::string(strutil::TrimSpace(o.StartDate));
  // A blank start date is no error and stays empty in the options; only a date that was given has
  // to parse.
  if (!o.StartDate.empty() && !storedata::parseAnalysisBriefDate(o.StartDate)) {
    return std::unexpected(abfetchBadDate("--start-date"));
  }
  o.EndDate = std::string(strutil::TrimSpace(o.EndDate));
  if (!o.EndDate.empty()) {
    // The parsed day is needed for more than the format check. With anchor 2026-12-12, an end date
    // of 2026-12-20 is lowered to 2026-12-12 without an error, while an equal or earlier one stays
    // as given.
    const auto endDay = storedata::parseAnalysisBriefDate(o.EndDate);
    if (!endDay) return std::unexpected(abfetchBadDate("--end-date"));
    // Nothing newer than the latest partition exists yet.
    if (*endDay > *anchorDay) o.EndDate = anchor;
  }
  // The flag already has this default, so the check is for an explicit blank such as --output-dir
  // "". Trimming serves the test alone; a non-blank path is passed on as typed.
  if (std::string(strutil::TrimSpace(o.OutputDir)).empty()) o.OutputDir = ".sellbox_tmp";
  return {};
}

// Takes opts by value because the checks write defaults into it, and the options held by the
// command must not keep them for a later run. Each stage hands its error straight back, so a bad
// date ends the run before the catalog is loaded.
cobracmd::Result abfetchRun(cobracmd::Command& cmd, storedata::AnalysisBriefFetchOptions opts,
                            const BatchCatalogLoader& load) {
  if (auto ok = abfetchResolveOptions(opts); !ok) return std::unexpected(ok.error());
  const ctx::Context context = cli::CommandContext();
  // The collection below borrows the catalog by address, so the loaded value has to stay in this
  // local until the fetch has returned.
  auto loaded = load(context);
  if (!loaded) return std::unexpected(loaded.error());
  auto fetched = storedata::fetchAnalysisBriefAllData(&cmd, &loaded->catalog, loaded->runner, opts);
  if (!fetched) return std::unexpected(fetched.error());
  // Two documents travel on from here: printed is what the user sees, and fetched->result stays
  // whole because the writer needs it for the failure check and the telemetry.
  jsonstrict::Value printed = fetched->result;
  if (opts.Brief) {
    auto brief = formatAnalysisBriefBrief(fetched->result);
    // A formatter error ends the run here, before the envelope is rendered and before the
    // telemetry call.
    if (!brief) return std::unexpected(brief.error());
    printed = std::move(*brief);
  }
  return writeAnalysisBriefFetchAllDataResult(&cmd, printed, fetched->result, fetched->metrics);
}

}  // namespace

// Has three ways out. A result that reports failure is measured and returned as an error without
// rendering the envelope; a render error is returned without an event; otherwise the envelope is
// rendered first and measured second.
std::expected<void, errors::Error> writeAnalysisBriefFetchAllDataResult(cobracmd::Command* cmd,
                                                                        const jsonstrict::Value& printed,
                                                                        const jsonstrict::Value& result,
                                                                        const storedata::AnalysisBriefMetricsSnapshot& metrics) {
  // The full result decides, not its --brief form; a failed collection is
  // measured too.
  if (errors::Error failed = resultReportedFailure(cmd, result)) {
    // The envelope has not been rendered on this path, so there are no output figures to pass and
    // default stats stand in for them.
    reportAnalysisBriefFetchAllDataMetrics(cmd, result, metrics, EnvelopeOutputStats{});
    return std::unexpected(std::move(failed));
  }
  jsonstrict::Value envelope = jsonstrict::Value::object();
  // Can be a constant because a reported failure has already returned above.
  envelope["success"] = true;
  envelope["data"] = printed;
  envelope["meta"] = commandEnvelopeMeta(cmd);
  RenderOutcome outcome = renderStructuredEnvelopeWithStats(cmd, std::move(envelope), true);
  if (outcome.error) return std::unexpected(outcome.error);
  // The stats come out of the renderer, which is why the event can only follow the output.
  reportAnalysisBriefFetchAllDataMetrics(cmd, result, metrics, outcome.stats);
  return {};
}

// Fills one event from three sources: result gives the status, metrics the steps and the details
// of the full result file, and stats the figures of the rendered output. The call totals draw on
// both metrics and result.
void reportAnalysisBriefFetchAllDataMetrics(cobracmd::Command* cmd, const jsonstrict::Value& result,
                                            const storedata::AnalysisBriefMetricsSnapshot& metrics,
                                            const EnvelopeOutputStats& stats) {
  if (cmd == nullptr) return;
  // Most runs cannot send an event: skip the measuring then.
  if (!telemetry::Enabled()) return;
  telemetry::OutputMetrics m;
  m.EventType = "sellbox.workflow.analysis_brief_fetch_all_data_metrics";
  m.Schema = m.EventType;
  m.EventName = "AnalysisBriefFetchAllDataMetrics";
  m.Command = "sellbox workflow analysis-brief fetch-all-data";
  m.CommandPath = "workflow.analysis-brief.fetch-all-data";
  m.Product = "workflow";
  m.Tool = "analysis-brief.fetch-all-data";
  m.SourceKind = "workflow";
  // Any status other than "failed" counts as success here, so partial_success and no_data_found do
  // too. The exact word is kept in the status dimension below.
  m.Success = storedata::cleanAnalysisBriefString(jsonstrict::Member(result, "status")) != "failed";
  m.Mutating = false;
  stampTelemetryRun(m);
  stampWorkflowCallTotals(m, metrics, result);

  applyEnvelopeOutputStats(m, stats);
  m.FullResultFileBytes = metrics.fullResultFileBytes;
  m.FullResultPath = metrics.fullResultPath;
  m.WorkflowSteps.reserve(metrics.steps.size());
  // A step that is not an object still adds an empty map, so the event keeps the number and order
  // of metrics.steps.
  for (const jsonstrict::Value& step : metrics.steps) {
    telemetry::ValueMap values;
    if (step.is_object()) {
      for (const auto& [key, value] : step.items()) values[key] = telemetry::ValueFromJSON(value);
    }
    m.WorkflowSteps.push_back(std::move(values));
  }
  const jsonstrict::Value* status = jsonstrict::Member(result, "status");
  // Goes through the same cleaning as the success check above, so the dimension and m.Success are
  // based on the same text.
  m.Dimensions["status"] = telemetry::ValueFromJSON(jsonstrict::Value(storedata::cleanAnalysisBriefString(status)));
  (void)telemetry::ReportOutputMetrics(cli::CommandContext(), {telemetry::WithBypassCircuit()}, m);
}

// Ties flags, contract and run function together through one shared options object: the flags
// write into it and Run reads it. Nothing is fetched or checked while the command is being built.
std::unique_ptr<cobracmd::Command> newAnalysisBriefFetchAllDataCommand(const WorkflowGroupInputs& inputs) {
  auto cmd = cobracmd::NewCommand("fetch-all-data", "Fetch Veltrix store analysis data in one command");

  // The flags below get raw pointers into this object, and parsing happens after this function has
  // returned. The copy of the shared_ptr captured by Run keeps the fields alive for as long as Run
  // exists.
  auto values = std::make_shared<storedata::AnalysisBriefFetchOptions>();
  cobracmd::FlagSet& f = cmd->Flags();
  // The date flags default to empty text, not to a date, because emptiness is how the run knows
  // that a flag was not set and that a fallback applies.
  f.StringVar(&values->DataCompassyDate, "data-compassy-date", "", "",
              "Latest data-compass partition date in Pacific Time (YYYY-MM-DD)");
  f.StringVar(&values->DataCompassySevenDaysAgo, "data-compassy-seven-days-ago", "", "",
              "Start date for seven-day window; defaults to data-compassy-date minus 6 days");
  f.StringVar(&values->Yesterday, "yesterday", "", "",
              "Data anchor date in YYYY-MM-DD; used when --data-compassy-date is not set");
  f.StringVar(&values->SevenDaysAgo, "seven-days-ago", "", "",
              "Seven-day window start; used when --data-compassy-seven-days-ago is not set");
  f.StringVar(&values->StartDate, flagnames::kFlagStartDate, "", "",
              "Custom advisor query start date (YYYY-MM-DD); defaults to yesterday");
  f.StringVar(&values->EndDate, flagnames::kFlagEndDate, "", "",
              "Custom advisor query end date (YYYY-MM-DD); defaults to yesterday");
  f.StringVar(&values->OutputDir, "output-dir", "", ".sellbox_tmp", "Directory for full_results.json");
  f.BoolVar(&values->Brief, "brief", "", false,
            "Compress output into a tiered markdown brief (Tier-1 summary + Tier-2 files); defaults to raw JSON for "
            "compatibility");
  registerOutputFlagsWithDefault(*cmd, "json");

  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    // One list covers both output shapes, since --brief replaces the whole data document. A single
    // run therefore carries only some of these fields, and the descriptions say which form a field
    // belongs to.
    contract.OutputFields = {
        {"status", "string", "success, partial_success, failed, or no_data_found"},
        {"report_context", "object", "Compact default-report context in brief mode; includes optional current Connector shop_id"},
        {"full_result_path", "string",
         "Absolute path to the full raw result JSON (compat/debug only; agents must not load it for first-screen brief "
         "generation)"},
        {"markdown", "string", "Tier-1 compact markdown brief (present when --brief=true is enabled)"},
        {"tier2_paths", "object", "Map of tier-2 detail file names to absolute paths (present when --brief=true is enabled)"},
        {"ads", "object", "Compressed ads summary from report_sql (present when --brief=true and ads was fetched)"},
        {"channel_trend", "object",
         "Compact 30-day channel trend bundle; in brief mode it is stored under tier2_paths.channel_region"},
        // Without --brief the collected sources themselves, one member a source.
        {"account_summary", "object", "Without --brief: the account summary of the period"},
        {"advisor", "object", "Without --brief: the shop's daily summary, this period and the one before"},
        {"advisor_query", "object", "Without --brief: the dates and statistics type of the summary"},
        {"channel", "object", "Without --brief: traffic by channel in the period"},
        {"channel_prev", "object", "Without --brief: traffic by channel in the period before"},
        {"region_imps", "object", "Without --brief: impressions by region"},
        {"region_uv", "object", "Without --brief: shop visitors by region"},
        {"region_bus", "object", "Without --brief: business opportunities by region"},
        {"im", "object", "Without --brief: the recent buyer conversations"},
        {"orders", "object", "Without --brief: the orders of the period"},
        {"star_rating", "object", "Without --brief: the shop's star rating"},
        {"product_top", "object", "Without --brief: the top products"},
        {"product_potential", "object", "Without --brief: products graded potential"},
        {"product_normal", "object", "Without --brief: products graded normal"},
        {"product_low", "object", "Without --brief: products graded low quality"},
        {"visitor_inquiry", "object", "Without --brief: visitors who sent an inquiry"},
        {"visitor_qk", "object", "Without --brief: visitors who asked for a quick quote"},
        {"warnings", "array", "Sources that answered with less than asked for"},
        {"errors", "array", "Sources that failed"},
    };
    contract.RequiredFlags["data-compassy-date"] = true;
    contract.ExitCodes.push_back(gatewayTokenMissingExit());
    // Describes the exit taken when the writer returns a reported failure. The subreason is text
    // that callers may match on, so it has to stay in step with the code that builds that error.
    contract.ExitCodes.push_back(reportedFailureExit(
        "No tool call brought data back (status \"failed\"): subreason fetch_all_data_failed, the result with its "
        "errors in error.details"));
    return contract;
  });

  // The loader is built once, here, so inputs.flags is dereferenced while the command is being
  // created and must not be null by then. The lambda captures the loader and the options, not
  // inputs itself.
  cmd->Run = [values, load = batchCatalogLoaderOr({}, inputs.store, *inputs.flags, inputs.runner)](
                 cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // Each run starts from the parsed flag values; the run fills in defaults.
    return abfetchRun(c, *values, load);
  };
  endHelpWithReportedOutcome(*cmd, "A result with status \"partial_success\" (some tool calls failed)",
                             "read status, errors and warnings");
  return cmd;
}

}  // namespace sellbox::app::analysisbrief
