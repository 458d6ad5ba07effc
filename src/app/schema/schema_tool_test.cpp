/*
 * Builds a two-tool catalog in memory, turns it into schema payloads and compares the JSON with
 * literal expectations, first in full and then in compact form. The payload tests put a surface
 * copy of the product through toolPayloadForResolved, or the whole catalog through ToolPayload,
 * which adds path lookup and the compatibility mode. The compact tests mostly feed hand-written
 * JSON to CompactSchemaPayload. The environment variable and the build version are state outside
 * the fixtures, so the test that changes them also puts them back.
 */
#include "app/schema/schema_tool.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/schema/schema_compact.hpp"
#include "cli/buildinfo.hpp"
#include "cli/shared/surface_names.hpp"
#include "strutil/scoped_env.hpp"

namespace sellbox::app {
namespace {

using S1Json = nlohmann::ordered_json;

// Leaves Enum and Default unset, which the payload shows as null rather than leaving the keys out:
// see /params/1/default for `limit`.
ir::Property s1Prop(std::string type, std::string description = "") {
  ir::Property p;
  p.Type = std::move(type);
  p.Description = std::move(description);
  return p;
}

// One product with a paged search tool (compatibility aliases, a nested
// required path, a workflow) and a bare tool without input schema.
ir::Catalog s1Catalog() {
  // The RPC and CLI names differ on purpose of the path check: "ulvo.order.search" is made of
  // product ID, group and CLIName, not RPCName.
  ir::Tool search;
  search.RPCName = "search_orders";
  search.CLIName = "search";
  search.Group = "order";
  search.Title = "Search orders";
  search.Description = "Finds orders";
  search.SupportsDryRun = false;
  search.PaginationType = "cursor";
  search.CursorParam = "nextCursor";  // not in the input schema
  ir::Schema input;
  input.Type = "object";
  input.Properties["keyword"] = s1Prop("string", "Search text");
  ir::Property status = s1Prop("string");
  status.Enum = {"open", "closed"};
  status.Default = S1Json("open");
  input.Properties["status"] = status;
  // Inserted last but expected at /params/1, between keyword and status, so the params do not
  // follow insertion order. A new property here can shift the indexes in the case table.
  input.Properties["limit"] = s1Prop("integer");
  // `keyword` has a property and becomes a required param. `filter.range` has none, so it is
  // expected under unresolved_required_paths, together with the single nested-path warning.
  input.Required = {"keyword", "filter.range"};
  search.InputSchema = input;
  ir::CompatibilityMetadata compat;
  compat.Version = 1;
  // Declared q before kw to tell two orders apart: the param lists the flags sorted as --kw, --q,
  // while /compatibility/parameter_aliases keeps q at index 0.
  compat.ParameterAliases = {{"q", "keyword", {}}, {"kw", "keyword", {}}};
  // Both entries use the alias "o" for status. The later one wins, so the expected map is {"o":
  // "opened"}.
  compat.EnumAliases = {{"status", "o", "open", {}}, {"status", "o", "opened", {}}};
  search.Compatibility = compat;
  search.Workflow.Phase = "discover";
  search.Workflow.Produces = {"order_id"};

  ir::Tool profile;
  profile.RPCName = "get_profile";
  profile.CLIName = "profile";
  profile.Group = "account";
  // A phase of spaces counts as no workflow, so the key must be absent from this tool's payload.
  profile.Workflow.Phase = "   ";

  ir::Product product;
  product.ID = "ulvo";
  // The outer spaces show that domainName is passed on verbatim while route_domain is trimmed to
  // "ulvo-domain".
  product.DomainName = " ulvo-domain ";
  product.CallType = "mcp";
  product.GroupDefs = {{"order", "Order tools"}, {"account", "  "}};
  // The order is relied on by index: 0 is the search tool and 1 the bare profile tool, in the case
  // table and in s1ResolvedPayload.
  product.Tools = {search, profile};
  ir::Catalog catalog;
  catalog.Products = {product};
  return catalog;
}

// Goes round ToolPayload, so the compatibility keys show up here without any environment or
// version setup. `tool` refers into the local `product`, which therefore has to be a named value
// that lives until the payload is built.
S1Json s1ResolvedPayload(std::size_t toolIndex) {
  const ir::Product product = cli::surfaceProductCopy(s1Catalog().Products[0]);
  const ir::Tool& tool = product.Tools[toolIndex];
  return toolPayloadForResolved(product, tool, cli::surfaceCommandPath(product, tool));
}

struct S1PointerCase {
  std::size_t tool;
  std::string pointer;
  S1Json want;  // discarded value: the key must be absent
};

TEST(SchemaToolPayloadTest, ResolvedToolPayloadValues) {
  // A discarded value cannot be confused with null, and the table needs both: nullptr means the
  // key is there and holds null (/params/1/default), `absent` means there is no such key
  // (/cursor_param).
  const S1Json absent = S1Json::value_t::discarded;
  const std::vector<S1PointerCase> cases = {
      {0, "/path", "ulvo.order.search"},
      {0, "/node_type", "command"},
      {0, "/source_kind", "dynamic"},
      {0, "/command", "sellbox ulvo order search"},
      {0, "/domainName", " ulvo-domain "},
      {0, "/route_domain", "ulvo-domain"},
      {0, "/group_description", "Order tools"},
      {0, "/supports_dry_run", false},
      {0, "/params/0/name", "keyword"},
      {0, "/params/0/required", true},
      {0, "/params/0/agent_flag", "--keyword"},
      {0, "/params/0/compatibility_aliases", S1Json::array({"--kw", "--q"})},
      {0, "/params/1/name", "limit"},
      {0, "/params/1/default", nullptr},
      {0, "/params/1/enum", nullptr},
      {0, "/params/2/default", "open"},
      {0, "/params/2/enum", S1Json::array({"open", "closed"})},
      {0, "/params/2/compatibility_enum_aliases", S1Json{{"o", "opened"}}},
      {0, "/params/3", absent},
      {0, "/unresolved_required_paths", S1Json::array({"filter.range"})},
      {0, "/input_schema_warnings", S1Json::array({std::string(kNestedRequiredWarning)})},
      {0, "/compatibility/version", 1},
      {0, "/compatibility/parameter_aliases/0/alias", "q"},
      {0, "/compatibility/legacy_paths", absent},
      {0, "/workflow", S1Json{{"phase", "discover"}, {"produces", S1Json::array({"order_id"})}}},
      {0, "/pagination_type", "cursor"},
      {0, "/cursor_param", absent},
      {0, "/limit_param", "limit"},
      {1, "/params", S1Json::array()},
      {1, "/inputSchema", nullptr},
      {1, "/supports_dry_run", nullptr},
      {1, "/group_description", ""},
      {1, "/cli_aliases", nullptr},
      {1, "/workflow", absent},
      {1, "/compatibility", absent},
      {1, "/unresolved_required_paths", absent},
      {1, "/input_schema_warnings", absent},
  };
  const S1Json payloads[] = {s1ResolvedPayload(0), s1ResolvedPayload(1)};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tool) + c.pointer);
    const S1Json::json_pointer ptr(c.pointer);
    if (c.want.is_discarded()) {
      // For an array index this means past the end: /params/3 being absent proves that the tool
      // has exactly three params.
      EXPECT_FALSE(payloads[c.tool].contains(ptr));
    } else {
      // Has to stop the test, because at() throws for a pointer that does not resolve.
      ASSERT_TRUE(payloads[c.tool].contains(ptr));
      EXPECT_EQ(payloads[c.tool].at(ptr), c.want);
    }
  }
  // Checks presence only, and on the bare tool: these keys must be there even when a tool has no
  // input schema to draw on.
  for (const char* key : {"examples", "machine_example", "jq_example", "automation_hints", "agent_hints",
                          "local_flags", "output", "exit_codes", "outputSchema", "aliases", "mutating"}) {
    EXPECT_TRUE(payloads[1].contains(key)) << key;
  }
}

