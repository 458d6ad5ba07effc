// The hot-product finalize command: from the verified plan and the reports found in the delivery directory it builds
// the delivery manifest and the direct answer, verifying before and after writing both. A delivery with issues is
// never written as completed, and a summary that claims completion of a partial delivery is replaced by a safe one.
#include "app/hotproduct/finalize.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>

#include "app/frame/annotations.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/hotproduct/flags.hpp"
#include "app/hotproduct/reasons.hpp"
#include "jsonstrict/values.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/hotproduct/direct_answer.hpp"
#include "app/hotproduct/verify.hpp"
#include "cobracmd/command.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::hotproduct {
namespace {

using strutil::Blank;
using strutil::TrimSpace;

// These reasons are stored in the manifest and later matched by phrase in
// userFacingCoverageMissing: "web_search", "24h" and "terminal status" select the Chinese
// sentence. Rewording one can turn its text into the general sentence, and a semicolon inside one
// would split it into two parts.
constexpr std::string_view kWebSearchReason = "web_search is public search evidence, not native sales-rank data";
constexpr std::string_view k24hReason = "requested 24h/real-time window is not supported by available evidence";
constexpr std::string_view kNonTerminalReason = "platform run has not reached a terminal status";

// Cuts the path to its last component before looking for the dot, so a directory such as "v1.2"
// cannot supply the extension. "/d/v1.2/R.HTML" gives ".html", and "/d/v1.2/README" gives an empty
// string.
std::string lowerExt(const std::string& path) {
  const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const std::size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : strutil::Lower(base.substr(dot));
}

// The path relative to the delivery directory with "/" separators; empty
// when it lies outside.
std::string relativeTo(const std::string& path, const std::string& dir) {
  const std::string d = validate::CleanPath(dir);
  const std::string p = validate::CleanPath(path);
  if (p == d) return ".";
  // The slash at the end of the prefix stops "/d/out2/a.md" from counting as inside "/d/out". The
  // root already ends in one, and adding another would match nothing.
  const std::string prefix = d == "/" ? d : d + "/";
  return p.starts_with(prefix) ? p.substr(prefix.size()) : std::string();
}

// The two fixed file names are tested before the extensions; otherwise manifest.json would be
// listed as analysis data and direct_answer.md as a user report.
std::optional<Artifact> classifyHotProductArtifact(const std::string& path, const std::string& dir) {
  const std::string_view base = pathutils::SlashBase(path);
  const std::string ext = lowerExt(path);
  if (base == "manifest.json") return Artifact{path, "delivery_index", "internal", ""};
  if (base == "direct_answer.md") return Artifact{path, "document", "internal", ""};
  if (ext == ".html") return Artifact{path, "report", "user", "热销品洞察 HTML 报告"};
  // Markdown below data/ is working material and gets no classification from this function. The
  // test uses the path relative to the delivery directory, so a data folder higher up does not
  // matter.
  if (ext == ".md" && !relativeTo(path, dir).starts_with("data/")) {
    return Artifact{path, "report", "user", "热销品洞察 Markdown 报告"};
  }
  if (ext == ".xlsx") return Artifact{path, "raw_export", "user", "热销品洞察数据表"};
  if (ext == ".json") return Artifact{path, "analysis_data", "internal", ""};
  return std::nullopt;
}

// Issues and warnings are kept apart because they act differently: an issue stops the delivery
// from being completed, a warning is just passed on to the result.
struct NormalizedRuns {
  std::vector<ManifestRun> runs;
  std::vector<std::string> issues;
  std::vector<std::string> warnings;
};

// Turns the plan's runs into manifest runs with uniform platform, source and status values. The
// steps that follow can lower a completed run to partial and add the reason, but none raises a
// status. Runs come out sorted by platform.
NormalizedRuns normalizeHotProductRuns(const std::string& dir, const DeliveryPlan& plan) {
  NormalizedRuns out;
  for (const PlanRun& p : plan.PlatformRuns) {
    // A run is skipped when Requested is explicitly false; a plan that leaves the field out counts
    // as requested.
    if (p.Requested.has_value() && !*p.Requested) continue;
    const std::string key = normalizeHotProductPlatform(p.Platform);
    if (key.empty()) {
      out.issues.push_back("platform_runs contains an empty platform");
      continue;
    }
    if (!isSupportedHotProductPlatform(key)) {
      // Unlike the empty name above, an unsupported platform is reported but its run is kept, so
      // it still appears in the coverage.
      out.issues.push_back("platform_runs contains unsupported platform: " + std::string(TrimSpace(p.Platform)));
    }
    ManifestRun run;
    run.Platform = key;
    run.SourceKind = normalizeHotProductSourceKind(p.SourceKind);
    // The run's own window wins over the plan's, and "default" stands in when both are empty, so
    // the comparisons with "24h" below always have a value.
    run.TimeWindowRequested =
        strutil::Lower(jsonstrict::firstNonEmptyString({p.TimeWindowRequested, plan.TimeWindowRequested, "default"}));
    run.Status = normalizeHotProductRunStatus(p.Status);
    // Without an explicit answer the window counts as supported unless it is 24h. A completed run
    // asking for 24h and saying nothing about support thus becomes partial, while an explicit true
    // keeps it completed.
    run.TimeWindowSupported = p.TimeWindowSupported.value_or(run.TimeWindowRequested != "24h");
    run.CoverageMissing = std::string(TrimSpace(p.CoverageMissing));
    // Search results cannot stand for a platform's own sales data, so a completed search run is
    // lowered and given its reason. A run that had already failed or was blocked is left alone.
    if (run.SourceKind == "web_search" && run.Status == "completed") {
      run.CoverageMissing = appendMissingReason(run.CoverageMissing, kWebSearchReason);
      run.Status = "partial";
    }
    if (run.TimeWindowRequested == "24h" && !run.TimeWindowSupported) {
      if (run.Status == "completed") run.Status = "partial";
      // The reason is added whatever the status is, while only a completed run is lowered. A
      // search run with an unsupported 24h window therefore carries both reasons.
      run.CoverageMissing = appendMissingReason(run.CoverageMissing, k24hReason);
    }
    // Finalize closes the delivery, so a run still in progress, or one without a status, is
    // recorded as partial with a reason, not as an open state.
    if (run.Status == "planned" || run.Status == "running" || run.Status == "pending" || run.Status.empty()) {
      run.CoverageMissing = appendMissingReason(run.CoverageMissing, kNonTerminalReason);
      run.Status = "partial";
    }
    // The first count present wins, from the general one to the displayed one to the original one.
    // A later count does not replace an earlier one, even if the earlier one cannot be read as a
    // whole number.
    const AnyValue count = p.ProductCount ? p.ProductCount
                           : p.DisplayProductCount ? p.DisplayProductCount
                                                   : p.OriginalProductCount;
    if (count) {
      if (auto n = intFromAny(*count)) {
        run.ProductCount = std::make_shared<const JSON>(*n);
      } else {
        // A count that does not convert to an integer is kept as given, so the manifest still
        // shows what the plan said.
        run.ProductCount = count;
      }
    } else {
      out.warnings.push_back("platform " + key + " has no product_count; coverage.records will be null");
    }
    run.Route = std::string(TrimSpace(p.Route));
    run.SourcePath = absPath(p.SourcePath, dir);
    run.ExtractPath = absPath(p.ExtractPath, dir);
    run.ReportPath = absPath(p.ReportPath, dir);
    run.HTMLPath = absPath(p.HTMLPath, dir);
    run.XLSXPath = absPath(p.XLSXPath, dir);
    out.runs.push_back(std::move(run));
  }
  // buildHotProductManifest may remove this issue again by comparing the whole text, so both
  // places must use the same words.
  if (out.runs.empty()) out.issues.push_back("platform_runs is empty");
  // The stable sort keeps several runs of one platform in the order of the plan, so the same plan
  // gives the same list each time.
  std::stable_sort(out.runs.begin(), out.runs.end(),
                   [](const ManifestRun& a, const ManifestRun& b) { return a.Platform < b.Platform; });
  return out;
}

// Looks for reports lying in the delivery directory that no run declared. They are named in a
// single warning and never added to the artifacts, so files left by an earlier run cannot pass as
// results of this one.
std::optional<std::string> warnUnregisteredHotProductReports(const std::string& dir,
                                                             const std::set<std::string>& declared) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // A directory that cannot be opened gives no warning; the finalize step goes on, since this scan
  // is advisory.
  if (ec) return std::nullopt;
  for (auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
    // An error during the walk ends it, and the files found so far are still reported.
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code typeErr;
    if (it->is_directory(typeErr)) {
      // These trees are not entered, so the many Markdown files that packages bring along do not
      // flood the warning.
      if (name == ".git" || name == ".gomodcache" || name == "node_modules") it.disable_recursion_pending();
      continue;
    }
    const std::string path = it->path().string();
    const std::string lowered = strutil::Lower(name);
    if (lowered == "manifest.json" || lowered == "direct_answer.md") continue;
    if (relativeTo(path, dir).starts_with("data/")) continue;
    const std::string ext = lowerExt(path);
    if (ext != ".html" && ext != ".md" && ext != ".xlsx") continue;
    // Declared paths were cleaned in the same way, so two spellings of one path compare equal.
    const std::string cleaned = validate::CleanPath(path);
    if (declared.contains(cleaned)) continue;
    found.push_back(cleaned);
  }
  if (found.empty()) return std::nullopt;
  // The order of a directory walk is not specified; sorting makes the warning the same from run to
  // run.
  std::sort(found.begin(), found.end());
  return "unregistered artifacts in delivery dir are ignored (not declared by this run's platform_runs): " +
         strutil::Join(found, ", ");
}

