/*
 * Checks the embedded QMV manifests, one of frozen tool names and one of seed tools, both as they
 * stand and after one small change at a time. The case tables parse a manifest to JSON, mutate it,
 * dump it back to text and compare the resulting error with an expected stage name. A changed tool
 * also breaks the manifest's own digest, so the reseal helpers recompute digest and count where a
 * later rule is to be reached. The run-once load is tested over local state objects, apart from
 * the state behind NewProductionCatalogAdapter.
 */
#include "mcpadapter/qmv/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "mcp2cli/raw_tool_json.hpp"
#include "mcpadapter/qmv/canonical.hpp"
#include "mcpadapter/qmv/manifest_internal.hpp"
#include "mcpadapter/qmv/test_support.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::mcpadapter::qmv {
namespace {

using testing::Json;

// Compared as a whole, ordered vector with the seed's RPC names, so adding, dropping or moving a
// tool in the seed fails the test until this list follows.
const char* const kSeedNames[] = {
    "qmv_analyze_merge_optimize_material", "qmv_batch_edit_optimize", "qmv_batch_optimize_product_detail",
    "qmv_list_products_by_name", "qmv_list_risk_brand_name", "qmv_new_publish_product", "qmv_optimize_product_detail",
    "qmv_predict_category", "qmv_product_delete_draft", "qmv_product_edit_draft_basic_info",
    "qmv_product_edit_draft_certificate", "qmv_product_edit_draft_customization", "qmv_product_edit_draft_detail",
    "qmv_product_edit_draft_fulfillment", "qmv_product_edit_draft_sample", "qmv_product_edit_draft_specialService",
    "qmv_product_edit_draft_trade", "qmv_product_query_information", "qmv_product_submit_draft",
    "qmv_query_attribute_info", "qmv_query_attribute_options_info", "qmv_query_material_analysis_result",
    "qmv_query_product_by_id", "qmv_query_sub_tasks_by_parent_id",
};

// Expect a failure whose text is the sentinel's with the stage (none: the
// bare sentinel).
template <class T>
void expectStage(const std::expected<T, errors::Error>& got, const std::string& stage, const std::string& label) {
  // The assertion leaves just this helper, so a loop over cases goes on to the next one. It must
  // come first, because error() may not be called on a result that holds a value.
  ASSERT_FALSE(got.has_value()) << label;
  EXPECT_TRUE(HasSentinel(got.error(), ErrInvalidReleaseAsset())) << label;
  EXPECT_EQ(got.error().Text(), stage.empty() ? "invalid QMV release asset" : "invalid QMV release asset: " + stage)
      << label;
}

// Parses afresh for every call, so a mutation in one case cannot leak into the next.
Json embeddedFreeze() { return Json::parse(EmbeddedFrozenNameManifest()); }
Json embeddedSeed() { return Json::parse(EmbeddedSeedManifest()); }

// Recomputes the mapping digest over the entries as they stand.
void resealFreeze(Json& doc) {
  std::vector<canonical::FrozenEntry> entries;
  for (const auto& e : doc["tools"]) {
    // The initializer goes by position: domain, RPC name, command, group, CLI name. Swapping two
    // of them still compiles, since all are strings, but gives another digest.
    entries.push_back({e["domain_name"], e["rpc_name"], e["command"], e["group"], e["cli_name"]});
  }
  doc["mapping_sha256"] = strutil::SHA256Hex(*canonical::FrozenEntries(entries));
  // Follows the number of entries too; otherwise a case that empties the list would fail for its
  // count not matching rather than for being empty.
  doc["frozen_tool_count"] = doc["tools"].size();
}

void resealSeed(Json& doc) {
  auto tools = mcp2cli::RawToolsFromJSON(doc["tools"]);
  ASSERT_TRUE(tools.has_value());
  // The digest is taken over the parsed tools, not over the JSON text, so the mutated tools must
  // still be readable by RawToolsFromJSON. Without this step a changed tool would stop at "seed
  // digest" and not get to admission or projection.
  doc["source_sha256"] = *SeedSourceSHA256(*tools);
  doc["source_tool_count"] = doc["tools"].size();
}

TEST(EmbeddedManifestTest, ProductionAdapterServesTheReviewedSeed) {
  auto names = ParseFrozenNameManifest(EmbeddedFrozenNameManifest());
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  // The lookup ignores blanks around the name, and the capital inside "specialService" becomes a
  // dash in the CLI name.
  EXPECT_EQ((*names)->Resolve(" qmv_product_edit_draft_specialService "),
            std::optional<std::string>("product-edit-draft-special-service"));
  EXPECT_EQ((*names)->Resolve("qmv_unknown"), std::nullopt);

  auto first = NewProductionCatalogAdapter();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto second = NewProductionCatalogAdapter();
  ASSERT_TRUE(second.has_value());
  // Two calls give two adapter objects, while the seed provider and the name table beneath them
  // are the same shared instances.
  EXPECT_NE(*first, *second);
  EXPECT_EQ((*first)->fallback(), (*second)->fallback());
  EXPECT_EQ((*first)->names(), (*second)->names());

  auto seed = (*first)->fallback()->LoadSeed();
  ASSERT_TRUE(seed.has_value()) << seed.error().Text();
  EXPECT_EQ(seed->CatalogStatus, "fallback");
  EXPECT_EQ(seed->CatalogSource, "seed");
  EXPECT_EQ(seed->CatalogRevision.size(), 32u);
  ASSERT_EQ(seed->Products.size(), 1u);
  std::vector<std::string> rpcs;
  for (const auto& tool : seed->Products[0].Tools) {
    rpcs.push_back(tool.RPCName);
    EXPECT_EQ(std::optional<std::string>(tool.CLIName), (*names)->Resolve(tool.RPCName));
  }
  EXPECT_EQ(rpcs, std::vector<std::string>(std::begin(kSeedNames), std::end(kSeedNames)));
  // each load is a fresh composition
  auto again = (*first)->fallback()->LoadSeed();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *seed);
}