// What the payload says of a write: a dispatching tool is no write by
// itself, names its writing operations and takes --yes for them; a tool
// declared not idempotent is a write whatever its name.
TEST(SchemaToolPayloadTest, WritesAreNamedByTheOneRule) {
  // Takes the tool by value, so a caller can change its own copy and call again, as the `declared`
  // part does with Idempotent.
  const auto payloadOf = [](ir::Tool tool) {
    ir::Product product;
    product.ID = "ulvo";
    product.Tools = {std::move(tool)};
    product = cli::surfaceProductCopy(product);
    return toolPayloadForResolved(product, product.Tools[0], cli::surfaceCommandPath(product, product.Tools[0]));
  };
  // Entries must be objects, since value() throws on anything else. An entry without the key
  // yields "" and so does not match the non-empty values asked for here.
  const auto has = [](const S1Json& list, std::string_view key, std::string_view value) {
    for (const S1Json& entry : list) {
      if (entry.value(std::string(key), std::string()) == value) return true;
    }
    return false;
  };
  // Only names are set, with no schema, so the two writing operations expected below have to be
  // found from the names alone.
  ir::Tool dispatch;
  dispatch.RPCName = "zel_logistics_util";
  dispatch.CLIName = "zel-logistics-util";
  dispatch.Group = "logistics";
  const S1Json d = payloadOf(dispatch);
  EXPECT_EQ(d["mutating"], false);
  EXPECT_EQ(d["requires_yes"], false);
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(d["mutating_operations"], (S1Json{{"apiName", {"logistics_start", "logistics_cancel"}}}));
  EXPECT_TRUE(has(d["local_flags"], "name", "yes"));
  EXPECT_TRUE(has(d["exit_codes"], "reason", "confirmation_required"));

  ir::Tool declared;
  declared.RPCName = "query_x";
  declared.CLIName = "list";
  // Both names read like a query, yet the explicit false outweighs them: the whole tool is a
  // write, needs --yes and lists no single operations.
  declared.Idempotent = false;
  const S1Json w = payloadOf(declared);
  EXPECT_EQ(w["mutating"], true);
  EXPECT_EQ(w["requires_yes"], true);
  EXPECT_FALSE(w.contains("mutating_operations"));

  // Unset is not the same as false. With no declaration the same names make the tool a read, and
  // the --yes flag and its exit reason disappear.
  declared.Idempotent.reset();
  const S1Json r = payloadOf(declared);
  EXPECT_EQ(r["mutating"], false);
  EXPECT_FALSE(has(r["local_flags"], "name", "yes"));
  EXPECT_FALSE(has(r["exit_codes"], "reason", "confirmation_required"));
}

