/*
 * Checks parent-category attempts from building a receipt to finding the parent a run works under.
 * Runs live in a fixture directory, where a leaf category is published before an attempt can
 * succeed, as building needs a valid leaf receipt. The first test covers the recorded verdicts and
 * the second the errors that yield no receipt. The third takes one run through a series of edits,
 * so its steps depend on their order.
 */
#include "competitoranalysis/workflow/receipts/parent_category_receipt.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "competitoranalysis/workflow/receipts/category_receipt_fixture.hpp"

namespace sellbox::competitoranalysis {
namespace {

using test::dataSummaryPlan;
using test::json;
using test::RunFixture;
namespace fs = std::filesystem;

const ctx::Context kParentBackground = ctx::Context::Background();

// Repeats a whole string because the character used below takes several bytes in UTF-8, which the
// fill constructor of std::string cannot repeat.
std::string parentRepeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(WorkflowParentCategoryReceipt, AttemptsAreJudgedByLevel) {
  // The leaf is always category 7. In the third row the answer lists 7 before a fitting 5, and the
  // attempt is still judged on the 7. In the last row the parent would fit, so the missing leaf
  // level alone causes the rejection.
  const struct {
    const char* name;
    std::int64_t leaf_level;
    std::string response;
    const char* status;
    const char* reason;
  } cases[] = {
      {"broader level", 3, test::categoryResponse(5, 2), "accepted", ""},
      {"same level", 3, test::categoryResponse(5, 3), "rejected", "parent_category_is_not_strict_ancestor"},
      {"the leaf again, before a fit", 3,
       json{{"success", true},
            {"data", json::array({{{"cateId", 7}, {"cateLevel", 1}}, {{"cateId", 5}, {"cateLevel", 1}}})}}
           .dump(),
       "rejected", "parent_category_same_as_leaf"},
      {"no level", 3, json{{"success", true}, {"data", {{"cateId", 5}}}}.dump(), "rejected",
       "parent_category_level_missing"},
      {"no category", 3, json{{"success", false}}.dump(), "rejected", "parent_category_not_inferred"},
      {"leaf without level", 0, test::categoryResponse(5, 2), "rejected", "leaf_category_level_missing"},
  };
  for (const auto& c : cases) {
    RunFixture f(dataSummaryPlan());
    test::publishCategory(f, 7, test::categoryResponse(7, c.leaf_level));
    // The untidy blanks show that the receipt stores the normalised term.
    auto receipt = test::publishParentAttempt(f, 1, "  LED \t lighting  ", c.response);
    ASSERT_TRUE(receipt.has_value()) << c.name << ": " << receipt.error().Text();
    EXPECT_EQ(receipt->status, c.status) << c.name;
    EXPECT_EQ(receipt->reason, c.reason) << c.name;
    EXPECT_EQ(receipt->parent_category_description, "LED lighting") << c.name;
    EXPECT_EQ(receipt->leaf_category_level, c.leaf_level) << c.name;
    EXPECT_EQ(receipt->response_sha256, f.sum("parent-category-infer-response-attempt-1.json")) << c.name;
    // Matters most for the row with level 0, where an omitted-when-empty field would vanish.
    EXPECT_TRUE(toJSON(*receipt).contains("leaf_category_level")) << c.name;
    // Rejected receipts have to load as well, with their verdict unchanged.
    auto loaded = LoadCompetitorWorkflowParentCategoryReceiptsContext(kParentBackground, f.out(), f.plan());
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().Text();
    ASSERT_EQ(loaded->size(), 1u) << c.name;
    EXPECT_EQ(loaded->front().status, c.status) << c.name;
  }
}

TEST(WorkflowParentCategoryReceipt, BuildRefusals) {
  RunFixture f(dataSummaryPlan());
  const std::string ok = test::categoryResponse(5, 2);
  // The budget is checked before any file is read: there is no leaf yet.
  for (std::int64_t attempt : {0, 3}) {
    auto got =
        BuildCompetitorWorkflowParentCategoryReceiptContext(kParentBackground, f.out(), f.plan(), attempt, "LED", ok);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "parent category attempt is outside the bounded retry budget");
  }
  const auto build = [&](const std::string& term, const std::string& response) {
    return BuildCompetitorWorkflowParentCategoryReceiptContext(kParentBackground, f.out(), f.plan(), 1, term, response);
  };
  EXPECT_EQ(build(" \t", ok).error().Text(), "parent category description must be one concise term");
  // One code point over the limit; the same character repeated 80 times passes further down.
  EXPECT_EQ(build(parentRepeated("灯", 81), ok).error().Text(), "parent category description must be one concise term");
  EXPECT_EQ(build("LED", "").error().Text(), "parent category receipt requires one valid JSON response");
  // These arguments are fine, so the call gets as far as the leaf receipt, which has not been
  // published yet.
  EXPECT_TRUE(build("LED", ok).error().Text().starts_with("validate leaf category receipt: "));

