// Pins the order in which the chooser hands out a run's next actions and the exact commands it names. Each case
// builds a run with RunDir (a run fixture from a start plan plus its state), writes artifacts one by one, and
// asks for the next action again, so a test walks the chain step by step as an agent would.
#include "app/competitor/orchestrator/next_action.hpp"

#include <gtest/gtest.h>

#include "app/competitor/orchestrator/next_action_test_support.hpp"
#include "app/competitor/orchestrator/plan_builder.hpp"
#include "app/competitor/shared/workflow_run_load.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "competitoranalysis/workflow/state/workflow_state_init.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {
namespace {

using namespace nexttest;
namespace test = competitoranalysis::test;

const ctx::Context kNextTestContext = ctx::Context::Background();

// Options for a run that starts from a category name alone: no supplier, product or selection
// count is given, so the run made from them still has to find its category id. The full-report
// test clears the category and gives store URLs instead.
WorkflowStartOptions nextTestBenchmark() {
  WorkflowStartOptions o;
  o.Category = "蓝牙耳机";
  o.SelectionPurpose = "full_report";
  return o;
}

// A category response as the chooser reads it: the id right under data.
std::string nextTestCategory(std::int64_t id, std::int64_t parent = 0) {
  // The row sits in an array and its id is a number. The reader also takes a plain object under
  // data and ids written as strings, which CategoryIdentifiers covers.
  json row = {{"cateId", id}, {"cateLevel", 3}, {"cateDesc", "LED strip lights"}};
  // A parent of 0 leaves the key out altogether. The chain tests depend on that: without it the
  // chooser asks for infer_parent_category, while a parent of 12 leads straight to fetching that
  // category's candidates.
  if (parent > 0) row["parentCateId"] = parent;
  return json{{"success", true}, {"data", json::array({row})}}.dump();
}

// The states here are built by hand with no artifacts recorded, so each answer has to come from
// the stage, the status and the block reason.
TEST(CompetitorWorkflowNextAction, DeliveryAndBlocksComeFirst) {
  // A delivered stage wins even over a failed status with a reason. Otherwise the action's id is
  // the code that opens the reason: "no_category_match: x" gives no_category_match, and a code
  // with no colon after it works as well. The code has to stand at the very start and be whole, so
  // "the no_category_match came later" and "no_cat" both give workflow_artifact_invalid. A blocked
  // stage with an empty reason stays blocked, under that same id.
  struct Case {
    std::string stage, status, reason;
    std::string id;
  } cases[] = {
      {"delivered", "failed", "no_category_match: x", "complete"},
      {"delivered_partial", "running", "", "complete"},
      {"blocked", "", "no_category_match: 蓝牙耳机", "no_category_match"},
      {"category_inferred", "failed", "category_infer_failed: timeout", "category_infer_failed"},
      {"candidates", "blocked", "no_qualified_candidates: short", "no_qualified_candidates"},
      {"candidates", "continuation_failed", "selection_metric_unavailable", "selection_metric_unavailable"},
      {"blocked", "", "the no_category_match came later", "workflow_artifact_invalid"},
      {"blocked", "", "no_cat", "workflow_artifact_invalid"},
      {"blocked", "running", "", "workflow_artifact_invalid"},
  };
  for (const Case& c : cases) {
    ca::WorkflowState state;
    state.OutputDir = "/runs/r";
    state.Stage = c.stage;
    state.Status = c.status;
    state.BlockReason = c.reason;
    const ca::WorkflowNextAction a = workflowNextAction(state, test::dataSummaryPlan());
    EXPECT_EQ(a.ID, c.id) << c.stage << "/" << c.status << "/" << c.reason;
    // Neither a finished nor a blocked run offers a command, so an agent that follows CommandArgs
    // stops here.
    EXPECT_TRUE(a.CommandArgs.empty()) << c.id;
    // A block passes on its whole reason, not just the code taken from it. With an empty reason
    // the list still holds one element, the empty string, whereas a finished run has an empty
    // list.
    EXPECT_EQ(a.RequiredInputs, c.id == "complete" ? Strings{} : Strings{c.reason}) << c.id;
  }
  ca::WorkflowState delivered;
  delivered.Stage = "delivered";
  EXPECT_EQ(workflowNextAction(delivered, test::dataSummaryPlan()).Description,
            "A run-bound delivery receipt validates the formal MD, HTML, and XLSX artifacts; do not recollect or "
            "rerender.");
}

// A product run skips the category and supplier stages: it goes from one collect command, with
// both counts at 1, straight to the analysis.
TEST(CompetitorWorkflowNextAction, ProductRunsCollectTheirProductOnce) {
  strutil::ScopedTempDir dir("next-product");
  ca::WorkflowPlan plan = test::dataSummaryPlan();
  plan.Mode = "product";
  plan.OutputLevel = "full_report";
  plan.Parameters.ProductURL = "https://x.en.veltrix.com/product/1.html";
  ca::WorkflowState state;
  state.OutputDir = dir.str();
  ca::WorkflowNextAction a = workflowNextAction(state, plan);
  EXPECT_EQ(a.ID, "collect");
  EXPECT_EQ(a.CommandArgs,
            groupArgs({"collect", "--mode", "product", "--product-url", "https://x.en.veltrix.com/product/1.html",
                       "--benchmark-count", "1", "--required-count", "1", "--report-title", "led-strip-lights",
                       "--output-dir", dir.str(), "--timeout", "4m", "--format", "json"}));
  // Only the path string counts here: a facts file that is gone still means collected.
  state.Artifacts["report_facts"] = dir.str() + "/gone.json";
  a = workflowNextAction(state, plan);
  EXPECT_EQ(a.ID, "prepare_analysis");
  // The action's id and its command differ in name: prepare_analysis is carried out by resume on
  // the same run directory.
  EXPECT_EQ(a.CommandArgs, groupArgs({"resume", "--run-dir", dir.str(), "--format", "json"}));
  // On the same state, a page audit is done once the facts are recorded, while the full report
  // above still had its analysis to come.
  plan.OutputLevel = "page_audit";
  EXPECT_EQ(workflowNextAction(state, plan).ID, "complete");
}

TEST(CompetitorWorkflowNextAction, ANewRunInfersItsCategoryThenSelects) {
  auto started = startRun(nextTestBenchmark());
  // A reference into the object that started owns, so started has to live to the end of the test.
  WorkflowRun& run = started->run;
  ca::WorkflowNextAction a = workflowNextAction(run.State, run.Plan);
  EXPECT_EQ(a.ID, "infer_category");
  EXPECT_EQ(a.Description, "Run the Workflow-bound category inference command; do not invoke the MCP directly.");
  EXPECT_EQ(a.CommandArgs, groupArgs({"infer-category", "--run-dir", run.State.OutputDir, "--format", "json"}));
  EXPECT_TRUE(a.RequiredInputs.empty());

  // With a category, a Top N run goes to its own selection step before any candidate chain.
  const std::string response = run.State.OutputDir + "/category-infer-response.json";
  strutil::WriteTestFile(response, nextTestCategory(7));
  // Both steps are needed: the map tells the chooser which file to open, and the 7 in the command
  // below is read out of that file.
  run.State.Artifacts["category_response"] = response;
  a = workflowNextAction(run.State, run.Plan);
  EXPECT_EQ(a.ID, "fetch_supplier_candidates");
  // The four required rankings come with a Top N run. The run without a selection count in
  // CandidateChainFallsBackStepByStep gets the same command without them.
  EXPECT_EQ(a.CommandArgs,
            groupArgs({"fetch-supplier-candidates", "--cate-id", "7", "--output-dir", run.State.OutputDir,
                       "--required-ranking", "gmv", "--required-ranking", "order", "--required-ranking", "inquiry",
                       "--required-ranking", "visitor", "--format", "json"}));
}

TEST(CompetitorWorkflowNextAction, CategoryIdentifiers) {
  // A missing success key is accepted, but false or the string "true" rejects the response. Within
  // data, rows and keys are tried until one gives a positive whole number: in the first case "0"
  // is passed over and the next row's categoryId gives 12; in the third 7.5 is passed over and " 9
  // " is trimmed to 9. A value of 4.0 counts as 4, while negatives and booleans do not count.
  // Array elements that are no objects are skipped, and ids nested deeper, as under result, are
  // not looked for.
  struct Case {
    std::string raw;
    std::int64_t want;
  } cases[] = {
      {R"({"success":true,"data":[{"cateId":"0"},{"categoryId":12}]})", 12},
      {R"({"success":false,"data":{"cateId":5}})", 0},
      {R"({"data":{"cateId":7.5,"category_id":" 9 "}})", 9},
      {R"({"success":"true","data":{"cateId":5}})", 0},
      {R"({"success":true})", 0},
      {R"({"success":true,"data":{"cateId":-3,"categoryId":true}})", 0},
      {R"({"success":true,"data":{"cateId":4.0}})", 4},
      {R"({"success":true,"data":[1,{"category_id":"3"}]})", 3},
      {R"({"success":true,"data":{"result":[{"cateId":7}]}})", 0},
      {R"({"success":true,"data":"7"})", 0},
      {"not json", 0},
      {"[1]", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(workflowCategoryIDRaw(c.raw), c.want) << c.raw;
  // An unreadable file gives the same 0 as a response without an id.
  EXPECT_EQ(workflowCategoryID("/nonexistent/category.json"), 0);
}

// The candidate chain of a run without a selection count: leaf rankings,
// parent category, the two discovery fallbacks, then selection.
TEST(CompetitorWorkflowNextAction, CandidateChainFallsBackStepByStep) {
  // RunDir holds its own copy of the fixture's state but asks with the fixture's plan, so changes
  // to r.state steer the chooser without altering the fixture.
  RunDir r(test::dataSummaryPlan());
  const std::string out = r.out();
  const std::string response = r.artifact("category_response", "category-infer-response.json",
                                          json{{"success", false}, {"data", {{"cateId", 7}}}}.dump());
  ca::WorkflowNextAction a = r.next();
  // The response does carry id 7, but success is false, so the id must not be used. The run stops
  // and names the file instead of proposing the inference again.
  EXPECT_EQ(a.ID, "category_result_invalid");
  EXPECT_EQ(a.RequiredInputs, Strings{response});
  EXPECT_TRUE(a.CommandArgs.empty());

  r.artifact("category_response", "category-infer-response.json", json{{"data", {{"cateId", 7}}}}.dump());
  a = r.next();
  EXPECT_EQ(a.ID, "fetch_supplier_candidates");
  EXPECT_EQ(a.CommandArgs,
            groupArgs({"fetch-supplier-candidates", "--cate-id", "7", "--output-dir", out, "--format", "json"}));

  // One candidate where three are needed, and no parent known yet.
  const std::string leaf =
      r.artifact("supplier_candidate_summary", "supplier_candidate_summary.json", candidateSummary(1));
  test::publishCategory(r.f, 7, nextTestCategory(7));
  r.state.Artifacts["category_response"] = r.f.path("category-infer-response.json");
  a = r.next();
  EXPECT_EQ(a.ID, "infer_parent_category");
  EXPECT_EQ(a.CommandArgs, groupArgs({"infer-parent-category", "--run-dir", out, "--format", "json"}));
  EXPECT_EQ(a.RequiredInputs, Strings{r.f.path("category-infer-response.json")});

  // Two attempts, none accepted: the discovery fallbacks in turn, then selection.
  ASSERT_TRUE(test::publishParentAttempt(r.f, 1, "LED", test::categoryResponse(5, 3)).has_value());
  // One attempt without an accepted parent proposes the same step again; only the second moves the
  // chain on to discovery.
  EXPECT_EQ(r.next().ID, "infer_parent_category");
  ASSERT_TRUE(test::publishParentAttempt(r.f, 2, "lamps", test::categoryResponse(6, 3)).has_value());
  a = r.next();
  EXPECT_EQ(a.ID, "discover_product_supplier_candidates");
  EXPECT_EQ(a.CommandArgs, groupArgs({"discover-product-supplier-candidates", "--keyword", "LED strip lights",
                                      "--count", "3", "--output-dir", out, "--timeout", "4m", "--format", "json"}));
  // The receipt's content is just "{}" and the leaf summary still holds one store. What moves the
  // chain on is the receipt being there, not new candidates, so each fallback is proposed only
  // once.
  r.artifact("product_supplier_search_receipt", "product_supplier_search_receipt.json");
  a = r.next();
  EXPECT_EQ(a.ID, "discover_keyword_suppliers");
  EXPECT_EQ(a.CommandArgs, groupArgs({"discover-keyword-suppliers", "--keyword", "LED strip lights", "--count", "3",
                                      "--output-dir", out, "--timeout", "4m", "--format", "json"}));
  r.artifact("keyword_supplier_discovery_receipt", "keyword_supplier_discovery_receipt.json");
  a = r.next();
  // With both fallbacks used up, selection is proposed although one candidate is on hand and
  // --count asks for 3. It reads the leaf summary because no parent summary was recorded.
  EXPECT_EQ(a.ID, "select_suppliers");
  EXPECT_EQ(a.CommandArgs, groupArgs({"select-suppliers", "--input", leaf, "--count", "3", "--selection-metric", "gmv",
                                      "--output", out + "/selected_supplier_candidates.json", "--format", "json"}));
  // A receipt trail that no longer checks out stops the run.
  r.f.write("parent-category-infer-response-attempt-1.json", "{}");
  // Without this receipt the chain is back where it proposed discover_keyword_suppliers before.
  // Now the overwritten first attempt has to be reported there instead of that command.
  r.state.Artifacts.erase("keyword_supplier_discovery_receipt");
  a = r.next();
  EXPECT_EQ(a.ID, "parent_category_receipt_invalid");
  ASSERT_EQ(a.RequiredInputs.size(), 1u);
  EXPECT_FALSE(a.RequiredInputs[0].empty());
}

TEST(CompetitorWorkflowNextAction, AParentCategoryIsTriedBeforeDiscovery) {
  RunDir r(test::dataSummaryPlan());
  const std::string out = r.out();
  // Two stores where three are needed, so the leaf ranking alone does not suffice.
  r.artifact("supplier_candidate_summary", "supplier_candidate_summary.json", candidateSummary(2));
  test::publishCategory(r.f, 7, nextTestCategory(7, 12));
  // The fixture publishes the file but r.state is a separate copy, so the path has to be recorded
  // here or the chooser would not know of the category.
  r.state.Artifacts["category_response"] = r.f.path("category-infer-response.json");
  ca::WorkflowNextAction a = r.next();
  // The response names its parent, so infer_parent_category is skipped. The command carries the
  // parent's id 12, not the leaf's 7, and --stage parent sets it apart from the leaf fetch.
  EXPECT_EQ(a.ID, "fetch_parent_supplier_candidates");
  EXPECT_EQ(a.CommandArgs, groupArgs({"fetch-supplier-candidates", "--stage", "parent", "--cate-id", "12",
                                      "--output-dir", out, "--format", "json"}));
  // A parent summary that is short too: discovery.
  r.artifact("parent_supplier_candidate_summary", "parent_supplier_candidate_summary.json", candidateSummary(1));
  // The leaf summary holds s1 and s2 and the parent summary only s1, so the two together do not
  // reach three stores either.
  EXPECT_EQ(r.next().ID, "discover_product_supplier_candidates");
  // A parent summary that suffices is what selection reads.
  const std::string parent =
      r.artifact("parent_supplier_candidate_summary", "parent_supplier_candidate_summary.json", candidateSummary(3));
  a = r.next();
  EXPECT_EQ(a.ID, "select_suppliers");
  // Guards the index below. The three words of the group prefix take 0 to 2, select-suppliers is
  // 3, --input is 4, and its value is 5.
  ASSERT_GE(a.CommandArgs.size(), 6u);
  EXPECT_EQ(a.CommandArgs[5], parent);
}

// A locked run (frozen selection of a Top N) goes straight through the data
// stages; each is proposed until its artifact exists.
TEST(CompetitorWorkflowNextAction, DataStagesOfALockedRun) {
  // The selection settings are made before RunDir is built because the run is created from this
  // plan; the own-store settings are changed on the fixture's plan afterwards.
  ca::WorkflowPlan plan = test::dataSummaryPlan();
  plan.Parameters.SelectionCount = 3;
  plan.Parameters.AnalysisCount = 3;
  plan.Parameters.SelectionMode = "custom";
  plan.Parameters.SelectionPurpose = "delivery";
  plan.Parameters.StatDate = "2026-01-01";
  RunDir r(plan);
  r.plan().Parameters.IncludeOwnStore = true;  // the chooser reads only the flag and the URL
  r.plan().Parameters.OwnStoreURL = "https://own.en.veltrix.com/";
  const std::string out = r.out();
  const Strings tail = {"--own-store-url", "https://own.en.veltrix.com/"};
  // The own-store flag is expected last, after --format json. The list is taken by value so that
  // the tail can be added to it.
  auto withTail = [&](Strings args) {
    args.insert(args.end(), tail.begin(), tail.end());
    return groupArgs(args);
  };
  const std::string selected = r.artifact("selected_suppliers", "selected_supplier_candidates.json");
  // A blank path counts as none, so the metrics command falls back to selected_suppliers. That
  // command takes no own-store flag, unlike the two fetches after it.
  r.state.Artifacts["analysis_selection"] = "  ";
  ca::WorkflowNextAction a = r.next();
  EXPECT_EQ(a.ID, "fetch_supplier_metrics");
  EXPECT_EQ(a.CommandArgs, groupArgs({"fetch-supplier-metrics", "--selected-input", selected, "--output-dir", out,
                                      "--format", "json"}));
  r.state.Artifacts["analysis_selection"] = " /runs/analysis_selection.json ";
  // A path that is not blank is trimmed and wins over selected_suppliers. Index 5 is again the
  // value after the first flag, here --selected-input.
  EXPECT_EQ(r.next().CommandArgs[5], "/runs/analysis_selection.json");

  const std::string results = r.artifact("supplier_selection_results", "supplier_selection_results.json");
  a = r.next();
  EXPECT_EQ(a.ID, "fetch_shop_products");
  // Both this fetch and the customer profiles read the results of the metrics stage, but only this
  // one passes on the plan's stat date.
  EXPECT_EQ(a.CommandArgs, withTail({"fetch-shop-products", "--supplier-input", results, "--stat-date", "2026-01-01",
                                     "--output-dir", out, "--format", "json"}));
  // The artifact key and the file name do not match; the key is what marks the stage as done.
  r.artifact("shop_product_summary", "buyer_behavior_summary.json");
  a = r.next();
  EXPECT_EQ(a.ID, "fetch_customer_profiles");
  EXPECT_EQ(a.CommandArgs, withTail({"fetch-customer-profiles", "--supplier-input", results, "--output-dir", out,
                                     "--format", "json"}));
  // An empty file is no artifact.
  r.artifact("customer_profile_summary", "customer_profile_summary.json", "");
  EXPECT_EQ(r.next().ID, "fetch_customer_profiles");
  r.artifact("customer_profile_summary", "customer_profile_summary.json");
  // A data summary ends with the customer profiles. A full report goes on to collect_pages from
  // the same point.
  EXPECT_EQ(r.next().ID, "complete");
}

TEST(CompetitorWorkflowNextAction, FullReportCollectsPagesThenAuthorsAndFinishes) {
  WorkflowStartOptions o = nextTestBenchmark();
  o.Category.clear();
  // Naming the stores replaces the category: two URLs with both counts at 2 give a run whose
  // suppliers are already chosen, so its first action is fetch_supplier_metrics.
  o.CompetitorURLs = {"https://a.en.veltrix.com/", "https://b.en.veltrix.com/"};
  o.Count = o.SelectionCount = 2;
  o.SelectionMode = "custom";
  auto started = startRun(o);
  WorkflowRun& run = started->run;
  ca::WorkflowState& state = run.State;
  const std::string out = state.OutputDir;
  ca::WorkflowNextAction a = workflowNextAction(state, run.Plan);
  ASSERT_EQ(a.ID, "fetch_supplier_metrics");
  // Applies the chooser's own preference, a trimmed analysis_selection before selected_suppliers,
  // so the test holds whichever of the two the run engine recorded.
  std::string selection = strutil::Trim(state.Artifacts["analysis_selection"]);
  if (selection.empty()) selection = state.Artifacts["selected_suppliers"];
  EXPECT_EQ(a.CommandArgs, groupArgs({"fetch-supplier-metrics", "--selected-input", selection, "--output-dir", out,
                                      "--format", "json"}));

  // Does for a started run what RunDir::artifact does for a fixture: the file is written first,
  // then its path is recorded.
  auto put = [&](const std::string& key, const std::string& name, const std::string& bytes = "{}") {
    const std::string path = out + "/" + name;
    strutil::WriteTestFile(path, bytes);
    state.Artifacts[key] = path;
    return path;
  };
  // All three data stages are filled in before asking again, so the chooser has to pass over them
  // in one call and land on the page collection.
  const std::string results = put("supplier_selection_results", "supplier_selection_results.json");
  const std::string shop = put("shop_product_summary", "buyer_behavior_summary.json");
  const std::string profiles = put("customer_profile_summary", "customer_profile_summary.json");
  a = workflowNextAction(state, run.Plan);
  EXPECT_EQ(a.ID, "collect_pages");
  // Each earlier stage feeds one argument: the metrics results, the shop products and, at the very
  // end, the customer profiles. Both counts are 2, for the two stores, and the title is the plan's
  // report stem, which startRun also uses as the directory name.
  EXPECT_EQ(a.CommandArgs, groupArgs({"collect",
                                      "--mode",
                                      "benchmark",
                                      "--supplier-search-json",
                                      results,
                                      "--representative-products-json",
                                      shop,
                                      "--benchmark-count",
                                      "2",
                                      "--required-count",
                                      "2",
                                      "--report-title",
                                      run.Plan.ReportStem,
                                      "--output-dir",
                                      out,
                                      "--timeout",
                                      "4m",
                                      "--format",
                                      "json",
                                      "--customer-profile-json",
                                      profiles}));

  put("report_facts", "report_facts.json");
  a = workflowNextAction(state, run.Plan);
  EXPECT_EQ(a.ID, "prepare_analysis");
  EXPECT_EQ(a.CommandArgs, groupArgs({"resume", "--run-dir", out, "--format", "json"}));

  // The default slot files once written; none of the slots filled yet.
  const std::string input = out + "/.competitor-workflow/analysis_input.md";
  const std::string notes = out + "/.competitor-workflow/analysis_notes.md";
  // The test does not enter these two files in the artifact map; the chooser finds them at their
  // default place below the run directory.
  strutil::WriteTestFile(input, "# facts\n");
  strutil::WriteTestFile(notes, "# notes\n");
  const Strings slots = ca::RequiredCompetitorWorkflowAnalysisSlots(run.Plan);
  // With no slots the checks below would pass without showing that open slots are listed.
  ASSERT_FALSE(slots.empty());
  a = workflowNextAction(state, run.Plan);
  EXPECT_EQ(a.ID, "author_analysis");
  // The order is part of the contract: first the facts to read, then the notes to fill, then the
  // open slots in the order the plan requires them.
  Strings want{input, notes};
  want.insert(want.end(), slots.begin(), slots.end());
  EXPECT_EQ(a.RequiredInputs, want);
  EXPECT_TRUE(a.CommandArgs.empty());
  // What to run once the notes are filled is named.
  std::string finishLine;
  // Each word is quoted on its own and then joined by single spaces, so a run directory with
  // special characters still stays one shell argument.
  for (const std::string& w : groupArgs({"finish", "--run-dir", out, "--format", "json"})) {
    finishLine += (finishLine.empty() ? "" : " ") + strutil::POSIXShellQuote(w);
  }
  // Writing the analysis is no command, so CommandArgs stays empty and the follow-up is given as
  // text. Only the end of the description is pinned.
  EXPECT_TRUE(a.Description.ends_with("Once every slot is filled, run: " + finishLine)) << a.Description;

  std::string filled;
  // A slot counts as filled when there is text between its start and end markers, so each required
  // slot gets a pair with one word in it.
  for (const std::string& slot : slots) {
    filled += "<!-- workflow-slot:" + slot + ":start -->\n分析\n<!-- workflow-slot:" + slot + ":end -->\n";
  }
  strutil::WriteTestFile(notes, filled);
  a = workflowNextAction(state, run.Plan);
  // Only the notes changed since the last call, so filling the slots is what turns author_analysis
  // into finish.
  EXPECT_EQ(a.ID, "finish");
  EXPECT_EQ(a.CommandArgs, groupArgs({"finish", "--run-dir", out, "--format", "json"}));
  EXPECT_EQ(a.Description, "Assemble the title-bound Markdown and perform formal MD/HTML/XLSX delivery once.");
}

}  // namespace
}  // namespace sellbox::app::competitor
