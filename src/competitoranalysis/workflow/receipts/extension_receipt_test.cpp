/*
 * Runs the extension receipt code against real files: a child run imports artifacts from a
 * delivered parent run, and the receipt written in the child binds the copies and their sources.
 * ExtensionFixture builds both runs and a small evidence set, and its write() has to succeed
 * before load() can, because load() reads what write() left in the child directory. Most tests
 * then change one file, request or run state and expect a particular error from the import, the
 * load or the state reconcile, which checks the receipt too. The last test covers the path
 * containment helper by itself and touches no files.
 */
#include "competitoranalysis/workflow/receipts/extension_receipt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/receipts_test_support.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/state/workflow_state_reconcile.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using test::dataSummaryPlan;
using test::json;
using test::RunFixture;
using ::testing::HasSubstr;

const ctx::Context kExtBg;

// Parent and child share one plan and differ by id alone; the ids must differ, since the import
// refuses a child whose run_id equals the parent's.
WorkflowPlan extPlan(const std::string& id) {
  WorkflowPlan plan = dataSummaryPlan();
  plan.RunID = id;
  return plan;
}

// A delivered parent with supplier results and shop-product evidence whose
// status file names two raw files, one of them only as a premium sample.
struct ExtensionFixture {
  // Both runs are initialized before the constructor body, so the body can already write into the
  // parent.
  RunFixture parent{extPlan("ca_20260102T030405_00000000000000aa")};
  RunFixture child{extPlan("ca_20260102T030405_00000000000000bb")};
  // Source paths by artifact key, as the import takes them. The key also names the copy:
  // shop_product_status ends up as shop_product_status.artifact.
  std::map<std::string, std::string> artifacts;

  ExtensionFixture() {
    // Has to come first in spirit: a load accepts the parent only in a delivered state, so every
    // test starts from one that would pass and then disturbs it.
    test::moveRun(parent, "delivered");
    parent.write("supplier_selection_results.json", "{\"accepted_count\":1}\n");
    parent.write("shop/raw/a.json", "{\"items\":[1]}\n");
    parent.write("shop/raw/top.json", "{\"items\":[2]}\n");
    parent.write("shop/raw/premium.json", "{\"items\":[3]}\n");
    // Raw paths are relative to the directory of this status file, so raw/a.json means
    // shop/raw/a.json in the parent. The list holds that path twice with a blank entry between,
    // and the top-products path is padded with spaces. The import is expected to make two raw
    // copies from all this, which takes trimming, skipping blanks and dropping duplicates.
    parent.writeJSON("shop/shop_product_status.json",
                     {{"schema_version", "shop_product_evidence/v1"},
                      {"requests", json::array({{{"role", "competitor"},
                                                 {"domain", "a.en.veltrix.com"},
                                                 {"status", "success_with_data"},
                                                 {"raw_files", json::array({"raw/a.json", " ", "raw/a.json"})},
                                                 {"top_products_raw_file", " raw/top.json "},
                                                 {"premium_sample_raw_files", json::array({"raw/premium.json"})}}})}});
    artifacts = {{"supplier_selection_results", parent.path("supplier_selection_results.json")},
                 {"shop_product_status", parent.path("shop/shop_product_status.json")}};
  }
  // The child comes before the parent in both the directories and the plans. The types are the
  // same on both sides, so swapped arguments would still compile.
  std::expected<std::string, errors::Error> write(const std::map<std::string, std::string>& a) {
    return WriteCompetitorWorkflowExtensionReceiptContext(kExtBg, child.out(), parent.out(), a, child.plan(),
                                                          parent.plan());
  }
  // Only the child is passed in. The parent is reached through what the receipt records, which is
  // how edits in the parent directory come to light here.
  std::expected<WorkflowExtensionReceipt, errors::Error> load() {
    return LoadAndValidateCompetitorWorkflowExtensionReceiptContext(kExtBg, child.out(), child.plan());
  }
  // Keyed copies are looked up with the suffix .artifact, while raw files keep their relative
  // path, as in raw/a.json.
  std::string inherited(const std::string& name) const {
    return child.path(".competitor-workflow/inherited/" + name);
  }
};

