/*
 * Builds small catalogs in memory, prepares them under different compatibility modes and looks at
 * the metadata left on each tool. The prepared tools then serve to check how aliased input is
 * rewritten or refused. A last part sends an intent and a receipt through a small command tree.
 * The mode lives in an environment variable shared by the whole process, so the tests that prepare
 * a catalog set or clear it first, and the one that sets it clears it at the end.
 */
#include "cli/compat/compat_prepare.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "cli/compat/compat_intent.hpp"
#include "cli/tree.hpp"

namespace sellbox::cli {
namespace {

using json = nlohmann::ordered_json;

// Uses one name for both the RPC and the command line, so the expected paths follow directly from
// the arguments.
ir::Tool makeTool(std::string name, std::string group) {
  ir::Tool t;
  t.RPCName = name;
  t.CLIName = std::move(name);
  t.Group = std::move(group);
  return t;
}

ir::LegacyPath legacy(std::string path, std::string canonical) {
  ir::LegacyPath l;
  l.Path = std::move(path);
  l.CanonicalPath = std::move(canonical);
  l.Equivalence = "exact";
  return l;
}

// One product with two tools, list and get, in the group orders. The three arguments are what
// Preparation::Run looks at to decide whether aliases and declared paths count, so each test opens
// or closes those gates through them.
ir::Catalog sample(std::string source, std::string status, std::string revision) {
  ir::Product p;
  p.ID = "ulvo";
  ir::Tool list = makeTool("list", "orders");
  list.InputSchema = ir::Schema{};
  list.InputSchema->Properties["status"].Type = "string";
  list.InputSchema->Properties["status"].Enum = {"OPEN", "CLOSED"};
  list.InputSchema->Properties["pageSize"].Type = "integer";
  ir::CompatibilityMetadata meta;
  meta.Version = 1;
  // Three aliases for one parameter, each with its own fate: "oldStatus" is free, "help" is among
  // the fixed taken names, and "page-size" collides with the property pageSize.
  for (auto [alias, param] : {std::pair{"oldStatus", "status"}, std::pair{"help", "status"},
                              std::pair{"page-size", "status"}}) {
    ir::ParameterAlias a;
    a.Alias = alias;
    a.Parameter = param;
    meta.ParameterAliases.push_back(a);
  }
  ir::EnumAlias e;
  e.Parameter = "status";
  e.Alias = "open";
  e.Canonical = "OPEN";
  meta.EnumAliases.push_back(e);
  meta.LegacyPaths = {legacy("ulvo.order.list", "ulvo.orders.list"),   // own: used
                      legacy("ulvo.orders.get", "ulvo.orders.list"),    // a current path: dropped
                      legacy("ulvo . old.list", "ulvo.orders.list")};   // blanks: invalid
  list.Compatibility = meta;
  ir::Tool get = makeTool("get", "orders");
  ir::CompatibilityMetadata foreign;
  foreign.Version = 1;
  foreign.LegacyPaths = {legacy("ulvo.x.list", "ulvo.orders.list")};  // leads to another tool
  get.Compatibility = foreign;
  p.Tools = {list, get};
  ir::Catalog c;
  c.Products = {p};
  c.CatalogSource = std::move(source);
  c.CatalogStatus = std::move(status);
  c.CatalogRevision = std::move(revision);
  return c;
}

TEST(CompatPrepareTest, ModesAndSources) {
  EXPECT_EQ(ParseMode(""), CompatMode::Safe);
  EXPECT_EQ(ParseMode("  SAFE "), CompatMode::Safe);
  EXPECT_EQ(ParseMode("shadow"), CompatMode::Shadow);
  EXPECT_EQ(ParseMode("bogus"), CompatMode::Off);

  ::unsetenv("SELLBOX_COMPAT_MODE");
  // Live, complete and with a revision: both aliases and declared paths are honoured, so the
  // single survivor of each list shows the filtering itself.
  const ir::Catalog live = compatibilityCatalogForRuntime(sample("live", "complete", "r1"), "1.0.0");
  const auto& meta = live.Products[0].Tools[0].Compatibility;
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->ParameterAliases.size(), 1u);  // "help" and a taken kebab alias are dropped
  EXPECT_EQ(meta->ParameterAliases[0].Alias, "oldStatus");
  ASSERT_EQ(meta->LegacyPaths.size(), 1u);
  EXPECT_EQ(meta->LegacyPaths[0].Path, "ulvo.order.list");
  // The tool get declares no alias, and its one legacy path leads to list rather than to itself.
  // Nothing remains, so it ends without metadata.
  EXPECT_FALSE(live.Products[0].Tools[1].Compatibility);

  const ir::Catalog partial = compatibilityCatalogForRuntime(sample("live", "partial", "r1"), "1.0.0");
  // A partial catalog keeps its aliases, hence metadata is present, but its declared paths are not
  // collected, hence the list is empty.
  ASSERT_TRUE(partial.Products[0].Tools[0].Compatibility);
  EXPECT_TRUE(partial.Products[0].Tools[0].Compatibility->LegacyPaths.empty());
  EXPECT_FALSE(compatibilityCatalogForRuntime(sample("live", "complete", ""), "1.0.0").Products[0].Tools[0].Compatibility);

