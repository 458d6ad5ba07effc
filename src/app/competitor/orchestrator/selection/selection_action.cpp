/*
 * Decides the next step of a run that still has to choose its suppliers. In rankings mode the run
 * first fetches its rankings and then selects from them; when they fall short, or in any other
 * mode, the agent gets an outside tool call plus the command that submits its choice. The step is
 * derived from the state's artifacts, the plan and the names present in the output directory, and
 * nothing is written here. The product search also needs a query language, which is worked out
 * from the script of the text and, for Latin text, from short marker and word lists.
 */
#include "app/competitor/orchestrator/selection/selection_action.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/competitor/orchestrator/next_action.hpp"
#include "app/competitor/orchestrator/plan_builder.hpp"
#include "competitoranalysis/workflow/state/workflow_state_health.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using json = nlohmann::json;

// Both names are also compared in selectionActionCall to pick the leading rule, so a call made
// with another spelling would go out without that explanation.
constexpr std::string_view kSelectionActionDataCompassTool = "veltrix:data_compass_supplier_selection";
constexpr std::string_view kSelectionActionProductSearchTool = "default_api:product_supplier_search";

// Exists as a name (a dangling link counts): lstat, never followed.
bool selectionActionExistsNoFollow(const std::string& path) {
  // Only the return code is used, so any lstat error reads as absent, not just a missing name.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> selectionActionCommand(std::vector<std::string> rest) {
  return workflowCommandArgs(std::move(rest));
}

// Shared by the rankings and the custom search, so the query and its language come from the same
// description: 蓝牙耳机 gives zh.
json selectionActionSearchArguments(const ca::WorkflowPlan& plan) {
  return json{{"intent_type", "supplier"},
              {"query", plan.CategoryDescription},
              {"query_language", workflowQueryLanguage(plan.CategoryDescription)}};
}

// Builds one call and puts the explanation of its tool ahead of the caller's rules, so the
// caller's first rule ends up at index 1.
ca::WorkflowExternalToolCall selectionActionCall(std::string_view tool, json arguments,
                                                 std::vector<std::string> rules) {
  ca::WorkflowExternalToolCall call;
  call.Tool = std::string(tool);
  // Held as shared const JSON, so copies of the call can share one argument object that none of
  // them can alter.
  call.Arguments = std::make_shared<const json>(std::move(arguments));
  // Say which tool is the host's own, and what the program offers instead:
  // the name alone reads like a command that is not there.
  if (tool == kSelectionActionProductSearchTool) {
    rules.insert(rules.begin(),
                 "default_api:product_supplier_search is a tool of the agent host, not a sellbox command; a host "
                 "without it runs `sellbox workflow competitor-analysis discover-product-supplier-candidates` "
                 "(the program's bounded supplier search) instead.");
  } else if (tool == kSelectionActionDataCompassTool) {
    rules.insert(rules.begin(),
                 "veltrix:data_compass_supplier_selection is the catalog tool `sellbox ulvo product "
                 "data-compass-supplier-selection`.");
  }
  call.Rules = std::move(rules);
  return call;
}