TEST(WorkflowExtensionReceipt, ImportsAndBindsParentEvidenceAndRawFiles) {
  ExtensionFixture f;
  auto path = f.write(f.artifacts);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, f.child.path("workflow_extension_receipt.json"));
  auto receipt = f.load();
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_EQ(receipt->SchemaVersion, "competitor_workflow_extension_receipt/v2");
  EXPECT_EQ(receipt->ParentRunID, f.parent.plan().RunID);
  EXPECT_EQ(receipt->ParentOutputLevel, "data_summary");
  EXPECT_EQ(receipt->Artifacts.size(), 4u);  // two keyed copies, two raw files
  // Artifacts names the copy inside the child, whereas SourceArtifacts below keeps the path in the
  // parent; both sides are bound, so a later edit to either one is noticed.
  EXPECT_EQ(receipt->Artifacts.at("shop_product_status").Path, f.inherited("shop_product_status.artifact"));
  EXPECT_EQ(receipt->SourceArtifacts.at("supplier_selection_results").Path,
            f.parent.path("supplier_selection_results.json"));
  // The raw files sit where the imported status copy looks for them, keyed
  // by the hash of their relative path; the premium sample stays behind.
  const std::string rawKey = "shop_product_raw_" + strutil::SHA256Hex("raw/a.json").substr(0, 24);
  EXPECT_EQ(receipt->Artifacts.at(rawKey).Path, f.inherited("raw/a.json"));
  // The status file pads this path with spaces, so the copy can exist under the clean name only if
  // the path was trimmed first.
  EXPECT_TRUE(fs::exists(f.inherited("raw/top.json")));
  EXPECT_FALSE(fs::exists(f.inherited("raw/premium.json")));
  struct stat st {};
  ASSERT_EQ(::stat(f.inherited("raw/a.json").c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type. Copies are readable and
  // writable by the owner alone; the directory below also needs the execute bit, without which its
  // files could not be reached.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.inherited("raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second import into the same child stops at the first destination.
  auto again = f.write(f.artifacts);
  ASSERT_FALSE(again);
  // The error names shop_product_status because a std::map is walked in key order, and "sh" sorts
  // before "su" of supplier_selection_results.
  EXPECT_THAT(again.error().Text(), HasSubstr("import parent extension artifact shop_product_status: "
                                               "extension artifact destination already exists"));
}

// Covers the copy and the source of a keyed artifact, a raw copy, and the parent's scope and plan.
// Each case edits one file, expects the load to fail, then restores it, so no case depends on
// another.
TEST(WorkflowExtensionReceipt, AChangedByteAnywhereInvalidatesTheReceipt) {
  ExtensionFixture f;
  ASSERT_TRUE(f.write(f.artifacts));
  const struct {
    std::string file, error;
  } cases[] = {
      {f.inherited("supplier_selection_results.artifact"),
       "workflow extension artifact supplier_selection_results changed after child creation"},
      {f.parent.path("supplier_selection_results.json"),
       "workflow extension artifact supplier_selection_results changed after child creation"},
      {f.inherited("raw/a.json"), "changed after child creation"},
      {f.parent.path("analysis_scope.json"), "workflow extension parent_scope changed after child creation"},
      {f.parent.path("workflow_plan.json"), "workflow extension parent_plan changed after child creation"},
  };
  for (const auto& c : cases) {
    const std::string before = strutil::ReadTestFile(c.file);
    // One added space leaves the JSON meaning the same, so a failure shows that the bytes are
    // bound and not the parsed content.
    strutil::WriteTestFile(c.file, before + " ");  // still valid JSON where it was
    auto got = f.load();
    EXPECT_FALSE(got) << c.file;
    // The check above does not stop the test, and error() may be read only when there is one.
    // Going on also lets the file be restored for the next case.
    if (!got) {
      EXPECT_THAT(got.error().Text(), HasSubstr(c.error)) << c.file;
    }
    strutil::WriteTestFile(c.file, before);
    // Writing the old bytes back makes the receipt valid again although the file was rewritten, so
    // the binding cannot rest on the modification time.
    EXPECT_TRUE(f.load()) << c.file;
  }
}

TEST(WorkflowExtensionReceipt, RefusesBadRequestsBeforeCopying) {
  const struct {
    const char* name;
    std::map<std::string, std::string> artifacts;
    bool sameRunID;
    const char* error;
  } cases[] = {
      {"same run id", {}, true, "workflow extension child and parent run_id must differ"},
      {"slash in key", {{"a/b", "supplier_selection_results.json"}}, false,
       "import parent extension artifact a/b: invalid extension artifact key"},
      {"backslash in key", {{"a\\b", "supplier_selection_results.json"}}, false, "invalid extension artifact key"},
      {"blank key", {{"  ", "supplier_selection_results.json"}}, false,
       "workflow extension artifact key and path are required"},
      {"outside the parent", {{"x", "/etc/hostname"}}, false,
       "validate parent extension artifact x: source is outside parent and not backed by a validated parent "
       "extension receipt"},
  };
  // A fresh pair of runs for each case keeps anything left by one request from affecting the next.
  for (const auto& c : cases) {
    ExtensionFixture f;
    std::map<std::string, std::string> a;
    // Paths starting with a slash are used as they stand and the others are placed in the parent,
    // so only the /etc/hostname case names a source outside it.
    for (const auto& [k, p] : c.artifacts) a[k] = p.starts_with("/") ? p : f.parent.path(p);
    WorkflowPlan child = f.child.plan();
    // The padding makes the two ids differ as raw strings; the expected error therefore shows that
    // they are compared after trimming.
    if (c.sameRunID) child.RunID = " " + f.parent.plan().RunID + " ";
    // Calls the function directly because f.write() would pass the fixture's own child plan and
    // not the altered one.
    auto got = WriteCompetitorWorkflowExtensionReceiptContext(kExtBg, f.child.out(), f.parent.out(), a, child,
                                                              f.parent.plan());
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error)) << c.name;
    // Key x of the last case would be copied to x.artifact, so its absence shows that the source
    // was refused before any copy was made.
    EXPECT_FALSE(fs::exists(f.child.path(".competitor-workflow/inherited/x.artifact"))) << c.name;
  }
}

