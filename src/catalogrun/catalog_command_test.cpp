// Pins how workflows find and run catalog commands: exact and normalised lookup (first match in catalog order
// wins), widening the catalog through a plain or provenance resolver, and an in-process run returning the
// envelope and metrics. Fixture: catalogCommandFixture holds ulvo (alias u) and trade; runners are scripted.
#include "catalogrun/catalog_command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>

#include "ctx/context.hpp"
#include "executor/invocation.hpp"
#include "executor/result.hpp"
#include "executor/test_support.hpp"
#include "ir/revision.hpp"
#include "ir/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "transport/client.hpp"

namespace sellbox::catalogrun {
namespace {

using Json = nlohmann::ordered_json;

// Only the group and CLI name feed the command path. Because the RPC name is derived, two tools
// built from the same arguments compare equal: "list" gives "list_rpc" wherever it is made.
ir::Tool catalogCommandTool(std::string group, std::string cliName) {
  ir::Tool tool;
  tool.Group = std::move(group);
  tool.CLIName = std::move(cliName);
  // Reads tool.CLIName, not cliName, because the parameter was moved from on the line above.
  tool.RPCName = tool.CLIName + "_rpc";
  return tool;
}

// ulvo (alias u) with ads.list and ads.get; trade with orders.list.
ir::Catalog catalogCommandFixture() {
  ir::Catalog catalog;
  ir::Product ulvo = ir::testing::product("ads-server", "ulvo",
                                          {catalogCommandTool("ads", "list"), catalogCommandTool("ads", "get")});
  // The blank alias stands ahead of the real one, so a lookup of u.ads.get has to get past an
  // entry that names nothing.
  ulvo.Aliases = {" ", "u"};
  catalog.Products.push_back(std::move(ulvo));
  // This product has no command name, so its ID stands in as the first word of the path:
  // trade.orders.list.
  catalog.Products.push_back(ir::testing::product("trade", "", {catalogCommandTool("orders", "list")}));
  // These four values differ from the seed evidence a widened catalog gets, so a test can tell an
  // untouched catalog from one that had a command added.
  catalog.CatalogSource = "live";
  catalog.CatalogStatus = "complete";
  catalog.CatalogRevision = "rev-live";
  catalog.CatalogFresh = true;
  return catalog;
}

// Flattens the catalog in product order, then tool order, so comparing the result pins where a
// command was inserted as well as whether it is there.
std::vector<std::string> catalogCommandPaths(const ir::Catalog& catalog) {
  std::vector<std::string> paths;
  for (const auto& product : catalog.Products) {
    for (const auto& tool : product.Tools) paths.push_back(executor::CommandPath(product, tool));
  }
  return paths;
}

// Runners whose only job here is to answer catalog lookups: nothing is
// scripted to run.
class CatalogPlainResolverRunner final : public executor::testing::ScriptedRunner,
                                         public executor::CatalogCommandResolver {
 public:
  // Keyed by the normalised dotted path, since that is the form the tests expect the runner to be
  // asked with.
  std::map<std::string, executor::CatalogCommandMatch> known;
  // Mutable because the resolver method is const yet has to record its calls. A path is stored
  // before it is looked up, so misses show here too.
  mutable std::vector<std::string> asked;
  std::optional<executor::CatalogCommandMatch> ResolveCatalogCommand(const ir::Catalog&,
                                                                     std::string_view path) const override {
    asked.emplace_back(path);
    auto it = known.find(std::string(path));
    if (it == known.end()) return std::nullopt;
    return it->second;
  }
};

// Offers both resolver interfaces at once, so the tests can show which one is preferred. The plain
// one finds nothing and only counts, which makes a fall back to it visible in plainAsked.
class CatalogProvenanceResolverRunner final : public executor::testing::ScriptedRunner,
                                       public executor::CatalogCommandResolver,
                                       public executor::CatalogCommandProvenanceResolver {
 public:
  // Each answer carries its own provenance next to the match, unlike the plain resolver, whose
  // answers leave the evidence to be made up by the caller.
  std::map<std::string, executor::CatalogCommandResolution> known;
  mutable std::vector<std::string> asked;
  mutable int plainAsked = 0;
  std::optional<executor::CatalogCommandMatch> ResolveCatalogCommand(const ir::Catalog&,
                                                                     std::string_view) const override {
    ++plainAsked;
    return std::nullopt;
  }
  std::optional<executor::CatalogCommandResolution> ResolveCatalogCommandWithProvenance(
      const ir::Catalog&, std::string_view path) const override {
    asked.emplace_back(path);
    auto it = known.find(std::string(path));
    if (it == known.end()) return std::nullopt;
    return it->second;
  }
};

TEST(CatalogCommandLookupTest, ExactAndNormalisedPaths) {
  const ir::Catalog catalog = catalogCommandFixture();
  struct Case {
    std::string path;
    std::string want;  // "" = not found
  } cases[] = {
      {"ulvo.ads.list", "ulvo.ads.list"},
      {"ulvo  ads list", "ulvo.ads.list"},
      {" ulvo..ads.list ", "ulvo.ads.list"},
      {"Ulvo.Ads.Get", "ulvo.ads.get"},
      {"u.ads.get", "ulvo.ads.get"},  // alias path gives the canonical path
      {"trade orders list", "trade.orders.list"},
      {"ulvo.ads", ""},  // no prefix match
      {"ulvo.ads.lis", ""},
      {"", ""},
  };
  // A failed ASSERT ends the whole test rather than one round, which keeps the later lines from
  // reading a value or an error that is not there.
  for (const Case& c : cases) {
    auto found = findCatalogCommand(catalog, c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(found) << c.path;
      EXPECT_EQ(found.error().Text(), "command path \"" + c.path + "\" not found");
      EXPECT_FALSE(found.error().IsStructured());
    } else {
      // The text after << is evaluated only when the assertion fails, so error() is not called on
      // a successful lookup.
      ASSERT_TRUE(found) << c.path << ": " << found.error().Text();
      EXPECT_EQ(found->Path, c.want) << c.path;
      // The path rebuilt from the returned product and tool must agree with the reported one. For
      // u.ads.get, both say ulvo.ads.get, so the alias does not leak into the answer.
      EXPECT_EQ(executor::CommandPath(found->Product, found->Tool), c.want);
    }
  }
  // The exact lookup itself does no normalisation.
  EXPECT_FALSE(findExactCatalogCommand(catalog, "Ulvo.ads.list"));
  // The same path without the leading space is in the catalog, so the miss comes from the space
  // alone.
  EXPECT_FALSE(findExactCatalogCommand(catalog, " ulvo.ads.list"));
}

TEST(CatalogCommandLookupTest, FirstMatchInCatalogOrderWins) {
  ir::Catalog catalog = catalogCommandFixture();
  // A later product claiming the same path through an alias loses.
  ir::Product shadow = ir::testing::product("shadow", "other", {catalogCommandTool("ads", "list")});
  // With this alias the shadow product answers to ulvo.ads.list as well as to its canonical
  // other.ads.list, so two products compete for one path.
  shadow.Aliases = {"ulvo"};
  catalog.Products.insert(catalog.Products.end(), shadow);
  auto found = findExactCatalogCommand(catalog, "ulvo.ads.list");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Product.ID, "ads-server");

