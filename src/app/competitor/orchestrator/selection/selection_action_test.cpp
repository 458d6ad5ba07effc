/*
 * Checks which step the selection stage hands out as a run's directory fills up, and which
 * language is reported for a query. Each action test builds a plan, records artifacts in a
 * temporary run directory and compares the resulting action, down to command words and rule texts.
 * The custom chain is also checked in the JSON form the state is stored in. The language test is a
 * plain table of texts and codes.
 */
#include "app/competitor/orchestrator/selection/selection_action.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/competitor/orchestrator/next_action_test_support.hpp"
#include "app/competitor/orchestrator/plan_builder.hpp"

namespace sellbox::app::competitor {
namespace {

using namespace nexttest;

// Throws when the plan cannot be built, because the fatal gtest assertions work only in functions
// that return void.
ca::WorkflowPlan selectTestPlan(const std::string& mode, Strings rankings = {}) {
  WorkflowStartOptions o;
  o.Category = "蓝牙耳机";
  o.SelectionPurpose = "full_report";
  o.SelectionMode = mode;
  o.RequiredRankings = std::move(rankings);
  auto built = buildCompetitorWorkflowPlanAndScope(o, false);
  if (!built) throw std::runtime_error(built.error().Text());
  return built->Plan;
}

// For 7 this gives a success flag and a data object whose cateId is 7, the positive ID the action
// looks for.
std::string selectTestCategory(std::int64_t id) { return json{{"success", true}, {"data", {{"cateId", id}}}}.dump(); }

// Follows one run through three states of its summary: absent, complete and too short. Only that
// artifact changes between the calls.
TEST(CompetitorWorkflowSelectionAction, RankingsAreFetchedOnceThenFrozen) {
  RunDir r(selectTestPlan("rankings", {"order", "gmv"}));
  const std::string out = r.out();
  r.artifact("category_response", "category-infer-response.json", selectTestCategory(7));
  ca::WorkflowNextAction a = workflowV2SelectionAction(r.state, r.plan());
  EXPECT_EQ(a.ID, "fetch_supplier_candidates");
  EXPECT_EQ(a.Description, "Fetch only the immutable required supplier rankings.");
  // The plan was asked for order and then gmv, but the command lists gmv first: the expected order
  // is the plan's, not the caller's.
  EXPECT_EQ(a.CommandArgs, groupArgs({"fetch-supplier-candidates", "--cate-id", "7", "--output-dir", out,
                                      "--required-ranking", "gmv", "--required-ranking", "order", "--format", "json"}));
  // Eleven words are listed above; the other three belong to the command prefix that groupArgs
  // supplies.
  EXPECT_EQ(a.CommandArgs.size(), 14u);
  // A native command leaves the type empty; the agent-side selection sets it.
  EXPECT_TRUE(a.Type.empty());

  // Complete rankings: a deterministic selection of the target.
  const std::string summary = r.artifact("supplier_candidate_summary", "supplier_candidate_summary.json",
                                         candidateSummary(3, {"rec_ord_amt", "prepay_ord_cnt"}));
  a = workflowV2SelectionAction(r.state, r.plan());
  EXPECT_EQ(a.ID, "select_suppliers");
  EXPECT_EQ(a.Description, "Freeze deterministic selection from the complete required rankings.");
  // Three candidates meet the target of three. The metric joins both rankings in plan order, as
  // "gmv,order".
  EXPECT_EQ(a.CommandArgs,
            groupArgs({"select-suppliers", "--input", summary, "--count", "3", "--selection-metric", "gmv,order",
                       "--output", out + "/selected_supplier_candidates.json", "--format", "json"}));
  // Rankings that fell short send the agent to product search.
  r.artifact("supplier_candidate_summary", "supplier_candidate_summary.json",
             candidateSummary(2, {"rec_ord_amt", "prepay_ord_cnt"}));
  // Two candidates against a target of three. The summary file exists by now, so the fetch is not
  // offered a second time.
  EXPECT_EQ(workflowV2SelectionAction(r.state, r.plan()).ID, "search_product_suppliers");
}

TEST(CompetitorWorkflowSelectionAction, AnEarlierRankingAttemptIsNotRepeated) {
  for (const char* leftover :
       {".competitor-workflow/supplier_ranking_attempt.json", "supplier_candidate_summary.json"}) {
    // A new run for each name, so that one leftover cannot hide a missing check for the other.
    RunDir r(selectTestPlan("rankings"));
    const std::string out = r.out();
    r.artifact("category_response", "category-infer-response.json", selectTestCategory(7));
    // Only its name matters: a dangling link counts as an attempt.
    std::filesystem::create_directories(std::filesystem::path(r.f.path(leftover)).parent_path());
    // The link points at nothing, so a check that followed it would find no file and offer the
    // fetch again.
    std::filesystem::create_symlink(out + "/nowhere", r.f.path(leftover));
    const ca::WorkflowNextAction a = workflowV2SelectionAction(r.state, r.plan());
    EXPECT_EQ(a.ID, "search_product_suppliers") << leftover;
    EXPECT_EQ(a.Type, "external_supplier_selection");
    // There is no direct command here: the agent runs the tool call, fills the input file and then
    // runs the submit action.
    EXPECT_TRUE(a.CommandArgs.empty());
    const std::string input = out + "/.competitor-workflow/agent_supplier_selection.input.json";
    EXPECT_EQ(a.SelectionInputPath, input);
    ASSERT_TRUE(a.SubmitAction.has_value());
    EXPECT_EQ(a.SubmitAction->CommandArgs,
              groupArgs({"submit-selection", "--run-dir", out, "--input", input, "--format", "json"}));
    ASSERT_TRUE(a.ToolCall.has_value());
    EXPECT_EQ(a.ToolCall->Tool, "default_api:product_supplier_search");
    ASSERT_TRUE(a.ToolCall->Arguments);
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(*a.ToolCall->Arguments,
              (json{{"intent_type", "supplier"}, {"query", "蓝牙耳机"}, {"query_language", "zh"}}));
    // The first rule says the tool is the host's own and names the
    // program's command in its place.
    EXPECT_EQ(a.ToolCall->Rules,
              (Strings{"default_api:product_supplier_search is a tool of the agent host, not a sellbox command; a host "
                       "without it runs `sellbox workflow competitor-analysis discover-product-supplier-candidates` "
                       "(the program's bounded supplier search) instead.",
                       "Discard every incomplete ranking candidate.",
                       "Filter by Main Products relevance, then order by Transactions.orders across all visible "
                       "candidates.",
                       "Use only this Product Search result for the final selection."}));
    // In rankings mode the search is the last resort, so it names no alternative.
    EXPECT_TRUE(a.ToolCall->FallbackWhen.empty());
    EXPECT_FALSE(a.ToolCall->Fallback);
  }
}

TEST(CompetitorWorkflowSelectionAction, CustomSelectionIsAThreeCallChain) {
  RunDir r(selectTestPlan("custom"));
  r.artifact("category_response", "category-infer-response.json", selectTestCategory(42));
  // Stored in the state so that the same action can be checked below in its serialized form.
  r.state.NextAction = workflowV2SelectionAction(r.state, r.plan());
  const ca::WorkflowNextAction& a = r.state.NextAction;
  EXPECT_EQ(a.ID, "select_custom_suppliers");
  // The description names the action's own fields, nothing outside it.
  EXPECT_EQ(a.Description, kWorkflowSelectionDescription);
  // These are the JSON spellings of the fields the agent has to follow, so the text must keep
  // naming them.
  for (const char* field : {"tool_call.rules", "selection_input_path", "submit_action.command_args"}) {
    EXPECT_NE(a.Description.find(field), std::string::npos) << field;
  }
  // As the state file carries it.
  const auto stored = ca::WorkflowStateJSON(r.state)["next_action"];
  EXPECT_EQ(stored["type"], "external_supplier_selection");
  const auto& main = stored["tool_call"];
  EXPECT_EQ(main["tool"], "veltrix:data_compass_supplier_selection");
  EXPECT_EQ(main["arguments"], (json{{"cateId", 42}}));
  // Five rules from the chain plus the tool explanation inserted in front, which moves the last
  // rule to index 5.
  EXPECT_EQ(main["rules"].size(), 6u);
  EXPECT_EQ(main["rules"][0], "veltrix:data_compass_supplier_selection is the catalog tool `sellbox ulvo product "
                              "data-compass-supplier-selection`.");
  EXPECT_EQ(main["rules"][5], "Never combine, intersect, enrich, or re-rank candidates with a second MCP.");
  EXPECT_EQ(main["fallback_when"], "data_compass_covers_zero_user_conditions");
  const auto& search = main["fallback"];
  EXPECT_EQ(search["tool"], "default_api:product_supplier_search");
  EXPECT_EQ(search["arguments"], (json{{"intent_type", "supplier"}, {"query", "蓝牙耳机"}, {"query_language", "zh"}}));
  // Three rules of its own and the inserted one.
  EXPECT_EQ(search["rules"].size(), 4u);
  EXPECT_EQ(search["fallback_when"], "product_search_covers_zero_user_conditions");
  const auto& fallback = search["fallback"];
  EXPECT_EQ(fallback["tool"], "veltrix:data_compass_supplier_selection");
  EXPECT_EQ(fallback["arguments"],
            (json{{"cateId", 42}, {"statisticsType", "30d"}, {"orderBy", "prepay_ord_cnt"}, {"order", "desc"}}));
  // Index 1 is the first rule written for this call, since index 0 explains the tool.
  EXPECT_EQ(fallback["rules"][1],
            "Use this default only when both selection tools cover zero original user conditions.");
  // The innermost call has no alternative, and its JSON leaves both keys out instead of writing
  // them empty.
  EXPECT_FALSE(fallback.contains("fallback_when"));
  EXPECT_FALSE(fallback.contains("fallback"));
}

TEST(CompetitorWorkflowSelectionAction, AnUnusableCategoryStops) {
  // A category ID of zero and a response file without content must end in the same stop.
  for (const std::string& bytes : {std::string(R"({"success":true,"data":{"cateId":0}})"), std::string("")}) {
    RunDir r(selectTestPlan("custom"));
    r.artifact("category_response", "category-infer-response.json", bytes);
    const ca::WorkflowNextAction a = workflowV2SelectionAction(r.state, r.plan());
    EXPECT_EQ(a.ID, "category_result_invalid");
    EXPECT_EQ(a.Description, "The category response does not expose one positive category ID.");
    EXPECT_TRUE(a.CommandArgs.empty());
    EXPECT_TRUE(a.RequiredInputs.empty());
    // No tool call either, so the agent cannot start a selection without a category.
    EXPECT_FALSE(a.ToolCall.has_value());
  }
}

// The table covers each script, each Latin language, mixed text, a tie, a digit between two words
// and an empty text, which falls back to English.
TEST(CompetitorWorkflowSelectionAction, QueryLanguageOfACategory) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Kopfhörer für Sport", "de"},
      {"écouteurs sans fil", "fr"},
      {"wireless earbuds", "en"},
      {"蓝牙 earbuds", "zh"},
      {"無線イヤホン", "ja"},  // kanji first, kana later: still Japanese
      {"블루투스 이어폰", "ko"},
      {"سماعات", "ar"},
      {"אוזניות", "he"},
      {"หูฟัง", "th"},
      {"ακουστικά", "el"},
      {"हेडफ़ोन", "hi"},
      {"наушники", "ru"},
      {"навушники їх", "uk"},
      {"proveedor vendas", "es"},  // one each: the earlier language keeps the lead
      {"fones de ouvido", "pt"},
      {"cuffie senza fili", "it"},
      {"draadloze koptelefoon", "nl"},
      {"kablosuz kulaklık", "tr"},
      {"auriculares2proveedores", "es"},
      {"", "en"},
  };
  for (const Case& c : cases) EXPECT_EQ(workflowQueryLanguage(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace sellbox::app::competitor
