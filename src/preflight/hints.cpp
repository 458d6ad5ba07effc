// The agent hints shown for one tool: its preflight checks, success criteria and business error signals, jq
// selectors and field paths, pagination and workflow state, and the error contract. Paths are written as the
// answer is printed in agent mode: lifted beside success unless the payload is declared other than an object.
#include "preflight/hints.hpp"

#include "ir/model.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentcontract/answer.hpp"
#include "convert/kebab.hpp"
#include "ir/artifact.hpp"
#include "ir/command.hpp"
#include "mcp2cli/mapping/response.hpp"
#include "output/format.hpp"
#include "preflight/check.hpp"
#include "preflight/internal/rules.hpp"
#include "preflight/reasons.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::preflight {
namespace {

using Json = nlohmann::ordered_json;
using preflight_internal::hasParam;
using preflight_internal::toolName;

Json entry(std::string_view name, std::string_view description) {
  return Json{{"name", name}, {"description", description}};
}

// Collects the entries in a fixed order: two that apply to every tool, then those a parameter or
// the tool's name brings in, then the product agent's own. The order shows in the output, and the
// tests compare it, so a new entry moves those after it. These are descriptions only; nothing is
// validated here.
Json checksFor(const ir::Product& product, const ir::Tool& tool) {
  const bool agent = isULVOProductAgent(product);
  Json checks = Json::array();
  checks.push_back(entry("schema_required", "Required flags declared by inputSchema must be provided before execution."));
  checks.push_back(entry("json_input_sources", "Object and array flags accept inline JSON, @file, or @- stdin."));
  // The parameter tests go by the exact property name in the input schema, so a tool declaring
  // url_list instead of urlList gets no such entry.
  if (hasParam(tool, "urlList"))
    checks.push_back(entry("url_list",
                           "urlList must contain comma/newline separated absolute http(s) URLs; blanks and "
                           "duplicates are removed locally, and the maximum count is 100."));
  if (hasParam(tool, "totalCount")) checks.push_back(entry("positive_total_count", "totalCount must be greater than 0."));
  if (hasParam(tool, "taskId")) checks.push_back(entry("positive_task_id", "taskId must be a positive integer."));
  if (hasParam(tool, "materialIndex"))
    checks.push_back(entry("positive_material_index",
                           "materialIndex is one-based and must be greater than or equal to 1 for merge-material."));
  // Chosen by the tool alone, whatever the product. The upper bound in the text is filled in from
  // kTradeListMaxLimit, so the wording follows the constant.
  if (isTradeListQuery(tool))
    checks.push_back(entry("trade_list_pagination",
                           fmt::format("queryTradeListMcp requires limit between 1 and {} and start greater than or "
                                       "equal to 0; invalid pagination is rejected before the upstream call.",
                                       kTradeListMaxLimit)));
  // Needs both conditions: a tool of another product that declares publishType gets no entry, as
  // the test for veltrix__trade shows.
  if (agent && hasParam(tool, "publishType"))
    checks.push_back(entry("publish_type_enum",
                           "publishType must be draft or product; the CLI does not choose a publish mode automatically."));
  if (agent)
    checks.push_back(entry("ulvo_product_publish_flow",
                           "For material publish, run infer-category -> infer-prop -> product-generate-precheck -> "
                           "ulvo-product-generate-by-material; for URL publish, run precheck-url-product-generate -> "
                           "start-url-product-generate -> list-task-list."));
  return checks;
}

// What the product agent's publish workflow adds for its step tools.
struct AgentStep {
  // Substrings looked for in the normalized tool name, so they have to be written in lower case
  // with hyphens. One hit is enough.
  std::vector<std::string_view> matches;
  // Added to recommended_jq as written, without passing through AnswerSelector, since they start
  // at meta and not at data.
  std::vector<std::pair<std::string_view, std::string_view>> selectors;  // jq, description
  // Appended to common_field_paths, where repeats are dropped; the list below is printed unchanged
  // as the fields member instead.
  std::vector<std::string_view> paths;
  std::vector<std::string_view> fields;
  std::string_view phase;
  // The trailing underscore is there because requires is a C++20 keyword; the JSON member is still
  // called requires. An empty list leaves that member out.
  std::vector<std::string_view> requires_;
  std::vector<std::string_view> produces;
};

// The table is built once, on the first call, and lives until the program ends, so pointers to its
// steps and the views of string literals inside them stay valid. Rows are filled by position:
// reordering the members of AgentStep without the rows would put values in the wrong member, often
// with no error, because several neighbours share a type.
const std::vector<AgentStep>& agentSteps() {
  static const std::vector<AgentStep> steps{
      {{"infer-category"},
       {{".meta.agent_friendly.category_key", "Read the category key for the next infer-prop step."}},
       {"meta.agent_friendly.category_key", "meta.agent_friendly.materials"},
       {"meta.agent_friendly.category_key", "meta.agent_friendly.materials", "meta.agent_friendly.item_count",
        "meta.agent_friendly.next_actions"},
       "infer_category",
       {},
       {"category_key"}},
      {{"infer-prop"},
       {{".meta.agent_friendly.property_key", "Read the property key for product generation."}},
       {"meta.agent_friendly.property_key", "meta.agent_friendly.products"},
       {"meta.agent_friendly.property_key", "meta.agent_friendly.products", "meta.agent_friendly.item_count",
        "meta.agent_friendly.next_actions"},
       "infer_property",
       {"category_key"},
       {"property_key"}},
      {{"start-url-product-generate", "generate-by-material"},
       {{".meta.agent_friendly.task_id", "Read the task id for polling."}},
       {"meta.agent_friendly.task_id"},
       {"meta.agent_friendly.task_id", "meta.agent_friendly.next_actions"},
       "start_generation",
       {},
       {"task_id"}},
      {{"list-task-list", "query-task-list"},
       {{".meta.agent_friendly.summary", "Read async task counts."},
        {".meta.agent_friendly.products", "Read generated product summaries."}},
       // A failed task makes the answer an error: its summaries are in error.details.
       {"meta.agent_friendly.summary", "meta.agent_friendly.products"},
       {"meta.agent_friendly.summary", "meta.agent_friendly.products", "meta.agent_friendly.next_actions"},
       "poll_generation",
       {"task_id"},
       {"products", "failures", "summary"}},
  };
  return steps;
}

// Returns the first step, in table order, with a match inside the tool's name, or nullptr for
// another product or an unknown tool. The name holds the CLI and RPC names joined by a space, and
// as no match contains a space, a hit cannot straddle the two. A CLI name of list_task_list
// becomes list-task-list and finds the polling step.
const AgentStep* agentStep(const ir::Product& product, const ir::Tool& tool) {
  if (!isULVOProductAgent(product)) return nullptr;
  const std::string name = toolName(tool);
  for (const auto& step : agentSteps())
    for (std::string_view m : step.matches)
      if (strutil::Contains(name, m)) return &step;
  return nullptr;
}

// Picks one selector, written against the full envelope; the caller adapts it to the printed form.
// Well-known names come first, then the first array in name order, then the first property of
// another kind, and .data when nothing is left.
std::string outputPrimaryJQ(const ir::Tool& tool) {
  const auto payload = PrintedPayloadSchema(tool);
  // With no declared shape, only the tool's own pagination flag hints that data is a list.
  if (!payload) return tool.Paginated.value_or(false) ? ".data[]" : ".data";
  if (payload->Type == "array") return ".data[]";
  const auto& props = payload->Properties;
  // Position in this list decides, not type: with list as an object and rows as an array, the
  // result is .data.list. The [] suffix is added only when the chosen property is itself an array.
  for (std::string_view candidate : {"items", "protocolList", "results", "records", "list", "data"}) {
    auto it = props.find(std::string(candidate));
    if (it != props.end()) return fmt::format(".data.{}{}", it->first, it->second.Type == "array" ? "[]" : "");
  }
  // Remembers the first non-array property in case no array follows. It points at a key inside
  // payload, which lives until the function returns.
  const std::string* first = nullptr;
  for (const auto& [name, property] : props) {  // std::map: ascending order
    // A cursor is never the primary result, even when declared as an array: nextCursor as an array
    // beside a numeric total gives .data.total.
    if (strutil::EqualFold(name, "nextCursor") || strutil::EqualFold(name, "next_cursor")) continue;
    if (property.Type == "array") return fmt::format(".data.{}[]", name);
    if (first == nullptr) first = &name;
  }
  return first != nullptr ? ".data." + *first : ".data";
}

// Whether an agent reads this tool's answer lifted: in agent mode, unless
// the printed payload is declared other than an object or holds an envelope
// key of its own.
bool answerLifted(const ir::Tool& tool) {
  if (!output::AgentModeFromEnv()) return false;
  const auto payload = PrintedPayloadSchema(tool);
  // Without a declared shape nothing speaks against an object, so the answer counts as lifted.
  if (!payload) return true;
  // Only a payload declared as a list or a scalar is known not to be an
  // object; one declared null or by alternatives may still be.
  for (std::string_view kind : {"array", "string", "number", "integer", "boolean"})
    if (payload->Type == kind) return false;
  const auto& p = payload->Properties;
  // Keeps two cases apart: nullopt means the key is not declared, while an empty view means it is
  // declared without a type. The views point into payload, which outlives the call below.
  auto typeOf = [&](const char* key) -> std::optional<std::string_view> {
    auto it = p.find(key);
    if (it == p.end()) return std::nullopt;
    return std::string_view(it->second.Type);
  };
  // The declared type counts, not just the key's presence: in the tests a string success keeps the
  // envelope, while a boolean success still allows lifting.
  return agentcontract::DeclaredPayloadLiftable(typeOf("success"), typeOf("meta"));
}

}  // namespace

