// The batch command: the steps of a spec file run as tool commands, at most five at a time, results stored in file
// order. Each step passes the checks its tool command would and is sent as the same request under the same claim,
// so a write's kept answer answers a rerun; when nothing succeeds, an unknown write outcome leads the error.
#include "app/calls/batch_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <exception>
#include <iostream>
#include <sstream>
#include <mutex>
#include <thread>
#include <utility>

#include "app/calls/reasons.hpp"
#include "catalogrun/catalog_command.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "jsonstrict/values.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_json_input.hpp"
#include "app/frame/commands/version.hpp"
#include "artifact/store.hpp"
#include "cache/store.hpp"
#include "cli/params/normalize.hpp"
#include "cli/tool_run.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "discovery/bootstrap.hpp"
#include "errors/rate_limit.hpp"
#include "errors/registry.hpp"
#include "errors/reasons.hpp"
#include "errors/try.hpp"
#include "ir/command.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "mcp2cli/call_args.hpp"
#include "output/compact.hpp"
#include "preflight/check.hpp"
#include "strutil/strutil.hpp"
#include "validate/validator.hpp"
#include "writeclaim/claim_errors.hpp"
#include "writeclaim/in_flight.hpp"
#include "writeclaim/kept_answer.hpp"
#include "executor/write_outcome.hpp"

namespace sellbox::app {
namespace {

using BatchJSON = nlohmann::ordered_json;

// At most this many steps talk to the gateway at once.
constexpr std::size_t kBatchConcurrency = 5;

errors::Error batchSpecShapeError(std::string detail) {
  return errors::NewValidation(fmt::format("--file {}", detail),
                               {errors::WithReason(calls::reasons::kInvalidParameterValue),
                                errors::WithHint("Each step is an object with name, path, and optional params.")});
}

// A step's fault as the part after "steps[<i>]"; absent or null members
// read as empty, unknown ones are ignored.
struct batchStepDialect {
  using Error = std::string;
  static constexpr jsonstrict::fields::Rules kRules{};
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    if (m.expected == jsonstrict::fields::Expect::Object) return " must be an object";
    return fmt::format(".{} must be a string", m.field);
  }
  static Error Missing(std::string_view key) { return fmt::format(".{} is missing", key); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return fmt::format(".{} is unknown", key); }
};

// A JSON value kept as given: a step's parameters (an object) or a result's
// output.
struct batchValueCodec {
  static bool Empty(const ir::JSONValue& v) { return !v.has_value(); }
  static bool Same(const ir::JSONValue& a, const ir::JSONValue& b) { return a == b; }
  static BatchJSON Write(const ir::JSONValue& v) { return *v; }
  template <class D>
  static jsonstrict::fields::Result<D> Read(const BatchJSON& v, std::string_view key, ir::JSONValue& out) {
    if (!v.is_object()) return std::unexpected(fmt::format(".{} must be a JSON object", key));
    out = v;
    return {};
  }
};

}  // namespace

const auto& FieldsOf(std::type_identity<BatchStep>) {
  namespace f = jsonstrict::fields;
  static const auto table =
      f::Record<BatchStep>("step", f::Bytes::Free, f::Member("name", &BatchStep::Name),
                           f::Member("path", &BatchStep::Path), f::MemberWith<batchValueCodec>("params", &BatchStep::Params));
  return table;
}

const auto& FieldsOf(std::type_identity<BatchStepResult>) {
  namespace f = jsonstrict::fields;
  using R = BatchStepResult;
  static const auto table = f::Record<R>(
      "step result", f::Bytes::Frozen, f::Member("name", &R::Name), f::Member("path", &R::Path),
      f::Member("success", &R::Success), f::MemberWith<batchValueCodec>("output", &R::Output, f::Emit::OmitEmpty));
  return table;
}

