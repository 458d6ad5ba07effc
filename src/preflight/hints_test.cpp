/*
 * Checks the hints by building small tools in memory and reading single members of the JSON that
 * AgentHints returns. Each tool sets only the fields its case depends on, so whatever else appears
 * comes from the defaults. The selectors and field paths vary with SELLBOX_AGENT_MODE, so the
 * tests that compare them in full pin the variable for their scope. Expected lists are compared in
 * order, which makes the order of entries part of what is tested.
 */
#include "preflight/hints.hpp"

#include "ir/model.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "strutil/scoped_env.hpp"

namespace sellbox::preflight {
namespace {

using Json = nlohmann::ordered_json;

// Serves for input and output schemas alike. Only the type of each property is set, and the order
// of the pairs is lost, because properties are kept sorted by name.
ir::Schema schemaOf(std::vector<std::pair<std::string, std::string>> props) {
  ir::Schema s;
  for (auto& [name, type] : props) s.Properties[name].Type = type;
  return s;
}

// Keeps the order of the entries, so comparing the result also checks their sequence.
std::vector<std::string> names(const Json& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c["name"]);
  return out;
}

ir::Product product(std::string id) {
  ir::Product p;
  p.ID = std::move(id);
  return p;
}

TEST(AgentHints, BareToolGetsOnlyTheFixedParts) {
  // Envelope mode is pinned, because the paths expected below would be shorter in a lifted answer.
  strutil::ScopedEnv mode("SELLBOX_AGENT_MODE", "0");
  ir::Tool tool;
  tool.CLIName = "get-shop";
  const Json hints = AgentHints(product("veltrix__shop"), tool);
  EXPECT_EQ(names(hints["preflight_checks"]), (std::vector<std::string>{"schema_required", "json_input_sources"}));
  // Both members carry the same entries, so the second needs no list of its own.
  EXPECT_EQ(hints["preflight_rules"], hints["preflight_checks"]);
  const Json& out = hints["normalized_output"];
  // No normalized fields for a tool outside the product agent's steps.
  ASSERT_EQ(out["recommended_jq"].size(), 1u);
  // With neither an output schema nor a pagination flag there is nothing to choose from, and the
  // selector falls back to the whole of data.
  EXPECT_EQ(out["recommended_jq"][0]["jq"], ".data");
  EXPECT_EQ(out["common_field_paths"], Json::array({"success", "data", "meta.path", "meta.command"}));
  EXPECT_FALSE(out.contains("pagination"));
  EXPECT_FALSE(out.contains("workflow_state"));
  EXPECT_FALSE(out.contains("fields"));
  EXPECT_EQ(hints["error_contract"]["exit_code"], 30);
  EXPECT_EQ(hints["error_contract"]["binary_unavailable"]["reasons"],
            Json::array({"provider_binary_missing", "binary_corrupt"}));
  EXPECT_EQ(hints["business_error_signals"].size(), 7u);
}

TEST(AgentHints, PrimarySelector) {
  // The selector addresses the answer as printed: the full envelope, or in
  // agent mode the lifted payload unless it declares an envelope key.
  struct Case {
    std::vector<std::pair<std::string, std::string>> props;
    // The expected selector with agent mode off, then with it on. They are equal only where a
    // declared success string keeps the envelope.
    std::string want, agent;
  } cases[] = {
      {{{"total", "number"}, {"result", "array"}}, ".data.result[]", ".result[]"},
      {{{"list", "object"}, {"rows", "array"}}, ".data.list", ".list"},
      {{{"items", "array"}, {"data", "object"}}, ".data.items[]", ".items[]"},
      {{{"data", "object"}}, ".data.data", ".data"},
      {{{"nextCursor", "array"}, {"total", "number"}}, ".data.total", ".total"},
      {{{"next_cursor", "string"}}, ".data", "."},
      {{{"success", "string"}, {"list", "array"}}, ".data.list[]", ".data.list[]"},
  };
  for (const char* mode : {"0", "1"}) {
    strutil::ScopedEnv env("SELLBOX_AGENT_MODE", mode);
    for (const auto& c : cases) {
      ir::Tool tool;
      tool.OutputSchema = schemaOf(c.props);
      // The primary selector is the first entry because these tools match no step. For next_cursor
      // alone, the cursor is skipped, .data remains, and lifting turns it into a dot.
      EXPECT_EQ(AgentHints(product("p"), tool)["normalized_output"]["recommended_jq"][0]["jq"],
                *mode == '1' ? c.agent : c.want);
    }
    // Without a schema the answer would count as lifted in agent mode, yet a bare list under data
    // keeps its selector, so both modes expect the same text.
    ir::Tool paged;
    paged.Paginated = true;
    EXPECT_EQ(AgentHints(product("p"), paged)["normalized_output"]["recommended_jq"][0]["jq"], ".data[]");
  }
}

// One tool is changed step by step, so each part builds on the previous one: a cursor, then a page
// parameter, then the flag that switches the hints off.
TEST(AgentHints, Pagination) {
  strutil::ScopedEnv mode("SELLBOX_AGENT_MODE", "1");
  ir::Product shop = product("veltrix__shop");
  ir::Tool tool;
  tool.CLIName = "list-orders";
  // The declared nextCursor alone makes the tool count as paginated, as the flag is not set yet.
  // The boolean success does not prevent lifting.
  tool.OutputSchema = schemaOf({{"nextCursor", "string"}, {"success", "boolean"}});
  tool.InputSchema = schemaOf({{"cursor", "string"}, {"pageSize", "integer"}});
  const Json out = AgentHints(shop, tool)["normalized_output"];
  const Json& p = out["pagination"];
  EXPECT_EQ(p["mode"], "cursor_limit");
  EXPECT_EQ(p["cursor_param"], "cursor");
  EXPECT_EQ(p["limit_param"], "pageSize");
  EXPECT_EQ(p["next_cursor_field"], "meta.next_cursor");
  EXPECT_TRUE(p["next_command"].get<std::string>().ends_with(" --cursor <meta.next_cursor> --format json"))
      << p["next_command"];
  // Lifted in agent mode: the payload's own keys beside success.
  EXPECT_EQ(out["common_field_paths"], Json::array({"success", "nextCursor"}));

  // The spaces check that the name is trimmed. The new input schema no longer declares cursor or
  // pageSize, so neither is found and the mode is page_only.
  tool.PageParam = " pageNo ";
  tool.InputSchema = schemaOf({{"pageNo", "integer"}});
  const Json paged = AgentHints(shop, tool)["normalized_output"]["pagination"];
  EXPECT_EQ(paged["mode"], "page_only");
  EXPECT_TRUE(paged["next_command"].get<std::string>().ends_with(" --page-no <next_page> --format json"));

  // The output schema still declares nextCursor, which shows that the explicit flag overrides it.
  tool.Paginated = false;
  EXPECT_FALSE(AgentHints(shop, tool)["normalized_output"].contains("pagination"));
}

TEST(AgentHints, ConditionalPreflightEntries) {
  ir::Tool trade;
  trade.RPCName = "queryTradeListMcp";
  // publishType is declared but yields no entry for this product; the same tool under the product
  // agent further down gets one.
  trade.InputSchema = schemaOf({{"urlList", "string"}, {"taskId", "integer"}, {"publishType", "string"}});
  const Json hints = AgentHints(product("veltrix__trade"), trade);
  EXPECT_EQ(names(hints["preflight_checks"]), (std::vector<std::string>{"schema_required", "json_input_sources",
                                                                         "url_list", "positive_task_id",
                                                                         "trade_list_pagination"}));
  // Index 4 is the trade list entry, following the two fixed ones and those for urlList and
  // taskId.
  EXPECT_NE(hints["preflight_checks"][4]["description"].get<std::string>().find("between 1 and 50"),
            std::string::npos);

  const Json agent = AgentHints(product("ulvo-product-agent"), trade);
  EXPECT_EQ(names(agent["preflight_checks"]).back(), "ulvo_product_publish_flow");
  EXPECT_EQ(names(agent["preflight_checks"]).end()[-2], "publish_type_enum");
}

// No mode is pinned here, because the asserted values lie under meta or in the workflow state,
// which lifting leaves alone.
TEST(AgentHints, ProductAgentStepOverridesWorkflow) {
  ir::Tool tool;
  // The underscores are deliberate: the name matches a step only after they become hyphens.
  tool.CLIName = "list_task_list";
  tool.Workflow.Phase = "custom";
  tool.Workflow.Resource = "mine";
  const Json out = AgentHints(product("ulvo-product-agent"), tool)["normalized_output"];
  // The normalized fields, the primary result and the two selectors of the polling step; the
  // step's own therefore start at index 2.
  ASSERT_EQ(out["recommended_jq"].size(), 4u);
  EXPECT_EQ(out["recommended_jq"][2]["jq"], ".meta.agent_friendly.summary");
  EXPECT_EQ(out["fields"].back(), "meta.agent_friendly.next_actions");
  EXPECT_EQ(out["workflow_state"],
            (Json{{"resource", "ulvo_product_publish"},
                  {"phase", "poll_generation"},
                  {"requires", {"task_id"}},
                  {"produces", {"products", "failures", "summary"}}}));

  // Another product keeps the tool's own workflow metadata, trimmed.
  tool.Workflow.Phase = " custom ";
  tool.Workflow.NextActions = {"wait"};
  const Json own = AgentHints(product("veltrix__tasks"), tool)["normalized_output"];
  // Requires, produces and the retry strategy were never set, so those members are absent.
  EXPECT_EQ(own["workflow_state"], (Json{{"resource", "mine"}, {"phase", "custom"}, {"next_actions", {"wait"}}}));
  EXPECT_FALSE(own.contains("fields"));
}

}  // namespace
}  // namespace sellbox::preflight
