/*
 * Drives the catalog compiler from JSON text to finished catalog: each test decodes a small
 * listing, compiles it and checks products, tools, names, schemas or statistics. Compile tests go
 * through ComposeWithStats, while two call BuildTool directly to look at a single descriptor, and
 * one covers the decoder and its round trip back to JSON. Expected values are spelled out as
 * literals, so a change to a naming table, override or filter shows up here as a changed path or
 * count. The tests share no state beyond the small helpers, which read a catalog and never alter
 * it.
 */
#include "mcp2cli/compose.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ir/command.hpp"
#include "mcp2cli/raw_tool_json.hpp"
#include "mcp2cli/mapping/schema.hpp"

namespace sellbox::mcp2cli {
namespace {

// A decode failure is recorded without ending the test, and an empty listing comes back so that
// the error result is never dereferenced as a value. Tests that index into products should
// therefore check sizes or use at(), or a malformed literal would turn into an out-of-range
// access.
std::vector<RawTool> listing(const char* text) {
  auto tools = DecodeRawTools(text);
  EXPECT_TRUE(tools.has_value()) << (tools ? "" : tools.error().Text());
  return tools ? *tools : std::vector<RawTool>{};
}

// Both pointers reach into the catalog that was searched, so that catalog must outlive them. They
// are set together or both stay null.
struct Found {
  const ir::Product* product = nullptr;
  const ir::Tool* tool = nullptr;
};

// Returns the first match in product order, then tool order, so it suits listings whose RPC names
// are distinct. The catalog must be a named object: pointers into a temporary would dangle as soon
// as the call's full expression ends.
Found findRPC(const ir::Catalog& catalog, std::string_view rpc) {
  for (const auto& p : catalog.Products) {
    for (const auto& t : p.Tools) {
      if (t.RPCName == rpc) return {&p, &t};
    }
  }
  // No match gives two null pointers, which is why callers assert on `tool` before they read
  // through it.
  return {};
}

// Names come out in the schema's own iteration order, not in the order the descriptor wrote them:
// pageNum, limit, zel_id in the input is expected back as limit, pageNum. A tool without an input
// schema gives an empty list, the same as a schema without properties.
std::vector<std::string> propertyNames(const ir::Tool& tool) {
  std::vector<std::string> out;
  if (tool.InputSchema) {
    for (const auto& [name, prop] : tool.InputSchema->Properties) out.push_back(name);
  }
  return out;
}

// One descriptor in, its command surface out.
TEST(ComposeWithStats, DescriptorsBecomeCommandSurface) {
  // `product` is checked against both the ID and the server key, and `flags` holds the properties
  // left after lifting and stripping. `sensitive` also decides the expected idempotence, which is
  // its exact opposite in these rows.
  struct Case {
    const char* name;
    const char* descriptor;
    std::string path;
    std::string product;
    std::vector<std::string> flags;
    std::string wrapper;
    bool sensitive;
    std::string pagination;  // "" or "cursor:<param>:<limit>" / "page:<param>:<limit>"
  };
  // The first two rows share one RPC name and differ in the service: "some-svc" leaves
  // query-trade-list-mcp in group other, while "tradelist" selects list-trade-list-mcp in group
  // trade. Later rows show that metadata is read from "meta" as well as "_meta", and that
  // aggregator_server "svc_b" stands in for an absent toolkit_service and yields the domain
  // veltrix__svc-b.
  std::vector<Case> cases = {
      {"veltrix keeps the kebab raw name",
       R"({"name":"queryTradeListMcp","_meta":{"toolkit":"veltrix","toolkit_service":"some-svc"}})",
       "ulvo.other.query-trade-list-mcp", "veltrix__some-svc", {}, "", false, ""},
      {"frozen name and group",
       R"({"name":"queryTradeListMcp","_meta":{"toolkit":"veltrix","toolkit_service":"tradelist"}})",
       "ulvo.trade.list-trade-list-mcp", "veltrix__tradelist", {}, "", false, ""},
      {"namespace picks the group",
       R"({"name":"get_x","meta":{"toolkit":"veltrix","toolkit_service":"svc-a","aggregator_namespace":"communication"}})",
       "ulvo.qk.get-x", "veltrix__svc-a", {}, "", false, ""},
      {"unknown namespace is its own group",
       R"({"name":"get_x","meta":{"toolkit":"veltrix","aggregator_server":"svc_b","aggregator_namespace":"recruitment-topic"}})",
       "ulvo.recruitment-topic.get-x", "veltrix__svc-b", {}, "", false, ""},
      {"jungle scout",
       R"({"name":"js_keywords_by_asin","_meta":{"toolkit":"jungle_scout","toolkit_service":"jungle-scout"}})",
       "tool.jungle-scout.keywords-by-asin", "jungle-scout__jungle-scout", {}, "", false, ""},
      {"wrapper lifted, identity stripped, cursor paging",
       R"({"name":"list_orders","_meta":{"toolkit":"veltrix","toolkit_service":"svc-c"},
           "inputSchema":{"type":"object","required":["request"],"properties":{"request":{"type":"object",
             "properties":{"tarvoId":{"type":"long"},"cursor":{"type":"str"},"pageSize":{"type":"int"}},
             "required":["tarvoId","cursor"]}}}})",
       "ulvo.other.list-orders", "veltrix__svc-c", {"cursor", "pageSize"}, "request", false,
       "cursor:cursor:pageSize"},
      {"page paging, write verb",
       R"({"name":"batch_update_prices","_meta":{"toolkit":"veltrix","toolkit_service":"svc-d"},
           "inputSchema":{"properties":{"pageNum":{},"limit":{},"zel_id":{}}}})",
       "ulvo.other.batch-update-prices", "veltrix__svc-d", {"limit", "pageNum"}, "", true, "page:pageNum:limit"},
      {"state change without a write verb",
       R"({"name":"save_reception_strategy","_meta":{"toolkit":"veltrix","toolkit_service":"svc-e"}})",
       "ulvo.other.save-reception-strategy", "veltrix__svc-e", {}, "", true, ""},
  };
  for (const auto& c : cases) {
    // The decoder takes a list or an object with "tools", so a lone descriptor has to be put in
    // brackets first.
    std::string text = std::string("[") + c.descriptor + "]";
    auto result = ComposeWithStats(listing(text.c_str()));
    // These two size checks are fatal because the references taken after them index element 0. A
    // descriptor that was dropped would otherwise lead to undefined behavior instead of a readable
    // failure.
    ASSERT_EQ(result.Catalog.Products.size(), 1u) << c.name;
    const auto& product = result.Catalog.Products[0];
    ASSERT_EQ(product.Tools.size(), 1u) << c.name;
    const auto& tool = product.Tools[0];
    EXPECT_EQ(ir::ToolPath(product, tool), c.path) << c.name;
    EXPECT_EQ(product.ID, c.product) << c.name;
    EXPECT_EQ(product.ServerKey, c.product) << c.name;
    EXPECT_EQ(product.CallType, "api") << c.name;
    EXPECT_EQ(propertyNames(tool), c.flags) << c.name;
    EXPECT_EQ(tool.FlattenedWrapper, c.wrapper) << c.name;
    EXPECT_EQ(tool.Sensitive, c.sensitive) << c.name;
    EXPECT_EQ(tool.Idempotent, !c.sensitive) << c.name;
    EXPECT_EQ(tool.IdempotentSource, "trusted_name_projection_v1") << c.name;
    EXPECT_EQ(tool.SupportsDryRun, true) << c.name;
    // Folds four paging fields into one string so that a row can state them together. Paging by
    // pageNum with size limit reads "page:pageNum:limit"; an unset or false Paginated leaves "",
    // so rows without paging also prove that none was detected.
    std::string pagination;
    if (tool.Paginated.value_or(false)) {
      pagination = tool.PaginationType + ":" + (tool.PaginationType == "cursor" ? tool.CursorParam : tool.PageParam) +
                   ":" + tool.LimitParam;
    }
    EXPECT_EQ(pagination, c.pagination) << c.name;
    EXPECT_EQ(tool.ActionVersion.size(), 12u) << c.name;
    // A tool's group must have a definition in its own product, whichever way the group was
    // chosen: by frozen name, by namespace or by default.
    EXPECT_TRUE(product.GroupDefs.contains(tool.Group)) << c.name;
    EXPECT_TRUE(result.Catalog.CatalogRevision.empty()) << "callers stamp the revision";
  }
}