// Gathers the files the runs declare, then the two output files, and sorts them for the manifest.
// A declared path must lie inside the delivery directory and exist before it is listed.
std::vector<Artifact> collectHotProductArtifacts(const std::string& dir,
                                                           const std::vector<ManifestRun>& runs,
                                                           const std::string& manifestPath,
                                                           const std::string& directAnswerPath,
                                                           std::vector<std::string>& warnings,
                                                           std::vector<std::string>& issues) {
  std::vector<Artifact> artifacts;
  std::set<std::string> declared;
  auto has = [&](const std::string& path) {
    return std::any_of(artifacts.begin(), artifacts.end(), [&](const Artifact& a) { return a.Path == path; });
  };
  for (const auto& run : runs) {
    for (const std::string* p : {&run.HTMLPath, &run.ReportPath, &run.XLSXPath}) {
      // Web addresses are passed over because the checks below apply to files on disk.
      if (Blank(*p) || isHotProductURL(*p)) continue;
      const std::string cleaned = validate::CleanPath(*p);
      // Recorded before the checks, so a declared path that is then rejected is not reported a
      // second time as unregistered.
      declared.insert(cleaned);
      // A plan naming /etc/passwd, or a report that is a link to a file
      // elsewhere, claims something the delivery does not hold: never
      // listed, linked or counted as its summary.
      if (!pathInside(cleaned, dir)) {
        issues.push_back("declared artifact lies outside the delivery directory: " + cleaned);
        continue;
      }
      if (!fileExists(cleaned)) {
        // A missing file is a warning and not an issue. If it was the sole report, the missing
        // summary is raised as an issue later.
        warnings.push_back("declared artifact does not exist: " + cleaned);
        continue;
      }
      // Several runs may point to the same combined report, which should be listed once.
      if (has(cleaned)) continue;
      // A declared file of an unrecognised kind is still shown to the user as a report, because
      // the run named it as one.
      artifacts.push_back(classifyHotProductArtifact(cleaned, dir)
                              .value_or(Artifact{cleaned, "report", "user", ""}));
    }
  }
  const std::string manifest = validate::CleanPath(manifestPath);
  // The manifest and the answer are listed without an existence check, as on a first run neither
  // has been written yet.
  if (!has(manifest)) artifacts.push_back({manifest, "delivery_index", "internal", ""});
  const std::string answer = validate::CleanPath(directAnswerPath);
  if (!has(answer)) artifacts.push_back({answer, "document", "internal", ""});
  if (auto warning = warnUnregisteredHotProductReports(dir, declared)) warnings.push_back(*warning);
  std::stable_sort(artifacts.begin(), artifacts.end(), [](const Artifact& a, const Artifact& b) {
    // The descending text comparison puts "user" before "internal", so what the reader can open
    // comes first.
    if (a.Visibility != b.Visibility) return a.Visibility > b.Visibility;
    return a.Path < b.Path;
  });
  return artifacts;
}

