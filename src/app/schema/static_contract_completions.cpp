/*
 * Keeps a table of contract details, one row for each dotted command path, and merges the matching
 * row into a contract that the caller owns. completeStaticContract finds the row by exact path and
 * fills only what the contract lacks: flags, samples and exits entry by entry, positionals, output
 * fields and input schema as a whole. The row's extra constraints are the exception, being
 * appended without a look at what is there, so a contract should go through it once. The table is
 * built on the first call and only read after that.
 */
#include "app/schema/static_contract_completions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace sellbox::app {
namespace {

// Rows are brace lists in exactly this field order, so a new field belongs at the end with a
// default. The last three have defaults, which lets most rows stop after positionals. A row that
// sets only outputs must still fill the places between: the market rows write seven empty braces
// after the path.
struct completion {
  // Compared whole and case by case, without the leading "sellbox". The view points at a string
  // literal, so it stays valid as long as the program runs.
  std::string_view path;
  // Flag names without the leading dashes, spelled as the command takes them, be it "output_dir"
  // or "input-file".
  std::vector<std::string> required;
  // Each group: flags of which one is needed ("a+b" names flags given together).
  std::vector<std::vector<std::string>> oneOf;
  // Code and Reason together identify an exit, because several reasons can share a code.
  std::vector<staticExitCode> exits;
  // Pairs of flag name and example value. A flag may have a sample without being required, as
  // "plan" does for workflow.hot-product.verify.
  std::vector<std::pair<std::string, std::string>> samples;
  // Used only when the contract declares no positionals of its own; the two lists are not mixed.
  std::vector<staticPositionalArg> positionals;
  // The shape of the JSON document a flag names, with an example to copy.
  std::string_view inputSchema = {};
  // Conditions the command checks beyond one-of groups.
  std::vector<staticConstraint> constraints = {};
  // The data fields of its success envelope.
  std::vector<staticOutputField> outputs = {};
};

// Rows that report the same field share one definition, so its description reads the same in each.
// kSummary, for instance, ends the blue-ocean, opportunity and market rows.
const staticOutputField kProducts{"products", "array", "Extracted product rows"};
const staticOutputField kSummary{"summary", "object", "Totals over the extracted rows"};
const staticOutputField kOpportunities{"opportunities", "array", "Extracted opportunity rows"};

// The RFQ search specification (rfq_query_spec.json).
constexpr std::string_view kRFQSpecSchema = R"json({
  "type": "object",
  "description": "The search specification read from --json-file, --spec-file or --spec-json; keys match without regard to case, unknown keys are ignored",
  "required": ["calls"],
  "properties": {
    "run_id": {"type": "string", "description": "Wanted run id (letters, digits, - and _)"},
    "user_query": {"type": "string", "description": "The seller's request in words"},
    "quality_filter": {"type": "boolean"},
    "normalized_intent": {"type": "object", "description": "The agent's structured reading of the request"},
    "search_scope": {"type": "string", "enum": ["internal", "external", "combined"]},
    "calls": {"type": "array", "description": "Internal calls to rfq-tw-search", "items": {"$ref": "#/$defs/call"}},
    "external_calls": {"type": "array", "description": "Off-site calls to external_rfq_search", "items": {"$ref": "#/$defs/call"}}
  },
  "$defs": {
    "call": {
      "type": "object",
      "required": ["call_id", "params"],
      "properties": {
        "call_id": {"type": "string"},
        "dimension": {"type": "string", "description": "keyword, category, ..."},
        "match_level": {"type": "string", "description": "strict, relaxed or related"},
        "query_index": {"type": "integer", "description": "From 1"},
        "page": {"type": "integer"},
        "buyer_filters": {"type": "array", "items": {"type": "object", "properties": {"field": {"type": "string"}, "op": {"type": "string"}, "value": {}}}},
        "params": {"type": "object", "description": "The tool's arguments: categoryIds, searchText, fullMatchSearchText, batchSearchWords, excludeWords, ..."}
      }
    }
  },
  "example": {"user_query": "LED strip lights buyers", "calls": [{"call_id": "q1", "dimension": "keyword", "match_level": "strict", "query_index": 1, "page": 1, "params": {"searchText": "LED strip"}}]}
})json";

