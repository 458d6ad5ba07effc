/*
 * Implements the `infer-category` command, which turns a run's frozen request into a category
 * response and a receipt. It loads the run, completes a publication that was cut short, and
 * returns an already valid receipt without calling the service. Otherwise it sends the request
 * through callCompetitorCategoryService and sorts the answer into rate limit, failure, refusal,
 * empty category or success. The order matters: recovery settles the files before the receipt is
 * checked, and the receipt check comes before the test that both targets are absent. The catalog
 * loader is passed in, so the same command can be built over another source of tools.
 */
#include "app/competitor/fetch/infer_category_cmd.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "app/competitor/shared/command_errors.hpp"
#include "errors/rate_limit.hpp"
#include "errors/reasons.hpp"
#include "app/competitor/fetch/fetch_transaction.hpp"
#include "app/competitor/orchestrator/next_action.hpp"
#include "app/competitor/orchestrator/selection/category_block.hpp"
#include "app/competitor/orchestrator/workflow_payload.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/shared/run_dir_command.hpp"
#include "app/competitor/shared/workflow_run_load.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "catalogrun/catalog_command.hpp"
#include "catalogrun/exact_source.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/receipts/category_receipt.hpp"
#include "executor/runner.hpp"
#include "jsonstrict/lenient.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace ca = competitoranalysis;

namespace {

StaticCommandContract inferCategoryContract() {
  StaticCommandContract contract;
  // Holds because a repeat finds the valid receipt and returns it with `reused` true instead of
  // asking the service again.
  contract.Idempotent = true;
  contract.RequiredFlags = {{"run-dir", true}};
  contract.OutputFields = withCompetitorWorkflowPayloadFields({
      {"run_id", "string", "Bound Workflow run identity"},
      {"category_id", "integer", "Positive inferred category ID"},
      {"response_path", "string", "Canonical category response path"},
      {"receipt_path", "string", "Run-bound category receipt path"},
      {"reused", "boolean", "Whether an already verified receipt was reused"},
  });
  contract.ExitCodes.push_back(rateLimitedExit());
  // inferCategoryFailed folds four different reasons into the upstream-rejected one, so callers
  // see a single outcome for a refusal.
  contract.ExitCodes.push_back({11, "mcp_upstream_rejected",
                                "The category service refused the request (its words in the error); the run is "
                                "unchanged: mend the cause, then run the same command again"});
  // inferCategoryFailed gives this reason to an answer that breaks the source contract, which
  // keeps it apart from a refusal in the service's own words.
  contract.ExitCodes.push_back({12, "mcp_invalid_response",
                                "The category service answered with nothing the program can read (an empty body, "
                                "HTML); the run is unchanged"});
  return contract;
}

// An entry that must not exist yet, inspected without following a link.
std::expected<void, errors::Error> inferCategoryMustBeAbsent(const std::string& path) {
  // With lstat a dangling link counts as present, whereas stat would report ENOENT and let the
  // path pass as free.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    return std::unexpected(analysisValidationError("unbound category artifact already exists",
                                                             reasons::kOutputWouldOverwriteInput, path));
  }
  // ENOENT is the one errno taken as absence. Another failure, such as EACCES on a parent
  // directory, says nothing about the entry and must stop the command.
  if (errno != ENOENT) {
    return std::unexpected(analysisValidationError("cannot inspect category artifact", reasons::kPathInvalid,
                                                             fmt::format("lstat {}: {}", path, std::strerror(errno))));
  }
  return {};
}

// The frozen request object and its trimmed description.
std::expected<std::pair<Json, std::string>, errors::Error> inferCategoryReadRequest(const std::string& path) {
  struct stat st {};
  // Since lstat does not follow links, a symbolic link fails the regular-file test even when it
  // points to a regular file. An empty file is turned away here too.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) {
    return std::unexpected(analysisValidationError("Workflow category request is missing or unsafe",
                                                             reasons::kInvalidData, path));
  }
  // Reads with a background context, so the command's own deadline does not apply to this step.
  auto bytes = ca::readRegularFileContext(ctx::Context::Background(), path);
  if (!bytes)
    return std::unexpected(analysisValidationError("read Workflow category request", reasons::kInvalidData,
                                                             bytes.error().Text()));
  // Anything that does not decode to an object leaves `description` empty and ends in the same
  // error as a missing categoryDesc.
  Json request = jsonstrict::DecodeOrDiscarded<Json>(*bytes);
  std::string description;
  if (request.is_object()) {
    auto it = request.find("categoryDesc");
    // A value that is not a string is used as its JSON text, so 42 becomes "42". A string of
    // blanks trims to nothing and is rejected below.
    if (it != request.end() && !it->is_null()) description = strutil::Trim(it->is_string() ? it->get<std::string>() : it->dump());
  }
  if (description.empty()) {
    return std::unexpected(analysisValidationError("Workflow category request must contain categoryDesc",
                                                             reasons::kInvalidData));
  }
  // The request is handed back whole because it is what goes to the service; the description is
  // needed separately when an empty category blocks the run.
  return std::pair{std::move(request), std::move(description)};
}