// Returns the report that serves as the summary, or an empty string when there is none, which the
// callers treat as a gap.
std::string chooseHotProductSummaryPath(const std::string& explicitPath,
                                        const std::vector<Artifact>& artifacts,
                                        std::vector<std::string>& warnings) {
  if (!Blank(explicitPath)) {
    if (fileExists(explicitPath)) return validate::CleanPath(explicitPath);
    warnings.push_back("explicit --summary-path does not exist: " + explicitPath);
    // A wrong explicit path does not fall back to the automatic choice. The result stays empty, so
    // the mistake shows and is not hidden behind another report.
    return {};
  }
  // The extension is the outer loop, so an HTML report wins over Markdown wherever it stands in
  // the list. Among several of one kind the first by path is taken, since the artifacts are
  // sorted.
  for (std::string_view ext : {".html", ".md"}) {
    for (const auto& a : artifacts) {
      if (a.Visibility == "user" && a.Type == "report" && lowerExt(a.Path) == ext) return a.Path;
    }
  }
  return {};
}

// The order of the tests matters. All runs completed without a summary fails the first test and
// ends as partial; one blocked and one failed run without a summary reach the last line and give
// failed.
std::string decideHotProductStatus(const std::vector<ManifestRun>& runs, const std::string& summary,
                                   const DeliveryPlan& plan) {
  // This must come first, because all_of is true for an empty list and the later tests would
  // misread a delivery without runs.
  if (runs.empty()) return Blank(plan.BlockedReason) ? "failed" : "blocked";
  auto all = [&](std::string_view s) {
    return std::all_of(runs.begin(), runs.end(), [&](const ManifestRun& r) { return r.Status == s; });
  };
  if (all("completed") && !summary.empty()) return "completed";
  if (all("blocked")) return "blocked";
  const bool some = std::any_of(runs.begin(), runs.end(), [](const ManifestRun& r) {
    return r.Status == "completed" || r.Status == "partial";
  });
  // A summary alone is enough for partial, even if every run failed, since the reader still
  // receives something.
  if (some || !summary.empty()) return "partial";
  return "failed";
}