TEST(SchemaToolPayloadTest, CatalogEntryPointResolvesAndPassesErrors) {
  const ir::Catalog catalog = s1Catalog();
  {
    strutil::ScopedEnv mode("SELLBOX_COMPAT_MODE", nullptr);  // unset means safe
    // Compatibility windows are only active for a valid program version.
    const std::string oldVersion = cli::BuildVersion();
    const std::string oldCommit = cli::BuildCommit();
    cli::SetBuildInfo("1.2.3", oldCommit);
    ir::Catalog seeded = catalog;
    seeded.CatalogSource = "seed";  // declared aliases are honoured for seed catalogs
    auto payload = ToolPayload(seeded, "ulvo.order.search");
    // Restored before the first ASSERT, because a failed ASSERT returns from the test at once and
    // would leave version 1.2.3 set for the tests that follow.
    cli::SetBuildInfo(oldVersion, oldCommit);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->at("params").at(0).value("compatibility_aliases", S1Json()), S1Json::array({"--kw", "--q"}));
    EXPECT_EQ(payload->value("compatibility", S1Json()).value("version", 0), 1);
  }
  // Set after the block above, whose own guard has by then ended. This one holds to the end of the
  // test, so the failing paths are also resolved with the mode off.
  strutil::ScopedEnv mode("SELLBOX_COMPAT_MODE", "off");
  auto payload = ToolPayload(catalog, "ulvo.order.search");
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ((*payload)["path"], "ulvo.order.search");
  EXPECT_FALSE(payload->contains("compatibility"));
  for (const auto& param : (*payload)["params"]) {
    EXPECT_FALSE(param.contains("compatibility_aliases"));
    EXPECT_FALSE(param.contains("compatibility_enum_aliases"));
  }
  // Compared with a freshly built catalog, which would reveal aliases being stripped from the
  // argument itself instead of from a copy.
  EXPECT_EQ(catalog, s1Catalog());  // the caller's catalog is left alone

  // A blank path is refused for its form, a well-formed path for an unknown tool by the lookup.
  // Only part of the text is compared, so the error may say more.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"  ", "schema path must be command.path, e.g. contact.user.search"},
      {"ulvo.order.nope", "tool not found for command.path \"ulvo.order.nope\""},
  };
  for (const auto& [path, message] : failures) {
    auto failed = ToolPayload(catalog, path);
    // Must stop here on success, since error() may not be called on an expected that holds a
    // value.
    ASSERT_FALSE(failed.has_value()) << path;
    EXPECT_NE(failed.error().Text().find(message), std::string::npos) << failed.error().Text();
  }
}

