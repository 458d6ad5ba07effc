/*
 * Asks the category service for one broader term on a run whose leaf-category rankings fall short,
 * and keeps each attempt as three numbered files: request, response and receipt, written in that
 * order. The command first checks the term and the run, then looks at which files already stand.
 * From them it decides whether to return an accepted receipt, rebuild a receipt from a kept
 * response, repeat the call under a kept request or start a new attempt. Progress passes from one
 * invocation to the next through these files, so their order is what makes an interrupted attempt
 * resumable.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/fetch/infer_category_cmd.hpp"
#include "app/competitor/orchestrator/workflow_payload.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/shared/run_dir_command.hpp"
#include "app/competitor/shared/workflow_run_load.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "catalogrun/exact_source.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "strutil/strutil.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/receipts/category_receipt.hpp"
#include "competitoranalysis/workflow/receipts/parent_category_receipt.hpp"
#include "competitoranalysis/workflow/state/workflow_state_health.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "executor/runner.hpp"
#include "jsonstrict/lenient.hpp"

namespace sellbox::app::competitor {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace ca = competitoranalysis;

namespace {

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. "蓝牙" is six
// bytes long but counts 2, because only its lead bytes E8 and E7 pass the mask. Malformed text is
// not detected; it just counts its bytes that are not continuation bytes.
std::size_t parentCodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Whether the parent category's `what` file ("receipt", "request",
// "response") at `path` exists, inspected without following a link; ENOENT
// is no, another failure the path_invalid error that names the file.
std::expected<bool, errors::Error> parentExists(const std::string& path, std::string_view what) {
  struct stat st {};
  // A link whose target is gone still counts as existing, so its name is not taken for a free one.
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Copied at once, because building the strings of the error below could change errno.
  const int e = errno;
  if (e == ENOENT) return false;
  return std::unexpected(analysisValidationError("inspect parent category " + std::string(what), reasons::kPathInvalid,
                                                 errors::FromErrno("lstat", path, e).Text()));
}

// Builds the answer in one of two shapes: an accepted receipt gives the parent's ID and level, any
// other status gives that status and its reason. A reader can tell them apart by the keys that are
// present.
Json parentResult(const ca::WorkflowPlan& plan, const ca::WorkflowParentCategoryReceipt& receipt,
                  const std::string& receiptPath, bool reused) {
  Json out = {{"run_id", plan.RunID}};
  if (receipt.status == "accepted") {
    out["parent_category_id"] = receipt.parent_category_id;
    out["parent_category_level"] = receipt.parent_category_level;
  } else {
    out["parent_category_status"] = receipt.status;
    out["reason"] = receipt.reason;
  }
  out["attempt"] = receipt.attempt;
  out["receipt_path"] = receiptPath;
  out["reused"] = reused;
  return out;
}

// The order of the steps carries meaning. The term and the run are checked before the files of the
// next attempt are looked at, an accepted receipt is returned before the budget is counted, and
// the service is called only when neither a receipt nor a response stands for the next attempt.
cobracmd::Result runInferParentCategory(cobracmd::Command& cmd, const std::string& runDir,
                                        const std::string& rawTerm, const FetchCatalogLoader& loader) {
  if (strutil::Blank(rawTerm)) {
    // Left out like any other required flag: 33, not a bad value.
    return std::unexpected(errors::NewValidation(
        "--parent-category is required: one concise broader category term",
        {errors::WithReason(reasons::kMissingRequiredParameter),
         errors::WithHint(fmt::format("Choose one broader category term from the original category and the leaf "
                                      "category result, then run `sellbox workflow competitor-analysis "
                                      "infer-parent-category --run-dir {} --parent-category <term> --format json`.",
                                      runDir.empty() ? std::string("<run-dir>") : runDir))}));
  }
  const std::string term = ca::normalizeCompetitorWorkflowParentCategoryTerm(rawTerm);
  // The limit applies to code points of the normalized term, so surplus blanks and multi-byte
  // characters do not use it up. In the tests 80 letters pass and 81 are refused.
  if (term.empty() || parentCodePoints(term) > ca::kWorkflowParentCategoryTermMax) {
    return std::unexpected(analysisValidationError(
        "--parent-category must be one concise broader category term", reasons::kInvalidParameterValue));
  }
  const ctx::Context context = cli::CommandContext();
  auto run = loadAndReconcileCompetitorWorkflow(context, runDir);
  if (!run) return std::unexpected(run.error());
  // Refers into `run`, which therefore has to stay in scope until the answer is written.
  const ca::WorkflowPlan& plan = run->Plan;
  // Tested ahead of the mode, so that a supplier-selection run gets the advice to resume and not
  // the general refusal below.
  if (plan.Parameters.SelectionCount > 0) {
    return std::unexpected(analysisValidationError(
        "new supplier-selection workflows do not support parent-category inference", reasons::kInvalidParameterValue,
        fmt::format("This run never asks for a broader category: take the next action `sellbox workflow "
                    "competitor-analysis resume --run-dir {}` prints instead.",
                    run->State.OutputDir)));
  }
  // The mode alone is not enough: a benchmark or store run that was given competitor URLs is
  // refused too.
  if ((plan.Mode != "benchmark" && plan.Mode != "store") || !plan.Parameters.CompetitorURLs.empty()) {
    return std::unexpected(analysisValidationError(
        "infer-parent-category is allowed only for category-discovery Workflow runs", reasons::kInvalidParameterValue));
  }
  const auto summary = run->State.Artifacts.find("supplier_candidate_summary");
  const std::string summaryPath = summary == run->State.Artifacts.end() ? "" : summary->second;
  // The helper returns the reason why the rankings miss the plan's requirement, so an empty reason
  // means they meet it and a broader category is refused. With one store found where three are
  // needed there is a reason, and the command goes on.
  if (ca::competitorWorkflowCandidateBlockReasonWithPolicy(summaryPath,
                                                           ca::CompetitorWorkflowCandidateRequirement(plan),
                                                           plan.Parameters.SelectionMetric, ca::CandidateQuota::Overall)
          .empty()) {
    return std::unexpected(analysisValidationError(
        "infer-parent-category requires insufficient leaf-category rankings", reasons::kInvalidParameterValue));
  }
  const std::string dir = run->State.OutputDir;
  // The leaf receipt must validate against this plan before its parent ID is used to decide
  // whether asking is allowed.
  auto leaf = ca::LoadAndValidateCompetitorWorkflowCategoryReceiptContext(context, dir, plan);
  if (!leaf) {
    return std::unexpected(
        analysisValidationError("infer-parent-category requires the current leaf category receipt",
                                          reasons::kInvalidData, leaf.error().Text()));
  }
  // A positive parent ID in the leaf's answer outranks a proposed term, so the command refuses to
  // ask. Zero or less counts as no parent.
  if (leaf->parent_category_id > 0) {
    return std::unexpected(
        analysisValidationError("the current category response already exposes an authoritative parent "
                                          "category",
                                          reasons::kInvalidParameterValue));
  }
  auto attempts = ca::LoadCompetitorWorkflowParentCategoryReceiptsContext(context, dir, plan);
  if (!attempts) {
    return std::unexpected(analysisValidationError("validate parent category attempts", reasons::kInvalidData,
                                                             attempts.error().Text()));
  }
  // The first accepted receipt settles the run whatever term is passed now: a later command with
  // another term gets the earlier parent back and makes no call. This stands before the budget
  // check, so a parent accepted on the last attempt can still be returned.
  for (const auto& receipt : *attempts) {
    if (receipt.status != "accepted") continue;
    const std::string path = (fs::path(dir) / ca::competitorWorkflowParentCategoryReceiptName(receipt.attempt)).string();
    return writeCompetitorWorkflowPayload(cmd, parentResult(plan, receipt, path, true));
  }
  // Attempts are numbered from 1 and counted by receipts, not by calls. A failed call leaves no
  // receipt, so it is repeated under the same number. One unaccepted receipt gives n = 2; two give
  // n = 3, which is over a limit of two.
  const std::int64_t n = static_cast<std::int64_t>(attempts->size()) + 1;
  if (n > ca::kWorkflowParentCategoryAttempts) {
    return std::unexpected(analysisValidationError(
        "the bounded parent-category inference budget is exhausted", reasons::kInvalidParameterValue));
  }
  const std::string requestPath = (fs::path(dir) / ca::competitorWorkflowParentCategoryRequestName(n)).string();
  const std::string responsePath = (fs::path(dir) / ca::competitorWorkflowParentCategoryResponseName(n)).string();
  const std::string receiptPath = (fs::path(dir) / ca::competitorWorkflowParentCategoryReceiptName(n)).string();

  auto receiptExists = parentExists(receiptPath, "receipt");
  if (!receiptExists) return std::unexpected(receiptExists.error());
  // Only n - 1 receipts were loaded, so a file already under the name of attempt n is not one of
  // them. Stopping here keeps it from being overwritten.
  if (*receiptExists) {
    return std::unexpected(analysisValidationError(
        "parent category receipt exists but is not valid for this Workflow", reasons::kInvalidData, receiptPath));
  }
  auto requestExists = parentExists(requestPath, "request");
  if (!requestExists) return std::unexpected(requestExists.error());
  // A kept request ties its attempt number to one term. Another term is refused, since otherwise
  // the response could end up beside a request it does not answer.
  if (*requestExists) {
    auto bytes = ca::readFileContext(context, requestPath);
    if (!bytes) {
      return std::unexpected(analysisValidationError("inspect parent category request", reasons::kPathInvalid,
                                                               bytes.error().Text()));
    }
    // Content that is not a JSON object leaves `matches` false, as does a categoryDesc that is
    // absent or null.
    Json request = jsonstrict::DecodeOrDiscarded<Json>(*bytes);
    bool matches = false;
    if (request.is_object()) {
      auto it = request.find("categoryDesc");
      if (it != request.end() && !it->is_null()) {
        // Both sides are normalized, so a difference in spacing alone still matches. A value that
        // is not a string is compared by its JSON text: the number 12 matches the term "12".
        matches = ca::normalizeCompetitorWorkflowParentCategoryTerm(it->is_string() ? it->get<std::string>()
                                                                                    : it->dump()) == term;
      }
    }
    if (!matches) {
      return std::unexpected(analysisValidationError(
          "existing parent category request does not match --parent-category", reasons::kInvalidData, requestPath));
    }
  }
  auto responseExists = parentExists(responsePath, "response");
  if (!responseExists) return std::unexpected(responseExists.error());
  if (*responseExists) {
    // A previous call stopped between its response and its receipt.
    if (!*requestExists) {
      return std::unexpected(analysisValidationError(
          "parent category response exists without its bound request", reasons::kInvalidData, responsePath));
    }
    auto saved = ca::readFileContext(context, responsePath);
    if (!saved) {
      return std::unexpected(analysisValidationError("inspect parent category response",
                                                               reasons::kPathInvalid, saved.error().Text()));
    }
    // The saved bytes go through the same builder as a fresh answer, with the term that was just
    // matched to the kept request.
    auto receipt = ca::BuildCompetitorWorkflowParentCategoryReceiptContext(context, dir, plan, n, term, *saved);
    if (!receipt) {
      return std::unexpected(analysisValidationError("recover parent category receipt", reasons::kInvalidData,
                                                               receipt.error().Text()));
    }
    if (auto ok = ca::writeJSONAtomicContext(context, receiptPath, ca::toJSON(*receipt)); !ok) {
      return std::unexpected(analysisInternalError("persist recovered parent category receipt",
                                                             reasons::kWriteOutputFailed, ok.error()));
    }
    // Reported as reused although the receipt was only now written, because this invocation made
    // no call.
    return writeCompetitorWorkflowPayload(cmd, parentResult(plan, *receipt, receiptPath, true));
  }

  const Json params = {{"categoryDesc", term}};
  // Written before the call, so that a failed or interrupted call leaves behind the term it was
  // made for and the next run can repeat it. On a repeat the file already matches and stays as it
  // is.
  if (!*requestExists) {
    if (auto ok = ca::writeJSONAtomicContext(context, requestPath, params); !ok) {
      return std::unexpected(
          analysisInternalError("write parent category request", reasons::kWriteOutputFailed, ok.error()));
    }
  }
  // Failure comes in two layers. An error in `called` means there is no call result at all, and it
  // is passed on unchanged; `Err` inside the result is the call's own failure and becomes
  // collection_failed. The request file stays in both cases.
  auto called = callCompetitorCategoryService(context, loader, params);
  if (!called) return std::unexpected(called.error());
  const FetchInvocationResult& result = *called;
  if (result.Err) {
    return std::unexpected(
        analysisValidationError("infer parent category", reasons::kCollectionFailed, result.Err.Text()));
  }
  // The raw answer is stored before it is interpreted. If building or writing the receipt then
  // fails, the next run with the same term takes the recovery branch above and needs no second
  // call.
  if (auto ok = ca::WriteRawJSONAtomicContext(context, responsePath, result.Raw); !ok) {
    return std::unexpected(
        analysisInternalError("write parent category response", reasons::kWriteOutputFailed, ok.error()));
  }
  auto receipt = ca::BuildCompetitorWorkflowParentCategoryReceiptContext(context, dir, plan, n, term, result.Raw);
  if (!receipt)
    return std::unexpected(
        analysisInternalError("build parent category receipt", reasons::kWriteOutputFailed, receipt.error()));
  // The last of the three writes: until this file stands, the attempt does not count towards the
  // budget.
  if (auto ok = ca::writeJSONAtomicContext(context, receiptPath, ca::toJSON(*receipt)); !ok) {
    return std::unexpected(
        analysisInternalError("write parent category receipt", reasons::kWriteOutputFailed, ok.error()));
  }
  return writeCompetitorWorkflowPayload(cmd, parentResult(plan, *receipt, receiptPath, false));
}

}  // namespace

std::unique_ptr<cobracmd::Command> newCompetitorWorkflowInferParentCategoryCommandWithLoader(
    FetchCatalogLoader loader) {
  // Shared by the flag setup, which registers its address, and the run handler, which reads it.
  // Both closures own the string, so the address stays valid as long as either lives, and the
  // handler reads it only when the command runs.
  auto term = std::make_shared<std::string>();
  StaticCommandContract contract;
  contract.Idempotent = true;
  contract.RequiredFlags = {{"run-dir", true}, {"parent-category", true}};
  // The ID and level appear only for an accepted parent, the status and reason only otherwise, so
  // no answer carries all four.
  contract.OutputFields = withCompetitorWorkflowPayloadFields({
      {"run_id", "string", "Bound Workflow run identity"},
      {"parent_category_id", "integer", "The broader category's ID, when one was found"},
      {"parent_category_level", "integer", "Its level, when one was found"},
      {"parent_category_status", "string", "What the parent-category request found"},
      {"reason", "string", "Why, when it found none"},
      {"attempt", "integer", "Which attempt of the run this was"},
      {"receipt_path", "string", "Run-bound parent-category receipt path"},
      {"reused", "boolean", "Whether an already verified receipt was reused"},
  });
  // Hidden: only a category-discovery run leads here, and `start` makes
  // supplier-selection runs only, which this command refuses; a next action
  // of an earlier run still names it by its path.
  auto cmd = newCompetitorRunDirCommand(
      "infer-parent-category", "Infer and validate one broader category term for a bound Workflow",
      "Workflow run directory", [contract]() mutable { contract.ExitCodes.push_back(rateLimitedExit()); return contract; },
      [term, loader = std::move(loader)](cobracmd::Command& c, const std::string& runDir) {
        return runInferParentCategory(c, runDir, *term, loader);
      },
      [term](cobracmd::FlagSet& f) {
        f.StringVar(term.get(), "parent-category", "", "", "One concise broader category term proposed by the Agent");
      });
  cmd->Hidden = true;
  return cmd;
}

// Differs from the variant above only in its loader, which here serves the catalog of the
// invocation.
std::unique_ptr<cobracmd::Command> newCompetitorWorkflowInferParentCategoryCommand(const WorkflowGroupInputs& inputs) {
  return newCompetitorWorkflowInferParentCategoryCommandWithLoader(fetchCatalogLoaderFor(inputs));
}

}  // namespace sellbox::app::competitor