// Returns the text of the first key that has any, so the order of `keys` is a ranking. With
// {"errorCode":" ","code":500} and the keys errorCode, code, the blank one is passed over and the
// result is "500". An empty result means that no key had text.
std::string inferCategoryText(const Json& answer, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = answer.find(key);
    if (it == answer.end() || it->is_null()) continue;
    std::string text = strutil::Trim(it->is_string() ? it->get<std::string>() : it->dump());
    if (!text.empty()) return text;
  }
  return "";
}

// The tool's own refusal inside an answer the gateway passed on as data: a
// success or businessSuccess that is not true, or an isError result.
std::optional<errors::Error> inferCategoryRefusal(std::string_view raw) {
  // An answer that is not a JSON object yields no refusal here and is left to the category ID
  // check in the caller.
  const Json answer = jsonstrict::DecodeOrDiscarded<Json>(raw);
  if (!answer.is_object()) return std::nullopt;
  // A missing key is not a refusal, since an answer need not carry either flag. Only boolean false
  // and the exact strings "0" and "false" count; a numeric 0, null or "False" does not.
  const auto refused = [&answer](const char* key) {
    auto it = answer.find(key);
    if (it == answer.end()) return false;
    if (it->is_boolean()) return !it->get<bool>();
    if (it->is_string()) return *it == "0" || *it == "false";
    return false;
  };
  const auto flagged = answer.find("isError");
  // Only a boolean true counts; the string "true" is ignored.
  const bool isError = flagged != answer.end() && flagged->is_boolean() && flagged->get<bool>();
  if (!refused("success") && !refused("businessSuccess") && !isError) return std::nullopt;
  const std::string code = inferCategoryText(answer, {"errorCode", "code"});
  std::string words = inferCategoryText(answer, {"errorMsg", "errorMessage", "message", "msg"});
  // An isError result may carry its message in a `content` array instead of a message field. The
  // first text that is not blank is taken, and parts of another shape are skipped.
  if (words.empty() && isError) {
    auto content = answer.find("content");
    if (content != answer.end() && content->is_array()) {
      for (const Json& part : *content) {
        if (part.is_object() && part.contains("text") && part["text"].is_string()) {
          words = strutil::Trim(part["text"].get<std::string>());
          if (!words.empty()) break;
        }
      }
    }
  }
  errors::Options options{errors::WithReason(errors::reasons::kMcpUpstreamRejected)};
  if (!words.empty()) options.push_back(errors::WithUpstreamMessage(words));
  if (!code.empty()) {
    // The code travels apart from the words, so inferCategoryFailed can pass it on. For
    // {"success":false,"errorCode":"E7","message":"quota"} the error text is "quota" and the
    // diagnostic code is "E7".
    errors::ServerDiagnostics diag;
    diag.ServerErrorCode = code;
    options.push_back(errors::WithServerDiag(diag));
  }
  // The text falls back from the service's words to its code and then to a fixed sentence, so the
  // error is not left without a message.
  return errors::NewAPI(words.empty() ? (code.empty() ? "the category service refused the request" : code) : words,
                        options);
}

