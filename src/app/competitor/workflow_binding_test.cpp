// Pins how a command finds and honours the workflow run it is bound to: a run is detected only from both plan and
// state files with one run_id, a bound input path must be the run's own artifact (or one inherited by a valid
// receipt), and the own store is frozen at the first fetch. Runs come from RunFixture; the current store comes
// from FakeAccountResolver, standing in for the gateway.
#include "app/competitor/shared/workflow_binding.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/competitor/collect/collect_binding.hpp"
#include "app/competitor/collect/collect_options.hpp"
#include "app/competitor/fetch/bound_store.hpp"
#include "app/competitor/fetch/fetch_frame.hpp"
#include "app/competitor/fetch/fetch_transaction.hpp"
#include "app/competitor/orchestrator/selection/selection_candidate_input.hpp"
#include "competitoranalysis/workflow/receipts/extension_receipt.hpp"
#include "competitoranalysis/workflow/receipts/receipts_test_support.hpp"
#include "competitoranalysis/workflow/state/workflow_state_fixture.hpp"
#include "ctx/context.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"
#include "tarvostorage/resolver.hpp"

// The fixtures name only the members they set; g++ before 14 warns on
// designated and partial aggregate initialisers for the members left at
// their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;

// Checks the run-binding functions against real files in temporary directories. A typical test
// builds a plan, lets RunFixture turn it into a run directory, makes one call with this shared
// background context and compares the result with a literal, so rewording an error message breaks
// a test here. Tests with several inputs walk a table of cases. The bound-store tests also swap
// the process-wide storage resolver factory for a fake and write the fetch receipt by hand, which
// lets each case pair a frozen store with a current one.
const ctx::Context& bg() {
  static const ctx::Context context = ctx::Context::Background();
  return context;
}

// Success becomes the empty string, so a case table can hold the expected outcome in one column:
// "" for accepted, otherwise the full error text.
std::string errorText(const std::expected<void, errors::Error>& r) { return r ? std::string() : r.error().Text(); }

TEST(CompetitorWorkflowBindingTest, DetectsARunOnlyFromBothFilesWithOneRunID) {
  strutil::ScopedTempDir plain("binding-plain");
  // An empty directory is a valid answer, not an error: the call succeeds with Bound false.
  auto none = loadOptionalCompetitorWorkflowBinding(bg(), plain.str());
  // The streamed text is evaluated only when the assertion fails, which matters because error()
  // may not be called on an expected that holds a value.
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->Bound);

  // One file of the pair is enough to make the directory count as a broken run rather than as no
  // run at all.
  strutil::WriteTestFile(plain.path() / "workflow_plan.json", "{}");
  auto half = loadOptionalCompetitorWorkflowBinding(bg(), plain.str());
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().Text(),
            "workflow-bound output directory must contain both workflow_state.json and workflow_plan.json");

  ca::test::RunFixture run(ca::test::dataSummaryPlan());
  auto bound = loadOptionalCompetitorWorkflowBinding(bg(), run.out());
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_TRUE(bound->Bound);
  // The plan and the state are loaded from separate files, so comparing their run ids shows that
  // both belong to the same run.
  EXPECT_EQ(bound->Plan.RunID, run.state().RunID);
}

TEST(CompetitorWorkflowBindingTest, BoundPathMustBeTheRunsOwnArtifactAndNoLink) {
  ca::test::RunFixture run(ca::test::dataSummaryPlan());
  const std::string out = run.out();
  const std::string canonical = out + "/supplier_selection_results.json";
  std::string shouted = canonical;
  // rfind takes the last match, so the change lands in the file name even if a directory above it
  // held the same text. Replacing 8 letters with 8 turns "supplier_selection_results.json" into
  // "SUPPLIER_selection_results.json".
  const auto at = shouted.rfind("supplier_selection");
  shouted.replace(at, 8, "SUPPLIER");
  const std::string refused = "--supplier-input must use the current Workflow artifact " + canonical;
  // The accepted spellings differ from the canonical path only in outer spaces, letter case or a
  // "/./" step. The "copy" case has the right file name in the wrong directory, so a check on the
  // file name alone would fail here.
  struct Case {
    std::string input, error;
  } cases[] = {
      {canonical, ""},  // not written yet: still the right place
      {"  " + shouted + " ", ""},
      {out + "/./supplier_selection_results.json", ""},
      {out + "/copy/supplier_selection_results.json", refused},
      {"supplier_selection_results.json", refused},  // relative to the working directory
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorText(validateCompetitorWorkflowBoundPath(out, c.input, "supplier_selection_results.json",
                                                            "--supplier-input")),
              c.error)
        << c.input;
  }
  // This part has to follow the loop, because the loop expects the canonical path to be accepted
  // and it becomes a link here. The target lies inside the same run and the input is spelled
  // exactly right, so the link itself is the only ground for refusal, and it has its own message.
  run.write("elsewhere.json", "{}");
  fs::create_symlink(run.path("elsewhere.json"), canonical);
  EXPECT_EQ(errorText(validateCompetitorWorkflowBoundPath(out, canonical, "supplier_selection_results.json",
                                                          "--supplier-input")),
            "--supplier-input current Workflow artifact must not be a symbolic link");
}

