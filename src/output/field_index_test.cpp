/*
 * Checks the field index from input text to final hint: small JSON documents are parsed, indexed
 * and compared with the exact entries, paths and selectors expected. Expected lists are written in
 * walk order, which follows sorted member names rather than the order in the document. Several
 * cases sit just past a limit, so changing a limit in the index means recounting the numbers here.
 */
#include "output/field_index.hpp"

#include <gtest/gtest.h>

#include "output/test_support.hpp"
#include "output/writer.hpp"

namespace sellbox::output {
namespace {

using testing::J;

// Pads to three digits so that sorted order is numeric order: 7 gives `k007`. Keep i below 1000,
// as a longer number would make the unsigned subtraction wrap.
std::string keyName(int i) {
  std::string n = std::to_string(i);
  return "k" + std::string(3 - n.size(), '0') + n;
}

// Renders entries as JSON lines so that a left-out count, key list or truncated flag is checked
// too. The keys appear in the writer's sorted order, not in the order ToJSON sets them.
std::vector<std::string> describe(const std::vector<FieldEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(marshalJSONNoHTMLEscape(ToJSON(e)));
  return out;
}

TEST(FieldIndex, WorkedExample) {
  const Value v = J(R"({"data":{"items":[{"id":1,"name":"a"},{"id":2,"name":"b"}],"total":2},"success":true})");
  const auto index = BuildFieldIndex(v);
  // Both items have the same shape, so the second one adds no entries: its paths and types repeat
  // those of the first.
  EXPECT_EQ(describe(index), (std::vector<std::string>{
                                 R"({"object_keys":["data","success"],"path":".","type":"object"})",
                                 R"({"object_keys":["items","total"],"path":".data","type":"object"})",
                                 R"({"count":2,"object_keys":["id","name"],"path":".data.items","type":"array<object>"})",
                                 R"({"object_keys":["id","name"],"path":".data.items[]","type":"object"})",
                                 R"({"path":".data.items[].id","type":"number"})",
                                 R"({"path":".data.items[].name","type":"string"})",
                                 R"({"path":".data.total","type":"number"})",
                                 R"({"path":".success","type":"boolean"})",
                             }));
  EXPECT_EQ(CompactFieldPaths(index),
            (std::vector<std::string>{".data.items", ".data.items[].id", ".data.items[].name", ".data.total"}));
  // The id path matches by its suffix and comes first; the only list then supplies its first
  // element.
  EXPECT_EQ(CompactSelectorJQ(index, {}), (std::vector<std::string>{".data.items[].id", ".data.items[0]"}));
}

TEST(FieldIndex, TypesAndLimits) {
  EXPECT_EQ(ArrayTypeName(J("[1,\"a\",2]")), "array<mixed>");
  // The inner lists agree on `array<string>`, and the nesting is flattened away.
  EXPECT_EQ(ArrayTypeName(J("[[\"a\"],[\"b\"]]")), "array<string>");
  EXPECT_EQ(ArrayTypeName(J("[]")), "array<empty>");
  // The string is the fourth element, one past the sample, so it does not make the list mixed.
  EXPECT_EQ(ArrayTypeName(J("[1,2,3,\"not sampled\"]")), "array<number>");
  EXPECT_EQ(FieldTypeName(J("123456789012345678901234567890")), "number");

  EXPECT_EQ(describe(BuildFieldIndex(J("7"))), std::vector<std::string>{R"({"path":".","type":"number"})"});

  Value wide = Value::object();
  for (int i = 0; i < 25; ++i) wide[keyName(i)] = i;
  const auto index = BuildFieldIndex(wide);
  // Twenty names plus the marker. The cap touches only the names shown, which is why the index
  // still holds the root and all 25 members, 26 entries.
  ASSERT_EQ(index.front().ObjectKeys.size(), 21u);
  EXPECT_EQ(index.front().ObjectKeys.back(), "...truncated");
  EXPECT_EQ(index.size(), 26u);  // every member walked

  // Below depth 5 entries are cut off.
  const auto deep = BuildFieldIndex(J(R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":1}}}}}}})"));
  // `.a` is at depth 1 and `.a.b.c.d.e.f` at depth 6, the first one past the limit. Its entry has
  // no object_keys, and g never gets an entry.
  EXPECT_EQ(describe(deep).back(), R"({"path":".a.b.c.d.e.f","truncated":true,"type":"object"})");

  // Every path is a jq selector: a root list's elements are ".[]", and a
  // member whose name is no plain word is bracketed.
  const auto list = BuildFieldIndex(J(R"([{"id":1,"a-b":{"c d":2},"名":3}])"));
  std::vector<std::string> paths;
  for (const FieldEntry& e : list) paths.push_back(e.Path);
  // `a-b` precedes `id` because members are visited in sorted order, and the non-ASCII name comes
  // last.
  EXPECT_EQ(paths, (std::vector<std::string>{".", ".[]", ".[][\"a-b\"]", ".[][\"a-b\"][\"c d\"]", ".[].id",
                                             ".[][\"名\"]"}));
  const auto object = BuildFieldIndex(J(R"({"x-y":[{"id":1}]})"));
  // Entry 0 is the root, 1 the list and 2 its first element. The leading dot belongs to the root
  // step only, so the element path just gains `[]`.
  EXPECT_EQ(object[1].Path, ".[\"x-y\"]");
  EXPECT_EQ(object[2].Path, ".[\"x-y\"][]");
}

TEST(FieldIndex, EntryLimit) {
  Value many = Value::object();
  for (int i = 0; i < 300; ++i) many[keyName(i)] = "x";
  // The root takes one of the 200 places, leaving room for 199 of the 300 members.
  EXPECT_EQ(BuildFieldIndex(many).size(), 200u);
}

TEST(FieldIndex, ReadHints) {
  const auto empty = BuildFieldIndex(J(R"({"success":true,"data":{"ok":true,"gone":null}})"));
  // Booleans and nulls are no worthwhile paths, so nothing qualifies and the fallback is returned.
  EXPECT_EQ(CompactFieldPaths(empty), std::vector<std::string>{".data"});
  EXPECT_EQ(CompactSelectorJQ(empty, {}), std::vector<std::string>{".data"});

  const auto index =
      BuildFieldIndex(J(R"({"data":{"nextCursor":"c","rows":[{"task_id":1,"productId":2}],"meta2":[1],"x":[2]},
                           "meta":{"n":1}})"));
  std::vector<artifact::SelectorSnapshot> snapshots = {{"a", " .data.rows ", ""}, {"b", "  ", ""}};
  // The first snapshot is trimmed and leads, the blank one is skipped. Three cursor and id paths
  // follow in index order, then `.data.meta2[0]` takes the fifth and last place, so
  // `.data.rows[0]` and `.data.x[0]` are cut.
  EXPECT_EQ(CompactSelectorJQ(index, snapshots),
            (std::vector<std::string>{".data.rows", ".data.nextCursor", ".data.rows[].productId",
                                      ".data.rows[].task_id", ".data.meta2[0]"}));
  // Tests for a prefix at position 0, so `.data.meta2` is allowed while everything under the
  // top-level meta is not.
  for (const auto& p : CompactFieldPaths(index)) EXPECT_NE(p.rfind(".meta", 0), 0u) << p;

  // The blank first selector is passed over, and both the id and the chosen selector are trimmed.
  EXPECT_EQ(ArtifactReadNextAction(" art_1 ", {" ", " .data.rows "}),
            "Run `sellbox artifact get art_1 --jq '.data.rows' --format json`, or choose another selector from "
            "the receipt's jq list.");
  EXPECT_EQ(ArtifactReadNextAction("art_1", {}),
            "Run `sellbox artifact get art_1 --jq '.data' --format json`, or choose another selector from the "
            "receipt's jq list.");
  // A quote in a member name stays one shell word.
  EXPECT_EQ(ArtifactReadNextAction("art_1", {R"(.["it's"])"}),
            "Run `sellbox artifact get art_1 --jq '.[\"it'\"'\"'s\"]' --format json`, or choose another selector "
            "from the receipt's jq list.");
}

}  // namespace
}  // namespace sellbox::output
