// The chooser that names a competitor-analysis run's next action from its state and plan alone. Stages are
// tried in one fixed order (category, selection, leaf then parent rankings, the two discovery fallbacks,
// metrics, products, profiles, pages, analysis), and the first whose artifact is missing or empty is the answer;
// a delivered run is complete and a blocked one stops with the action its block reason selects.
#include "app/competitor/orchestrator/next_action.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/competitor/orchestrator/plan_builder.hpp"
#include "app/competitor/orchestrator/selection/selection_action.hpp"
#include "app/competitor/orchestrator/selection/selection_candidate_input.hpp"
#include "competitoranalysis/workflow/receipts/category_receipt.hpp"
#include "competitoranalysis/workflow/receipts/external_selection.hpp"
#include "competitoranalysis/workflow/receipts/parent_category_receipt.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "competitoranalysis/workflow/state/workflow_state_health.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using Ordered = nlohmann::ordered_json;

using Args = std::vector<std::string>;

// The five stop actions, by the prefix of the block reason that selects them.
struct ChooserStop {
  // Used twice: chooserBlocked matches it against the start of the block reason, then returns it
  // as the action's ID. Renaming one therefore also changes which reasons select it.
  std::string_view ID;
  std::string_view Description;
};
// No ID here is a prefix of another, so the order of entries does not affect the match. Keep the
// array size equal to the number of entries: a spare one would have an empty ID, which is a prefix
// of any reason.
constexpr std::array<ChooserStop, 4> kChooserStopsByPrefix = {{
    {"no_category_match",
     "The category service returned no positive category ID for the concise category term. Stop this run; do not "
     "retry infer-category, guess a category ID, or resume the Workflow."},
    {"category_infer_failed",
     "Category inference still failed after the command's bounded internal retry. Stop this run; do not retry "
     "infer-category or guess a category ID."},
    {"no_qualified_candidates",
     "Supplier discovery cannot satisfy the immutable Top N scope. Stop without selecting unrelated stores or "
     "retrying the same candidate set."},
    {"selection_metric_unavailable",
     "The user-selected primary supplier ranking is unavailable. Stop instead of substituting another ranking while "
     "claiming the original metric."},
}};
// The fallback for a reason that matches no prefix, an empty reason included.
constexpr ChooserStop kChooserArtifactInvalid = {
    "workflow_artifact_invalid",
    "The immutable Workflow artifacts cannot satisfy the next stage. Stop and inspect the block_reason; do not "
    "hand-write or replace CLI-owned files."};

// An action with empty `args` has nothing to execute; `inputs` then carries what the reader needs,
// such as file paths or an error text.
ca::WorkflowNextAction chooserMake(std::string_view id, std::string_view description, Args args = {},
                                   Args inputs = {}) {
  ca::WorkflowNextAction a;
  a.ID = std::string(id);
  a.Description = std::string(description);
  a.CommandArgs = std::move(args);
  a.RequiredInputs = std::move(inputs);
  return a;
}

Args chooserCommand(Args rest) { return workflowCommandArgs(std::move(rest)); }

// Adds the flag and its URL as two separate arguments, or nothing when the plan leaves the own
// store out.
void chooserOwnStoreTail(Args& args, const ca::WorkflowPlan& plan) {
  if (!plan.Parameters.IncludeOwnStore) return;
  args.emplace_back("--own-store-url");
  args.push_back(plan.Parameters.OwnStoreURL);
}

std::string chooserArtifact(const ca::WorkflowState& state, std::string_view key) {
  return workflowArtifact(state, key);
}

std::string chooserJoin(const std::string& dir, std::string_view name) { return pathutils::JoinPath(dir, name); }

// Tries the three spellings in order and returns the first positive value, or 0. With {"cateId":
// null, "categoryId": 57}, the null is skipped for its type and 57 is returned.
std::int64_t chooserCategoryObjectID(const Ordered& object) {
  for (const char* key : {"cateId", "categoryId", "category_id"}) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (!it->is_number() && !it->is_string()) continue;
    // A value that is not positive does not end the search; the next spelling still gets its turn.
    if (std::int64_t v = ca::competitorWorkflowPositiveInt(*it); v > 0) return v;
  }
  return 0;
}

