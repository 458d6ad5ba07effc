// Pins the discovery wire formats: registry list and detail replies, normalised servers, the stored server
// configurations' golden bytes and faults, and how a tool is built from detail and overlay.
// Replies are built as JSON from small helpers (envelope, serverWith) and decoded through the real readers.
#include "discovery/wire.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ir/codec.hpp"

namespace sellbox::discovery {
namespace {

using Json = nlohmann::ordered_json;

Json envelope(const std::string& domain, const std::string& command = "order") {
  return {{"server",
           {{"domainName", " " + domain + " "},
            {"callType", "MCP"},
            {"callUrl", "https://mcp.example/" + domain},
            {"detailUrl", "https://registry.example/detail/" + domain}}},
          {"cli", {{"command", command}, {"description", " Orders "}}}};
}

RegistryListResponse decodeList(const Json& reply) {
  auto decoded = DecodeRegistryList(reply.dump());
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().Text());
  return decoded.value_or(RegistryListResponse{});
}

TEST(RegistryList, ResultServesOnlyWhenDataListsNoServers) {
  Json onlyResult = {{"success", true}, {"result", {{"version", "7"}, {"servers", {envelope("b")}}}}};
  auto servers = NormalizeRegistryServers(decodeList(onlyResult)).Servers;
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].Key, "b");

  Json both = {{"success", true},
               {"data", {{"servers", {envelope("a")}}}},
               {"result", {{"servers", {envelope("b")}}}}};
  servers = NormalizeRegistryServers(decodeList(both)).Servers;
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].Key, "a");
}

TEST(RegistryList, MalformedRepliesFail) {
  for (const char* text : {"{", "[]", R"({"success":"yes"})", R"({"data":{"servers":{}}})",
                           R"({"data":{"servers":[{"cli":{"tools":{"t":{"aliases":[1]}}}}]}})"}) {
    EXPECT_FALSE(DecodeRegistryList(text).has_value()) << text;
  }
}

TEST(Normalize, TrimsLowersAndDropsIncompleteOrUnsafeServers) {
  Json missingCommand = envelope("c");
  missingCommand["cli"].erase("command");
  Json blankDetail = envelope("d");
  blankDetail["server"]["detailUrl"] = "  ";
  Json reply = {{"success", true},
                {"data",
                 {{"servers",
                   {envelope("ulvo-order"), missingCommand, blankDetail, envelope("../escape"), envelope("a/b"),
                    envelope(".."), envelope("ok_2.x")}}}}};
  auto normalized = NormalizeRegistryServers(decodeList(reply));
  ASSERT_EQ(normalized.Servers.size(), 2u);
  const ServerConfig& s = normalized.Servers[0];
  EXPECT_EQ(s.Key, "ulvo-order");
  EXPECT_EQ(s.DomainName, "ulvo-order");
  EXPECT_EQ(s.CallType, "mcp");
  EXPECT_EQ(s.Name, "order");
  EXPECT_EQ(s.Command, "order");
  EXPECT_EQ(s.Description, "Orders");
  EXPECT_EQ(s.Endpoint, "https://mcp.example/ulvo-order");
  EXPECT_EQ(s.Locator, (DetailLocator{"ulvo-order", "https://registry.example/detail/ulvo-order"}));
  EXPECT_EQ(normalized.Servers[1].Key, "ok_2.x");
  // Incomplete servers vanish silently; unsafe keys each leave a warning.
  ASSERT_EQ(normalized.Warnings.size(), 3u);
  EXPECT_NE(normalized.Warnings[0].find("../escape"), std::string::npos);
}

