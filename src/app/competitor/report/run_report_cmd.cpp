// The run-report command, internal to a full_report workflow: validates the agent's Markdown against the bound
// collection's facts and publishes the MD, HTML and XLSX delivery. The workflow owns the paths: a titled report
// must use the exact collect-bound Markdown path, with the HTML and workbook named after it.
#include "app/competitor/report/run_report_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string_view>

#include "app/competitor/collect/collect_options.hpp"
#include "app/competitor/collect/collect_run.hpp"
#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/shared/flags.hpp"
#include "app/competitor/shared/native_error.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/report/delivery_checks.hpp"
#include "app/competitor/report/report_publish.hpp"
#include "app/competitor/shared/workflow_binding.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "competitoranalysis/artifacts/snapshot.hpp"
#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/evidence/shop_product_summary.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/report/report_canonical_tables.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/report/report_render.hpp"
#include "competitoranalysis/report/report_repair.hpp"
#include "competitoranalysis/report/report_validation.hpp"
#include "competitoranalysis/shared/platform.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "errors/try.hpp"
#include "jsonstrict/values.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using Json = nlohmann::ordered_json;

// The program is built for Linux only: paths compare byte for byte.
constexpr std::string_view kRunReportOS = "linux";
// The engine's own collection budget; `finish` passes its 4m30s.
constexpr auto kRunReportDefaultTimeout = std::chrono::minutes(30);
// Applies to benchmark and store reports only. The refusal in runReportScope spells the number out
// in its text, so both must change together.
constexpr int kRunReportMaxStores = 5;

// The flags write straight into this struct, so it must live as long as the command that owns
// them.
struct AnalysisRunReportOptions {
  AnalysisCollectOptions Collect;
  std::string ReportMarkdown;
  std::string HTMLOutput;
  std::string Title;
  bool Refresh = false;
  bool StrictReportQuality = false;
  std::string ShopProductStatusJSON;
};

// An ordered list of warnings, written as null when empty.
Json runReportWarningList(const std::vector<std::string>& warnings) {
  // A consumer therefore sees null, not [], when there is nothing to warn about.
  return warnings.empty() ? Json(nullptr) : Json(warnings);
}

// The collect summary the report is bound to and the data file it names.
struct RunReportCollection {
  // The data path is kept apart from the summary because its source differs: a refresh takes it
  // from the loaded snapshot, an offline run from the summary itself.
  ca::CollectSummary Summary;
  std::string DataPath;
};

// Collects anew, then loads the snapshot the summary points to and reads the data path from there,
// so the report is built on the stored artifacts and not on the collector's word alone.
std::expected<RunReportCollection, errors::Error> runReportRefreshedCollection(
    const ctx::Context& context, const AnalysisCollectOptions& options, const std::string& outputDir) {
  SELLBOX_TRY(validateCompetitorAnalysisCollectOptions(context, options));
  auto summary = analysisCollectOp()(context, analysisNativeConfig(options));
  if (!summary) return std::unexpected(analysisNativeError(summary.error()));
  auto snapshot = ca::LoadArtifactSnapshotAtContext(context, outputDir, summary->SnapshotPath);
  if (!snapshot) {
    return std::unexpected(
        analysisNativeError(errors::Wrapf("validate collected artifact snapshot", snapshot.error())));
  }
  // Both the run ID and the input fingerprint must agree. A snapshot of another run, or of the
  // same run ID with other inputs, is refused before its data is used.
  if (summary->RunID != snapshot->Manifest.RunID || summary->InputFingerprint != snapshot->Manifest.InputFingerprint) {
    return std::unexpected(
        analysisNativeError(errors::New("collected artifact summary does not match its immutable snapshot")));
  }
  return RunReportCollection{std::move(*summary), snapshot->DataPath};
}

// The shape of a shop-product status manifest, for the hint of a refused one.
std::string runReportShopProductManifestExample() {
  // The alternatives are joined with "|" inside one string, so this shows the shape and is not
  // itself a usable manifest.
  const Json example{
      {"requests", Json::array({{{"role", "competitor|own_store"},
                                 {"domain", "example-store.en." + std::string(ca::kVeltrixDomain)},
                                 {"status", "success_with_data|success_empty|failed|partial|not_called"}}})}};
  return example.dump();
}