// Both the selectors and the field paths start from this shape, so they agree on what lies under
// data. The result is a copy, independent of the tool.
std::optional<ir::Property> PrintedPayloadSchema(const ir::Tool& tool) {
  if (!tool.OutputSchema) return std::nullopt;
  const auto& props = tool.OutputSchema->Properties;
  // The lookup is handed only a test for declared names and answers with the key to unwrap, or an
  // empty view when the schema is no envelope. A single data property is not enough to make one:
  // the tests expect .data.data for it.
  const std::string_view key =
      mcp2cli::DeclaredPayloadKey([&](std::string_view name) { return props.contains(std::string(name)); });
  if (!key.empty()) return props.at(std::string(key));
  // No envelope, so the entire schema is recast as one property. A missing type is read as object,
  // which keeps such a schema from being taken for a list or a scalar.
  ir::Property whole;
  whole.Type = tool.OutputSchema->Type.empty() ? "object" : tool.OutputSchema->Type;
  whole.Properties = props;
  whole.Required = tool.OutputSchema->Required;
  return whole;
}

std::string AnswerSelector(const ir::Tool& tool, std::string_view selector) {
  // A bare .data[] is excluded before the tool's schema is consulted, so it stays as it is in
  // either mode. When lifted, .data.items[] turns into .items[] and .data into a single dot.
  return agentcontract::EnvelopeSelectorInAnswer(selector, strutil::Trim(selector) != ".data[]" && answerLifted(tool));
}

