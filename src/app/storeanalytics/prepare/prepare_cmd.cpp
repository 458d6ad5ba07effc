/*
 * Builds the prepare command, which turns either one collect manifest or a frozen data plan into a
 * bundle. Parsed flags land in one shared SaprepFlags object that the command's Run closure keeps
 * alive. A run resolves the workspace, checks the output directory, then takes the manifest or the
 * plan road; the finishing step prints the engine's result or turns a failed status into an error.
 * Any error from a run marks the command so that an earlier output file survives. Positional
 * arguments are refused before all this, without the mark.
 */
#include "app/storeanalytics/prepare/prepare_cmd.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "app/frame/annotations.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/storeanalytics/shared/flags.hpp"
#include "app/storeanalytics/shared/reasons.hpp"
#include "storeengine/bundle/bundle_build.hpp"
#include "storeengine/collect/collect_options.hpp"
#include "storeengine/prepare/prepare.hpp"
#include "storeengine/shared/prepare_records.hpp"
#include "storeengine/workspace.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "ctx/context.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::storeanalytics {

namespace {

// The one status that the finishing step turns into an error; a result with any other status
// string is printed as a success.
constexpr std::string_view kSaprepFailed = "failed";
// The host store of this workflow; a manifest carries no namespace of its own.
constexpr std::string_view kSaprepNamespace = "veltrix_store";

// The prepare options are the flags as given; the forced datasets are
// normalized when the command runs.
struct SaprepFlags {
  std::string manifest;
  std::vector<std::string> forceDatasets;
  // No coverage result, workflow name or namespace: this command always
  // refreshes the planned windows in full, and the plan names the namespace.
  storeengine::LocalStoreAnalyticsPrepareOptions prepare;

