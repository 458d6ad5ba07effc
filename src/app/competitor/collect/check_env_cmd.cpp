/*
 * Answers the readiness question in one pass: refuse a bad browser mode or a non-positive timeout,
 * probe the browser under a deadline, then turn the result into a success envelope or a not-ready
 * error. Both outcomes carry the same check JSON, as the data on success and as the error details
 * on failure. One shared options struct links the two halves: flag registration binds to it, and
 * the Run closure reads it once the flags are parsed.
 */
#include "app/competitor/collect/check_env_cmd.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/competitor/collect/collect_options.hpp"
#include "app/competitor/shared/flags.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "competitoranalysis/shared/runctx.hpp"

namespace sellbox::app::competitor {
namespace {

struct CheckEnvFlags {
  AnalysisCollectOptions options = defaultCompetitorAnalysisCollectOptions();
};

cobracmd::Result runCheckEnv(cobracmd::Command& cmd, const AnalysisCollectOptions& o,
                             const AnalysisEnvironmentCheckFunc& check) {
  // The match is exact, so "Auto" or an empty value is refused. Later code can then treat whatever
  // is not "auto" as "existing".
  if (o.BrowserMode != "auto" && o.BrowserMode != "existing") {
    return std::unexpected(errors::NewValidation("--browser-mode must be auto or existing",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  if (o.Timeout <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(errors::NewValidation("--timeout must be greater than zero",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  // Owns the deadline the check runs under; it has to outlive the call below, which borrows its
  // context.
  const competitoranalysis::Timeout timeout(cli::CommandContext(), o.Timeout);
  // An empty std::function tests false and would throw std::bad_function_call if called, so it
  // selects the engine's own check. Both take the same context and config.
  const competitoranalysis::EnvironmentCheck result =
      check ? check(timeout.context(), analysisNativeConfig(o))
            : competitoranalysis::CheckEnvironment(timeout.context(), analysisNativeConfig(o));
  nlohmann::ordered_json data;
  competitoranalysis::to_json(data, result);
  if (!result.OK) {
    // The check result rides as the details; the step says what to change.
    const bool autoMode = o.BrowserMode == "auto";
    std::string step =
        autoMode ? fmt::format("Install Chrome or name it with --chrome-path, or start a browser with remote debugging "
                               "at --cdp-url {} and pass --browser-mode existing; then run check-env again "
                               "(error.details.checks says what failed).",
                               o.CDPURL)
                 : fmt::format("Start a browser with remote debugging at --cdp-url {}, or pass --browser-mode auto to "
                               "launch one; then run check-env again (error.details.checks says what failed).",
                               o.CDPURL);
    return std::unexpected(errors::NewValidation(
        "competitor-analysis browser environment is not ready",
        {errors::WithReason(reasons::kEnvironmentNotReady), errors::WithHint(std::move(step)), errors::WithDetails(data)}));
  }
  return writeSuccessEnvelopeJSON(&cmd, data);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newCompetitorAnalysisCheckEnvCommand(AnalysisEnvironmentCheckFunc check) {
  // Flag registration binds to members of this struct, so it lives on the heap and the Run closure
  // shares ownership; a local would be gone before the flags are parsed.
  auto flags = std::make_shared<CheckEnvFlags>();
  auto cmd = cobracmd::NewCommand("check-env", "Check native competitor-analysis browser readiness");
  cmd->Hidden = true;
  addCompetitorAnalysisBrowserFlags(*cmd, flags->options);
  // Readiness gets two minutes by default, where a collection gets four.
  cmd->Flags().DurationVar(&flags->options.Timeout, flagnames::kFlagTimeout, "", std::chrono::minutes(2),
                           "Maximum runtime for the check");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    contract.OutputFields = {
        {"ok", "boolean", "Whether the native runtime and browser are ready"},
        {"runtime", "object", "Native runtime and platform details"},
        {"checks", "object", "Per-browser readiness details"},
    };
    contract.ExitCodes = {{50, "environment_not_ready",
                           "The browser is not ready (none to launch, or nothing answering --cdp-url): the checks "
                           "are in error.details, the change to make in error.next_action"}};
    return contract;
  });
  // Moving `check` is its last use here; the closure keeps it for as long as it lives itself.
  cmd->Run = [flags, check = std::move(check)](cobracmd::Command& c, const cobracmd::Args&) {
    return runCheckEnv(c, flags->options, check);
  };
  return cmd;
}

}  // namespace sellbox::app::competitor