TEST(CompetitorWorkflowBindingTest, BoundPathAcceptsTheArtifactInheritedFromTheParentRun) {
  ca::WorkflowPlan parentPlan = ca::test::dataSummaryPlan();
  // Parent and child share every plan setting except the run id, so the receipt is what ties the
  // child to the parent's file.
  parentPlan.RunID = "ca_20260102T030405_00000000000000aa";
  ca::WorkflowPlan childPlan = parentPlan;
  childPlan.RunID = "ca_20260102T030405_00000000000000bb";
  ca::test::RunFixture parent(parentPlan);
  ca::test::RunFixture child(childPlan);
  ca::test::moveRun(parent, "delivered");
  // The artifact must exist before the receipt is written, since the receipt is given this file's
  // path.
  parent.write("supplier_selection_results.json", "{\"accepted_count\":1}\n");
  auto written = ca::WriteCompetitorWorkflowExtensionReceiptContext(
      bg(), child.out(), parent.out(), {{"supplier_selection_results", parent.path("supplier_selection_results.json")}},
      childPlan, parentPlan);
  ASSERT_TRUE(written) << written.error().Text();
  auto receipt = ca::LoadAndValidateCompetitorWorkflowExtensionReceiptContext(bg(), child.out(), childPlan);
  ASSERT_TRUE(receipt) << receipt.error().Text();
  // The path is read back from the validated receipt instead of being built here, so the test does
  // not depend on where an inherited file is kept. at() throws if the artifact was not listed,
  // which fails the test.
  const std::string inherited = receipt->Artifacts.at("supplier_selection_results").Path;

  auto check = [&](const std::string& input, std::string_view file) {
    return errorText(validateCompetitorWorkflowBoundPath(child.out(), input, file, "--supplier-input"));
  };
  EXPECT_EQ(check(" " + inherited + " ", "supplier_selection_results.json"), "");
  // The inherited copy stands only for the artifact it was filed under.
  EXPECT_EQ(check(inherited, "customer_profile_summary.json"),
            "--supplier-input must use the current Workflow artifact " + child.path("customer_profile_summary.json"));
  // Once the parent changes, the receipt no longer vouches for the copy.
  parent.write("supplier_selection_results.json", "{\"accepted_count\":2}\n");
  // The rewrite changes one digit, 1 to 2, and leaves the file's length as it was, so comparing
  // sizes alone would not notice it. The error names the child's own path, not the inherited one.
  EXPECT_EQ(check(inherited, "supplier_selection_results.json"),
            "--supplier-input must use the current Workflow artifact " +
                child.path("supplier_selection_results.json"));
}

TEST(CompetitorWorkflowBindingTest, SelectionFallsBackToTheParentSummaryOnlyWhenTheLeafFallsShort) {
  ca::test::RunFixture run(ca::test::dataSummaryPlan());
  run.leafCandidates();  // one candidate where the plan needs three
  const std::string shortLeaf = run.path("supplier_candidate_summary.json");
  const std::string parent = run.path("parent_supplier_candidate_summary.json");
  const std::string unreadable = run.path("missing_summary.json");
  // A short leaf is still used when there is no parent to turn to, and gives way once there is
  // one. A leaf that cannot be read is kept even with a parent present, so the fallback does not
  // hide a missing file. With neither, the result is empty. The parent path comes back trimmed.
  struct Case {
    std::string leaf, parent, chosen;
  } cases[] = {
      {shortLeaf, "", shortLeaf},
      {"", " " + parent + " ", parent},
      {shortLeaf, parent, parent},
      {unreadable, parent, unreadable},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // Each case works on a fresh copy of the state. Both keys are erased first, so an empty cell
    // in the table means that the key is absent, not that it holds an empty path.
    ca::WorkflowState state = run.state();
    state.Artifacts.erase("supplier_candidate_summary");
    state.Artifacts.erase("parent_supplier_candidate_summary");
    if (!c.leaf.empty()) state.Artifacts["supplier_candidate_summary"] = c.leaf;
    if (!c.parent.empty()) state.Artifacts["parent_supplier_candidate_summary"] = c.parent;
    EXPECT_EQ(workflowSelectionCandidateInput(state, run.plan()), c.chosen) << c.leaf << " | " << c.parent;
  }
}