const auto& FieldsOf(std::type_identity<BatchStepFailure>) {
  namespace f = jsonstrict::fields;
  using F = BatchStepFailure;
  static const auto table = f::Record<F>(
      "step failure", f::Bytes::Frozen, f::Member("name", &F::Name), f::Member("path", &F::Path),
      f::Member("reason", &F::Reason), f::Member("error_reason", &F::ErrorReason, f::Emit::OmitEmpty),
      f::Member("retryable", &F::Retryable, f::Emit::OmitEmpty),
      f::Member("retry_after_ms", &F::RetryAfterMS, f::Emit::OmitEmpty),
      f::Member("next_action", &F::NextAction, f::Emit::OmitEmpty),
      f::Member("claim_path", &F::ClaimPath, f::Emit::OmitEmpty),
      f::MemberWith<batchValueCodec>("answer", &F::Answer, f::Emit::OmitEmpty));
  return table;
}

const auto& FieldsOf(std::type_identity<batchSummary>) {
  namespace f = jsonstrict::fields;
  using S = batchSummary;
  static const auto table = f::Record<S>("summary", f::Bytes::Frozen, f::Member("total", &S::Total),
                                         f::Member("succeeded", &S::Succeeded), f::Member("failed", &S::Failed));
  return table;
}

const auto& FieldsOf(std::type_identity<BatchResult>) {
  namespace f = jsonstrict::fields;
  using R = BatchResult;
  static const auto table =
      f::Record<R>("batch result", f::Bytes::Frozen, f::Member("summary", &R::Summary),
                   f::Member("results", &R::Results), f::Member("failed", &R::Failed, f::Emit::OmitEmpty));
  return table;
}

