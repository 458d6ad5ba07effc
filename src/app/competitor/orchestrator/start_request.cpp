// The request side of a competitor-analysis start: its flags, the original request text, the run directory it
// names, and the earlier start it may repeat. The request comes from exactly one of --request-text or
// --request-file/--request-base64, where a file and its base64 must agree; a start under a request turn
// already bound to a run resumes that run only when its request and plan match, and is refused otherwise.
#include "app/competitor/orchestrator/start_request.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "app/competitor/shared/command_errors.hpp"
#include "app/frame/commands/path_flags.hpp"
#include "app/competitor/shared/flags.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/shared/workflow_run_load.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "jsonstrict/lenient.hpp"
#include "pathutils/input.hpp"
#include "strutil/base64.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::competitor {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;

namespace {

// Counts bytes, not characters: at three bytes for a common Chinese character this is room for
// 43690 of them. The refusal in workflowStartRequestText spells the number out, so the two must
// change together.
constexpr std::size_t kStartMaxRequestBytes = 131072;

errors::Error startInvalidValue(std::string message) {
  return analysisValidationError(std::move(message), reasons::kInvalidParameterValue);
}

// A start names its run location by exactly one of the two flags.
std::expected<void, errors::Error> startExactlyOneOutput(const WorkflowStartOptions& options) {
  // A value of blanks counts as not given. Equal flags mean either both locations or neither, so
  // one comparison refuses both cases.
  const bool parent = !strutil::Trim(options.OutputParent).empty();
  const bool dir = !strutil::Trim(options.OutputDir).empty();
  if (parent == dir)
    return std::unexpected(startInvalidValue("provide exactly one of --output-parent or --output-dir"));
  return {};
}

// Missing stands apart from Failed because it alone may be waited out or replaced by the base64
// copy; a Failed read ends the start.
enum class StartFileRead { Read, Missing, Failed };

// Bytes is meaningful only for Read, and Err only for the other two kinds. The default is Failed,
// so a result nobody filled in cannot pass for an empty file.
struct StartFileResult {
  StartFileRead Kind = StartFileRead::Failed;
  std::string Bytes;
  errors::Error Err;
};

// Asks for the file's status first, since that is where "not there yet" can be told from other
// failures. The call follows links, so a link to an absent target also counts as Missing.
StartFileResult startReadRequestFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Copied at once, because a later library call may overwrite errno.
    const int e = errno;
    return {e == ENOENT ? StartFileRead::Missing : StartFileRead::Failed, {}, errors::FromErrno("stat", path, e)};
  }
  // The flag's one bound, checked before a byte is read.
  auto bytes = pathutils::ReadInputFile(path, {.bound = pathFlagBound("workflow.competitor-analysis.start", "request-file")});
  // The reader's error is passed on unchanged, so the caller can still recognise an InputRefusal
  // in it.
  if (!bytes) return {StartFileRead::Failed, {}, bytes.error()};
  return {StartFileRead::Read, std::move(*bytes), {}};
}

}  // namespace

