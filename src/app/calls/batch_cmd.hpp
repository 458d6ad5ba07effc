// `batch call`: runs the catalog tool commands listed in a JSON batch file in this
// process, at most five at a time, and stores every step's output as one
// artifact (or writes it to the --output file). The file format, the step
// preparation and the result records are shared with `workflow run`, which
// runs the same steps one after another.
//
// Mutating steps are refused unless --allow-mutating is given, and even then
// they run only with --yes and only after the tool's own parameter validation
// and preflight checks pass, as a tool command would require; each is then
// claimed by the request it sends, as the tool command's write is.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/fwd.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "executor/runner.hpp"
#include "ir/json_value.hpp"

namespace sellbox::app {

struct StaticCommandContract;

// One step of a batch file: a label, a command path (dotted, blank-separated or an
// alias) and the tool's parameters by wire name (absent: none).
struct BatchStep {
  std::string Name;
  std::string Path;
  ir::JSONValue Params;  // a JSON object when present
};

struct BatchStepResult {
  std::string Name;
  std::string Path;
  bool Success = false;
  ir::JSONValue Output;  // the envelope payload; absent: omitted
};

struct BatchStepFailure {
  std::string Name;
  std::string Path;
  std::string Reason;       // the error's full text
  std::string ErrorReason;  // the structured reason code; empty: omitted
  bool Retryable = false;   // false: omitted
  std::string NextAction;   // a write whose outcome is unknown or whose claim stopped it: what to do; empty: omitted
  std::string ClaimPath;    // the claim that stopped or keeps the write; empty: omitted
  ir::JSONValue Answer;     // the answer of the run that made this very write moments ago; unset: omitted
  long long RetryAfterMS = 0;  // the delay a rate limit asked for; 0: omitted
};

struct batchSummary {
  int Total = 0;
  int Succeeded = 0;
  int Failed = 0;
};

struct BatchResult {
  batchSummary Summary;
  std::vector<BatchStepResult> Results;
  std::vector<BatchStepFailure> Failed;
};

// What may run: mutating steps only with AllowMutating, and then only when
// Confirmed (--yes) too.
struct BatchMutationPolicy {
  bool AllowMutating = false;
  bool Confirmed = false;
};

// Reads the batch file named by the --file value (an "@" is put in front when
// missing: the value always names a file). Only the `steps` member is read;
// a file without it gives no steps. Errors: the static JSON reader's
// (invalid_parameter_value), or invalid_parameter_value when `steps` is not
// a list of step objects.
[[nodiscard]] std::expected<std::vector<BatchStep>, errors::Error> readBatchSpec(std::string_view file);

// A step made ready to run: resolved, checked against the policy and with
// its parameters normalised (and, for a mutating tool, validated and
// preflighted). Err set: the step fails before running.
struct PreparedBatchStep {
  std::string Name;  // first non-blank of name and path, trimmed
  std::string Path;  // the step's path as written
  std::optional<executor::CatalogCommandMatch> Match;
  ir::JSONValue Params;  // the parameters to send (an object) when Err is empty
  errors::Error Err;
  bool ParamsRefused = false;  // Err is the step's own parameters', which cannot be sent as written
};

// `scope` names the command in the refusal of a mutating step ("batch" or
// "workflow"). Never fails: problems end up in Err.
[[nodiscard]] PreparedBatchStep prepareBatchStep(const ir::Catalog& catalog, const executor::Runner* runner,
                                                 const BatchStep& step, const BatchMutationPolicy& policy,
                                                 std::string_view scope);

// Refuses the whole run, before any step is sent, when mutating steps are
// allowed but not confirmed: a validation error (confirmation_required)
// naming every step that resolves to a mutating tool. No error otherwise.
[[nodiscard]] errors::Error requireMutatingStepConfirmation(const ir::Catalog& catalog,
                                                            const executor::Runner* runner,
                                                            const std::vector<BatchStep>& steps,
                                                            const BatchMutationPolicy& policy);

// Runs the steps, at most five at a time; results stay in file order, the
// failures come in the order the failing steps finished. Fails only when
// there are no steps ("batch spec must contain at least one step") or when
// mutating steps lack confirmation. `runner` may be null (every step that
// would run then fails).
[[nodiscard]] std::expected<BatchResult, errors::Error> runBatchSpec(const ctx::Context& context,
                                                                    const ir::Catalog& catalog,
                                                                    executor::Runner* runner,
                                                                    const std::vector<BatchStep>& steps,
                                                                    const BatchMutationPolicy& policy);

// The call of a step made ready: a write is claimed by the request it sends,
// as the tool command claims it, so a rerun of the batch file, another file with
// the same step or the tool command meets the claim a lost answer left.
[[nodiscard]] std::expected<ir::JSONValue, errors::Error> runBatchStepCall(const ctx::Context& context,
                                                                          executor::Runner& runner,
                                                                          const PreparedBatchStep& step,
                                                                          std::ostream& warnings);

// The flags `batch call` and `workflow run` read: the file of steps and the
// two gates a mutating step passes.
struct BatchSpecRunFlags {
  std::string File;
  bool AllowMutating = false;
  bool Yes = false;
};
// Registers --file, --allow-mutating and --yes; `scope` ("batch" or
// "workflow") names the file of steps in their help.
void addBatchSpecRunFlags(cobracmd::Command& cmd, BatchSpecRunFlags& into, std::string_view scope);

using BatchSpecRunner = std::function<std::expected<BatchResult, errors::Error>(
    const ctx::Context&, const ir::Catalog&, executor::Runner*, const std::vector<BatchStep>&,
    const BatchMutationPolicy&)>;
using BatchResultPrinter = std::function<std::expected<void, errors::Error>(cobracmd::Command&, const BatchResult&)>;
// Reads the file of steps the flags name, loads the catalog, runs them with `run`
// and prints the result with `print`. The steps' answers are held until the
// result is printed, so a rerun of a stopped run is answered by them.
[[nodiscard]] std::expected<void, errors::Error> runBatchSpecFile(cobracmd::Command& cmd,
                                                                const BatchSpecRunFlags& flags,
                                                                const BatchCatalogLoader& load,
                                                                const BatchSpecRunner& run,
                                                                const BatchResultPrinter& print);

// The contract `batch call` and `workflow run` share: read-only unless
// --allow-mutating and --yes let mutating steps run. `scope` is "batch" or
// "workflow".
[[nodiscard]] StaticCommandContract batchSpecRunContract(std::string_view scope);

// `reason` is the error's text; a structured error (or one wrapping one)
// also gives its reason code and retryable mark, and a write whose outcome
// is unknown the step that checks it before anything is sent again.
[[nodiscard]] BatchStepFailure toBatchStepFailure(std::string_view name, std::string_view path,
                                                  const errors::Error& err);

// {"summary", "results", "failed"?}; `failed` is left out when empty.
[[nodiscard]] nlohmann::ordered_json batchResultJSON(const BatchResult& result);
[[nodiscard]] nlohmann::ordered_json batchSummaryJSON(const batchSummary& summary);
// The failure list, or null when it is empty.
[[nodiscard]] nlohmann::ordered_json batchFailuresOrNull(const std::vector<BatchStepFailure>& failed);

// The error of a batch of which every step failed: one reason the steps all
// share where the registry knows it (a refusal, an expired login...), else
// 1 command_reported_failure, subreason batch_all_failed; the whole result in
// its details. An empty error when a step succeeded or none ran.
[[nodiscard]] errors::Error batchNothingSucceeded(const BatchResult& result, std::string_view what);
// The result's next_action: `read` (how to read the results), led by the
// check of a step whose write's outcome is unknown.
[[nodiscard]] std::string batchNextAction(const BatchResult& result, std::string_view what, std::string read);
// Their exit, as a contract declares it.
[[nodiscard]] StaticExitCode batchNothingSucceededExit(std::string_view what);

// Prints the result: the whole record to the --output file, else a
// reference to the stored artifact, else (storage failing) the results
// inline with the store's error and a warning. Fails when printing does, or
// with batchNothingSucceeded.
[[nodiscard]] std::expected<void, errors::Error> writeBatchCallResult(cobracmd::Command& cmd,
                                                                    const BatchResult& result);

// The group `batch` with its child `call`. `flags` must outlive the
// commands; `store` may be null.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBatchCommand(std::shared_ptr<cache::Store> store,
                                                                 GlobalFlags& flags,
                                                                 std::shared_ptr<executor::Runner> runner,
                                                                 BatchCommandDeps deps = {});
[[nodiscard]] std::unique_ptr<cobracmd::Command> newBatchCallCommand(std::shared_ptr<cache::Store> store,
                                                                     GlobalFlags& flags,
                                                                     std::shared_ptr<executor::Runner> runner,
                                                                     BatchCommandDeps deps = {});

}  // namespace sellbox::app
