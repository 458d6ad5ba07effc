/*
 * Exercises feature installation on throwaway projects and compares the reported results, the
 * files left on disk and the error texts. The fixture makes a project directory for each test and
 * points an environment variable at a plugin root, either the shared test data or a one-feature
 * root built on the spot. The tests then call ApplyFeatures, through a helper where success is
 * expected and directly where an error is, and the last one goes through AddFeatures with its
 * project check. Within a test the project and plugin root carry over from step to step, so the
 * order of the steps matters.
 */
#include "sitebuilder/feature.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "pathutils/pathutils.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::sitebuilder {
namespace {

namespace fs = std::filesystem;
using strutil::ScopedEnv;
using strutil::ScopedTempDir;
using strutil::WriteTestFile;
using Strings = std::vector<std::string>;

// The manifests under this root determine the file counts, versions and key orders expected below,
// so a change there has to be matched here.
const std::string kFixturePlugin = std::string(SB_TESTDATA_DIR) + "/plugin";
// These headings must equal the installer's own text byte for byte, because EnvExampleSections
// compares the whole file.
constexpr const char* kPublic = "# Public frontend env (safe to expose only after provider access/RLS is configured)";
constexpr const char* kProvider =
    "# Provider runtime env names (set in provider UI or CLI prompts; do not paste values in chat)";
constexpr const char* kServer =
    "# Server-only env names (never paste values in chat; set in .env.local or provider env UI)";

// The keys are deliberately not in alphabetical order, with "name" first, so the rewritten file
// shows that they get sorted.
constexpr const char* kPackageJson =
    R"({"name":"shop","dependencies":{"react":"^19.1.0"},"devDependencies":{"vite":"^6.3.5"}})";

class Features : public ::testing::Test {
 protected:
  // Declared before project_, whose initialiser reads dir_.path(); members are initialised in
  // declaration order.
  ScopedTempDir dir_{"sitebuilder-feature"};
  std::string project_ = (dir_.path() / "shop").string();
  // Held in an optional so that a test can end one override and start another halfway through.
  std::optional<ScopedEnv> plugin_;

  void SetUp() override {
    fs::create_directories(project_);
    usePlugin(kFixturePlugin);
  }
  // The old override is destroyed before the next is built, so two settings of the same variable
  // never overlap within a test.
  void usePlugin(const std::string& root) {
    plugin_.reset();
    plugin_.emplace("TARVO_SITE_BUILDER_PLUGIN_ROOT", root.c_str());
  }
  void write(const std::string& rel, std::string_view text) { WriteTestFile(fs::path(project_) / rel, text); }
  // An unreadable file yields "<missing>", so a comparison fails with readable text instead of
  // reaching into an empty result.
  std::string read(const std::string& rel) {
    return pathutils::ReadFile(pathutils::JoinPath(project_, rel)).value_or("<missing>");
  }
  // A plugin root of its own holding one feature.
  std::string customFeature(const std::string& name, const std::string& manifest) {
    // Every call in a test shares this directory, so a second manifest for the same feature goes
    // to the same path.
    const auto root = dir_.path() / "plugin";
    WriteTestFile(root / "templates" / "features" / name / "manifest.json", manifest);
    return root.string();
  }
  // Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
  // returns a value. The error text is evaluated only when the check fails, so a missing error is
  // not dereferenced.
  FeatureResult applyOK(const Strings& features, bool force = false) {
    auto [result, err] = ApplyFeatures(project_, features, force);
    EXPECT_FALSE(err) << err->Text();
    return result;
  }
};

TEST_F(Features, DependenciesComeFirstAndMergeIntoThePackage) {
  write("package.json", kPackageJson);
  const auto r = applyOK({"supabase-stripe-orders"});
  EXPECT_TRUE(r.ok);
  // One requested name pulls in two more, and each prerequisite is listed before the feature that
  // needs it.
  EXPECT_EQ(r.applied, (Strings{"supabase-basic", "stripe-checkout", "supabase-stripe-orders"}));
  EXPECT_EQ(r.filesCopied, 3);
  // These follow the order in which features were applied, Supabase before Stripe, while
  // package.json below is sorted by name.
  EXPECT_EQ(r.packageDependenciesAdded, (Strings{"@supabase/supabase-js@^2.49.4", "@stripe/stripe-js@^7.3.0"}));
  EXPECT_EQ(r.envKeysAdded, (Strings{"VITE_SUPABASE_URL", "VITE_SUPABASE_ANON_KEY", "SUPABASE_ANON_KEY",
                                     "STRIPE_PUBLISHABLE_KEY", "STRIPE_SECRET_KEY", "SUPABASE_SERVICE_ROLE_KEY"}));
  EXPECT_EQ(read("supabase/migrations/0001_orders.sql").substr(0, 12), "create table");
  // The package is rewritten whole, keys in order, other sections kept.
  EXPECT_EQ(read("package.json"), R"({
  "dependencies": {
    "@stripe/stripe-js": "^7.3.0",
    "@supabase/supabase-js": "^2.49.4",
    "react": "^19.1.0"
  },
  "devDependencies": {
    "vite": "^6.3.5"
  },
  "name": "shop"
}
)");
  const auto json = FeatureResultJSON(r);
  // An empty list must print as null and not as [], which readers of the JSON can tell apart.
  EXPECT_TRUE(json["filesSkipped"].is_null());
  EXPECT_TRUE(json["filesOverwritten"].is_null());
  EXPECT_EQ(json.begin().key(), "ok");

