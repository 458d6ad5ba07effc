// The per-store fetch commands' shared steps: inputs checked and the plan
// frozen before any request, an earlier fetch in the output folder reused
// or completed, and the summary of what the service answered and refused.
#include "app/competitor/shared/run_dir_command.hpp"
#include "app/competitor/fetch/store_fetch_steps.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/fetch/fetch_reuse.hpp"
#include "app/competitor/fetch/fetch_transaction.hpp"
#include "app/competitor/shared/flags.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/frame/annotations.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "errors/rate_limit.hpp"
#include "errors/reasons.hpp"
#include "strutil/strutil.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "validate/path.hpp"

namespace sellbox::app::competitor {

// Checks run from the flags alone towards the run's own data: time budget, input path, input file,
// output folder, then the Workflow binding, which is looked up by output folder. The first failure
// ends the start and nothing is returned half filled. The checks against the Workflow plan apply
// only to a bound run; an unbound one passes with the flags as given.
std::expected<StoreFetchStart, errors::Error> startCompetitorStoreFetch(
    std::string_view subject, std::string_view supplierInput, std::string_view ownStoreURL, std::string_view outputDir,
    std::chrono::nanoseconds timeout,
    const std::function<std::expected<void, errors::Error>(const competitoranalysis::WorkflowPlan&)>& checkBound) {
  StoreFetchStart start;
  auto budget = fetchRequestBudget(timeout);
  if (!budget) return std::unexpected(budget.error());
  start.Budget = *budget;
  auto input = validate::SafeInputPathForFlag(supplierInput, "--supplier-input");
  if (!input) return std::unexpected(input.error());
  start.Input = std::move(*input);
  // The selection fetch-supplier-metrics writes: refused by its name when
  // it is not there, not as an input that fails to read.
  if (auto present = execpipeline::awaitStepInputFile(
          cli::CommandContext(), start.Input, fmt::format("--supplier-input file does not exist: {}", start.Input),
          "Pass --supplier-input the supplier_selection_results.json that `sellbox workflow competitor-analysis "
          "fetch-supplier-metrics` wrote in its --output-dir (its output_path), then run this step again.");
      !present) {
    return std::unexpected(present.error());
  }
  auto dir = fetchOutputDir(outputDir);
  if (!dir) return std::unexpected(dir.error());
  start.OutputDir = std::move(*dir);
  // Kept in the result so that the later steps, such as recovery and the catalog load, run under
  // the same command context.
  start.Command = cli::CommandContext();

  auto binding = loadOptionalCompetitorWorkflowBindingFor(start.Command, start.OutputDir,
                                                         fmt::format("bind {} fetch to Workflow", subject));
  if (!binding) return std::unexpected(binding.error());
  start.Binding = std::move(*binding);
  if (start.Binding.Bound) {
    // In a bound run the input is checked against the output folder and the expected file name.
    // The refusal's text is kept, but it is put under kPathInvalid so that it reads as a wrong
    // flag value.
    if (auto ok = validateCompetitorWorkflowBoundPath(start.OutputDir, start.Input, "supplier_selection_results.json",
                                                      "--supplier-input");
        !ok) {
      return std::unexpected(analysisValidationError(fmt::format("bind {} input to Workflow", subject),
                                                               reasons::kPathInvalid, ok.error().Text()));
    }
    // Optional check by the particular fetch. Its error passes through unchanged, unlike the ones
    // before and after it, so the callback has to choose reason and wording itself.
    if (checkBound) {
      if (auto ok = checkBound(start.Binding.Plan); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = validateCompetitorWorkflowOwnStoreFlag(ownStoreURL, start.Binding.Plan); !ok) {
      return std::unexpected(analysisValidationError(fmt::format("bind {} own store to Workflow", subject),
                                                               reasons::kInvalidParameterValue, ok.error().Text()));
    }
  }
  // Evaluated left to right, so the plan is consulted only when the run is bound; an unbound run
  // always gets false here.
  start.IncludeBoundOwnStore =
      start.Binding.Bound && competitoranalysis::IncludeBoundOwnStoreForFullReport(ownStoreURL, start.Binding.Plan);
  return start;
}

// Clones the request plan and builds the binding from the paths and Workflow plan that the start
// step settled. Call it after startCompetitorStoreFetch, whose OutputDir, Input and Binding it
// reads.
std::expected<StoreFetchFrozen, errors::Error> freezeCompetitorStoreFetch(
    const StoreFetchStart& start, std::string_view subject, const nlohmann::ordered_json& plan) {
  auto frozen = cloneCompetitorFetchValue(plan);
  // A plan that cannot be cloned is an internal error, as the program built it. A binding that
  // cannot be made is reported below as a validation error, since it depends on the run's data.
  if (!frozen) {
    return std::unexpected(analysisInternalError(fmt::format("freeze {} fetch plan", subject),
                                                           reasons::kCliInternalError, frozen.error()));
  }
  auto binding = fetchBindingForRun(start.OutputDir, start.Binding.Bound, start.Input, start.Binding.Plan);
  if (!binding) {
    return std::unexpected(analysisValidationError(fmt::format("bind {} receipt", subject),
                                                             reasons::kInvalidData, binding.error().Text()));
  }
  return StoreFetchFrozen{std::move(*frozen), std::move(*binding)};
}

// Three results are possible besides an error. {true, false} means the earlier payload was printed
// and the command is done; {false, true} means failed rows exist to be completed; {false, false}
// means there is nothing to reuse. The callbacks in `reuse` supply the fetch's own reading of its
// artifacts, while this function decides the order and the error classes.
std::expected<StoreFetchReuseOutcome, errors::Error> reuseCompetitorStoreFetch(
    cobracmd::Command& cmd, const ctx::Context& context, const std::string& outputDir, std::string_view transaction,
    const FetchBinding& binding, const std::vector<std::string>& artifacts,
    const StoreFetchReuse& reuse) {
  // Reports `printed` only after the envelope was written; a write error is returned instead, so
  // the caller never takes an unprinted payload for a finished command.
  auto print = [&cmd](const nlohmann::ordered_json& payload) -> std::expected<StoreFetchReuseOutcome, errors::Error> {
    if (auto ok = writeSuccessEnvelopeJSONWithMeta(&cmd, payload, nullptr); !ok) return std::unexpected(ok.error());
    return StoreFetchReuseOutcome{true, false};
  };
  // Recovery goes first, so that the callbacks below read the artifacts after an interrupted
  // transaction has been dealt with.
  auto recovered = recoverCompetitorFetchTransaction(context, outputDir, transaction, binding, artifacts);
  if (!recovered) {
    return std::unexpected(analysisValidationError(fmt::format("recover {} fetch", reuse.label),
                                                             reasons::kInvalidData, recovered.error().Text()));
  }
  // Stricter than the ordinary path below: once something was recovered, it must either give a
  // payload or contain failed rows. Neither one means the artifacts are incomplete, which is an
  // error here and not a reason to start afresh.
  if (*recovered) {
    // Trouble with recovered artifacts is an internal error with the cause in the hint, whereas
    // the same trouble with an ordinary earlier fetch is a validation error.
    auto readBack = [&reuse](std::string hint) {
      return errors::NewInternal(fmt::format("read recovered {} fetch", reuse.label),
                                 {errors::WithReason(reasons::kInvalidData), errors::WithHint(std::move(hint))});
    };
    auto payload = reuse.existing();
    if (!payload) return std::unexpected(readBack(payload.error().Text()));
    if (*payload) return print(**payload);
    auto failed = reuse.hasFailedRows();
    if (!failed) return std::unexpected(readBack(failed.error().Text()));
    if (!*failed) return std::unexpected(readBack("recovered artifacts are incomplete"));
  }
  // Reached when nothing was recovered, or when the recovered fetch has failed rows; in the latter
  // case both callbacks run again, so they must bear being called twice.
  auto payload = reuse.existing();
  if (!payload) {
    return std::unexpected(analysisValidationError(fmt::format("validate existing {} fetch", reuse.label),
                                                             reasons::kInvalidData, payload.error().Text()));
  }
  if (*payload) return print(**payload);
  auto failed = reuse.hasFailedRows();
  if (!failed) {
    return std::unexpected(analysisValidationError(fmt::format("inspect partial {} fetch", reuse.label),
                                                             reasons::kInvalidData, failed.error().Text()));
  }
  // No payload to reuse: the flag tells the caller whether there are failed rows to complete or a
  // full fetch to do.
  return StoreFetchReuseOutcome{false, *failed};
}

// Looks at the target files before loading the catalog, so a target that is refused costs no
// catalog load. On success the returned catalog has a runner, which the tool lookup depends on.
std::expected<FetchCatalog, errors::Error> loadCompetitorFetchCatalogForTargets(
    const ctx::Context& context, const FetchCatalogLoader& loader, const std::string& outputDir,
    const std::vector<std::string>& targets) {
  if (auto ok = preflightCompetitorFetchTargets(outputDir, targets); !ok) return std::unexpected(ok.error());
  // Calling an empty std::function would throw std::bad_function_call; this turns it into an
  // ordinary error.
  if (!loader) return std::unexpected(errors::New("competitor-analysis tool catalog is not available"));
  auto loaded = loader(context);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->Runner) return std::unexpected(errors::New("competitor-analysis tool runner is not available"));
  return loaded;
}

// Tries reuse first and prepares the tool only if requests are still needed. Callers must look at
// Reuse.printed before anything else: when it is true, Loaded and Tool were never filled.
std::expected<StoreFetchReady, errors::Error> readyCompetitorStoreFetch(
    cobracmd::Command& cmd, const StoreFetchStart& start, const FetchCatalogLoader& loader, std::string_view subject,
    std::string_view transaction, std::string_view toolPath, const FetchBinding& binding, const StoreFetchPaths& paths,
    const std::vector<std::string>& targets, const StoreFetchReuse& reuse,
    const std::optional<nlohmann::ordered_json>& firstParams) {
  StoreFetchReady ready;
  auto reused = reuseCompetitorStoreFetch(cmd, start.Command, start.OutputDir, transaction, binding,
                                          {paths.Status, paths.Summary, paths.Receipt}, reuse);
  if (!reused) return std::unexpected(reused.error());
  ready.Reuse = *reused;
  if (ready.Reuse.printed) return ready;
  auto loaded = loadCompetitorFetchCatalogForTargets(start.Command, loader, start.OutputDir, targets);
  if (!loaded) return std::unexpected(loaded.error());
  // Tested only after reuse, so an earlier fetch can be printed even when there are no first
  // parameters. From here on a request is needed to resolve the tool with.
  if (!firstParams) {
    return std::unexpected(
        analysisValidationError(fmt::format("{} fetch plan has no requests", subject), reasons::kInvalidData));
  }
  // Resolved before `loaded` is moved into the result, because the call reads both its catalog and
  // its runner.
  auto tool = resolveCompetitorFetchTool(loaded->Catalog, loaded->Runner.get(), toolPath, *firstParams);
  if (!tool) return std::unexpected(tool.error());
  ready.Loaded = std::move(*loaded);
  ready.Tool = std::move(*tool);
  return ready;
}

// One usable answer is enough: a failed request followed by one with bytes gives true. A result
// with no error but empty bytes does not count, and an empty list gives false.
bool fetchInvocationsAnswered(const std::vector<FetchInvocationResult>& results) {
  for (const FetchInvocationResult& r : results) {
    if (!r.Err && !r.Raw.empty()) return true;
  }
  return false;
}

namespace {

// Every request failed, not all for the same shape or limit: the failure
// is named under the first request's own reason (the service's 10-13, the
// input's 30s), with its words and a step to take, each request's error in
// the details. A failure no reason names is the service's, unclassified.
errors::Error fetchEveryRequestRefused(std::string_view what,
                                                 const std::vector<FetchInvocationResult>& results,
                                                 nlohmann::ordered_json failures) {
  // Points into an error held by `results` and is used until the return, so that vector must stay
  // unchanged meanwhile.
  const errors::Structured* first = nullptr;
  std::string firstText;
  for (const FetchInvocationResult& r : results) {
    if (!r.Err) continue;
    // Fallback wording from the first error of any kind, replaced as soon as one with a reason
    // turns up. If request 1 fails with plain text and request 2 with a reason and the upstream
    // message "bad domain", the result carries the second's reason and "bad domain".
    if (firstText.empty()) firstText = r.Err.Text();
    if (const errors::Structured* s = r.Err.Find(); s != nullptr && !s->Reason.empty()) {
      first = s;
      firstText = s->UpstreamMessage.empty() ? r.Err.Text() : s->UpstreamMessage;
      break;
    }
  }
  const std::string reason = first != nullptr ? first->Reason : std::string(errors::reasons::kMcpUnclassifiedError);
  // The hint of the chosen error wins unless it is blank; otherwise the user is sent to the list
  // of failures.
  const std::string step =
      first != nullptr && !strutil::Blank(first->Hint)
          ? first->Hint
          : "Read each request's error in error.details.failures; fix what the service names, then run the same "
            "command again (only the failed requests are sent).";
  // Retryable is copied from the chosen error and is false when no error names a reason.
  errors::Options options{errors::WithReason(reason), errors::WithRetryable(first != nullptr && first->Retryable),
                          errors::WithDetails(nlohmann::ordered_json{{"failures", std::move(failures)}}),
                          errors::WithHint(fmt::format("Every {} request failed; {}", what, step))};
  if (!firstText.empty()) options.push_back(errors::WithUpstreamMessage(firstText));
  if (first != nullptr && !errors::WrittenSubreason(*first).empty()) {
    options.push_back(errors::WithSubreason(errors::WrittenSubreason(*first)));
  }
  const std::string message = fmt::format("fetch {}: every request failed ({})", what, firstText);
  // The category of the chosen error is kept for validation and auth; everything else, including a
  // failure without a structured record, becomes an API error.
  if (first != nullptr && first->Category == errors::Category::Validation) {
    return errors::NewValidation(message, options);
  }
  if (first != nullptr && first->Category == errors::Category::Auth) return errors::NewAuth(message, options);
  return errors::NewAPI(message, options);
}

}  // namespace

// Picks one error for a fetch without answers, trying the most specific reading first: all sent
// requests rate limited, then all errors of an unreadable shape, then the general refusal. Mixed
// failures fall through to the last.
errors::Error fetchNothingAnswered(std::string_view what,
                                             const std::vector<FetchInvocationResult>& results) {
  // Every request turned away by a rate limit: the same command goes again
  // after the delay, not a collection that failed.
  const errors::Error* limited = nullptr;
  // Starts as true and is disproved by the first sent request that failed for another reason. It
  // would also stay true if no request was sent, which is why `limited` is tested with it below.
  bool allLimited = true;
  for (const FetchInvocationResult& r : results) {
    if (!r.Err || r.Attempts == 0) continue;  // a request never sent says nothing of the service
    if (!errors::FindRateLimit(r.Err)) {
      allLimited = false;
      break;
    }
    // Overwritten on each pass, so the last rate-limited error is the one reported. With request 1
    // limited and request 2 failed at 0 attempts, request 1's error is used.
    limited = &r.Err;
  }
  if (allLimited && limited != nullptr) return rateLimitedError(fmt::format("fetch {}", what), *limited);
  std::vector<std::string> shapes;
  nlohmann::ordered_json failures = nlohmann::ordered_json::array();
  bool allShape = true;
  // Unlike the loop above, this one includes failed requests that were never sent, so their errors
  // appear in the details and also count against the shape reading.
  for (std::size_t i = 0; i < results.size(); ++i) {
    const errors::Error& err = results[i].Err;
    if (!err) continue;
    // Numbered by position in `results` from 1, not by failure: errors at indexes 0 and 2 are
    // listed as request_1 and request_3.
    failures.push_back({{"request", fmt::format("request_{}", i + 1)}, {"error", err.Text()}});
    const errors::Structured* record = err.Find();
    // A single error with another reason rules out the shape reading, yet the loop goes on so that
    // `failures` is complete for either outcome.
    if (record == nullptr || record->Reason != errors::reasons::kMcpInvalidResponse) {
      allShape = false;
    } else if (std::find(shapes.begin(), shapes.end(), err.Text()) == shapes.end()) {
      shapes.push_back(err.Text());
    }
  }
  // `shapes` is also empty when no result had an error, for example when all came back without
  // bytes; that case takes the general refusal too.
  if (!allShape || shapes.empty()) return fetchEveryRequestRefused(what, results, std::move(failures));
  // Equal texts were stored once, so three requests failing with texts A, B and A give "A; B".
  const std::string shape = strutil::Join(shapes, "; ");
  return errors::NewAPI(
      fmt::format("fetch {}: every answer has a shape this command does not read ({})", what, shape),
      {errors::WithReason(errors::reasons::kMcpInvalidResponse),
       errors::WithDetails(nlohmann::ordered_json{{"shape", shape}, {"failures", std::move(failures)}}),
       errors::WithHint(fmt::format("The service answered {} in a shape this sellbox does not read ({}); nothing was "
                                    "published, and sending the same requests again gets the same answers. Update "
                                    "sellbox, or report the answer to the service's owner.",
                                    what, shape))});
}

// Safe to call again on the same output folder: a directory that is already there counts as
// success. Only the last level is made, so outputDir itself must exist.
std::expected<void, errors::Error> createCompetitorFetchRequestDir(const std::string& outputDir) {
  const std::string dir = outputDir + "/mcp-requests";
  // Mode 0700 keeps the request files' folder to its owner; the umask can only take bits away.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(errors::FromErrno("mkdir", dir, errno));
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path is refused below even when it
  // points to a directory.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errors::FromErrno("lstat", dir, errno));
  // Something else in the folder's place: the caller's to mend, so the
  // errno rides along for the classifier.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errors::WithErrno(fmt::format("{} is not a directory", dir), ENOTDIR));
  return {};
}

// Removes the file on every way out of the owner's scope. The error_code overload is used because
// an exception leaving a destructor would end the program; a file that is already gone is no
// error, and other failures are ignored.
FetchTemporaryFile::~FetchTemporaryFile() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

// Assembles the parts the store fetch commands have in common around what each supplies: extra
// flags, a contract and the run function. `moreFlags` and `contract` may be empty, but `run` may
// not, since it is called without a test.
std::unique_ptr<cobracmd::Command> newCompetitorStoreFetchCommand(
    std::string use, std::string shortText, const StoreFetchFlagTargets& targets,
    const std::function<void(cobracmd::FlagSet&)>& moreFlags, std::function<StaticCommandContract()> contract,
    std::function<cobracmd::Result(cobracmd::Command&)> run) {
  auto cmd = cobracmd::NewCommand(std::move(use), std::move(shortText));
  cmd->Annotations[std::string(kPreserveSuccessfulOutput)] = "true";
  cobracmd::FlagSet& flags = cmd->Flags();
  flags.StringVar(targets.SupplierInput, flagnames::kFlagSupplierInput, "", "",
                  "Canonical supplier_selection_results.json path");
  // Extra flags are registered between the input flag and the other shared ones.
  if (moreFlags) moreFlags(flags);
  flags.StringVar(targets.OwnStoreURL, flagnames::kFlagOwnStoreUrl, "", "", "Optional own Veltrix store URL");
  flags.StringVar(targets.OutputDir, flagnames::kFlagOutputDir, "", "", "Competitor analysis output directory");
  flags.DurationVar(targets.Timeout, flagnames::kFlagTimeout, "", kStoreFetchDefaultTimeout,
                    "Total fetch budget including a 15s finalization reserve");
  registerOutputFlagsWithDefault(*cmd, "json");
  // Every store fetch reads the supplier selection an earlier step wrote.
  attachStaticContract(cmd.get(), [contract = std::move(contract)] {
    // The closure owns `contract`, so it can be called after this function has returned. Without
    // one, the shared entries below are added to a default contract.
    StaticCommandContract c = contract ? contract() : StaticCommandContract{};
    // Appended after whatever the command's own contract lists, so its entries are kept. The
    // sample below is different: it replaces a "supplier-input" sample the contract may have set.
    c.InputFiles.push_back(producedInputFile(
        "supplier-input", "json",
        "The canonical supplier_selection_results.json fetch-supplier-metrics wrote in its --output-dir (its "
        "output_path)",
        "sellbox workflow competitor-analysis fetch-supplier-metrics --output-dir ./work --store-url "
        "https://acme.en.veltrix.com --format json"));
    c.Samples["supplier-input"] = "./work/supplier_selection_results.json";
    c.ExitCodes.push_back(invalidInputDataExit());
    c.ExitCodes.push_back({30, reasons::kMissingRequiredFile,
                           "--supplier-input names no file (waited for about two seconds), named in the message"});
    c.ExitCodes.push_back(rateLimitedExit());
    return c;
  });
  // Adapts the two-argument callback to `run`; positional arguments are not passed on, so `run`
  // works from the command and its flags.
  cmd->Run = [run = std::move(run)](cobracmd::Command& c, const cobracmd::Args&) { return run(c); };
  return cmd;
}

}  // namespace sellbox::app::competitor
