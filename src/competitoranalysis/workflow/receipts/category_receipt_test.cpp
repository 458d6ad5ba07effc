/*
 * Checks the response readers on small JSON envelopes and the receipt on run directories published
 * through the fixture. The reader tests use tables of raw responses with the expected id, level,
 * parent or description. The receipt tests first publish a valid category stage, then alter one
 * bound file or field and expect the loader to refuse with an exact message. The last test follows
 * the same kind of change into the reconciled workflow state, where entries that no longer hold
 * must disappear. Each test, and each loader case, starts from its own RunFixture, so no change
 * carries over.
 */
#include "competitoranalysis/workflow/receipts/category_receipt.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stop_token>

#include "competitoranalysis/workflow/receipts/category_receipt_fixture.hpp"
#include "competitoranalysis/workflow/state/workflow_state_reconcile.hpp"
#include "strutil/rfc3339.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using test::dataSummaryPlan;
using test::json;
using test::RunFixture;

std::string categoryEnvelope(const json& data) { return json{{"success", true}, {"data", data}}.dump(); }

// Covers each JSON type the conversion can meet. 9.3e18 lies just above 2^63, about 9.22e18, and
// so is refused by the float range check, while 18446744073709551615 is refused by the unsigned
// one.
TEST(WorkflowCategoryReceipt, PositiveIntegers) {
  const struct {
    json value;
    std::int64_t want;
  } cases[] = {
      {123, 123},   {" 123 ", 123},
      {"+5", 5},    {7.0, 7},
      {123.5, 0},   {0, 0},
      {"0", 0},     {-3, 0},
      {"-3", 0},    {true, 0},
      {nullptr, 0}, {json::array({1}), 0},
      {"12a", 0},   {json::parse("18446744073709551615"), 0},
      {9.3e18, 0},
  };
  for (const auto& c : cases) {
    // The value goes through text and back so that the parser picks the number type, as it does
    // for a real response: 123 becomes unsigned, -3 signed, and 7.0 stays a float.
    EXPECT_EQ(competitorWorkflowPositiveInt(nlohmann::ordered_json::parse(c.value.dump())), c.want) << c.value.dump();
  }
}

