/*
 * These tests build a small command tree by hand, derive compatibility records from it and compare
 * the results with exact expected values. Most of them share a fixture whose tree is rebuilt for
 * each test, so a test may rewrite annotations or add commands freely. Annotations are the input
 * that carries service names, legacy paths, catalog evidence and stored candidates into the
 * records. A record list is a snapshot: after changing the tree, a test has to derive the list
 * again before checking it.
 */
#include "compat/command_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "ir/model.hpp"

namespace sellbox::compat {
namespace {

using cobracmd::Command;
using PathList = std::vector<std::vector<std::string>>;

// Ownership of the new node moves into the parent, and the reference returned by AddCommand is
// what callers keep for later edits. Groups made here get a Run handler too, so the check on
// "ulvo.orders" shows that a handler alone does not make a command executable.
Command& specsTestChild(Command& parent, std::string use, std::vector<std::string> aliases = {}) {
  auto child = std::make_unique<Command>();
  child->Use = std::move(use);
  child->Aliases = std::move(aliases);
  child->Run = [](Command&, const cobracmd::Args&) -> cobracmd::Result { return {}; };
  return parent.AddCommand(std::move(child));
}

// Writes "false" explicitly for a read-only tool, which differs from having no annotation at all:
// "purge" has none and is still expected to be mutating. A second call on the same tool overwrites
// the service set in SetUp.
void markTool(Command& tool, std::string service, bool mutating) {
  tool.Annotations[std::string(kAnnotationServiceName)] = std::move(service);
  tool.Annotations[std::string(kAnnotationDynamicMutating)] = mutating ? "true" : "false";
}

// The candidate switch is needed because a live command and a stored candidate may share one path,
// as "ulvo.orders.list" does below. The result points into the given vector, so it must be looked
// up again once that vector is reassigned.
const CommandSpec* specAt(const std::vector<CommandSpec>& specs, const std::string& dotted, bool candidate = false) {
  auto it = std::ranges::find_if(specs, [&](const CommandSpec& s) {
    return dottedPath(s.Path) == dotted && s.CandidateOnly == candidate;
  });
  return it == specs.end() ? nullptr : &*it;
}

// sellbox                    persistent --format/-f, --debug/-v (bool); local --version
//   ulvo (alias u)
//     orders (alias o)
//       list                 --limit/-l int, --all bool; service "order_svc"
//       cancel               --yes bool; mutating
//   purge                    static, --yes
//   internal                 hidden from agent discovery
//     tool
class SpecsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root.Use = "sellbox";
    root.PersistentFlags().String("format", "f", "auto", "");
    root.PersistentFlags().Bool("debug", "v", false, "");
    root.Flags().Bool("version", "", false, "");
    ulvo = &specsTestChild(root, "ulvo", {"u"});
    orders = &specsTestChild(*ulvo, "orders", {"o"});
    list = &specsTestChild(*orders, "list");
    list->Flags().Int("limit", "l", 20, "");
    list->Flags().Bool("all", "", false, "");
    markTool(*list, "order_svc", false);
    // The padding here and in the RPC name below is deliberate: the expected values are true and
    // "list_orders", so both annotations must be trimmed when read.
    list->Annotations[std::string(kAnnotationIdempotent)] = " true ";
    list->Annotations[std::string(kAnnotationRPCName)] = " list_orders ";
    cancel = &specsTestChild(*orders, "cancel");
    cancel->Flags().Bool("yes", "y", false, "");
    markTool(*cancel, "order_svc", true);
    purge = &specsTestChild(root, "purge");
    purge->Flags().Bool("yes", "", false, "");
    Command& internal = specsTestChild(root, "internal");
    // Upper case checks that the word is matched without regard to case. Hiding a command also
    // hides what is below it, so "internal.tool" must be missing from the records as well.
    internal.Annotations[std::string(kAnnotationAgentDiscoveryHidden)] = "TRUE";
    specsTestChild(internal, "tool");
  }

  Command root;
  // These pointers do not own anything; the nodes belong to the tree under root.
  Command* ulvo = nullptr;
  Command* orders = nullptr;
  Command* list = nullptr;
  Command* cancel = nullptr;
  Command* purge = nullptr;
};