// The hot-product plan (hot_product_plan.json).
constexpr std::string_view kHotProductPlanSchema = R"json({
  "type": "object",
  "description": "The plan read from --plan",
  "properties": {
    "schema_version": {"type": "string"},
    "selected_skill": {"type": "string"},
    "category": {"type": "string"},
    "time_window_requested": {"type": "string"},
    "requested_platforms": {"type": "array", "items": {"type": "string"}},
    "display_product_count": {"type": "integer"},
    "supplier_count": {"type": "integer"},
    "blocked_reason": {"type": "string"},
    "platform_runs": {"type": "array", "items": {"type": "object", "properties": {
      "platform": {"type": "string"}, "route": {"type": "string"}, "reference": {"type": "string"},
      "requested": {"type": "boolean"}, "time_window_requested": {"type": "string"}, "time_window_supported": {"type": "string"},
      "status": {"type": "string"}, "source_kind": {"type": "string"}, "source_path": {"type": "string"},
      "extract_path": {"type": "string"}, "report_path": {"type": "string"}, "html_path": {"type": "string"},
      "xlsx_path": {"type": "string"}, "coverage_missing": {"type": "array", "items": {"type": "string"}},
      "product_count": {"type": "integer"}, "original_product_count": {"type": "integer"}, "display_product_count": {"type": "integer"}}}}
  },
  "example": {"schema_version": "1", "selected_skill": "hp", "category": "yoga mats", "requested_platforms": ["amazon"],
              "display_product_count": 10, "platform_runs": [{"platform": "amazon", "requested": true, "status": "completed",
              "report_path": "report.md", "product_count": 10}]}
})json";

// The table copies these exits into its rows, so a change of wording here reaches each command
// that names the constant, unless its contract already declares that code and reason.
const staticExitCode kNoToken{20, "desktop_not_attached", "TARVO_GATEWAY_TOKEN is not set"};
const staticExitCode kUnreachable{13, "transport_error", "The gateway could not be reached"};
const staticExitCode kMissingFile{30, "missing_required_file", "An input file it names does not exist or is not readable"};
// Has code 30 in common with kMissingFile. Only the reason tells them apart, so a caller that
// looks at the number alone cannot.
const staticExitCode kInvalidData{30, "invalid_data", "An input file or value does not hold what the command needs"};
// Covers both ends of an exclusive choice. For render-selection-messages that means giving
// contact-zel-ids together with all-selected, or neither of them.
const staticExitCode kConflicting{39, "conflicting_flags", "Flags that exclude each other were given together, or none of them"};