// All three readers run on each response, so a row also shows where they differ: one response can
// give an id and a level and yet no parent.
TEST(WorkflowCategoryReceipt, ResponseReaders) {
  // "result" is a child key for the id and level searches but not for the parent search, hence
  // level 3 and parent 0.
  const auto leafWithParent =
      categoryEnvelope({{"result", json::array({{{"cateId", 7}, {"cateLevel", 3}, {"parentCateId", 5}}})}});
  // Without the wrapping key the parent search reaches the element itself and reads 5. Asked about
  // category 5, the same response gives 0, since a category is not accepted as its own parent.
  const auto arrayWithParent = categoryEnvelope(json::array({{{"cateId", 7}, {"parentCateId", 5}}}));
  const auto nested = categoryEnvelope({{"cateId", 7}, {"parent", {{"cateId", 5}}}});
  const auto nestedWithParent = categoryEnvelope({{"cateId", 7}, {"parent", {{"cateId", 5}, {"parentCateId", 3}}}});
  // One path mixes a number, a numeric text and an object, the three element forms a path may
  // hold.
  const auto path = categoryEnvelope({{"cateId", 3}, {"catePath", json::array({1, "2", {{"categoryId", 3}}})}});
  // Asked for 11, the id reader still answers 10, the first element, and the parent reader also
  // answers 10 because it reads the array as a path.
  const auto alternatives = categoryEnvelope(json::array({{{"cateId", 10}}, {{"cateId", 11}}}));
  const struct {
    const char* name;
    std::string raw;
    std::int64_t category, id, level, parent;
  } cases[] = {
      // The parent search does not descend the child keys.
      {"child key hides the parent", leafWithParent, 7, 7, 3, 0},
      {"array element names the parent", arrayWithParent, 7, 7, 0, 5},
      {"the category itself is never its parent", arrayWithParent, 5, 7, 0, 0},
      {"nested parent is searched, not read", nested, 7, 7, 0, 0},
      {"nested parent's own parent", nestedWithParent, 7, 7, 0, 3},
      {"path gives the id before", path, 3, 3, 0, 2},
      {"head of a path has none", path, 1, 3, 0, 0},
      {"alternatives read as a path", alternatives, 11, 10, 0, 10},
      {"success false", json{{"success", false}, {"data", {{"cateId", 7}, {"cateLevel", 2}}}}.dump(), 7, 0, 0, 0},
      {"success as text", json{{"success", "true"}, {"data", {{"cateId", 7}}}}.dump(), 7, 0, 0, 0},
      {"not JSON", "{", 7, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(competitorWorkflowCategoryIDFromRaw(c.raw), c.id) << c.name;
    EXPECT_EQ(competitorWorkflowCategoryLevel(c.raw, c.category), c.level) << c.name;
    EXPECT_EQ(competitorWorkflowParentCategoryID(c.raw, c.category), c.parent) << c.name;
  }
}

TEST(WorkflowCategoryReceipt, DescriptionSkipsBlankAndNullValues) {
  // The second item's id is the text "9", which still matches category 9. Its first two
  // description keys hold null and blanks, so the third is used, with its outer spaces trimmed.
  const auto raw = categoryEnvelope(
      {{"items",
        json::array({{{"cateId", 4}, {"name", "other"}},
                     {{"cateId", "9"}, {"cateDesc", nullptr}, {"categoryDesc", "  "}, {"categoryName", " 灯带 "}}})}});
  EXPECT_EQ(CompetitorWorkflowCategoryDescriptionFromRaw(raw, 9), "灯带");
  EXPECT_EQ(CompetitorWorkflowCategoryDescriptionFromRaw(raw, 4), "other");
  // No object has id 5, so the descriptions of the other categories must not be returned.
  EXPECT_EQ(CompetitorWorkflowCategoryDescriptionFromRaw(raw, 5), "");
  // A numeric name is returned in its JSON form, as the text 12.
  EXPECT_EQ(CompetitorWorkflowCategoryDescriptionFromRaw(categoryEnvelope({{"cateId", 9}, {"name", 12}}), 9), "12");
}

TEST(WorkflowCategoryReceipt, BuildBindsPlanRequestAndResponse) {
  RunFixture f(dataSummaryPlan());
  // The response does name a parent, 5, so the zero expected for it below comes from where the key
  // lies and not from its absence.
  const std::string response = test::categoryResponse(7, 3, 5);
  const WorkflowCategoryReceipt receipt = test::publishCategory(f, 7, response);
  EXPECT_EQ(receipt.schema_version, "competitor_workflow_category_receipt/v1");
  EXPECT_EQ(receipt.run_id, f.plan().RunID);
  // The expected hashes are taken from the files themselves, while the response hash below is
  // computed from the string given to the builder.
  EXPECT_EQ(receipt.plan_sha256, f.sum("workflow_plan.json"));
  EXPECT_EQ(receipt.request_sha256, f.sum("mcp-requests/category-infer.json"));
  EXPECT_EQ(receipt.response_sha256, strutil::SHA256Hex(response));
  EXPECT_EQ(receipt.category_level, 3);
  EXPECT_EQ(receipt.parent_category_id, 0);  // under the child key "result"
  EXPECT_TRUE(strutil::ParseRFC3339(receipt.completed_at).has_value());
  EXPECT_TRUE(receipt.completed_at.ends_with("Z"));
  // Zero values are left out of the file.
  const json file = f.readJSON("category_infer_receipt.json");
  EXPECT_FALSE(file.contains("parent_category_id"));
  EXPECT_EQ(file.at("category_level"), 3);

  // Loading goes through the written file, so this also proves that a receipt with an omitted
  // parent decodes again.
  auto loaded = LoadAndValidateCompetitorWorkflowCategoryReceiptContext(ctx::Context::Background(), f.out(), f.plan());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->category_id, 7);

  // A failed envelope still gives a receipt, without parent or level.
  auto bare = BuildCompetitorWorkflowCategoryReceiptContext(ctx::Context::Background(), f.out(), f.plan(), 7,
                                                            R"({"success":false,"data":{"cateId":7,"cateLevel":3}})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->category_level, 0);
  // Checks the encoded form as well, where a level of 0 has to leave no key behind.
  EXPECT_FALSE(toJSON(*bare).contains("category_level"));
}

TEST(WorkflowCategoryReceipt, BuildRefusals) {
  RunFixture f(dataSummaryPlan());
  // With plan and request in place, the first refusals below can only come from the arguments.
  test::writeCategoryRequest(f);
  const auto build = [&](std::int64_t id, std::string_view response) {
    return BuildCompetitorWorkflowCategoryReceiptContext(ctx::Context::Background(), f.out(), f.plan(), id, response);
  };
  EXPECT_EQ(build(0, "{}").error().Text(), "category receipt requires one positive category_id");
  EXPECT_EQ(build(7, "").error().Text(), "category receipt requires one valid JSON response");
  // Two JSON values in a row are refused, although each is valid by itself.
  EXPECT_EQ(build(7, "{} {}").error().Text(), "category receipt requires one valid JSON response");
  std::stop_source stop;
  // The stop is requested before the call, so the builder's own check has to notice it; the other
  // arguments are valid.
  stop.request_stop();
  auto cancelled = BuildCompetitorWorkflowCategoryReceiptContext(
      ctx::Context::Background().WithStopToken(stop.get_token()), f.out(), f.plan(), 7, "{}");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(errors::Is(cancelled.error(), errors::Condition::Canceled)) << cancelled.error().Text();
  // Removed after the other cases, so that this failure is about the missing file alone.
  fs::remove(f.path("mcp-requests/category-infer.json"));
  auto missing = build(7, "{}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("bind category request: ")) << missing.error().Text();
  // The added prefix must not hide the cause: the wrapped error still answers to NotExist.
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist));
}