// Binds each flag to a field of `o` by address, so `o` has to stay in place for as long as `cmd`
// may parse. The defaults given here repeat the initial values in WorkflowStartOptions; keep the
// two equal, since code that fills the struct without a command line, as the tests do, relies on
// the latter.
void registerCompetitorWorkflowStartFlags(cobracmd::Command& cmd, WorkflowStartOptions& o) {
  auto& f = cmd.Flags();
  // Every flag is listed in help: an agent finds the request flags there.
  f.StringVar(&o.RequestFile, "request-file", "", "", "UTF-8 file containing the original user request");
  f.StringVar(&o.RequestText, "request-text", "", "",
              "Original user request text; mutually exclusive with --request-file");
  f.StringVar(&o.RequestBase64, flagnames::kFlagRequestBase64, "", "",
              "Base64-encoded original request bound by the managed desktop plugin; may accompany --request-file");
  f.StringVar(&o.RequestTurn, flagnames::kFlagRequestTurn, "", "",
              "Opaque managed-plugin user-turn token; validated by the desktop plugin");
  f.StringVar(&o.OutputDir, flagnames::kFlagOutputDir, "", "",
              "Workflow run directory; may be absent or an existing empty directory");
  f.StringVar(&o.OutputParent, "output-parent", "", "",
              "Parent directory where the CLI creates a unique business-named run directory");
  f.StringVar(&o.Mode, flagnames::kFlagMode, "", "benchmark", "Workflow mode for new requests: benchmark");
  f.StringVar(&o.OutputLevel, flagnames::kFlagOutputLevel, "", "full_report",
              "Output level for new requests: store_list or full_report");
  f.StringVar(&o.Category, "category", "", "", "Concise category term for Veltrix benchmark discovery");
  f.Int64Var(&o.Count, flagnames::kFlagCount, "", 3,
             "Veltrix deep-analysis competitor count (1-5); legacy alias when --selection-count is omitted");
  // Shares its default of 3 with --count, so the value alone cannot show whether the user typed
  // it; WorkflowStartGiven carries that knowledge to the checks.
  f.Int64Var(&o.SelectionCount, flagnames::kFlagSelectionCount, "", 3,
             "Supplier selection target; defaults to 3 and may exceed the five-store deep-analysis limit");
  f.StringVar(&o.SelectionMode, "selection-mode", "", "rankings", "Supplier selection mode: rankings or custom");
  f.StringVar(&o.SelectionPurpose, "selection-purpose", "", "",
              "Selection purpose: delivery, selection, or full_report");
  f.StringSliceVar(&o.RequiredRankings, flagnames::kFlagRequiredRanking, "", {},
                   "Required deterministic ranking: gmv, order, inquiry, or visitor; repeat for a subset");
  f.Int64Var(&o.StoreListLimit, flagnames::kFlagStoreListLimit, "", 0,
             "store_list delivery limit; 0 returns all eligible frozen candidates without widening later analysis");
  f.Int64Var(&o.VeltrixCount, "veltrix-count", "", 0, "Veltrix count for explicit_multi_platform");
  f.Int64Var(&o.CountWexo, "wexo-count", "", 0,
             "Legacy compatibility only; new standard Workflow runs reject Wexo targets");
  f.StringVar(&o.PlatformScope, flagnames::kFlagPlatformScope, "", "veltrix_only",
              "Platform scope; new standard Workflow runs accept veltrix_only");
  f.StringSliceVar(&o.RequestedPlatform, "requested-platform", "", {}, "Explicit requested platforms");
  f.StringSliceVar(&o.ExcludedPlatform, "excluded-platform", "", {}, "Explicit excluded platforms");
  f.StringVar(&o.PlatformEvidence, "platform-evidence", "", "", "Exact user phrase limiting or excluding a platform");
  f.StringVar(
      &o.SelectionMetric, flagnames::kFlagSelectionMetric, "", "balanced",
      "Supplier ranking dimensions: balanced, one metric, or a comma-separated subset of gmv,order,inquiry,visitor");
  f.StringVar(&o.StatDate, flagnames::kFlagStatDate, "", "",
              "Shop-product date: yyyy-MM-dd; defaults to run-frozen Asia/Shanghai T-2 (legacy latest is accepted as "
              "the same default)");
  f.StringVar(&o.TargetMarket, "target-market", "", "",
              "Optional market focus; recorded as analysis focus unless a source supports filtering");
  f.BoolVar(&o.IncludeOwnStore, "include-own-store", "", false, "Include the user's own store as a baseline");
  f.StringVar(&o.OwnStoreURL, flagnames::kFlagOwnStoreUrl, "", "", "Optional own Veltrix store URL");
  f.StringVar(&o.ProductURL, flagnames::kFlagProductUrl, "", "", "Required target product URL in product mode");
  f.StringVar(&o.TargetURL, "target-url", "", "",
              "One external Veltrix store or mobile store-card URL; resolves to one benchmark store");
  f.StringSliceVar(
      &o.CompetitorURLs, flagnames::kFlagCompetitorUrl, "", {},
      "Explicit Veltrix competitor store URL for full_report; repeat 1-5 times in authoritative user order");
  f.StringSliceVar(&o.FocusTopics, "focus", "", {}, "Analysis focus topic; repeatable");
  f.StringVar(&o.FocusText, "focus-text", "", "", "Original user wording for analysis focus");
  f.StringSliceVar(&o.ExcludedModules, "exclude-module", "", {}, "Optional report module to omit");
  f.StringSliceVar(&o.Renderers, "renderer", "", {"md", "html", "xlsx"}, "Requested renderers");
  f.StringVar(&o.ReportTitle, flagnames::kFlagReportTitle, "", "", "Business report title; CLI derives one safe stem");
  f.BoolVar(&o.OpenAnalysis, "open-analysis", "", true, "Allow post-delivery facts-bound follow-up analysis");
}