namespace {

std::expected<BatchStep, errors::Error> decodeBatchStep(const BatchJSON& value, std::size_t index) {
  BatchStep step;
  if (auto ok = jsonstrict::fields::Decode<batchStepDialect>(value, step); !ok) {
    return std::unexpected(batchSpecShapeError(fmt::format("steps[{}]{}", index, ok.error())));
  }
  return step;
}

// Whether a step writes: the tool writes on every call, or the step's
// parameters, as written or as they would be sent, name a write of a
// dispatching tool.
bool batchStepIsMutating(const executor::CatalogCommandMatch& match, const BatchJSON& params) {
  if (ir::IsMutatingCall(match.Tool, ir::JSONValue())) return true;
  if (!ir::MayWrite(match.Tool)) return false;
  if (ir::IsMutatingCall(match.Tool, params)) return true;
  auto normalized = cli::NormalizeToolParams(params, match.Product, match.Tool);
  return normalized && ir::IsMutatingCall(match.Tool, *normalized);
}

// A step's refused parameters, the step named in the message.
errors::Error namedStepError(errors::Error err, std::string_view step) {
  if (errors::Structured* s = err.Find()) s->Message = fmt::format("step {}: {}", strutil::Quote(step), s->Message);
  return err;
}

// The checks a tool command runs before its call: runtime defaults, the
// input schema and the local business rules. The parameters come back as
// they would be sent.
std::expected<BatchJSON, errors::Error> batchToolCommandChecks(const BatchJSON& params,
                                                              const executor::CatalogCommandMatch& match) {
  BatchJSON checked = mcp2cli::ApplyRuntimeDefaults(params, mcp2cli::TimePoint{}, match.Tool);
  if (match.Tool.InputSchema) {
    if (auto ok = validate::ParamsAgainstSchema(&*match.Tool.InputSchema, checked); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (auto ok = preflight::Check(&checked, match.Product, match.Tool); !ok) return std::unexpected(ok.error());
  return checked;
}

}  // namespace

std::expected<ir::JSONValue, errors::Error> runBatchStepCall(const ctx::Context& context, executor::Runner& runner,
                                                            const PreparedBatchStep& step, std::ostream& warnings) {
  auto ran = catalogrun::runClaimedCatalogCommand(context, runner, *step.Params, step.Match->Product,
                                                  step.Match->Tool, warnings);
  if (!ran) {
    // The step was made by a run of the same batch file stopped before it printed
    // its results: its kept answer is the step's output, and it is not sent again.
    const errors::Structured* s = ran.error().Find();
    if (s != nullptr && s->Subreason == executor::kAnsweredByStoppedRun && s->Details && s->Details->is_object()) {
      if (const nlohmann::ordered_json* answer = jsonstrict::Member(*s->Details, "answer")) return ir::JSONValue(*answer);
      return ir::JSONValue(nlohmann::ordered_json());
    }
    return ran;
  }
  if (executor::IsRemoteWrite(step.Match->Tool, step.Params)) {
    writeclaim::NoteStepMade(fmt::format("{} ({})", step.Name, step.Match->Path));
  }
  return ran;
}

namespace {

// Runs one prepared step into its slot; the lock guards the slots and the
// failure list.
void runPreparedBatchStep(const ctx::Context& context, executor::Runner* runner, const PreparedBatchStep& step,
                          BatchStepResult& slot, std::vector<BatchStepFailure>& failed, std::mutex& lock) {
  if (step.Err) {
    std::lock_guard guard(lock);
    failed.push_back(toBatchStepFailure(step.Name, step.Path, step.Err));
    slot = BatchStepResult{step.Name, step.Path, false, {}};
    return;
  }
  const executor::CatalogCommandMatch& match = *step.Match;
  std::expected<ir::JSONValue, errors::Error> ran = std::unexpected(errors::New("batch requires a command runner"));
  // A claim's warning is written whole, never between another step's words.
  std::ostringstream warnings;
  if (runner) ran = runBatchStepCall(context, *runner, step, warnings);
  std::lock_guard guard(lock);
  std::cerr << warnings.str();
  if (!ran) {
    failed.push_back(toBatchStepFailure(step.Name, match.Path, ran.error()));
    slot = BatchStepResult{step.Name, match.Path, false, {}};
    return;
  }
  slot = BatchStepResult{step.Name, match.Path, true, std::move(*ran)};
}

cobracmd::Result runBatchCallCommand(cobracmd::Command& cmd, const BatchSpecRunFlags& flags,
                                     const BatchCatalogLoader& load) {
  if (flags.File.empty()) {
    return std::unexpected(errors::NewValidation(
        "batch spec is required", {errors::WithReason(calls::reasons::kMissingRequiredParameter),
                                   errors::WithHint("Pass --file @batch.json or --file batch.json.")}));
  }
  return runBatchSpecFile(cmd, flags, load, runBatchSpec, writeBatchCallResult);
}

}  // namespace

std::expected<std::vector<BatchStep>, errors::Error> readBatchSpec(std::string_view file) {
  std::string value(file);
  // The flag always names a file, never inline JSON.
  if (!value.empty() && value.front() != '@') value.insert(value.begin(), '@');
  SELLBOX_ASSIGN_OR_RETURN(jsonstrict::Value spec, readJSONMapArgForFlag(value, "--file", "--file"));
  std::vector<BatchStep> steps;
  auto it = spec.find("steps");
  if (it == spec.end() || it->is_null()) return steps;
  if (!it->is_array()) return std::unexpected(batchSpecShapeError("steps must be a list of step objects"));
  steps.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    SELLBOX_ASSIGN_OR_RETURN(BatchStep step, decodeBatchStep((*it)[i], i));
    steps.push_back(std::move(step));
  }
  return steps;
}

PreparedBatchStep prepareBatchStep(const ir::Catalog& catalog, const executor::Runner* runner, const BatchStep& step,
                                   const BatchMutationPolicy& policy, std::string_view scope) {
  PreparedBatchStep prepared;
  prepared.Name = jsonstrict::firstNonEmptyString({step.Name, step.Path});
  prepared.Path = step.Path;
  auto resolved = catalogrun::resolveCatalogCommand(catalog, runner, step.Path);
  if (!resolved) {
    prepared.Err = resolved.error();
    return prepared;
  }
  prepared.Match = std::move(*resolved);
  BatchJSON params = jsonstrict::cloneJSONMap(step.Params.get());
  const bool mutating = batchStepIsMutating(*prepared.Match, params);
  if (mutating && !policy.AllowMutating) {
    prepared.Err = errors::NewValidation(fmt::format("mutating command is not allowed in {}", scope),
                                         {errors::WithReason(calls::reasons::kConfirmationRequired)});
    return prepared;
  }
  // The values the tool command would send for the same parameters: one
  // request, so one claim, whichever road it comes by.
  auto normalized = cli::NormalizeToolParams(params, prepared.Match->Product, prepared.Match->Tool);
  if (!normalized) {
    prepared.Err = namedStepError(normalized.error(), prepared.Name);
    prepared.ParamsRefused = true;
    return prepared;
  }
  if (mutating) {
    auto checked = batchToolCommandChecks(*normalized, *prepared.Match);
    if (!checked) {
      prepared.Err = namedStepError(checked.error(), prepared.Name);
      prepared.ParamsRefused = true;
      return prepared;
    }
    prepared.Params = std::move(*checked);
  } else {
    prepared.Params = std::move(*normalized);
  }
  return prepared;
}

errors::Error requireMutatingStepConfirmation(const ir::Catalog& catalog, const executor::Runner* runner,
                                              const std::vector<BatchStep>& steps, const BatchMutationPolicy& policy) {
  if (!policy.AllowMutating || policy.Confirmed) return {};
  std::vector<std::string> named;
  for (const BatchStep& step : steps) {
    auto resolved = catalogrun::resolveCatalogCommand(catalog, runner, step.Path);
    if (!resolved || !batchStepIsMutating(*resolved, jsonstrict::cloneJSONMap(step.Params.get()))) continue;
    named.push_back(fmt::format("{} ({})", jsonstrict::firstNonEmptyString({step.Name, step.Path}), resolved->Path));
  }
  if (named.empty()) return {};
  return errors::NewValidation(
      fmt::format("mutating steps require explicit confirmation: {}", strutil::Join(named, ", ")),
      {errors::WithReason(calls::reasons::kConfirmationRequired),
       errors::WithHint("Review the listed steps, then re-run with --allow-mutating --yes to run them.")});
}

std::expected<BatchResult, errors::Error> runBatchSpec(const ctx::Context& context, const ir::Catalog& catalog,
                                                      executor::Runner* runner, const std::vector<BatchStep>& steps,
                                                      const BatchMutationPolicy& policy) {
  if (steps.empty()) {
    return std::unexpected(errors::NewValidation(
        "batch spec must contain at least one step",
        {errors::WithReason(calls::reasons::kInvalidParameterValue), errors::WithHint("Add steps with name, path, and optional params.")}));
  }
  if (errors::Error refused = requireMutatingStepConfirmation(catalog, runner, steps, policy)) {
    return std::unexpected(refused);
  }

  std::vector<PreparedBatchStep> prepared;
  prepared.reserve(steps.size());
  for (const BatchStep& step : steps) prepared.push_back(prepareBatchStep(catalog, runner, step, policy, "batch"));

  BatchResult result;
  result.Summary.Total = static_cast<int>(steps.size());
  result.Results.resize(steps.size());
  std::mutex lock;
  std::atomic<std::size_t> next{0};
  std::exception_ptr fault;
  std::mutex faultLock;
  {
    // A fixed pool takes the steps in file order, so at most five run at
    // once and no thread waits idle per step.
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(kBatchConcurrency, prepared.size());
    workers.reserve(count);
    for (std::size_t w = 0; w < count; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i = next.fetch_add(1); i < prepared.size(); i = next.fetch_add(1)) {
          try {
            runPreparedBatchStep(context, runner, prepared[i], result.Results[i], result.Failed, lock);
          } catch (...) {
            // A fault inside a step is a programming error: hand it to the
            // main flow's guard instead of ending the process here.
            std::lock_guard guard(faultLock);
            if (!fault) fault = std::current_exception();
          }
        }
      });
    }
  }
  if (fault) std::rethrow_exception(fault);
  result.Summary.Failed = static_cast<int>(result.Failed.size());
  result.Summary.Succeeded = result.Summary.Total - result.Summary.Failed;
  return result;
}