// Checks the status manifest against the stores in the result. It also changes its argument: when
// the evidence can be summarised, result.ReportFacts is replaced by facts built from it, so later
// steps must use the result after this call.
std::expected<ca::ShopProductEvidenceValidation, errors::Error> runReportShopProductEvidence(
    const ctx::Context& context, const std::string& flagValue, const std::string& outputDir,
    ca::AnalysisResult& result) {
  ca::ShopProductEvidenceValidation validation;
  const ca::ExpectedShopProductDomains expected = ca::expectedShopProductDomains(result);
  // Product mode needs the manifest only when the collected result expects a store domain. With no
  // such domain and a blank flag, an empty validation is returned; in any other mode the same
  // blank flag is refused.
  const bool required = result.Metadata.Mode != "product" || !expected.competitors.empty() || !expected.own.empty();
  if (strutil::Blank(flagValue)) {
    if (!required) return validation;
    return std::unexpected(analysisValidationError(
        "--shop-product-status-json is required for the collected Veltrix store objects",
        reasons::kMissingRequiredParameter));
  }
  // The flag value goes through the input path check before anything opens the file.
  SELLBOX_ASSIGN_OR_RETURN(const std::string path,
                           validate::SafeInputPathForFlag(flagValue, "--shop-product-status-json"));
  auto validated = ca::ValidateShopProductEvidence(context, path, result);
  if (!validated) {
    // The engine gives no record with its refusal: the context names what
    // the snapshot expects.
    const Json seen{{"actual_domains", Json::array()},
                    {"expected_domains", expected.competitors},
                    {"snapshot_run_id", result.Metadata.RunID}};
    return std::unexpected(analysisValidationError("shop_product evidence is invalid", reasons::kInvalidData,
                                                             "Expected " + runReportShopProductManifestExample() +
                                                                 ". context=" + seen.dump() + ". " +
                                                                 validated.error().Text()));
  }
  validation = std::move(*validated);
  // A summary that cannot be made is not an error here: the validated evidence is still returned
  // and the facts stay as they were read. The caller then decides whether those facts are current.
  if (auto summary = ca::SummarizeShopProductEvidence(context, path)) {
    // A customer profile that cannot be loaded becomes JSON null, so the facts are built without
    // it instead of failing the report.
    const ca::Value profile =
        loadCompetitorAnalysisJSON(pathutils::JoinPath(outputDir, "customer_profile_summary.json"))
            .value_or(Json(nullptr));
    const ca::Value summaryValue = ca::toJSON(*summary);
    result.ReportFacts = ca::reportFactsValue(ca::BuildReportFacts(summaryValue, profile, result));
  }
  return validation;
}

// Rewrites the Markdown in place where a normalisation finds something;
// returns the compatibility warnings of what changed.
std::expected<std::vector<std::string>, errors::Error> runReportNormalizeMarkdown(const ctx::Context& context,
                                                                                  const std::string& markdownPath,
                                                                                  const ca::AnalysisResult& result) {
  // The steps run in a fixed order on one file, each working on what the previous one left. The
  // first failure ends the sequence, and rewrites already made stay in the Markdown.
  std::vector<std::string> warnings;
  // The function answers whether it changed the file. Only a change adds the warning, so Markdown
  // that is already normal gives an empty list.
  struct Step {
    std::expected<bool, errors::Error> (*run)(const ctx::Context&, const std::string&);
    const char* failure;
    const char* warning;
  };
  const auto apply = [&](const Step& s) -> std::expected<void, errors::Error> {
    auto changed = s.run(context, markdownPath);
    if (!changed) {
      return std::unexpected(
          analysisValidationError(s.failure, reasons::kReportMarkdownInvalid, changed.error().Text()));
    }
    if (*changed) warnings.emplace_back(s.warning);
    return {};
  };
  SELLBOX_TRY(
      apply({ca::NormalizeLiteralMarkdownTableNewlinesContext, "report Markdown table escapes could not be normalized",
             "literal_markdown_table_newlines_normalized"}));
  SELLBOX_TRY(
      apply({ca::NormalizeCustomerFacingShopProductTermsContext,
             "report shop-product terminology could not be normalized", "customer_shop_product_terms_normalized"}));
  // Canonical tables are injected for these two modes only. They come from the facts in the
  // result, which is why the evidence and the facts must be settled before this function is
  // called.
  if (result.Metadata.Mode == "benchmark" || result.Metadata.Mode == "store") {
    auto tables = ensureCompetitorAnalysisCanonicalTables()(context, markdownPath, ca::reportFactsOf(result));
    if (!tables) {
      return std::unexpected(analysisValidationError(
          "canonical report facts could not be injected", "canonical_table_injection_failed", tables.error().Text()));
    }
    // One warning is added for each table reported back: the id "key_metrics" becomes
    // "canonical_table_key_metrics_synchronized".
    for (const std::string& id : *tables) warnings.push_back("canonical_table_" + id + "_synchronized");
  }
  // Runs in every mode and after the table injection, so it works on the Markdown with its tables
  // in place.
  SELLBOX_TRY(apply({ca::EnsureCompetitorFollowUpSectionContext, "report follow-up section could not be normalized",
                     "mandatory_follow_up_normalized"}));
  return warnings;
}