  // An alias path of an earlier product beats the canonical path of a later one.
  ir::Catalog aliasFirst;
  // The same two products in reverse order: the shadow is now first, so position alone decides the
  // outcome.
  aliasFirst.Products = {shadow, catalogCommandFixture().Products[0]};
  found = findExactCatalogCommand(aliasFirst, "ulvo.ads.list");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Product.ID, "shadow");
  // The reported path is the canonical one of the product that won, even though it differs from
  // the path that was asked for.
  EXPECT_EQ(found->Path, "other.ads.list");
}

TEST(CatalogCommandLookupTest, ResolveAsksTheRunnerWithTheNormalisedPath) {
  const ir::Catalog catalog = catalogCommandFixture();
  CatalogPlainResolverRunner runner;
  // The fixture has no ads.delete, so a successful lookup of it can only have come from the
  // runner.
  runner.known["ulvo.ads.delete"] = {catalog.Products[0], catalogCommandTool("ads", "delete"), "ulvo.ads.delete"};

  auto inCatalog = resolveCatalogCommand(catalog, &runner, "ulvo ads list");
  ASSERT_TRUE(inCatalog);
  EXPECT_EQ(inCatalog->Path, "ulvo.ads.list");
  // A command found in the catalog is answered from there, and the runner is not consulted at all.
  EXPECT_TRUE(runner.asked.empty());

  // The leading space, the doubled space and the capital D are all gone by the time the runner is
  // asked, and it is asked once.
  auto viaRunner = resolveCatalogCommand(catalog, &runner, " ulvo  ads Delete");
  ASSERT_TRUE(viaRunner);
  EXPECT_EQ(viaRunner->Path, "ulvo.ads.delete");
  EXPECT_EQ(runner.asked, std::vector<std::string>{"ulvo.ads.delete"});

  auto unknown = resolveCatalogCommand(catalog, &runner, "ulvo  ads nope");
  ASSERT_FALSE(unknown);
  // The message keeps the path as the caller typed it, doubled space included, although the lookup
  // works on the normalised form.
  EXPECT_EQ(unknown.error().Text(), R"(command path "ulvo  ads nope" not found)");

  // Runners without the capability, and no runner, resolve nothing more.
  executor::testing::ScriptedRunner plain;
  // The runner that knows this path is not the one passed here, so finding nothing shows that a
  // runner lacking the resolver interface is accepted and simply adds no commands.
  EXPECT_FALSE(resolveCatalogCommand(catalog, &plain, "ulvo.ads.delete"));
  EXPECT_FALSE(resolveCatalogCommand(catalog, nullptr, "ulvo.ads.delete"));
}