TEST_F(SpecsTree, WalksVisibleCommandsWithAliasPathsAndFlags) {
  const auto specs = compatibilityCommandSpecs(&root);
  std::vector<std::string> paths;
  for (const auto& s : specs) paths.push_back(dottedPath(s.Path));
  // Siblings are expected in alphabetical order with a parent before its children, although SetUp
  // adds "ulvo" before "purge" and "list" before "cancel". The root itself yields no record.
  EXPECT_EQ(paths, (std::vector<std::string>{"purge", "ulvo", "ulvo.orders", "ulvo.orders.cancel", "ulvo.orders.list"}));

  // Two names for the product times two for the group give four paths to "list"; the canonical one
  // is left out, which leaves three aliases.
  const CommandSpec* l = specAt(specs, "ulvo.orders.list");
  ASSERT_NE(l, nullptr);
  // Product and group aliases multiply, prefix by prefix, name by name.
  EXPECT_EQ(l->Aliases, (PathList{{"ulvo", "o", "list"}, {"u", "orders", "list"}, {"u", "o", "list"}}));
  std::vector<std::string> flagNames;
  // Packs a flag into one string: "format=f" takes a value and has shorthand f, while "debugv" is
  // a switch with shorthand v. The persistent root flags are inherited by "list", but "version" is
  // local to the root and must not appear.
  for (const auto& f : l->Flags) flagNames.push_back(f.Name + (f.TakesValue ? "=" : "") + f.Shorthand);
  EXPECT_EQ(flagNames, (std::vector<std::string>{"all", "debugv", "format=f", "limit=l"}));
  EXPECT_TRUE(l->Executable);
  EXPECT_FALSE(l->Mutating);
  EXPECT_EQ(l->Idempotent, std::optional<bool>(true));
  EXPECT_EQ(l->RPCName, "list_orders");
  EXPECT_EQ(l->Evidence, CatalogEvidence{});

  const CommandSpec* group = specAt(specs, "ulvo.orders");
  ASSERT_NE(group, nullptr);
  EXPECT_FALSE(group->Executable);
  // Without the annotation the value stays unknown, which is distinct from false.
  EXPECT_FALSE(group->Idempotent.has_value());

  // "cancel" is mutating through its annotation, "purge" has no such annotation and only a --yes
  // flag. Both must come out mutating, with "yes" as the confirming flag.
  for (const char* confirmable : {"ulvo.orders.cancel", "purge"}) {
    const CommandSpec* s = specAt(specs, confirmable);
    ASSERT_NE(s, nullptr) << confirmable;
    EXPECT_TRUE(s->Mutating) << confirmable;
    EXPECT_EQ(s->ConfirmationFlag, "yes") << confirmable;
  }

  const auto known = compatibilityKnownCommandPaths(&root);
  // A count of exactly one proves both that alias spellings are known paths and that they are not
  // listed twice.
  EXPECT_EQ(std::ranges::count(known, std::vector<std::string>{"u", "o", "cancel"}), 1);
  EXPECT_EQ(std::ranges::count(known, std::vector<std::string>{"internal"}), 0);

  // Unlike the flags of a subcommand, the root's own list joins persistent and local flags, so
  // "version" is present here.
  const auto rootFlags = compatibilityRootFlagSpecs(&root);
  ASSERT_EQ(rootFlags.size(), 3u);
  EXPECT_EQ(rootFlags[0], (FlagSpec{"debug", "v", false}));
  EXPECT_EQ(rootFlags[1], (FlagSpec{"format", "f", true}));
  EXPECT_EQ(rootFlags[2], (FlagSpec{"version", "", false}));
  EXPECT_TRUE(compatibilityCommandSpecs(nullptr).empty());
}

TEST_F(SpecsTree, ServiceAliasesAndTheirConflicts) {
  auto specs = compatibilityCommandSpecs(&root);
  // Two spellings of the service, with underscore and with hyphen, times a three-word and a
  // two-word form give four aliases. "cancel" names the same service, but it lies in the same
  // product and group, so this is no conflict.
  EXPECT_EQ(specAt(specs, "ulvo.orders.list")->ServiceAliases,
            (PathList{{"ulvo", "order_svc", "list"}, {"order_svc", "list"}, {"ulvo", "order-svc", "list"},
                      {"order-svc", "list"}}));

  // A second product-group pair claiming the same token makes it ambiguous.
  Command& other = specsTestChild(root, "other");
  Command& stock = specsTestChild(other, "stock");
  // "Order-Svc" differs from "order_svc" in case and separator, yet must count as the same token.
  // Both claimants then lose their service aliases; neither wins by coming first.
  markTool(specsTestChild(stock, "list"), "Order-Svc", false);
  specs = compatibilityCommandSpecs(&root);
  EXPECT_TRUE(specAt(specs, "ulvo.orders.list")->ServiceAliases.empty());
  EXPECT_TRUE(specAt(specs, "other.stock.list")->ServiceAliases.empty());
}