BatchStepFailure toBatchStepFailure(std::string_view name, std::string_view path, const errors::Error& err) {
  BatchStepFailure failure;
  failure.Name = std::string(name);
  failure.Path = std::string(path);
  failure.Reason = err.Text();
  if (const errors::Structured* s = err.Find()) {
    failure.ErrorReason = s->Reason;
    failure.Retryable = s->Retryable;
    if (auto limit = errors::FindRateLimit(err); limit && limit->DelayMS) failure.RetryAfterMS = *limit->DelayMS;
    // The rest of the batch may run on; this write must not be sent again
    // before its read was checked, nor while its claim stands.
    const nlohmann::ordered_json* claim =
        s->Details && s->Details->is_object() ? jsonstrict::Member(*s->Details, "claimPath") : nullptr;
    if (claim != nullptr && claim->is_string()) failure.ClaimPath = claim->get<std::string>();
    // The same write made moments ago by a run launched with this one: its
    // answer is this step's outcome.
    if (const nlohmann::ordered_json* answer =
            s->Details && s->Details->is_object() ? jsonstrict::Member(*s->Details, "answer") : nullptr) {
      failure.Answer = *answer;
    }
    if (writeclaim::IsOutcomeUnknown(err) || !failure.ClaimPath.empty()) {
      // The step is the tool command's; here the claim and the answer are
      // the failure's own members, there being no error.details.
      failure.NextAction = s->Hint;
      for (const auto& [detail, member] : {std::pair<std::string_view, std::string_view>{"error.details.claimPath", "claim_path"},
                                           {"error.details.answer", "answer"}}) {
        if (const auto at = failure.NextAction.find(detail); at != std::string::npos) {
          failure.NextAction.replace(at, detail.size(), member);
        }
      }
    }
  }
  return failure;
}

