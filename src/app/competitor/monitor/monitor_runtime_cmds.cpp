/*
 * Builds the run, bind-schedule and refresh-runtime commands and carries them out. Each builder
 * ties its flags to a shared options struct, attaches a static contract through one helper, and
 * sets a Run handler that calls the matching runner. The runners keep one order: refuse blank
 * flags, check the --config file, then call the monitor engine, so a bad path is refused before a
 * collector exists. Engine errors go out through std::unexpected and good results through one JSON
 * envelope. A refresh writes the configuration before its optional run, so a failed run still has
 * a refresh receipt to report.
 */
#include "app/competitor/monitor/monitor_runtime_cmds.hpp"

#include "competitoranalysis/shared/reasons.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "strutil/rfc3339.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>
#include <utility>

#include "app/competitor/shared/flags.hpp"
#include "app/competitor/monitor/monitor_cmds.hpp"
#include "app/competitor/monitor/monitor_live_collector.hpp"
#include "app/competitor/shared/native_error.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "competitoranalysis/monitor/monitor_runtime.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

#include <fmt/format.h>

namespace sellbox::app::competitor {

namespace ca = competitoranalysis;
using Json = nlohmann::ordered_json;

namespace {

// Used twice per collecting command, as the struct's initial value and as the flag's default, so
// that both agree when --timeout is not given.
constexpr auto kMrcDefaultTimeout = std::chrono::minutes(4);
constexpr std::string_view kMrcConfigUsage = "Absolute monitor_config.json path";

// The runners call this for flags that are absent or hold nothing but blanks. It reports a
// validation error with the missing-parameter reason, not a path or file error.
errors::Error mrcMissingFlags(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kMissingRequiredParameter)});
}

// The output flags and the contract all three commands share: mutating,
// idempotent, with the given required flags and output fields.
void mrcFinishCommand(cobracmd::Command& cmd, std::map<std::string, bool> required,
                      std::vector<StaticOutputField> fields, std::vector<StaticExitCode> exits = {}) {
  // All three commands print JSON unless another format is asked for, because their runners write
  // the JSON envelope.
  registerOutputFlagsWithDefault(cmd, "json");
  StaticCommandContract contract;
  contract.Mutating = true;
  contract.Idempotent = true;
  contract.RequiredFlags = std::move(required);
  contract.OutputFields = std::move(fields);
  contract.ExitCodes = std::move(exits);
  // Every one of them reads the configuration monitor init writes under its --root.
  contract.Samples["config"] = "./work/monitor_config.json";
  // Ties --config to the command that produces the file, so a reader of the contract can learn how
  // to get one.
  contract.InputFiles = {producedInputFile(
      "config", "json", "The monitor_config.json monitor init wrote (its config_path)",
      "sellbox workflow competitor-analysis monitor init --root ./work --targets-json input.json --format json")};
  (void)describeInputFileFlag(cmd, "config", "JSON");
  // Attached last, since the required flags, output fields, exit codes, sample and input file must
  // already be filled in.
  attachStaticContract(&cmd, contract);
}

// A --config that reads but holds no valid monitor configuration.
// How a monitor run ends when it fails, by the cause it names.
const StaticExitCode mrcRunFailedExits[] = {
    {70, reasons::kMonitorRunFailed,
     "The run failed (status failed) for a cause it does not name: the error carries the run's receipt"},
    {50, reasons::kNetworkRegionBlocked,
     "The gateway refused the machine's network region: the error carries the run's receipt; run it again from a "
     "network the service accepts"},
    {12, "monitor_live_data_unavailable",
     "The service's answers held no usable real-time data: the error carries the run's receipt"},
};

// Shared by run and refresh-runtime. bind-schedule words its own entry, because there the same
// reason also covers a configuration with no runtime launcher yet.
const StaticExitCode kMrcConfigInvalidExit{
    30, "invalid_input_file", "--config is no valid monitor configuration (bad JSON, schema_version or target); "
                              "the next action names `monitor init`, which writes one"};