// Turns a block reason into a stop action without a command. "no_category_match: term" selects the
// first table entry, while "workflow_no_progress: ..." matches none and keeps the default. The
// full reason goes along as the only required input, so its detail is not lost.
ca::WorkflowNextAction chooserBlocked(const std::string& reason) {
  ChooserStop stop = kChooserArtifactInvalid;
  for (const ChooserStop& candidate : kChooserStopsByPrefix) {
    if (strutil::StartsWith(reason, candidate.ID)) {
      stop = candidate;
      break;
    }
  }
  return chooserMake(stop.ID, stop.Description, {}, {reason});
}

// Carries no command, so a caller that follows CommandArgs has nothing left to run.
ca::WorkflowNextAction chooserComplete() {
  return chooserMake(
      "complete",
      "A run-bound delivery receipt validates the formal MD, HTML, and XLSX artifacts; do not recollect or "
      "rerender.");
}

// Shared by the two discovery fallbacks, which differ only in command, ID and description. The
// count is the plan's candidate requirement, not the selection limit that select-suppliers gets.
ca::WorkflowNextAction chooserDiscovery(std::string_view command, std::string_view id, std::string_view description,
                                        const ca::WorkflowPlan& plan, const std::string& out) {
  Args args = chooserCommand({std::string(command), "--keyword", plan.CategoryDescription, "--count",
                              fmt::format("{}", ca::CompetitorWorkflowCandidateRequirement(plan)), "--output-dir", out,
                              "--timeout", "4m", "--format", "json"});
  chooserOwnStoreTail(args, plan);
  return chooserMake(id, description, std::move(args));
}

}  // namespace