// The outer list names the wrapper "request", which no longer exists once its members are lifted.
// The inner list ["tarvoId","cursor"] takes its place, and losing the identity field leaves
// ["cursor"].
TEST(ComposeWithStats, WrapperRequiredComesFromTheWrapperAfterStripping) {
  auto result = ComposeWithStats(listing(R"([{"name":"list_orders","_meta":{"toolkit":"veltrix","toolkit_service":"s"},
    "inputSchema":{"required":["request"],"properties":{"request":{"type":"object",
      "properties":{"tarvoId":{},"cursor":{"minLength":1}},"required":["tarvoId","cursor"]}}}}])"));
  const auto& tool = result.Catalog.Products.at(0).Tools.at(0);
  EXPECT_EQ(tool.InputSchema->Required, std::vector<std::string>{"cursor"});
  // Constraints on a member must survive the lift, not just its name.
  EXPECT_EQ(tool.InputSchema->Properties.at("cursor").MinLength, 1);
}

TEST(ComposeWithStats, DomainsGroupAndSortDeterministically) {
  // Eight descriptors cover both grouping and loss. ulvo_rfq and ulvo-rfq normalize to one domain,
  // and server "x" and service "x" to another, which gives two products with two tools each. The
  // other four are lost for four different reasons: no service, a foreign toolkit, a blocked name
  // and a deprecation marker in the description.
  auto tools = listing(R"([
    {"name":"z_tool","_meta":{"toolkit":"veltrix","toolkit_service":"ulvo_rfq"}},
    {"name":"a_tool","description":"  ","_meta":{"toolkit":"veltrix","toolkit_service":"ulvo-rfq"}},
    {"name":"get_y","_meta":{"toolkit":"veltrix","aggregator_server":"x","aggregator_server_name":"n1"}},
    {"name":"get_z","_meta":{"toolkit":"veltrix","toolkit_service":"x","aggregator_server_name":"n2"}},
    {"name":"orphan","_meta":{"toolkit":"veltrix"}},
    {"name":"other_kit","_meta":{"toolkit":"acme","toolkit_service":"s"}},
    {"name":"store_diagnose_brief","_meta":{"toolkit":"veltrix","toolkit_service":"s"}},
    {"name":"old","description":"已废弃","_meta":{"toolkit":"veltrix","toolkit_service":"s"}}
  ])");
  auto result = ComposeWithStats(tools);
  const auto& cat = result.Catalog;
  ASSERT_EQ(cat.Products.size(), 2u);
  EXPECT_EQ(cat.Products[0].ID, "veltrix__ulvo-rfq");
  EXPECT_EQ(cat.Products[1].ID, "veltrix__x");

  const auto& rfq = cat.Products[0];
  EXPECT_EQ(rfq.DisplayName, "ulvo_rfq") << "the first descriptor listed decides";
  EXPECT_EQ(rfq.Group, "other");
  EXPECT_EQ(rfq.ServiceName, "");
  ASSERT_EQ(rfq.Tools.size(), 2u);
  EXPECT_EQ(rfq.Tools[0].RPCName, "a_tool") << "tools sort by RPC name";
  EXPECT_EQ(rfq.Tools[0].Description, "a_tool") << "a blank description falls back to the name";
  EXPECT_EQ(rfq.Tools[0].Title, "A Tool");
  ASSERT_TRUE(rfq.Tools[0].InputSchema);
  EXPECT_EQ(rfq.Tools[0].InputSchema->Type, "object");
  EXPECT_TRUE(rfq.Tools[0].InputSchema->Properties.empty());
  ASSERT_TRUE(rfq.Tools[0].OutputSchema.has_value()) << "no upstream output schema still gives an object";
  EXPECT_EQ(rfq.Tools[0].OutputSchema->Type, "object");
  EXPECT_EQ(cat.Products[1].ServiceName, "") << "n1 and x disagree";

  // Both products sit under the same root command, so one description is expected, not one per
  // product.
  EXPECT_EQ(cat.CommandDescriptions.size(), 1u);
  EXPECT_EQ(cat.CommandDescriptions.at("ulvo"), "ULVO博易站商家工具");

  // The counts narrow stage by stage: 8 listed, 7 once acme is gone, 5 after the blocked and the
  // deprecated tool. The orphan passes those filters and is lost when it cannot be placed, so 4
  // tools are composed, and the four reasons below add up to the difference from 8.
  const auto& s = result.Stats;
  EXPECT_EQ(s.RawToolCount, 8);
  EXPECT_EQ(s.AfterToolkitAllowlist, 7);
  EXPECT_EQ(s.AfterDeprecatedFilter, 5);
  EXPECT_EQ(s.ComposedProductCount, 2);
  EXPECT_EQ(s.ComposedToolCount, 4);
  EXPECT_EQ(s.DroppedByReason, (std::map<std::string, std::int64_t>{{"blocked_tool", 1},
                                                                     {"deprecated", 1},
                                                                     {"missing_toolkit_service", 1},
                                                                     {"toolkit_not_allowed", 1}}));

  // The same listing always compiles to the same catalog.
  EXPECT_EQ(ComposeWithStats(tools).Catalog, cat);
  // An empty listing is valid input and must not leave a root description behind for commands that
  // do not exist.
  auto empty = ComposeWithStats({});
  EXPECT_TRUE(empty.Catalog.Products.empty());
  EXPECT_TRUE(empty.Catalog.CommandDescriptions.empty());
  EXPECT_EQ(empty.Stats.RawToolCount, 0);
  EXPECT_EQ(empty.Stats.ComposedToolCount, 0);
}