BatchJSON batchSummaryJSON(const batchSummary& summary) { return jsonstrict::fields::Encode(summary); }

BatchJSON batchFailuresOrNull(const std::vector<BatchStepFailure>& failed) {
  if (failed.empty()) return nullptr;
  return jsonstrict::fields::ValueCodec<std::vector<BatchStepFailure>>::Write(failed);
}

BatchJSON batchResultJSON(const BatchResult& result) { return jsonstrict::fields::Encode(result); }

errors::Error batchNothingSucceeded(const BatchResult& result, std::string_view what) {
  if (result.Summary.Succeeded > 0 || result.Failed.empty()) return {};
  std::string shared = result.Failed.front().ErrorReason;
  for (const BatchStepFailure& f : result.Failed) {
    if (f.ErrorReason != shared) shared.clear();
  }
  // A write whose outcome is unknown must be checked before anything sends
  // it again: its own step leads, never "run it again".
  std::vector<const BatchStepFailure*> unknown;
  for (const BatchStepFailure& f : result.Failed) {
    if (!f.NextAction.empty()) unknown.push_back(&f);
  }
  // Every step turned away by a rate limit made nothing: the run is that
  // limit, with the longest delay a step was asked to wait.
  if (std::ranges::all_of(result.Failed, [](const BatchStepFailure& f) {
        return errors::IsRateLimitRecord(f.ErrorReason, "") && f.Retryable;
      })) {
    BatchJSON details = batchResultJSON(result);
    long long delay = 0;
    for (const BatchStepFailure& f : result.Failed) delay = std::max(delay, f.RetryAfterMS);
    if (delay > 0) details["retry_after_ms"] = delay;
    return errors::NewAPI(fmt::format("none of the {} steps of the {} succeeded: the service rate limited {}",
                                      result.Summary.Total, what,
                                      result.Failed.size() == 1 ? "its write" : "every one"),
                          {errors::WithReason(errors::reasons::kMcpRateLimited), errors::WithSubreason("rate_limit"),
                           errors::WithRetryable(true), errors::WithHint(std::string(errors::kRateLimitedNextAction)),
                           errors::WithDetails(std::move(details))});
  }
  // Every step failed for a cause that may pass (no answer in time, a
  // temporary fault): the same run, sent again later, may succeed.
  const bool retryable = unknown.empty() && std::ranges::all_of(result.Failed, [](const BatchStepFailure& f) {
                           return f.Retryable;
                         });
  std::string hint;
  if (unknown.size() == 1 && result.Failed.size() == 1) {
    hint = unknown.front()->NextAction;
  } else if (!unknown.empty()) {
    hint = fmt::format("Before running the {} again, follow error.details.failed[].next_action of each step whose "
                       "write's outcome is unknown: run as it is, the {} could send those writes twice.",
                       what, what);
  } else if (retryable) {
    hint = fmt::format("Every step failed for a cause that may pass (error.details.failed says which): run the {} "
                       "again later.",
                       what);
  } else {
    hint = fmt::format("Read error.details.failed for why each step failed, fix that, then run the {} again.", what);
  }
  errors::Options options = {errors::WithDetails(batchResultJSON(result)), errors::WithRetryable(retryable),
                             errors::WithHint(std::move(hint))};
  if (!shared.empty() && errors::LookupReason(shared) != nullptr) {
    options.push_back(errors::WithReason(shared));
  } else {
    options.push_back(errors::WithReason(errors::reasons::kCommandReportedFailure));
    options.push_back(errors::WithSubreason("batch_all_failed"));
  }
  return errors::NewAPI(fmt::format("none of the {} steps of the {} succeeded ({} failed; first: {})",
                                    result.Summary.Total, what, result.Failed.size(), result.Failed.front().Reason),
                        options);
}