  ::setenv("SELLBOX_COMPAT_MODE", "shadow", 1);
  // Shadow reverses the picture of the partial catalog: the legacy path stays and the aliases go.
  // The schema built in the same mode carries neither.
  const ir::Catalog shadow = compatibilityCatalogForRuntime(sample("live", "complete", "r1"), "1.0.0");
  EXPECT_TRUE(shadow.Products[0].Tools[0].Compatibility->ParameterAliases.empty());
  EXPECT_EQ(shadow.Products[0].Tools[0].Compatibility->LegacyPaths.size(), 1u);
  EXPECT_FALSE(compatibilityCatalogForSchema(sample("live", "complete", "r1"), "1.0.0").Products[0].Tools[0].Compatibility);
  ::setenv("SELLBOX_COMPAT_MODE", "off", 1);
  // A seed catalog needs neither status nor revision, so the missing metadata can come only from
  // the mode.
  EXPECT_FALSE(compatibilityCatalogForRuntime(sample("seed", "", ""), "1.0.0").Products[0].Tools[0].Compatibility);
  ::unsetenv("SELLBOX_COMPAT_MODE");
}

// A build for one tool works out what a whole build gives that tool: the
// paths of the other tools are looked at only as far as they could collide.
TEST(CompatPrepareTest, FocusedPreparationGivesEachToolWhatTheWholeOneDoes) {
  ::unsetenv("SELLBOX_COMPAT_MODE");
  ir::Catalog catalog = sample("live", "complete", "r1");
  ir::Product second;
  second.ID = "ulvo-more";
  // Gives the second product the same command as the first, so tools of two products share the
  // prefix "ulvo.orders." and the search has to look through both.
  second.Command = "ulvo";
  second.Aliases = {"u"};
  ir::Tool cancel = makeTool("cancel", "Orders");
  ir::Tool old = makeTool("Old_Cancel", "");
  second.Tools = {cancel, old};
  ir::CompatibilityMetadata declared;
  declared.Version = 1;
  declared.LegacyPaths = {legacy("u.orders.undo", "ulvo.orders.cancel"),    // by the product's alias: used
                          legacy("other.orders.list", "ulvo.orders.list"),  // another product's current path
                          legacy("ulvo.twice", "ulvo.orders.cancel"),       // claimed twice below: dropped
                          legacy("ulvo.kept.list", "ULVO.Orders.List")};    // canonical in another spelling
  second.Compatibility = declared;
  catalog.Products.push_back(second);
  ir::Product other;
  other.ID = "other";
  other.Tools = {makeTool("list", "orders"), makeTool("ping", "")};
  ir::CompatibilityMetadata again;
  again.Version = 1;
  // The second claim on "ulvo.twice", from another product and for another tool. With two claims
  // the path must appear on neither.
  again.LegacyPaths = {legacy("ulvo.twice", "ulvo.orders.list")};
  other.Compatibility = again;
  catalog.Products.push_back(other);

  // Flattens the legacy paths and parameter aliases into one string in their stored order, so a
  // comparison also catches a change of order. Enum aliases are not part of it.
  auto describe = [](const ir::Tool& tool) {
    std::string out;
    if (!tool.Compatibility) return std::string("none");
    for (const auto& l : tool.Compatibility->LegacyPaths) out += l.Path + ">" + l.CanonicalPath + " ";
    for (const auto& a : tool.Compatibility->ParameterAliases) out += a.Alias + " ";
    return out;
  };
  const ir::Catalog whole = compatibilityCatalogForRuntime(catalog, "1.0.0");
  EXPECT_EQ(describe(whole.Products[1].Tools[0]), "u.orders.undo>ulvo.orders.cancel ");
  // "ulvo.kept.list" comes before "ulvo.order.list" because claims are resolved in byte order,
  // though it was declared by a later product. Its canonical path appears in normal form.
  EXPECT_EQ(describe(whole.Products[0].Tools[0]),
            "ulvo.kept.list>ulvo.orders.list ulvo.order.list>ulvo.orders.list oldStatus ");
  for (std::size_t p = 0; p < catalog.Products.size(); ++p) {
    for (std::size_t t = 0; t < catalog.Products[p].Tools.size(); ++t) {
      const ToolIndexSet only{{p, t}};
      const ToolPath path = toolPathOf(catalog, only);
      // Each tool is prepared twice: without a path, where unwanted products become outlines, and
      // with one, where products off the path become placeholders. Both must agree with the whole
      // build.
      for (const ToolPath* on : {static_cast<const ToolPath*>(nullptr), &path}) {
        const ir::Catalog focused = compatibilityCatalogForRuntime(catalog, "1.0.0", &only, on);
        EXPECT_EQ(describe(focused.Products[p].Tools[t]), describe(whole.Products[p].Tools[t])) << p << ":" << t;
      }
      // Off the path, a product is a placeholder the tree skips.
      const ir::Catalog pruned = compatibilityCatalogForRuntime(catalog, "1.0.0", &only, &path);
      for (std::size_t q = 0; q < catalog.Products.size(); ++q) {
        // Indexing by q relies on placeholders keeping their places, so that the pruned catalog
        // lines up with the input.
        EXPECT_EQ(pruned.Products[q].Skip, !path.products.contains(q));
      }
    }
  }
}

TEST(CompatPrepareTest, NormalizesAliasedInput) {
  ::unsetenv("SELLBOX_COMPAT_MODE");
  const ir::Tool tool = compatibilityCatalogForRuntime(sample("seed", "", ""), "1.0.0").Products[0].Tools[0];
  // Needs two steps in order: the key moves from oldStatus to status, then the value "open"
  // becomes "OPEN".
  auto moved = normalizeCompatibilityInput(json{{"oldStatus", "open"}}, tool);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, (json{{"status", "OPEN"}}));