// Builds the chain from the inside out, because each outer call takes its finished alternative as
// a const object. The agent reads it the other way: Data Compass with the user's conditions, then
// Product Search, then Data Compass again with a plain order-count ranking. Each step is left only
// when it covers none of the user's conditions.
ca::WorkflowExternalToolCall selectionActionCustomChain(std::int64_t id, const ca::WorkflowPlan& plan) {
  ca::WorkflowExternalToolCall fallbackDefault = selectionActionCall(
      kSelectionActionDataCompassTool,
      json{{"cateId", id}, {"statisticsType", "30d"}, {"orderBy", "prepay_ord_cnt"}, {"order", "desc"}},
      {"Use this default only when both selection tools cover zero original user conditions.",
       "Select the requested Top N in the returned order by recent 30-day order count.",
       "Write every original user condition into unavailable_criteria so the result remains partial even "
       "when N suppliers are returned.",
       "Write reasons from the returned prepay_ord_cnt/rank; do not claim that unavailable criteria were "
       "satisfied."});
  ca::WorkflowExternalToolCall search = selectionActionCall(
      kSelectionActionProductSearchTool, selectionActionSearchArguments(plan),
      {"If Product Search covers any bound original user condition, invoke only Product Search and use only its "
       "supported subset.",
       "Record every unsupported condition in unavailable_criteria.",
       "If Product Search also covers zero user conditions, do not invoke it; use its nested default Data Compass "
       "alternative."});
  search.FallbackWhen = "product_search_covers_zero_user_conditions";
  search.Fallback = std::make_shared<const ca::WorkflowExternalToolCall>(std::move(fallbackDefault));
  // Only the category is fixed here; the filters and sorting are left for the agent to add from
  // the user's request.
  ca::WorkflowExternalToolCall main = selectionActionCall(
      kSelectionActionDataCompassTool, json{{"cateId", id}},
      {"Check the runtime schema before invoking a selection MCP.",
       "Keep the immutable cateId and add only runtime-supported filter or sort arguments derived from the bound "
       "original user request.",
       "If Data Compass covers any user condition, invoke only Data Compass and disclose every uncovered condition.",
       "If and only if Data Compass covers zero user conditions, do not invoke this main call; evaluate the nested "
       "Product Search alternative.",
       "Never combine, intersect, enrich, or re-rank candidates with a second MCP."});
  // The condition and the alternative are set as a pair. The innermost call has neither, which is
  // how a reader knows the chain ends there.
  main.FallbackWhen = "data_compass_covers_zero_user_conditions";
  main.Fallback = std::make_shared<const ca::WorkflowExternalToolCall>(std::move(search));
  return main;
}

// The rankings variant is a single call without a fallback, and its rules replace the rankings
// that could not be used.
ca::WorkflowExternalToolCall selectionActionSearchCall(const ca::WorkflowPlan& plan) {
  return selectionActionCall(kSelectionActionProductSearchTool, selectionActionSearchArguments(plan),
                             {"Discard every incomplete ranking candidate.",
                              "Filter by Main Products relevance, then order by Transactions.orders across all visible "
                              "candidates.",
                              "Use only this Product Search result for the final selection."});
}

// --- query language ---

struct SelectionActionLanguage {
  std::string_view Code;
  std::vector<std::string_view> Markers;
  std::vector<std::string_view> Words;
};

// The order of the entries matters: on equal scores the earlier language wins. Words and markers
// are in lower case because they are compared with lowered text. Italian and Dutch have no marker
// letters and can score through words alone. The table is built on the first call and then reused.
const std::array<SelectionActionLanguage, 7>& selectionActionLatinLanguages() {
  static const std::array<SelectionActionLanguage, 7> languages = {{
      {"es",
       {"ñ", "¿", "¡"},
       {"auriculares", "inalámbricos", "inalambricos", "proveedor", "proveedores", "tienda", "tiendas", "ventas",
        "mejores"}},
      {"fr",
       {"œ", "ê", "è", "à", "û"},
       {"écouteurs", "ecouteurs", "fournisseur", "fournisseurs", "boutique", "ventes", "sans", "pour"}},
      {"de",
       {"ä", "ö", "ü", "ß"},
       {"kopfhörer", "kopfhorer", "lieferant", "lieferanten", "anbieter", "verkauf", "für", "fuer"}},
      {"pt", {"ã", "õ"}, {"fones", "ouvido", "fornecedor", "fornecedores", "vendas"}},
      {"it", {}, {"cuffie", "fornitore", "fornitori", "vendite", "senza"}},
      {"nl", {}, {"koptelefoon", "leverancier", "leveranciers", "verkoop"}},
      {"tr", {"ı", "ğ", "ş"}, {"kulaklık", "tedarikçi", "tedarikçiler", "satış"}},
  }};
  return languages;
}