TEST(SchemaToolPayloadTest, WorkflowAndProtocolHelpers) {
  // A copy, not a reference: the catalog it comes from is a temporary that is gone after this
  // statement.
  ir::Tool tool = s1Catalog().Products[0].Tools[0];
  EXPECT_EQ(executableProtocolParam(" limit ", tool), "limit");
  EXPECT_EQ(executableProtocolParam("nextCursor", tool), "");
  EXPECT_EQ(executableProtocolParam("", tool), "");

  ir::WorkflowMetadata blank;
  blank.Phase = " \t";
  EXPECT_TRUE(isEmptyWorkflow(blank));
  EXPECT_FALSE(workflowPayload(blank).has_value());
  ir::WorkflowMetadata keeps;
  // Blankness decides only whether a text is dropped. The retry strategy of two spaces goes, while
  // " order " stays with its spaces untrimmed.
  keeps.Resource = " order ";
  keeps.RetryStrategy = "  ";
  keeps.NextActions = {"ulvo.order.get"};
  auto payload = workflowPayload(keeps);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload, (S1Json{{"resource", " order "}, {"next_actions", S1Json::array({"ulvo.order.get"})}}));
}

// Comparing ordered_json values takes key order into account, so `want` must list its keys in the
// order they are emitted. The product case puts children before recursive although its input has
// them the other way round.
struct S1CompactCase {
  std::string name;
  S1Json full;
  S1Json want;
};