TEST(CompetitorWorkflowBindingTest, SameBoundPathTrimsCleansAndIgnoresCase) {
  // After trimming and cleaning, "/Run/A/../b.json" becomes "/Run/b.json", which equals
  // "/run/b.json" once letter case is ignored.
  EXPECT_TRUE(sameWorkflowBoundPath(" /Run/A/../b.json ", "/run/b.json"));
  EXPECT_TRUE(sameWorkflowBoundPath("/run/dir/", "/run/dir"));
  EXPECT_FALSE(sameWorkflowBoundPath("/run/b.json", "/run/c.json"));
}

TEST(CompetitorWorkflowBindingTest, OwnStoreFlagMustMatchThePlanByteForByte) {
  ca::WorkflowPlan without = ca::test::dataSummaryPlan();
  ca::WorkflowPlan with = without;
  with.Parameters.OwnStoreURL = "https://mine.en.veltrix.com/";
  const std::string notAllowed = "--own-store-url is not allowed by the current Workflow plan";
  const std::string mustEqual = "--own-store-url must equal the canonical own store in the current Workflow plan";
  // The flag is trimmed but then compared with its letter case, unlike a bound path: "MINE" does
  // not match "mine". A plan with an own store also refuses an empty flag, while a plan without
  // one takes a blank flag as not given.
  struct Case {
    const ca::WorkflowPlan* plan;
    std::string flag, error;
  } cases[] = {
      {&without, "", ""},
      {&without, "  ", ""},
      {&without, "https://mine.en.veltrix.com/", notAllowed},
      {&with, " https://mine.en.veltrix.com/ ", ""},
      {&with, "https://MINE.en.veltrix.com/", mustEqual},
      {&with, "", mustEqual},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorText(validateCompetitorWorkflowOwnStoreFlag(c.flag, *c.plan)), c.error) << c.flag;
  }
}

TEST(CompetitorWorkflowBindingTest, StoreIdentityNamesTheAccountKindAndTrimsItsParts) {
  // Both kinds of account are filled in here, and the expected digest covers the business id
  // alone, so the connector fields must not leak into the reference.
  tarvostorage::AccountBinding zel{.BusinessZelID = " 123 ", .Provider = "p", .ConnectorAccountID = "a",
                                   .HasZelID = true};
  auto zelRef = boundStoreIdentityRefFor(zel);
  ASSERT_TRUE(zelRef) << zelRef.error().Text();
  // The literal is split after \0 because "\0123" would be read as the octal escape \012 followed
  // by "3". The length is passed since the constructor would otherwise stop at the NUL: 6 letters,
  // 1 NUL and 3 digits make 10.
  EXPECT_EQ(*zelRef, "sha256:" + strutil::SHA256Hex(std::string("zel_id\0" "123", 10)));

  tarvostorage::AccountBinding connector{.Provider = " p ", .ConnectorAccountID = "a "};
  auto connectorRef = boundStoreIdentityRefFor(connector);
  ASSERT_TRUE(connectorRef) << connectorRef.error().Text();
  // A NUL separates the kind, the provider and the account, so the parts cannot run into each
  // other. The length is 17 + 1 + 1 + 1 + 1 = 21, with both parts already trimmed.
  EXPECT_EQ(*connectorRef, "sha256:" + strutil::SHA256Hex(std::string("connector_account\0p\0a", 21)));

  // The same text as a business id and as a connector account differ.
  tarvostorage::AccountBinding zelLike{.BusinessZelID = "p", .HasZelID = true};
  EXPECT_NE(*boundStoreIdentityRefFor(zelLike), *connectorRef);

  // A part made only of spaces counts as missing for either kind. Hashing it instead would give
  // all such accounts the same identity.
  for (const tarvostorage::AccountBinding& blank :
       {tarvostorage::AccountBinding{.BusinessZelID = " ", .Provider = "p", .HasZelID = true},
        tarvostorage::AccountBinding{.Provider = "p", .ConnectorAccountID = "  "}}) {
    auto ref = boundStoreIdentityRefFor(blank);
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().Text(), "current bound store has no stable business account identity");
  }
}