// Settles conflicts between the flags first, then decodes the base64, then reads the file, and
// applies the size rule last to whichever source supplied the text.
std::expected<std::string, errors::Error> workflowStartRequestText(
    const ctx::Context& context, const WorkflowStartOptions& options) {
  const std::string text = strutil::Trim(options.RequestText);
  const std::string file = strutil::Trim(options.RequestFile);
  const std::string encoded = strutil::Trim(options.RequestBase64);
  // Plain text excludes both other sources, while a file and base64 may come together as two
  // copies of one request.
  if (!text.empty() && (!file.empty() || !encoded.empty())) {
    return std::unexpected(
        startInvalidValue("--request-text cannot be combined with --request-file or --request-base64"));
  }
  if (text.empty() && file.empty() && encoded.empty()) {
    // A left-out input, as everywhere else.
    return std::unexpected(analysisValidationError(
        "provide --request-text, --request-file, or --request-base64", reasons::kMissingRequiredParameter));
  }
  std::string decoded;
  if (!encoded.empty()) {
    // Decoded before the file is touched, so malformed base64 is refused even when the file could
    // be read.
    auto bytes = strutil::Base64Decode(encoded);
    if (!bytes) {
      return std::unexpected(analysisValidationError(
          "decode --request-base64", reasons::kInvalidData,
          "illegal base64 data at input byte " + std::to_string(bytes.error().offset)));
    }
    // Trimmed in the same way as the file's content, so a final newline in one copy does not count
    // as a difference.
    decoded = strutil::Trim(*bytes);
  }
  std::string request;
  if (!text.empty()) {
    request = text;
  } else if (!file.empty()) {
    // A managed host may write the file just after launching the start.
    static constexpr std::chrono::milliseconds kWaits[] = {
        std::chrono::milliseconds(50),  std::chrono::milliseconds(100), std::chrono::milliseconds(200),
        std::chrono::milliseconds(400), std::chrono::milliseconds(800), std::chrono::milliseconds(1600)};
    StartFileResult read;
    // Makes at most seven reads with six waits between them, 3150 ms in total. On the seventh pass
    // attempt equals 6, the number of waits.
    for (std::size_t attempt = 0;; ++attempt) {
      // Repeated on each pass, so the path that is read was checked in the same pass. The check
      // has to let an absent file through, or the waiting below would never be reached.
      auto path = validate::SafeInputPathForFlag(options.RequestFile, "--request-file");
      if (!path) return std::unexpected(path.error());
      read = startReadRequestFile(*path);
      // Only a missing file without base64 goes round again. The test on attempt must stay ahead
      // of the sleep, which would otherwise index past the end of kWaits.
      if (read.Kind != StartFileRead::Missing || !encoded.empty() || attempt == std::size(kWaits)) break;
      // A wait cut short by the context ends the start with the context's error instead of reading
      // again.
      if (!ca::SleepFor(context, kWaits[attempt])) return std::unexpected(ca::ContextErr(context));
    }
    // The host's base64 copy stands in for the absent file. A file that exists but cannot be read
    // is not replaced this way and is reported below.
    if (read.Kind == StartFileRead::Missing && !encoded.empty()) {
      request = decoded;
    } else if (read.Kind != StartFileRead::Read) {
      // Over the bound, or no regular file: the reader's named refusal.
      if (errors::As<pathutils::InputRefusal>(read.Err) != nullptr) return std::unexpected(read.Err);
      // Also reached when the file is still missing after the last wait; the cause then is the
      // failed stat.
      return std::unexpected(analysisValidationError("read --request-file", reasons::kInvalidData, read.Err));
    } else {
      // An empty file gives an empty request here. Without base64 it is refused by the size check
      // at the end; with a non-empty base64 text it already counts as a difference.
      request = strutil::Trim(read.Bytes);
      if (!encoded.empty() && request != decoded) {
        return std::unexpected(analysisValidationError(
            "--request-file and --request-base64 must contain the same original request", reasons::kInvalidData));
      }
    }
  } else {
    request = decoded;
  }
  // Covers every source after trimming, so a file of blanks or base64 that decodes to blanks is
  // refused here although its flag was given.
  if (request.empty() || request.size() > kStartMaxRequestBytes) {
    return std::unexpected(
        analysisValidationError("original request must contain 1..131072 UTF-8 bytes", reasons::kInvalidData));
  }
  return request;
}