  // Works on a copy, so the fields bound to the flags stay as parsed. It must be called after
  // parsing, because it reads forceDatasets at that moment.
  [[nodiscard]] storeengine::LocalStoreAnalyticsPrepareOptions options() const {
    storeengine::LocalStoreAnalyticsPrepareOptions o = prepare;
    o.ForceDatasets = normalizeLocalStoreAnalyticsForceDatasets(forceDatasets);
    return o;
  }
};

// The flags are bound to fields of f by address, so f must stay in place until the command has
// parsed and run. Registration order matters too: the tests compare the flag names in sequence,
// with the output flags last.
void saprepRegisterFlags(cobracmd::Command& cmd, SaprepFlags& f) {
  cobracmd::FlagSet& flags = cmd.Flags();
  flags.StringVar(&f.manifest, "manifest", "", "", "Workspace-relative ready collect manifest");
  flags.StringVar(&f.prepare.PlanPath, "plan", "", "", "Workspace-relative frozen DataPlan v1 JSON file");
  flags.StringVar(&f.prepare.WorkspaceRoot, flagnames::kFlagWorkspaceRoot, "", "",
                  std::string(storeengine::kLocalStoreAnalyticsWorkspaceRootUsage));
  flags.StringVar(&f.prepare.OutputDir, flagnames::kFlagOutputDir, "", ".sellbox_tmp/local-store-analytics/prepare",
                  "Workspace-relative bundle output directory");
  flags.StringVar(&f.prepare.ProviderVersion, "provider-version", "", "sellbox/local-store-analytics",
                  "Traceable sellbox provider version");
  flags.Int64Var(&f.prepare.MaxParallel, flagnames::kFlagMaxParallel, "", 5, "Independent shard concurrency (1-5)");
  flags.Int64Var(&f.prepare.ShardDays, "shard-days", "", 7,
                 "Split planned fetch windows into N-day shards before concurrent prepare (1-31)");
  flags.Int64Var(&f.prepare.JobRetries, "prepare-retries", "", 1, "Retries per failed or invalid prepare shard (0-5)");
  flags.Int64Var(&f.prepare.TimeBudgetSeconds, "time-budget-seconds", "", 120,
                 "Stop prepare before this runtime budget and return status=in_progress with resume_argv (0 disables)");
  flags.StringVar(&f.prepare.ResumeStatePath, "resume", "", "",
                  "Workspace-relative prepare-state.json from a previous status=in_progress prepare");
  flags.StringSliceVar(&f.forceDatasets, "force-datasets", "", {},
                       "Logical dataset IDs expected in this refresh; comma-separated and repeated flags are "
                       "supported. The plan window is always refreshed directly.");
  registerOutputFlagsWithDefault(cmd, "json");
}

StaticCommandContract saprepContract() {
  StaticCommandContract contract;
  contract.Mutating = true;
  contract.Idempotent = true;
  // Exit 30 stands for a run that prepared nothing, raised by finishLocalStoreAnalyticsPrepare,
  // and exit 33 for a run without a source, raised by saprepExecute. A change to either error has
  // to be matched here.
  contract.ExitCodes = {preparedNothingExit(),
                        {33, reasons::kMissingRequiredParameter, "Neither --manifest nor --plan was given"}};
  // These entries describe the rules to readers of the contract; saprepExecute makes the actual
  // checks on --manifest and --plan.
  contract.Constraints = {
      {"mutually_exclusive",
       {"manifest", "plan"},
       "Prepare either normalizes an existing manifest or collects gaps from a frozen data plan."},
      {"conditional_required",
       {"plan"},
       "High-level prepare requires a frozen plan; it refreshes the planned window directly without PC coverage."},
  };
  contract.OutputFields = {
      {"status", "string",
       "ready, partial, failed, covered, or in_progress; in_progress returns resumable shard state instead of a "
       "final bundle"},
      {"bundle_path", "string", "Workspace-relative LocalDataBundle v2 path"},
      {"validation_path", "string", "Workspace-relative validation result"},
      {"state_path", "string", "Workspace-relative resumable prepare state when status=in_progress"},
      {"resume_argv", "array", "Authoritative cross-platform argv for continuing an in_progress prepare"},
      {"datasets", "array", "Logical datasets actually prepared in this run"},
      {"completed_shards", "array", "Prepared shard receipts when a time budget stops the run"},
      {"remaining_shards", "array", "Not-yet-started shard receipts when status=in_progress"},
      {"failed_shards", "array", "Failed shard receipts with source dataset, window, and structured error"},
      {"failures", "array", "Source-scoped gaps that were excluded from a partial or failed bundle"},
  };
  return contract;
}

std::expected<storeengine::LocalStoreAnalyticsPrepareResult, errors::Error> saprepExecute(const SaprepFlags& f,
                                                                             const storeengine::LocalStoreAnalyticsPlannerDeps& deps) {
  // Order decides which error a caller sees: an unresolvable workspace hides a bad output
  // directory, and both hide a wrong choice of --manifest and --plan. The workspace comes first
  // because the other paths are resolved against it.
  auto workspace = storeengine::resolveLocalStoreAnalyticsWorkspace(f.prepare.WorkspaceRoot);
  if (!workspace) return std::unexpected(workspace.error());
  // One refusal for an output directory outside the workspace or unusable,
  // before any shard starts (each would otherwise fail on its own).
  auto out = workspace->resolveRelative(f.prepare.OutputDir, "--output-dir", storeengine::PathPresence::Optional);
  if (!out) return std::unexpected(out.error());
  // The directory need not exist yet, which is why the lookup above is Optional and mustExist is
  // false here.
  if (auto usable = pathutils::CheckDirectoryPath(out->Absolute, /*mustExist=*/false); !usable) {
    return std::unexpected(usable.error());
  }

  // Blank text counts as not given, so --manifest "  " with --plan "\t" falls through to the
  // missing-parameter error, and a blank plan beside a real manifest is no conflict.
  if (!strutil::Blank(f.manifest)) {
    if (!strutil::Blank(f.prepare.PlanPath)) {
      return std::unexpected(storeengine::conflictLocalStoreAnalyticsParameter("--manifest cannot be combined with --plan"));
    }
    auto manifest = workspace->resolveRelative(f.manifest, "--manifest", storeengine::PathPresence::Required);
    if (!manifest) return std::unexpected(manifest.error());
    // The shard, retry, budget, resume and force flags have no meaning for
    // a single manifest and are ignored here.
    return storeengine::buildLocalStoreAnalyticsBundleFromManifestForNamespace(*workspace, manifest->Absolute, manifest->Relative,
                                                                  f.prepare.OutputDir, f.prepare.ProviderVersion,
                                                                  std::string(kSaprepNamespace));
  }
  // Reached without a manifest, so a blank plan here means that neither source was given.
  if (strutil::Blank(f.prepare.PlanPath)) {
    return std::unexpected(storeengine::missingLocalStoreAnalyticsParameter("prepare requires either --manifest or --plan"));
  }
  return storeengine::prepareLocalStoreAnalyticsRequirement(cli::CommandContext(), f.options(), deps);
}

cobracmd::Result saprepRun(cobracmd::Command& c, const SaprepFlags& f, const storeengine::LocalStoreAnalyticsPlannerDeps& deps) {
  const std::string preserve(kPreserveSuccessfulOutput);
  // Drops a mark left by an earlier run of the same command object; otherwise a success now would
  // still carry it.
  c.Annotations.erase(preserve);
  auto result = saprepExecute(f, deps);
  // A run can fail in two places, in saprepExecute or while finishing (status "failed" or a write
  // error). Both end up in done, so the single check below marks them alike.
  cobracmd::Result done = result ? finishLocalStoreAnalyticsPrepare(c, *result) : std::unexpected(result.error());
  if (!done) {
    // The error envelope goes to standard output; an --output file that an
    // earlier successful run wrote stays as it was.
    c.Annotations[preserve] = "true";
  }
  return done;
}

}  // namespace