TEST(Normalize, OverlayGroupsAndToolNames) {
  Json env = envelope("x");
  env["cli"]["groups"] = {{"kept", {{"description", "Own"}}}, {"blank", {{"description", " "}}}};
  env["cli"]["tools"] = {
      {"t1", {{"cliName", "one"}, {"group", " kept "}, {"groupDescription", "ignored"}}},
      {"t2", {{"name", "named"}, {"group", "blank"}, {"groupDescription", " Filled "}}},
      {"t3", {{"group", "fresh"}, {"groupDescription", "New"}}},
  };
  Json reply = {{"success", false}, {"data", {{"servers", {env}}}}};
  auto servers = NormalizeRegistryServers(decodeList(reply)).Servers;
  ASSERT_EQ(servers.size(), 1u);
  const CLIOverlay& o = servers[0].CLI;
  EXPECT_EQ(o.Groups.at("kept").Description, "Own");
  EXPECT_EQ(o.Groups.at("blank").Description, "Filled");
  EXPECT_EQ(o.Groups.at("fresh").Description, "New");
  EXPECT_EQ(o.Tools.at("t1").Name, "t1");
  EXPECT_EQ(o.Tools.at("t2").Name, "named");
  EXPECT_EQ(o.Tools.at("t1").Group, " kept ");  // tools' own fields stay as sent

  EXPECT_FALSE(EffectiveToolMap(CLIOverlay{}).has_value());
}

TEST(ServerConfigs, RoundTripDropsOverlayTools) {
  Json env = envelope("x");
  env["cli"]["tools"] = {{"t", {{"cliName", "tee"}}}};
  env["cli"]["aliases"] = {"ex"};
  env["cli"]["compatibility"] = {{"version", 1}};
  auto servers = NormalizeRegistryServers(decodeList({{"data", {{"servers", {env}}}}})).Servers;
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_FALSE(servers[0].CLI.Tools.empty());

  std::string stored = EncodeServerConfigs(servers);
  EXPECT_EQ(stored.find("\"tools\""), std::string::npos);
  auto back = DecodeServerConfigs(stored);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ASSERT_EQ(back->size(), 1u);
  ServerConfig expected = servers[0];
  expected.CLI.Tools.clear();
  EXPECT_EQ((*back)[0], expected);
  EXPECT_FALSE(DecodeServerConfigs(R"([{"key":1}])").has_value());
}

// The stored server configurations' exact bytes and the exact faults their
// reader names: the registry snapshot on disk is read back by later builds.
TEST(ServerConfigs, GoldenBytesAndFaults) {
  ServerConfig full;
  full.Key = "orders";
  full.DomainName = "orders.example";
  full.CallType = "mcp";
  full.Name = "Orders";
  full.Description = "All orders";
  full.Endpoint = "https://example.test/orders";
  full.Command = "orders";
  full.CLI.ID = "o";
  full.CLI.Command = "orders";
  full.CLI.Parent = "shop";
  full.CLI.Description = "order tools";
  full.CLI.Prefixes = {"ord_"};
  full.CLI.Aliases = {"ord"};
  full.CLI.Group = "sales";
  full.CLI.Skip = true;
  full.CLI.Hidden = true;
  full.CLI.Groups = {{"g", {"a group"}}};
  full.CLI.Compatibility = ir::CompatibilityMetadata{1, {}, {}, {}};
  full.Locator = {"orders.example", "https://example.test/detail"};
  full.Status = "ok";
  ServerConfig bare;
  bare.Key = "k";
  EXPECT_EQ(EncodeServerConfigs({full, bare}), "[{\"key\":\"orders\",\"domain_name\":\"orders.example\",\"call_type\":\"mcp\",\"name\":\"Orders\",\"description\":\"All orders\",\"endpoint\":\"https://example.test/orders\",\"command\":\"orders\",\"cli\":{\"id\":\"o\",\"command\":\"orders\",\"parent\":\"shop\",\"description\":\"order tools\",\"prefixes\":[\"ord_\"],\"aliases\":[\"ord\"],\"group\":\"sales\",\"skip\":true,\"hidden\":true,\"groups\":{\"g\":{\"description\":\"a group\"}},\"compatibility\":{\"version\":1}},\"detail_locator\":{\"domain_name\":\"orders.example\",\"detail_url\":\"https://example.test/detail\"},\"status\":\"ok\"},{\"key\":\"k\",\"name\":\"\",\"endpoint\":\"\",\"command\":\"\",\"cli\":{\"command\":\"\",\"description\":\"\"},\"detail_locator\":{\"domain_name\":\"\",\"detail_url\":\"\"}}]");
  auto back = DecodeServerConfigs(EncodeServerConfigs({full, bare}));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, (std::vector<ServerConfig>{full, bare}));
  auto lenient = DecodeServerConfigs(R"([{"key":"k","zz":1,"name":null,"cli":null,"detail_locator":null}])");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().Text();
  EXPECT_EQ((*lenient)[0].Key, "k");
  EXPECT_EQ(DecodeServerConfigs("null")->size(), 0u);

  const std::pair<const char*, const char*> cases[] = {
      {"{}", "json: server configurations: want array"},
      {"[1]", "json: server configurations: want array of objects"},
      {"[[]]", "json: server configurations: want array of objects"},
      {R"([{"key":1}])", "json: key: want string"},
      {R"([{"status":1,"name":2}])", "json: name: want string"},
      {R"([{"cli":1,"status":1}])", "json: status: want string"},
      {R"([{"detail_locator":1,"cli":1}])", "json: cli: want object"},
      {R"([{"detail_locator":1}])", "json: detail_locator: want object"},
      {R"([{"detail_locator":{"detail_url":5}}])", "json: detail_url: want string"},
      {R"([{"cli":{"command":5}}])", "json: command: want string"},
      {R"([{"cli":{"groups":[]}}])", "json: groups: want object"},
      {R"([{"cli":{"groups":{"g":1}}}])", "json: groups: want object of group definitions"},
      {R"([{"cli":{"compatibility":"x"}}])", "compatibility: ir: field \"compatibility\": expected an object"},
      {R"([{"key":"a"},{"endpoint":[]}])", "json: endpoint: want string"},
  };
  for (const auto& [text, want] : cases) {
    auto got = DecodeServerConfigs(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Text(), want) << text;
  }
}