TEST(ComposeWithStats, ProductDescriptionFallsBackToTheFirstToolSummary) {
  // b_tool is listed first but a_tool sorts first, so the summary comes from a_tool: its leading
  // space is trimmed and the text is cut before the first full stop. a_tool carries no namespace,
  // so the group has to come from b_tool, and both tools still share one product.
  auto result = ComposeWithStats(listing(R"([
    {"name":"b_tool","description":"第二个工具。","_meta":{"toolkit":"veltrix","toolkit_service":"svc-q",
      "aggregator_namespace":"unlisted-space"}},
    {"name":"a_tool","description":" 查询招聘话题的工具。更多说明","_meta":{"toolkit":"veltrix","toolkit_service":"svc-q"}}
  ])"));
  const auto& p = result.Catalog.Products.at(0);
  EXPECT_EQ(p.Group, "unlisted-space") << "the first namespace met names the group";
  EXPECT_EQ(p.Description, "查询招聘话题的工具");
  EXPECT_EQ(p.GroupDefs.at("unlisted-space"), "查询招聘话题的工具");

  // Seventy characters with no sentence end exercise the length limit alone, so exactly 60 remain.
  std::vector<RawTool> longOne(1);
  longOne[0].Description = std::string(70, 'x');
  EXPECT_EQ(FirstToolSummary(longOne), std::string(60, 'x'));
  // The expected text runs past both dots and ends at the line break.
  longOne[0].Description = ".leading dot. then\nmore";
  EXPECT_EQ(FirstToolSummary(longOne), ".leading dot. then") << "a separator at the start does not cut";
  // The prefix alone does not trigger the rule; a toolkit other than Jungle Scout gives "" even
  // for a js_ name. In the next check both arguments are trimmed and one prefix is removed, so "
  // js_js_b " becomes js_b and then js-b.
  EXPECT_EQ(ExternalToolkitToolName("veltrix", "js_a"), "");
  EXPECT_EQ(ExternalToolkitToolName(" jungle_scout ", " js_js_b "), "js-b");
}