TEST(FrozenNameManifestTest, EveryRuleFailsWithItsStage) {
  using Mutation = std::function<void(Json&)>;
  // Nothing is resealed here, so a changed entry is caught by its old digest. A version of 2 has
  // the right type and fails in the envelope, while "1" or 1.5 has the wrong type and fails as
  // JSON.
  struct Case {
    const char* name;
    Mutation mutate;
    std::string stage;  // "-" for success
  } cases[] = {
      {"upper-case digest", [](Json& d) { 
         // Letter case in the digest does not matter, but the next case shows that blanks around
         // it do.
         std::string digest = d["mapping_sha256"];
         std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char ch) { return std::toupper(ch); });
         d["mapping_sha256"] = digest;
       }, "-"},
      {"blanks around the digest", [](Json& d) { d["mapping_sha256"] = " " + d["mapping_sha256"].get<std::string>() + " "; },
       "freeze digest"},
      {"changed entry, old digest", [](Json& d) { d["tools"][0]["cli_name"] = "analyze"; }, "freeze digest"},
      {"version 2", [](Json& d) { d["version"] = 2; }, "freeze envelope"},
      {"other source", [](Json& d) { d["source_url"] = "https://example.test/toolkits/search?toolkit=veltrix-qmv"; },
       "freeze envelope"},
      {"short source digest", [](Json& d) { d["source_sha256"] = "abc"; }, "freeze envelope"},
      {"zero source count", [](Json& d) { d["source_tool_count"] = 0; }, "freeze envelope"},
      {"count mismatch", [](Json& d) { d["frozen_tool_count"] = 23; }, "freeze envelope"},
      {"unknown top-level key", [](Json& d) { d["extra"] = 1; }, "freeze JSON"},
      {"unknown entry key", [](Json& d) { d["tools"][0]["alias"] = "x"; }, "freeze JSON"},
      {"version as text", [](Json& d) { d["version"] = "1"; }, "freeze JSON"},
      {"fractional version", [](Json& d) { d["version"] = 1.5; }, "freeze JSON"},
  };
  for (const auto& c : cases) {
    Json doc = embeddedFreeze();
    c.mutate(doc);
    auto got = ParseFrozenNameManifest(doc.dump());
    if (c.stage == "-") {
      // The message after << is evaluated just when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    } else {
      expectStage(got, c.stage, c.name);
    }
  }
}

