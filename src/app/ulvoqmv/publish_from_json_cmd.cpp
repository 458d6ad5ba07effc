// `ulvo-qmv publishflow publish-from-json`: product JSON validated and
// repaired, then each item published at most once under its claim and
// receipt; with --batch, every selected route of a work directory.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/ulvoqmv/flow.hpp"
#include "app/ulvoqmv/publish_cmd.hpp"
#include "app/ulvoqmv/publish_receipt.hpp"
#include "app/ulvoqmv/reasons.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "execpipeline/publish/item_validation.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::ulvoqmv {
namespace {

using Json = nlohmann::ordered_json;

// Flag values for one command. `yes` and `batch` are used up in Run; the single-route path reads
// the others.
struct PjValues {
  std::string input;
  std::string publishType = "product";
  bool strip = false;
  bool validateOnly = false;
  bool retryBusinessFailed = false;
  bool yes = false;
  BatchFlags batch;
};

// The issue records as prepared, each with its code, text and item number.
Json pjIssueDetails(const std::vector<Json>& issues) {
  Json out = Json::array();
  for (const Json& issue : issues) {
    Json entry = Json::object();
    for (const char* key : {"code", "error", "item"}) {
      // A key the issue lacks is left out, not written as null.
      if (const Json* v = jsonstrict::Member(issue, key)) entry[key] = *v;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Result entries as error details may carry them: never the results.
Json pjSafeDetails(const Json& results) {
  Json out = Json::array();
  for (const Json& r : results) {
    // Both keys must be present, because operator[] on a const object does not check for a missing
    // one; pjRunSingle sets them on every entry.
    Json entry = {{"index", r["index"]}, {"status", r["status"]}};
    const Json* e = jsonstrict::Member(r, "error");
    if (e != nullptr && e->is_string() && !strutil::Blank(e->get_ref<const std::string&>())) {
      entry["error"] = *e;
    }
    if (const Json* res = jsonstrict::Member(r, "result")) {
      // The result is cut down to its product ID, and to nothing when no single ID can be told
      // from it.
      if (ir::JSONValue id = uniquePublishedProductID(ir::JSONValue(*res)); id) entry["productId"] = *id;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Publishes the items of one file in order. Whatever can be refused without publishing is checked
// first, so a bad item or path stops the run before the first item is sent, not halfway through.
std::expected<void, errors::Error> pjRunSingle(Command& cmd, const Dependencies& deps, const PjValues& v) {
  auto input = readStrictJSON(*deps.Reader, v.input, kStrictInputLimit);
  if (!input) return std::unexpected(input.error());
  // A separate copy, so that --validate-only can write back the document
  // PrepareProductPublishItems has worked on.
  Json document = *input->decoded;
  if (auto shaped = validateMaterialShape(document); !shaped) return shaped;

  execpipeline::PreparedProductItems prepared = execpipeline::PrepareProductPublishItems(document, v.strip);
  // All issues are reported together, and one is enough to refuse the whole file, including its
  // good items.
  if (!prepared.Issues.empty()) {
    return std::unexpected(errors::NewValidation(
        "product JSON validation failed",
        {errors::WithReason(reasons::kInvalidJsonStructure), errors::WithSubreason("invalid_publish_item"),
         errors::WithDetails(Json{{"issues", pjIssueDetails(prepared.Issues)}}),
         errors::WithHint("Fix every reported product item before publishing.")}));
  }
  const std::size_t count = prepared.Items.size();

  // Holds the input plus an item file, a receipt and a claim for each item: two items make seven
  // paths.
  std::vector<std::string> guarded{v.input};
  std::vector<PublishItemPath> paths;
  paths.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    paths.push_back(publishItemPaths(v.input, i, count));
    guarded.insert(guarded.end(),
                   {paths.back().ItemFile, paths.back().Receipt, paths.back().Receipt + std::string(kClaimSuffix)});
  }
  // Comes before the first write, as --output on one of these paths would overwrite the input or a
  // receipt.
  if (auto ok = rejectFrameworkOutputCollision(cmd, guarded); !ok) return ok;
  if (v.validateOnly) {
    if (auto ok = deps.PathValidator->ValidateBusiness(v.input); !ok) return ok;
  } else {
    for (const PublishItemPath& p : paths) {
      // The item file is checked only when there are several items; with one item, just its
      // receipt path is.
      if (count > 1) {
        if (auto ok = deps.PathValidator->ValidateBusiness(p.ItemFile); !ok) return ok;
      }
      if (auto ok = deps.PathValidator->ValidateReceipt(p.Receipt); !ok) return ok;
    }
  }

  if (v.validateOnly) {
    // The only write in this mode is to --input itself; no item is published.
    if (auto ok = deps.Writer->WriteJSON(v.input, document); !ok) return ok;
    return deps.Renderer->Render(cmd, Json{{"status", "validated"}, {"input", v.input}, {"itemCount", count}});
  }

  const ctx::Context context = cli::CommandContext();
  Json results = Json::array();
  int succeeded = 0;
  int failed = 0;
  int ambiguous = 0;
  for (std::size_t i = 0; i < count; ++i) {
    PublishItemOutcome outcome = publishOneItem(context, deps, v.input, v.publishType, i, count, *prepared.Items[i],
                                                v.retryBusinessFailed);
    // An invalid receipt ends the run with its own error. Counting it as a failed item would let
    // the loop go on and bury it in a summary.
    if (const errors::Structured* s = outcome.Err.Find(); s != nullptr && s->Subreason == "invalid_publish_receipt") {
      return std::unexpected(outcome.Err);
    }
    // Indexes shown to the user start at 1.
    Json entry = {{"index", i + 1}, {"status", outcome.Outcome}};
    if (outcome.Result) entry["result"] = *outcome.Result;
    // A fixed text, so the item's own error does not reach the output.
    if (outcome.Err) entry["error"] = "publish item failed";
    results.push_back(std::move(entry));
    // A reused receipt counts as a success: rerunning three items of which two are already
    // published gives succeeded = 3.
    if (outcome.Outcome == kReceiptSucceeded || outcome.Outcome == kOutcomeReused) {
      ++succeeded;
    } else if (outcome.Outcome == kReceiptAmbiguous) {
      ++ambiguous;
      // Later items are not tried, so the counts can fall short of the total. With five items and
      // the third ambiguous after two successes, the report says total 5, succeeded 2, failed 0,
      // ambiguous 1.
      break;
    } else {
      ++failed;
    }
  }

  Json summary = {{"status", failed == 0 ? "done" : "partial"},
                  {"ready", failed == 0},
                  {"publishType", v.publishType},
                  {"total", count},
                  {"succeeded", succeeded},
                  {"failed", failed},
                  {"ambiguous", ambiguous},
                  {"results", results}};
  // Must be tested before the no-success case: an ambiguous first item also leaves succeeded at 0,
  // and the business-failure hint below would invite a retry of something that may have been
  // published.
  if (ambiguous > 0) {
    return std::unexpected(errors::NewAPI(
        "one or more QMV publish outcomes are ambiguous",
        {errors::WithReason(reasons::kQmvPublishOutcomeAmbiguous),
         errors::WithSubreason("publish_receipt_requires_reconciliation"), errors::WithRetryable(false),
         errors::WithDetails(Json{{"total", count},
                                  {"succeeded", succeeded},
                                  {"failed", failed},
                                  {"ambiguous", ambiguous},
                                  {"results", pjSafeDetails(results)}}),
         errors::WithHint("Inspect the saved receipts and upstream product state; do not retry ambiguous items "
                          "automatically.")}));
  }
  // With ambiguous runs gone, no success means the items were rejected, so a deliberate retry can
  // be suggested.
  if (succeeded == 0) {
    return std::unexpected(errors::NewAPI(
        "all QMV publish items failed business validation",
        {errors::WithReason(reasons::kQmvPublishBusinessFailed), errors::WithSubreason("all_publish_items_rejected"),
         errors::WithRetryable(false),
         errors::WithDetails(Json{{"total", count}, {"failed", failed}, {"results", pjSafeDetails(results)}}),
         errors::WithHint("Fix the rejected items, then use --retry-business-failed for one deliberate attempt.")}));
  }
  // A mixed result is still rendered as a success, with status "partial" and ready false; callers
  // have to read these fields, not just the absence of an error.
  if (failed > 0) {
    summary["next_step"] = "Fix the failed items before an explicit retry; succeeded receipts will be reused.";
  }
  return deps.Renderer->Render(cmd, summary);
}

}  // namespace

std::unique_ptr<Command> newPublishFromJSONCommand(const Dependencies& deps) {
  auto cmd = newFlowCommand("publish-from-json", "Validate product JSON and publish each item once with QMV");
  // Shared because the flag set writes through pointers into it and Run reads it after this
  // function has returned.
  auto v = std::make_shared<PjValues>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->input, "input", "", "", "Product material JSON file (required; object or non-empty object array)");
  f.StringVar(&v->publishType, "publish_type", "", "product", "Publish type: product or draft");
  f.BoolVar(&v->strip, "strip-agent-edit-ai-detail", "", false,
            "Backfill the existing five field groups, then strip agentEditAiDetailDTO recursively");
  f.BoolVar(&v->validateOnly, "validate-only", "", false,
            "Validate, normalize, and atomically write back --input without publishing");
  f.BoolVar(&v->retryBusinessFailed, "retry-business-failed", "", false,
            "Explicitly retry only a prior deterministic business failure; ambiguous outcomes remain blocked");
  f.BoolVar(&v->yes, "yes", "y", false, "Confirm this non-idempotent QMV publish invocation");
  bindBatchFlags(*cmd, v->batch);
  cmd->Run = [deps, v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // Runs first, so missing dependencies or a denied publish tool are reported ahead of any
    // mistake in the flags.
    if (auto ok = checkDependencies(deps, kRPCNewPublishProduct); !ok) return ok;
    // The first list is refused with --batch, the second without it: --batch with --input fails,
    // and so does --batch-size alone.
    if (auto ok = validateBatchModeFlags(c, v->batch.Enabled, {"input", "validate-only"},
                                         {"work_dir", "dirs", "batch-index", "batch-size", "force"});
        !ok) {
      return ok;
    }
    // --validate-only needs no confirmation as it does not publish. It is already refused with
    // --batch, so a batch run always needs --yes.
    if (!v->validateOnly && !v->yes) {
      return std::unexpected(errors::NewValidation(
          "publish-from-json requires explicit confirmation",
          {errors::WithReason(reasons::kConfirmationRequired), errors::WithSubreason("qmv_publish_requires_yes"),
           errors::WithHint("Review the selected input or routes, then pass --yes once for this invocation.")}));
    }
    // The match is exact, so "Product" is refused too. Checking here covers both the batch and the
    // single path.
    if (v->publishType != "draft" && v->publishType != "product") {
      return std::unexpected(validationError("publish_type must be draft or product", "invalid_publish_type",
                                             "Use --publish_type draft or --publish_type product."));
    }
    if (v->batch.Enabled) {
      return runPublishMaterialBatch(c, deps, v->batch, v->publishType, v->strip, v->retryBusinessFailed);
    }
    return pjRunSingle(c, deps, *v);
  };
  return cmd;
}

}  // namespace sellbox::app::ulvoqmv
