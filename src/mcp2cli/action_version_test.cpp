#include "mcp2cli/action_version.hpp"

#include "jsonstrict/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace sellbox::mcp2cli {
namespace {

using Json = nlohmann::ordered_json;

Json parse(std::string_view text) { return *jsonstrict::Decode(text); }

std::string version(std::string_view description, const Json* schema, const Json* cli, std::string_view wrapper = "",
                    std::string_view name = "query_x", std::string_view cliName = "list-x",
                    std::string_view group = "qk") {
  auto v = ComputeActionVersion(name, description, schema, cli, wrapper, cliName, group);
  return v ? *v : "<error>";
}

TEST(ComputeActionVersion, FingerprintsTheCallContract) {
  Json schema = parse(R"({"type":"object","properties":{"limit":{"type":"integer","default":20}}})");
  const std::string base = version(" 查询 x\n", &schema, nullptr);
  // SHA-1 of {"cliInputSchema": {}, "cliName": "list-x", "description": "查询 x",
  // "flattenedWrapper": null, "group": "qk", "inputSchema": {...}, "name": "query_x"}.
  EXPECT_EQ(base, "25a576838483");

  // Member order and the number form of a schema do not matter, nor white
  // space (Unicode spaces included) at the ends of the description.
  Json reordered = parse(R"({"properties":{"limit":{"default":20.0,"type":"integer"}},"type":"object"})");
  Json empty = Json::object();
  EXPECT_EQ(version("查询 x", &reordered, nullptr), base);
  EXPECT_EQ(version("\u3000查询 x\u00a0", &schema, nullptr), base);
  EXPECT_EQ(version("查询 x", &schema, &empty), base);

  for (const std::string& other :
       {version("查询 y", &schema, nullptr), version("查询 x", &schema, nullptr, "request"),
        version("查询 x", &schema, nullptr, "", "query_x", "list-y"),
        version("查询 x", &schema, nullptr, "", "query_x", "list-x", "ads"),
        version("查询 x", &schema, nullptr, "", "query_y"), version("查询 x", nullptr, &schema)}) {
    EXPECT_NE(other, base);
    EXPECT_EQ(other.size(), 12u);
  }
  Json bad = Json{{"x", Json::binary({1})}};
  EXPECT_EQ(version("", &bad, nullptr), "<error>");
}

TEST(RawToolMetadata, ReadsMetaThenUnderMeta) {
  RawTool tool;
  tool.UnderMeta = parse(R"({"compatibility":{"version":1,"legacy_paths":[{"path":"a.b","canonical_path":"a.c",
      "equivalence":"exact","since_cli":"1.0.0"}]},"selectors":{"version":1,"entries":[{"name":"n","jq":".n"}]}})");
  auto compat = CompatibilityMetadataFromRawTool(tool);
  ASSERT_TRUE(compat);
  ASSERT_EQ(compat->LegacyPaths.size(), 1u);
  EXPECT_EQ(compat->LegacyPaths[0].Window.SinceCLI, "1.0.0");
  ASSERT_TRUE(SelectorsFromRawTool(tool));
  EXPECT_EQ(SelectorsFromRawTool(tool)->Entries[0].JQ, ".n");
  EXPECT_FALSE(ArtifactInputFromRawTool(tool));

  // A key present in meta wins, even with null; a value that is not an
  // object does not decode.
  tool.Meta = parse(R"({"compatibility":null,"selectors":"none","artifact_output":{"version":1,"artifact_type":"t",
      "schema_version":2,"completeness_selector":"done","unknown":true}})");
  EXPECT_FALSE(CompatibilityMetadataFromRawTool(tool));
  EXPECT_FALSE(SelectorsFromRawTool(tool));
  auto output = ArtifactOutputFromRawTool(tool);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->SchemaVersion, 2);
  tool.Meta = parse(R"({"artifact_input":{"version":"1"}})");
  EXPECT_FALSE(ArtifactInputFromRawTool(tool));
}

}  // namespace
}  // namespace sellbox::mcp2cli