TEST(ComposeWithStats, NamesStayUniqueInEachBucket) {
  // The first three names all turn into query-x in kebab form. Two are exact duplicates within one
  // service, and they are expected to remain two tools with separate suffixes rather than be
  // merged. The last two test a name that is held back although no listed tool ends up using it.
  auto result = ComposeWithStats(listing(R"([
    {"name":"query_x","_meta":{"toolkit":"veltrix","toolkit_service":"svc-u"}},
    {"name":"query_x","_meta":{"toolkit":"veltrix","toolkit_service":"svc-u"}},
    {"name":"query-x","_meta":{"toolkit":"veltrix","toolkit_service":"svc-v"}},
    {"name":"list_conversation","_meta":{"toolkit":"veltrix","toolkit_service":"ulvo-im-server"}},
    {"name":"query_recent_conversation","_meta":{"toolkit":"veltrix","toolkit_service":"ulvo-im-server"}}
  ])"));
  // Paths are collected per product but must be unique across products, because two products can
  // share a command prefix.
  std::map<std::string, std::vector<std::string>> names;  // product -> CLI names
  for (const auto& p : result.Catalog.Products) {
    for (const auto& t : p.Tools) names[p.ID].push_back(ir::ToolPath(p, t));
  }
  // svc-u and svc-v share the bucket ulvo.other: the smaller RPC name wins.
  EXPECT_EQ(names["veltrix__svc-u"], (std::vector<std::string>{"ulvo.other.query-x-2", "ulvo.other.query-x-3"}));
  // '-' sorts before '_' in ASCII, so query-x is the smaller RPC name and takes the bare CLI name,
  // although it is listed last of the three.
  EXPECT_EQ(names["veltrix__svc-v"], std::vector<std::string>{"ulvo.other.query-x"});
  // "list-conversation" is reserved beside the visible recent-conversation tool.
  EXPECT_EQ(names["veltrix__ulvo-im-server"],
            (std::vector<std::string>{"ulvo.qk.list-conversation-2", "ulvo.qk.query-recent-conversation"}));
  ASSERT_TRUE(result.Catalog.Compatibility.has_value()) << "the stable surface declares the old path";
}