// The failure of the category call: a refusal keeps the service's words
// (mcp_upstream_rejected, 11); an answer the program cannot use, a time-out
// or a broken way there keeps its own reason.
errors::Error inferCategoryFailed(const errors::Error& cause, int attempts, const std::string& dir) {
  // The cause may have no structured record, so each later use of `record` tests for null. Without
  // a record, or with an empty reason, the failure counts as unclassified.
  const errors::Structured* record = cause.Find();
  std::string reason = record != nullptr && !record->Reason.empty() ? record->Reason
                                                                    : std::string(errors::reasons::kMcpUnclassifiedError);
  // The upstream message is preferred because the cause's full text may include wording added on
  // the way.
  std::string words = record != nullptr && !record->UpstreamMessage.empty() ? record->UpstreamMessage : cause.Text();
  // Decided on the original reason, before the two rewrites below. The contract reason is not in
  // this list, so an unreadable answer gets the retry advice instead of being reported as a
  // refusal.
  const bool refusal = reason == errors::reasons::kGatewayError || reason == errors::reasons::kMcpUpstreamRejected ||
                       reason == "business_error" || reason == "backend_business_error";
  if (refusal) reason = errors::reasons::kMcpUpstreamRejected;
  // An answer that does not decode (HTML, an empty body) is the service's
  // answer the program cannot use, never the frozen request's fault.
  if (reason == reasons::kSourceContractInvalid) reason = errors::reasons::kMcpInvalidResponse;
  const std::string again =
      fmt::format("sellbox workflow competitor-analysis infer-category --run-dir {}", dir);
  // A refusal would probably repeat, so its advice is to mend the cause first; other failures are
  // told to run the same command again once the service answers.
  std::string step = refusal ? fmt::format("The category service refused the request ({}); the run is unchanged. "
                                           "Mend what its words name (a quota, the account), then run `{}` again.",
                                           words, again)
                             : fmt::format("No category was inferred and the run is unchanged: run `{}` again once "
                                           "the service answers (error.details.cause says what it answered).",
                                           again);
  // The cause is kept both as plain text under details, where the hint sends the reader, and as
  // the wrapped error for code that walks the chain.
  errors::Options options{errors::WithReason(reason), errors::WithHint(std::move(step)),
                          errors::WithDetails(Json{{"cause", cause.Text()}, {"attempts", attempts}}),
                          errors::WithCause(cause)};
  // Only a refusal has words of the service to show; for other failures `words` may be just the
  // cause's own text, which is already in the details.
  if (refusal && !words.empty()) options.push_back(errors::WithSafeUpstreamMessage(words));
  if (record != nullptr && !record->ServerDiag.ServerErrorCode.empty()) {
    options.push_back(errors::WithServerDiag(record->ServerDiag));
  }
  return errors::NewAPI(refusal ? fmt::format("infer category: the category service refused the request: {}", words)
                                : fmt::format("infer category: {}", cause.Text()),
                        options);
}