TEST(DetailReply, ResultStandsInForEmptyData) {
  Json reply = {{"success", true},
                {"data", {{"domainName", " "}, {"name", "\t"}, {"tools", Json::array()}}},
                {"result", {{"tools", {{{"toolName", "from_result"}}}}}}};
  auto detail = DecodeDetail(reply.dump());
  ASSERT_TRUE(detail.has_value()) << detail.error().Text();
  ASSERT_EQ(detail->Data.Tools.size(), 1u);
  EXPECT_EQ(detail->Data.Tools[0].ToolName, "from_result");
  // The cached form decodes to the same tools.
  auto again = DecodeDetail(detail->Encoded);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->Data.Tools.size(), 1u);
  EXPECT_EQ(again->Data.Tools[0].ToolName, "from_result");

  Json withData = reply;
  withData["data"]["name"] = "Orders";
  detail = DecodeDetail(withData.dump());
  ASSERT_TRUE(detail.has_value());
  EXPECT_TRUE(detail->Data.Tools.empty());
}

template <class T>
T modelFrom(const Json& value) {
  T out;
  EXPECT_TRUE(ir::FromJSON(value, out).has_value()) << value.dump();
  return out;
}

// Every key the registry list and detail replies carry, read into the
// records the catalog build uses; and the exact faults a wrong reply gets.
TEST(Replies, GoldenReadsAndFaults) {
  const Json compat = {{"version", 2}};
  const Json artIn = {{"version", 1}, {"parameter", "file"}};
  const Json artOut = {{"version", 1}, {"artifact_type", "report"}};
  const Json selectors = {{"version", 1}};
  const Json async = {{"taskIdPath", "task.id"},       {"pollTool", "poll"},         {"pollIdParam", "id"},
                      {"statusPath", "state"},         {"successStates", {"done"}},  {"failureStates", {"bad"}},
                      {"defaultInterval", "2s"},       {"defaultTimeout", "1m"}};
  const Json extras = {{"supportsDryRun", true}, {"paginated", false},       {"paginationType", "page"},
                       {"pageParam", "p"},       {"cursorParam", "c"},       {"limitParam", "l"},
                       {"idempotent", true},     {"idempotencyKeyParam", "k"}, {"protocolHints", {"h1", "h2"}},
                       {"async", async},         {"compatibility", compat},  {"artifactInput", artIn},
                       {"artifactOutput", artOut}, {"selectors", selectors}};
  Json tool = {{"name", "t1"},        {"cliName", "tee"},         {"title", "Tee"},
               {"description", "d"},  {"isSensitive", true},      {"group", "g"},
               {"groupDescription", "gd"}, {"aliases", {"a1"}},  {"hidden", true},
               {"flags", {{"f", {{"alias", "fa"}, {"shorthand", "x"}}}, {"skipped", nullptr}}},
               {"zz_unknown", 1}};
  tool.update(extras);
  const Json cli = {{"id", "o"},           {"command", "orders"},   {"parent", "shop"},
                    {"description", "od"}, {"prefixes", {"p_"}},    {"aliases", {"ord"}},
                    {"group", "sales"},    {"skip", true},          {"hidden", true},
                    {"groups", {{"g", {{"description", "a group"}}}, {"nil", nullptr}}},
                    {"compatibility", compat}, {"tools", {{"t1", tool}, {"t2", nullptr}}}};
  const Json list = {{"success", true}, {"message", "ok"}, {"code", 7},
                     {"data", {{"version", "v9"},
                               {"servers", {{{"server", {{"domainName", "orders"}, {"callType", "mcp"},
                                                         {"callUrl", "https://c"}, {"detailUrl", "https://d"}}},
                                             {"cli", cli}}}}}}};
  auto decoded = DecodeRegistryList(list.dump());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_TRUE(decoded->Success);
  EXPECT_EQ(decoded->Message, "ok");
  EXPECT_EQ(decoded->Code, std::optional<std::int64_t>(7));
  EXPECT_EQ(decoded->Data.Version, "v9");
  ASSERT_EQ(decoded->Data.Servers.size(), 1u);
  const RegistryServer& server = decoded->Data.Servers[0].Server;
  EXPECT_EQ(std::vector<std::string>({server.DomainName, server.CallType, server.CallURL, server.DetailURL}),
            std::vector<std::string>({"orders", "mcp", "https://c", "https://d"}));

  const CLITool wantTool{
      .Name = "t1",
      .CLIName = "tee",
      .Title = "Tee",
      .Description = "d",
      .IsSensitive = true,
      .Group = "g",
      .GroupDescription = "gd",
      .Aliases = {"a1"},
      .Hidden = true,
      .SupportsDryRun = true,
      .Paginated = false,
      .PaginationType = "page",
      .PageParam = "p",
      .CursorParam = "c",
      .LimitParam = "l",
      .Idempotent = true,
      .IdempotencyKeyParam = "k",
      .ProtocolHints = {"h1", "h2"},
      .Flags = {{"f", {"fa", "x"}}},
      .Async = AsyncWire{"task.id", "poll", "id", "state", {"done"}, {"bad"}, "2s", "1m"},
      .Compatibility = modelFrom<ir::CompatibilityMetadata>(compat),
      .ArtifactInput = modelFrom<ir::ArtifactInputSpec>(artIn),
      .ArtifactOutput = modelFrom<ir::ArtifactOutputSpec>(artOut),
      .Selectors = modelFrom<ir::OutputSelectorMetadata>(selectors),
  };
  const CLIOverlay wantCLI{
      .ID = "o",
      .Command = "orders",
      .Parent = "shop",
      .Description = "od",
      .Prefixes = {"p_"},
      .Aliases = {"ord"},
      .Group = "sales",
      .Skip = true,
      .Hidden = true,
      .Groups = {{"g", {"a group"}}},
      .Compatibility = modelFrom<ir::CompatibilityMetadata>(compat),
      .Tools = {{"t1", wantTool}},
  };
  EXPECT_EQ(decoded->Data.Servers[0].CLI, wantCLI);

  Json detailTool = {{"toolName", "list_orders"}, {"toolTitle", "List"},   {"toolDesc", "Lists"},
                     {"isSensitive", true},        {"actionVersion", "v2"},
                     {"toolRequest", R"({"type":"object","properties":{"id":{"type":"string"}}})"},
                     {"toolResponse", R"({"type":"object"})"}, {"zz_unknown", [] { return Json::array(); }()}};
  detailTool.update(extras);
  const Json detail = {{"success", true}, {"message", "m"},  {"code", 0},         {"category", "c"},
                       {"retryable", false}, {"traceId", "tr"},
                       {"data", {{"domainName", "orders"}, {"name", "Orders"}, {"description", "all"},
                                 {"tools", {detailTool}}}}};
  auto got = DecodeDetail(detail.dump());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(std::vector<std::string>({got->Message, got->Category, got->TraceID, got->Data.DomainName,
                                      got->Data.Name, got->Data.Description}),
            std::vector<std::string>({"m", "c", "tr", "orders", "Orders", "all"}));
  EXPECT_EQ(got->Code, std::optional<std::int64_t>(0));
  EXPECT_EQ(got->Retryable, std::optional<bool>(false));
  EXPECT_EQ(got->Encoded, detail.dump());
  auto built = BuildToolsFromDetail(*got, ServerConfig{});
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(ir::ToJSON(built[0]).dump(), 
            R"({"rpc_name":"list_orders","cli_name":"list_orders","title":"List","description":"Lists","sensitive":true,"supports_dry_run":true,"action_version":"v2","input_schema":{"type":"object","properties":{"id":{"type":"string"}}},"output_schema":{"type":"object"},"compatibility":{"version":2},"artifact_input":{"version":1,"parameter":"file","selector":"","artifact_type":"","producer_path":"","schema_version":0},"artifact_output":{"version":1,"artifact_type":"report","schema_version":0,"completeness_selector":""},"selectors":{"version":1},"paginated":false,"pagination_type":"page","page_param":"p","cursor_param":"c","limit_param":"l","idempotent":true,"idempotent_source":"registry_declared","idempotency_key_param":"k","protocol_hints":["h1","h2"],"workflow":{},"async":{"task_id_path":"task.id","poll_tool":"poll","poll_id_param":"id","status_path":"state","success_states":["done"],"failure_states":["bad"],"default_interval":"2s","default_timeout":"1m"}})");

  struct Fault {
    bool detail;
    const char* text;
    const char* want;
  };
  const Fault faults[] = {
      {false, R"({"success":"yes"})", "json: success: want boolean"},
      {false, R"({"code":1.5})", "json: code: want integer"},
      {false, R"({"code":18446744073709551615})", "json: code: want integer"},  // never wrapped round
      {false, R"({"data":[]})", "json: data: want object"},
      {false, R"({"data":{"version":1}})", "json: version: want string"},
      {false, R"({"data":{"servers":{}}})", "json: servers: want array"},
      {false, R"({"data":{"servers":[1]}})", "json: servers: want array of objects"},
      {false, R"({"data":{"servers":[{"server":1}]}})", "json: server: want object"},
      {false, R"({"data":{"servers":[{"server":{"callUrl":2}}]}})", "json: callUrl: want string"},
      {false, R"({"data":{"servers":[{"cli":[]}]}})", "json: cli: want object"},
      {false, R"({"data":{"servers":[{"cli":{"skip":"y"}}]}})", "json: skip: want boolean"},
      {false, R"({"data":{"servers":[{"cli":{"prefixes":"p"}}]}})", "json: prefixes: want array of strings"},
      {false, R"({"data":{"servers":[{"cli":{"aliases":[null]}}]}})", "json: aliases: want array of strings"},
      {false, R"({"data":{"servers":[{"cli":{"groups":{"g":[]}}}]}})", "json: groups: want object of group definitions"},
      {false, R"({"data":{"servers":[{"cli":{"groups":{"g":{"description":1}}}}]}})", "json: description: want string"},
      {false, R"({"data":{"servers":[{"cli":{"tools":[]}}]}})", "json: tools: want object"},
      {false, R"({"data":{"servers":[{"cli":{"tools":{"t":1}}}]}})", "json: tools: want object of tools"},
      {false, R"({"data":{"servers":[{"cli":{"tools":{"t":{"flags":[]}}}}]}})", "json: flags: want object"},
      {false, R"({"data":{"servers":[{"cli":{"tools":{"t":{"flags":{"f":1}}}}}]}})", "json: flags: want object of flag hints"},
      {false, R"({"data":{"servers":[{"cli":{"tools":{"t":{"flags":{"f":{"alias":1}}}}}}]}})", "json: alias: want string"},
      {false, R"({"data":{"servers":[{"cli":{"tools":{"t":{"async":1}}}}]}})", "json: async: want object"},
      {false, R"({"data":{"servers":[{"cli":{"tools":{"t":{"async":{"successStates":[1]}}}}}]}})", "json: successStates: want array of strings"},
      {false, R"({"data":{"servers":[{"cli":{"tools":{"t":{"compatibility":1}}}}]}})", "compatibility: ir: field \"compatibility\": expected an object"},
      {false, R"({"data":{"servers":[{"cli":{"compatibility":{"version":"1"}}}]}})", "compatibility: ir: field \"version\": expected an integer"},
      // The first fault met in reading order is the one named.
      {false, R"({"data":{"servers":[{"cli":{"tools":{"t":{"async":{"pollTool":1},"compatibility":1}}}}]}})", "json: pollTool: want string"},
      {false, R"({"data":{"servers":[{"cli":{"tools":{"t":{"flags":{"f":1},"paginated":1}}}}]}})", "json: flags: want object of flag hints"},
      {false, R"({"data":{"servers":[{"cli":{"tools":{"t":1},"compatibility":1}}]}})", "compatibility: ir: field \"compatibility\": expected an object"},
      {false, R"({"result":{"servers":5},"data":{"version":1}})", "json: version: want string"},
      {false, R"({"result":{"servers":5}})", "json: servers: want array"},
      {true, R"({"retryable":"no"})", "json: retryable: want boolean"},
      {true, R"({"traceId":5})", "json: traceId: want string"},
      {true, R"({"data":{"tools":{}}})", "json: tools: want array"},
      {true, R"({"data":{"tools":[[]]}})", "json: tools: want array of objects"},
      {true, R"({"data":{"tools":[{"toolRequest":{}}]}})", "json: toolRequest: want string"},
      {true, R"({"data":{"tools":[{"idempotent":"y"}]}})", "json: idempotent: want boolean"},
      {true, R"({"data":{"tools":[{"selectors":[]}]}})", "selectors: ir: field \"selectors\": expected an object"},
      {true, R"({"data":{"name":1},"result":[]})", "json: name: want string"},
      {true, R"({"result":[]})", "json: result: want object"},
      {true, "[]", "json: reply is not an object"},
  };
  for (const auto& f : faults) {
    std::string got = "no fault";
    if (f.detail) {
      if (auto r = DecodeDetail(f.text); !r) got = r.error().Text();
    } else if (auto r = DecodeRegistryList(f.text); !r) {
      got = r.error().Text();
    }
    EXPECT_EQ(got, f.want) << f.text;
  }
}