// Returns a reference to a function-local static, which the language initialises once even when
// threads race for the first call. The table is const, so iterators into it stay valid.
const std::vector<completion>& completions() {
  // Each path should occur once, since the lookup stops at the first match and a second row would
  // never be read. Required flags and groups combine: save-report needs base-dir and, besides
  // that, one of file or text. In the group of chat-analysis.run the third choice is
  // "account-ids+start-date+end-date", three flags that count as one alternative.
  static const std::vector<completion> table = {
      {"ulvo.storefront.material-collect", {"output_dir"}, {}, {}, {{"output_dir", "./material"}}, {}},
      {"workflow.analysis-brief.collect-default-report-data", {"output"}, {}, {}, {{"output", "./brief.json"}}, {}},
      {"workflow.analysis-brief.fetch-all-data", {"data-compassy-date"}, {}, {kNoToken}, {}, {}},
      {"workflow.analysis-brief.format-followup", {"type"}, {}, {}, {}, {}},
      {"workflow.chat-analysis.fetch-messages", {"input-file"}, {}, {kNoToken}, {}, {}},
      {"workflow.chat-analysis.finalize-filter-buyers", {"conversation-file"}, {}, {}, {}, {}},
      {"workflow.chat-analysis.merge-messages", {"manifest"}, {}, {}, {{"manifest", "manifest.json"}}, {}},
      {"workflow.chat-analysis.reception-strategy.delete", {"strategy-id"}, {}, {kNoToken, kUnreachable}, {}, {}},
      {"workflow.chat-analysis.reception-strategy.download", {}, {}, {kNoToken, kUnreachable}, {}, {}},
      {"workflow.chat-analysis.reception-strategy.save", {}, {{"content-file", "file"}}, {kNoToken, kUnreachable}, {}, {}},
      {"workflow.chat-analysis.render-selection-messages", {}, {{"contact-zel-ids", "all-selected"}}, {kConflicting},
       {{"contact-zel-ids", "1"}}, {}},
      {"workflow.chat-analysis.run", {}, {{"request-file", "request", "account-ids+start-date+end-date"}}, {}, {}, {}},
      {"workflow.chat-analysis.select-buyers", {}, {}, {kInvalidData}, {}, {}},
      {"workflow.chat-analysis.send-message", {"buyer-dir"}, {}, {kNoToken}, {}, {}},
      {"workflow.chat-analysis.split-conversations", {"input-file"}, {}, {}, {}, {}},
      {"workflow.competitor-analysis.render-report", {"input", "html-output"}, {}, {},
       {{"input", "report.md"}, {"html-output", "report.html"}}, {}},
      {"workflow.competitor-analysis.submit-selection", {}, {}, {kInvalidData}, {}, {}},
      {"workflow.competitor-analysis.start", {}, {}, {}, {{"request-text", "Compare my top 5 competitors"}}, {}, {},
       {{"required_when", {"category"},
         "--category is required when the request asks for benchmark or store discovery (the plan names those steps)."}}},
      {"workflow.hot-product.finalize", {}, {}, {kMissingFile}, {{"plan", "hot_product_plan.json"}}, {},
       kHotProductPlanSchema},
      {"workflow.hot-product.verify", {}, {}, {kMissingFile}, {{"plan", "hot_product_plan.json"}}, {},
       kHotProductPlanSchema},
      {"workflow.hot-product.export-xlsx", {}, {}, {kMissingFile}, {}, {}},
      {"workflow.xlsx.generate", {}, {}, {kMissingFile}, {}, {}},
      {"workflow.jungle-scout.analyze-indicators", {"input-dir"}, {}, {}, {}, {}},
      {"workflow.jungle-scout.convert-data", {"data-dir"}, {}, {}, {}, {}},
      {"workflow.jungle-scout.detect-language", {}, {{"file", "text"}}, {}, {}, {}},
      {"workflow.jungle-scout.ensure-dirs", {"base-dir"}, {}, {}, {}, {}},
      {"workflow.jungle-scout.export-all", {"base-dir", "input"}, {}, {}, {}, {}},
      {"workflow.jungle-scout.export-recommendations", {}, {{"json-file", "file", "json"}}, {}, {}, {}},
      {"workflow.jungle-scout.export-supply", {}, {{"json-file", "file", "json"}}, {}, {}, {}},
      {"workflow.jungle-scout.extract-data", {}, {{"base-dir", "data-dir"}}, {}, {}, {}},
      {"workflow.jungle-scout.fetch-data", {"keyword"}, {}, {kNoToken, kUnreachable}, {{"keyword", "yoga mat"}}, {}},
      {"workflow.jungle-scout.merge-tiers", {"base-dir"}, {}, {}, {}, {}},
      {"workflow.jungle-scout.rank-recommendations", {"base-dir"}, {}, {}, {}, {}},
      {"workflow.jungle-scout.save-report", {"base-dir"}, {{"file", "text"}}, {}, {}, {}},
      {"workflow.jungle-scout.save-subquestion-answers", {"base-dir"}, {{"json-file", "file", "json"}}, {}, {}, {}},
      {"workflow.jungle-scout.save-subquestions", {"base-dir"}, {{"json-file", "file", "json"}}, {}, {}, {}},
      {"workflow.logistics.start", {}, {}, {kNoToken},
       {}, {{"task_input", "string", "The logistics task: a JSON object, or @file to read it from a file", true, {}}}},
      {"workflow.market.extract-topn", {}, {}, {}, {}, {}, {}, {},
       {kProducts, {"price_band", "object", "Price band of the products"}, {"metrics", "object", "Market metrics"}}},
      {"workflow.market.extract-supply", {}, {}, {}, {}, {}, {}, {},
       {kProducts, {"supply_metrics", "object", "Supply metrics of the merged rows"}}},
      {"workflow.market.extract-demand", {}, {}, {}, {}, {}, {}, {},
       {kProducts, {"demand_metrics", "object", "Demand metrics of the rows"}}},
      {"workflow.market.extract-blue-ocean-opportunity", {}, {}, {}, {}, {}, {}, {}, {kOpportunities, kSummary}},
      {"workflow.market.extract-opportunity", {}, {}, {}, {}, {}, {}, {}, {kOpportunities, kSummary}},
      {"workflow.market.extract-market", {}, {}, {}, {}, {}, {}, {},
       {{"kind", "string", "category, country or unknown"}, {"rows", "array", "Extracted market rows"}, kSummary}},
      {"workflow.product-publish.validate-patch", {"base", "patch"}, {}, {}, {{"base", "base.json"}, {"patch", "patch.json"}},
       {}},
      {"workflow.rfq.detail", {"json-file"}, {}, {kNoToken}, {}, {}},
      {"workflow.rfq.quote-detail", {"json-file"}, {}, {kNoToken}, {}, {}},
      {"workflow.rfq.quote-history", {}, {}, {kNoToken, kUnreachable}, {}, {}},
      {"workflow.rfq.search", {}, {{"json-file", "spec-file", "spec-json"}}, {kNoToken},
       {{"json-file", "rfq_query_spec.json"}, {"spec-file", "rfq_query_spec.json"}}, {}, kRFQSpecSchema},
      {"workflow.wexo-product-find.image-search", {"image"}, {}, {kNoToken}, {{"image", "product.jpg"}}, {}},
  };
  return table;
}