cobracmd::Result runInferCategory(cobracmd::Command& cmd, const std::string& runDir,
                                  const FetchCatalogLoader& loader) {
  const ctx::Context context = cli::CommandContext();
  auto run = loadAndReconcileCompetitorWorkflow(context, runDir);
  if (!run) return std::unexpected(run.error());
  const ca::WorkflowPlan& plan = run->Plan;
  // A blocked run is answered with its state and a freshly computed next action, not with an
  // error. Returning here, ahead of the mode checks, also means that no request is sent for it.
  if (run->State.Status == "blocked") {
    run->State.NextAction = workflowNextAction(run->State, plan);
    return writeCompetitorWorkflowPayload(cmd, workflowPublicPayload(run->State, plan));
  }
  // This check and the next precede the transaction work, so a run that needs no category
  // inference is turned away before files are recovered or the service is called.
  if (plan.Mode != "benchmark" && plan.Mode != "store") {
    return std::unexpected(analysisValidationError(
        "infer-category is allowed only for benchmark/store Workflow mode", reasons::kInvalidParameterValue));
  }
  if (!plan.Parameters.CompetitorURLs.empty()) {
    return std::unexpected(analysisValidationError(
        "infer-category is not allowed for an explicit-URL Workflow", reasons::kInvalidParameterValue));
  }
  // Taken from the loaded state and not from the argument, so the paths, the transaction and the
  // retry hint all name the same directory.
  const std::string dir = run->State.OutputDir;
  const std::string requestPath = (fs::path(dir) / ca::kWorkflowCategoryRequestFile).string();
  const std::string responsePath = (fs::path(dir) / ca::kWorkflowCategoryResponseFile).string();
  const std::string receiptPath = (fs::path(dir) / ca::kWorkflowCategoryReceiptFile).string();

  // Recovery and publication must use this same binding. If the request changes between a broken
  // publication and the next run, the identities differ and recovery refuses to complete it.
  auto binding = fetchBindingForRun(dir, true, requestPath, plan);
  if (!binding) {
    return std::unexpected(analysisValidationError("bind category inference transaction",
                                                             reasons::kInvalidData, binding.error().Text()));
  }
  // Must name the same two files as the publication below, because recovery refuses a pending
  // record whose target set differs.
  const std::vector<std::string> targets{responsePath, receiptPath};
  // A publisher killed between its two moves leaves a response without a receipt. Were this not
  // completed first, the receipt check would fail and the absence check would then reject the
  // response as unbound. Whether anything was recovered is not looked at, since the receipt check
  // decides what follows.
  if (auto recovered = recoverCompetitorFetchTransaction(context, dir, kCategoryInferTransaction, *binding, targets);
      !recovered) {
    return std::unexpected(analysisInternalError("recover category inference transaction",
                                                           reasons::kWriteOutputFailed, recovered.error()));
  }
  // A failed check is not reported here, because a missing receipt is the normal state of a first
  // run. An invalid receipt that does exist is caught by the absence check just below.
  if (auto receipt = ca::LoadAndValidateCompetitorWorkflowCategoryReceiptContext(context, dir, plan); receipt) {
    Json out = {{"run_id", plan.RunID},
                {"category_id", workflowCategoryID(responsePath)},
                {"response_path", responsePath},
                {"receipt_path", receiptPath},
                {"reused", true}};
    return writeCompetitorWorkflowPayload(cmd, out);
  }
  // Both targets are tested before the service is asked, so a stray file costs no call and is not
  // overwritten.
  for (const std::string& path : targets) {
    if (auto absent = inferCategoryMustBeAbsent(path); !absent) return std::unexpected(absent.error());
  }
  auto request = inferCategoryReadRequest(requestPath);
  if (!request) return std::unexpected(request.error());
  // These names refer into `request`, which therefore has to stay alive until the end of the
  // function.
  const auto& [params, description] = *request;

  auto called = callCompetitorCategoryService(context, loader, params);
  // An error here comes from the setup: catalog, runner, tool or parameters. A failure of the call
  // itself arrives inside the result, together with the number of attempts.
  if (!called) return std::unexpected(called.error());
  const FetchInvocationResult& result = *called;
  // A rate limit blocks nothing: the run stays where it is and the same
  // command goes again after the service's delay.
  if (result.Err && errors::FindRateLimit(result.Err)) {
    return std::unexpected(rateLimitedError("infer category", result.Err));
  }
  // A call that made nothing is the command's failure, named by what the
  // service answered; the run stays as it was, so the same command asks
  // again once the cause is mended.
  if (result.Err) return std::unexpected(inferCategoryFailed(result.Err, result.Attempts, dir));
  // Must come before the ID is read. A refusal such as {"success":false} carries no ID and would
  // otherwise be taken for an empty category, which blocks the run.
  if (auto refused = inferCategoryRefusal(result.Raw)) {
    return std::unexpected(inferCategoryFailed(*refused, result.Attempts, dir));
  }
  const std::int64_t categoryID = workflowCategoryIDRaw(result.Raw);
  // Zero or a negative ID means that the service answered but found no category. This is recorded
  // as a blocked run and returned as a normal payload, so a repeat takes the early blocked branch
  // instead of calling again.
  if (categoryID <= 0) {
    auto saved = blockCompetitorWorkflowOnEmptyCategory(context, responsePath, result.Raw, description, *run);
    if (!saved)
      return std::unexpected(
          analysisInternalError("persist empty category result", reasons::kWriteOutputFailed, saved.error()));
    Json out = workflowPublicPayload(*saved, plan);
    // An explicit null keeps the key in the output while showing that no category was found.
    out["category_id"] = nullptr;
    out["response_path"] = responsePath;
    out["reused"] = false;
    return writeCompetitorWorkflowPayload(cmd, out);
  }
  {
    // Writing gets its own time limit on a detached context, so a service call that used up the
    // command's time does not also cost the answer it obtained. `reserve` must outlive `finalize`,
    // which refers to it.
    ca::Timeout reserve(ca::Detached(context), kFetchFinalizeReserve);
    const ctx::Context& finalize = reserve.context();
    // The receipt is built from the same raw bytes that are published below; reformatting the
    // response in between would part the two.
    auto receipt = ca::BuildCompetitorWorkflowCategoryReceiptContext(finalize, dir, plan, categoryID, result.Raw);
    if (!receipt)
      return std::unexpected(
          analysisInternalError("build category receipt", reasons::kWriteOutputFailed, receipt.error()));
    auto encoded = marshalCompetitorFetchArtifact(ca::toJSON(*receipt));
    if (!encoded)
      return std::unexpected(
          analysisInternalError("encode category receipt", reasons::kWriteOutputFailed, encoded.error()));
    // Response and receipt go out in one transaction, so a process killed partway leaves a record
    // that the recovery step of the next run can complete.
    if (auto ok = publishCompetitorFetchTransaction(finalize, dir, kCategoryInferTransaction, *binding, false,
                                                    {{responsePath, result.Raw}, {receiptPath, *encoded}});
        !ok) {
      return std::unexpected(analysisInternalError("publish category response and receipt",
                                                             reasons::kWriteOutputFailed, ok.error()));
    }
  }
  Json out = {{"run_id", plan.RunID},
              {"category_id", categoryID},
              {"response_path", responsePath},
              {"receipt_path", receiptPath},
              {"reused", false}};
  return writeCompetitorWorkflowPayload(cmd, out);
}

}  // namespace