// The current time in RFC 3339 with the machine's local offset.
std::string mrcLocalRFC3339Now() { return strutil::FormatRFC3339Local(std::chrono::system_clock::now()); }

// The --config path made safe. The configuration is looked at before any
// collection starts, so a missing, unreadable or non-regular file is refused
// with its cause named.
std::expected<std::string, errors::Error> mrcConfigPath(const std::string& flag) {
  // The flag's text is judged first and the file second, since the file check needs the path this
  // step returns.
  auto path = validate::SafeInputPathForFlag(flag, "--config");
  if (!path) return path;
  if (auto checked = pathutils::CheckInputFile(
          *path, {.bound = pathutils::kJSONInput,
                  .hint = "Pass the absolute path of an existing monitor_config.json (written by `monitor init`), "
                          "then retry."});
      !checked) {
    // The error has to be wrapped again: the file check has a different result type from this
    // function, while the path check above can be returned as it stands.
    return std::unexpected(checked.error());
  }
  // Callers go on with this returned path instead of the raw flag text, and receipts show it as
  // config_path.
  return path;
}

// The flags write straight into these fields through pointers, so the object must live as long as
// the command that parses them.
struct MrcRunOptions {
  std::string Config;
  cobracmd::Duration Timeout = kMrcDefaultTimeout;
};

// Runs one collection within the time budget and turns the outcome into an envelope or an error. A
// failure can come in two forms: no receipt at all, or a receipt that itself tells of a failed
// run.
cobracmd::Result runMonitorRun(cobracmd::Command& cmd, const MrcRunOptions& o, const MonitorCollectorFactory& collectors) {
  // A value such as "  " counts as missing here, so it is refused before any path check.
  if (strutil::Blank(o.Config)) return std::unexpected(mrcMissingFlags("--config is required"));
  auto config = mrcConfigPath(o.Config);
  if (!config) return std::unexpected(config.error());
  // The deadline belongs to this object, so it has to stay in scope until RunMonitor returns.
  ca::Timeout bounded(cli::CommandContext(), o.Timeout);
  // This function owns the collector and lends RunMonitor a raw pointer, so the owner must outlive
  // that call.
  auto collector = collectors();
  auto run = ca::RunMonitor(bounded.context(), *config, std::chrono::system_clock::now(), collector.get());
  // The engine gave no receipt, so there is nothing to attach and its error is converted directly.
  if (!run) return std::unexpected(analysisNativeError(run.error()));
  // A receipt that names a reason is an error even if its status is not "failed". A status of
  // "degraded" with an empty reason passes and is written as a success.
  if (run->Status == "failed" || !run->Reason.empty()) return std::unexpected(monitorRunFailedError(*run));
  return writeSuccessEnvelopeJSON(&cmd, ca::MonitorRunReceiptJSON(*run));
}

struct MrcBindOptions {
  std::string Config;
  std::string TaskID;
  bool ReplaceTaskID = false;
};

cobracmd::Result runBind(cobracmd::Command& cmd, const MrcBindOptions& o) {
  // Both flags are checked together and before the path, so a blank task ID is reported as missing
  // even when the configuration file does not exist.
  if (strutil::Blank(o.Config) || strutil::Blank(o.TaskID)) {
    return std::unexpected(mrcMissingFlags("--config and --task-id are required"));
  }
  auto config = mrcConfigPath(o.Config);
  if (!config) return std::unexpected(config.error());
  const ctx::Context context = cli::CommandContext();
  // The engine decides whether a different existing task ID is a conflict; --replace-task-id picks
  // the call that moves the binding instead of refusing.
  auto bound = o.ReplaceTaskID ? ca::RebindMonitorSchedule(context, *config, o.TaskID)
                               : ca::BindMonitorSchedule(context, *config, o.TaskID);
  if (!bound) return std::unexpected(analysisNativeError(bound.error()));
  // The engine gets the ID as typed, while the receipt shows it trimmed: "  task-1 " is reported
  // as "task-1".
  return writeSuccessEnvelopeJSON(&cmd, Json{{"config_path", *config}, {"task_id", strutil::Trim(o.TaskID)}});
}