ServerConfig serverWith(const Json& tools, const std::string& domain = "orders") {
  Json env = envelope(domain);
  if (!tools.is_null()) env["cli"]["tools"] = tools;
  auto servers = NormalizeRegistryServers(decodeList({{"data", {{"servers", {env}}}}})).Servers;
  EXPECT_EQ(servers.size(), 1u);
  return servers.empty() ? ServerConfig{} : servers[0];
}

std::vector<ir::Tool> build(const Json& detailTools, const ServerConfig& server) {
  Json reply = {{"success", true}, {"data", {{"tools", detailTools}}}};
  auto detail = DecodeDetail(reply.dump());
  EXPECT_TRUE(detail.has_value()) << (detail ? "" : detail.error().Text());
  return detail ? BuildToolsFromDetail(*detail, server) : std::vector<ir::Tool>{};
}

TEST(ToolBuild, OverlayRefinesAndDetailDeclaresLast) {
  Json overlay = {{"list_orders",
                   {{"cliName", "list"},
                    {"title", "List orders"},
                    {"group", " query "},
                    {"aliases", {"ls"}},
                    {"isSensitive", true},
                    {"hidden", true},
                    {"paginated", true},
                    {"limitParam", " size "},
                    {"supportsDryRun", true},
                    {"protocolHints", {"b", "c"}},
                    {"flags", {{"orderId", {{"alias", "id"}, {"shorthand", "i"}}}}},
                    {"async", {{"taskIdPath", "a"}, {"pollTool", "p"}, {"statusPath", "s"}}},
                    {"compatibility", {{"version", 1}}}}}};
  Json detail = {{{"toolName", "list_orders"},
                  {"toolTitle", "raw title"},
                  {"toolDesc", "raw description"},
                  {"actionVersion", "v2"},
                  {"paginated", false},
                  {"idempotent", true},
                  {"supportsDryRun", false},
                  {"protocolHints", {" a ", "a", "b"}},
                  {"async", {{"taskIdPath", " t "}, {"pollTool", "poll"}, {"statusPath", ""}}},
                  {"toolRequest", R"({"type":"object","properties":{"orderId":{"type":"string"}}})"},
                  {"toolResponse", "not json"}}};
  auto tools = build(detail, serverWith(overlay));
  ASSERT_EQ(tools.size(), 1u);
  const ir::Tool& t = tools[0];
  EXPECT_EQ(t.RPCName, "list_orders");
  EXPECT_EQ(t.CLIName, "list");
  EXPECT_EQ(t.Title, "List orders");
  EXPECT_EQ(t.Description, "raw description");
  EXPECT_EQ(t.Group, "query");
  EXPECT_EQ(t.Aliases, ir::StringList{"ls"});
  EXPECT_TRUE(t.Sensitive);
  EXPECT_TRUE(t.Hidden);
  EXPECT_EQ(t.ActionVersion, "v2");
  EXPECT_EQ(t.Paginated, std::optional<bool>(false));
  EXPECT_EQ(t.LimitParam, "size");
  EXPECT_EQ(t.Idempotent, std::optional<bool>(true));
  EXPECT_EQ(t.IdempotentSource, "registry_declared");
  EXPECT_EQ(t.SupportsDryRun, std::optional<bool>(false));
  EXPECT_EQ(t.ProtocolHints, (ir::StringList{"a", "b", "c"}));
  ASSERT_EQ(t.FlagHints.size(), 1u);
  EXPECT_EQ(t.FlagHints[0].PropertyName, "orderId");
  EXPECT_EQ(t.FlagHints[0].Alias, "id");
  EXPECT_EQ(t.FlagHints[0].Shorthand, "i");
  // The detail's incomplete async declaration leaves the overlay's in place.
  ASSERT_TRUE(t.Async.has_value());
  EXPECT_EQ(t.Async->TaskIDPath, "a");
  ASSERT_TRUE(t.Compatibility.has_value());
  EXPECT_EQ(t.Compatibility->Version, 1);
  ASSERT_TRUE(t.InputSchema.has_value());
  EXPECT_TRUE(t.InputSchema->Properties.contains("orderId"));
  EXPECT_FALSE(t.OutputSchema.has_value());
}