// The seller's current store as the gateway would report it.
class FakeAccountResolver final : public tarvostorage::Resolver {
 public:
  // Holds either a binding or an error, so a test can switch between a resolvable store and a
  // failing gateway by assigning to it.
  std::expected<tarvostorage::AccountBinding, errors::Error> current;
  // Counts the lookups, so a test can show that none was made. It is mutable because the
  // overridden method is const.
  mutable int asked = 0;
  std::expected<tarvostorage::ResolvedStorage, errors::Error> Resolve(const ctx::Context&,
                                                                      std::string_view) const override {
    return std::unexpected(errors::New("not used"));
  }
  std::expected<tarvostorage::AccountBinding, errors::Error> ResolveCurrentAccountBinding(
      const ctx::Context&, std::string_view domain) const override {
    ++asked;
    // A caller that asks for another domain gets an error instead of the prepared store, so the
    // tests that expect a store identity would fail.
    if (domain != "ulvo") return std::unexpected(errors::New("wrong business unit"));
    return current;
  }
};

class BoundStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAccountResolver> resolver = std::make_shared<FakeAccountResolver>();
  // Taken while the fixture is being constructed, before SetUp replaces the factory, so this is
  // the value that TearDown must put back.
  StorageResolverFactoryFunc saved = storageResolverFactory();
  strutil::ScopedTempDir dir{"bound-store"};
  std::string storeA, storeB;

  void SetUp() override {
    // The lambda holds its own shared pointer, so the fake stays alive for as long as the factory
    // does.
    storageResolverFactory() = [r = resolver] { return r; };
    storeA = *boundStoreIdentityRefFor({.BusinessZelID = "1", .HasZelID = true});
    storeB = *boundStoreIdentityRefFor({.BusinessZelID = "2", .HasZelID = true});
    resolver->current = tarvostorage::AccountBinding{.BusinessZelID = "1", .HasZelID = true};
  }
  // The factory is shared by the whole process; left in place, the fake would answer for tests
  // that run later.
  void TearDown() override { storageResolverFactory() = saved; }
  // An empty ref leaves the field out of the receipt altogether, which is how the missing-identity
  // case is made.
  void receipt(const std::string& ref) {
    strutil::WriteTestFile(dir.path() / "supplier_metrics_fetch_receipt.json",
                           R"({"schema_version":"supplier_metrics_fetch_receipt/v1","binding":{"workflow_run_id":"r")" +
                               (ref.empty() ? std::string() : R"(,"bound_store_identity_ref":")" + ref + "\"") +
                               "}}\n");
  }
  std::expected<std::string, errors::Error> bind(FetchBinding& binding) {
    return bindCompetitorBoundOwnStoreFromReceipt(bg(), dir.str(), binding, "supplier_metrics_fetch_receipt.json",
                                                  "supplier-metrics collection");
  }
};

TEST_F(BoundStoreTest, FirstFetchNamesTheCurrentStoreOrMarksItUnavailable) {
  FetchBinding binding;
  auto status = bindCompetitorBoundOwnStore(bg(), dir.str(), binding, false);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, "");
  EXPECT_EQ(binding.BoundStoreIdentityRef, storeA);

  // On a first fetch an unresolvable store is not an error. The call succeeds, and the status
  // reports the problem while the binding records the literal "unavailable".
  resolver->current = std::unexpected(errors::New("gateway down"));
  FetchBinding unresolved;
  status = bindCompetitorBoundOwnStore(bg(), dir.str(), unresolved, false);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, "bound_store_identity_unavailable");
  EXPECT_EQ(unresolved.BoundStoreIdentityRef, "unavailable");
}

TEST_F(BoundStoreTest, LaterFetchesKeepTheFrozenStore) {
  // The third case keeps the frozen store A in the binding although the gateway is down; only the
  // status shows that it could not be confirmed. The fourth stays unavailable although a store can
  // be resolved now, so a run does not pick up a store halfway through.
  struct Case {
    std::string frozen;
    bool resolvable;
    std::string current, status, ref, error;
  } cases[] = {
      {"A", true, "A", "", "A", ""},
      {"A", true, "B", "", "", "current bound store changed after supplier-metrics collection; start a new full_report run"},
      {"A", false, "", "bound_store_identity_unavailable", "A", ""},
      {"unavailable", true, "A", "bound_store_identity_unavailable", "unavailable", ""},
      {"", true, "A", "", "", "supplier-metrics collection receipt does not contain a frozen bound-store identity"},
  };
  for (const Case& c : cases) {
    // Turns the letters A and B into the digests made in SetUp and passes other text through, so
    // "unavailable" and "" reach the receipt as they are.
    auto named = [&](const std::string& s) { return s == "A" ? storeA : s == "B" ? storeB : s; };
    receipt(named(c.frozen));
    if (c.resolvable) {
      resolver->current = tarvostorage::AccountBinding{.BusinessZelID = c.current == "B" ? "2" : "1", .HasZelID = true};
    } else {
      resolver->current = std::unexpected(errors::New("gateway down"));
    }
    // The count is reset for each case, because the check below is about the lookups of this case
    // alone.
    resolver->asked = 0;
    FetchBinding binding;
    auto status = bind(binding);
    EXPECT_EQ(status ? std::string() : status.error().Text(), c.error) << c.frozen;
    if (c.frozen == "unavailable") {
      EXPECT_EQ(resolver->asked, 0);
    }
    if (!status) continue;
    EXPECT_EQ(*status, c.status) << c.frozen;
    EXPECT_EQ(binding.BoundStoreIdentityRef, named(c.ref)) << c.frozen;
  }
  fs::remove(dir.path() / "supplier_metrics_fetch_receipt.json");
  FetchBinding binding;
  auto missing = bind(binding);
  ASSERT_FALSE(missing);
  // Only the start of the message is compared, as the rest carries the underlying read error.
  EXPECT_TRUE(missing.error().Text().starts_with("read frozen supplier-metrics collection store binding: "))
      << missing.error().Text();
}