TEST(WorkflowExtensionReceipt, RawEvidenceMustStayBesideTheStatusFile) {
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"../outside.json", "resolve \"../outside.json\": raw file escapes status directory"},
      {"/etc/hostname", "raw evidence \"/etc/hostname\" must be a relative path"},
  };
  // The name of each case doubles as the raw path put into the status file.
  for (const auto& c : cases) {
    ExtensionFixture f;
    // Seen from shop/, ../outside.json is this file. It exists and even lies inside the parent
    // run, so the refusal is about leaving the status directory and not about a missing file.
    f.parent.write("outside.json", "{}\n");
    // Replaces the status file written by the fixture; f.artifacts still points at the same path.
    f.parent.writeJSON("shop/shop_product_status.json",
                       {{"requests", json::array({{{"status", "success_with_data"}, {"raw_files", {c.name}}}})}});
    auto got = f.write(f.artifacts);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Text(), HasSubstr("import parent shop-product raw evidence: " + std::string(c.error)));
    // The receipt must not appear when the raw evidence import fails, or the child would seem to
    // have a finished import.
    EXPECT_FALSE(fs::exists(f.child.path("workflow_extension_receipt.json")));
  }
}

TEST(WorkflowExtensionReceipt, TheParentMustStayDeliveredAndItsOwnReceiptValid) {
  ExtensionFixture f;
  ASSERT_TRUE(f.write(f.artifacts));
  // The receipt and the files it was made from are left alone; only the parent's state moves,
  // which shows that the state is checked at each load and not just at import.
  test::moveRun(f.parent, "collecting");
  auto got = f.load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "workflow extension parent is not a delivered lightweight run");
  // delivered_partial counts as delivered, so the same receipt loads again without being
  // rewritten.
  test::moveRun(f.parent, "delivered_partial");
  EXPECT_TRUE(f.load());

  // A parent with a receipt that no longer validates admits no source, not
  // even one inside it.
  f.parent.write("workflow_extension_receipt.json", "{\"schema_version\":\"other\"}\n");
  // The earlier load passed with no such file in the parent: a parent receipt is optional, but
  // once there it has to validate.
  got = f.load();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("is invalid: parent extension receipt is invalid: "
                                             "workflow extension receipt identity is invalid"));
}

