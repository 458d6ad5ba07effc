// The monitor command group and its init and init-from-report commands: a new monitor folder gets its
// configuration (targets, cron schedule in Asia/Shanghai, retention), a runtime launcher and a first baseline run
// straight away. A baseline that no target answered is rolled back, so a failed init leaves no configuration.
#include "app/competitor/monitor/monitor_cmds.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/flags.hpp"
#include "app/competitor/monitor/monitor_live_collector.hpp"
#include "app/competitor/monitor/monitor_runtime_cmds.hpp"
#include "app/competitor/orchestrator/workflow_payload.hpp"
#include "app/competitor/shared/native_error.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/shared/run_dir_command.hpp"
#include "app/competitor/shared/workflow_run_load.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/commands/version.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/monitor/monitor_runtime.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/shared/monitor_store.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/receipts/delivery_receipt.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "errors/display.hpp"
#include "execpipeline/selfexe.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::competitor {

namespace ca = competitoranalysis;
using Json = nlohmann::ordered_json;

namespace {

// The three baseline exit entries describe the outcomes monitorRunFailedError can end with: code
// 50 when the network region was rejected, 12 when the answers held no live data, and 70 when
// neither cause is named. They are documentation attached to the command contracts, so a change to
// a reason or to that function's choice of error has to be repeated here.
StaticExitCode baselineBlockedExit() {
  return {50, "network_region_blocked",
          "Every source of the baseline run was region blocked: no configuration was written; each target's error "
          "is in error.next_action; run it again from a network the service accepts"};
}

StaticExitCode baselineFailedExit() {
  return {70, reasons::kMonitorRunFailed,
          "The baseline run failed for a cause it does not name: no configuration was written; each target's error "
          "is in error.next_action"};
}

StaticExitCode baselineNoLiveDataExit() {
  return {12, "monitor_live_data_unavailable",
          "The service's answers held no usable real-time data for the baseline run: no configuration was written; "
          "each target's error is in error.next_action"};
}

constexpr std::string_view kMonInitConfigFile = "monitor_config.json";
// In cron order this is minute 0, hour 10, any day of the month, any month, weekday 1: Mondays at
// 10:00 in the monitor's time zone.
constexpr std::string_view kDefaultScheduleExpr = "0 10 * * 1";
constexpr std::int64_t kDefaultRetention = 60;
constexpr auto kMonInitDefaultTimeout = std::chrono::minutes(4);
// One text serves both callers of zoneAndRetentionValid: runInit wraps it as a validation error,
// while initializeCompetitorMonitor returns it as a plain engine error.
constexpr std::string_view kZoneRetentionMessage = "--timezone must be Asia/Shanghai and --retention must be positive";

// ScheduleExpr and Timezone are empty until the flags registered by registerScheduleFlags fill
// them in, and an empty Timezone is refused later on. The init-from-report command fills in just
// the schedule, timezone, retention and timeout, because initializeCompetitorMonitor takes the
// root as its own argument and reads neither TargetsJSON nor LegacySeedManifest.
struct MonitorInitOptions {
  std::string Root;
  std::string TargetsJSON;
  std::string LegacySeedManifest;
  std::string ScheduleExpr;
  std::string Timezone;
  std::int64_t Retention = kDefaultRetention;
  cobracmd::Duration Timeout = kMonInitDefaultTimeout;
};

// The zone must match the constant exactly, with no trimming or case folding. A retention of 1 is
// the smallest accepted; 0 and negative values are refused.
bool zoneAndRetentionValid(const MonitorInitOptions& o) {
  return o.Timezone == ca::kMonitorTimeZone && o.Retention >= 1;
}

std::string configPathOf(std::string_view root) {
  return (std::filesystem::path(root) / std::filesystem::path(kMonInitConfigFile)).string();
}

// Succeeds only when nothing sits at the config path. The monitor folder itself may exist or be
// absent, since both cases give ENOENT for the file inside it. Every other failure, such as a
// permission error, is refused, because the state of the path is then unknown.
std::expected<void, errors::Error> validateNewCompetitorMonitorRoot(std::string_view root) {
  const std::string path = configPathOf(root);
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the config path counts as an existing
  // configuration even when its target is gone.
  if (::lstat(path.c_str(), &st) == 0) {
    return std::unexpected(errors::New(fmt::format("monitor config already exists: {}", path)));
  }
  if (errno == ENOENT) return {};
  // errno is saved at once because strerror and the formatting below may change it before
  // WithErrno reads it.
  const int err = errno;
  return std::unexpected(errors::WithErrno(fmt::format("cannot inspect monitor config {}: {}", path, std::strerror(err)), err));
}

// Turns the requested selections into configuration targets, keeping their order and stopping at
// the first bad one. The schema version is accepted but not used. Disabled targets are checked and
// kept like enabled ones, and an empty list gives an empty result rather than an error.
std::expected<std::vector<ca::MonitorTarget>, errors::Error> resolveMonitorTargets(
    std::string_view, const std::vector<ca::MonitorTargetSelection>& selections) {
  std::vector<ca::MonitorTarget> targets;
  for (std::size_t i = 0; i < selections.size(); ++i) {
    const auto& s = selections[i];
    // Messages count from 1, so a fault in the entry at index 0 is reported as "target 1".
    const std::size_t n = i + 1;
    ca::MonitorTarget t;
    t.Label = s.Label;
    t.Enabled = s.IsEnabled();
    if (s.Type == ca::kMonitorTargetStore) {
      // Domain and id are taken from the normalised store rather than from the input, so the
      // configuration holds one agreed form of both.
      auto store = ca::NormalizeMonitorStore(s.Domain, s.DomainID);
      if (!store) return std::unexpected(errors::Wrapf(fmt::format("target {}", n), store.error()));
      t.Type = ca::kMonitorTargetStore;
      t.Domain = store->domain;
      t.DomainID = store->domain_id;
    } else if (s.Type == ca::kMonitorTargetProduct) {
      t.Type = ca::kMonitorTargetProduct;
      // The product fields are trimmed before validation, so what is checked is exactly what gets
      // stored.
      t.ProductID = strutil::Trim(s.ProductID);
      t.ProductURL = strutil::Trim(s.ProductURL);
      t.OwnerDomainID = strutil::Trim(s.OwnerDomainID);
      if (auto ok = ca::ValidateMonitorTarget(t); !ok) {
        return std::unexpected(errors::Wrapf(fmt::format("target {}", n), ok.error()));
      }
    } else {
      return std::unexpected(errors::New(fmt::format("target {} has unsupported type {}", n, strutil::Quote(s.Type))));
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

// Clean-up for a path that is already returning an error. Failures of the removals are dropped on
// purpose so that the caller still reports the original cause.
void discardMonitorInitRuntimeArtifacts(const std::string& configPath) {
  (void)ca::RemoveMonitorRuntimeLauncher(configPath);
  std::error_code ec;
  std::filesystem::remove(configPath, ec);
}

// Decides whether the baseline was good enough to keep. False means the configuration stays, true
// means it was removed, and an error means the removal itself failed. One complete or partial
// target is enough to keep it: statuses failed, failed, partial give false, while three failed
// ones give true. A receipt without targets is rolled back as well.
std::expected<bool, errors::Error> rollbackMonitorInitConfig(const std::string& configPath,
                                                            const ca::MonitorRunReceipt& run) {
  for (const auto& t : run.Targets) {
    if (t.Status == "complete" || t.Status == "partial") return false;
  }
  std::error_code ec;
  std::filesystem::remove(configPath, ec);
  // A file that is already gone is the wanted end state, so it does not count as a failed
  // rollback.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(errors::WithErrno(fmt::format("rollback unusable monitor config: {}", ec.message()), ec));
  }
  // The configuration is removed before the launcher, so an error at this point still leaves no
  // configuration behind and a later init in the same folder is not refused.
  if (auto removed = ca::RemoveMonitorRuntimeLauncher(configPath); !removed) return std::unexpected(removed.error());
  return true;
}

// Keys come out in the order they are assigned, because Json is the ordered variant. launcher_path
// and warnings are left out when empty, whereas config_path and schedule_message are present even
// as empty strings, which is how a rolled-back init shows up.
Json initReceiptJSON(const std::string& configPath, const std::string& message, const std::string& launcher,
                     const ca::MonitorRunReceipt& run, const std::vector<std::string>& warnings) {
  Json out;
  out["schema_version"] = "monitor-init-receipt/v1";
  out["config_path"] = configPath;
  out["schedule_message"] = message;
  if (!launcher.empty()) out["launcher_path"] = launcher;
  out["run"] = ca::MonitorRunReceiptJSON(run);
  if (!warnings.empty()) out["warnings"] = warnings;
  return out;
}

// The run travels next to its rendered receipt so that the commands can test its status and build
// an error from it without reading the JSON back.
struct MonInitResult {
  Json receipt;
  ca::MonitorRunReceipt run;
};

// Shared core of both init commands. The order is fixed: resolve the targets, prepare the
// launcher, write the configuration that refers to it, run the baseline from that file, then keep
// or roll back. From the configuration write onwards, each failing step undoes the launcher, and
// from the baseline onwards the configuration too. A baseline in which every target failed is not
// an error here; callers have to look at run.Status.
std::expected<MonInitResult, errors::Error> initializeCompetitorMonitor(
    const ctx::Context& context, const std::string& root, std::string_view schemaVersion,
    const std::vector<ca::MonitorTargetSelection>& selections, std::vector<std::string> warnings,
    const MonitorCollectorFactory& collectors, const MonitorInitOptions& o) {
  // runInit has already made this check, but runInitFromReport relies on this one.
  if (!zoneAndRetentionValid(o)) return std::unexpected(errors::New(std::string(kZoneRetentionMessage)));
  const std::string configPath = configPathOf(root);
  if (auto fresh = validateNewCompetitorMonitorRoot(root); !fresh) return std::unexpected(fresh.error());
  // The monitor's clock is China Standard Time throughout the engine; the
  // zone is fixed, so the current instant is all that is needed here.
  const ca::MonitorTime now = std::chrono::system_clock::now();
  // The launcher preparation, the configuration write and the baseline run all receive the context
  // of this one object, so they share a single budget rather than getting the full timeout each.
  // Resolving targets and rolling back take no context.
  ca::Timeout bounded(context, o.Timeout);
  auto collector = collectors();

  auto targets = resolveMonitorTargets(schemaVersion, selections);
  if (!targets) return std::unexpected(targets.error());

  ca::MonitorConfig config;
  config.SchemaVersion = ca::kMonitorConfigSchema;
  config.Targets = std::move(*targets);
  config.Schedule = {"cron", strutil::Trim(o.ScheduleExpr), o.Timezone, ""};
  config.RetentionSnapshots = o.Retention;
  config.AlertThresholds = {10, 5};

  auto cli = currentMonitorCLIPath();
  if (!cli) return std::unexpected(cli.error());
  // The launcher comes before the configuration because its binding is stored in config.Runtime
  // and has to be part of what is written.
  auto binding = ca::PrepareMonitorRuntimeLauncher(bounded.context(), configPath, *cli);
  if (!binding) return std::unexpected(binding.error());
  config.Runtime = *binding;
  if (auto written = ca::WriteMonitorConfig(bounded.context(), configPath, config); !written) {
    (void)ca::RemoveMonitorRuntimeLauncher(configPath);
    return std::unexpected(written.error());
  }
  // RunMonitor is given the path and not the config object, so the file must be on disk by now. An
  // error here means the run as a whole could not be carried out; targets that merely failed are
  // reported inside a successful receipt and handled by the rollback below.
  auto run = ca::RunMonitor(bounded.context(), configPath, now, collector.get());
  if (!run) {
    discardMonitorInitRuntimeArtifacts(configPath);
    return std::unexpected(run.error());
  }
  // The message is built before the rollback decision, so a failure to build it discards the new
  // monitor even after a good baseline: without the message the user could not schedule it.
  auto message = monitorRuntimeScheduleMessage(configPath, *binding);
  if (!message) {
    discardMonitorInitRuntimeArtifacts(configPath);
    return std::unexpected(message.error());
  }
  auto rolledBack = rollbackMonitorInitConfig(configPath, *run);
  if (!rolledBack) return std::unexpected(rolledBack.error());
  // After a rollback the receipt carries an empty path and message and no launcher, since none of
  // them refers to anything that still exists. The run is kept because it holds the reason each
  // target failed.
  if (*rolledBack) {
    warnings.push_back("init_rolled_back:no target produced a usable baseline");
    return MonInitResult{initReceiptJSON("", "", "", *run, warnings), *run};
  }
  return MonInitResult{initReceiptJSON(configPath, *message, binding->LauncherPath, *run, warnings), *run};
}

// Makes the path independent of the working directory, since it ends up in the receipt and in the
// schedule message. With /work as the current directory, "a/../mon" becomes /work/mon. Symbolic
// links are not resolved, and if the current directory cannot be determined the text is returned
// as given.
std::string monInitAbsolutePath(std::string_view path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::string(path);
  return abs.lexically_normal().string();
}

// Checks flags, root and targets file before the core is called, so that user mistakes come back
// as validation errors with a specific reason. Errors from the core itself pass through
// analysisNativeError instead.
cobracmd::Result runInit(cobracmd::Command& cmd, const MonitorInitOptions& o,
                         const MonitorCollectorFactory& collectors) {
  if (strutil::Blank(o.Root) || strutil::Blank(o.TargetsJSON)) {
    return std::unexpected(
        analysisValidationError("--root and --targets-json are required", reasons::kMissingRequiredParameter));
  }
  if (!zoneAndRetentionValid(o)) {
    return std::unexpected(
        analysisValidationError(std::string(kZoneRetentionMessage), reasons::kInvalidParameterValue));
  }
  auto rootChecked = validate::SafeOutputPathForFlag(o.Root, "--root");
  if (!rootChecked) return std::unexpected(rootChecked.error());
  std::string root = monInitAbsolutePath(*rootChecked);
  // The core repeats this check. Doing it here as well reports an occupied folder as invalid data
  // and avoids reading the targets file for nothing.
  if (auto fresh = validateNewCompetitorMonitorRoot(root); !fresh) {
    return std::unexpected(
        analysisValidationError("initialize monitor root", reasons::kInvalidData, fresh.error().Text()));
  }
  auto targetsPath = validate::SafeInputPathForFlag(o.TargetsJSON, "--targets-json");
  if (!targetsPath) return std::unexpected(targetsPath.error());
  const ctx::Context context = cli::CommandContext();
  auto selections = ca::LoadMonitorTargetSelections(context, *targetsPath);
  if (!selections) return std::unexpected(analysisValidationError(selections.error().Text(), reasons::kInvalidData));
  // The resolved targets are thrown away; the core resolves them again. This pass exists so that a
  // bad entry is reported as invalid input. For instance, a second entry of type "shop" fails here
  // with a message naming target 2 and that type.
  if (auto targets = resolveMonitorTargets(selections->SchemaVersion, selections->Targets); !targets) {
    return std::unexpected(analysisValidationError(targets.error().Text(), reasons::kInvalidData));
  }
  std::vector<std::string> warnings;
  // The seed manifest is never opened. Passing one only adds this warning to the receipt.
  if (!strutil::Blank(o.LegacySeedManifest)) warnings.push_back("seed_manifest_ignored:live_baseline_required");
  auto done = initializeCompetitorMonitor(context, root, selections->SchemaVersion, selections->Targets,
                                          std::move(warnings), collectors, o);
  if (!done) return std::unexpected(analysisNativeError(done.error()));
  // A failed baseline arrives as a successful result whose configuration has been rolled back, so
  // it has to be turned into the command's error here.
  if (done->run.Status == "failed") return std::unexpected(monitorRunFailedError(done->run));
  return writeSuccessEnvelopeJSON(&cmd, done->receipt);
}

struct MonitorInitFromReportOptions {
  std::string RunDir;
  std::string Root;
  bool IncludeRepresentativeProducts = false;
  std::string ScheduleExpr;
  std::string Timezone;
  std::int64_t Retention = kDefaultRetention;
  cobracmd::Duration Timeout = kMonInitDefaultTimeout;
};

// Builds a monitor from a finished report. The run must be a delivered full_report whose delivery
// receipt validates, the root must differ from the run folder, and the targets must be derivable.
// All of this is settled before the core is called, so a refusal leaves no new monitor behind.
cobracmd::Result runInitFromReport(cobracmd::Command& cmd, const MonitorInitFromReportOptions& o,
                                   const MonitorCollectorFactory& collectors) {
  if (strutil::Blank(o.RunDir) || strutil::Blank(o.Root)) {
    return std::unexpected(
        analysisValidationError("--run-dir and --root are required", reasons::kMissingRequiredParameter));
  }
  auto rootChecked = validate::SafeOutputPathForFlag(o.Root, "--root");
  if (!rootChecked) return std::unexpected(rootChecked.error());
  const std::string root = monInitAbsolutePath(*rootChecked);
  if (auto fresh = validateNewCompetitorMonitorRoot(root); !fresh) {
    return std::unexpected(
        analysisValidationError("initialize monitor root", reasons::kInvalidData, fresh.error().Text()));
  }
  const ctx::Context context = cli::CommandContext();
  auto run = loadAndReconcileCompetitorWorkflow(context, o.RunDir);
  if (!run) return std::unexpected(run.error());
  const ca::WorkflowState& state = run->State;
  const bool fullReport = ca::CompetitorWorkflowOutputLevel(run->Plan) == "full_report";
  // A partial delivery is as good as a full one for this purpose.
  const bool delivered = state.Stage == "delivered" || state.Stage == "delivered_partial";
  // Only a run that can still move forward gets the not-delivered reason and the resume advice. A
  // blocked or failed run, or one whose output level is not full_report, falls through to the next
  // check and is refused as invalid data, because resuming as advised here would not be the
  // answer.
  if (fullReport && !delivered && state.Status != "blocked" && state.Status != "failed") {
    // A report still on its way: its own next step leads to the delivery.
    return std::unexpected(analysisValidationError(
        "monitor init from report requires one delivered full_report Workflow run",
        reasons::kWorkflowNotDelivered,
        fmt::format("The run in {} is at stage {}, not delivered: take the next action `sellbox workflow "
                    "competitor-analysis resume --run-dir {}` prints until the run is delivered, then run "
                    "init-from-report again.",
                    state.OutputDir, state.Stage, state.OutputDir)));
  }
  if (!fullReport || !delivered) {
    return std::unexpected(analysisValidationError(
        "monitor init from report requires one delivered full_report Workflow run", reasons::kInvalidData));
  }
  // The delivery is checked against the plan it was delivered under: a run
  // whose title finish settled (its named stores, a short selection) is
  // delivered under that title's stem, not the one it started with.
  const ca::WorkflowDeliveryPlanResult deliveredPlan = ca::EffectiveCompetitorWorkflowDeliveryPlan(state, run->Plan);
  if (deliveredPlan.Err) {
    return std::unexpected(analysisValidationError(
        "validate delivered full report before monitor initialization", reasons::kInvalidData, deliveredPlan.Err.Text()));
  }
  // Only the success of the validation matters; the loaded receipt is not used further.
  if (auto delivery =
          ca::LoadAndValidateCompetitorWorkflowDeliveryReceiptContext(context, state.OutputDir, deliveredPlan.Plan);
      !delivery) {
    return std::unexpected(analysisValidationError(
        "validate delivered full report before monitor initialization", reasons::kInvalidData, delivery.error().Text()));
  }
  // The comparison uses state.OutputDir, the folder recorded by the run, and not the --run-dir
  // text, which may spell the same folder differently.
  if (sameMonitorAndReportRoot(root, state.OutputDir)) {
    return std::unexpected(analysisValidationError(
        "--root must be a new monitor directory, not the report run directory", reasons::kInvalidParameterValue));
  }
  auto derived = monitorSelectionsFromReport(context, o.IncludeRepresentativeProducts, state);
  if (!derived) {
    return std::unexpected(analysisValidationError("derive monitor targets from delivered report",
                                                             reasons::kInvalidData, derived.error().Text()));
  }
  // Root, TargetsJSON and LegacySeedManifest stay empty, as the core does not read them.
  MonitorInitOptions init;
  init.ScheduleExpr = o.ScheduleExpr;
  init.Timezone = o.Timezone;
  init.Retention = o.Retention;
  init.Timeout = o.Timeout;
  // The zone and retention are left to the initialisation, whose plain
  // refusal goes through the engine-failure mapping.
  auto done = initializeCompetitorMonitor(context, root, derived->SchemaVersion, derived->Selections,
                                          derived->Warnings, collectors, init);
  if (!done) return std::unexpected(analysisNativeError(done.error()));
  if (done->run.Status == "failed") return std::unexpected(monitorRunFailedError(done->run));
  const Json& receipt = done->receipt;
  Json data;
  data["schema_version"] = "monitor-init-from-report-receipt/v1";
  data["source_run_dir"] = state.OutputDir;
  data["source_run_id"] = run->Plan.RunID;
  data["include_representative_products"] = o.IncludeRepresentativeProducts;
  // Counts what was asked for, stores and products together, whatever the baseline made of them:
  // three stores with two representative products give 5.
  data["target_count"] = derived->Selections.size();
  data["config_path"] = receipt.value("config_path", "");
  data["schedule_message"] = receipt.value("schedule_message", "");
  // The inner receipt omits launcher_path and warnings when they are empty. Here they are filled
  // in as "" and an empty array, so readers of this receipt find the same keys each time.
  data["launcher_path"] = receipt.value("launcher_path", "");
  data["run"] = receipt.at("run");
  data["warnings"] = receipt.contains("warnings") ? receipt.at("warnings") : Json::array();
  return writeSuccessEnvelopeJSON(&cmd, data);
}

// Shared by both init commands so that their defaults cannot drift apart. The flags keep pointers
// to the referenced fields, so the options object has to outlive the command's flag set.
void registerScheduleFlags(cobracmd::Command& cmd, std::string& scheduleExpr, std::string& timezone,
                           std::int64_t& retention, cobracmd::Duration& timeout) {
  cobracmd::FlagSet& flags = cmd.Flags();
  flags.StringVar(&scheduleExpr, "schedule-expr", "", std::string(kDefaultScheduleExpr),
                  "Five-field numeric cron expression; defaults to weekly and cannot run more than once per day");
  flags.StringVar(&timezone, "timezone", "", std::string(ca::kMonitorTimeZone), "Monitor natural-day timezone");
  flags.Int64Var(&retention, "retention", "", kDefaultRetention, "Snapshot/raw history retained on disk");
  flags.DurationVar(&timeout, flagnames::kFlagTimeout, "", kMonInitDefaultTimeout, "Initial monitor runtime budget");
}

std::unique_ptr<cobracmd::Command> newInitCommand(MonitorCollectorFactory collectors) {
  auto cmd = newNoArgsCommand("init", "Create monitor config, collect live baselines, and render dashboards");
  // The flags write into this object and the Run callback holds a shared copy of the pointer,
  // which keeps the options alive after this function returns.
  auto o = std::make_shared<MonitorInitOptions>();
  cobracmd::FlagSet& flags = cmd->Flags();
  flags.StringVar(&o->Root, flagnames::kFlagRoot, "", "", "Competitor monitor root directory");
  flags.StringVar(&o->TargetsJSON, "targets-json", "", "", "monitor-target-selection/v1 JSON");
  (void)describeInputFileFlag(*cmd, "targets-json", "JSON");
  flags.StringVar(&o->LegacySeedManifest, flagnames::kFlagSeedManifest, "", "",
                  "Deprecated compatibility flag; ignored because monitor baselines are always collected live");
  (void)flags.MarkHidden(flagnames::kFlagSeedManifest);
  registerScheduleFlags(*cmd, o->ScheduleExpr, o->Timezone, o->Retention, o->Timeout);
  registerOutputFlagsWithDefault(*cmd, "json");
  StaticCommandContract contract;
  contract.Mutating = true;
  // Flag names are spelled out as literals in the contract and must match the registered flags.
  // The callback still tests for blank values itself, so a value of spaces is refused too.
  contract.RequiredFlags = {{"root", true}, {"targets-json", true}};
  // The schema requires only a type for each target; which other fields a store or a product needs
  // is decided when the targets are resolved. The sample product id has 13 digits and so fits the
  // 6 to 32 digit pattern, while a 5-digit id would not.
  contract.InputFiles = {
      {"targets-json", "json",
       "The targets to watch, written by the agent (init-from-report makes them from a delivered report): a store "
       "target names its domain_id and domain <domain_id>.en.veltrix.com, a product target its product_id (6 to 32 "
       "digits) and optionally owner_domain_id; 1 to 10 targets enabled (enabled defaults to true)",
       staticInputSchema(R"({"type":"object","required":["schema_version","targets"],"properties":{
  "schema_version":{"const":"monitor-target-selection/v1"},
  "targets":{"type":"array","minItems":1,"items":{"type":"object","required":["type"],"properties":{
    "type":{"enum":["store","product"]},"domain":{"type":"string"},"domain_id":{"type":"string"},
    "product_id":{"type":"string","pattern":"^[0-9]{6,32}$"},"product_url":{"type":"string"},
    "owner_domain_id":{"type":"string"},"label":{"type":"string"},"enabled":{"type":"boolean"}}}}},
  "example":{"schema_version":"monitor-target-selection/v1","targets":[
    {"type":"store","domain_id":"exampledrinkware","domain":"exampledrinkware.en.veltrix.com","label":"Example Drinkware"},
    {"type":"product","product_id":"1600123456789","owner_domain_id":"exampledrinkware","label":"500ml bottle"}]}})"),
       ""}};
  contract.OutputFields = {
      {"config_path", "string", "Generated monitor_config.json"},
      {"schedule_message", "string",
       "Complete message for a platform cron payload.kind=agent task; never a tool/bash payload"},
      {"run", "object", "Initial baseline run receipt"},
  };
  // The targets file or the delivered report it is made from; a baseline
  // run that no source answered leaves no configuration.
  contract.ExitCodes = {invalidInputDataExit(), baselineBlockedExit(), baselineNoLiveDataExit(), baselineFailedExit()};
  attachStaticContract(cmd.get(), contract);
  cmd->Run = [o, collectors](cobracmd::Command& c, const cobracmd::Args&) { return runInit(c, *o, collectors); };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newInitFromReportCommand(MonitorCollectorFactory collectors) {
  auto cmd =
      newNoArgsCommand("init-from-report", "Create a monitor from one delivered full competitor-analysis report");
  // As in newInitCommand, the callback shares ownership of the options the flags write to.
  auto o = std::make_shared<MonitorInitFromReportOptions>();
  cobracmd::FlagSet& flags = cmd->Flags();
  flags.StringVar(&o->RunDir, flagnames::kFlagRunDir, "", "", "Delivered full_report Workflow run directory");
  flags.StringVar(&o->Root, flagnames::kFlagRoot, "", "", "New monitor root directory");
  flags.BoolVar(&o->IncludeRepresentativeProducts, "include-representative-products", "", false,
                "Also monitor each report-verified representative product in addition to every competitor store");
  registerScheduleFlags(*cmd, o->ScheduleExpr, o->Timezone, o->Retention, o->Timeout);
  (void)describeInputFileFlag(*cmd, flagnames::kFlagRunDir, "Directory");
  registerOutputFlagsWithDefault(*cmd, "json");
  StaticCommandContract contract;
  contract.Mutating = true;
  contract.RequiredFlags = {{"run-dir", true}, {"root", true}};
  contract.InputFiles = {producedInputFile(
      "run-dir", "directory",
      "The run folder of a full_report run the command `sellbox workflow competitor-analysis finish` delivered (the "
      "run's output_dir)",
      "sellbox workflow competitor-analysis finish --run-dir ./work")};
  // A new folder beside the run, never the run itself.
  contract.Samples["root"] = "./monitor";
  contract.OutputFields = {
      {"config_path", "string", "Generated monitor_config.json"},
      {"schedule_message", "string",
       "Complete message for a platform cron payload.kind=agent task; execute it unchanged"},
      {"run", "object", "Initial baseline monitor receipt"},
  };
  // The targets file or the delivered report it is made from.
  contract.ExitCodes = {invalidInputDataExit(), runMissingExit(), baselineBlockedExit(), baselineNoLiveDataExit(),
                        baselineFailedExit(),
                        {30, reasons::kWorkflowNotDelivered,
                         "The full_report run is not delivered yet: error.next_action names the step that moves it on"}};
  attachStaticContract(cmd.get(), contract);
  cmd->Run = [o, collectors](cobracmd::Command& c, const cobracmd::Args&) {
    return runInitFromReport(c, *o, collectors);
  };
  return cmd;
}

}  // namespace

// --- shared operations -------------------------------------------------------

std::expected<std::string, errors::Error> currentMonitorCLIPath() {
  for (const char* name : {"KESTREL_PLUGIN_CLI_SELLBOX_PATH", "SELLBOX_PATH"}) {
    if (const char* value = std::getenv(name)) {
      if (std::string trimmed = strutil::Trim(value); !trimmed.empty()) return trimmed;
    }
  }
  auto self = execpipeline::resolveSellboxBinary();
  if (!self) return std::unexpected(errors::Wrapf("resolve current sellbox executable", self.error()));
  return *self;
}

// Builds the instruction an agent receives for each scheduled run: execute exactly one command
// with an outer timeout of 300000 ms (5 minutes), then report from that command's receipt alone,
// without a retry. The wording relies on receipt fields and statuses such as data.status,
// dashboard_path, complete, degraded and partial, so renaming any of them means changing this
// text. The first placeholder takes the configuration path and the second the command; a literal
// brace would have to be doubled for fmt.
std::expected<std::string, errors::Error> monitorRuntimeScheduleMessage(std::string_view configPath,
                                                                        const ca::MonitorRuntimeBinding& binding) {
  auto command = ca::MonitorRuntimeScheduleCommand(binding);
  if (!command) return std::unexpected(command.error());
  return fmt::format(
      "执行竞对监控采集（配置：{}）。只执行以下命令；不得改写为裸 sellbox，外层 timeout 固定 300000ms：\n"
      "{}\n"
      "\n"
      "命令结束后不得静默结束，必须解析本次 JSON 回执并在同一任务中通知用户：\n"
      "- success=true 且 data.status=complete|degraded 时，只取 data.targets 中 status=complete|partial 且非空的 "
      "dashboard_path，调用一次 present_files 展示同一批面板，然后发送：\n"
      "竞店监控今日采集已触发，最新数据以监控面板为准。\n"
      "点击查看：<逐条原样输出上述 dashboard_path>\n"
      "- data.status=degraded 时，在上述通知后补充失败对象；partial 面板可能复用上一份有效快照，不得称为全部最新。\n"
      "- success=false、data.status=failed 或没有可展示 dashboard_path "
      "时，发送本轮监控采集失败及回执中的失败对象/原因；不得展示旧面板，不得自动重试。\n"
      "- 只使用本次回执完成通知，不得再次执行采集命令。",
      configPath, *command);
}

// Renders the run's counts and its failed targets as one line of JSON for use as an error hint.
// Partial targets appear only in the counts.
std::string monitorRunFailureDetails(const ca::MonitorRunReceipt& run) {
  Json failed = Json::array();
  for (const auto& t : run.Targets) {
    if (t.Status != "failed") continue;
    // The raw upstream error goes through SafeUpstreamMessage before it reaches the user.
    failed.push_back({{"type", t.Type}, {"identity", t.Identity}, {"error", errors::SafeUpstreamMessage(t.Error)}});
  }
  Json out{{"status", run.Status},
           {"complete", run.Complete},
           {"partial", run.Partial},
           {"failed", run.Failed},
           {"targets", std::move(failed)}};
  // Strict mode throws when a string is not valid UTF-8, which an upstream error or identity could
  // contain. The fallback is built from the three counts alone, so it cannot fail for the same
  // reason.
  try {
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return fmt::format(
        "status=failed complete={} partial={} failed={}; no new snapshot was written and existing valid snapshots "
        "were preserved",
        run.Complete, run.Partial, run.Failed);
  }
}

// Picks one cause for the whole run and builds the matching error class. The run's own reason
// gives the first answer; the scan over the targets can then change it to a region block but never
// away from one. The failure list is attached as the hint, and the extra details only when the
// pointer is not null.
errors::Error monitorRunFailedError(const ca::MonitorRunReceipt& run, const Json* details) {
  enum class kind { region, live, failed };
  kind k = run.Reason == reasons::kNetworkRegionBlocked ? kind::region
           : run.Reason == "live_data_unavailable" ? kind::live
                                                   : kind::failed;
  // One region-blocked target decides the outcome for all, even if the run named missing live
  // data, because the network has to change before a retry makes sense. Error texts are lowercased
  // first, so "BannedRegion" matches the "bannedregion" pattern. Targets are examined whatever
  // their status.
  for (const auto& t : run.Targets) {
    const std::string lower = strutil::Lower(t.Error);
    if (t.Reason == reasons::kNetworkRegionBlocked || strutil::Contains(lower, "bannedregion") ||
        strutil::Contains(lower, "ip 检测异常") || strutil::Contains(lower, "network region") ||
        strutil::Contains(lower, "region blocked")) {
      k = kind::region;
      break;
    }
  }
  std::string message = "competitor-analysis monitor did not obtain any usable live or baseline dashboard";
  std::string reason = reasons::kMonitorRunFailed;
  if (k == kind::region) {
    message = "competitor-analysis monitor did not run because the gateway rejected the current network region";
    reason = reasons::kNetworkRegionBlocked;
  } else if (k == kind::live) {
    message = "competitor-analysis monitor did not obtain usable real-time data";
    reason = "monitor_live_data_unavailable";
  }
  // A cause the run names ends with its own class: the machine's network
  // (50) or answers holding no live data (12); 70 only when none is named.
  errors::Options options{errors::WithReason(reason), errors::WithHint(monitorRunFailureDetails(run))};
  if (details) options.push_back(errors::WithDetails(*details));
  if (k == kind::region) return errors::NewDiscovery(std::move(message), options);
  if (k == kind::live) return errors::NewAPI(std::move(message), options);
  return errors::NewInternal(std::move(message), options);
}

// Compares two folders as text after making them absolute and normalising them, so "./run/" and
// "run" are equal. Symbolic links are not followed, a folder inside the other counts as different,
// and a path that cannot be made absolute gives false.
bool sameMonitorAndReportRoot(std::string_view a, std::string_view b) {
  std::error_code ec;
  const auto left = std::filesystem::absolute(std::filesystem::path(a), ec);
  if (ec) return false;
  const auto right = std::filesystem::absolute(std::filesystem::path(b), ec);
  if (ec) return false;
  // A trailing separator leaves an empty last element after cleaning.
  auto cleaned = [](const std::filesystem::path& p) {
    // The length test in the loop below keeps the file system root as "/" instead of stripping it
    // to nothing.
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  return cleaned(left) == cleaned(right);
}

// Derives monitor targets from a delivered report. Stores are mandatory: a missing list, an empty
// one or a single store that cannot be normalised fails the call. Products are an optional extra:
// an unsuitable one is skipped, mostly with a warning, and the stores are still returned.
std::expected<MonitorReportSelections, errors::Error> monitorSelectionsFromReport(
    const ctx::Context& context, bool includeRepresentativeProducts, const ca::WorkflowState& state) {
  // An artifact that is not recorded and one recorded as blank both come back as an empty string,
  // so callers need just one test.
  auto artifact = [&](const char* key) {
    auto it = state.Artifacts.find(key);
    return it == state.Artifacts.end() ? std::string() : strutil::Trim(it->second);
  };
  const std::string selectedPath = artifact("selected_suppliers");
  if (selectedPath.empty()) return std::unexpected(errors::New("delivered report is missing selected_suppliers"));
  auto selection = ca::ReadSupplierCandidateSelectionContext(context, selectedPath);
  if (!selection) return std::unexpected(selection.error());
  if (selection->suppliers.empty()) {
    return std::unexpected(errors::New("delivered report contains no locked competitor stores"));
  }
  MonitorReportSelections out;
  out.SchemaVersion = std::string(ca::kMonitorTargetSelectionSchema);
  std::map<std::string, std::string> lockedLabels;  // store host -> label
  for (const auto& row : selection->suppliers) {
    auto store = ca::NormalizeMonitorStore(row.domain, row.domain_id);
    if (!store) {
      return std::unexpected(errors::Wrapf(fmt::format("locked store {}", strutil::Quote(row.store_url)), store.error()));
    }
    // The map is keyed by the normalised domain and holds the store's domain id, which later
    // becomes the OwnerDomainID of that store's product.
    lockedLabels[store->domain] = store->domain_id;
    ca::MonitorTargetSelection target;
    target.Type = std::string(ca::kMonitorTargetStore);
    target.Domain = store->domain;
    target.DomainID = store->domain_id;
    target.Label = row.supplier_name;
    out.Selections.push_back(std::move(target));
  }
  if (!includeRepresentativeProducts) return out;
  const std::string summaryPath = artifact("shop_product_summary");
  // A summary the report never recorded only reduces the monitor to stores. One that is recorded
  // but cannot be read or decoded is an error, since the requested products would otherwise vanish
  // without explanation.
  if (summaryPath.empty()) {
    out.Warnings.push_back("representative_product_summary_missing:store_only_monitoring");
    return out;
  }
  auto bytes = pathutils::ReadInputFile(summaryPath, {.bound = pathutils::kJSONInput});
  if (!bytes) return std::unexpected(errors::Wrapf("read report shop_product_summary", bytes.error()));
  const auto decoded = jsonstrict::Decode(*bytes, jsonstrict::kNativeNumbers);
  if (!decoded || !decoded->is_object()) {
    return std::unexpected(errors::Wrapf("decode report shop_product_summary",
                                         errors::New("shop_product_summary is not one JSON object")));
  }
  const ca::ShopProductSummary summary = ca::decodeShopProductSummary(nlohmann::json(*decoded));
  std::set<std::string> products;
  for (const auto& store : summary.stores) {
    if (store.role != "competitor") continue;
    // The summary's domain goes through the same normalisation as the locked stores, with no id to
    // offer, so that the lookup below compares like with like.
    auto normalized = ca::NormalizeMonitorStore(store.domain, "");
    if (!normalized) {
      out.Warnings.push_back("representative_product_store_invalid:" + store.domain);
      continue;
    }
    auto locked = lockedLabels.find(normalized->domain);
    // Competitor stores that are not among the locked ones are passed over silently, so a product
    // is never monitored without its store.
    if (locked == lockedLabels.end()) continue;
    const std::string& host = normalized->domain;
    if (!store.representative_product || strutil::Blank(store.representative_product->product_id)) {
      out.Warnings.push_back("representative_product_unavailable:" + host);
      continue;
    }
    const ca::ShopProductTopItem& item = *store.representative_product;
    ca::MonitorTarget target;
    target.Type = std::string(ca::kMonitorTargetProduct);
    target.ProductID = strutil::Trim(item.product_id);
    target.ProductURL = strutil::Trim(item.product_url);
    target.OwnerDomainID = locked->second;
    target.Label = item.product_name;
    target.Enabled = true;
    // resolveMonitorTargets applies this same validation later, where a failure would stop the
    // whole init. Checking here reduces a bad product to a warning.
    if (!ca::ValidateMonitorTarget(target)) {
      out.Warnings.push_back("representative_product_invalid:" + host);
      continue;
    }
    // When two stores name the same product, the first keeps it together with its owner and the
    // later one only adds a warning. The id is recorded after validation, so a rejected product
    // does not block a valid one with the same id.
    if (!products.insert(target.ProductID).second) {
      out.Warnings.push_back("representative_product_duplicate:" + target.ProductID);
      continue;
    }
    // The product goes back into selection form because the core accepts stores and products in
    // one list and resolves them together.
    ca::MonitorTargetSelection selected;
    selected.Type = target.Type;
    selected.ProductID = target.ProductID;
    selected.ProductURL = target.ProductURL;
    selected.OwnerDomainID = target.OwnerDomainID;
    selected.Label = target.Label;
    out.Selections.push_back(std::move(selected));
  }
  return out;
}

// Each command that collects data gets its own copy of the factory. The init commands call it only
// once a run is about to start, so building the command tree creates no collector for them.
// Binding a schedule collects nothing and takes no factory.
std::unique_ptr<cobracmd::Command> newCompetitorAnalysisMonitorCommandWithCollectors(MonitorCollectorFactory collectors) {
  auto group = newCommandGroup("monitor", "Initialize and run deterministic competitor monitoring");
  group->AddCommand(newInitCommand(collectors));
  group->AddCommand(newInitFromReportCommand(collectors));
  group->AddCommand(newCompetitorMonitorRunCommand(collectors));
  group->AddCommand(newCompetitorMonitorBindScheduleCommand());
  group->AddCommand(newCompetitorMonitorRefreshRuntimeCommand(collectors));
  return group;
}

// The normal entry point, which supplies the live collectors; the variant above accepts any other
// factory.
std::unique_ptr<cobracmd::Command> newCompetitorAnalysisMonitorCommand(const WorkflowGroupInputs& inputs) {
  return newCompetitorAnalysisMonitorCommandWithCollectors(liveMonitorCollectorFactory(inputs));
}

}  // namespace sellbox::app::competitor