// Whole numbers are printed as integers; anything else keeps its default text form, so an odd
// count is shown and not lost.
std::string countText(const JSON& value) {
  if (auto n = intFromAny(value)) return std::to_string(*n);
  return jsonstrict::defaultTextForm(value);
}

// Writes the facts as "key: value" lines. The key names are an interface: the direct answer looks
// up "category" to fill its opening sentence.
std::vector<std::string> buildHotProductFacts(const std::vector<ManifestRun>& runs,
                                              const std::vector<Artifact>& artifacts,
                                              const DeliveryPlan& plan) {
  const std::string requested = strutil::Join(requestedHotProductPlatforms(plan), ",");
  std::vector<std::string> completed, partial;
  // Two flags reduce the window support to one word. A single unsupported run gives "false", which
  // outranks "partial", the value used when windows are supported but some run is not completed.
  bool unsupported = false, notCompleted = false;
  for (const auto& run : runs) {
    (run.Status == "completed" ? completed : partial).push_back(run.Platform);
    if (!run.TimeWindowSupported) unsupported = true;
    // The partial list above receives every run that is not completed, so failed and blocked
    // platforms appear there too.
    if (run.Status != "completed") notCompleted = true;
  }
  std::vector<std::string> facts = {
      "platform: " + requested,
      "requested_platforms: " + requested,
      "completed_platforms: " + strutil::Join(completed, ","),
      "partial_platforms: " + strutil::Join(partial, ","),
      "category: " + std::string(TrimSpace(plan.Category)),
      "time_window_requested: " + strutil::Lower(TrimSpace(plan.TimeWindowRequested)),
      std::string("time_window_supported: ") + (unsupported ? "false" : notCompleted ? "partial" : "true"),
  };
  if (plan.DisplayProductCount) facts.push_back("display_product_count: " + countText(*plan.DisplayProductCount));
  if (plan.SupplierCount) facts.push_back("supplier_count: " + countText(*plan.SupplierCount));
  for (const auto& a : artifacts) {
    // User-visible workbooks are listed under report_path as well, so the key can occur several
    // times.
    if (a.Visibility == "user") facts.push_back("report_path: " + a.Path);
  }
  return facts;
}

