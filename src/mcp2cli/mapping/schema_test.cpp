/*
 * Checks the schema functions on small literal JSON texts, from single type names through
 * normalising, flattening and merging to the mapped ir records. Several tests run a table of cases
 * and print the case on failure. The last two tests go through the embedded override tables by
 * tool name, so they pin table contents such as counts and property names and must change together
 * with them. ordered_json compares members in order, so the wanted texts list members in the order
 * the code writes them.
 */
#include "mcp2cli/mapping/schema.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp2cli/mapping/overrides.hpp"
#include "mcp2cli/test_support.hpp"

namespace sellbox::mcp2cli {
namespace {

using testing::J;

// " LONG " covers trimming and letter case together, and "datetime" shows that an unknown word
// passes through. In the nested case the "str" under `anyOf` and the non-object member `c` must
// come back untouched.
TEST(NormalizeCLIType, MapsForeignVocabularies) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"java.lang.Integer", "integer"}, {" LONG ", "integer"}, {"Double", "number"},
               {"str", "string"},                {"bool", "boolean"},   {"java.util.List", "array"},
               {"MAP", "object"},                {"datetime", "datetime"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeCLIType(c.in), c.want) << c.in;
  // Nested properties and items are normalised; anyOf is not visited.
  EXPECT_EQ(NormalizeCLISchemaTypes(J(R"({"type":"MAP","properties":{"a":{"type":"list","items":{"type":"int"}},
             "b":{"anyOf":[{"type":"str"}]},"c":3}})")),
            J(R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"integer"}},
             "b":{"anyOf":[{"type":"str"}]},"c":3}})"));
}

// The first three inputs (absent, empty, not an object) are replaced by the empty request schema.
// The others are repaired: a text `required` is erased, a `properties` list becomes an object, and
// the type list survives.
TEST(NormalizeRequestSchema, RepairsOrReplacesUnusableSchemas) {
  struct Case {
    const char* in;  // nullptr: absent
    const char* want;
  } cases[] = {
      {nullptr, R"({"type":"object","properties":{}})"},
      {"{}", R"({"type":"object","properties":{}})"},
      {"[1]", R"({"type":"object","properties":{}})"},
      {R"({"required":"a"})", R"({"properties":{},"type":"object"})"},
      {R"({"properties":{"a":{"type":"Long"}}})", R"({"properties":{"a":{"type":"integer"}},"type":"object"})"},
      {R"({"type":["object","null"],"properties":[]})", R"({"type":["object","null"],"properties":{}})"},
  };
  for (const auto& c : cases) {
    Json in = c.in ? J(c.in) : Json();
    // The null pointer stands for an absent schema; passing the address of a null Json would test
    // a different input.
    EXPECT_EQ(NormalizeRequestSchema(c.in ? &in : nullptr), J(c.want)) << (c.in ? c.in : "absent");
  }
}

// An empty wanted wrapper means the schema stayed wrapped and was merely normalised. In the first
// case both descriptions, "outer" and "w", disappear, because the lifted schema is built from
// type, properties and required alone.
TEST(FlattenSingleRequiredObjectSchema, LiftsOnlyASoleRequiredObjectWrapper) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
    const char* wrapper;
  } cases[] = {
      {"lifted",
       R"({"type":"object","description":"outer","properties":{"request":{"type":"object","description":"w",
          "properties":{"a":{"type":"str"},"b":{"type":"int"}},"required":["a"]}},"required":["request"]})",
       R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer"}},"required":["a"]})",
       "request"},
      {"empty required name ignored",
       R"({"properties":{"request":{"type":"Object","properties":{"a":{}}}},"required":["","request"]})",
       R"({"type":"object","properties":{"a":{}}})", "request"},
      {"untyped wrapper with properties",
       R"({"properties":{"r":{"properties":{"a":{}}}},"required":["r"]})", R"({"type":"object","properties":{"a":{}}})",
       "r"},
      {"second optional property",
       R"({"properties":{"request":{"type":"object","properties":{"a":{}}},"x":{}},"required":["request"]})",
       R"({"properties":{"request":{"type":"object","properties":{"a":{}}},"x":{}},"required":["request"],
          "type":"object"})",
       ""},
      {"not required", R"({"properties":{"request":{"type":"object","properties":{"a":{}}}}})",
       R"({"properties":{"request":{"type":"object","properties":{"a":{}}}},"type":"object"})", ""},
      {"string wrapper", R"({"properties":{"request":{"type":"string"}},"required":["request"]})",
       R"({"properties":{"request":{"type":"string"}},"required":["request"],"type":"object"})", ""},
      {"wrapper without properties",
       R"({"properties":{"request":{"type":"object","properties":{}}},"required":["request"]})",
       R"({"properties":{"request":{"type":"object","properties":{}}},"required":["request"],"type":"object"})", ""},
  };
  for (const auto& c : cases) {
    Json in = J(c.in);
    auto got = FlattenSingleRequiredObjectSchema(&in);
    EXPECT_EQ(*got.Schema, J(c.want)) << c.name;
    EXPECT_EQ(got.Wrapper, c.wrapper) << c.name;
  }
}