  // Applying again changes nothing and says so.
  const auto again = applyOK({"supabase-stripe-orders"});
  EXPECT_EQ(again.filesCopied, 0);
  // The three files copied by the first run are now skipped without force and without an error,
  // unlike the differing file in ConflictingFileNeedsForce.
  EXPECT_EQ(again.filesSkipped, (Strings{"src/lib/supabase.ts", "src/components/CheckoutButton.tsx",
                                         "supabase/migrations/0001_orders.sql"}));
  EXPECT_TRUE(again.packageDependenciesAdded.empty());
  EXPECT_TRUE(again.envKeysAdded.empty());
}

TEST_F(Features, CyclesEndAndEachFeatureAppliesOnce) {
  // subscriptions names itself and edge-functions, which names subscriptions;
  // edge-functions may replace the client file basic wrote.
  const auto r = applyOK({"supabase-stripe-subscriptions", "supabase-basic", "supabase-edge-functions"});
  // The request begins with subscriptions, yet it finishes last. When edge-functions refers back
  // to it, the walk does not enter it again, so edge-functions completes first. The separately
  // requested supabase-basic has already been applied by then and is not listed twice.
  EXPECT_EQ(r.applied, (Strings{"supabase-basic", "stripe-checkout", "supabase-stripe-orders",
                                "supabase-edge-functions", "supabase-stripe-subscriptions"}));
  // This overwrite happens with force false, so it rests on the feature's own permission to
  // replace the file.
  EXPECT_EQ(r.filesOverwritten, (Strings{"src/lib/supabase.ts"}));
  EXPECT_NE(read("src/lib/supabase.ts").find("functionsUrl"), std::string::npos);
  // No package.json: nothing reported, none created.
  EXPECT_TRUE(r.packageDependenciesAdded.empty());
  EXPECT_FALSE(fs::exists(fs::path(project_) / "package.json"));
}

TEST_F(Features, ConflictingFileNeedsForce) {
  write("package.json", kPackageJson);
  write("src/components/CheckoutButton.tsx", "export {};\n");
  // The pair returns the partial result beside the error, which an expected could not do.
  auto [partial, err] = ApplyFeatures(project_, {"stripe-checkout"}, false);
  ASSERT_TRUE(err);
  // The message gives just the file name, while the lists in the result use paths relative to the
  // project.
  EXPECT_EQ(err->Text(), "feature file would overwrite existing file: CheckoutButton.tsx (use --force to override)");
  EXPECT_FALSE(partial.ok);
  EXPECT_TRUE(partial.applied.empty());
  // What came before the conflict stays.
  EXPECT_EQ(partial.packageDependenciesAdded, (Strings{"@stripe/stripe-js@^7.3.0"}));
  EXPECT_EQ(read("src/components/CheckoutButton.tsx"), "export {};\n");

  const auto forced = applyOK({"stripe-checkout"}, true);
  EXPECT_EQ(forced.filesOverwritten, (Strings{"src/components/CheckoutButton.tsx"}));
  // The failed run above already added the Stripe package, so the forced run finds nothing left to
  // add.
  EXPECT_TRUE(forced.packageDependenciesAdded.empty());
  EXPECT_NE(read("src/components/CheckoutButton.tsx"), "export {};\n");
}