// The step names the file; the writer's own words ride as details.cause.
errors::Error writeFailed(std::string message, const errors::Error& cause, const std::string& path) {
  return errors::NewInternal(
      std::move(message),
      {errors::WithReason(reasons::kWriteOutputFailed),
       errors::WithHint(fmt::format("Check that the directory of {} is writable and has free space, then run the "
                                    "command again.",
                                    path)),
       errors::WithDetails(nlohmann::ordered_json{{"cause", cause.Text()}}), errors::WithCause(cause)});
}

// What the agent does next with a delivery that is not complete: the
// platforms to run again (or the plan's block to lift), then finalize again.
std::string finalizeNextAction(const FinalizeResult& r, const DeliveryPlan& plan, const DeliveryOptions& options) {
  // An empty text means there is nothing left to do; the command handler relies on this when it
  // chooses a hint.
  if (r.Status == "completed") return "";
  const std::string again = fmt::format("run `sellbox workflow hot-product finalize --plan {} --delivery-dir {}` again",
                                        options.PlanPath, options.DeliveryDir);
  if (r.Status == "blocked") {
    return fmt::format("The delivery is blocked ({}): lift the block, record the platform runs in the plan, then {}.",
                       Blank(plan.BlockedReason) ? std::string("every platform run blocked")
                                                 : std::string(TrimSpace(plan.BlockedReason)),
                       again);
  }
  if (r.Status == "failed") {
    // Failed has two forms here: with no recorded run the advice is to run the platforms,
    // otherwise the failed ones are named.
    return r.Counts.Total == 0
               ? fmt::format("No platform run is recorded: run the requested platforms, record them in the plan's "
                             "platform_runs, then {}.",
                             again)
               : fmt::format("Every platform run failed ({}): run them again, record the new runs in the plan, then "
                             "{}.",
                             strutil::Join(r.Counts.FailedPlatforms, ","), again);
  }
  // Failed platforms lead the list, followed by the partial ones, which include blocked runs
  // because of how finalizeDelivery counts them.
  std::vector<std::string> gaps = r.Counts.FailedPlatforms;
  gaps.insert(gaps.end(), r.Counts.PartialPlatforms.begin(), r.Counts.PartialPlatforms.end());
  // No gaps with a status other than completed means that every run finished and something else is
  // lacking, for instance the report summary.
  if (gaps.empty()) {
    return fmt::format("Mend what issues names (a report summary, a requested platform), then {}; or deliver the "
                       "partial result as it stands.",
                       again);
  }
  return fmt::format("Fill the gaps of {} (see issues) and record them in the plan, then {}; or deliver the partial "
                     "result as it stands.",
                     strutil::Join(gaps, ","), again);
}

}  // namespace

// Gives the result as JSON for both the success output and the details of a failed delivery. The
// platform names behind the counts are not included; they reach the caller through the next
// action.
JSON finalizeResultJSON(const FinalizeResult& r) {
  JSON out = JSON::object();
  out["ok"] = r.OK;
  out["status"] = r.Status;
  out["manifest_path"] = r.ManifestPath;
  out["direct_answer_path"] = r.DirectAnswerPath;
  out["summary_path"] = r.SummaryPath;
  out["plan_path"] = r.PlanPath;
  // Set to an array before the loop, so a result without issues prints [] and not null.
  out["issues"] = JSON::array();
  for (const auto& s : r.Issues) out["issues"].push_back(s);
  out["warnings"] = JSON::array();
  for (const auto& s : r.Warnings) out["warnings"].push_back(s);
  out["next_action"] = r.NextAction;
  out["platform_counts"] = {{"total", r.Counts.Total},
                            {"completed", r.Counts.Completed},
                            {"partial", r.Counts.Partial},
                            {"failed", r.Counts.Failed}};
  return out;
}