// Leaves the description out of the comparison, so an exit that the contract words in its own way
// is not added a second time. Comparing the code alone would be too coarse: a contract with
// missing_required_file (30) would then never receive invalid_data (30).
bool hasExit(const staticCommandContract& c, const staticExitCode& e) {
  return std::ranges::any_of(c.ExitCodes, [&](const staticExitCode& x) { return x.Code == e.Code && x.Reason == e.Reason; });
}

}  // namespace

// Changes `contract` in place and only ever adds to it. The order of the steps matters little, as
// each fills a different part, except that the one-of groups and the row's other constraints go to
// the same list and appear there in that order.
void completeStaticContract(std::string_view path, staticCommandContract& contract) {
  const auto& table = completions();
  auto it = std::ranges::find_if(table, [&](const completion& c) { return c.path == path; });
  // A command without a row is a normal case, and its contract is left as it is.
  if (it == table.end()) return;
  // try_emplace does nothing for a flag that is already in the map, so an entry made by the
  // contract keeps its value, even if that is false.
  for (const std::string& flag : it->required) contract.RequiredFlags.try_emplace(flag, true);
  for (const auto& group : it->oneOf) {
    // Equal means the same names in the same order. A contract that declares {"text", "file"} does
    // not match the row's {"file", "text"}, and the group would be added beside it. Groups added
    // by earlier rounds of this loop are looked at as well.
    const bool declared = std::ranges::any_of(contract.Constraints, [&](const staticConstraint& k) {
      return k.Kind == "one_of" && k.Params == group;
    });
    if (declared) continue;
    std::string description = "Give one of:";
    // For {"file", "text"} the finished text is "Give one of: --file --text." A joined entry gets
    // dashes only at its front, as in "--account-ids+start-date+end-date".
    for (const std::string& p : group) description += " --" + p;
    // Params takes the group as written, so a joined entry stays one string with its plus signs
    // and is not split into flags.
    contract.Constraints.push_back({"one_of", group, description + "."});
  }
  // Appended without the duplicate check of the groups above. A command that starts to declare
  // such a condition itself needs it removed from its row.
  for (const staticConstraint& k : it->constraints) contract.Constraints.push_back(k);
  // All or nothing: a single field declared by the contract keeps out the row's whole list. If the
  // row has no outputs either, the list simply stays empty.
  if (contract.OutputFields.empty()) contract.OutputFields = it->outputs;
  // Missing exits go behind the contract's own, in row order. hasExit sees the growing list, so an
  // exit named twice in a row would still be added once.
  for (const staticExitCode& e : it->exits)
    if (!hasExit(contract, e)) contract.ExitCodes.push_back(e);
  // Decided flag by flag: a contract with its own sample for json-file keeps it and still gets the
  // one for spec-file from the rfq.search row.
  for (const auto& [name, value] : it->samples) contract.Samples.try_emplace(name, value);
  if (contract.Positionals.empty()) contract.Positionals = it->positionals;
  // A null pointer and an empty JSON value both count as undeclared, so a contract holding just {}
  // receives the row's schema. The test on the row's text must stay, because parsing an empty text
  // throws.
  if (!it->inputSchema.empty() && (!contract.InputSchema || contract.InputSchema->empty())) {
    // Parsed anew for each contract, so none shares its schema object with another, and into the
    // ordered type, so that keys keep the order written in the literal. A syntax error in a
    // literal shows up only here, as an exception when that command is completed.
    contract.InputSchema = std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json::parse(it->inputSchema));
  }
}

}  // namespace sellbox::app