TEST_F(Features, Refusals) {
  auto [r1, unknown] = ApplyFeatures(project_, {"supabase-basic", "paypal"}, false);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Text(),
            "feature must be one of: stripe-checkout, supabase-basic, supabase-stripe-orders, "
            "supabase-stripe-subscriptions, supabase-edge-functions");
  // Names are checked as their turn comes, not up front, so the feature before the unknown one has
  // already been applied.
  EXPECT_EQ(r1.applied, (Strings{"supabase-basic"}));

  // This directory is never created. Only the first checked path is compared, and whatever follows
  // it in the list is left open.
  usePlugin((dir_.path() / "empty-plugin").string());
  auto [r2, missing] = ApplyFeatures(project_, {"stripe-checkout"}, false);
  ASSERT_TRUE(missing);
  const std::string prefix = "feature template not found: stripe-checkout (checked: [" +
                             (dir_.path() / "empty-plugin/templates/features/stripe-checkout").string() + " ";
  EXPECT_TRUE(missing->Text().starts_with(prefix)) << missing->Text();

  // A manifest's id has to equal the name of the directory it was found under.
  usePlugin(customFeature("stripe-checkout", R"({"id":"stripe"})"));
  auto [r3, wrongId] = ApplyFeatures(project_, {"stripe-checkout"}, false);
  ASSERT_TRUE(wrongId);
  const std::string manifestPath = (dir_.path() / "plugin/templates/features/stripe-checkout/manifest.json").string();
  EXPECT_EQ(wrongId->Text(), "invalid feature manifest " + manifestPath + ": expected id=stripe-checkout, got stripe");

  // Here "dependencies" is a string where a list belongs. The assertion on Find() guards the
  // dereference after it.
  usePlugin(customFeature("stripe-checkout", R"({"id":"stripe-checkout","dependencies":"supabase-basic"})"));
  auto [r4, badShape] = ApplyFeatures(project_, {"stripe-checkout"}, false);
  ASSERT_TRUE(badShape);
  EXPECT_TRUE(badShape->Text().starts_with("invalid feature manifest ")) << badShape->Text();
  ASSERT_NE(badShape->Find(), nullptr);
  EXPECT_EQ(badShape->Find()->Reason, "invalid_input_file");

  // The manifest names a package so that the broken package.json, written only for this case,
  // comes into play.
  usePlugin(customFeature("stripe-checkout", R"({"id":"stripe-checkout","packageDependencies":{"a":"1"}})"));
  write("package.json", "{oops");
  auto [r5, badPackage] = ApplyFeatures(project_, {"stripe-checkout"}, false);
  ASSERT_TRUE(badPackage);
  EXPECT_TRUE(badPackage->Text().starts_with("invalid package.json: ")) << badPackage->Text();
}

TEST_F(Features, EnvExampleSections) {
  usePlugin(customFeature("supabase-basic", R"({"id":"supabase-basic","env":{
    "SUPABASE_SERVICE_ROLE_KEY":"","VITE_SUPABASE_URL":"https://x.supabase.co","SUPABASE_ANON_KEY":"anon"}})"));
  // No file yet: each section opens with its heading, a blank line between.
  EXPECT_EQ(applyOK({"supabase-basic"}).envKeysAdded,
            (Strings{"SUPABASE_SERVICE_ROLE_KEY", "VITE_SUPABASE_URL", "SUPABASE_ANON_KEY"}));
  // The file is grouped by audience, not by manifest order: the VITE_ key is public, the anon key
  // goes to the provider section and the service role key to the server section. The reported keys
  // above keep manifest order.
  EXPECT_EQ(read(".env.example"), std::string(kPublic) + "\nVITE_SUPABASE_URL=https://x.supabase.co\n\n" + kProvider +
                                      "\nSUPABASE_ANON_KEY=anon\n\n" + kServer + "\nSUPABASE_SERVICE_ROLE_KEY=\n");

  // Present names stay as they are, whatever their value; headings already
  // in the file are not repeated and new lines go to its end.
  const std::string existing =
      std::string(kPublic) + "\n\n" + kProvider + "\n\n" + kServer + "\nSUPABASE_SERVICE_ROLE_KEY = kept\n# note";
  // The text ends without a newline, so the installer must add one before appending or "# note"
  // would swallow the first key. The spaces around "=" test that the name is still recognised as
  // present.
  write(".env.example", existing);
  EXPECT_EQ(applyOK({"supabase-basic"}).envKeysAdded, (Strings{"VITE_SUPABASE_URL", "SUPABASE_ANON_KEY"}));
  EXPECT_EQ(read(".env.example"), existing + "\nVITE_SUPABASE_URL=https://x.supabase.co\nSUPABASE_ANON_KEY=anon\n");
}

TEST_F(Features, AddFeaturesChecksTheProject) {
  auto refused = AddFeatures(project_, {"supabase-basic"}, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "add requires an existing React/Vite project with package.json");
  // The refusal has to come before anything is copied.
  EXPECT_FALSE(fs::exists(fs::path(project_) / "src"));

  write("package.json", kPackageJson);
  write("vite.config.ts", "export default {};\n");
  auto added = AddFeatures(project_, {"supabase-stripe-orders"}, false, false);
  ASSERT_TRUE(added) << added.error().Text();
  const auto json = AddFeaturesResultJSON(*added);
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["code"], "ADD_OK");
  EXPECT_EQ(json["features"]["applied"],
            nlohmann::ordered_json::array({"supabase-basic", "stripe-checkout", "supabase-stripe-orders"}));
  // package.json had no Supabase package at the start, so these flags show that the project was
  // inspected after the features went in.
  EXPECT_EQ(json["project"]["hasSupabase"], true);
  EXPECT_EQ(json["project"]["hasEnvExample"], true);
}

}  // namespace
}  // namespace sellbox::sitebuilder