TEST(FrozenNameManifestTest, EntryRulesAreCheckedOverResealedManifests) {
  using Mutation = std::function<void(Json&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    std::string stage;
  } cases[] = {
      {"padded values", [](Json& d) { d["tools"][0]["group"] = " product "; d["tools"][0]["rpc_name"] = " qmv_x "; }, "-"},
      {"capital letters", [](Json& d) { d["tools"][0]["cli_name"] = "Analyze"; }, "freeze mapping"},
      {"underscore", [](Json& d) { d["tools"][0]["cli_name"] = "analyze_merge"; }, "freeze mapping"},
      {"other domain", [](Json& d) { d["tools"][0]["domain_name"] = "veltrix__ulvo-qmv-product-agent"; }, "freeze mapping"},
      {"other command", [](Json& d) { d["tools"][0]["command"] = "ulvo"; }, "freeze mapping"},
      {"blank rpc", [](Json& d) { d["tools"][0]["rpc_name"] = " "; }, "freeze mapping"},
      {"rpc twice", [](Json& d) { d["tools"][1]["rpc_name"] = d["tools"][0]["rpc_name"]; }, "duplicate freeze identity"},
      {"path twice", [](Json& d) { d["tools"][1]["cli_name"] = d["tools"][0]["cli_name"]; }, "duplicate freeze path"},
      {"no entries", [](Json& d) { d["tools"] = Json::array(); }, "freeze envelope"},
  };
  for (const auto& c : cases) {
    Json doc = embeddedFreeze();
    c.mutate(doc);
    // Must follow the mutation: the digest and count then agree with the changed entries, and the
    // failure comes from the entry rule under test.
    resealFreeze(doc);
    auto got = ParseFrozenNameManifest(doc.dump());
    if (c.stage == "-") {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    } else {
      expectStage(got, c.stage, c.name);
    }
  }
}

TEST(FrozenNameManifestTest, BytesThatAreNotOneStrictDocument) {
  const std::string valid(EmbeddedFrozenNameManifest());
  std::string duplicated = valid;
  // Works on the text because a Json object cannot hold the same key twice; the second "version"
  // goes right after the opening brace.
  duplicated.insert(duplicated.find('{') + 1, R"("version":1,)");
  // An empty stage means the bare sentinel. The oversized case is all blanks, which would not
  // parse either, so getting the bare sentinel and not "freeze JSON" shows that the size is
  // checked before parsing.
  struct Case {
    const char* name;
    std::string bytes;
    std::string stage;
  } cases[] = {
      {"empty", "", ""},
      {"over the cap", std::string(kMaxManifestBytes + 1, ' '), ""},
      {"two values", valid + " {}", "freeze JSON"},
      {"duplicate key", duplicated, "freeze JSON"},
      {"an array", "[]", "freeze JSON"},
  };
  for (const auto& c : cases) expectStage(ParseFrozenNameManifest(c.bytes), c.stage, c.name);
}

// Dereferenced unchecked, so it relies on the embedded name manifest being valid.
std::shared_ptr<const FrozenNameResolver> embeddedNames() { return *ParseFrozenNameManifest(EmbeddedFrozenNameManifest()); }

TEST(SeedManifestTest, EveryRuleFailsWithItsStage) {
  using Mutation = std::function<void(Json&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    // True where the changed tool must get past the digest to reach admission or projection. It
    // has to stay false for the count mismatch, since resealing would overwrite the wrong count
    // with the right one.
    bool reseal;
    std::string stage;
  } cases[] = {
      {"keys reordered", [](Json& d) {
         // Reverses the members of the input schema and lists the descriptor's own keys in another
         // order. The old digest must still hold, which shows that member order plays no part in
         // it.
         Json& tool = d["tools"][0];
         Json reordered = Json::object();
         for (const char* key : {"_meta", "outputSchema", "inputSchema", "description", "name"}) reordered[key] = tool[key];
         Json schema = Json::object();
         for (auto it = reordered["inputSchema"].rbegin(); it != reordered["inputSchema"].rend(); ++it) {
           schema[it.key()] = it.value();
         }
         reordered["inputSchema"] = schema;
         tool = reordered;
       }, false, "-"},
      {"integral float written as a fraction", [](Json& d) {
         // Dumped as 30000.0, yet the old digest must match, so a float with a whole value counts
         // as the same number as its integer form.
         d["tools"][0]["_meta"]["aggregator_server_timeout_ms"] = 30000.0;
       }, false, "-"},
      {"one description character", [](Json& d) {
         std::string text = d["tools"][3]["description"];
         d["tools"][3]["description"] = text + "。";
       }, false, "seed digest"},
      {"padded environment", [](Json& d) { d["environment"] = " prod"; }, false, "seed envelope"},
      {"other toolkit", [](Json& d) { d["toolkit"] = "veltrix"; }, false, "seed envelope"},
      {"count mismatch", [](Json& d) { d["source_tool_count"] = 25; }, false, "seed envelope"},
      {"unknown descriptor key", [](Json& d) { d["tools"][0]["annotations"] = Json::object(); }, false, "seed JSON"},
      {"schema not an object", [](Json& d) { d["tools"][0]["inputSchema"] = "x"; }, false, "seed JSON"},
      {"deprecated flag", [](Json& d) { d["tools"][2]["_meta"]["deprecated"] = true; }, true, "seed tool admission"},
      {"deprecation phrase", [](Json& d) { d["tools"][2]["description"] = "工具已废弃"; }, true, "seed tool admission"},
      {"foreign service", [](Json& d) { d["tools"][2]["_meta"]["toolkit_service"] = "other"; }, true,
       "seed tool admission"},
      {"blocked name", [](Json& d) { d["tools"][2]["name"] = "store_diagnose_brief"; }, true, "seed tool admission"},
      {"name that composes to nothing", [](Json& d) { d["tools"][2]["name"] = "qmv_"; }, true, "seed projection"},
      {"same name twice", [](Json& d) { d["tools"][2]["name"] = d["tools"][1]["name"]; }, true, "seed projection"},
  };
  for (const auto& c : cases) {
    Json doc = embeddedSeed();
    c.mutate(doc);
    if (c.reseal) resealSeed(doc);
    auto got = ParseSeedManifest(doc.dump(), embeddedNames());
    if (c.stage == "-") {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    } else {
      expectStage(got, c.stage, c.name);
    }
  }
  expectStage(ParseSeedManifest("", embeddedNames()), "", "empty");
  expectStage(SeedProvider({}, embeddedNames()).LoadSeed(), "", "no tools");
}