TEST(CatalogCommandLookupTest, PreparseCommandTokens) {
  using Args = std::vector<std::string>;
  // The rows together fix these rules. At most three words are kept, trimmed, and blank ones are
  // skipped. Flags known to take a value, such as --format and -o, swallow the next argument
  // unless written with "=". Known switches such as --debug, -v and --async are passed over
  // anywhere. An unknown flag is passed over before the first word but ends the scan after it, as
  // "--" does: "ulvo --verbose ads list" leaves just "ulvo".
  struct Case {
    Args args;
    Args want;
  } cases[] = {
      {{"--format", "json", "ulvo", "ads", "list", "--page", "2"}, {"ulvo", "ads", "list"}},
      {{"--format=json", "ulvo", "ads", "list"}, {"ulvo", "ads", "list"}},
      {{"ulvo", "--verbose", "ads", "list"}, {"ulvo"}},
      {{"--verbose", "ulvo", "ads", "list"}, {"ulvo", "ads", "list"}},
      {{"--verbose", "value", "ads"}, {"value", "ads"}},  // an unknown flag never takes a value
      {{"ulvo", "--", "ads", "list"}, {"ulvo"}},
      {{"-o", "out.json", "--debug", "ulvo", "-v", " ", "ads", "--async", "list"}, {"ulvo", "ads", "list"}},
      {{" ulvo ", "ads", "list", "extra"}, {"ulvo", "ads", "list"}},
      {{"ulvo", "--jq"}, {"ulvo"}},  // a value flag at the end consumes nothing
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preparseCommandTokens(c.args), c.want) << testing::PrintToString(c.args);
  }
}

TEST(CatalogCommandEffectiveTest, PlainResolverAddsASeedCommand) {
  const ir::Catalog catalog = catalogCommandFixture();
  CatalogPlainResolverRunner runner;
  ir::Product resolvedProduct = catalog.Products[0];
  // The domain marks the runner's copy of the product. If that copy replaced the catalog's own
  // product, the mark would appear in the result.
  resolvedProduct.DomainName = "ads.example";
  runner.known["ulvo.ads.pause"] = {resolvedProduct, catalogCommandTool("ads", "pause"), "ulvo.ads.pause"};

  // The value of --format is not taken for a command word, and --id comes after the third word, so
  // the path looked up is ulvo.ads.pause.
  ir::Catalog got =
      effectiveCatalogForRequestedArgs(catalog, &runner, {"--format", "json", "ulvo", "ads", "pause", "--id", "2"});
  // The new tool goes behind the existing tools of its product, not to the end of the catalog, so
  // trade.orders.list stays last.
  EXPECT_EQ(catalogCommandPaths(got),
            (std::vector<std::string>{"ulvo.ads.list", "ulvo.ads.get", "ulvo.ads.pause", "trade.orders.list"}));
  // The tool joins the product of the same ID; the product itself is not replaced.
  EXPECT_EQ(got.Products[0].DomainName, "");
  // A plain resolver gives no provenance, so the widened catalog may not go on claiming to be
  // live, complete and fresh. It is marked as seed data instead.
  EXPECT_EQ(got.CatalogSource, "seed");
  EXPECT_EQ(got.CatalogStatus, "fallback");
  EXPECT_FALSE(got.CatalogFresh);

  // The expected revision is computed from a catalog holding nothing but the resolved command, so
  // the other commands of the fixture do not influence it. This product has neither the alias nor
  // the domain of the resolved one, and the revision still has to match.
  ir::Catalog evidence;
  evidence.Products.push_back(ir::testing::product("ads-server", "ulvo", {catalogCommandTool("ads", "pause")}));
  EXPECT_EQ(got.CatalogRevision, ir::ComputeCatalogRevision(evidence));
  EXPECT_EQ(got.CatalogRevision.size(), 32u);

  // The catalog passed in still has its own tools and evidence.
  EXPECT_EQ(catalog.Products[0].Tools.size(), 2u);
  EXPECT_EQ(catalog.CatalogSource, "live");
}