// Compares the scope asked for with the scope collected, so that a report is not rendered from a
// directory that holds a different Top N.
std::expected<void, errors::Error> runReportScope(const AnalysisCollectOptions& options,
                                                  const ca::AnalysisResult& result) {
  const std::string mode = strutil::Lower(strutil::Trim(result.Metadata.Mode));
  const int required = result.Coverage.Required;
  // Any one of the three numbers above the limit is enough. A store run that asks for 6 is refused
  // even if only 4 stores were collected, while a product run skips this check.
  if ((mode == "benchmark" || mode == "store") &&
      (options.RequiredCount > kRunReportMaxStores || required > kRunReportMaxStores ||
       static_cast<int>(result.Stores.size()) > kRunReportMaxStores)) {
    return std::unexpected(analysisValidationError(
        "one competitor report can include at most 5 Veltrix competitor stores", reasons::kScopeMismatch,
        "Preserve the first five user-provided store URLs, or select at most five canonical Veltrix suppliers, and "
        "use a new output directory."));
  }
  // A zero on either side means there is nothing to compare. Asking for 3 against a collected
  // scope of 5 is refused; 3 against 0 passes. This applies to every mode.
  if (options.RequiredCount > 0 && required > 0 && options.RequiredCount != required) {
    return std::unexpected(analysisValidationError(
        fmt::format("--required-count {} does not match the current collection scope {}", options.RequiredCount,
                    required),
        reasons::kScopeMismatch,
        "Use the original user-requested Top N and the output directory from that collection. Start a new output "
        "directory for a different scope."));
  }
  return {};
}