TEST(CompactSchemaPayloadTest, CompactsByNodeKind) {
  // The capital S is deliberate input: a static command must come back whole in this spelling too.
  const S1Json staticCommand = {{"node_type", "command"}, {"source_kind", "Static"}, {"command", "sellbox x"}};
  const S1Json unknown = {{"node_type", "other"}, {"path", "a"}};
  const S1Json emptyGroup = {{"node_type", "group"}, {"child_count", 0}};
  // In the group case the blank command is replaced by one made from the path: "ulvo.product"
  // gives "sellbox ulvo product". False flags and empty texts are dropped from its entries, and so
  // are the string entry and the object with neither name nor path. An input that would leave
  // nothing, such as a group with only child_count, is returned unchanged.
  const std::vector<S1CompactCase> cases = {
      {"null", nullptr, nullptr},
      {"static command unchanged", staticCommand, staticCommand},
      {"unknown node unchanged", unknown, unknown},
      {"node without compact keys unchanged", emptyGroup, emptyGroup},
      {"group from path",
       {{"node_type", "group"},
        {"source_kind", "static"},
        {"command", " "},
        {"path", "ulvo.product"},
        {"commands", S1Json::array({S1Json{{"name", "a"}, {"path", "ulvo.product.a"}, {"mutating", true},
                                       {"paginated", false}, {"cursor_param", ""}, {"limit_param", "limit"}},
                                  "not an object", S1Json{{"sensitive", true}}})}},
       {{"command", "sellbox ulvo product"},
        {"commands", S1Json::array({S1Json{{"name", "a"}, {"command", "sellbox ulvo product a"}, {"mutating", true},
                                       {"limit_param", "limit"}}})}}},
      {"product children",
       {{"node_type", "product"},
        {"path", "ulvo"},
        {"recursive", true},
        {"total_commands", 3},
        {"children", S1Json::array({S1Json{{"name", "order"}, {"summary", "Orders"}, {"path", "ulvo.order"},
                                       {"child_count", 2}}})}},
       {{"command", "sellbox ulvo"},
        {"children", S1Json::array({S1Json{{"name", "order"}, {"summary", "Orders"},
                                       {"command", "sellbox ulvo order"}}})},
        {"recursive", true},
        {"total_commands", 3}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompactSchemaPayload(c.full), c.want) << c.name;
  }
}

TEST(CompactSchemaPayloadTest, CompactsToolPayloads) {
  // Mixes values to keep with values to drop: null defaults, an empty enum, a param with no known
  // key, and a recommended_jq list holding objects, a blank, a plain string and a number.
  const S1Json full = {
      {"node_type", "command"},
      {"source_kind", "dynamic"},
      {"path", "ulvo.order.search"},
      {"command", "sellbox ulvo order search"},
      {"description", "Finds orders"},
      {"params", S1Json::array({S1Json{{"name", "format"}, {"type", "string"}, {"default", nullptr}, {"enum", nullptr},
                                   {"params_file_only", true}},
                              S1Json{{"name", "all"}, {"type", "boolean"}, {"default", false},
                                   {"enum", S1Json::array()}, {"agent_flag", "--all"}},
                              S1Json{{"unknown", 1}}})},
      {"local_flags", S1Json::array({S1Json{{"name", "format"}}, S1Json{{"name", "jq"}}})},
      {"automation_hints", {{"input_mode", "flags_or_params_file"}}},
      {"agent_hints",
       {{"normalized_output",
         {{"fields", S1Json::array({"id"})},
          {"recommended_jq", S1Json::array({S1Json{{"jq", ".data"}}, S1Json{{"jq", " "}}, ".items", 3})},
          {"workflow_state", {{"phase", "discover"}, {"resource", "order"}}},
          {"pagination", {{"mode", "cursor"}}}}}}},
      {"unresolved_required_paths", S1Json::array({"filter.range"})},
  };
  const S1Json compact = CompactSchemaPayload(full);
  EXPECT_EQ(compact.at("command"), "sellbox ulvo order search");
  // A default of false is a real value and stays, whereas a null default goes. The third param has
  // nothing to show and vanishes altogether.
  EXPECT_EQ(compact.at("params"),
            S1Json::array({S1Json{{"name", "format"}, {"params_file_only", true}, {"type", "string"}},
                         S1Json{{"name", "all"}, {"agent_flag", "--all"}, {"type", "boolean"}, {"default", false}}}));
  EXPECT_EQ(compact.at("returns"), S1Json::array({"id"}));
  // Both forms are accepted, {"jq": ".data"} and the bare string ".items". The blank and the
  // number 3 are skipped.
  EXPECT_EQ(compact.at("jq"), S1Json::array({".data", ".items"}));
  EXPECT_EQ(compact.at("workflow"), (S1Json{{"phase", "discover"}}));
  EXPECT_EQ(compact.at("pagination"), (S1Json{{"mode", "cursor"}}));
  EXPECT_EQ(compact.at("input").at("mode"), "flags_or_params_file");
  // Follows from params_file_only on `format`; `all` has a flag of its own and is not listed.
  EXPECT_EQ(compact.at("input").at("params_file_required_for"), S1Json::array({"format"}));
  EXPECT_EQ(compact.at("input").at("recommended_params_file_flag"), "--json-file");
  EXPECT_EQ(compact.at("unresolved_required_paths"), S1Json::array({"filter.range"}));
  EXPECT_FALSE(compact.contains("local_flags"));
  EXPECT_FALSE(compact.contains("path"));
  // A payload that went through JSON text compacts alike.
  EXPECT_EQ(CompactSchemaPayload(S1Json::parse(full.dump())), compact);

  // A real tool without input schema: empty params and no input contract.
  const S1Json bare = CompactSchemaPayload(s1ResolvedPayload(1));
  EXPECT_EQ(bare.at("params"), S1Json::array());
  EXPECT_FALSE(bare.contains("input"));
}

}  // namespace
}  // namespace sellbox::app