struct MrcRefreshOptions {
  std::string Config;
  bool RunAfterRefresh = false;
  cobracmd::Duration Timeout = kMrcDefaultTimeout;
};

// Renews the launcher, stores its binding in the configuration, and optionally runs once. The
// refresh steps return at the first error; after them, every outcome of the run carries the
// refresh receipt.
cobracmd::Result runRefresh(cobracmd::Command& cmd, const MrcRefreshOptions& o, const MonitorCollectorFactory& collectors) {
  if (strutil::Blank(o.Config)) return std::unexpected(mrcMissingFlags("--config is required"));
  auto configPath = mrcConfigPath(o.Config);
  if (!configPath) return std::unexpected(configPath.error());
  const ctx::Context context = cli::CommandContext();
  // Loaded before the launcher is prepared, so an unusable configuration ends the command without
  // that step. The loaded object is also what gets written back below.
  auto config = ca::LoadMonitorConfig(context, *configPath);
  if (!config) {
    // A configuration refused by name (invalid_input_file) keeps its reason.
    if (config.error().IsStructured()) return std::unexpected(config.error());
    // An error without a structure has no reason of its own, so its text is kept and filed under
    // the invalid-data reason.
    return std::unexpected(
        errors::NewValidation(config.error().Text(), {errors::WithReason(reasons::kInvalidData)}));
  }
  // The launcher has to point at a concrete program, so the path is settled before it is prepared.
  auto cli = currentMonitorCLIPath();
  if (!cli) return std::unexpected(analysisNativeError(cli.error()));
  auto binding = ca::PrepareMonitorRuntimeLauncher(context, *configPath, *cli);
  if (!binding) return std::unexpected(analysisNativeError(binding.error()));
  // Only the runtime binding is replaced. Targets, retention, thresholds and the schedule's task
  // ID go back as they were loaded.
  config->Runtime = *binding;
  // Once this succeeds the file holds the new binding, so the error returns further down leave an
  // already updated configuration behind.
  if (auto written = ca::WriteMonitorConfig(context, *configPath, *config); !written) {
    return std::unexpected(analysisNativeError(written.error()));
  }
  auto message = monitorRuntimeScheduleMessage(*configPath, *binding);
  if (!message) return std::unexpected(analysisNativeError(message.error()));

  // The JSON type keeps insertion order, so the fields are printed in the order they are set here.
  Json receipt;
  receipt["schema_version"] = "monitor-runtime-refresh-receipt/v1";
  receipt["config_path"] = *configPath;
  receipt["launcher_path"] = binding->LauncherPath;
  receipt["schedule_message"] = *message;
  // The key is left out for an unbound monitor, so a reader should test for its presence and not
  // for an empty string.
  if (!config->Schedule.TaskID.empty()) receipt["task_id"] = config->Schedule.TaskID;
  if (!o.RunAfterRefresh) return writeSuccessEnvelopeJSON(&cmd, receipt);

  // The budget starts here and covers the run alone; the time spent on the refresh does not count
  // against --timeout.
  ca::Timeout bounded(context, o.Timeout);
  auto collector = collectors();
  // The run is given the path, not the loaded object, which is why the configuration is written
  // first.
  auto run = ca::RunMonitor(bounded.context(), *configPath, std::chrono::system_clock::now(), collector.get());
  ca::MonitorRunReceipt shown;
  if (run) {
    // Moving the receipt out does not turn `run` into an error, so the later test of `run` still
    // tells the two cases apart.
    shown = std::move(*run);
  } else {
    // The engine returned no receipt, so a failed one is built by hand to give "run" the same
    // shape in both cases.
    shown.SchemaVersion = ca::kMonitorRunReceiptSchema;
    shown.ConfigPath = *configPath;
    shown.GeneratedAt = mrcLocalRFC3339Now();
    shown.Status = "failed";
    // Disabled targets are not counted as failed: with three targets, one of them disabled, the
    // count is 2.
    for (const auto& t : config->Targets) shown.Failed += t.Enabled ? 1 : 0;
    shown.Reason = run.error().Text();
  }
  // Added before any error is built, so the details of a failed run hold both the refresh and the
  // run.
  receipt["run"] = ca::MonitorRunReceiptJSON(shown);
  // The launcher and configuration are refreshed either way, but an
  // immediate run that failed or was refused must not read as success: the
  // refresh receipt travels in the error's details. A refusal that names its
  // cause (another run holds the configuration) ends as that cause.
  if (!run) {
    // An error keeps its own identity if it is structured, names a reason and has an exit code
    // other than 70. The rest fall through to the general run failure below.
    if (const errors::Structured* why = run.error().Find();
        why != nullptr && !why->Reason.empty() && errors::ExitCode(run.error()) != 70) {
      // Copied because `why` points to a const error still held by `run`; only the copy gets new
      // details.
      errors::Structured refused = *why;
      Json details = receipt;
      // The cause's own details are nested under one key, so they cannot overwrite receipt fields
      // such as "config_path". Details that are not an object are left out.
      if (why->Details && why->Details->is_object()) details["cause_details"] = Json(*why->Details);
      refused.Details = std::make_shared<const nlohmann::ordered_json>(std::move(details));
      return std::unexpected(errors::FromStructured(std::move(refused)));
    }
  }
  // Reached by a receipt with status "failed" and by the hand-built one, so an unnamed engine
  // error also ends here and not as a success.
  if (shown.Status == "failed") return std::unexpected(monitorRunFailedError(shown, &receipt));
  return writeSuccessEnvelopeJSON(&cmd, receipt);
}

}  // namespace