// Covers the union rules first, then number reading, then the schema level. The numeric enum entry
// 1 is skipped, and minLength 3.9 truncates to 3.
TEST(MapToProperty, ReadsTypesUnionsAndIntegers) {
  auto p = MapToProperty(J(R"({"anyOf":[{"type":"null"},{"type":"string"}],"description":"d",
                              "enum":["a",1,"b"],"default":null,"minLength":3.9})"));
  EXPECT_EQ(p.Type, "string");
  EXPECT_EQ(p.Enum, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(p.Default.has_value()) << "a null default is no default";
  EXPECT_EQ(p.MinLength, 3);

  // The list branch comes second yet still wins over "string", and its `items` come along. The
  // text "3" is not a number, so no minimum length is set.
  auto arr = MapToProperty(J(R"({"anyOf":[{"type":"string"},{"type":"array","items":{"type":"integer"}}],
                                "minLength":"3","default":[1]})"));
  EXPECT_EQ(arr.Type, "array");
  // ASSERT stops the test here when Items is missing; the next line dereferences it.
  ASSERT_TRUE(arr.Items);
  EXPECT_EQ(arr.Items->Type, "integer");
  EXPECT_FALSE(arr.MinLength.has_value());
  EXPECT_EQ(*arr.Default, J("[1]"));

  EXPECT_EQ(MapToProperty(J(R"({"type":["string","null"]})")).Type, "string");
  EXPECT_EQ(ReadInt(J("-7")), -7);
  EXPECT_EQ(ReadInt(J("-2.9")), -2);
  EXPECT_FALSE(ReadInt(J("true")).has_value());
  // This is 2^64 - 1, which the reader stores as unsigned; it exceeds the int64 maximum and must
  // not wrap to -1.
  EXPECT_FALSE(ReadInt(J("18446744073709551615")).has_value());

  auto schema = MapToSchema(nullptr);
  EXPECT_FALSE(schema.has_value());
  // `bad` is no object and is dropped from the properties, which leaves one; "zz" names no
  // property but stays in the required list.
  Json s = J(R"({"type":"object","properties":{"a":{"type":"integer"},"bad":1},"required":["zz","a"]})");
  auto mapped = MapToSchema(&s);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Properties.size(), 1u);
  EXPECT_EQ(mapped->Required, (std::vector<std::string>{"zz", "a"})) << "required names are not checked";
}

// Upstream has a, b and c, the override names a and d. The result holds just a: b and c are
// narrowed away, d is not added, and the required list shrinks from ["a","c"] to ["a"].
TEST(MergeOverrideOntoUpstream, NarrowsAndRefinesUpstreamProperties) {
  Json upstream = J(R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"string"},
                       "description":"old"},"b":{},"c":{}},"required":["a","c"]})");
  Json override = J(R"({"type":"object","properties":{"a":{"description":"new","items":{"type":"integer"},
                       "maximum":5},"d":{"type":"string"}},"required":["d"]})");
  auto got = MergeOverrideOntoUpstream("x", &upstream, override);
  // `items` still says "string" although the override says "integer", since `items` is not a merge
  // keyword; description and maximum are taken over.
  EXPECT_EQ(*got.Schema, J(R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"string"},
                              "description":"new","maximum":5}},"required":["a"]})"));
  EXPECT_EQ(got.Wrapper, "");

  Json wrapped = J(R"({"properties":{"request":{"type":"object","properties":{"a":{}}}},"required":["request"]})");
  auto kept = MergeOverrideOntoUpstream("x", &wrapped, J(R"({"properties":{"a":{"type":"integer"}}})"));
  EXPECT_EQ(kept.Wrapper, "request") << "merging keeps the wrapper of the upstream schema";
  EXPECT_EQ((*kept.Schema)["properties"]["a"]["type"], "integer");

  // No upstream schema means no properties to narrow, so the override comes back whole, with `d`
  // and its own required list.
  auto replaced = MergeOverrideOntoUpstream("x", nullptr, override);
  EXPECT_EQ(*replaced.Schema, override);
  EXPECT_EQ(replaced.Wrapper, "");
}