TEST(ComposeWithStats, OutputSchemasComeFromOverridesFirst) {
  // send_msg declares one output property upstream, so the three expected below can only come from
  // the override. get_thing has no override and keeps its upstream schema, with the type "str"
  // normalized to "string".
  auto result = ComposeWithStats(listing(R"([
    {"name":"send_msg","_meta":{"toolkit":"veltrix","toolkit_service":"ulvo-im-server"},
     "inputSchema":{"properties":{}},"outputSchema":{"type":"object","properties":{"x":{"type":"string"}}}},
    {"name":"get_thing","_meta":{"toolkit":"veltrix","toolkit_service":"ulvo-im-server"},
     "outputSchema":{"type":"object","properties":{"x":{"type":"str"}}}}
  ])"));
  auto send = findRPC(result.Catalog, "send_msg");
  ASSERT_TRUE(send.tool);
  EXPECT_EQ(send.tool->OutputSchema->Properties.size(), 3u);
  // The upstream input schema has no properties and requires nothing, so this required list, order
  // included, also comes from the override.
  EXPECT_EQ(send.tool->InputSchema->Required, (std::vector<std::string>{"receiverZelID", "content", "chatToken"}));
  EXPECT_TRUE(send.tool->Sensitive);
  auto get = findRPC(result.Catalog, "get_thing");
  ASSERT_TRUE(get.tool);
  EXPECT_EQ(get.tool->OutputSchema->Properties.at("x").Type, "string");
  EXPECT_EQ(get.product->Group, "qk");
}