TEST(WorkflowExtensionReceipt, AChainAdmitsAGrandparentFileThroughTheParentReceipt) {
  // Grandparent -> parent as a v1 receipt that uses the grandparent's file
  // in place; the child may then name that file, which lies outside the
  // parent, under the same key.
  RunFixture grand(extPlan("ca_20260102T030405_00000000000000cc"));
  test::moveRun(grand, "delivered");
  grand.write("supplier_selection_results.json", "{\"accepted_count\":2}\n");
  ExtensionFixture f;
  // Dereferences the result without a check, so the file must exist, with its final content,
  // before it is bound.
  const auto bind = [](const std::string& p) { return toJSON(*competitorWorkflowDeliveryArtifact(p)); };
  // In this v1 form the artifact entry points straight at the grandparent's file and there is no
  // source_artifacts entry, unlike the v2 receipt in the cycle test.
  f.parent.writeJSON("workflow_extension_receipt.json",
                     {{"schema_version", "competitor_workflow_extension_receipt/v1"},
                      {"child_run_id", f.parent.plan().RunID},
                      {"parent_run_id", grand.plan().RunID},
                      {"parent_output_level", "data_summary"},
                      {"target_output_level", "data_summary"},
                      {"parent_plan", bind(grand.path("workflow_plan.json"))},
                      {"parent_scope", bind(grand.path("analysis_scope.json"))},
                      {"artifacts", {{"supplier_selection_results", bind(grand.path("supplier_selection_results.json"))}}},
                      {"created_at", "2026-01-02T03:04:05Z"}});
  const std::string outside = grand.path("supplier_selection_results.json");
  // Same file, different key: the parent receipt vouches for it as supplier_selection_results
  // only, so it is refused under another name.
  auto refused = f.write({{"customer_profile_status", outside}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("does not match the parent inherited artifact"));
  auto path = f.write({{"supplier_selection_results", outside}});
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_TRUE(f.load());
  // Editing the grandparent's file breaks the whole chain.
  grand.write("supplier_selection_results.json", "{\"accepted_count\":3}\n");
  // The child's own copy is untouched, yet the load fails because the bindings to the
  // grandparent's file no longer match.
  EXPECT_FALSE(f.load());
}

TEST(WorkflowExtensionReceipt, ReconcileOfTheChildFailsOnceTheParentOrACopyChanges) {
  ExtensionFixture f;
  ASSERT_TRUE(f.write(f.artifacts));
  // Captures the fixture by reference, so each call judges the files as they are on disk at that
  // moment.
  const auto reconcile = [&] {
    return ReconcileCompetitorWorkflowStateContext(kExtBg, f.child.state(), f.child.plan());
  };
  auto ok = reconcile();
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Artifacts.at("extension_receipt"), f.child.path("workflow_extension_receipt.json"));

  const std::string copy = f.inherited("supplier_selection_results.artifact");
  const std::string bytes = strutil::ReadTestFile(copy);
  strutil::WriteTestFile(copy, bytes + " ");
  auto edited = reconcile();
  ASSERT_FALSE(edited);
  // The reconcile puts its own prefix before the loader's message and passes the rest through
  // unchanged.
  EXPECT_EQ(edited.error().Text(),
            "workflow extension receipt is invalid: workflow extension artifact supplier_selection_results changed "
            "after child creation");
  // Restores the copy so that the next failure can come only from the parent's state.
  strutil::WriteTestFile(copy, bytes);

  test::moveRun(f.parent, "rendering");
  auto undelivered = reconcile();
  ASSERT_FALSE(undelivered);
  EXPECT_EQ(undelivered.error().Text(),
            "workflow extension receipt is invalid: workflow extension parent is not a delivered lightweight run");
}

TEST(WorkflowExtensionReceipt, ReceiptsNamingEachOtherAsParentsAreRefused) {
  ExtensionFixture f;
  ASSERT_TRUE(f.write(f.artifacts));
  // The child now also plays the parent's parent, and that role calls for a delivered run.
  test::moveRun(f.child, "delivered");
  // The parent claims to extend its own child.
  f.child.write("notes.json", "{}\n");
  // Same bytes as notes.json in the child, since a v2 receipt lists both a copy and its source and
  // an import would leave them equal.
  f.parent.write(".competitor-workflow/inherited/notes.artifact", "{}\n");
  const auto bind = [](const std::string& p) { return toJSON(*competitorWorkflowDeliveryArtifact(p)); };
  // Written after the child's import, which therefore still saw a parent without a receipt.
  // Following the receipts now leads from child to parent and back to child, which has to end in
  // an error and not in endless recursion.
  f.parent.writeJSON("workflow_extension_receipt.json",
                     {{"schema_version", "competitor_workflow_extension_receipt/v2"},
                      {"child_run_id", f.parent.plan().RunID},
                      {"parent_run_id", f.child.plan().RunID},
                      {"parent_output_level", "data_summary"},
                      {"target_output_level", "data_summary"},
                      {"parent_plan", bind(f.child.path("workflow_plan.json"))},
                      {"parent_scope", bind(f.child.path("analysis_scope.json"))},
                      {"artifacts", {{"notes", bind(f.parent.path(".competitor-workflow/inherited/notes.artifact"))}}},
                      {"source_artifacts", {{"notes", bind(f.child.path("notes.json"))}}},
                      {"created_at", "2026-01-02T03:04:05Z"}});
  auto got = f.load();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("workflow extension receipts form a cycle"));
}

// The paths need not exist. /r/../x reduces to /x and so falls outside, /rx/a shares only leading
// characters with /r, and the relative path a has no place under an absolute base. Trailing
// slashes make no difference, and the root works as a base.
TEST(WorkflowExtensionReceipt, ContainmentIsLexicalAndExcludesTheBase) {
  const struct {
    const char* base;
    const char* path;
    bool inside;
  } cases[] = {
      {"/r", "/r/a", true},       {"/r", "/r", false},       {"/r", "/r/../x", false},
      {"/r", "/rx/a", false},     {"/r/", "/r/a/b/", true},  {"/r", "a", false},
      {"/", "/a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(competitorWorkflowPathWithin(c.base, c.path), c.inside) << c.base << " " << c.path;
}

}  // namespace
}  // namespace sellbox::competitoranalysis