// The returned function holds its own copy of `inputs` and makes a new collector on each call.
// What that copy refers to must still outlive the commands.
MonitorCollectorFactory liveMonitorCollectorFactory(const WorkflowGroupInputs& inputs) {
  return [inputs]() -> std::unique_ptr<ca::MonitorCollector> { return newCompetitorMonitorCollector(inputs); };
}

std::unique_ptr<cobracmd::Command> newCompetitorMonitorRunCommand(MonitorCollectorFactory collectors) {
  auto cmd = newNoArgsCommand("run", "Collect the latest available monitor data and refresh dashboards");
  // Shared ownership keeps the options alive after this function returns: the flags hold raw
  // pointers into them, and the Run handler's capture holds the owner.
  auto o = std::make_shared<MrcRunOptions>();
  cmd->Flags().StringVar(&o->Config, flagnames::kFlagConfig, "", "", std::string(kMrcConfigUsage));
  cmd->Flags().DurationVar(&o->Timeout, flagnames::kFlagTimeout, "", kMrcDefaultTimeout, "Monitor runtime budget");
  // The run-failure exits are listed one by one here and in refresh-runtime, so an entry added to
  // that array must be added to both lists.
  mrcFinishCommand(*cmd, {{"config", true}},
                   {
      {"targets", "array", "Per-target collection and business-date deduplication receipts"},
      {"status", "string", "complete, degraded, or failed monitor run status"},
      {"complete", "integer", "Completed target count"},
      {"partial", "integer", "Targets retaining a prior valid dashboard after this run could not refresh"},
      {"failed", "integer", "Failed target count"},
                   },
                   {mrcRunFailedExits[0], mrcRunFailedExits[1], mrcRunFailedExits[2],
                    {30, competitoranalysis::reasons::kMonitorRunActive, "Another run of this configuration is still going"},
                    kMrcConfigInvalidExit});
  // The handler uses the command passed to it and does not capture `cmd`, whose ownership goes to
  // the caller.
  cmd->Run = [o, collectors](cobracmd::Command& c, const cobracmd::Args&) { return runMonitorRun(c, *o, collectors); };
  return cmd;
}