std::string batchNextAction(const BatchResult& result, std::string_view what, std::string read) {
  std::vector<const BatchStepFailure*> unknown;
  for (const BatchStepFailure& f : result.Failed) {
    if (!f.NextAction.empty() && errors::ImpliedOutcomeOf(f.ErrorReason) == errors::ImpliedOutcome::Unknown) {
      unknown.push_back(&f);
    }
  }
  // A write whose outcome is unknown is checked before anything else is
  // done with the results: sent again unchecked, it could be made twice.
  if (unknown.empty()) return read;
  if (unknown.size() == 1) {
    return fmt::format("Step {}: {} Then: {}", strutil::Quote(unknown.front()->Name), unknown.front()->NextAction, read);
  }
  return fmt::format("Before running the {} again, follow failed[].next_action of each step whose write's outcome "
                     "is unknown: run as it is, the {} could send those writes twice. Then: {}",
                     what, what, read);
}

StaticExitCode batchNothingSucceededExit(std::string_view what) {
  return reportedFailureExit(fmt::format(
      "No step of the {} succeeded: subreason batch_all_failed (or the one reason every step failed with, when all "
      "share it), the whole result in error.details",
      what));
}

std::expected<void, errors::Error> writeBatchCallResult(cobracmd::Command& cmd, const BatchResult& result) {
  if (errors::Error none = batchNothingSucceeded(result, "batch")) return std::unexpected(std::move(none));
  const BatchJSON full = batchResultJSON(result);
  if (!commandOutputPath(&cmd).empty()) return writeSuccessEnvelopeJSONWithMeta(&cmd, full, nullptr);

  artifact::WriteOptions write;
  write.Command = "sellbox batch call";
  write.Path = "batch.call";
  write.TTL = artifact::kDefaultTTL;
  auto stored = artifact::DefaultStore(cli::CommandContext()).Write(full, write);
  if (!stored) {
    // The results are already paid for: hand them back inline rather than
    // failing the whole batch over storage.
    BatchJSON data = BatchJSON::object();
    data["summary"] = full["summary"];
    data["results"] = full["results"];
    data["failed"] = batchFailuresOrNull(result.Failed);
    data["artifact_error"] = stored.error().Text();
    data["warnings"] = BatchJSON::array({"artifact storage is unavailable; returning inline batch results instead"});
    data["next_action"] = batchNextAction(
        result, "batch",
        "Read batch results from this command output, or set SELLBOX_CONFIG_DIR to a writable directory before "
        "retrying.");
    return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
  }
  BatchJSON data = output::ArtifactReferenceFields(*stored);
  if (!data.is_object()) data = BatchJSON::object();
  data["materialization_reason"] = "batch_policy";
  data["summary"] = full["summary"];
  data["failed"] = batchFailuresOrNull(result.Failed);
  data["next_action"] = batchNextAction(
      result, "batch",
      fmt::format("Use `sellbox artifact get {} --jq '<expr>' --format json` to read batch results.", stored->ID));
  return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
}