TEST_F(SpecsTree, ServiceAliasesNeverShadowRootsOrGroups) {
  // "orders" is a group under ulvo: the three-word alias would be the real
  // path; "purge" is a root: the two-word alias would hide it.
  markTool(*list, "orders", false);
  // With service "purge" the possible aliases are "ulvo purge cancel" and "purge cancel"; only the
  // first survives. For "list" with service "orders" it is the other way round, so each length is
  // dropped on its own grounds.
  markTool(*cancel, "purge", false);
  const auto specs = compatibilityCommandSpecs(&root);
  EXPECT_EQ(specAt(specs, "ulvo.orders.list")->ServiceAliases, (PathList{{"orders", "list"}}));
  EXPECT_EQ(specAt(specs, "ulvo.orders.cancel")->ServiceAliases, (PathList{{"ulvo", "purge", "cancel"}}));
}

TEST(CompatSpecsServiceAliasPaths, NameRules) {
  const std::vector<std::string> path{"p", "g", "t"};
  EXPECT_EQ(compatibilityMCPServiceAliasPaths(path, "svc"), (PathList{{"p", "svc", "t"}, {"svc", "t"}}));
  // A name with a separator doubles the two basic forms to four.
  EXPECT_EQ(compatibilityMCPServiceAliasPaths(path, "a-b").size(), 4u);
  // Surrounding blanks make a name invalid here instead of being trimmed. A leading dash or an
  // inner dot also rules it out.
  for (const char* bad : {"", " svc", "svc ", "-svc", "s.v"}) {
    EXPECT_TRUE(compatibilityMCPServiceAliasPaths(path, bad).empty()) << bad;
  }
  // The path needs product, group and tool; with two words there is no group for the service name
  // to replace.
  EXPECT_TRUE(compatibilityMCPServiceAliasPaths({"p", "t"}, "svc").empty());
}

TEST_F(SpecsTree, LegacyPathsSurviveOnlyWhenUnambiguous) {
  // Only the first of the six entries may survive. The second spells the alias path "ulvo.o.list"
  // in upper case, the third is also claimed by "cancel", the fourth is not an exact equivalence,
  // the fifth has a single word and the sixth names a different canonical path.
  list->Annotations[std::string(kAnnotationLegacyPaths)] = R"([
    {"path":"orders.list","canonical_path":"ulvo.orders.list","equivalence":"exact","safe_for_mutation":true},
    {"path":"ULVO.O.LIST","canonical_path":"ulvo.orders.list","equivalence":"exact"},
    {"path":"shared.path","canonical_path":"ulvo.orders.list","equivalence":"exact"},
    {"path":"old.list","canonical_path":"ulvo.orders.list","equivalence":"approximate"},
    {"path":"single","canonical_path":"ulvo.orders.list","equivalence":"exact"},
    {"path":"elsewhere.list","canonical_path":"ulvo.stock.list","equivalence":"exact"}])";
  cancel->Annotations[std::string(kAnnotationLegacyPaths)] =
      R"([{"path":"shared.path","canonical_path":"ulvo.orders.cancel","equivalence":"exact"}])";
  auto specs = compatibilityCommandSpecs(&root);
  EXPECT_EQ(specAt(specs, "ulvo.orders.list")->LegacyPaths,
            (std::vector<LegacyPathSpec>{{{"orders", "list"}, true}}));
  // A shared legacy path is lost to both claimants, so "cancel", which declares nothing else, ends
  // with none.
  EXPECT_TRUE(specAt(specs, "ulvo.orders.cancel")->LegacyPaths.empty());

  // Unreadable text costs the command its legacy paths but not its record.
  list->Annotations[std::string(kAnnotationLegacyPaths)] = "not json";
  specs = compatibilityCommandSpecs(&root);
  EXPECT_TRUE(specAt(specs, "ulvo.orders.list")->LegacyPaths.empty());
}

// Builds an older catalog with one tool that the live tree still has and one that it lacks. The
// blanks around several names check trimming. The hidden tool and the skipped product are copies
// of usable ones, so only their flag can explain why they are absent later.
ir::Catalog candidateCatalog() {
  ir::Catalog candidates;
  candidates.CatalogRevision = "old-rev";
  candidates.CatalogStatus = "partial";
  candidates.CatalogSource = "last_good";
  ir::Product product;
  product.ID = "ulvo";
  product.Aliases = {"u"};
  product.DomainName = " orders.example ";
  ir::Tool listed;
  listed.CLIName = "list";
  listed.Group = "orders";
  listed.RPCName = " list_orders ";
  listed.Aliases = {" ls "};
  ir::Tool gone;
  gone.CLIName = "archive";
  gone.Group = "orders";
  gone.RPCName = "archive_orders";
  gone.Sensitive = true;
  ir::Tool hidden = gone;
  hidden.CLIName = "secret";
  hidden.Hidden = true;
  product.Tools = {listed, gone, hidden};
  ir::Product skipped = product;
  skipped.ID = "skipped";
  skipped.Skip = true;
  candidates.Products = {product, skipped};
  return candidates;
}