namespace {

// The list is never empty, as the primary selector is always in it. Its order is the normalized
// fields, the primary result, the selectors declared for the tool, and last those of the step.
Json recommendedJQSelectors(const ir::Tool& tool, const AgentStep* step) {
  Json out = Json::array();
  // Only the product agent's steps get normalized fields.
  if (step != nullptr) {
    out.push_back({{"jq", ".meta.agent_friendly"},
                   {"description", "Read normalized Agent-facing fields without parsing the raw business payload."}});
  }
  out.push_back({{"jq", AnswerSelector(tool, outputPrimaryJQ(tool))}, {"description", "Read the primary result field from data."}});
  for (const auto& selector : ir::ActiveOutputSelectors(tool))
    out.push_back({{"name", selector.Name}, {"jq", AnswerSelector(tool, selector.JQ)}, {"description", selector.Description}});
  if (step != nullptr)
    for (const auto& [jq, description] : step->selectors) out.push_back({{"jq", jq}, {"description", description}});
  return out;
}

Json commonFieldPaths(const ir::Tool& tool, const AgentStep* step) {
  // The fields of the answer as printed in this mode: lifted, the payload's
  // own keys beside success (the short meta has no path or command).
  const bool lifted = answerLifted(tool);
  // Gathers candidates in the order they should be read, duplicates included; the loop at the end
  // sorts out repeats.
  std::vector<std::string> paths{"success"};
  if (!lifted) paths.insert(paths.end(), {"data", "meta.path", "meta.command"});
  if (step != nullptr) paths.emplace_back("meta.agent_friendly");
  if (const auto payload = PrintedPayloadSchema(tool))
    for (const auto& [name, property] : payload->Properties) paths.push_back(lifted ? name : "data." + name);
  if (step != nullptr)
    for (std::string_view p : step->paths) paths.emplace_back(p);

  Json out = Json::array();
  // Keeps the first occurrence and the order. A lifted payload with nextCursor and success yields
  // success twice, and the output is success, nextCursor.
  std::set<std::string> seen;
  for (const auto& p : paths) {
    std::string trimmed = strutil::Trim(p);
    if (!trimmed.empty() && seen.insert(trimmed).second) out.push_back(trimmed);
  }
  return out;
}

// The order of the argument list is the preference, not the order in the schema. An empty string
// means none is declared.
std::string firstDeclared(const ir::Tool& tool, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (hasParam(tool, name)) return std::string(name);
  return {};
}

bool isPaginated(const ir::Tool& tool) {
  // An explicit flag wins both ways: false suppresses the hints even if the output schema declares
  // a cursor.
  if (tool.Paginated) return *tool.Paginated;
  return tool.OutputSchema &&
         (tool.OutputSchema->Properties.contains("nextCursor") || tool.OutputSchema->Properties.contains("next_cursor"));
}

// Names set in the tool's metadata take precedence; for the cursor and the limit, common parameter
// names in the input schema fill the gap. A page parameter is never guessed.
Json paginationHints(const ir::Product& product, const ir::Tool& tool) {
  std::string cursor = tool.CursorParam;
  if (cursor.empty()) cursor = firstDeclared(tool, {"cursor", "nextCursor", "next_cursor", "pageToken", "page_token"});
  std::string limit = tool.LimitParam;
  if (limit.empty()) limit = firstDeclared(tool, {"limit", "pageSize", "page_size"});
  const std::string page = strutil::Trim(tool.PageParam);

  std::string mode;
  // Page beats cursor when both are known. A tool with cursor and pageSize and no page parameter
  // gets cursor_limit; with no name known at all, the mode is plain paginated.
  if (!page.empty()) {
    mode = limit.empty() ? "page_only" : "page_limit";
  } else if (!cursor.empty()) {
    mode = limit.empty() ? "cursor_only" : "cursor_limit";
  } else {
    mode = limit.empty() ? "paginated" : "limit_only";
  }

  const std::string command = ir::CommandString(product, tool);
  Json out = Json::object();
  out["mode"] = mode;
  if (!cursor.empty()) {
    out["cursor_param"] = cursor;
    out["next_cursor_field"] = "meta.next_cursor";
    out["next_command"] =
        fmt::format("{} --{} <meta.next_cursor> --format json", command, convert::ToKebabCase(cursor));
  }
  // Must come after the cursor block: when both are present, this next_command replaces the
  // cursor's, in line with the mode, while cursor_param stays. A page parameter of pageNo is
  // printed as the flag --page-no.
  if (!page.empty()) {
    out["page_param"] = page;
    out["next_command"] = fmt::format("{} --{} <next_page> --format json", command, convert::ToKebabCase(page));
  }
  if (!limit.empty()) out["limit_param"] = limit;
  return out;
}

Json textList(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Blank text and empty lists are left out, so metadata with nothing set gives an empty object,
// which the caller then omits.
Json workflowStateHints(const ir::WorkflowMetadata& wf) {
  Json out = Json::object();
  if (auto v = strutil::Trim(wf.Resource); !v.empty()) out["resource"] = v;
  if (auto v = strutil::Trim(wf.Phase); !v.empty()) out["phase"] = v;
  if (!wf.Requires.empty()) out["requires"] = textList(wf.Requires);
  if (!wf.Produces.empty()) out["produces"] = textList(wf.Produces);
  if (auto v = strutil::Trim(wf.RetryStrategy); !v.empty()) out["retry_strategy"] = v;
  if (!wf.NextActions.empty()) out["next_actions"] = textList(wf.NextActions);
  return out;
}

// Unlike the tool's own metadata, the resource is fixed and produces is written without a test for
// emptiness.
Json agentWorkflowState(const AgentStep& step) {
  Json out{{"resource", "ulvo_product_publish"}, {"phase", step.phase}};
  if (!step.requires_.empty()) out["requires"] = step.requires_;
  out["produces"] = step.produces;
  return out;
}

Json normalizedOutputHints(const ir::Product& product, const ir::Tool& tool) {
  // Looked up once and handed on, so selectors, paths, workflow state and fields all describe the
  // same step.
  const AgentStep* step = agentStep(product, tool);
  Json out = Json::object();
  out["contract"] = "The CLI preserves the original data payload and attaches normalized fields under meta.agent_friendly.";
  out["recommended_jq"] = recommendedJQSelectors(tool, step);
  out["common_field_paths"] = commonFieldPaths(tool, step);
  // nlohmann::json reads a braced list as an object when each element is a pair starting with a
  // string, and as an array otherwise. So this is an object, while its inner fields value is an
  // array of names.
  out["large_result_policy"] = {
      {"agent_default", true},
      {"threshold", "32KiB"},
      {"artifact_ttl", "24h"},
      // The receipt is printed as every object answer in agent mode: lifted.
      {"fields", {"truncated", "artifact_id", "fields", "jq", "next_action"}},
      {"next_action",
       "When truncated is true, run the concrete command in next_action or choose another selector from jq; --jq and "
       "--fields read the whole answer, not the receipt."}};
  if (isPaginated(tool)) out["pagination"] = paginationHints(product, tool);
  // A step replaces the tool's workflow metadata as a whole; the two are not merged, so a custom
  // phase or resource on a step tool does not appear.
  Json workflow = step != nullptr ? agentWorkflowState(*step) : workflowStateHints(tool.Workflow);
  if (!workflow.empty()) out["workflow_state"] = std::move(workflow);
  if (step != nullptr) out["fields"] = step->fields;
  return out;
}

// The same for every tool. The top level describes invalid local input with exit code 30, and the
// nested binary_unavailable describes exit code 52 with its own retry policy.
Json errorContract() {
  return {
      {"success", false},
      {"reason", reasons::kInvalidParameterValue},
      {"exit_code", 30},
      {"next_action", "Read error.next_action and retry after fixing local input; no upstream MCP request is sent."},
      {"binary_unavailable",
       {{"reasons", {reasons::kProviderBinaryMissing, "binary_corrupt"}},
        {"exit_code", 52},
        {"retry_policy", "not_retryable"},
        {"description",
         "The sellbox binary is missing, corrupt, or unlaunchable. Exit code 52 with either reason means the local "
         "environment is broken; retrying cannot help. When sellbox cannot start at all, the outer shell reports "
         "exit 126/127 instead; callers must recognize those codes as the same signal."},
        {"next_action",
         "Short-circuit the workflow: run `sellbox doctor binary --format json` for diagnosis, then fix SELLBOX_BIN "
         "or reinstall the binary via the deployment layer. Do not retry the failed command."}}},
      {"default_fields", {"error.reason", "error.subreason", "error.message", "error.next_action"}},
      // Only a failure that may pass on a retry (a gateway time-out, a rate limit) carries them.
      {"retry_fields", {"error.retryable", "error.retry_policy", "error.retry_after_ms"}},
      {"verbose_fields", {"error.hint", "error.actions", "error.suggestions", "error.technical_detail"}},
      {"verbose_mode", "Set SELLBOX_AGENT_ERROR_DETAIL=verbose or rerun with --debug when deeper diagnostics are needed."},
  };
}

}  // namespace

// Each part is built by its own helper, and ordered_json prints members in the order they are
// assigned here.
nlohmann::ordered_json AgentHints(const ir::Product& product, const ir::Tool& tool) {
  Json checks = checksFor(product, tool);
  Json rules = Json::array();
  // The same entries are offered under both names. This copy has to be made before checks is moved
  // into the output, since afterwards there would be nothing left to iterate.
  for (const auto& check : checks) rules.push_back(Json{{"name", check["name"]}, {"description", check["description"]}});

  Json out = Json::object();
  out["preflight_checks"] = std::move(checks);
  out["preflight_rules"] = std::move(rules);
  out["success_criteria"] = {"Top-level command envelope success is true.", "Business payload does not contain errorDTO.",
                             "isSuccess/businessSuccess/ok/processResult are not false.",
                             "Negative status values are treated as business failures."};
  out["business_error_signals"] = {"errorDTO.errorCode or errorDTO.errorMsg",
                                   "data.errorDTO.errorCode or data.errorDTO.errorMsg",
                                   "isSuccess=false",
                                   "businessSuccess=false",
                                   "ok=false",
                                   "processResult=false",
                                   "status<0"};
  out["normalized_output"] = normalizedOutputHints(product, tool);
  out["error_contract"] = errorContract();
  return out;
}

}  // namespace sellbox::preflight