TEST(ToolBuild, WithoutMatchingOverlayEntryOnlyTheDetailApplies) {
  Json overlay = {{"other_name", {{"cliName", "x"}, {"isSensitive", true}, {"idempotent", false}}}};
  auto tools = build({{{"toolName", "list_orders"}, {"toolTitle", "T"}, {"protocolHints", {" a "}}},
                      {{"toolName", "list_orders"}, {"toolTitle", "Second"}}},
                     serverWith(overlay));
  ASSERT_EQ(tools.size(), 2u);  // equal names are all kept here
  EXPECT_EQ(tools[0].CLIName, "list_orders");
  EXPECT_EQ(tools[0].Title, "T");
  EXPECT_FALSE(tools[0].Sensitive);
  EXPECT_FALSE(tools[0].Idempotent.has_value());
  EXPECT_TRUE(tools[0].IdempotentSource.empty());
  EXPECT_EQ(tools[0].ProtocolHints, ir::StringList{"a"});
}

TEST(ToolBuild, ProtocolHintMerge) {
  EXPECT_EQ(MergeProtocolHints({" a "}, {}), ir::StringList{" a "});
  EXPECT_EQ(MergeProtocolHints({" a ", "a", "b"}, {"b", "", "c"}), (ir::StringList{"a", "b", "c"}));
}