std::vector<std::string> normalizeLocalStoreAnalyticsForceDatasets(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    // For example ",store_overview,,\ttrade_orders\n" splits into four pieces, two of them empty,
    // and leaves store_overview and trade_orders.
    for (const std::string& piece : strutil::Split(value, ",")) {
      std::string id = strutil::Trim(piece);
      if (!id.empty()) out.push_back(std::move(id));
    }
  }
  return out;
}

// The arguments are joined with spaces and quoted as one string, so a and b appear as "a b" in the
// message.
errors::Error invalidLocalStoreAnalyticsPrepareArgs(const std::vector<std::string>& args) {
  return errors::NewValidation(
      fmt::format("prepare does not accept positional dataset arguments {}; pass forced datasets with "
                  "--force-datasets trade_orders,trade_order_items or repeat the flag",
                  strutil::Quote(strutil::Join(args, " "))),
      {errors::WithReason(reasons::kInvalidParameterValue),
       errors::WithSubreason("prepare_force_datasets_argument_invalid")});
}

std::expected<void, errors::Error> finishLocalStoreAnalyticsPrepare(cobracmd::Command& cmd,
                                                                    const storeengine::LocalStoreAnalyticsPrepareResult& result) {
  // Built before the status check because both outcomes use it: as the details of the error or as
  // the data of the success envelope.
  const jsonstrict::Value data = storeengine::localStoreAnalyticsPrepareResultJSON(result);
  if (result.Status == kSaprepFailed) {
    return std::unexpected(newPreparedNothingError("local store analytics prepare", result.Failures.size(), data));
  }
  auto written = writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::unique_ptr<cobracmd::Command> newLocalStoreAnalyticsPrepareCommand(const storeengine::LocalStoreAnalyticsPlannerDeps& deps) {
  // Shared ownership ties the flag storage to the command: registration stores addresses inside
  // this object, and the copy captured by Run keeps it alive after this function returns.
  auto flags = std::make_shared<SaprepFlags>();
  auto cmd = cobracmd::NewCommand(
      "prepare", "Normalize a ready collect manifest into LocalDataBundle v2", {},
      [](cobracmd::Command&, const cobracmd::Args& args) -> cobracmd::Result { if (args.empty()) return {}; return std::unexpected(invalidLocalStoreAnalyticsPrepareArgs(args)); });
  saprepRegisterFlags(*cmd, *flags);
  attachStaticContract(cmd.get(), saprepContract);
  // deps is captured by value, so the caller's object may go away before the command runs. The
  // positional arguments are ignored because the check given to NewCommand has already refused a
  // non-empty list.
  cmd->Run = [flags, deps](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return saprepRun(c, *flags, deps);
  };
  return cmd;
}

}  // namespace sellbox::app::storeanalytics