TEST(CatalogCommandEffectiveTest, LongestPathFirstAndUnchangedCases) {
  const ir::Catalog catalog = catalogCommandFixture();
  CatalogPlainResolverRunner runner;
  // Known to the runner so that the cases below which leave the catalog unchanged do so because
  // the runner was not asked for it, not because it had no answer.
  runner.known["ulvo.ads.pause"] = {catalog.Products[0], catalogCommandTool("ads", "pause"), "ulvo.ads.pause"};

  // The three-word path is unknown; the two-word one names a group of the
  // catalog, which lacks no command, so the runner is not asked for it.
  EXPECT_EQ(effectiveCatalogForRequestedArgs(catalog, &runner, {"ulvo", "ads", "resume"}), catalog);
  // One entry proves two things: the three-word path was tried, and ulvo.ads was not tried after
  // it.
  EXPECT_EQ(runner.asked, std::vector<std::string>{"ulvo.ads.resume"});
  // A group named alone (its help, say), by its name or the product's alias.
  runner.asked.clear();
  EXPECT_EQ(effectiveCatalogForRequestedArgs(catalog, &runner, {"ulvo", "ads", "--help"}), catalog);
  EXPECT_EQ(effectiveCatalogForRequestedArgs(catalog, &runner, {"u", "ads"}), catalog);
  EXPECT_TRUE(runner.asked.empty());
  // Two words that name nothing the catalog has are asked for.
  EXPECT_EQ(effectiveCatalogForRequestedArgs(catalog, &runner, {"ulvo", "adx"}), catalog);
  // Unlike ulvo.ads, this path matches no group, so it could be a two-word command the catalog
  // lacks, and the runner gets the chance to supply it.
  EXPECT_EQ(runner.asked, std::vector<std::string>{"ulvo.adx"});

  // A two-word exact command stops the search once the longer path fails.
  ir::Catalog twoWord = catalog;
  // An empty group makes the path just health.ping, a complete command in two words.
  twoWord.Products.push_back(ir::testing::product("health", "health", {catalogCommandTool("", "ping")}));
  runner.asked.clear();
  EXPECT_EQ(effectiveCatalogForRequestedArgs(twoWord, &runner, {"health", "ping", "extra"}), twoWord);
  // The longer path is asked for first. After that miss health.ping is found in the catalog
  // itself, so no second question follows.
  EXPECT_EQ(runner.asked, std::vector<std::string>{"health.ping.extra"});

  runner.asked.clear();
  // The unknown flag after the first word cuts the command down to "ulvo". One word is no command
  // path, so the runner is not asked, although it knows ulvo.ads.pause.
  EXPECT_EQ(effectiveCatalogForRequestedArgs(catalog, &runner, {"ulvo", "--verbose", "ads", "pause"}), catalog);
  EXPECT_EQ(effectiveCatalogForRequestedArgs(catalog, &runner, {"ulvo", "ads", "list"}), catalog);
  EXPECT_TRUE(runner.asked.empty());
  // A null runner is allowed and leaves the catalog as it was, even for a command that is missing.
  EXPECT_EQ(effectiveCatalogForRequestedArgs(catalog, nullptr, {"ulvo", "ads", "pause"}), catalog);
}