// A failed lookup gives an invalid code, which matches none of the scripts tested by the caller.
UScriptCode selectionActionScript(char32_t cp) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(cp), &status);
  return U_FAILURE(status) ? USCRIPT_INVALID_CODE : script;
}

// Walks the text rune by rune until f returns false. Undecodable bytes are passed on too, with
// valid unset, so each callback has to deal with them.
template <class F>
void selectionActionEachRune(std::string_view text, const F& f) {
  for (std::size_t pos = 0; pos < text.size();) {
    const strutil::Rune rune = strutil::DecodeRune(text, pos);
    if (!f(rune)) return;
    pos += rune.size;
  }
}

}  // namespace

// Works in three passes: kana and Hangul, then the other non-Latin scripts, then scoring for Latin
// text. Kana must come before Han because Japanese mixes both: 無線イヤホン opens with two Han
// characters and would be taken for Chinese if the first character decided.
std::string workflowQueryLanguage(std::string_view text) {
  std::string code;
  selectionActionEachRune(text, [&](const strutil::Rune& r) {
    if (!r.valid) return true;
    const UScriptCode s = selectionActionScript(r.cp);
    if (s == USCRIPT_HIRAGANA || s == USCRIPT_KATAKANA) code = "ja";
    if (s == USCRIPT_HANGUL) code = "ko";
    // Returning false once a code is set ends the walk at the first match.
    return code.empty();
  });
  if (!code.empty()) return code;
  const std::string lower = strutil::LowerUTF8(text);
  // The first character of a listed script decides and Latin letters are passed over, so both "蓝牙
  // earbuds" and "earbuds 蓝牙" give zh.
  selectionActionEachRune(text, [&](const strutil::Rune& r) {
    if (!r.valid) return true;
    switch (selectionActionScript(r.cp)) {
      case USCRIPT_HAN:
        code = "zh";
        break;
      case USCRIPT_ARABIC:
        code = "ar";
        break;
      case USCRIPT_HEBREW:
        code = "he";
        break;
      case USCRIPT_THAI:
        code = "th";
        break;
      case USCRIPT_GREEK:
        code = "el";
        break;
      case USCRIPT_DEVANAGARI:
        code = "hi";
        break;
      case USCRIPT_CYRILLIC: {
        // The whole text is searched, not just the current letter, since a Ukrainian word may
        // begin with letters that Russian shares. "навушники їх" gives uk through its ї, while
        // "наушники" gives ru.
        const bool ukrainian = strutil::Contains(lower, "і") || strutil::Contains(lower, "ї") ||
                               strutil::Contains(lower, "є") || strutil::Contains(lower, "ґ");
        code = ukrainian ? "uk" : "ru";
        break;
      }
      default:
        break;
    }
    return code.empty();
  });
  if (!code.empty()) return code;

  std::vector<std::string> words;
  std::string word;
  // Anything that is not a letter ends a word, digits included: "auriculares2proveedores" yields
  // two words, and both are on the Spanish list.
  selectionActionEachRune(lower, [&](const strutil::Rune& r) {
    if (r.valid && u_isalpha(static_cast<UChar32>(r.cp))) {
      strutil::AppendRune(word, r.cp);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is emptied before the next word is
      // collected.
      word.clear();
    }
    return true;
  });
  // The last word has no separator after it and would otherwise be lost.
  if (!word.empty()) words.push_back(std::move(word));

  std::string_view best = "en";
  int bestScore = 0;
  for (const SelectionActionLanguage& language : selectionActionLatinLanguages()) {
    int score = 0;
    // A marker adds two points once, however often it occurs, while each occurrence of a listed
    // word adds one. "Kopfhörer für Sport" scores 6 for German: ö and ü give 4, kopfhörer and für
    // give 2.
    for (std::string_view marker : language.Markers) {
      if (strutil::Contains(lower, marker)) score += 2;
    }
    for (const std::string& w : words) {
      for (std::string_view listed : language.Words) {
        if (w == listed) ++score;
      }
    }
    // The strict comparison keeps the earlier language on a tie and leaves English when nothing
    // scores. "proveedor vendas" gives Spanish and Portuguese one point each and stays es.
    if (score > bestScore) {
      bestScore = score;
      best = language.Code;
    }
  }
  return std::string(best);
}