// Runs the checks from binding to report quality, and writes the HTML and the workbook only after
// them. The authored Markdown is the exception: it is normalised in place midway, so a later
// refusal can leave it changed. Each refusal returns at once.
cobracmd::Result runCompetitorAnalysisReport(cobracmd::Command& cmd, const AnalysisRunReportOptions& o) {
  const AnalysisCollectOptions& options = o.Collect;
  // One time limit covers the whole command, including a refresh, the rendering and the workbook.
  // The context is a reference into this object, which must therefore stay alive to the end of the
  // function.
  ca::Timeout limit(cli::CommandContext(), options.Timeout);
  const ctx::Context& context = limit.context();
  // An empty output directory means the current one. Making it absolute here gives the paths
  // derived from it below a fixed base.
  const std::string outputDir = analysisAbs(jsonstrict::firstNonEmptyString({options.OutputDir, "."}));

  auto binding = loadOptionalCompetitorWorkflowBindingFor(context, outputDir, "validate full_report Workflow binding");
  if (!binding) return std::unexpected(binding.error());
  // An output directory without a bound workflow, or one bound to another output level, is refused
  // before any report path is worked out.
  if (!binding->Bound || ca::CompetitorWorkflowOutputLevel(binding->Plan) != "full_report") {
    return std::unexpected(analysisValidationError(
        "run-report is internal to a full_report Workflow", "workflow_required",
        "Use workflow competitor-analysis start --output-level full_report for a standard MD/HTML/XLSX report, or "
        "render-report for custom Markdown-to-HTML delivery."));
  }

  // The delivery's names: the collect-bound Markdown and the HTML beside it.
  const std::string canonical = pathutils::JoinPath(
      outputDir,
      analysisReportStem(options.ReportTitle, options.Mode, options.Keyword, options.RequiredCount) + ".md");
  // Without --report-md the report is expected at the canonical path, whose stem comes from the
  // title, mode, keyword and required count.
  const std::string markdownGiven = jsonstrict::firstNonEmptyString({o.ReportMarkdown, canonical});
  // A title makes the paths strict: a different Markdown or HTML path is refused. Without one, the
  // given Markdown path is accepted and the other names follow it.
  const bool titled = !strutil::Blank(options.ReportTitle);
  if (titled && !sameCompetitorAnalysisPathForOS(markdownGiven, canonical, kRunReportOS)) {
    return std::unexpected(analysisValidationError(
        fmt::format("report Markdown must use the exact collect-bound path {}",
                    strutil::Quote(analysisAbs(canonical))),
        reasons::kReportPathMismatch,
        "The full_report Workflow owns the canonical report path; inspect its plan and delivery state instead of "
        "rebuilding or invoking run-report directly."));
  }
  const std::string markdownPath = analysisAbs(markdownGiven);
  // This is a view into markdownGiven, so that string must outlive the trimming below. The
  // extension keeps its case.
  const std::string_view extension = analysisPathExtension(markdownGiven);
  std::string htmlPath = markdownPath;
  // "/out/Report.MD" loses ".MD" and becomes "/out/Report.html". With no extension nothing is cut,
  // and ".html" is simply appended.
  if (htmlPath.ends_with(extension)) htmlPath.resize(htmlPath.size() - extension.size());
  htmlPath += ".html";
  std::vector<std::string> compatibility;
  // An --html-output that differs from the derived path is an error for a titled report. For an
  // untitled one it is dropped in favour of the derived path, and the warning records the path
  // really used.
  if (!strutil::Blank(o.HTMLOutput) && !sameCompetitorAnalysisPathForOS(o.HTMLOutput, htmlPath, kRunReportOS)) {
    if (titled) {
      return std::unexpected(analysisValidationError(
          fmt::format("report HTML must use the exact collect-bound path {}", strutil::Quote(htmlPath)),
          reasons::kReportPathMismatch,
          "The full_report Workflow owns the synchronized MD/HTML/XLSX paths; inspect its plan and delivery state "
          "instead of rebuilding --html-output."));
    }
    compatibility.push_back("html_output_aligned_to_report_markdown:" + htmlPath);
  }
  // An untitled "report.txt" gets this far and is refused here, before a refresh spends time on
  // collecting.
  SELLBOX_TRY(validateCompetitorAnalysisDeliveryNames(markdownPath, htmlPath));

  RunReportCollection collection;
  if (o.Refresh) {
    SELLBOX_ASSIGN_OR_RETURN(collection, runReportRefreshedCollection(context, options, outputDir));
  } else {
    // The offline branch collects nothing. Collection flags set on the command do not stop the
    // run; they end up as one compatibility warning in the payload.
    SELLBOX_ASSIGN_OR_RETURN(const std::optional<std::string> ignored,
                             validateCompetitorAnalysisOfflineReportOptions(cmd, options));
    if (ignored) compatibility.push_back(*ignored);
    SELLBOX_ASSIGN_OR_RETURN(collection.Summary, currentCompetitorAnalysisCollection(context, outputDir));
    collection.DataPath = collection.Summary.DataPath;
  }
  // A reference into collection, which must not be moved from or reassigned while the rest of the
  // function uses the path.
  const std::string& dataPath = collection.DataPath;
  if (dataPath.empty()) {
    return std::unexpected(analysisValidationError("collection did not publish competitor analysis data",
                                                             "no_data", ca::CurrentArtifactManifestPath(outputDir)));
  }
  auto read = readCompetitorAnalysisResultWithFacts(context, dataPath, collection.Summary.ReportFactsPath);
  if (!read)
    return std::unexpected(analysisNativeError(errors::Wrapf("read competitor analysis data", read.error())));
  // Kept mutable because the evidence step and the fallback below may replace its facts.
  ca::AnalysisResult result = std::move(*read);
  // Runs before the evidence step, so a scope mismatch is reported first and not hidden behind a
  // complaint about the manifest.
  SELLBOX_TRY(runReportScope(options, result));

  SELLBOX_ASSIGN_OR_RETURN(const ca::ShopProductEvidenceValidation evidence,
                           runReportShopProductEvidence(context, o.ShopProductStatusJSON, outputDir, result));
  // Covers facts that are absent or of another schema; a missing schema_version reads as an empty
  // string. They are rebuilt with null in place of the shop-product summary. Facts just built from
  // evidence are kept if they carry the current schema.
  if (!result.ReportFacts || result.ReportFacts->value("schema_version", "") != ca::kReportFactsSchema) {
    const ca::Value profile =
        loadCompetitorAnalysisJSON(pathutils::JoinPath(outputDir, "customer_profile_summary.json"))
            .value_or(Json(nullptr));
    result.ReportFacts = ca::reportFactsValue(ca::EnsureCurrentReportFacts(ca::Value(nullptr), profile, result));
  }

  // Must come before the normalisation, which edits the file in place: a report still holding the
  // pending marker is refused untouched.
  SELLBOX_TRY(validateCompetitorAnalysisReportReady(context, markdownPath, dataPath, htmlPath));
  SELLBOX_ASSIGN_OR_RETURN(const std::vector<std::string> normalized,
                           runReportNormalizeMarkdown(context, markdownPath, result));
  compatibility.insert(compatibility.end(), normalized.begin(), normalized.end());
  // Looks at the Markdown after normalisation, so the injected tables and the follow-up section
  // are covered too. Moving it earlier would leave them unchecked.
  SELLBOX_TRY(validateCompetitorAnalysisDeliverySafety(context, markdownPath, dataPath));

  // An error here means the validation could not be carried out and always ends the command.
  // Findings about the report come back inside the value and are weighed below.
  auto validated = ca::ValidateProductReport(context, markdownPath, result, evidence);
  if (!validated) {
    return std::unexpected(analysisValidationError("competitor analysis report could not be validated",
                                                             reasons::kReportMarkdownInvalid, validated.error().Text()));
  }
  const ca::ProductReportValidation& validation = *validated;
  // Only the strict flag turns findings into a refusal, with the whole validation as its hint.
  // Otherwise the report is still rendered and the findings show in the payload.
  if (o.StrictReportQuality && !validation.OK) {
    return std::unexpected(analysisValidationError(
        "competitor analysis report did not pass the strict product v1.12 quality gate", reasons::kReportMarkdownInvalid,
        ca::toJSON(validation).dump()));
  }
  const std::vector<std::string> deliveryWarnings =
      analysisDeliveryWarnings(analysisCustomerProfileWarnings(outputDir), result, evidence);
  // Product warnings come first, then delivery warnings, then the count of errors if validation
  // did not pass.
  std::vector<std::string> quality = validation.Warnings;
  quality.insert(quality.end(), deliveryWarnings.begin(), deliveryWarnings.end());
  const bool pass = validation.OK && deliveryWarnings.empty();
  // The list gets only the number of errors, not their texts: three errors add one line starting
  // with "3 advisory".
  if (!validation.OK) {
    quality.push_back(fmt::format("{} advisory product report quality finding(s) remain in the rendered report",
                                  validation.Errors.size()));
  }

  // Goes through the replaceable hook. The HTML is written before the workbook, so if the workbook
  // fails the command returns an error with the new HTML already in place.
  auto rendered = renderCompetitorAnalysisWorkflowReport()(context, markdownPath, htmlPath, o.Title);
  if (!rendered) return std::unexpected(analysisRenderError(rendered.error()));
  auto workbook = analysisPublishReportWorkbook(context, markdownPath, result, evidence);
  if (!workbook) {
    return std::unexpected(
        analysisNativeError(errors::Wrapf("publish title-aligned report workbook", workbook.error())));
  }

  const std::string dataFile = analysisAbs(dataPath);
  Json payload;
  // Means that the files were published, not that the report is flawless; callers must read the
  // quality and delivery fields for that.
  payload["status"] = "success";
  payload["reused_data"] = !o.Refresh;
  payload["refreshed"] = o.Refresh;
  // The three states differ. With a passing validation and one delivery warning, quality_status is
  // "fallback", quality_fallback is false and delivery_status is "partial". With failed validation
  // and no delivery warning, they are "fallback", true and "complete".
  payload["quality_status"] = pass ? "pass" : "fallback";
  payload["quality_fallback"] = !validation.OK;
  payload["delivery_status"] = deliveryWarnings.empty() ? "complete" : "partial";
  payload["coverage_status"] = result.Coverage.Status;
  payload["retry_allowed"] = false;
  payload["quality_warnings"] = runReportWarningList(quality);
  payload["compatibility_warnings"] = runReportWarningList(compatibility);
  payload["collect"] =
      normalizeCompetitorAnalysisCollectPayload(o.ShopProductStatusJSON, nullptr, "", "", collection.Summary, options);
  payload["render"] = ca::toJSON(*rendered);
  payload["shop_product_evidence"] = ca::toJSON(evidence);
  payload["data_paths"] = {
      {"json", dataFile}, {"report_md", markdownPath}, {"report_html", htmlPath}, {"report_xlsx", *workbook}};
  // Only the three delivered files get a URL; the JSON data file appears in data_paths alone.
  payload["data_urls"] = {{"report_md", analysisFileURL(markdownPath)},
                          {"report_html", analysisFileURL(htmlPath)},
                          {"report_xlsx", analysisFileURL(*workbook)}};
  // A report in which no store holds anything obtained is no delivery.
  if (auto counts = analysisStoreOutcomeCounts(result)) {
    // The key is left out altogether when no counts are available, so a reader must not take its
    // absence for zero.
    payload[agentcontract::kOutcomeCountsKey] = agentcontract::OutcomeCountsJSON(*counts);
  }
  return writeSuccessEnvelopeJSONWithMeta(&cmd, payload, nullptr);
}

}  // namespace