void addBatchSpecRunFlags(cobracmd::Command& cmd, BatchSpecRunFlags& into, std::string_view scope) {
  std::string title(scope);
  if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  cobracmd::FlagSet& f = cmd.Flags();
  f.StringVar(&into.File, "file", "", "", fmt::format("{} spec JSON file path", title));
  (void)describeInputFileFlag(cmd, "file", "JSON");
  f.BoolVar(&into.AllowMutating, "allow-mutating", "", false, fmt::format("Allow mutating commands in the {}", scope));
  f.BoolVar(&into.Yes, "yes", "", false, "Confirm running the mutating steps allowed by --allow-mutating");
}

std::expected<void, errors::Error> runBatchSpecFile(cobracmd::Command& cmd, const BatchSpecRunFlags& flags,
                                                    const BatchCatalogLoader& load, const BatchSpecRunner& run,
                                                    const BatchResultPrinter& print) {
  SELLBOX_ASSIGN_OR_RETURN(std::vector<BatchStep> steps, readBatchSpec(flags.File));
  const ctx::Context context = cli::CommandContext();
  SELLBOX_ASSIGN_OR_RETURN(LoadedCatalog loaded, load(context));
  // The steps' answers reach the caller only with the result: until it is
  // printed a rerun of a stopped run is answered by them.
  writeclaim::HoldAnswersUntilPrinted();
  SELLBOX_ASSIGN_OR_RETURN(BatchResult result,
                           run(context, loaded.catalog, loaded.runner.get(), steps, {flags.AllowMutating, flags.Yes}));
  auto printed = print(cmd, result);
  // Unprinted (the result could not be stored), they still answer a rerun.
  if (printed) writeclaim::ReleaseHeldAnswers();
  return printed;
}