// Puts the manifest together in memory without writing it. Runs are normalised first, since
// artifacts come from the runs, the summary from the artifacts, and the status from runs and
// summary together.
BuiltManifest buildHotProductManifest(const DeliveryOptions& options, const DeliveryPlan& plan) {
  BuiltManifest out;
  NormalizedRuns runs = normalizeHotProductRuns(options.DeliveryDir, plan);
  out.issues = planBaselineIssues(plan);
  out.issues.insert(out.issues.end(), runs.issues.begin(), runs.issues.end());
  out.warnings = runs.warnings;
  std::vector<Artifact> artifacts = collectHotProductArtifacts(
      options.DeliveryDir, runs.runs, options.ManifestPath, options.DirectAnswerPath, out.warnings, out.issues);
  const std::string summary = chooseHotProductSummaryPath(options.SummaryPath, artifacts, out.warnings);
  std::string status = decideHotProductStatus(runs.runs, summary, plan);
  // Judged with the status as first decided, before issues can lower it. An exempt delivery may
  // lack a report, so neither the missing summary nor an empty run list counts against it.
  const bool exempt = terminalAllowsEmptyArtifacts(plan.BlockedReason, status, summary, artifacts);
  if (summary.empty() && !exempt) out.issues.push_back("missing report summary artifact (.html or .md)");
  if (exempt) std::erase(out.issues, std::string("platform_runs is empty"));
  // Must follow the last change to the issues. One issue left turns completed into partial; a
  // blocked or failed status is not touched.
  if (!out.issues.empty() && status == "completed") status = "partial";

  Manifest& m = out.manifest;
  m.SchemaVersion = std::string(kManifestSchema);
  m.Status = status;
  m.BlockedReason = std::string(TrimSpace(plan.BlockedReason));
  m.SubagentID = std::string(kSubagent);
  m.SelectedSkill = jsonstrict::firstNonEmptyString({TrimSpace(plan.SelectedSkill), kSkill});
  m.DeliveryDir = options.DeliveryDir;
  m.SummaryPath = summary;
  // The facts read the artifacts and so have to be built before the next line moves them away.
  m.Facts = buildHotProductFacts(runs.runs, artifacts, plan);
  m.Artifacts = std::move(artifacts);
  // Coverage has its own wording: completed becomes "complete", failed becomes "partial", and
  // partial and blocked carry over unchanged.
  m.Coverage.Status = status == "completed" ? "complete" : status == "failed" ? "partial" : status;
  for (const auto& run : runs.runs) {
    // In the per-platform sources a blocked run appears as "partial", and its missing text tells
    // the cause.
    const std::string sourceStatus =
        run.Status == "completed" ? "complete" : run.Status == "failed" ? "failed" : "partial";
    m.Coverage.Sources.push_back(
        {"platform:" + run.Platform, sourceStatus, run.ProductCount, std::string(TrimSpace(run.CoverageMissing))});
  }
  m.HotProductPlan = options.PlanPath;
  const std::string normalized = options.DeliveryDir + "/data/normalized_products.json";
  struct stat st{};
  // lstat looks at the entry itself, so a link is recorded even if its target is gone. Without an
  // entry the field stays unset, and no warning is raised.
  if (::lstat(normalized.c_str(), &st) == 0) m.NormalizedProducts = normalized;
  // The runs are moved last because the facts and the coverage sources above still read them.
  m.PlatformRuns = std::move(runs.runs);
  m.GeneratedAt = strutil::FormatRFC3339Local(std::chrono::system_clock::now());
  return out;
}