TEST_F(SpecsTree, CatalogEvidenceAndHiddenCandidates) {
  ir::Catalog catalog;
  catalog.CatalogRevision = "rev-9";
  catalog.CatalogStatus = "complete";
  catalog.CatalogSource = "last_good";
  catalog.CatalogFresh = true;
  catalog.CompatibilityCandidateCatalogs = {candidateCatalog()};
  // The evidence is attached to the product command alone, yet must show on "list" two levels
  // below it. "purge" lies outside that product and keeps empty evidence.
  attachCompatibilityCatalogEvidence({ulvo}, catalog);
  // The records handed back are the candidates as the JSON form would carry them.
  auto roundTrip = decodeCommandSpecs(encodeCommandSpecs(compatibilityHiddenSpecs(catalog.CompatibilityCandidateCatalogs)));
  ASSERT_TRUE(roundTrip);
  EXPECT_EQ(*roundTrip, compatibilityHiddenCommandSpecs(&root));

  const auto specs = compatibilityCommandSpecs(&root);
  EXPECT_EQ(specAt(specs, "ulvo.orders.list")->Evidence,
            (CatalogEvidence{"rev-9", kCatalogStatusComplete, kCatalogSourceLastGood, true}));
  EXPECT_EQ(specAt(specs, "purge")->Evidence, CatalogEvidence{});

  // A candidate is built even for a tool the live tree has.
  const CommandSpec* listed = specAt(specs, "ulvo.orders.list", true);
  ASSERT_NE(listed, nullptr);
  // Candidate aliases do not multiply as live ones do: one name is swapped at a time, so "u orders
  // ls" is not expected.
  EXPECT_EQ(listed->Aliases, (PathList{{"u", "orders", "list"}, {"ulvo", "orders", "ls"}}));
  EXPECT_EQ(listed->RPCName, "list_orders");
  EXPECT_EQ(listed->MCPServiceIdentity, "orders.example");
  EXPECT_EQ(listed->Evidence, (CatalogEvidence{"old-rev", kCatalogStatusPartial, kCatalogSourceLastGood, false}));
  EXPECT_TRUE(listed->Executable);
  EXPECT_TRUE(listed->Flags.empty());
  const CommandSpec* gone = specAt(specs, "ulvo.orders.archive", true);
  ASSERT_NE(gone, nullptr);
  // The tool is marked Sensitive in the catalog, and that is what makes its record mutating.
  EXPECT_TRUE(gone->Mutating);
  EXPECT_EQ(specAt(specs, "ulvo.orders.secret", true), nullptr);
  EXPECT_EQ(specAt(specs, "skipped.orders.list", true), nullptr);

  // Candidates are recognised, never known paths.
  const auto known = compatibilityKnownCommandPaths(&root);
  EXPECT_EQ(std::ranges::count(known, std::vector<std::string>{"ulvo", "orders", "archive"}), 0);

  // Without candidates the annotation goes away again.
  catalog.CompatibilityCandidateCatalogs.clear();
  // Attaching again must remove what the earlier call stored, or the tree would keep offering
  // outdated candidates.
  attachCompatibilityCatalogEvidence({ulvo}, catalog);
  EXPECT_TRUE(compatibilityHiddenCommandSpecs(&root).empty());
}

TEST_F(SpecsTree, StoredCandidatesAreForcedToBeInert) {
  // CandidateOnly is left false and fields that a candidate may not carry are filled in, so the
  // checks below show that reading overrides the stored text.
  CommandSpec stored;
  stored.Path = {"ulvo", "orders", "refund"};
  stored.Executable = true;
  stored.Flags = {{"yes", "y", false}};
  stored.ConfirmationFlag = "yes";
  stored.LegacyPaths = {{{"refund"}, true}};
  // This record is not Executable and has to be dropped, which is why one result is expected from
  // two stored records.
  CommandSpec group;
  group.Path = {"ulvo", "billing"};
  // The annotation sits on "purge" although the stored paths lie under "ulvo": stored candidates
  // are collected from the tree wherever they are attached.
  purge->Annotations[std::string(kAnnotationHiddenCandidates)] = encodeCommandSpecs({stored, group});
  const auto hidden = compatibilityHiddenCommandSpecs(&root);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(hidden[0].CandidateOnly);
  EXPECT_TRUE(hidden[0].Flags.empty());
  EXPECT_TRUE(hidden[0].ConfirmationFlag.empty());
  EXPECT_TRUE(hidden[0].LegacyPaths.empty());

  purge->Annotations[std::string(kAnnotationHiddenCandidates)] = "[{";
  EXPECT_TRUE(compatibilityHiddenCommandSpecs(&root).empty());
}

}  // namespace
}  // namespace sellbox::compat