ca::WorkflowNextAction workflowV2SelectionAction(const ca::WorkflowState& state,
                                                           const ca::WorkflowPlan& plan) {
  auto artifact = [&](std::string_view key) { return workflowArtifact(state, key); };
  const std::string& out = state.OutputDir;
  ca::WorkflowNextAction action;
  const std::int64_t id = workflowCategoryID(artifact("category_response"));
  // Without a positive ID there is nothing to fetch or search by, so the action carries only its
  // ID and description, with no command to run.
  if (id < 1) {
    action.ID = "category_result_invalid";
    action.Description = "The category response does not expose one positive category ID.";
    return action;
  }
  const bool rankings = ca::CompetitorWorkflowSelectionMode(plan) == "rankings";
  const std::string summary = artifact("supplier_candidate_summary");
  const bool summaryPresent = nonEmptyPath(summary);
  // The fetch is offered only while there is no trace of an earlier one: no usable summary
  // recorded, no summary file name and no attempt marker. Without the last two checks, a fetch
  // that failed to deliver would be handed out again and again.
  if (rankings && !summaryPresent &&
      !selectionActionExistsNoFollow(pathutils::JoinPath(out, "supplier_candidate_summary.json")) &&
      !selectionActionExistsNoFollow(
          pathutils::JoinPath(pathutils::JoinPath(out, ca::kWorkflowInternalDir), "supplier_ranking_attempt.json"))) {
    std::vector<std::string> args{"fetch-supplier-candidates", "--cate-id", fmt::format("{}", id), "--output-dir", out};
    // Each ranking gets its own flag, in plan order; a plan without rankings adds none.
    for (const std::string& ranking : plan.Parameters.RequiredRankings) {
      args.emplace_back("--required-ranking");
      args.push_back(ranking);
    }
    args.emplace_back("--format");
    args.emplace_back("json");
    action.ID = "fetch_supplier_candidates";
    action.Description = "Fetch only the immutable required supplier rankings.";
    action.CommandArgs = selectionActionCommand(std::move(args));
    return action;
  }
  // An empty block reason means the summary meets the plan. Otherwise control falls through to the
  // product search, for example with two candidates where three are needed.
  if (rankings && summaryPresent && ca::competitorWorkflowCandidateBlockReasonForPlan(summary, plan).empty()) {
    action.ID = "select_suppliers";
    action.Description = "Freeze deterministic selection from the complete required rankings.";
    action.CommandArgs =
        selectionActionCommand({"select-suppliers", "--input", summary, "--count",
                                fmt::format("{}", ca::CompetitorWorkflowSelectionTarget(plan)), "--selection-metric",
                                plan.Parameters.SelectionMetric, "--output",
                                pathutils::JoinPath(out, "selected_supplier_candidates.json"), "--format", "json"});
    return action;
  }
  const std::string input = pathutils::JoinPath(pathutils::JoinPath(out, ca::kWorkflowInternalDir),
                                                kAgentSelectionInputFile);
  action.Type = std::string(kWorkflowExternalSelectionType);
  // The mode changes the ID and the tool call only; input file and submit command are the same for
  // both. The custom chain needs the category ID, while the search works from the description.
  action.ID = rankings ? "search_product_suppliers" : "select_custom_suppliers";
  action.Description = std::string(kWorkflowSelectionDescription);
  action.SelectionInputPath = input;
  // The input path is repeated in the command, so the agent submits the very file it was told to
  // fill.
  action.SubmitAction = ca::WorkflowSubmitAction{
      selectionActionCommand({"submit-selection", "--run-dir", out, "--input", input, "--format", "json"})};
  action.ToolCall = rankings ? selectionActionSearchCall(plan) : selectionActionCustomChain(id, plan);
  return action;
}

}  // namespace sellbox::app::competitor
