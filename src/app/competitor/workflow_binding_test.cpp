#include "app/competitor/workflow_binding.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/competitor/collect_options.hpp"
#include "competitoranalysis/workflow/workflow_state_fixture.hpp"
#include "ctx/context.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"
#include "tarvostorage/resolver.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;

const ctx::Context& bg() {
  static const ctx::Context context = ctx::Context::Background();
  return context;
}

std::string errorText(const std::expected<void, errors::Error>& r) { return r ? std::string() : r.error().Text(); }

TEST(CompetitorWorkflowBindingTest, DetectsARunOnlyFromBothFilesWithOneRunID) {
  strutil::ScopedTempDir plain("binding-plain");
  auto none = loadOptionalCompetitorWorkflowBinding(bg(), plain.str());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->Bound);

  strutil::WriteTestFile(plain.path() / "workflow_plan.json", "{}");
  auto half = loadOptionalCompetitorWorkflowBinding(bg(), plain.str());
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().Text(),
            "workflow-bound output directory must contain both workflow_state.json and workflow_plan.json");

  ca::test::RunFixture run(ca::test::dataSummaryPlan());
  auto bound = loadOptionalCompetitorWorkflowBinding(bg(), run.out());
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_TRUE(bound->Bound);
  EXPECT_EQ(bound->Plan.RunID, run.state().RunID);
}

TEST(CompetitorWorkflowBindingTest, BoundPathMustBeTheRunsOwnArtifactAndNoLink) {
  ca::test::RunFixture run(ca::test::dataSummaryPlan());
  const std::string out = run.out();
  const std::string canonical = out + "/supplier_selection_results.json";
  std::string shouted = canonical;
  const auto at = shouted.rfind("supplier_selection");
  shouted.replace(at, 8, "SUPPLIER");
  const std::string refused = "--supplier-input must use the current Workflow artifact " + canonical;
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
  run.write("elsewhere.json", "{}");
  fs::create_symlink(run.path("elsewhere.json"), canonical);
  EXPECT_EQ(errorText(validateCompetitorWorkflowBoundPath(out, canonical, "supplier_selection_results.json",
                                                          "--supplier-input")),
            "--supplier-input current Workflow artifact must not be a symbolic link");
}

TEST(CompetitorWorkflowBindingTest, SameBoundPathTrimsCleansAndIgnoresCase) {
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
  tarvostorage::AccountBinding zel{.BusinessZelID = " 123 ", .Provider = "p", .ConnectorAccountID = "a",
                                   .HasZelID = true};
  auto zelRef = competitorBoundStoreIdentityRefFor(zel);
  ASSERT_TRUE(zelRef) << zelRef.error().Text();
  EXPECT_EQ(*zelRef, "sha256:" + strutil::SHA256Hex(std::string("zel_id\0" "123", 10)));

  tarvostorage::AccountBinding connector{.Provider = " p ", .ConnectorAccountID = "a "};
  auto connectorRef = competitorBoundStoreIdentityRefFor(connector);
  ASSERT_TRUE(connectorRef) << connectorRef.error().Text();
  EXPECT_EQ(*connectorRef, "sha256:" + strutil::SHA256Hex(std::string("connector_account\0p\0a", 21)));

  // The same text as a business id and as a connector account differ.
  tarvostorage::AccountBinding zelLike{.BusinessZelID = "p", .HasZelID = true};
  EXPECT_NE(*competitorBoundStoreIdentityRefFor(zelLike), *connectorRef);

  for (const tarvostorage::AccountBinding& blank :
       {tarvostorage::AccountBinding{.BusinessZelID = " ", .Provider = "p", .HasZelID = true},
        tarvostorage::AccountBinding{.Provider = "p", .ConnectorAccountID = "  "}}) {
    auto ref = competitorBoundStoreIdentityRefFor(blank);
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().Text(), "current bound store has no stable business account identity");
  }
}

TEST(CompetitorWorkflowBindingTest, CollectTakesCustomerProfilesOnlyWhereThePlanDoes) {
  ca::WorkflowPlan summary = ca::test::dataSummaryPlan();
  ca::test::RunFixture taking(summary);
  ca::WorkflowPlan audit = summary;
  audit.OutputLevel = "page_audit";
  audit.Modules.Exclude = {"buyer_profile", "cross_platform"};
  ca::test::RunFixture excluding(audit);

  competitorAnalysisCollectOptions o;
  o.Mode = "benchmark";
  o.BenchmarkCount = o.RequiredCount = 3;
  o.ReportTitle = "led-strip-lights";
  o.OutputDir = taking.out();
  o.SupplierSearchJSON = taking.path("supplier_selection_results.json");
  o.RepresentativeProductsJSON = taking.path("buyer_behavior_summary.json");
  o.CustomerProfileJSON = taking.path("customer_profile_summary.json");
  EXPECT_TRUE(competitorWorkflowCollectRequiresCustomerProfile(bg(), o));
  EXPECT_EQ(errorText(validateCompetitorWorkflowCollectBinding(bg(), o)), "");

  // Profiles are part of this run: leaving the canonical input out is refused.
  competitorAnalysisCollectOptions missing = o;
  missing.CustomerProfileJSON.clear();
  EXPECT_EQ(errorText(validateCompetitorWorkflowCollectBinding(bg(), missing)),
            "--customer-profile-json must use the current Workflow artifact " +
                taking.path("customer_profile_summary.json"));

  competitorAnalysisCollectOptions excluded = o;
  excluded.OutputDir = excluding.out();
  excluded.SupplierSearchJSON = excluding.path("supplier_selection_results.json");
  excluded.RepresentativeProductsJSON = excluding.path("buyer_behavior_summary.json");
  excluded.CustomerProfileJSON = excluding.path("customer_profile_summary.json");
  EXPECT_FALSE(competitorWorkflowCollectRequiresCustomerProfile(bg(), excluded));
  EXPECT_EQ(errorText(validateCompetitorWorkflowCollectBinding(bg(), excluded)),
            "--customer-profile-json is not enabled by the current Workflow output level");
  excluded.CustomerProfileJSON.clear();
  EXPECT_EQ(errorText(validateCompetitorWorkflowCollectBinding(bg(), excluded)), "");

  competitorAnalysisCollectOptions stores = o;
  stores.StoreURLs = {"https://a.en.veltrix.com/"};
  EXPECT_EQ(errorText(validateCompetitorWorkflowCollectBinding(bg(), stores)),
            "Workflow collect must use only its canonical supplier and evidence artifacts");

  strutil::ScopedTempDir plain("binding-collect");
  competitorAnalysisCollectOptions outside;
  outside.OutputDir = plain.str();
  EXPECT_FALSE(competitorWorkflowCollectRequiresCustomerProfile(bg(), outside));
  EXPECT_EQ(errorText(validateCompetitorWorkflowCollectBinding(bg(), outside)), "");
}

}  // namespace
}  // namespace sellbox::app::competitor
