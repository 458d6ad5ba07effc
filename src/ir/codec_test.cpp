/*
 * Pins the stored text of a catalog from both sides: what the encoder writes, byte for byte, and
 * what the decoder accepts or refuses, with its exact messages. One builder supplies a fully
 * populated catalog that feeds both the round trip and the golden text, so a change to its values
 * has to be carried into that text. A sparse catalog covers which empty values are omitted. The
 * last test leaves JSON aside and checks lookup by name in the model.
 */
#include "ir/codec.hpp"

#include "jsonstrict/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sellbox::ir {
namespace {

using Json = nlohmann::ordered_json;

// For texts known to parse only: the result is dereferenced without a check. Going through
// jsonstrict keeps the number text that the tests below compare.
Json parse(std::string_view text) { return *jsonstrict::Decode(text); }

// A catalog with every serialised field set to a non-empty value.
Catalog fullCatalog() {
  // The window is shared by the three alias lists, and the metadata built from it is used again on
  // the tool, the product and the catalog. One edit here therefore changes many places of the
  // golden text.
  CompatibilityWindow window{"1.0.0", "2.0.0", {"abc", "def"}};
  CompatibilityMetadata compat{1,
                               {{"a.b", "a.c", "exact", true, window}},
                               {{"old", "new", window}},
                               {{"mode", "x", "y", window}}};
  // The default mixes an object, a list, a whole number, a fraction, a string, a boolean and a
  // null, so the declared value is exercised with each JSON type. The 0 after it is the minimum
  // length, chosen because a set 0 must still be written.
  Property leaf{"string", "leaf", {"x", "y"}, parse(R"({"k":[1,2.5,"s",true,null]})"), 0, {}, {}, {}, false};
  Property object;
  object.Type = "object";
  object.Items = leaf;
  // Given as b then a, but written as a then b, since map keys come out ascending.
  object.Properties = {{"b", leaf}, {"a", leaf}};
  object.Required = {"b"};
  // Too large for a double, so it survives only if the number's text is kept.
  object.Default = parse("1e400");
  // Again out of order: id precedes limit in the text.
  Schema input{"object", {{"limit", object}, {"id", leaf}}, {"id"}};

  Tool tool;
  tool.RPCName = "query_x";
  tool.CLIName = "list-x";
  tool.Group = "qk";
  tool.Aliases = {"lx"};
  tool.Title = "Query X";
  // Holds the three HTML characters and U+2028, so the escaping rules all show in one value.
  tool.Description = "<b>&</b>\u2028";
  tool.Sensitive = true;
  // An optional set to false, which must be written, in contrast to the plain flags that are
  // dropped when false.
  tool.MutatingOverride = false;
  tool.SupportsDryRun = true;
  tool.ActionVersion = "0123456789ab";
  tool.InputSchema = input;
  // A schema with a type alone shows that its empty properties and required list leave no keys.
  tool.OutputSchema = Schema{"object", {}, {}};
  tool.Hidden = true;
  // The flag's default "20" is text and stays quoted, while n is a number that must stay 20.0 and
  // not shrink to 20. z holds an explicit null, which has to survive as a map entry although a
  // null member would be omitted.
  tool.FlagHints = {{"limit", "l", "max", "20", true, "ENV", "lower", {{"n", parse("20.0")}, {"z", parse("null")}}}};
  tool.Compatibility = compat;
  // Schema version 2 here and 3 in the output spec below, against version 1 in both, so that
  // swapped members would show up in the text.
  tool.ArtifactInput = ArtifactInputSpec{1, "id", "ids", "t", "sellbox x", "ulvo.qk.x", 2, "s", "a", "c"};
  tool.ArtifactOutput = ArtifactOutputSpec{1, "t", 3, "done", "s", "a", "c"};
  tool.Selectors = OutputSelectorMetadata{1, {{"ids", ".data[].id", "ids"}}};
  tool.Paginated = true;
  tool.PaginationType = "cursor";
  tool.PageParam = "page";
  tool.CursorParam = "cursor";
  tool.LimitParam = "limit";
  // The second three-state flag, set to false for the same reason as the mutating override.
  tool.Idempotent = false;
  tool.IdempotentSource = "registry_declared";
  tool.IdempotencyKeyParam = "key";
  tool.ProtocolHints = {"bounded_output"};
  tool.Workflow = {"r", "p", {"a"}, {"b"}, "e", "retry", {"next"}};
  tool.Async = AsyncSpec{"data.id", "poll", "id", "data.status", {"ok"}, {"bad"}, "2s", "5m"};
  tool.FlattenedWrapper = "request";

  Product product;
  product.ID = "veltrix__x";
  product.DomainName = "veltrix__x";
  product.Toolkit = "veltrix";
  product.ToolkitService = "x";
  product.ServiceName = "x";
  product.CallType = "api";
  product.DisplayName = "X";
  product.Description = "d";
  product.ServerKey = "k";
  product.Endpoint = "https://e";
  product.Command = "ulvo";
  product.Aliases = {"u"};
  product.Prefixes = {"p"};
  product.Parent = "root";
  product.Group = "qk";
  product.Hidden = true;
  product.Skip = true;
  product.GroupDefs = {{"qk", "消息"}};
  product.Compatibility = compat;
  product.Tools = {tool};

  Catalog catalog;
  catalog.Products = {product};
  catalog.CommandDescriptions = {{"ulvo", "U"}};
  catalog.CatalogRevision = "0123456789abcdef0123456789abcdef";
  catalog.CatalogStatus = "complete";
  catalog.CatalogSource = "live";
  catalog.Compatibility = compat;
  return catalog;
}

TEST(Codec, RoundTripsEveryField) {
  // CatalogFresh and the candidate catalogs stay at their defaults in this catalog; they are not
  // stored, so the equality below could not hold otherwise.
  Catalog catalog = fullCatalog();
  std::string text = EncodeCatalog(catalog);
  auto decoded = DecodeCatalog(text);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(*decoded, catalog);
  // Encoding the decoded copy again must give the same bytes, which catches a difference in number
  // text or key order that the comparison of records might not.
  EXPECT_EQ(EncodeCatalog(*decoded), text);
  // Numbers of defaults keep their text; HTML characters and U+2028 are escaped.
  EXPECT_NE(text.find(R"("default":1e400)"), std::string::npos);
  // The trailing .0 is what matters here: the value must not be normalised to 20.
  EXPECT_NE(text.find(R"("n":20.0)"), std::string::npos);
  // The key is part of the search text, so the match has to be the tool's description and not some
  // other escaped string.
  EXPECT_NE(text.find(R"("description":"\u003cb\u003e\u0026\u003c/b\u003e\u2028")"), std::string::npos);
  EXPECT_NE(text.find("消息"), std::string::npos);
}

TEST(Codec, WritesKeysInFieldOrderAndOmitsEmptyValues) {
  Tool tool;
  tool.RPCName = "r";
  tool.CLIName = "c";
  // Together with the minimum length of 0 below, this is the case where "empty" and "unset"
  // differ: both must appear in the text.
  tool.MutatingOverride = false;
  Property limit;
  limit.Type = "integer";
  limit.MinLength = 0;
  tool.InputSchema = Schema{"object", {{"limit", limit}}, {}};
  CompatibilityMetadata compat;
  compat.Version = 1;
  // safe_for_mutation is false and action_versions is empty, so neither key may appear; the
  // window's other two keys must stand flat after equivalence.
  compat.LegacyPaths = {{"a.b", "a.c", "exact", false, {"1.0.0", "2.0.0", {}}}};
  tool.Compatibility = compat;
  Product product;
  product.ID = "p";
  product.Tools = {tool};
  Catalog catalog;
  // The blank second product shows exactly which keys are written without any value.
  catalog.Products = {product, Product{}};
  // Set to values other than the defaults so that the comparison fails if either unstored member
  // leaks into the text.
  catalog.CatalogFresh = true;
  catalog.CompatibilityCandidateCatalogs = {Catalog{}};

  // The expected text is split between raw strings purely for width; the pieces join without any
  // blank or line break, because the encoder's output is compact.
  EXPECT_EQ(EncodeCatalog(catalog),
            R"({"products":[{"id":"p","display_name":"","description":"","server_key":"","endpoint":"","tools":[)"
            R"({"rpc_name":"r","cli_name":"c","title":"","description":"","mutating_override":false,)"
            R"("input_schema":{"type":"object","properties":{"limit":{"type":"integer","minLength":0}}},)"
            R"("compatibility":{"version":1,"legacy_paths":[{"path":"a.b","canonical_path":"a.c",)"
            R"("equivalence":"exact","since_cli":"1.0.0","until_cli":"2.0.0"}]},"workflow":{}}]},)"
            R"({"id":"","display_name":"","description":"","server_key":"","endpoint":"","tools":[]}]})");

  // The two unstored members come back as defaults, while the set false and the set 0 come back as
  // set values and not as unset ones.
  auto decoded = DecodeCatalog(EncodeCatalog(catalog));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->CatalogFresh);
  EXPECT_TRUE(decoded->CompatibilityCandidateCatalogs.empty());
  EXPECT_EQ(decoded->Products[0].Tools[0].MutatingOverride, std::optional<bool>(false));
  EXPECT_EQ(decoded->Products[0].Tools[0].InputSchema->Properties.at("limit").MinLength, std::optional<std::int64_t>(0));
}