// Runs the whole finalize step: resolve options, read the plan, build and check the manifest,
// write the answer and then the manifest, and check again. Errors are returned for input, path and
// write failures; a poor delivery is not an error here and shows in the result's status and
// issues.
std::expected<FinalizeResult, errors::Error> finalizeDelivery(
    const DeliveryOptions& given) {
  auto options = resolveHotProductDeliveryOptions(given, true);
  if (!options) return std::unexpected(options.error());
  auto plan = readHotProductPlanFile(options->PlanPath);
  if (!plan) return std::unexpected(plan.error());
  BuiltManifest built = buildHotProductManifest(*options, *plan);
  Manifest& manifest = built.manifest;

  // This check runs before either output is written, so what it finds can still change the status
  // and the text.
  const VerifyResult pre = verifyHotProductManifestWithOptions(*options, true, *plan, manifest);
  std::vector<std::string> issues = built.issues;
  appendUnique(issues, pre.Issues);
  std::vector<std::string> warnings = built.warnings;
  appendUnique(warnings, pre.Warnings);
  // Status and coverage are lowered together, because the manifest was built before these issues
  // were known. It has to happen before the body is judged and the answer is composed, as both
  // depend on the final status.
  if (!pre.Issues.empty() && manifest.Status == "completed") {
    manifest.Status = "partial";
    manifest.Coverage.Status = "partial";
  }

  auto body = readHotProductSummaryBody(options->SummaryBodyPath);
  if (!body) return std::unexpected(body.error());
  appendUnique(warnings, body->warnings);
  std::string text = body->body;
  // The wording is checked only when the manifest is not completed, since a completed delivery may
  // say so.
  if (!text.empty() && manifest.Status != "completed" &&
      containsCompletionClaim(text, plan->Category, requestedHotProductPlatforms(*plan))) {
    appendUnique(warnings, {"summary body contains completed/full wording while manifest is not "
                                      "completed; using safe fallback direct answer"});
    // An empty text makes the answer builder use its own opening and coverage list. The warning
    // tells the agent that its summary was set aside.
    text.clear();
  }

  const std::string answer = buildHotProductDirectAnswer(issues, text, manifest);
  // The answer is written first. If that fails, the function returns and the manifest on disk is
  // not replaced, so a new manifest is not left beside an answer that was never stored.
  if (auto w = writeHotProductTextAtomic(options->DirectAnswerPath, answer); !w) {
    return std::unexpected(writeFailed("write hot-product direct answer", w.error(), options->DirectAnswerPath));
  }
  if (auto w = writeHotProductJSONAtomic(options->ManifestPath, encodeHotProductManifest(manifest)); !w) {
    return std::unexpected(writeFailed("write hot-product manifest", w.error(), options->ManifestPath));
  }

  // The second check runs with both files in place. Its findings go into the result but no longer
  // alter the status or the files.
  const VerifyResult post = verifyHotProductManifestWithOptions(*options, false, *plan, manifest);
  FinalizeResult result;
  // OK rests on this last check alone, so issues found earlier can be listed in the result while
  // OK is true.
  result.OK = post.Issues.empty();
  result.Status = manifest.Status;
  result.ManifestPath = options->ManifestPath;
  result.DirectAnswerPath = options->DirectAnswerPath;
  result.SummaryPath = manifest.SummaryPath;
  result.PlanPath = options->PlanPath;
  result.Issues = issues;
  appendUnique(result.Issues, post.Issues);
  result.Warnings = warnings;
  appendUnique(result.Warnings, post.Warnings);
  for (const ManifestRun& run : manifest.PlatformRuns) {
    ++result.Counts.Total;
    if (run.Status == "completed") {
      ++result.Counts.Completed;
    } else if (run.Status == "failed") {
      ++result.Counts.Failed;
      result.Counts.FailedPlatforms.push_back(run.Platform);
    } else {
      // Anything neither completed nor failed is counted as partial, blocked runs included, so the
      // three counts add up to the total.
      ++result.Counts.Partial;
      result.Counts.PartialPlatforms.push_back(run.Platform);
    }
  }
  // Called last because the advice is drawn from the status and counts filled in above.
  result.NextAction = finalizeNextAction(result, *plan, *options);
  return result;
}