StaticCommandContract batchSpecRunContract(std::string_view scope) {
  StaticCommandContract c;
  c.InputFiles = {{"file", "json",
                   fmt::format("The {} spec the agent writes: a JSON object whose steps run in file order; each step names "
                               "a command by its path (dotted or spaced, as schema lists it) and gives the tool's "
                               "parameters as an object; name labels the step in the results (the path when empty)",
                               scope),
                   staticInputSchema(R"({"type":"object","required":["steps"],"properties":{
  "steps":{"type":"array","minItems":1,"items":{"type":"object","required":["path"],"properties":{
    "name":{"type":"string","description":"Label of the step in results and failed"},
    "path":{"type":"string","description":"Command path, e.g. ulvo.trade.list-trade-list-mcp"},
    "params":{"type":"object","description":"The command's parameters by their tool names, each sent as the tool command's flag sends it: \"42\", 42 or 42.0 for an integer is 42, \"true\" for a boolean is true; a value that cannot be converted fails its step by name before anything is sent, in a workflow before its first step runs"}}}}},
  "example":{"steps":[{"name":"orders","path":"ulvo.trade.list-trade-list-mcp","params":{"start":0,"limit":20}},
                      {"name":"next orders","path":"ulvo.trade.list-trade-list-mcp","params":{"start":20,"limit":20}}]}})"),
                   ""}};
  c.RequiredFlags = {{"file", true}};
  c.Constraints = {{"conditional_required",
                    {"allow-mutating", "yes"},
                    "Mutating steps run only with both --allow-mutating and --yes; without --allow-mutating they fail. "
                    "Each mutating step is claimed before it is sent, as the tool command's write is: by the request "
                    "it sends (tool, target, parameters after defaults), under $SELLBOX_CONFIG_DIR/write-claims/, so "
                    "after a lost answer a rerun of the batch file, another file holding the same step, or the tool "
                    "command sends nothing for it"}};
  c.OutputFields = {
      {"artifact_id", "string", "Artifact holding every step's output (read it with sellbox artifact get)"},
      {"summary", "object", "Step counts: total, succeeded, failed"},
      {"failed", "array",
       "Failed steps with name, path and reason (a write whose outcome is unknown, or which a standing claim "
       "stopped, also its next_action, the read that shows whether it took effect, and claim_path, the claim to "
       "delete only once that read shows it did not); null when none failed"},
      {"results", "array", "Every step's name, path, success and output (with --output, in place of the artifact)"},
      {"next_action", "string", fmt::format("How to read the {} results", scope)}};
  c.ExitCodes = {{0, "success", fmt::format("The {} ran; failed steps are listed in failed", scope)},
                 {33, calls::reasons::kMissingRequiredParameter, "--file is missing"},
                 {30, calls::reasons::kInvalidParameterValue, "The spec file is unreadable, not a JSON object, or has no steps"},
                 {30, calls::reasons::kConfirmationRequired, "Mutating steps were allowed without --yes"},
                 batchNothingSucceededExit(scope)};
  // Every step failed for one reason: the run ends under it, and a step's
  // call to the gateway fails for one of these. Codes as the reason's own.
  struct SharedStepFailure {
    const char* reason;
    const char* description;
  };
  static const SharedStepFailure kSharedStepFailures[] = {
      {calls::reasons::kGatewayTimeout, "Every step's call got no answer in time"},
      {calls::reasons::kMcpUpstreamRejected, "The service refused every step's call"},
      {calls::reasons::kMcpRateLimited, "The service turned every step's call away for its rate: retry later"},
      {calls::reasons::kRpcError, "Every step's tool returned an RPC error"},
      {calls::reasons::kTransportError, "The gateway could not be reached for any step"},
      {calls::reasons::kGatewayHttpError, "The gateway answered every step's call with an HTTP error"},
      {calls::reasons::kDesktopNotAttached, "TARVO_GATEWAY_TOKEN is not set, so no step could be sent"},
  };
  for (const SharedStepFailure& f : kSharedStepFailures) {
    if (const errors::ReasonSpec* spec = errors::LookupReason(f.reason)) {
      c.ExitCodes.push_back({spec->ExitCode, f.reason,
                             fmt::format("{}: the whole result in error.details", f.description)});
    }
  }
  // A claim a step meets is listed in failed; the run ends under a claim's
  // reason when every step failed with it, or when a stop came while a
  // write was on its way.
  addRemoteWriteClaimExits(c.ExitCodes);
  return c;
}

std::unique_ptr<cobracmd::Command> newBatchCallCommand(std::shared_ptr<cache::Store> store, GlobalFlags& flags,
                                                       std::shared_ptr<executor::Runner> runner,
                                                       BatchCommandDeps deps) {
  auto cmd = newNoArgsCommand("call", "Run a JSON batch spec");

  auto values = std::make_shared<BatchSpecRunFlags>();
  addBatchSpecRunFlags(*cmd, *values, "batch");
  registerOutputFlagsWithDefault(*cmd, "json");
  refuseUnknownFlags(attachStaticContract(cmd.get(), [] {
    StaticCommandContract c = batchSpecRunContract("batch");
    c.OutputFields.push_back({"artifact_error", "string", "Why the artifact store failed; results are then inline"});
    c.OutputFields.push_back({"warnings", "array", "Set when the results are returned inline"});
    return c;
  }));

  BatchCatalogLoader load = batchCatalogLoaderOr(std::move(deps.loadCatalog), store, flags, runner);
  cmd->Run = [values, load](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runBatchCallCommand(c, *values, load);
  };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newBatchCommand(std::shared_ptr<cache::Store> store, GlobalFlags& flags,
                                                   std::shared_ptr<executor::Runner> runner, BatchCommandDeps deps) {
  auto group = newCommandGroup("batch", "Run multiple read-only commands and store results as an artifact");
  attachStaticContract(group.get(), StaticCommandContract{});  // schema walks through it
  group->AddCommand(newBatchCallCommand(std::move(store), flags, std::move(runner), std::move(deps)));
  return group;
}

}  // namespace sellbox::app