  // Both keys hold the same value and the input is still refused, since the check looks at the
  // keys alone.
  auto both = normalizeCompatibilityInput(json{{"oldStatus", "OPEN"}, {"status", "OPEN"}}, tool);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().Find()->Reason, "conflicting_parameter_aliases");

  auto numeric = normalizeCompatibilityInput(json{{"status", 3}}, tool);
  ASSERT_FALSE(numeric.has_value());
  EXPECT_EQ(numeric.error().Find()->Subreason, "enum_value_not_allowed");
  EXPECT_EQ(numeric.error().Find()->Message, "parameter status has invalid value \"3\" (allowed: OPEN, CLOSED)");
}

TEST(CompatIntentTest, IntentAndReceiptAgreement) {
  cobracmd::Command root;
  root.Use = "sellbox";
  auto leaf_owned = std::make_unique<cobracmd::Command>();
  leaf_owned->Use = "list";
  // The root owns the leaf, so this pointer stays valid as long as root does. The calls below are
  // given the leaf, while the annotations sit on the root.
  cobracmd::Command* leaf = &root.AddCommand(std::move(leaf_owned));

  executor::Invocation inv;
  inv.Product.ID = "ulvo";
  inv.Product.ServiceName = " im ";
  inv.Tool = makeTool("list", "orders");
  inv.Catalog.Source = "live";
  EXPECT_FALSE(executionCompatibilityIntent(leaf, inv));  // the root has no annotations

  // Starts from a decision that is accepted and replaces the given fields, so each bad case
  // differs from the good one in a single field and shows that this field alone is enough to
  // refuse an intent.
  auto decision = [](json overrides) {
    json d{{"mode", "safe"}, {"outcome", "auto_execute"}, {"transformations", {"path_case"}},
           {"all_tokens_consumed", true}, {"parameter_loss", false}, {"blocked", false}};
    d.update(overrides);
    return d.dump();
  };
  root.Annotations[std::string(kAnnotationCompatibilityRequestedPath)] = "ULVO.orders.list";
  for (const json& bad : {json{{"mode", "shadow"}}, json{{"blocked", true}}, json{{"parameter_loss", true}},
                          json{{"all_tokens_consumed", false}}, json{{"transformations", json::array()}},
                          json{{"transformations", {"Path-Case"}}}}) {
    root.Annotations[std::string(kAnnotationCompatibilityDecision)] = decision(bad);
    EXPECT_FALSE(executionCompatibilityIntent(leaf, inv)) << bad;
  }
  // No override: the unchanged decision must yield an intent, which proves that the refusals above
  // came from the altered fields.
  root.Annotations[std::string(kAnnotationCompatibilityDecision)] = decision(json::object());
  auto intent = executionCompatibilityIntent(leaf, inv);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->ResolvedPath, "ulvo.orders.list");
  // The service name was set as " im ", so this also checks that the identity is trimmed.
  EXPECT_EQ(intent->ServiceIdentity, "im");

  inv.Compatibility = intent;
  executor::Invocation other = inv;
  // What ran is now "get" while what was sent was "list". The two paths differ, so no receipt may
  // be recorded.
  other.Tool.CLIName = "get";
  recordExecutionCompatibilityReceipt(leaf, other, inv);
  EXPECT_FALSE(executionCompatibilityReceipt(leaf));
  recordExecutionCompatibilityReceipt(leaf, inv, inv);
  auto receipt = executionCompatibilityReceipt(leaf);
  ASSERT_TRUE(receipt);
  // The receipt names the command as typed, with the root's name in front and spaces in place of
  // dots.
  EXPECT_EQ(receipt->CanonicalCommand, "sellbox ulvo orders list");
  clearExecutionCompatibilityReceipt(leaf);
  EXPECT_FALSE(executionCompatibilityReceipt(leaf));
}

}  // namespace
}  // namespace sellbox::cli