TEST(ToolBuild, MessageSendDomainSelectorFix) {
  auto request = [](const std::string& enumPart) {
    return R"({"type":"object","properties":{"domainEnum":{"type":" Object ")" + enumPart + "}}}";
  };
  struct Case {
    std::string domain, tool, enumPart, wantType;
    ir::StringList wantEnum;
  };
  const Case cases[] = {
      {"MESSAGE", "send_msg", "", "string", {"ULVO", "TARVO"}},
      {"message", " SEND_MSG ", R"(,"enum":["ULVO"])", "string", {"ULVO"}},
      {"messages", "send_msg", "", " Object ", {}},
      {"message", "send_msg_v2", "", " Object ", {}},
  };
  for (const auto& c : cases) {
    auto tools = build({{{"toolName", c.tool}, {"toolRequest", request(c.enumPart)}}}, serverWith(nullptr, c.domain));
    ASSERT_EQ(tools.size(), 1u);
    ASSERT_TRUE(tools[0].InputSchema.has_value());
    const auto& prop = tools[0].InputSchema->Properties.at("domainEnum");
    EXPECT_EQ(prop.Type, c.wantType) << c.domain << " " << c.tool;
    EXPECT_EQ(prop.Enum, c.wantEnum) << c.domain << " " << c.tool;
  }
}