TEST(Codec, ReadersAcceptNullMissingAndUnknownKeys) {
  // Five ways to have no products: a null list, an empty list, a missing key, an unknown key
  // alone, and null in place of the whole document.
  for (const char* text : {R"({"products":null})", R"({"products":[]})", R"({})", R"({"extra":{"x":1}})", "null"}) {
    auto decoded = DecodeCatalog(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_TRUE(decoded->Products.empty()) << text;
  }
  // null stands in turn for a list, a flag and an optional record, next to an unknown key with a
  // list in it. The line break inside the raw string is ordinary JSON whitespace.
  auto decoded = DecodeCatalog(R"({"products":[{"id":"p","tools":null,"hidden":null,
      "compatibility":null,"unknown":[1]}]})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Products[0].ID, "p");
  EXPECT_FALSE(decoded->Products[0].Compatibility.has_value());
}

TEST(Codec, RejectsMalformedDocuments) {
  // The first text fails while being parsed, the others while being read into records, so both
  // error paths of DecodeCatalog are covered.
  for (const char* text : {"{", "[]", R"({"products":{}})", R"({"products":[{"id":5}]})",
                           R"({"products":[{"tools":[{"sensitive":"yes"}]}]})",
                           R"({"compatibility":{"version":1.5}})", R"({"compatibility":{"version":"1"}})",
                           R"({"products":[{"aliases":[1]}]})"}) {
    auto decoded = DecodeCatalog(text);
    ASSERT_FALSE(decoded) << text;
    // The common prefix is checked for each text here; the exact wording has its own test.
    EXPECT_NE(decoded.error().Text().find("ir: decode catalog"), std::string::npos) << text;
  }
}