// The hook is one object for the whole process, returned by reference so that an assignment
// replaces the renderer for later runs. Nothing here locks it, so it must not be replaced while a
// command is running.
AnalysisRenderFunc& renderCompetitorAnalysisWorkflowReport() {
  static AnalysisRenderFunc render = ca::RenderReportContext;
  return render;
}

// Same kind of process-wide hook, for the table injection. A replacement must return the ids of
// the tables it put in, since each one becomes a warning.
AnalysisCanonicalTablesFunc& ensureCompetitorAnalysisCanonicalTables() {
  static AnalysisCanonicalTablesFunc ensure = ca::EnsureCanonicalReportFactsTablesContext;
  return ensure;
}

// Builds the hidden command and binds its flags to one shared options object. Defaults, including
// the longer timeout, are set before that object is handed to the shared collection flags.
std::unique_ptr<cobracmd::Command> newCompetitorAnalysisRunReportCommand() {
  auto cmd = cobracmd::NewCommand("run-report", "Internal full_report Workflow renderer");
  cmd->Hidden = true;
  auto o = std::make_shared<AnalysisRunReportOptions>();
  o->Collect = defaultCompetitorAnalysisCollectOptions();
  o->Collect.Timeout = kRunReportDefaultTimeout;
  addCompetitorAnalysisCollectFlags(*cmd, o->Collect);
  // Changes only the help text, since the timeout here limits the whole run. If no such flag is
  // registered, the step is skipped.
  if (cobracmd::Flag* timeout = cmd->Flags().Lookup(flagnames::kFlagTimeout)) {
    timeout->Usage = "Maximum run-report runtime; with --refresh this also bounds page collection";
  }
  cobracmd::FlagSet& flags = cmd->Flags();
  flags.StringVar(&o->ReportMarkdown, "report-md", "", "",
                  "Existing authored report Markdown; defaults to the normalized --report-title stem");
  flags.StringVar(&o->HTMLOutput, flagnames::kFlagHtmlOutput, "", "",
                  "Output HTML path; aligned to the report Markdown stem");
  flags.StringVar(&o->Title, flagnames::kFlagTitle, "", "", "Optional HTML title override");
  flags.BoolVar(&o->Refresh, "refresh", "", false,
                "Explicitly run a fresh collection before validating and rendering; without this flag run-report is "
                "offline-only");
  flags.BoolVar(&o->StrictReportQuality, "strict-report-quality", "", false,
                "Fail instead of rendering when the product v1.12 report-quality checks return findings (intended "
                "for CI/review)");
  flags.StringVar(&o->ShopProductStatusJSON, "shop-product-status-json", "", "",
                  "shop_product request status manifest");
  registerOutputFlagsWithDefault(*cmd, "json");
  StaticCommandContract contract;
  contract.OutputFields = {outcomeCountsOutputField()};
  attachStaticContract(cmd.get(), contract);
  // The closure holds the shared options by value and is their only owner once this function
  // returns. The flags keep plain pointers into them, so replacing Run without keeping the options
  // alive would leave those pointers dangling.
  cmd->Run = [o](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runCompetitorAnalysisReport(c, *o);
  };
  return cmd;
}

}  // namespace sellbox::app::competitor