TEST(CatalogCommandEffectiveTest, ProvenanceResolverIsAskedInsteadOfThePlainOne) {
  const ir::Catalog catalog = catalogCommandFixture();
  CatalogProvenanceResolverRunner runner;
  // Two tools, of which only x.b is asked for, so the test can see whether the unrequested x.a is
  // brought in along with it.
  ir::Product fresh = ir::testing::product("buyers", "ulvo-buyers",
                                           {catalogCommandTool("x", "a"), catalogCommandTool("x", "b")});
  // The padded strings check that provenance is trimmed on its way into the catalog: " last_good "
  // has to come out as "last_good".
  runner.known["ulvo-buyers.x.b"] = {fresh, fresh.Tools[1], "ulvo-buyers.x.b",
                                     executor::CatalogProvenance{" last_good ", " rev-lg ", " fallback ", true}};
  // The runner maps an unknown path onto a command the catalog already has.
  runner.known["ulvo.ads.old-list"] = {catalog.Products[0], catalog.Products[0].Tools[0], "ulvo.ads.list",
                                       executor::CatalogProvenance{"seed", "rev-seed", "fallback", false}};

  ir::Catalog got = effectiveCatalogForRequestedArgs(catalog, &runner, {"ulvo-buyers", "x", "b"});
  // Must hold before Products[2] is read below; a failed ASSERT leaves the test instead of
  // indexing past the end.
  ASSERT_EQ(got.Products.size(), 3u);
  // A new product holds only the resolved tool.
  EXPECT_EQ(got.Products[2].ID, "buyers");
  ASSERT_EQ(got.Products[2].Tools.size(), 1u);
  EXPECT_EQ(got.Products[2].Tools[0].CLIName, "b");
  EXPECT_EQ(got.CatalogSource, "last_good");
  EXPECT_EQ(got.CatalogRevision, "rev-lg");
  EXPECT_EQ(got.CatalogStatus, "fallback");
  // Taken from the resolver's provenance. With a plain resolver the same kind of addition comes
  // out as not fresh.
  EXPECT_TRUE(got.CatalogFresh);
  EXPECT_EQ(runner.plainAsked, 0);

  // The answer names ulvo.ads.list, which the catalog already has. Nothing is added, and the seed
  // evidence that came with the answer is not applied either, so the catalog still equals the live
  // original.
  EXPECT_EQ(effectiveCatalogForRequestedArgs(catalog, &runner, {"ulvo", "ads", "old-list"}), catalog);

  // Nothing resolved: unchanged, and still the plain resolver is never asked.
  runner.asked.clear();
  EXPECT_EQ(effectiveCatalogForRequestedArgs(catalog, &runner, {"ulvo", "ads", "nope"}), catalog);
  EXPECT_EQ(runner.asked, std::vector<std::string>{"ulvo.ads.nope"});
  // Finding nothing through the provenance resolver is final. There is no second try through the
  // plain one.
  EXPECT_EQ(runner.plainAsked, 0);
}

TEST(CatalogCommandEffectiveTest, ApplyProvenanceAlwaysOverwritesOnlyEvidence) {
  ir::Catalog catalog = catalogCommandFixture();
  // Set so that the last check can tell whether fields other than the evidence survive.
  catalog.CommandDescriptions["ulvo"] = "kept";
  // An empty provenance is not read as "nothing to say". Its blanks and false replace "live",
  // "rev-live", "complete" and true.
  ir::Catalog got = applyExactCatalogProvenance(catalog, executor::CatalogProvenance{});
  EXPECT_EQ(got.CatalogSource, "");
  EXPECT_EQ(got.CatalogRevision, "");
  EXPECT_EQ(got.CatalogStatus, "");
  EXPECT_FALSE(got.CatalogFresh);
  EXPECT_EQ(got.Products, catalog.Products);
  EXPECT_EQ(got.CommandDescriptions, catalog.CommandDescriptions);
}

// --- in-process run -----------------------------------------------------

executor::RunResult runCatalogReply(const executor::Invocation& invocation, std::optional<std::string> payload,
                                    std::string raw = {}) {
  executor::Result result = executor::ResultFor(invocation);
  // The decoded value is dereferenced unchecked, so a payload given here must be valid JSON. With
  // no payload the field is left as ResultFor made it, which the test for a missing payload relies
  // on.
  if (payload) result.Payload = *jsonstrict::Decode(*payload);
  result.RawResponse = std::move(raw);
  return result;
}