// The cache's bytes for a record with every field set: key order, number
// forms and escaping must not drift, or caches already on disk stop matching.
TEST(Codec, GoldenBytesOfAFullCatalog) {
  EXPECT_EQ(EncodeCatalog(fullCatalog()),
            "{\"products\":[{\"id\":\"veltrix__x\",\"domain_name\":\"veltrix__x\",\"toolkit\":\"veltrix\",\"toolk"
            "it_service\":\"x\",\"service_name\":\"x\",\"call_type\":\"api\",\"display_name\":\"X\",\"description"
            "\":\"d\",\"server_key\":\"k\",\"endpoint\":\"https://e\",\"command\":\"ulvo\",\"aliases\":[\"u\"],\"p"
            "refixes\":[\"p\"],\"parent\":\"root\",\"group\":\"qk\",\"hidden\":true,\"skip\":true,\"group_defs\":"
            "{\"qk\":\"\xE6\xB6\x88\xE6\x81\xAF\"},\"compatibility\":{\"version\":1,\"legacy_paths\":[{\"path\":\"a"
            ".b\",\"canonical_path\":\"a.c\",\"equivalence\":\"exact\",\"safe_for_mutation\":true,\"since_cli\":\"1"
            ".0.0\",\"until_cli\":\"2.0.0\",\"action_versions\":[\"abc\",\"def\"]}],\"parameter_aliases\":[{\"ali"
            "as\":\"old\",\"parameter\":\"new\",\"since_cli\":\"1.0.0\",\"until_cli\":\"2.0.0\",\"action_versions"
            "\":[\"abc\",\"def\"]}],\"enum_aliases\":[{\"parameter\":\"mode\",\"alias\":\"x\",\"canonical\":\"y\","
            "\"since_cli\":\"1.0.0\",\"until_cli\":\"2.0.0\",\"action_versions\":[\"abc\",\"def\"]}]},\"tools\":["
            "{\"rpc_name\":\"query_x\",\"cli_name\":\"list-x\",\"group\":\"qk\",\"aliases\":[\"lx\"],\"title\":\"Q"
            "uery X\",\"description\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\\u2028\",\"sensitive\":true,\"muta"
            "ting_override\":false,\"supports_dry_run\":true,\"action_version\":\"0123456789ab\",\"input_schema\":"
            "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\",\"description\":\"leaf\",\"enum\":["
            "\"x\",\"y\"],\"default\":{\"k\":[1,2.5,\"s\",true,null]},\"minLength\":0},\"limit\":{\"type\":\"obje"
            "ct\",\"default\":1e400,\"items\":{\"type\":\"string\",\"description\":\"leaf\",\"enum\":[\"x\",\"y\"]"
            ",\"default\":{\"k\":[1,2.5,\"s\",true,null]},\"minLength\":0},\"properties\":{\"a\":{\"type\":\"stri"
            "ng\",\"description\":\"leaf\",\"enum\":[\"x\",\"y\"],\"default\":{\"k\":[1,2.5,\"s\",true,null]},\"m"
            "inLength\":0},\"b\":{\"type\":\"string\",\"description\":\"leaf\",\"enum\":[\"x\",\"y\"],\"default\":"
            "{\"k\":[1,2.5,\"s\",true,null]},\"minLength\":0}},\"required\":[\"b\"]}},\"required\":[\"id\"]},\"ou"
            "tput_schema\":{\"type\":\"object\"},\"hidden\":true,\"flag_hints\":[{\"property_name\":\"limit\",\"s"
            "horthand\":\"l\",\"alias\":\"max\",\"default\":\"20\",\"hidden\":true,\"env_default\":\"ENV\",\"tran"
            "sform\":\"lower\",\"transform_args\":{\"n\":20.0,\"z\":null}}],\"compatibility\":{\"version\":1,\"le"
            "gacy_paths\":[{\"path\":\"a.b\",\"canonical_path\":\"a.c\",\"equivalence\":\"exact\",\"safe_for_muta"
            "tion\":true,\"since_cli\":\"1.0.0\",\"until_cli\":\"2.0.0\",\"action_versions\":[\"abc\",\"def\"]}],"
            "\"parameter_aliases\":[{\"alias\":\"old\",\"parameter\":\"new\",\"since_cli\":\"1.0.0\",\"until_cli\":"
            "\"2.0.0\",\"action_versions\":[\"abc\",\"def\"]}],\"enum_aliases\":[{\"parameter\":\"mode\",\"alias\":"
            "\"x\",\"canonical\":\"y\",\"since_cli\":\"1.0.0\",\"until_cli\":\"2.0.0\",\"action_versions\":[\"abc"
            "\",\"def\"]}]},\"artifact_input\":{\"version\":1,\"parameter\":\"id\",\"selector\":\"ids\",\"artifac"
            "t_type\":\"t\",\"producer_command\":\"sellbox x\",\"producer_path\":\"ulvo.qk.x\",\"schema_version\":"
            "2,\"session_parameter\":\"s\",\"account_parameter\":\"a\",\"scope_parameter\":\"c\"},\"artifact_outp"
            "ut\":{\"version\":1,\"artifact_type\":\"t\",\"schema_version\":3,\"completeness_selector\":\"done\","
            "\"session_parameter\":\"s\",\"account_parameter\":\"a\",\"scope_parameter\":\"c\"},\"selectors\":{\"v"
            "ersion\":1,\"entries\":[{\"name\":\"ids\",\"jq\":\".data[].id\",\"description\":\"ids\"}]},\"paginat"
            "ed\":true,\"pagination_type\":\"cursor\",\"page_param\":\"page\",\"cursor_param\":\"cursor\",\"limit"
            "_param\":\"limit\",\"idempotent\":false,\"idempotent_source\":\"registry_declared\",\"idempotency_ke"
            "y_param\":\"key\",\"protocol_hints\":[\"bounded_output\"],\"workflow\":{\"resource\":\"r\",\"phase\":"
            "\"p\",\"requires\":[\"a\"],\"produces\":[\"b\"],\"effect_target\":\"e\",\"retry_strategy\":\"retry\","
            "\"next_actions\":[\"next\"]},\"async\":{\"task_id_path\":\"data.id\",\"poll_tool\":\"poll\",\"poll_i"
            "d_param\":\"id\",\"status_path\":\"data.status\",\"success_states\":[\"ok\"],\"failure_states\":[\"b"
            "ad\"],\"default_interval\":\"2s\",\"default_timeout\":\"5m\"},\"flattened_wrapper\":\"request\"}]}],"
            "\"command_descriptions\":{\"ulvo\":\"U\"},\"catalog_revision\":\"0123456789abcdef0123456789abcdef\","
            "\"catalog_status\":\"complete\",\"catalog_source\":\"live\",\"compatibility\":{\"version\":1,\"legac"
            "y_paths\":[{\"path\":\"a.b\",\"canonical_path\":\"a.c\",\"equivalence\":\"exact\",\"safe_for_mutatio"
            "n\":true,\"since_cli\":\"1.0.0\",\"until_cli\":\"2.0.0\",\"action_versions\":[\"abc\",\"def\"]}],\"p"
            "arameter_aliases\":[{\"alias\":\"old\",\"parameter\":\"new\",\"since_cli\":\"1.0.0\",\"until_cli\":\"2"
            ".0.0\",\"action_versions\":[\"abc\",\"def\"]}],\"enum_aliases\":[{\"parameter\":\"mode\",\"alias\":\"x"
            "\",\"canonical\":\"y\",\"since_cli\":\"1.0.0\",\"until_cli\":\"2.0.0\",\"action_versions\":[\"abc\","
            "\"def\"]}]}}");
}