TEST(Catalog, OneProductPerServerInOrder) {
  Json env = envelope("b-dom");
  env["cli"]["aliases"] = {"bee"};
  env["cli"]["groups"] = {{"g", {{"description", "Group"}}}};
  env["cli"]["hidden"] = true;
  auto servers = NormalizeRegistryServers(decodeList({{"data", {{"servers", {envelope("a-dom"), env}}}}})).Servers;
  ASSERT_EQ(servers.size(), 2u);
  servers[0].CallType.clear();
  servers[0].DomainName = " ";
  ir::Tool tool;
  tool.RPCName = "t";
  auto catalog = BuildCatalog(servers, {{"b-dom", {tool}}});
  ASSERT_EQ(catalog.Products.size(), 2u);
  const auto& a = catalog.Products[0];
  EXPECT_EQ(a.ID, "a-dom");  // the key stands in for a blank domain name
  EXPECT_EQ(a.CallType, "mcp");
  EXPECT_TRUE(a.Tools.empty());
  const auto& b = catalog.Products[1];
  EXPECT_EQ(b.ID, "b-dom");
  EXPECT_EQ(b.ServiceName, "b-dom");
  EXPECT_EQ(b.ServerKey, "b-dom");
  EXPECT_EQ(b.DisplayName, "order");
  EXPECT_EQ(b.Command, "order");
  EXPECT_EQ(b.Endpoint, "https://mcp.example/b-dom");
  EXPECT_EQ(b.Aliases, ir::StringList{"bee"});
  EXPECT_EQ(b.GroupDefs.at("g"), "Group");
  EXPECT_TRUE(b.Hidden);
  ASSERT_EQ(b.Tools.size(), 1u);
  EXPECT_TRUE(catalog.CatalogRevision.empty());
}

}  // namespace
}  // namespace sellbox::discovery
