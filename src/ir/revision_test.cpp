/*
 * Checks which edits to a catalog move its revision and which leave it alone. A sample catalog is
 * hashed before and after a single edit, one test pins the exact text of a surface line, and the
 * others cover the order of compatibility entries and the two stamping functions.
 */
#include "ir/revision.hpp"

#include "jsonstrict/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "ir/test_support.hpp"

namespace sellbox::ir {
namespace {

using testing::flagHint;

// Builds a new catalog on each call, so an edit made for one case cannot reach the next. The
// aliases, the enum and the required list are out of order here, which gives the reordering case
// something to reorder.
Catalog sample() {
  Property limit;
  limit.Type = "integer";
  Property mode;
  mode.Type = "string";
  mode.Enum = {"b", "a"};
  Tool query;
  query.RPCName = "query_x";
  query.CLIName = "query-x";
  query.Group = "qk";
  query.ActionVersion = "0123456789ab";
  query.InputSchema = Schema{"object", {{"limit", limit}, {"mode", mode}}, {"mode", "limit"}};
  Tool send = query;
  send.RPCName = "send_x";
  send.CLIName = "send-x";
  // The first tool keeps its default, so the case that makes it sensitive is a real change.
  send.Sensitive = true;
  Product product;
  product.ID = "veltrix__x";
  product.Command = "ulvo";
  product.Aliases = {"z", "y"};
  product.Tools = {query, send};
  Product other;
  other.ID = "other";
  Tool plain;
  plain.RPCName = "get";
  plain.CLIName = "get";
  other.Tools = {plain};
  Catalog catalog;
  catalog.Products = {product, other};
  return catalog;
}

// Pins key names and key order, which are both part of the hash. The description must not show up
// and empty lists leave no key, while sensitive is written even when false. The path is command,
// group and CLI name joined by dots; its line comes second because "surface:" sorts before "ulvo".
TEST(CatalogRevision, MatchesTheDocumentedSurfaceLine) {
  Tool tool;
  tool.RPCName = "query_x";
  tool.CLIName = "query-x";
  tool.Group = "qk";
  tool.ActionVersion = "0123456789ab";
  Property limit;
  limit.Type = "integer";
  limit.Description = "ignored";
  tool.InputSchema = Schema{"object", {{"limit", limit}}, {}};
  Product product;
  product.ID = "veltrix__x";
  product.Command = "ulvo";
  product.Tools = {tool};
  Catalog catalog;
  catalog.Products = {product};
  EXPECT_EQ(CatalogRevisionLines(catalog),
            (std::vector<std::string>{"surface:{\"path\":\"ulvo.qk.query-x\",\"rpc_name\":\"query_x\","
                                      "\"action_version\":\"0123456789ab\",\"properties\":[{\"name\":\"limit\","
                                      "\"type\":\"integer\"}],\"sensitive\":false}",
                                      "ulvo.qk.query-x"}));
  // A catalog without products gives no lines, so the input is empty, and these are the first 32
  // hex digits of the SHA-256 of empty input.
  EXPECT_EQ(ComputeCatalogRevision(Catalog{}), "e3b0c44298fc1c149afbf4c8996fb924");
}

TEST(CatalogRevision, IgnoresPresentationAndOrder) {
  const std::string base = ComputeCatalogRevision(sample());
  EXPECT_EQ(base.size(), 32u);
  // The lambdas capture nothing, which lets them convert to the plain function pointer; one with a
  // capture would not compile here.
  struct Case {
    const char* name;
    void (*change)(Catalog&);
    bool changes;
  } cases[] = {
      {"tool description", [](Catalog& c) { c.Products[0].Tools[0].Description = "new"; }, false},
      {"tool title", [](Catalog& c) { c.Products[0].Tools[0].Title = "T"; }, false},
      {"output schema", [](Catalog& c) { c.Products[0].Tools[0].OutputSchema = Schema{"object", {}, {}}; }, false},
      {"property default",
       [](Catalog& c) { c.Products[0].Tools[0].InputSchema->Properties["limit"].Default = *jsonstrict::Decode("5"); },
       false},
      {"product description", [](Catalog& c) { c.Products[0].Description = "d"; }, false},
      {"status and source", [](Catalog& c) { c.CatalogStatus = "partial"; c.CatalogSource = "seed"; }, false},
      {"reordered products", [](Catalog& c) { std::swap(c.Products[0], c.Products[1]); }, false},
      {"reordered tools", [](Catalog& c) { std::swap(c.Products[0].Tools[0], c.Products[0].Tools[1]); }, false},
      {"reordered aliases and enum",
       [](Catalog& c) {
         // The same members as in sample(), only in another order.
         c.Products[0].Aliases = {"y", "z"};
         c.Products[0].Tools[0].InputSchema->Properties["mode"].Enum = {"a", "b"};
         c.Products[0].Tools[0].InputSchema->Required = {"limit", "mode"};
       },
       false},
      {"version 2 compatibility",
       [](Catalog& c) { c.Compatibility = CompatibilityMetadata{2, {{"a", "b", "exact", false, {}}}, {}, {}}; }, false},
      {"property type", [](Catalog& c) { c.Products[0].Tools[0].InputSchema->Properties["limit"].Type = "number"; }, true},
      {"enum value", [](Catalog& c) { c.Products[0].Tools[0].InputSchema->Properties["mode"].Enum.push_back("c"); }, true},
      {"required list", [](Catalog& c) { c.Products[0].Tools[0].InputSchema->Required.pop_back(); }, true},
      {"flag hint", [](Catalog& c) { c.Products[0].Tools[0].FlagHints = {flagHint("limit", "l")}; }, true},
      {"cli name", [](Catalog& c) { c.Products[0].Tools[0].CLIName = "list-x"; }, true},
      {"sensitivity", [](Catalog& c) { c.Products[0].Tools[0].Sensitive = true; }, true},
      {"cli int64", [](Catalog& c) { c.Products[0].Tools[0].InputSchema->Properties["limit"].CLIInt64 = true; }, true},
      {"version 1 compatibility",
       [](Catalog& c) { c.Compatibility = CompatibilityMetadata{1, {{"a", "b", "exact", false, {}}}, {}, {}}; }, true},
      {"active selector", [](Catalog& c) { c.Products[0].Tools[0].Selectors = OutputSelectorMetadata{1, {{"n", ".n", ""}}}; }, true},
      {"inactive selector", [](Catalog& c) { c.Products[0].Tools[0].Selectors = OutputSelectorMetadata{1, {{"n", "n", ""}}}; }, false},
  };
  // Comparing the inequality with the flag tests both directions: a false row fails if the
  // revision moves, a true row if it stays. The two compatibility rows differ only in the version
  // number, and the two selector rows only in the leading dot: ".n" is active and counts, "n" is
  // not.
  for (const Case& c : cases) {
    Catalog changed = sample();
    c.change(changed);
    EXPECT_EQ(ComputeCatalogRevision(changed) != base, c.changes) << c.name;
  }
}

// Both the entries (p1, p0 against p0, p1) and the action versions inside p1's window (b, a
// against a, b) are in different order, so the revisions match only if both levels are sorted.
TEST(CatalogRevision, CompatibilityEntriesAreCanonicalised) {
  CompatibilityWindow w1{"", "", {"b", "a"}};
  CompatibilityWindow w2{"", "", {"a", "b"}};
  Catalog one = sample();
  one.Products[0].Compatibility = CompatibilityMetadata{1, {{"p1", "c", "exact", false, w1}, {"p0", "c", "exact", false, {}}}, {}, {}};
  Catalog two = sample();
  two.Products[0].Compatibility = CompatibilityMetadata{1, {{"p0", "c", "exact", false, {}}, {"p1", "c", "exact", false, w2}}, {}, {}};
  EXPECT_EQ(ComputeCatalogRevision(one), ComputeCatalogRevision(two));
}

TEST(CatalogEvidence, StampsAndRecomputes) {
  Catalog catalog = sample();
  catalog.CatalogFresh = true;
  Catalog stamped = WithCatalogEvidence(catalog, " complete ", " live\n");
  EXPECT_EQ(stamped.CatalogStatus, "complete");
  EXPECT_EQ(stamped.CatalogSource, "live");
  EXPECT_FALSE(stamped.CatalogFresh);
  // The stamped copy differs from the source in status, source and freshness, yet has the same
  // revision, as none of the three is hashed.
  EXPECT_EQ(stamped.CatalogRevision, ComputeCatalogRevision(catalog));

  Catalog blank = catalog;
  // Two spaces count as no revision, so the catalog must come back as it is, with " partial "
  // still untrimmed.
  blank.CatalogRevision = "  ";
  blank.CatalogStatus = " partial ";
  EXPECT_EQ(RecomputeCatalogRevision(blank), blank);

  Catalog stale = catalog;
  // The old value only has to be non-blank, as nothing else is read from it. The new revision
  // equals the earlier stamp although status and source differ.
  stale.CatalogRevision = "old";
  stale.CatalogStatus = " fallback ";
  stale.CatalogSource = " seed ";
  Catalog recomputed = RecomputeCatalogRevision(stale);
  EXPECT_EQ(recomputed.CatalogRevision, stamped.CatalogRevision);
  EXPECT_EQ(recomputed.CatalogStatus, "fallback");
  EXPECT_EQ(recomputed.CatalogSource, "seed");
  // Stamping alone would leave this false, so it shows that the catalog's own freshness was put
  // back.
  EXPECT_TRUE(recomputed.CatalogFresh);
}

}  // namespace
}  // namespace sellbox::ir