// The messaging tool whose runtime default fills limitTimeStamp.
ir::Tool runCatalogMessageTool() {
  ir::Tool tool = catalogCommandTool("im", "query-conversation-msg");
  // Replaces the derived "_rpc" name with the one this tool is called by, underscores in place of
  // hyphens.
  tool.RPCName = "query_conversation_msg";
  ir::Schema schema;
  schema.Type = "object";
  // Declared in the schema but left out of the test's params, so finding it in the sent call
  // proves that it was filled in on the way. Indexing the map creates the property.
  schema.Properties["limitTimeStamp"].Type = "integer";
  schema.Properties["conversationId"].Type = "string";
  tool.InputSchema = schema;
  return tool;
}

TEST(CatalogCommandRunTest, ReturnsTheEnvelopeAndMetrics) {
  executor::testing::ScriptedRunner runner;
  // The payload is already the business value, while the raw text still has its "data" wrapper.
  // That lets the test tell the two size metrics apart.
  runner.fallback = [](const executor::Invocation& inv, std::size_t) {
    return runCatalogReply(inv, R"({"rows":[1,2]})", R"({"data":{"rows":[1,2]}})");
  };
  // The blank ID leaves the command name as the only source for both the label and the first word
  // of the path.
  ir::Product product = ir::testing::product(" ", "ulvo", {});
  // The product label has to come out as "ulvo" even with this key set.
  product.ServerKey = "server-key";
  const ir::Tool tool = runCatalogMessageTool();
  const Json params = {{"conversationId", "c1"}};

  auto run = runCatalogCommandWithMetrics(ctx::Context(), runner, params, product, tool);
  ASSERT_TRUE(run) << run.error().Text();
  ASSERT_TRUE(run->Payload);
  EXPECT_EQ((*run->Payload)["success"], true);
  EXPECT_EQ((*run->Payload)["data"], Json::parse(R"({"rows":[1,2]})"));
  EXPECT_TRUE((*run->Payload)["meta"].is_object());
  EXPECT_EQ(run->CommandPath, "ulvo.im.query-conversation-msg");
  EXPECT_EQ(run->CommandText, "sellbox ulvo im query-conversation-msg");
  EXPECT_EQ(run->ProductLabel, "ulvo");  // blank DomainName and ID
  EXPECT_EQ(run->ToolLabel, "query-conversation-msg");
  // Counted over the whole raw text: 8 bytes for {"data": plus 14 for {"rows":[1,2]} plus 1 for
  // the closing brace.
  EXPECT_EQ(run->RawResponseBytes, 23);
  EXPECT_EQ(run->ResponseBytes, 14);  // the reply's data value
  // Measured from the encoded envelope rather than written as a number, because the envelope
  // includes a meta object whose content this test does not fix.
  EXPECT_EQ(run->PayloadBytes, static_cast<std::int64_t>(jsonstrict::Encode(*run->Payload).size()));

  // One plain invocation; the runtime default went into a copy.
  const std::vector<executor::Invocation> seen = runner.calls();
  ASSERT_EQ(seen.size(), 1u);
  const executor::Invocation& sent = seen[0];
  // Together with the check that params is unchanged, this shows the default was added to the sent
  // copy and not to the caller's object.
  EXPECT_TRUE(sent.Params->contains("limitTimeStamp"));
  EXPECT_EQ((*sent.Params)["conversationId"], "c1");
  EXPECT_EQ(params, Json({{"conversationId", "c1"}}));
  EXPECT_FALSE(sent.DryRun);
  EXPECT_FALSE(sent.Compatibility);
  // Running a command directly puts no catalog evidence on the invocation.
  EXPECT_EQ(sent.Catalog, executor::CatalogProvenance{});
  EXPECT_EQ(sent.Async.Mode, executor::AsyncMode::Auto);

  // The plain variant must return the same payload as the one with metrics, only without the
  // figures around it.
  auto plain = runCatalogCommand(ctx::Context(), runner, params, product, tool);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, run->Payload);
}