  test::publishCategory(f, 7, test::categoryResponse(7, 3));
  EXPECT_TRUE(test::publishParentAttempt(f, 1, parentRepeated("灯", 80), ok).has_value());
  // The request on disk must carry the proposed term.
  f.writeJSON(competitorWorkflowParentCategoryRequestName(2), {{"categoryDesc", "LED  lighting"}});
  // Request and response are written by hand, which is all the builder needs from the caller; no
  // receipt is stored for attempt 2.
  f.write(competitorWorkflowParentCategoryResponseName(2), ok);
  auto matched =
      BuildCompetitorWorkflowParentCategoryReceiptContext(kParentBackground, f.out(), f.plan(), 2, "LED lighting", ok);
  // Two blanks in the file and one in the term normalise to the same text.
  EXPECT_TRUE(matched.has_value());
  auto other =
      BuildCompetitorWorkflowParentCategoryReceiptContext(kParentBackground, f.out(), f.plan(), 2, "LED lamps", ok);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), "parent category request does not match proposed description");
}

TEST(WorkflowParentCategoryReceipt, LoadingAndResolving) {
  RunFixture f(dataSummaryPlan());
  test::publishCategory(f, 7, test::categoryResponse(7, 3));
  auto none = LoadCompetitorWorkflowParentCategoryReceiptsContext(kParentBackground, f.out(), f.plan());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The leaf names no parent and there are no attempts, so nothing can establish one.
  EXPECT_EQ(ResolveCompetitorWorkflowParentCategoryContext(kParentBackground, f.out(), f.plan()).error().Text(),
            "no accepted parent category receipt");

  // The leaf is at level 3, so category 5 at level 3 is rejected, and category 4 at level 1 is
  // accepted next.
  ASSERT_TRUE(test::publishParentAttempt(f, 1, "LED", test::categoryResponse(5, 3)).has_value());  // rejected
  ASSERT_TRUE(test::publishParentAttempt(f, 2, "lighting", test::categoryResponse(4, 1)).has_value());
  auto resolved = ResolveCompetitorWorkflowParentCategoryContext(kParentBackground, f.out(), f.plan());
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Text();
  EXPECT_EQ(resolved->parent_category_id, 4);
  EXPECT_EQ(resolved->receipt_name, "parent_category_infer_attempt_2_receipt.json");

  // A changed byte of the rejected attempt fails the whole load.
  const std::string response = f.path(competitorWorkflowParentCategoryResponseName(1));
  const std::string kept = strutil::ReadTestFile(response);
  // One blank at the end leaves the JSON value the same but changes the hash. The accepted second
  // attempt does not save the load.
  f.write(competitorWorkflowParentCategoryResponseName(1), kept + " ");
  EXPECT_EQ(LoadCompetitorWorkflowParentCategoryReceiptsContext(kParentBackground, f.out(), f.plan()).error().Text(),
            "parent category response binding is invalid");
  // Put back so that the next load gets past attempt 1 and reaches the edited second receipt.
  f.write(competitorWorkflowParentCategoryResponseName(1), kept);

  // An accepted receipt edited into a same-level answer.
  const std::string second = competitorWorkflowParentCategoryReceiptName(2);
  // Raises the parent from level 1 to the leaf's own level 3. The bound files are untouched, so
  // only the check on accepted receipts can notice.
  f.setJSON(second, "parent_category_level", 3);
  EXPECT_EQ(LoadCompetitorWorkflowParentCategoryReceiptsContext(kParentBackground, f.out(), f.plan()).error().Text(),
            "accepted parent category receipt is not a strict ancestor");

  // The second receipt still holds the bad level, but the gap is reported first because the loader
  // finds it at attempt 1.
  fs::remove(f.path(competitorWorkflowParentCategoryReceiptName(1)));
  EXPECT_EQ(LoadCompetitorWorkflowParentCategoryReceiptsContext(kParentBackground, f.out(), f.plan()).error().Text(),
            "parent category attempt receipts are not sequential");

  // A parent named by the leaf response itself wins over any attempt.
  test::publishCategory(
      f, 34,
      json{{"success", true}, {"data", json::array({{{"cateId", 34}, {"cateLevel", 3}, {"parentCateId", 12}}})}}
          .dump());
  // The attempts on disk are still broken, so success here also shows that they are not read once
  // the leaf names a parent.
  resolved = ResolveCompetitorWorkflowParentCategoryContext(kParentBackground, f.out(), f.plan());
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Text();
  EXPECT_EQ(resolved->parent_category_id, 12);
  EXPECT_EQ(resolved->receipt_name, "category_infer_receipt.json");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