// Picks a path and creates nothing, so a name found under the parent is free only as of this
// check.
std::expected<std::string, errors::Error> workflowStartOutputDir(
    const WorkflowStartOptions& options, const ca::WorkflowPlan& plan) {
  if (auto one = startExactlyOneOutput(options); !one) return std::unexpected(one.error());
  if (!strutil::Trim(options.OutputDir).empty())
    return validate::SafeOutputPathForFlag(options.OutputDir, "--output-dir");
  auto parent = validate::SafeOutputPathForFlag(options.OutputParent, "--output-parent");
  if (!parent) return std::unexpected(parent.error());
  std::string base = strutil::Trim(plan.ReportStem);
  // Keeps the candidate from being the parent directory itself when the plan has no stem.
  if (base.empty()) base = "competitor-analysis";
  for (int n = 1; n <= 999; ++n) {
    // The first try is the bare name and numbering starts at 2: "report", "report-v2",
    // "report-v3".
    const std::string name = n == 1 ? base : base + "-v" + std::to_string(n);
    const std::string candidate = (fs::path(*parent) / name).string();
    struct stat st {};
    // Looks at the entry itself without following links, so a dangling link also counts as a taken
    // name.
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    const int e = errno;
    // Only a definite "does not exist" makes a name free. Another error, such as a denied
    // permission, leaves that open, so the search stops instead of trying the next number.
    if (e == ENOENT) return candidate;
    return std::unexpected(analysisValidationError("inspect --output-parent candidate", reasons::kPathInvalid,
                                                             errors::FromErrno("lstat", candidate, e).Text()));
  }
  return std::unexpected(analysisValidationError(
      "unable to allocate a unique competitor-analysis run directory under --output-parent", reasons::kWriteOutputFailed));
}

// Works on copies and compares their JSON text, so a field that WorkflowPlanJSON writes takes part
// without being listed here. A new field that differs from one start to the next has to be cleared
// below, or a repeated start would be taken for a different one.
bool workflowSameStartPlan(const ca::WorkflowPlan& a, const ca::WorkflowPlan& b) {
  ca::WorkflowPlan left = a, right = b;
  for (ca::WorkflowPlan* p : {&left, &right}) {
    p->RunID.clear();
    p->CreatedAt.clear();
    p->CategoryID = 0;
  }
  return ca::WorkflowPlanJSON(left).dump() == ca::WorkflowPlanJSON(right).dump();
}

