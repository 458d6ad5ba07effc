/*
 * Checks how schema paths resolve and list against one small in-memory catalog that is built
 * afresh for each use. The table test flattens every result, node or error, to a single line, so
 * node type, path and child order are compared in one go. It passes a stub for the tool payload,
 * which keeps those cases about resolution alone, while a separate test goes through the overload
 * with the full payload. The remaining tests call the lower functions directly, because trimming,
 * ordering and error texts differ there.
 */
#include "app/schema/schema_paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

// The fixtures name only the members they set; g++ before 14 warns on
// designated and partial aggregate initialisers for the members left at
// their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace sellbox::app {
namespace {

using nlohmann::ordered_json;

// The name is copied into RPCName before it is moved into CLIName, so the description has to read
// tool.CLIName and not the moved-from argument. With no group the tool sits right under the
// product word, as "ulvo.ping" does.
ir::Tool s2Tool(std::string name, std::string group = "") {
  ir::Tool tool;
  tool.RPCName = name;
  tool.CLIName = std::move(name);
  tool.Group = std::move(group);
  tool.Description = "does " + tool.CLIName;
  return tool;
}

// Works on its own copy of the tool and returns it, so calls can be nested inside a tool list.
ir::Tool s2WithLegacy(ir::Tool tool, std::string legacy, std::string canonical) {
  ir::CompatibilityMetadata compat;
  compat.Version = 1;
  compat.LegacyPaths.push_back({.Path = std::move(legacy), .CanonicalPath = std::move(canonical), .Equivalence = "exact"});
  tool.Compatibility = compat;
  return tool;
}

// Two products share the word "ulvo"; "bare" has neither display name nor
// description. "dup.path" is declared by two tools.
ir::Catalog s2Catalog() {
  ir::Product ulvo;
  ulvo.ID = "ulvo";
  ulvo.DisplayName = "Ulvo";
  ulvo.Description = "Ulvo shop";
  ulvo.Aliases = {"uv", "shop"};
  ulvo.Tools = {s2WithLegacy(s2Tool("search", "product"), "old.find", "ulvo.product.search"), s2Tool("get", "product"),
                s2Tool("ping")};
  ir::Product ulvo2;
  ulvo2.ID = "ulvo-orders";
  // Command, not the ID, puts this product's tools under "ulvo". The repeated alias "shop" gives
  // the merge a duplicate to drop.
  ulvo2.Command = "ulvo";
  ulvo2.DisplayName = "Other";
  ulvo2.Aliases = {"shop", "uo"};
  ulvo2.Tools = {s2WithLegacy(s2Tool("list", "order"), "dup.path", "ulvo.order.list")};
  ir::Product bare;
  bare.ID = "bare";
  bare.Tools = {s2WithLegacy(s2Tool("info"), "dup.path", "bare.info")};
  ir::Catalog catalog;
  catalog.Products = {ulvo, ulvo2, bare};
  return catalog;
}

// Stands in for the full tool payload: records the resolved path.
std::expected<ordered_json, errors::Error> s2ToolPayload(const ir::Catalog&, std::string_view path) {
  return ordered_json{{"tool_path", std::string(path)}};
}

// Errors become "error <exit code>: <text>" and must return first, since an expected without a
// value may not be dereferenced. A tool is recognised by the stub's "tool_path" key; other
// payloads give node type, own path and child paths in payload order.
std::string s2Describe(const std::expected<ordered_json, errors::Error>& result) {
  if (!result) return fmt::format("error {}: {}", errors::ExitCode(result.error()), result.error().Text());
  const auto& payload = *result;
  if (payload.contains("tool_path")) return "tool " + payload["tool_path"].get<std::string>();
  std::string out = payload["node_type"].get<std::string>() + " " + payload["path"].get<std::string>();
  // Recursive listings hold their entries under "commands", one-level nodes under "children".
  const char* list = payload.contains("commands") ? "commands" : "children";
  for (const auto& child : payload[list]) out += " " + child["path"].get<std::string>();
  return out;
}

TEST(S2SchemaPaths, ResolvesPaths) {
  struct Case {
    std::string path;
    bool recursive;
    std::string want;
  };
  // Surface words match in any case and with spaces around the dots, but a legacy path must match
  // in case: "old.find" resolves and "OLD.find" does not. Children come out sorted by path, so
  // "get" precedes "search" although the catalog has them the other way round. An ambiguous legacy
  // path is reported here as plain not found.
  const Case cases[] = {
      {" ULVO . Product ", false, "group ulvo.product ulvo.product.get ulvo.product.search"},
      {"ulvo.product", true, "group ulvo.product ulvo.product.get ulvo.product.search"},
      {"ulvo", false, "product ulvo ulvo.order ulvo.ping ulvo.product"},
      {"ulvo", true, "product ulvo ulvo.order.list ulvo.ping ulvo.product.get ulvo.product.search"},
      {"Ulvo.Product.Search", true, "tool ulvo.product.search"},
      {"old.find", false, "tool ulvo.product.search"},
      {"OLD.find", false, "error 38: schema path \"old.find\" not found; use a product, group, or command.path"},
      {"dup.path", false, "error 38: schema path \"dup.path\" not found; use a product, group, or command.path"},
      {"ulvo.prodct", false, "error 38: schema path \"ulvo.prodct\" not found; did you mean \"ulvo.product\"?"},
      {"  ", false, "error 37: schema path must be command.path, e.g. contact.user.search"},
  };
  const auto catalog = s2Catalog();
  for (const auto& c : cases)
    EXPECT_EQ(s2Describe(PathPayload(catalog, c.recursive, c.path, s2ToolPayload)), c.want) << c.path;
}

TEST(S2SchemaPaths, ToolPathsGiveTheFullToolPayload) {
  const auto payload = PathPayload(s2Catalog(), true, "ulvo.product.search");
  ASSERT_TRUE(payload.has_value()) << payload.error().Text();
  EXPECT_EQ((*payload)["path"], "ulvo.product.search");
  EXPECT_EQ(s2Describe(PathPayload(s2Catalog(), false, "ulvo.product")),
            "group ulvo.product ulvo.product.get ulvo.product.search");
}

// Unlike PathPayload, this lookup neither trims nor lowercases what it quotes, and the leading
// space in " old.find" is enough to miss. Ambiguity has its own text and exit code 37, against 38
// for an unknown path.
TEST(S2SchemaPaths, FindSchemaToolErrorsQuoteThePathAsTyped) {
  const auto catalog = s2Catalog();
  EXPECT_EQ(findSchemaTool(catalog, "dup.path").error().Text(), "ambiguous legacy schema path \"dup.path\"");
  EXPECT_EQ(errors::ExitCode(findSchemaTool(catalog, "dup.path").error()), 37);
  EXPECT_EQ(errors::ExitCode(findSchemaTool(catalog, "old.fnd").error()), 38);
  EXPECT_EQ(findSchemaTool(catalog, " old.find").error().Text(), "tool not found for command.path \" old.find\"");
  EXPECT_EQ(findSchemaTool(ir::Catalog{}, "ulvo").error().Text(), "tool not found for command.path \"ulvo\"");
}

TEST(S2SchemaPaths, SummaryMergesProductsSharingAWord) {
  const auto summary = catalogSummaryForView(s2Catalog());
  const auto& products = summary["products"];
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products[0]["name"], "Ulvo");
  EXPECT_EQ(products[0]["summary"], "Ulvo shop");
  // Aliases merge in catalog order and keep the first occurrence: uv, shop plus shop, uo gives uv,
  // shop, uo.
  EXPECT_EQ(products[0]["aliases"], (ordered_json{"uv", "shop", "uo"}));
  EXPECT_EQ(products[0]["child_count"], 3);  // product, order, ping
  EXPECT_EQ(products[0]["command"], "sellbox ulvo");
  EXPECT_EQ(products[1]["name"], "bare");
  EXPECT_EQ(products[1]["summary"], "bare");
  // A product without aliases gives null, not an empty array.
  EXPECT_TRUE(products[1]["aliases"].is_null());
  EXPECT_TRUE(CatalogSummaryPayload(ir::Catalog{})["products"].empty());
}