// The first element of `rest` must be the subcommand name. workflowNativeActionMadeNoProgress
// searches for "workflow" followed by "competitor-analysis" and compares the next word with the
// command that ran, so changing this prefix would disable that check.
std::vector<std::string> workflowCommandArgs(std::vector<std::string> rest) {
  Args out{"sellbox", "workflow", "competitor-analysis"};
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

// An unrecorded key and a recorded empty path both give an empty string, so callers treat them
// alike.
std::string workflowArtifact(const ca::WorkflowState& state, std::string_view key) {
  auto it = state.Artifacts.find(std::string(key));
  return it == state.Artifacts.end() ? std::string() : it->second;
}

// Returns 0 for anything unusable: undecodable bytes, a document that is not an object, missing
// data, or no positive ID.
std::int64_t workflowCategoryIDRaw(std::string_view bytes) {
  jsonstrict::DecodeOptions options;
  options.numbers = jsonstrict::NumberMode::Native;
  auto doc = jsonstrict::Decode(bytes, options);
  if (!doc || !doc->is_object()) return 0;
  // A missing "success" is accepted, but one that is present must be the boolean true; the string
  // "true" is rejected.
  if (auto success = doc->find("success"); success != doc->end()) {
    if (!success->is_boolean() || !success->get<bool>()) return 0;
  }
  auto data = doc->find("data");
  if (data == doc->end()) return 0;
  if (data->is_object()) return chooserCategoryObjectID(*data);
  // The first element with a positive ID wins: [{"cateId": 0}, {"category_id": 12}, {"cateId": 9}]
  // gives 12. Elements that are not objects are skipped.
  if (data->is_array()) {
    for (const Ordered& element : *data) {
      if (!element.is_object()) continue;
      if (std::int64_t id = chooserCategoryObjectID(element); id > 0) return id;
    }
  }
  return 0;
}

std::int64_t workflowCategoryID(const std::string& path) {
  auto bytes = pathutils::ReadInputFile(path, {.bound = pathutils::kJSONInput});
  // An unreadable file gives the same 0 as a response without an ID, so workflowNextAction answers
  // both with category_result_invalid.
  if (!bytes) return 0;
  return workflowCategoryIDRaw(*bytes);
}

// Picks one of three steps: prepare the two files, have the agent fill the notes, or finish. The
// files are looked at on each call, so filling the last slot is enough to move the answer to
// finish.
ca::WorkflowNextAction workflowAnalysisAction(const ca::WorkflowState& state, const ca::WorkflowPlan& plan) {
  const std::string internal = chooserJoin(state.OutputDir, ca::kWorkflowInternalDir);
  std::string input = chooserArtifact(state, "analysis_input");
  // A path recorded in the state wins; otherwise the fixed name in the run's internal directory is
  // tried, so files not yet recorded are found too.
  if (strutil::Blank(input)) input = chooserJoin(internal, "analysis_input.md");
  std::string notes = chooserArtifact(state, "analysis_notes");
  if (strutil::Blank(notes)) notes = chooserJoin(internal, "analysis_notes.md");
  // Must come before the completeness check, which needs a notes file to look into. One missing or
  // empty file is enough to go back to preparation.
  if (!nonEmptyPath(input) || !nonEmptyPath(notes)) {
    return chooserMake("prepare_analysis",
                       "Generate the CLI-owned analysis input and marked analysis slots before authoring.",
                       chooserCommand({"resume", "--run-dir", state.OutputDir, "--format", "json"}));
  }
  const ca::AnalysisNotesCompleteness c =
      ca::CompetitorWorkflowAnalysisNotesComplete(notes, ca::RequiredCompetitorWorkflowAnalysisSlots(plan));
  if (!c.missing.empty()) {
    // The order is fixed: input path, notes path, then the names of the unfilled slots. Two
    // unfilled slots give four entries.
    Args inputs{input, notes};
    inputs.insert(inputs.end(), c.missing.begin(), c.missing.end());
    // No command runs this step (the agent writes), but the one after it is
    // named, so filling the notes leads somewhere.
    std::vector<std::string> then;
    for (const std::string& word : chooserCommand({"finish", "--run-dir", state.OutputDir, "--format", "json"})) {
      // These words end up in a sentence to be pasted into a shell, so each is quoted; a run
      // directory with a space stays one argument. The CommandArgs lists elsewhere need no
      // quoting.
      then.push_back(strutil::POSIXShellQuote(word));
    }
    // The description is a temporary string passed as a view. That works because chooserMake
    // copies it before the full expression ends.
    return chooserMake("author_analysis",
                       "Fill only the required analysis_notes.md slots; CLI owns facts, tables, report paths, and "
                       "rendering. Once every slot is filled, run: " +
                           strutil::Join(then, " "),
                       {}, std::move(inputs));
  }
  return chooserMake("finish", "Assemble the title-bound Markdown and perform formal MD/HTML/XLSX delivery once.",
                     chooserCommand({"finish", "--run-dir", state.OutputDir, "--format", "json"}));
}

// Each check returns at once, so a later one may rely on the earlier stages being done or switched
// off. Files on disk count as well as the state: the same state can give another answer once an
// artifact appears or vanishes.
ca::WorkflowNextAction workflowNextAction(const ca::WorkflowState& state, const ca::WorkflowPlan& plan) {
  const ctx::Context& context = ctx::Context::Background();
  const std::string& out = state.OutputDir;
  const auto& p = plan.Parameters;
  auto art = [&](const char* key) { return chooserArtifact(state, key); };
  // Needs both a recorded path and a file with content behind it; a path whose file has gone
  // counts as absent and brings its stage back.
  auto present = [&](const char* key) { return nonEmptyPath(art(key)); };

  // Tested before the block, so a delivered stage is reported as complete whatever the status
  // says.
  if (state.Stage == "delivered" || state.Stage == "delivered_partial") return chooserComplete();
  // Either field is enough to stop. The native advance hook sets both, stage "blocked" and status
  // "continuation_failed".
  if (state.Stage == "blocked" || state.Status == "blocked" || state.Status == "failed" ||
      state.Status == "continuation_failed") {
    return chooserBlocked(state.BlockReason);
  }
  // The output level switches the later stages on or off; a stage that is off is passed over
  // without looking for its artifact.
  const ca::WorkflowOutputLevelSpec spec = ca::CompetitorWorkflowOutputLevelSpec(plan.OutputLevel).Spec;
  // A product run never reaches the category and supplier stages: it collects one product, then
  // goes to the analysis or is complete.
  if (plan.Mode == "product") {
    if (art("report_facts").empty()) {
      Args args = chooserCommand({"collect", "--mode", "product", "--product-url", p.ProductURL, "--benchmark-count",
                                  "1", "--required-count", "1", "--report-title", plan.ReportStem, "--output-dir", out,
                                  "--timeout", "4m", "--format", "json"});
      return chooserMake("collect", "Collect the specified Veltrix product and create one immutable facts snapshot.",
                         std::move(args));
    }
    if (spec.AgentAnalysis) return workflowAnalysisAction(state, plan);
    return chooserComplete();
  }

  // A locked run already has its suppliers, so category inference, rankings, fallbacks and
  // selection are skipped. The file alone does not lock it: a plan without competitor URLs or a
  // positive SelectionCount still needs its category response.
  const bool locked = present("selected_suppliers") && (!p.CompetitorURLs.empty() || p.SelectionCount > 0);
  if (!locked && !present("category_response")) {
    return chooserMake("infer_category",
                       "Run the Workflow-bound category inference command; do not invoke the MCP directly.",
                       chooserCommand({"infer-category", "--run-dir", out, "--format", "json"}));
  }
  // Past this line an unlocked run has no positive SelectionCount, because one with a count either
  // returned here or has the file that locks it.
  if (p.SelectionCount > 0 && !present("selected_suppliers")) return workflowV2SelectionAction(state, plan);
  if (!locked && !present("supplier_candidate_summary")) {
    const std::int64_t id = workflowCategoryID(art("category_response"));
    // Stops here rather than building a command with category ID 0. The response path is returned
    // as the input to inspect.
    if (id < 1) {
      return chooserMake("category_result_invalid", "The category response does not expose one positive category ID.",
                         {}, {art("category_response")});
    }
    return chooserMake("fetch_supplier_candidates", "Fetch four compact supplier rankings with one native command.",
                       chooserCommand({"fetch-supplier-candidates", "--cate-id", fmt::format("{}", id), "--output-dir",
                                       out, "--format", "json"}));
  }
  if (!locked) {
    const std::int64_t required = ca::CompetitorWorkflowCandidateRequirement(plan);
    // The policy call returns a block reason, and an empty one means the ranking has enough
    // candidates. The same test is applied to the parent ranking below.
    const bool leafInsufficient =
        !ca::competitorWorkflowCandidateBlockReasonWithPolicy(art("supplier_candidate_summary"), required,
                                                              p.SelectionMetric, ca::CandidateQuota::Overall)
             .empty();
    // Stays false when no parent can be resolved; the discovery fallbacks then open without
    // waiting for a parent ranking.
    bool parentKnown = false;
    if (leafInsufficient && !present("parent_supplier_candidate_summary")) {
      // Loaded before the parent is resolved, so a broken receipt trail stops the run instead of
      // passing for "no parent found".
      auto receipts = ca::LoadCompetitorWorkflowParentCategoryReceiptsContext(context, out, plan);
      if (!receipts) {
        return chooserMake("parent_category_receipt_invalid",
                           "The bounded parent-category receipt trail is invalid. Stop instead of guessing a parent "
                           "category or falling through to a broader search.",
                           {}, {receipts.error().Text()});
      }
      auto parent = ca::ResolveCompetitorWorkflowParentCategoryContext(context, out, plan);
      // A failed lookup is treated like one without a parent: both go on to the attempt count
      // below.
      if (parent && parent->parent_category_id > 0) {
        return chooserMake(
            "fetch_parent_supplier_candidates",
            "The leaf category rankings are insufficient. Fetch the validated parent-category rankings; "
            "the CLI preserves this fallback as a separate, auditable stage.",
            chooserCommand({"fetch-supplier-candidates", "--stage", "parent", "--cate-id",
                            fmt::format("{}", parent->parent_category_id), "--output-dir", out, "--format", "json"}));
      }
      // The receipts count the attempts. With none or one, another inference is offered; with two,
      // control falls through to the discovery fallbacks, as parentKnown is still false.
      if (receipts->size() < 2) {
        return chooserMake(
            "infer_parent_category",
            "Leaf category rankings are insufficient and no hierarchy parent was returned. Choose one "
            "concise broader category term based only on the original category and leaf category "
            "result; run the returned command with --parent-category. The CLI will infer the ID, require "
            "a strict ancestor level, and allows at most two attempts.",
            chooserCommand({"infer-parent-category", "--run-dir", out, "--format", "json"}),
            {art("category_response")});
      }
    } else if (leafInsufficient) {  // only a short leaf asks whether a parent is known
      // The parent summary exists here, so nothing is fetched; the lookup only decides whether
      // that ranking must also be judged before discovery opens.
      auto parent = ca::ResolveCompetitorWorkflowParentCategoryContext(context, out, plan);
      parentKnown = parent && parent->parent_category_id > 0;
    }
    // Read only when the leaf fell short: a status call on a healthy run parses nothing more.
    const auto parentInsufficient = [&] {
      return present("parent_supplier_candidate_summary") &&
             !ca::competitorWorkflowCandidateBlockReasonWithPolicy(art("parent_supplier_candidate_summary"), required,
                                                                   p.SelectionMetric, ca::CandidateQuota::Overall)
                  .empty();
    };
    // With a known parent whose ranking suffices, both fallbacks are skipped and selection
    // follows. The selected_suppliers test matters because the first fallback may itself have
    // locked the suppliers.
    if (leafInsufficient && !present("selected_suppliers") && (!parentKnown || parentInsufficient())) {
      // The receipt, not the candidates found, marks a fallback as done. One that found too few is
      // therefore not offered again, and the next is tried.
      if (!present("product_supplier_search_receipt")) {
        return chooserDiscovery("discover-product-supplier-candidates", "discover_product_supplier_candidates",
                                "Leaf and applicable parent rankings are insufficient. Run the bounded native "
                                "supplier-search fallback before isolated keyword discovery; it may lock canonical "
                                "selected suppliers for the normal metrics and product stages.",
                                plan, out);
      }
      if (!present("keyword_supplier_discovery_receipt")) {
        return chooserDiscovery("discover-keyword-suppliers", "discover_keyword_suppliers",
                                "The supplier-search fallback did not lock enough candidates. Run the final isolated "
                                "keyword fallback once; do not substitute WebSearch or handwrite store links.",
                                plan, out);
      }
    }
  }
  if (!locked && !present("selected_suppliers")) {
    const std::string input = workflowSelectionCandidateInput(state, plan);
    if (nonEmptyPath(input)) {
      // The output must lie directly in the run directory: for select-suppliers,
      // workflowRunDirFromNativeCommand can take the directory of --output as the run, which is
      // how the hook finds the state to advance.
      Args args = chooserCommand({"select-suppliers", "--input", input, "--count",
                                  fmt::format("{}", ca::CompetitorWorkflowSelectionLimit(plan)), "--selection-metric",
                                  p.SelectionMetric, "--output", chooserJoin(out, "selected_supplier_candidates.json"),
                                  "--format", "json"});
      chooserOwnStoreTail(args, plan);
      return chooserMake("select_suppliers",
                         "Run deterministic primary-ranking selection. Add --domain only as an optional relevance "
                         "override when a ranked candidate is clearly outside the requested category.",
                         std::move(args));
    }
    // Shares its ID with a block reason's stop action, but is reached without a blocked state and
    // has neither command nor inputs.
    return chooserMake("no_qualified_candidates",
                       "No Workflow-bound supplier candidate summary is available for deterministic selection.");
  }
  if (spec.SupplierMetrics && !present("supplier_selection_results")) {
    // A separate analysis selection takes precedence; a blank one falls back to the full list of
    // selected suppliers.
    std::string selected = strutil::Trim(art("analysis_selection"));
    if (selected.empty()) selected = art("selected_suppliers");
    return chooserMake(
        "fetch_supplier_metrics",
        "Fetch domain metrics and build canonical supplier_selection_results.json with one native command.",
        chooserCommand(
            {"fetch-supplier-metrics", "--selected-input", selected, "--output-dir", out, "--format", "json"}));
  }
  if (spec.ShopProducts && !present("shop_product_summary")) {
    Args args = chooserCommand({"fetch-shop-products", "--supplier-input", art("supplier_selection_results"),
                                "--stat-date", p.StatDate, "--output-dir", out, "--format", "json"});
    chooserOwnStoreTail(args, plan);
    return chooserMake("fetch_shop_products",
                       "Fetch one unfiltered draft-order-index Top20 sample per shop and deterministic summaries.",
                       std::move(args));
  }
  // Both the output level and the plan's exclusions can drop this stage. The collect command below
  // also leaves out its profile argument when buyer_profile is excluded.
  if (spec.CustomerProfiles && !ca::competitorWorkflowExcludes(plan, "buyer_profile") &&
      !present("customer_profile_summary")) {
    Args args = chooserCommand({"fetch-customer-profiles", "--supplier-input", art("supplier_selection_results"),
                                "--output-dir", out, "--format", "json"});
    chooserOwnStoreTail(args, plan);
    return chooserMake("fetch_customer_profiles",
                       "Fetch the four fixed buyer-profile dimensions and deterministic summary.", std::move(args));
  }
  if (spec.CrossPlatform && !ca::competitorWorkflowExcludes(plan, "cross_platform")) {
    auto wexo = p.PlatformTargets.find("wexo");
    // A target that is absent or zero asks for no reference, and the run moves on.
    if (wexo != p.PlatformTargets.end() && wexo->second > 0) {
      // This file is found by its fixed name in the run directory, not through the state's
      // artifacts. It must validate for this run and plan, so a file that fails keeps the same
      // action coming back.
      const std::string reference = chooserJoin(out, "wexo_reference_supplier.json");
      if (!ca::ValidateCompetitorWorkflowWexoReferenceForRun(context, reference, out, plan)) {
        return chooserMake("collect_wexo_reference",
                           "Use the browser agent with the CLI-generated task file to collect one Wexo reference "
                           "supplier and one representative product only; it must write exactly one validated sidecar.",
                           {}, {art("cross_platform_task"), reference});
      }
    }
  }
  if (spec.PageCollection && !present("report_facts")) {
    // The count comes from the run's frozen selection, which may not yield one; the error text is
    // then the only input of the stop action.
    auto count = ca::EffectiveCompetitorWorkflowAnalysisCountContext(context, out, plan);
    if (!count) {
      return chooserMake("supplier_selection_invalid",
                         "The frozen supplier selection cannot determine a valid analysis object count.", {},
                         {count.error().Text()});
    }
    // The same number is both benchmark and required count: with 5 objects, the command asks for 5
    // and requires 5.
    const std::string n = fmt::format("{}", *count);
    Args args = chooserCommand(
        {"collect", "--mode", plan.Mode, "--supplier-search-json", art("supplier_selection_results"),
         "--representative-products-json", art("shop_product_summary"), "--benchmark-count", n, "--required-count", n,
         "--report-title", plan.ReportStem, "--output-dir", out, "--timeout", "4m", "--format", "json"});
    if (!ca::competitorWorkflowExcludes(plan, "buyer_profile")) {
      args.emplace_back("--customer-profile-json");
      args.push_back(art("customer_profile_summary"));
    }
    chooserOwnStoreTail(args, plan);
    return chooserMake("collect_pages",
                       "Collect homepage and representative Listing evidence into one immutable snapshot.",
                       std::move(args));
  }
  // Reached once each enabled stage has its artifact. Without agent analysis at this output level,
  // nothing is left to run.
  if (spec.AgentAnalysis) return workflowAnalysisAction(state, plan);
  return chooserComplete();
}

}  // namespace sellbox::app::competitor