TEST(CatalogCommandRunTest, AWriteAskedAgainInTheSameRunIsAnsweredByItsFirstAnswer) {
  // A lookup the catalog counts as a write, retried by its workflow with the
  // same request: refused as just made by this run, it is answered by the
  // answer the first call was given, not reported as a failure.
  const strutil::ScopedTempDir tmp("catalog_same_run");
  // Declared after the temporary directory, so it is destroyed first: the variable is restored
  // before the folder it points to is removed.
  const strutil::ScopedEnv config("SELLBOX_CONFIG_DIR", (tmp.path() / "config").c_str());
  executor::testing::ScriptedRunner runner;
  runner.fallback = [](const executor::Invocation& inv, std::size_t) {
    return runCatalogReply(inv, R"({"items":[{"rfqId":1}]})");
  };
  ir::Tool tool = catalogCommandTool("rfq", "detail-search-batch");
  // Makes the tool count as a write whatever its name suggests, and the repeat handling under test
  // concerns writes.
  tool.MutatingOverride = true;
  const ir::Product product = ir::testing::product("rfq", "rfq", {tool});
  const Json params = {{"rfqIds", {1}}};
  auto first = runCatalogCommand(ctx::Context(), runner, params, product, tool);
  ASSERT_TRUE(first) << first.error().Text();
  auto again = runCatalogCommand(ctx::Context(), runner, params, product, tool);
  ASSERT_TRUE(again) << again.error().Text();
  // Only the data is compared, which leaves the meta of the two envelopes free to differ. The
  // double dereference goes through the expected value and then the payload it holds.
  EXPECT_EQ((**again)["data"], (**first)["data"]);
  // The second request was answered without reaching the runner. Without this check, two real
  // calls with equal replies would pass as well.
  EXPECT_EQ(runner.calls().size(), 1u);
}

TEST(CatalogCommandRunTest, NoPayloadIsNoErrorAndCountsAsNull) {
  executor::testing::ScriptedRunner runner;
  runner.fallback = [](const executor::Invocation& inv, std::size_t) { return runCatalogReply(inv, std::nullopt); };
  ir::Product product = ir::testing::product("", "", {});
  // The domain is used for the label, trimmed, ahead of the ID.
  product.DomainName = " ads.example ";
  product.ID = "ads-server";
  const ir::Tool tool = catalogCommandTool("ads", "list");

  auto run = runCatalogCommandWithMetrics(ctx::Context(), runner, Json::object(), product, tool);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_FALSE(run->Payload);
  // A missing payload is measured as the JSON text null, which is four bytes, and not as zero.
  EXPECT_EQ(run->PayloadBytes, 4);
  EXPECT_EQ(run->RawResponseBytes, 0);
  EXPECT_EQ(run->ProductLabel, "ads.example");
  // The path does not use the domain. With no command name it starts with the ID, so the label and
  // the path can name the same product differently.
  EXPECT_EQ(run->CommandPath, "ads-server.ads.list");

  auto plain = runCatalogCommand(ctx::Context(), runner, Json::object(), product, tool);
  ASSERT_TRUE(plain);
  // Success and content are separate here: the call succeeded, as asserted above, and the payload
  // it returned is empty.
  EXPECT_FALSE(*plain);
}

TEST(CatalogCommandRunTest, ErrorsComeBackAsTheSameValue) {
  const errors::Error failure = errors::NewAPI("gateway said no", {errors::WithReason("upstream_error")});
  executor::testing::ScriptedRunner runner;
  runner.fallback = [&](const executor::Invocation& inv, std::size_t) -> executor::RunResult {
    // The runner's failure pairs the error with a result. Callers of the catalog functions get
    // just the error, and it must be the same value, not a new one wrapped around it.
    return std::unexpected(executor::RunFailure{failure, executor::ResultFor(inv)});
  };
  const ir::Product product = ir::testing::product("p", "ulvo", {});
  const ir::Tool tool = catalogCommandTool("ads", "list");

  auto plain = runCatalogCommand(ctx::Context(), runner, Json::object(), product, tool);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().SameValue(failure));
  auto measured = runCatalogCommandWithMetrics(ctx::Context(), runner, Json::object(), product, tool);
  ASSERT_FALSE(measured);
  EXPECT_TRUE(measured.error().SameValue(failure));

  // A result whose response text is not JSON fails when the payload is taken.
  runner.fallback = [](const executor::Invocation& inv, std::size_t) -> executor::RunResult {
    executor::Result result = executor::ResultFor(inv);
    auto response = std::make_shared<transport::ToolCallResult>();
    // Here the runner itself succeeds. The failure arises later, when the content text is read as
    // JSON to build the payload.
    response->Content.push_back({"text", "not json"});
    result.Response = response;
    return result;
  };
  auto broken = runCatalogCommandWithMetrics(ctx::Context(), runner, Json::object(), product, tool);
  ASSERT_FALSE(broken);
  // Looks for a fragment, so the wording around it may change without breaking the test.
  EXPECT_NE(broken.error().Text().find("parse JSON response"), std::string::npos) << broken.error().Text();
}

}  // namespace
}  // namespace sellbox::catalogrun