TEST(BuildTool, NeverChangesTheDescriptor) {
  // One identity field and one ordinary field, with the identity field alone in `required`.
  // Stripping must therefore leave property "a" and an empty required list in the built tool,
  // while the source descriptor still compares equal to the copy taken beforehand.
  auto tools = listing(R"([{"name":"q","inputSchema":{"properties":{"tarvoId":{},"a":{}},"required":["tarvoId"]}}])");
  RawTool before = tools[0];
  auto tool = BuildTool(tools[0], "g", "q");
  EXPECT_EQ(*tools[0].InputSchema, *before.InputSchema);
  EXPECT_EQ(propertyNames(tool), std::vector<std::string>{"a"});
  EXPECT_TRUE(tool.InputSchema->Required.empty());
}

TEST(DecodeRawTools, AcceptsListsAndToolsObjectsAndRefusesWrongTypes) {
  EXPECT_EQ(DecodeRawTools(R"({"tools":[{"name":"a"}]})")->size(), 1u);
  // A null "tools" counts as an empty listing and not as an error. Wrong types inside a descriptor
  // refuse the whole text, as truncated JSON does.
  EXPECT_EQ(DecodeRawTools(R"({"tools":null})")->size(), 0u);
  EXPECT_FALSE(DecodeRawTools(R"([{"name":1}])").has_value());
  EXPECT_FALSE(DecodeRawTools(R"([{"name":"a","inputSchema":"x"}])").has_value());
  EXPECT_FALSE(DecodeRawTools("[").has_value());
  // Comparing the dumped text also pins the key order, the "_meta" spelling and the fact that an
  // empty input schema is written out as {} instead of being left out.
  auto round = DecodeRawTools(R"([{"name":"a","description":"d","inputSchema":{},"_meta":{"k":"v"}}])");
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(RawToolToJSON(round->at(0)).dump(), R"({"name":"a","description":"d","inputSchema":{},"_meta":{"k":"v"}})");
}

TEST(BuildTool, MarksToolsWhoseOverrideLeftNoParameterOfARequiringUpstream) {
  // The hint needs three things at once: an override for the tool, an upstream schema that
  // requires something, and no parameter left after the two are combined. Each row with `lost`
  // false breaks at least one of them.
  struct Case {
    const char* name;
    const char* input;
    bool lost;
  } cases[] = {
      // Two required top-level parameters: no wrapper to lift, and the override lists neither.
      {"send_msg", R"({"properties":{"site":{"type":"string"},"request":{"type":"object",
        "properties":{"content":{"type":"string"}}}},"required":["site","request"]})", true},
      // The site selector beside the wrapped request: the override keeps both.
      {"send_msg", R"({"properties":{"domainEnum":{"type":"string"},"sendRequest":{"type":"object",
        "properties":{"content":{"type":"string"}}}},"required":["domainEnum","sendRequest"]})", false},
      // The sole required wrapper is lifted and the override keeps its members.
      {"send_msg", R"({"properties":{"sendRequest":{"type":"object","properties":{"content":{"type":"string"}}}},
        "required":["sendRequest"]})", false},
      {"send_msg", R"({"properties":{}})", false},  // the whole override serves
      {"query_contact", R"({"properties":{"owner":{"type":"string"}}})", false},  // nothing was required
      {"other_tool", R"({"properties":{"a":{}},"required":["a"]})", false},  // no override
  };
  for (const Case& c : cases) {
    // Four rows use the name send_msg, so the input text is what identifies a failing row.
    SCOPED_TRACE(c.input);
    // The schema is spliced in unquoted because the decoder expects an object there and refuses a
    // string.
    const std::string text = std::string(R"([{"name":")") + c.name + R"(","inputSchema":)" + c.input + "}]";
    auto tools = listing(text.c_str());
    ir::Tool tool = BuildTool(tools[0], "g", "t");
    const bool marked = std::find(tool.ProtocolHints.begin(), tool.ProtocolHints.end(), kRequestParamsLostHint) !=
                        tool.ProtocolHints.end();
    EXPECT_EQ(marked, c.lost);
    // A marked tool must really expose no parameters; the unmarked rows make no claim about their
    // properties here.
    if (c.lost) {
      EXPECT_TRUE(tool.InputSchema->Properties.empty());
    }
  }
}

}  // namespace
}  // namespace sellbox::mcp2cli