TEST(RequestOverrides, ApplyToTheMessagingTools) {
  Json contact = J(R"({"type":"object","properties":{"type":{"type":"integer"},"startVersion":{},"extra":{}},
                      "required":["type","extra"]})");
  // `extra` is missing from the tool's override, so it leaves both the properties and the required
  // list.
  auto got = CLIRequestSchemaFor("query_contact", &contact);
  const Json& props = (*got.Schema)["properties"];
  EXPECT_FALSE(props.contains("extra"));
  EXPECT_EQ(props["type"]["enum"], J("[0]"));
  EXPECT_EQ(props["type"]["default"], 0);
  EXPECT_EQ((*got.Schema)["required"], J(R"(["type"])"));

  // Without an input schema the embedded override is used as it stands, which makes its own
  // required list and property count visible here.
  auto send = CLIRequestSchemaFor("send_msg", nullptr);
  EXPECT_EQ((*send.Schema)["required"], J(R"(["receiverZelID","content","chatToken"])"));
  // The lifted members and the wrapped form's two parameters.
  EXPECT_EQ((*send.Schema)["properties"].size(), 9u);
  EXPECT_EQ(CLIRequestSchemaFor("Send_Msg", nullptr).Schema->at("properties").size(), 0u) << "names match exactly";
}

// The table entry replaces the upstream response schema instead of merging with it: the upstream
// property `other` does not show up among the three mapped ones.
TEST(ResponseOverrides, EmbeddedTableWinsOverUpstream) {
  const Json& table = ResponseOverrideTable();
  EXPECT_EQ(table.size(), 79u);
  for (const auto& [name, schema] : table.items()) {
    EXPECT_TRUE(schema.contains("description")) << name << " needs a description for the agent";
  }

  Json upstream = J(R"({"type":"object","properties":{"other":{"type":"string"}}})");
  Json sendSchema = ResponseSchemaForTool("send_msg", &upstream);
  auto send = MapToSchema(&sendSchema);
  ASSERT_TRUE(send);
  EXPECT_EQ(send->Type, "object");
  EXPECT_EQ(send->Properties.size(), 3u);
  EXPECT_EQ(send->Properties.at("sendTime").Type, "integer");
  EXPECT_FALSE(send->Properties.at("messageId").Description.empty());

  // A schema of type "null" is still a non-empty object, so MapToSchema returns a record for it,
  // not nullopt.
  Json nullSchema = ResponseSchemaForTool("ai_minisite_get_template_info", nullptr);
  auto mappedNull = MapToSchema(&nullSchema);
  ASSERT_TRUE(mappedNull);
  EXPECT_EQ(mappedNull->Type, "null");
  EXPECT_TRUE(mappedNull->Properties.empty());
  Json contact = ResponseSchemaForTool("query_contact", nullptr);
  EXPECT_EQ(MapToSchema(&contact)->Type, "array");
  EXPECT_TRUE(MapToSchema(&contact)->Properties.empty());

  EXPECT_EQ(ResponseSchemaForTool("SEND_MSG", &upstream), upstream) << "another letter case does not match";
  // Empties the local copy and fetches the schema again; the three properties must still be there,
  // which proves the shared table was not touched.
  sendSchema["properties"].clear();
  EXPECT_EQ(ResponseSchemaForTool("send_msg", nullptr)["properties"].size(), 3u) << "callers get copies";

  // Both texts are valid JSON but have the wrong shape: a list at the top, and an entry whose
  // value is a number.
  EXPECT_FALSE(ParseResponseOverrides("[]").has_value());
  EXPECT_FALSE(ParseResponseOverrides(R"({"a":1})").has_value());
  EXPECT_EQ(ParseResponseOverrides("").value(), Json::object());
}

}  // namespace
}  // namespace sellbox::mcp2cli