FetchCatalogLoader fetchCatalogLoaderFor(const WorkflowGroupInputs& inputs) {
  // Captures `inputs` by value, so the loader stays usable after the caller's object is gone.
  return [inputs](const ctx::Context& context) -> std::expected<FetchCatalog, errors::Error> {
    // Tested when the loader runs, not when it is built: the command can be created without flags
    // and fails only once it needs the catalog.
    if (!inputs.flags) return std::unexpected(errors::New("competitor-analysis tool catalog is not available"));
    auto loaded = loadCommandCatalog(context, inputs.store.get(), *inputs.flags, inputs.runner);
    if (!loaded) return std::unexpected(loaded.error());
    return FetchCatalog{std::move(loaded->catalog), std::move(loaded->runner)};
  };
}

// Goes from catalog to tool to adapted parameters, each step needing the one before, and returns
// an error of its own if one of them fails. Once the invocation starts, its outcome is whatever
// the runner reports in the result.
std::expected<FetchInvocationResult, errors::Error> callCompetitorCategoryService(
    const ctx::Context& context, const FetchCatalogLoader& loader, const Json& params) {
  auto catalog = loader(context);
  if (!catalog) return std::unexpected(catalog.error());
  // The runner is dereferenced for the invocation below, so a catalog without one has to stop
  // here.
  if (!catalog->Runner) return std::unexpected(errors::New("category tool runner is not available"));
  auto tool = resolveCompetitorFetchTool(catalog->Catalog, catalog->Runner.get(), kCategoryInferTool, params);
  if (!tool) return std::unexpected(tool.error());
  auto adapted = adaptCompetitorFetchParams(tool->Path, params, tool->Tool);
  if (!adapted) return std::unexpected(adapted.error());
  // Started after the catalog is loaded and the parameters are adapted, so that work does not use
  // up the limit. One deadline spans all the attempts together, which means that slow early tries
  // leave less time for later ones.
  ca::Timeout deadline(context, kCategoryInferDeadline);
  return runCompetitorFetchInvocationWithAttempts(deadline.context(), *catalog->Runner, *adapted, nullptr,
                                                  kFetchAttempts, tool->Product, tool->Tool);
}

// The closure owns the loader, so it lives as long as the command's handler, and runInferCategory
// can take it by reference.
std::unique_ptr<cobracmd::Command> newCompetitorWorkflowInferCategoryCommandWithLoader(
    FetchCatalogLoader loader) {
  return newCompetitorRunDirCommand(
      "infer-category", "Run the category request bound to one competitor-analysis Workflow", "Workflow run directory",
      inferCategoryContract, [loader = std::move(loader)](cobracmd::Command& c, const std::string& runDir) {
        return runInferCategory(c, runDir, loader);
      });
}

// Binds the command to the catalog described by `inputs`; nothing is loaded until the command
// runs.
std::unique_ptr<cobracmd::Command> newCompetitorWorkflowInferCategoryCommand(const WorkflowGroupInputs& inputs) {
  return newCompetitorWorkflowInferCategoryCommandWithLoader(fetchCatalogLoaderFor(inputs));
}

}  // namespace sellbox::app::competitor