// Takes no collector factory and no --timeout, because binding changes the configuration and
// collects nothing.
std::unique_ptr<cobracmd::Command> newCompetitorMonitorBindScheduleCommand() {
  auto cmd = newNoArgsCommand("bind-schedule", "Bind the platform cron task ID to monitor config");
  auto o = std::make_shared<MrcBindOptions>();
  cmd->Flags().StringVar(&o->Config, flagnames::kFlagConfig, "", "", std::string(kMrcConfigUsage));
  cmd->Flags().StringVar(&o->TaskID, "task-id", "", "", "Platform cron task ID");
  cmd->Flags().BoolVar(&o->ReplaceTaskID, "replace-task-id", "", false,
                       "Replace an existing platform cron task binding after migration");
  // Both flags are marked as required in the contract, matching the runner's joint check for
  // blanks.
  mrcFinishCommand(*cmd, {{"config", true}, {"task-id", true}},
                   {
      {"config_path", "string", "Updated monitor config"},
      {"task_id", "string", "Bound platform cron task ID"},
                   },
                   {{30, "invalid_input_file",
                     "--config is no valid monitor configuration, or has no runtime launcher yet (the next action "
                     "names the command that writes it)"},
                    {30, "invalid_parameter_value",
                     "The configuration is bound to another task (subreason schedule_already_bound): "
                     "--replace-task-id moves it"}});
  cmd->Run = [o](cobracmd::Command& c, const cobracmd::Args&) { return runBind(c, *o); };
  return cmd;
}

// Takes the factory for the sake of --run-after-refresh; without that flag the runner returns
// before it builds a collector.
std::unique_ptr<cobracmd::Command> newCompetitorMonitorRefreshRuntimeCommand(MonitorCollectorFactory collectors) {
  auto cmd = newNoArgsCommand("refresh-runtime", "Create or refresh the PATH-independent monitor runtime launcher");
  auto o = std::make_shared<MrcRefreshOptions>();
  cmd->Flags().StringVar(&o->Config, flagnames::kFlagConfig, "", "", std::string(kMrcConfigUsage));
  cmd->Flags().BoolVar(&o->RunAfterRefresh, "run-after-refresh", "", false,
                       "Immediately collect one live monitor run after refreshing the launcher");
  cmd->Flags().DurationVar(&o->Timeout, flagnames::kFlagTimeout, "", kMrcDefaultTimeout,
                           "Immediate monitor run budget when --run-after-refresh is set");
  // Lists the failure exits of a run as well, since --run-after-refresh can end the command with
  // one of them.
  mrcFinishCommand(*cmd, {{"config", true}},
                   {
      {"config_path", "string", "Updated monitor config"},
      {"launcher_path", "string", "PATH-independent monitor launcher"},
      {"schedule_message", "string", "Replacement cron payload"},
      {"task_id", "string", "Existing platform cron task binding"},
      {"run", "object", "Optional immediate live monitor run after refreshing a stale launcher"},
                   },
                   {kMrcConfigInvalidExit, mrcRunFailedExits[0], mrcRunFailedExits[1], mrcRunFailedExits[2],
                    {30, competitoranalysis::reasons::kMonitorRunActive,
                     "--run-after-refresh: another run of this configuration is still going; the launcher was "
                     "refreshed and the error carries the refresh receipt"}});
  cmd->Run = [o, collectors](cobracmd::Command& c, const cobracmd::Args&) { return runRefresh(c, *o, collectors); };
  return cmd;
}

}  // namespace sellbox::app::competitor