TEST(WorkflowCategoryReceipt, LoaderRefusesChangedOrForeignReceipts) {
  // Each case changes one thing after a valid publish. The edited plan merely gains a line feed,
  // which leaves its JSON content equal, yet the load must fail because the binding covers bytes
  // and not meaning.
  const struct {
    const char* name;
    std::function<void(RunFixture&)> change;
    const char* error;
  } cases[] = {
      {"response byte",
       [](RunFixture& f) {
         std::string bytes = strutil::ReadTestFile(f.path("category-infer-response.json"));
         // Replaces the last byte but one and keeps the length, so a comparison of sizes would not
         // notice the change.
         bytes[bytes.size() - 2] = ' ';
         f.write("category-infer-response.json", bytes);
       },
       "category response hash mismatch"},
      {"request link",
       [](RunFixture& f) {
         // The linked copy holds the same bytes and would give the same hash, so the refusal must
         // come from the link itself.
         fs::rename(f.path("mcp-requests/category-infer.json"), f.path("request-copy.json"));
         fs::create_symlink(f.path("request-copy.json"), f.path("mcp-requests/category-infer.json"));
       },
       "validate category request: artifact must not be a symbolic link"},
      {"plan edited",
       [](RunFixture& f) { f.write("workflow_plan.json", strutil::ReadTestFile(f.path("workflow_plan.json")) + "\n"); },
       "category plan hash mismatch"},
      {"other run",
       [](RunFixture& f) { f.setJSON("category_infer_receipt.json", "run_id", "ca_20260102T030405_ffffffffffffffff"); },
       "category receipt identity is invalid"},
  };
  for (const auto& c : cases) {
    RunFixture f(dataSummaryPlan());
    test::publishCategory(f, 7, test::categoryResponse(7, 3));
    c.change(f);
    auto loaded =
        LoadAndValidateCompetitorWorkflowCategoryReceiptContext(ctx::Context::Background(), f.out(), f.plan());
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().Text(), c.error) << c.name;
  }
  // Nothing was published here: a missing receipt is reported as NotExist, not as an invalid one.
  RunFixture empty(dataSummaryPlan());
  auto absent =
      LoadAndValidateCompetitorWorkflowCategoryReceiptContext(ctx::Context::Background(), empty.out(), empty.plan());
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(errors::Is(absent.error(), errors::Condition::NotExist));
}

TEST(WorkflowCategoryReceipt, ReconcileDropsTheCategoryAndItsAttemptsOnceABoundByteChanges) {
  RunFixture f(dataSummaryPlan());
  test::publishCategory(f, 7, test::categoryResponse(7, 3));
  ASSERT_TRUE(test::publishParentAttempt(f, 1, "lighting", test::categoryResponse(4, 2)).has_value());
  // The first pass must record both receipts, otherwise their absence later would prove nothing.
  auto state = ReconcileCompetitorWorkflowStateContext(ctx::Context::Background(), f.state(), f.plan());
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->Artifacts.at("category_receipt"), f.path("category_infer_receipt.json"));
  EXPECT_EQ(state->Artifacts.at("parent_category_receipt_1"), f.path("parent_category_infer_attempt_1_receipt.json"));

  // The attempt alone first: its response gains a byte.
  const std::string attempt = competitorWorkflowParentCategoryResponseName(1);
  // The added line feed breaks the attempt's response hash but touches no file bound by the
  // category receipt, so the category entry has to stay.
  f.write(attempt, strutil::ReadTestFile(f.path(attempt)) + "\n");
  // Each pass starts from the state the one before returned, so the entry is dropped from a state
  // that really held it.
  state = ReconcileCompetitorWorkflowStateContext(ctx::Context::Background(), *state, f.plan());
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->Artifacts.contains("category_receipt"));
  EXPECT_FALSE(state->Artifacts.contains("parent_category_receipt_1"));

  // Still valid JSON, but other bytes than the receipt bound. The response entry must go together
  // with the receipt, even though the response file itself was not changed.
  f.write("mcp-requests/category-infer.json", "{\"categoryDesc\":\"LED\"}");
  state = ReconcileCompetitorWorkflowStateContext(ctx::Context::Background(), *state, f.plan());
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->Artifacts.contains("category_receipt"));
  EXPECT_FALSE(state->Artifacts.contains("category_response"));
}

}  // namespace
}  // namespace sellbox::competitoranalysis
