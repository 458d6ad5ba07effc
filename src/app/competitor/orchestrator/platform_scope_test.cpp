/*
 * Checks the inference on its own and then the settling of start options, each through a table of
 * requests. The same request can pass the first and fail the second: "对比博易站和Wexo" is a valid
 * multi-platform inference, but no run may start with it.
 */
#include "app/competitor/orchestrator/platform_scope.hpp"

#include <gtest/gtest.h>

namespace sellbox::app::competitor {
namespace {

// The refusal texts are spelled out again because the constants in the source file are local to
// it; a change of wording there has to be repeated here.
constexpr const char* kScopeTestPureWexo = "pure Wexo competitor-analysis workflow is not supported";
constexpr const char* kScopeTestVeltrixOnly =
    "new standard store_list/full_report Workflow runs support Veltrix only; use a separate flexible analysis task "
    "for Wexo or MIC";

// "Wexo2" is not taken as a mention of Wexo, so that request falls back to the default scope with
// no evidence. Evidence keeps the request's own spelling, as with VELTRIX.COM, while surrounding
// blanks are dropped.
TEST(CompetitorWorkflowPlatformScope, RequestsDecideTheScopeAndEvidence) {
  struct Case {
    std::string request;
    std::string scope;     // empty: refused
    std::string evidence;  // or the refusal
  } cases[] = {
      {"找蓝牙耳机标杆商家", "veltrix_only", ""},
      {"  只看博易站的供应商 \n", "veltrix_only", "只看博易站"},
      {"对比博易站和Wexo", "explicit_multi_platform", "博易站；Wexo"},
      {"不要博易站，只看Wexo", "", kScopeTestPureWexo},
      {"分析Wexo上的同行", "", kScopeTestPureWexo},
      {"不要Wexo，看博易站", "veltrix_only", "不要Wexo；博易站"},
      {"Wexo2 的店铺", "veltrix_only", ""},
      {"分析 VELTRIX.COM 上的店铺", "veltrix_only", "VELTRIX.COM"},
      // An exclusion of the domestic marketplace is a Veltrix-only signal by itself.
      {"排除 韦特力中文站", "veltrix_only", "排除 韦特力中文站"},
      // Both sides contribute their strongest phrase, in request order.
      {"仅看维欧博易站上，不要wexo", "veltrix_only", "仅看维欧博易站上；不要wexo"},
  };
  for (const Case& c : cases) {
    auto got = inferCompetitorWorkflowPlatformScope(c.request);
    if (c.scope.empty()) {
      ASSERT_FALSE(got.has_value()) << c.request;
      EXPECT_EQ(got.error().Text(), c.evidence) << c.request;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.request << ": " << got.error().Text();
    EXPECT_EQ(got->Scope, c.scope) << c.request;
    EXPECT_EQ(got->Evidence, c.evidence) << c.request;
  }
}

// Accepted cases compare both settled fields; refused ones compare only the error text. A given
// scope keeps its capitals because it is matched without regard to case and not rewritten.
TEST(CompetitorWorkflowPlatformScope, StartOptionsAreSettled) {
  struct Case {
    const char* name;
    std::string request;
    std::string scope;
    bool scopeGiven;
    std::int64_t wexoCount;
    std::string error;  // empty: accepted
    std::string wantScope, wantEvidence;
  } cases[] = {
      {"default scope", "只看博易站", "veltrix_only", false, 0, "", "veltrix_only", "只看博易站"},
      {"given in another case", "找耳机", "VELTRIX_ONLY", true, 0, "", "VELTRIX_ONLY", ""},
      {"blank given scope", "找耳机", "  ", true, 0,
       "--platform-scope  conflicts with the original request platform scope veltrix_only", "", ""},
      {"another given scope", "找耳机", "default_cross_platform", true, 0, kScopeTestVeltrixOnly, "", ""},
      {"a Wexo count", "找耳机", "veltrix_only", false, 1, kScopeTestVeltrixOnly, "", ""},
      {"both marketplaces", "对比博易站和Wexo", "veltrix_only", false, 0, kScopeTestVeltrixOnly, "", ""},
      {"pure Wexo", "不要博易站，只看Wexo", "veltrix_only", false, 0, kScopeTestPureWexo, "", ""},
  };
  for (const Case& c : cases) {
    WorkflowStartOptions o;
    o.PlatformScope = c.scope;
    o.CountWexo = c.wexoCount;
    // A non-empty starting value proves that the evidence is overwritten: for "找耳机" it must end up
    // empty, not keep this text.
    o.PlatformEvidence = "the agent's own words";
    auto got = normalizeCompetitorWorkflowPlatformInput(o, c.request, c.scopeGiven);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(o.PlatformScope, c.wantScope) << c.name;
    EXPECT_EQ(o.PlatformEvidence, c.wantEvidence) << c.name;
  }
}

}  // namespace
}  // namespace sellbox::app::competitor