TEST(S2SchemaPaths, CommandChildCarriesToolFacts) {
  auto catalog = s2Catalog();
  // The reference points into this test's own catalog, so the changes must be made before the call
  // below and reach no other test.
  auto& tool = catalog.Products[0].Tools[0];
  tool.Workflow.Phase = "discover";
  tool.Workflow.NextActions = {"ulvo.product.get"};
  // The entry is expected to report mutating and requires_yes as well, though the fixture sets
  // neither.
  tool.Sensitive = true;
  tool.Paginated = true;
  tool.CursorParam = "cursor";
  tool.LimitParam = "size";  // not an input property, so not advertised
  tool.InputSchema = ir::Schema{.Type = "object", .Properties = {{"cursor", ir::Property{.Type = "string"}}}};
  const auto entry = commandSchemaChild("ulvo.product.search", catalog.Products[0], tool);
  EXPECT_EQ(entry["name"], "search");
  EXPECT_EQ(entry["route_domain"], "ulvo");
  EXPECT_EQ(entry["command"], "sellbox ulvo product search");
  EXPECT_EQ(entry["node_type"], "command");
  EXPECT_EQ(entry["sensitive"], true);
  EXPECT_EQ(entry["mutating"], true);
  EXPECT_EQ(entry["requires_yes"], true);
  EXPECT_EQ(entry["workflow_phase"], "discover");
  EXPECT_EQ(entry["next_actions"], (ordered_json{"ulvo.product.get"}));
  EXPECT_EQ(entry["cursor_param"], "cursor");
  EXPECT_FALSE(entry.contains("limit_param"));
}

// Within a product word the groups are sorted, but the tools keep catalog order: "search" stays
// before "get", and the second product's "list" follows "ping". Legacy paths are not listed.
TEST(S2SchemaPaths, AllPathsListProductsGroupsThenTools) {
  const std::vector<std::string> want = {"ulvo",        "ulvo.order",          "ulvo.product",
                                         "ulvo.product.search", "ulvo.product.get", "ulvo.ping",
                                         "ulvo.order.list",     "bare",             "bare.info"};
  EXPECT_EQ(allSchemaPaths(s2Catalog()), want);
}

}  // namespace
}  // namespace sellbox::app

#pragma GCC diagnostic pop