TEST(SeedManifestTest, DigestCoversEveryDescriptorButNotEmptyParts) {
  mcp2cli::RawTool plain = testing::isolatedRaw("qmv_a");
  mcp2cli::RawTool padded = plain;
  padded.Meta = Json::object();  // an empty object is left out like an absent one
  // A null schema counts as absent too, so both descriptors hash alike.
  padded.OutputSchema = Json(nullptr);
  EXPECT_EQ(*SeedSourceSHA256({plain}), *SeedSourceSHA256({padded}));
  mcp2cli::RawTool renamed = plain;
  renamed.Name = "qmv_b";
  EXPECT_NE(*SeedSourceSHA256({plain}), *SeedSourceSHA256({renamed}));
  // The order of the tools is part of the digest, unlike the order of members within a tool.
  EXPECT_NE(*SeedSourceSHA256({plain, renamed}), *SeedSourceSHA256({renamed, plain}));
  EXPECT_EQ(SeedSourceSHA256({plain})->size(), 64u);
}

TEST(SeedManifestTest, CanonicalFormEscapesHTMLAndLineSeparators) {
  // The input holds the real separator character, whereas the raw string on the right holds the
  // six-character escape that must be written for it.
  EXPECT_EQ(canonical::Encode(Json("<a>&\u2028")), R"("\u003ca\u003e\u0026\u2028")");
  // Keys are sorted at both levels, 2.50 loses its trailing zero, 1e21 gains a plus sign and 1e-7
  // stays as it is.
  auto value = canonical::Value(Json::parse(R"({"b":[1,2.50,1e21],"a":{"d":1e-7,"c":true}})"));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(canonical::Encode(*value), R"({"a":{"c":true,"d":1e-7},"b":[1,2.5,1e+21]})");
}

TEST(ProductionAdapterTest, AFailedFirstLoadIsReturnedForEveryLaterCall) {
  internal::ProductionState state;
  auto first = internal::productionAdapter(state, "{", EmbeddedSeedManifest());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "load embedded QMV CLI name freeze: invalid QMV release asset: freeze JSON");
  EXPECT_TRUE(HasSentinel(first.error(), ErrInvalidReleaseAsset()));
  // Both manifests are valid now, but the state has already been through its one load, so the
  // stored error comes back and these bytes make no difference.
  auto second = internal::productionAdapter(state, EmbeddedFrozenNameManifest(), EmbeddedSeedManifest());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().SameValue(first.error()));

  // Needs a state of its own, since the first one already holds the name manifest's failure.
  internal::ProductionState seedState;
  auto seedFailure = internal::productionAdapter(seedState, EmbeddedFrozenNameManifest(), "[]");
  ASSERT_FALSE(seedFailure.has_value());
  EXPECT_EQ(seedFailure.error().Text(), "load embedded QMV seed: invalid QMV release asset: seed JSON");
}

}  // namespace
}  // namespace sellbox::mcpadapter::qmv