TEST(CompetitorWorkflowBindingTest, CollectTakesCustomerProfilesOnlyWhereThePlanDoes) {
  ca::WorkflowPlan summary = ca::test::dataSummaryPlan();
  ca::test::RunFixture taking(summary);
  ca::WorkflowPlan audit = summary;
  audit.OutputLevel = "page_audit";
  // This run differs from the first in its output level and in excluding buyer_profile, which is
  // what turns the profile input from required to refused.
  audit.Modules.Exclude = {"buyer_profile", "cross_platform"};
  ca::test::RunFixture excluding(audit);

  AnalysisCollectOptions o;
  o.Mode = "benchmark";
  o.BenchmarkCount = o.RequiredCount = 3;
  o.ReportTitle = "led-strip-lights";
  o.OutputDir = taking.out();
  o.SupplierSearchJSON = taking.path("supplier_selection_results.json");
  o.RepresentativeProductsJSON = taking.path("buyer_behavior_summary.json");
  o.CustomerProfileJSON = taking.path("customer_profile_summary.json");
  EXPECT_TRUE(workflowCollectRequiresCustomerProfile(bg(), o));
  EXPECT_EQ(errorText(validateCompetitorWorkflowCollectBinding(bg(), o)), "");

  // Profiles are part of this run: leaving the canonical input out is refused.
  AnalysisCollectOptions missing = o;
  missing.CustomerProfileJSON.clear();
  EXPECT_EQ(errorText(validateCompetitorWorkflowCollectBinding(bg(), missing)),
            "--customer-profile-json must use the current Workflow artifact " +
                taking.path("customer_profile_summary.json"));

  AnalysisCollectOptions excluded = o;
  // Every path is moved to the second run, so the customer profile is the one thing left to object
  // to. Clearing it further down makes the same options pass.
  excluded.OutputDir = excluding.out();
  excluded.SupplierSearchJSON = excluding.path("supplier_selection_results.json");
  excluded.RepresentativeProductsJSON = excluding.path("buyer_behavior_summary.json");
  excluded.CustomerProfileJSON = excluding.path("customer_profile_summary.json");
  EXPECT_FALSE(workflowCollectRequiresCustomerProfile(bg(), excluded));
  EXPECT_EQ(errorText(validateCompetitorWorkflowCollectBinding(bg(), excluded)),
            "--customer-profile-json is not enabled by the current Workflow output level");
  excluded.CustomerProfileJSON.clear();
  EXPECT_EQ(errorText(validateCompetitorWorkflowCollectBinding(bg(), excluded)), "");

  AnalysisCollectOptions stores = o;
  // The options are otherwise the ones accepted above, so the extra store URL alone causes the
  // refusal.
  stores.StoreURLs = {"https://a.en.veltrix.com/"};
  EXPECT_EQ(errorText(validateCompetitorWorkflowCollectBinding(bg(), stores)),
            "Workflow collect must use only its canonical supplier and evidence artifacts");

  strutil::ScopedTempDir plain("binding-collect");
  AnalysisCollectOptions outside;
  // Outside a run no input is demanded: default options with just a directory pass.
  outside.OutputDir = plain.str();
  EXPECT_FALSE(workflowCollectRequiresCustomerProfile(bg(), outside));
  EXPECT_EQ(errorText(validateCompetitorWorkflowCollectBinding(bg(), outside)), "");
}

}  // namespace
}  // namespace sellbox::app::competitor

#pragma GCC diagnostic pop