// Makes a repeated start under one request turn find its run again. It gathers candidate
// directories, takes the first whose stored plan has the same turn and purpose, and then either
// resumes that run or refuses; later candidates are not consulted.
std::expected<std::optional<WorkflowEarlierStart>, errors::Error> workflowExistingStart(
    const ctx::Context& context, const std::string& requestText, const WorkflowStartOptions& options,
    const ca::WorkflowPlan& plan) {
  const std::string turn = strutil::Trim(plan.Parameters.RequestTurn);
  // Without a turn there is nothing to recognise a repeat by, so the caller gets no earlier run,
  // even if an identical one exists.
  if (turn.empty()) return std::nullopt;
  if (auto one = startExactlyOneOutput(options); !one) return std::unexpected(one.error());
  std::vector<std::string> candidates;
  if (!strutil::Trim(options.OutputDir).empty()) {
    auto dir = validate::SafeOutputPathForFlag(options.OutputDir, "--output-dir");
    if (!dir) return std::unexpected(dir.error());
    // A named directory is the sole candidate; its neighbours are not searched.
    candidates.push_back(*dir);
  } else {
    auto parent = validate::SafeOutputPathForFlag(options.OutputParent, "--output-parent");
    if (!parent) return std::unexpected(parent.error());
    std::error_code ec;
    // An absent parent may also set ec to "no such file", which just means that nothing was
    // started there yet. Other errors are reported, because they would hide an existing run.
    if (!fs::exists(fs::symlink_status(*parent, ec))) {
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(
            analysisValidationError("inspect --output-parent", reasons::kPathInvalid, ec.message()));
      }
      return std::nullopt;
    }
    fs::directory_iterator it(*parent, ec);
    if (ec)
      return std::unexpected(
          analysisValidationError("inspect --output-parent", reasons::kPathInvalid, ec.message()));
    // A failed increment turns the iterator into the end iterator and sets ec, so the loop stops
    // and the check after it reports the error. Without that check a partial listing would pass
    // for a complete one.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      // Links are skipped even when they lead to a directory, so only real subdirectories of the
      // parent are considered. An entry whose type cannot be read is passed over too.
      if (it->is_symlink(sec) || !it->is_directory(sec)) continue;
      // A run another start is still building ("." name ".staging-" id) is
      // no run yet: it appears under its own name once complete.
      const std::string name = it->path().filename().string();
      if (name.starts_with(".") && name.find(".staging-") != std::string::npos) continue;
      candidates.push_back(it->path().string());
    }
    if (ec)
      return std::unexpected(
          analysisValidationError("inspect --output-parent", reasons::kPathInvalid, ec.message()));
    // Directory listings come in no fixed order; sorting makes the first match the same each time.
    // The order is textual, so "report-v10" comes before "report-v2".
    std::sort(candidates.begin(), candidates.end(), [](const std::string& x, const std::string& y) {
      return fs::path(x).filename() < fs::path(y).filename();
    });
  }
  const std::string purpose = ca::CompetitorWorkflowSelectionPurpose(plan);
  for (const std::string& dir : candidates) {
    auto bytes = ca::readFileContext(context, (fs::path(dir) / ca::kWorkflowPlanFile).string());
    // A directory without a readable, decodable plan is not treated as a run. Skipping it lets
    // unrelated folders share the parent without blocking the start.
    if (!bytes) continue;
    nlohmann::ordered_json value = jsonstrict::DecodeOrDiscarded<nlohmann::ordered_json>(*bytes);
    if (value.is_discarded()) continue;
    auto earlier = ca::DecodeWorkflowPlan(value);
    if (!earlier) continue;
    // The purpose belongs to the key: one turn may own a "selection" run and a "delivery" run side
    // by side, and neither is a conflict for the other.
    if (strutil::Trim(earlier->Parameters.RequestTurn) != turn ||
        ca::CompetitorWorkflowSelectionPurpose(*earlier) != purpose) {
      continue;
    }
    auto request =
        ca::readFileContext(context, (fs::path(dir) / ca::kWorkflowInternalDir / ca::kWorkflowRequestFile).string());
    // A stored request that cannot be read counts as different, so the start is refused rather
    // than resumed on the plan alone. Both texts are trimmed, so a final newline in the file does
    // no harm.
    const bool same = request && strutil::Trim(*request) == strutil::Trim(requestText) &&
                      workflowSameStartPlan(*earlier, plan);
    if (!same) {
      return std::unexpected(analysisValidationError(
          "the managed request-turn is already bound to a different competitor-analysis start", reasons::kScopeMismatch,
          "reuse the original high-level tool, category, request, purpose, and selection parameters"));
    }
    auto run = loadAndReconcileCompetitorWorkflow(context, dir);
    // Fails instead of moving on to the next candidate: the turn is known to belong to this run,
    // and returning no match would let a second run be created for it.
    if (!run) {
      return std::unexpected(analysisValidationError("resume idempotent competitor-analysis start",
                                                               reasons::kInvalidData, run.error()));
    }
    // Returns the plan stored with the run, not the one just built, so the run id and creation
    // time stay those of the first start.
    return WorkflowEarlierStart{std::move(run->State), std::move(run->Plan)};
  }
  // No candidate carries this turn and purpose, which tells the caller that the start is a new
  // one.
  return std::nullopt;
}

}  // namespace sellbox::app::competitor