// Declares the command, its contract for the calling agent and its flags, and turns the result of
// finalizeDelivery into output or an error.
std::unique_ptr<cobracmd::Command> newHotProductFinalizeCommand() {
  auto cmd = cobracmd::NewCommand("finalize", "Finalize hot product delivery manifest and direct answer");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.InputFiles = {
        {"plan", "json", "The hot_product_plan.json the agent writes; its schema and an example to copy are this command's input_schema", nullptr, ""},
        {"summary-body", "markdown", "Optional: the user-facing summary and follow-up prompts the agent writes, as Markdown", nullptr,
         "## Summary\n\nThree hot products lead the category this month.\n\n- Want the price bands compared?\n"},
    };
    c.Idempotent = true;
    c.RequiredFlags = {{"plan", true}, {"delivery-dir", true}};
    c.ExitCodes = {reportedFailureExit("The result says ok false (the delivery is not complete, see issues), or no "
                                        "platform run delivered anything (subreason delivery_failed)")};
    c.OutputFields = {{"ok", "boolean", "Whether finalize wrote deterministic delivery files"},
                      {"status", "string", "completed, partial, blocked, or failed"},
                      {"manifest_path", "string", "Absolute manifest.json path"},
                      {"direct_answer_path", "string", "Absolute direct_answer.md path"},
                      {"summary_path", "string", "Absolute report summary path, preferring HTML then Markdown"},
                      {"issues", "array", "Semantic issues reflected in a non-completed status"},
                      {"warnings", "array", "Non-blocking delivery warnings"},
                      {"next_action", "string", "What to do next when the delivery is not complete; empty when it is"},
                      {"platform_counts", "object",
                       "Platform runs by outcome: total, completed, partial (any other non-failed) and failed"}};
    c.ExitCodes.push_back(missingInputFileExit());
    c.Samples["plan"] = "hot_product_plan.json";
    c.InputSchema = staticInputSchema(planInputSchema());
    return c;
  });
  // The flags write straight into this object and the handler holds a share of it, so the values
  // are still there when the command runs.
  auto values = std::make_shared<DeliveryOptions>(defaultHotProductDeliveryOptions());
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&values->PlanPath, flagnames::kFlagPlan, "", values->PlanPath, "hot_product_plan.json path");
  f.StringVar(&values->DeliveryDir, flagnames::kFlagDeliveryDir, "", values->DeliveryDir,
              "Delivery directory containing reports and data");
  f.StringVar(&values->ManifestPath, "manifest-output", "", values->ManifestPath,
              "manifest.json output path; relative paths are under --delivery-dir");
  f.StringVar(&values->DirectAnswerPath, "direct-answer-output", "", values->DirectAnswerPath,
              "direct_answer.md output path; relative paths are under --delivery-dir");
  f.StringVar(&values->SummaryPath, "summary-path", "", "",
              "Optional report summary path; HTML is preferred when omitted");
  f.StringVar(&values->SummaryBodyPath, "summary-body", "", "",
              "Optional Markdown file containing the user-facing summary and follow-up prompts");
  registerOutputFlagsWithDefault(*cmd, "json");
  cmd->Annotations[std::string(kPreserveSuccessfulOutput)] = "true";
  (void)describeInputFileFlag(*cmd, "plan", "JSON");
  (void)describeInputFileFlag(*cmd, "summary-body", "Markdown");
  cmd->Run = [values](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    auto result = finalizeDelivery(*values);
    if (!result) return std::unexpected(result.error());
    // A delivery that delivered nothing is the command's failure, whatever
    // its files' consistency says: the files stay, the error names it.
    if (result->Status == "failed") {
      const JSON payload = finalizeResultJSON(*result);
      std::string message =
          result->Counts.Total == 0
              ? std::string("hot-product delivery failed: no platform run is recorded")
              : fmt::format("hot-product delivery failed: {} of {} platform runs failed", result->Counts.Failed,
                            result->Counts.Total);
      if (!result->Issues.empty()) message += ": " + strutil::Join(result->Issues, "; ");
      return std::unexpected(errors::NewAPI(
          std::move(message), {errors::WithReason(frame::reasons::kCommandReportedFailure),
                               errors::WithSubreason("delivery_failed"), errors::WithHint(result->NextAction),
                               errors::WithDetails(payload)}));
    }
    auto printed = writeSuccessEnvelopeJSONWithMeta(&c, finalizeResultJSON(*result), nullptr);
    const errors::Structured* found = printed ? nullptr : printed.error().Find();
    // Output goes through unchanged when printing raised no structured error, or when the delivery
    // is OK and the error has another cause.
    if (!found || result->OK) return printed;
    // A delivery that is not complete says why: its status and issues lead
    // the message, its next action is the hint.
    errors::Structured told = *found;
    told.Message = result->Issues.empty()
                       ? fmt::format("delivery {}", result->Status)
                       : fmt::format("delivery {}: {}", result->Status, strutil::Join(result->Issues, "; "));
    // The next action is empty for a completed status. If the last check found issues in such a
    // delivery, the original hint is kept and not overwritten with nothing.
    if (!strutil::Blank(result->NextAction)) told.Hint = result->NextAction;
    return std::unexpected(errors::FromStructured(std::move(told)));
  };
  return cmd;
}

}  // namespace sellbox::app::hotproduct