// Wrong types are named with the key (or the record) and what was expected.
TEST(Codec, ErrorTextsNameTheFieldAndTheExpectedType) {
  // The wording depends on the level that fails. "products":{} names the key and wants an array,
  // while "products":[5] fails one level down and wants an object. A value under "items" is
  // reported as "properties", the name of the record due there. -1.0 is refused although it is
  // whole, so the number has to be written without a fraction. In the last text id occurs twice,
  // and the error shows that the later 7 is not ignored in favour of the first.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"products":{}})", "ir: decode catalog: ir: field \"products\": expected an array"},
      {R"({"products":[5]})", "ir: decode catalog: ir: field \"products\": expected an object"},
      {R"({"products":[{"id":5}]})", "ir: decode catalog: ir: field \"id\": expected a string"},
      {R"({"products":[{"tools":[{"sensitive":"yes"}]}]})", "ir: decode catalog: ir: field \"sensitive\": expected a boolean"},
      {R"({"compatibility":{"version":1.5}})", "ir: decode catalog: ir: field \"version\": expected an integer"},
      {R"({"compatibility":{"version":18446744073709551615}})", "ir: decode catalog: ir: field \"version\": expected a 64-bit integer"},
      {R"({"compatibility":{"version":"1"}})", "ir: decode catalog: ir: field \"version\": expected an integer"},
      {R"({"products":[{"aliases":[1]}]})", "ir: decode catalog: ir: field \"aliases\": expected an array of strings"},
      {R"({"products":[{"aliases":"a"}]})", "ir: decode catalog: ir: field \"aliases\": expected an array"},
      {R"({"products":[{"group_defs":{"a":1}}]})", "ir: decode catalog: ir: field \"group_defs\": expected an object of strings"},
      {R"({"products":[{"group_defs":[]}]})", "ir: decode catalog: ir: field \"group_defs\": expected an object"},
      {R"({"products":[{"tools":[{"input_schema":[]}]}]})", "ir: decode catalog: ir: field \"schema\": expected an object"},
      {R"({"products":[{"tools":[{"input_schema":{"properties":{"a":{"items":5}}}}]}]})", "ir: decode catalog: ir: field \"properties\": expected an object"},
      {R"({"products":[{"tools":[{"input_schema":{"properties":[]}}]}]})", "ir: decode catalog: ir: field \"properties\": expected an object"},
      {R"({"products":[{"tools":[{"flag_hints":[{"transform_args":[]}]}]}]})", "ir: decode catalog: ir: field \"transform_args\": expected an object"},
      {R"({"products":[{"tools":[{"workflow":1}]}]})", "ir: decode catalog: ir: field \"workflow\": expected an object"},
      {R"({"products":[{"tools":[{"compatibility":{"legacy_paths":[{"action_versions":[true]}]}}]}]})", "ir: decode catalog: ir: field \"action_versions\": expected an array of strings"},
      {R"({"products":[{"tools":[{"selectors":{"entries":[3]}}]}]})", "ir: decode catalog: ir: field \"entries\": expected an object"},
      {R"({"products":[{"tools":[{"input_schema":{"properties":{"a":{"minLength":-1.0}}}}]}]})", "ir: decode catalog: ir: field \"minLength\": expected an integer"},
      {R"({"products":[{"id":"a","id":7}]})", "ir: decode catalog: ir: field \"id\": expected a string"},
  };
  for (const auto& [text, want] : cases) {
    auto decoded = DecodeCatalog(text);
    ASSERT_FALSE(decoded) << text;
    // Compares the whole message, so the doubled "ir:" is part of the contract: one comes from
    // DecodeCatalog and one from the field error.
    EXPECT_EQ(decoded.error().Text(), want) << text;
  }
}

TEST(Catalog, FindsProductsAndToolsByExactName) {
  Catalog catalog;
  Product product;
  product.ID = "p";
  Tool tool;
  tool.CLIName = "list";
  tool.Aliases = {"ls"};
  product.Tools = {tool};
  // The same product twice, so that a lookup has two equal candidates.
  catalog.Products = {product, product};

  // Compares addresses, which is the only way to tell the twins apart: the first match wins, and
  // the result points into the catalog's own vector. Changing Products can leave such a pointer
  // dangling.
  EXPECT_EQ(catalog.FindProduct("p"), &catalog.Products[0]);
  // Case matters, and a miss is a null pointer.
  EXPECT_EQ(catalog.FindProduct("P"), nullptr);
  EXPECT_EQ(catalog.FindTool("p", "list"), &catalog.Products[0].Tools[0]);
  // "ls" is an alias of this tool, but the lookup goes by CLIName alone.
  EXPECT_EQ(catalog.FindTool("p", "ls"), nullptr);
  // An unknown product gives null for the tool as well, so callers need not look up the product
  // first.
  EXPECT_EQ(catalog.FindTool("q", "list"), nullptr);
}

}  // namespace
}  // namespace sellbox::ir
