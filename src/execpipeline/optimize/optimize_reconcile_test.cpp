/*
 * Tests how selected optimisation items are matched with the field changes in a preview, how those
 * outcomes settle once groups have been written, how both are rendered, and the two flow steps
 * that turn state files into edit parameters. The first three tests work on literal JSON:
 * reconciling gives one outcome per item plus extra ones for changes that fit no item, settling
 * then adjusts the statuses from a map of group states, and the warning and table functions read
 * the result. The fixture tests use files under a temporary root, where the compile step runs only
 * after the load step succeeded and both share one FlowState.
 */
#include "execpipeline/optimize/optimize_reconcile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "errors/test_support.hpp"
#include "execpipeline/optimize/optimize_compile.hpp"
#include "execpipeline/optimize/optimize_state.hpp"
#include "execpipeline/optimize/test_support.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

using jsonstrict::testing::MustDecode;

// Goes through optimizeSelectedItems and does not build the vector by hand, so these tests also
// depend on which elements that function accepts.
std::vector<Json> itemList(std::string_view text) { return optimizeSelectedItems(MustDecode(text)); }

// "status changes [fields]" per outcome, for compact comparison.
std::vector<std::string> summary(const Json& outcomes) {
  std::vector<std::string> out;
  for (const Json& o : outcomes) {
    std::string fields;
    // o is const, and nlohmann's const operator[] does not insert a missing key, so each outcome
    // must carry changedFields, status and changes. Two fields read "a,b" and none gives "[]".
    for (const Json& f : o["changedFields"]) fields += (fields.empty() ? "" : ",") + f.get<std::string>();
    out.push_back(o["status"].get<std::string>() + " " + std::to_string(o["changes"].get<int>()) + " [" + fields + "]");
  }
  return out;
}

// Entries are taken in item order. The watermark item gets both REPLACE image entries (2 changes,
// one field name), which leaves imageResize empty, while expandImageNum gets the ADD entry. The
// sku_text item takes only the SKU entry of kind text. The image SKU entry and the selling point
// fit no item, so they follow the six items as outcomes 6 and 7.
TEST(OptimizeReconcile, EachEntryGoesToTheFirstFittingItem) {
  const Json preview = MustDecode(R"([
    {"editType":"basicInfo","field":"images","operation":"REPLACE"},
    {"editType":"basicInfo","field":"images","operation":"ADD"},
    {"editType":"basicInfo","field":"images","operation":"REPLACE"},
    {"editType":"trade","field":"sku","operation":"EDIT","valueKind":"text"},
    {"editType":"trade","field":"sku","operation":"EDIT","valueKind":"image"},
    {"editType":"detail","field":"productSellingPoint","operation":"REPLACE"}])");
  const Json outcomes = optimizeReconcileItems(itemList(R"([
    {"itemType":"image","optimizeCommand":"removeWatermark","imageIndexes":[0]},
    {"itemType":"image","optimizeCommand":"imageResize"},
    {"itemType":"image","optimizeCommand":"expandImageNum"},
    {"itemType":"sku_text","pairs":[{"pid":1,"vid":2}]},
    {"itemType":"text","optimizeCommand":"optimizeTitleAndAttr","fields":["title"],"reason":"标题缺少核心词"},
    {"itemType":"other"}])"),
                                               preview);
  EXPECT_THAT(summary(outcomes),
              ElementsAre("applied 2 [basicInfo.images]", "empty 0 []", "applied 1 [basicInfo.images]",
                          "applied 1 [trade.sku]", "empty 0 []", "empty 0 []",
                          // Written beyond the selection (the SKU image, the
                          // selling point): each reported on its own.
                          "applied 1 [trade.sku]", "applied 1 [detail.productSellingPoint]"));
  // Outcome 6 is the first after the six items. The false selected flag marks it as a change
  // outside the selection, and such outcomes are what the warnings are made from, one each.
  EXPECT_EQ(outcomes[6]["selected"], false);
  EXPECT_THAT(optimizeUnselectedFieldWarnings(outcomes),
              ElementsAre(::testing::StartsWith("trade.sku 不在所选优化项内"),
                          ::testing::StartsWith("detail.productSellingPoint 不在所选优化项内")));
  // An item without changes carries a note that the product's field stays as it was; outcome 0,
  // which has changes, has no note key at all.
  EXPECT_EQ(outcomes[1]["note"], "AI 本次未产出该项可回写内容，商品该字段保持原样");
  // An item that produced nothing still names what it aimed at: its field "title" becomes the
  // target basicInfo.productTitle, and its reason is carried over.
  EXPECT_EQ(outcomes[4]["targets"], MustDecode(R"(["basicInfo.productTitle"])"));
  EXPECT_EQ(outcomes[4]["reason"], "标题缺少核心词");
  // The item type "other" maps to no target, which is given as null and not as an empty list.
  EXPECT_TRUE(outcomes[5]["targets"].is_null());
  EXPECT_FALSE(outcomes[0].contains("note"));
  // With no items the result is empty even though the preview holds six entries: changes beyond
  // the selection are reported only when there is a selection.
  EXPECT_TRUE(optimizeReconcileItems({}, preview).empty());

  // Entries without a kind go to the first item naming their target.
  const Json text = optimizeReconcileItems(
      itemList(R"([{"itemType":"text","optimizeCommand":"optimizeTitleAndAttr","fields":["title","attr"]},
                  {"itemType":"text","optimizeCommand":"optimizeSellingpoint"}])"),
      MustDecode(R"([{"editType":"basicInfo","field":"attr"},{"editType":"basicInfo","field":"productTitle"},
             {"editType":"detail","field":"productSellingPoint"},{"editType":"basicInfo","field":"attr"}])"));
  // attr comes first among the entries but second here, as the names follow the item's own fields,
  // title then attr. Three entries count as three changes, though attr, which occurs twice, is
  // listed once.
  EXPECT_THAT(summary(text), ElementsAre("applied 3 [basicInfo.productTitle,basicInfo.attr]",
                                         "applied 1 [detail.productSellingPoint]"));
}

// An item is applied only where every group it changed was written; a
// field in two groups takes the worse of their states.
TEST(OptimizeReconcile, OutcomesSettleAgainstTheGroupsWritten) {
  // c spans two groups, which lets the cases below check the worse of two states; d changed
  // nothing and so has no group to be judged by.
  const Json outcomes = MustDecode(R"([
    {"label":"a","status":"applied","changes":1,"changedFields":["basicInfo.productTitle"]},
    {"label":"b","status":"applied","changes":1,"changedFields":["trade.sku"]},
    {"label":"c","status":"applied","changes":2,"changedFields":["basicInfo.attr","detail.productSellingPoint"]},
    {"label":"d","status":"empty","changes":0,"changedFields":[]},
    {"label":"e","status":"applied","changes":1,"changedFields":["trade.sku"]}])");
  struct Case {
    // Group name to write state. The group is the part of a changed field before the dot, so
    // trade.sku is looked up as trade.
    std::map<std::string, std::string, std::less<>> groups;
    std::vector<std::string> statuses;
  };
  // In the second case c takes unknown from detail over applied from basicInfo. In the third,
  // trade is missing from the map, which counts as not_sent for b and e, and c takes failed over
  // not_sent. d stays empty in all three.
  const Case cases[] = {
      {{{"basicInfo", "applied"}, {"trade", "applied"}, {"detail", "applied"}},
       {"applied", "applied", "applied", "empty", "applied"}},
      {{{"basicInfo", "applied"}, {"trade", "failed"}, {"detail", "unknown"}},
       {"applied", "failed", "unknown", "empty", "failed"}},
      {{{"basicInfo", "failed"}, {"detail", "not_sent"}}, {"failed", "not_sent", "failed", "empty", "not_sent"}},
  };
  for (const Case& c : cases) {
    const Json settled = optimizeSettleItemOutcomes(outcomes, c.groups);
    std::vector<std::string> statuses;
    for (const Json& o : settled) statuses.push_back(o["status"].get<std::string>());
    EXPECT_EQ(statuses, c.statuses);
  }
  const Json settled = optimizeSettleItemOutcomes(outcomes, {{"trade", "unknown"}, {"basicInfo", "applied"}});
  // The note of b has to name the group whose write is in doubt.
  EXPECT_NE(settled[1]["note"].get<std::string>().find("trade"), std::string::npos);
  const std::string table = optimizeRenderItemOutcomesMarkdown(settled);
  // A row whose write is in doubt shows - in place of its changes, so the table does not present
  // trade.sku as done.
  EXPECT_NE(table.find("| b | 写入结果未知 | - |"), std::string::npos) << table;
  EXPECT_NE(table.find("| a | 已改动 |"), std::string::npos) << table;

  // A field beyond the selection is said to be in the draft only when its
  // group was written.
  const Json unselected = MustDecode(
      R"([{"label":"x","status":"applied","selected":false,"changes":1,"changedFields":["trade.sku"]}])");
  // Each write state with a phrase its warning must contain.
  const std::pair<std::string, std::string> words[] = {
      {"applied", "已一并编入草稿写入"}, {"failed", "草稿写入失败，未写入草稿"},
      {"not_sent", "本次未发送，未写入草稿"}, {"unknown", "写入结果未知，不得声称已写入"}};
  for (const auto& [state, said] : words) {
    const auto warnings = optimizeUnselectedFieldWarnings(optimizeSettleItemOutcomes(unselected, {{"trade", state}}));
    // An ASSERT, since the lines below index the first warning, which an empty list does not have.
    ASSERT_EQ(warnings.size(), 1u) << state;
    EXPECT_NE(warnings[0].find(said), std::string::npos) << state << ": " << warnings[0];
    // The search is for 编入草稿 and not for 写入草稿, because the failed and not_sent texts contain 未写入草稿
    // themselves.
    if (state != "applied") {
      EXPECT_EQ(warnings[0].find("编入草稿"), std::string::npos) << warnings[0];
    }
  }
}

// No entries still give a placeholder line, while no outcomes give an empty string, so the outcome
// section can drop out of a preview without a trace.
TEST(OptimizeReconcile, MarkdownRenderings) {
  EXPECT_EQ(optimizeRenderPreviewMarkdown(Json::array()), "（无字段级改动）");
  EXPECT_EQ(optimizeRenderItemOutcomesMarkdown(Json::array()), "");
  // Longer than the 80 characters a cell shows, so the third row must cut it and add three dots.
  const std::string hundred(100, 'x');
  // Between them the rows cover the cell rules: a line break becomes a space, a pipe is escaped so
  // that it cannot end the cell, null shows as -, 501.0 and 12.50 keep their digits as written,
  // and an object prints with sorted keys, a before b.
  const Json entries = Json::array(
      {MustDecode(
           R"({"editType":"basicInfo","field":"attr","operation":"EDIT","attrName":"Color","before":"a\nb|c","after":null})"),
       MustDecode(
           R"({"editType":"trade","field":"sku","operation":"EDIT","skuId":501.0,"valueKind":"image","before":null,"after":12.50})"),
       Json{{"editType", "detail"},
            {"field", "productSellingPoint"},
            {"operation", "REPLACE"},
            {"before", hundred},
            {"after", MustDecode(R"({"b":[1,2],"a":true})")}}});
  EXPECT_EQ(optimizeRenderPreviewMarkdown(entries),
            "| 分组 | 字段 | 操作 | before | after |\n"
            "|------|------|------|--------|-------|\n"
            "| basicInfo | attr/Color | EDIT | a b\\|c | - |\n"
            "| trade | sku/图片(skuId=501.0) | EDIT | - | 12.50 |\n"
            "| detail | productSellingPoint | REPLACE | " +
                std::string(80, 'x') + "... | map[a:true b:[1 2]] |\n");
  // The reason follows the label in full-width brackets, its pipe escaped. ×3 counts changes and
  // not fields: two names stand for three changes.
  const Json outcomes = MustDecode(R"([
    {"label":"优化标题","reason":"标题|过长","status":"applied","changes":3,"changedFields":["basicInfo.productTitle","basicInfo.attr"]},
    {"label":"主图扩图","status":"empty","changes":0,"changedFields":[]}])");
  EXPECT_EQ(optimizeRenderItemOutcomesMarkdown(outcomes),
            "**选定项对账**\n\n| 选定项 | 结果 | 实际改动 |\n|--------|------|----------|\n"
            "| 优化标题（标题\\|过长） | 已改动 | basicInfo.productTitle、basicInfo.attr ×3 |\n"
            "| 主图扩图 | 本次无产出 | - |\n");
}

// Runs the load and compile steps on state files for product 42. A test writes the inputs it wants
// with put and builds a new FlowState for each run, because a step leaves its output in Values and
// a later run would find it there.
class OptimizeApplySteps : public ::testing::Test {
 protected:

  fs::path dir() const { return tmp_.path() / "root" / "42"; }
  void put(std::string_view name, std::string_view text) {
    // Created on the first put, so a test that has put nothing runs without the product's
    // directory.
    fs::create_directories(dir());
    std::ofstream(dir() / std::string(name)) << text;
  }
  FlowState state(Json params = Json{{"productId", "42"}}) {
    FlowState s;
    s.Params = std::move(params);
    // run dereferences Values, so it has to hold a map before the steps are called.
    s.Values.emplace();
    return s;
  }
  // Both steps in order, as the flow runs them; the output when one halted.
  Json run(FlowState& s, bool* halted = nullptr) {
    // loaded ends up holding the result of whichever step ran last, so a failed load skips the
    // compile step and is judged below.
    auto loaded = stepOptimizeLoadCompileInputs(ctx::Context::Background(), s);
    if (loaded) loaded = stepOptimizeCompileAndWrite(ctx::Context::Background(), s);
    if (halted) *halted = !loaded;
    // Only a halt is accepted as a failure here. Tests that expect a plain error call the step
    // themselves, as this check would fail them.
    if (!loaded) {
      EXPECT_TRUE(IsFlowHalted(loaded.error())) << loaded.error().Text();
    }
    // A run that set no output gives a null Json, which is how a test recognises that the flow
    // would go on.
    auto it = s.Values->find(kOutputKey);
    return it == s.Values->end() ? Json() : std::any_cast<Json>(it->second);
  }

  // Declared before root_, whose initialiser reads its path. Members are destroyed in reverse, so
  // the directory outlives the root setting.
  strutil::ScopedTempDir tmp_{"optimize-apply-steps"};
  testsupport::OptimizeRootAt root_{tmp_.path() / "root"};
};

// Files missing from the state directory halt the flow with a message in its output; a wrong path
// from the caller or a file that cannot be parsed is a plain error.
TEST_F(OptimizeApplySteps, MissingInputsHaltWithTheirHint) {
  FlowState s = state();
  Json out = run(s);
  EXPECT_EQ(out["status"], "pending_fix");
  EXPECT_EQ(out["message"], "商品 42 没有轮询结果（状态目录缺少 result.json）");

  // A result file stands in for result.json; items.json and context.json
  // are still needed, both looked for before either is read.
  const fs::path resultFile = tmp_.path() / "result.json";
  std::ofstream(resultFile) << R"({"detail":{"productSellingPoint":"new"}})";
  // This cannot be parsed, yet the message below is about context.json, because presence is
  // checked before reading. The same broken file is reported at the end of the test, once
  // context.json exists.
  put("items.json", "[");
  FlowState withFile = state(Json{{"productId", "42"}, {"resultFile", resultFile.string()}});
  out = run(withFile);
  EXPECT_EQ(out["message"], "商品 42 状态目录缺少 context.json");
  EXPECT_EQ(out["next_step"], "请先执行 prepare 查询编辑上下文（before 值来源）");

  // context.json is still absent at this point, so the result file named by the caller is checked
  // ahead of the other inputs.
  FlowState badFile = state(Json{{"productId", "42"}, {"resultFile", (tmp_.path() / "nope.json").string()}});
  // A result file that is not there is the caller's input error, not a halt.
  auto absent = stepOptimizeLoadCompileInputs(ctx::Context::Background(), badFile);
  ASSERT_FALSE(absent.has_value());
  EXPECT_FALSE(IsFlowHalted(absent.error()));
  EXPECT_EQ(errors::ReasonOf(absent.error()), "invalid_parameter_value") << absent.error().Text();

  put("context.json", "{}");
  FlowState broken = state(Json{{"productId", "42"}, {"resultFile", resultFile.string()}});
  auto loaded = stepOptimizeLoadCompileInputs(ctx::Context::Background(), broken);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_FALSE(IsFlowHalted(loaded.error()));
  EXPECT_THAT(loaded.error().Text(), ::testing::StartsWith("读取 items.json 失败: "));
}

// Only basicInfo differs between result and context, so it alone gets an edit file; detail is
// equal on both sides and gives none.
TEST_F(OptimizeApplySteps, WritesTheChangedGroupsAndThePreview) {
  put("result.json", R"({"basicInfo":{"productTitle":"New"},"detail":{"productSellingPoint":"same"}})");
  // The list sits under an items member here and is a bare array in the next test; both shapes are
  // read.
  put("items.json", R"({"items":[{"itemType":"text","optimizeCommand":"optimizeTitleAndAttr"}]})");
  put("context.json", R"({"basicInfo":{"productTitle":"Old"},"detail":{"productSellingPoint":"same"}})");
  put("edit-trade.json", "{\"kept\":true}\n");
  FlowState s = state();
  // Starts as true so that the check below proves run has cleared it.
  bool halted = true;
  EXPECT_TRUE(run(s, &halted).is_null());
  EXPECT_FALSE(halted);
  EXPECT_TRUE(fs::exists(dir() / "edit-basicInfo.json"));
  EXPECT_FALSE(fs::exists(dir() / "edit-detail.json"));
  EXPECT_TRUE(fs::exists(dir() / "edit-trade.json"));  // another group's file is left alone
  auto edit = optimizeReadJSON("42", "edit-basicInfo.json");
  ASSERT_TRUE(edit.has_value());
  // productId goes out as the number 42, although the flow parameter is the text "42".
  EXPECT_EQ(jsonstrict::Encode(*edit), R"({"productId":42,"productTitle":"New"})");
  auto preview = optimizeReadJSON("42", "preview.json");
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ((*preview)["itemOutcomes"][0]["status"], "applied");
  EXPECT_EQ((*preview)["previewEntries"].size(), 1u);
  // The outcome table comes first, then a blank line, then the field table.
  EXPECT_EQ((*preview)["preview"],
            "**选定项对账**\n\n| 选定项 | 结果 | 实际改动 |\n|--------|------|----------|\n"
            "| 优化标题 | 已改动 | basicInfo.productTitle ×1 |\n\n"
            "| 分组 | 字段 | 操作 | before | after |\n|------|------|------|--------|-------|\n"
            "| basicInfo | productTitle | REPLACE | Old | New |\n");
}

// Having nothing to write is a success: the run ends as completed, still leaves preview.json, and
// its warnings say why there is no edit file. A result that cannot be compiled ends as pending_fix
// and leaves no preview.
TEST_F(OptimizeApplySteps, NothingToWriteEndsCompletedAndABadResultEndsPendingFix) {
  put("result.json", R"({"detail":{"productSellingPoint":"same"}})");
  put("items.json", "[]");
  put("context.json", R"({"detail":{"productSellingPoint":"same"}})");
  FlowState s = state();
  (*s.Values)[std::string(kOptimizeRequestKeyKey)] = std::string("rk-1");
  Json out = run(s);
  EXPECT_EQ(out["status"], "completed");
  EXPECT_EQ(out["valid"], true);
  EXPECT_EQ(out["editParamFiles"], Json::object());
  EXPECT_EQ(out["preview"], "（无字段级改动）");
  EXPECT_TRUE(out["itemOutcomes"].is_null());
  // Taken from the flow value set above; this test has no submit.json.
  EXPECT_EQ(out["requestKey"], "rk-1");
  EXPECT_EQ(out["editUrl"], optimizeEditURL("42"));
  EXPECT_THAT(out["warnings"].get<std::vector<std::string>>(),
              ElementsAre("detail.productSellingPoint 与当前值一致，已跳过", "result 中无可回写的编辑字段"));
  EXPECT_TRUE(fs::exists(dir() / "preview.json"));
  EXPECT_THAT(optimizeEditURL("42"), ::testing::EndsWith("/product/publish.htm?itemId=42"));

  // Removed so that the last check can only find a preview written by the failing run.
  fs::remove(dir() / "preview.json");
  put("result.json", R"({"trade":{"sku":[1,2]}})");
  FlowState bad = state();
  out = run(bad);
  EXPECT_EQ(out["status"], "pending_fix");
  EXPECT_EQ(out["message"], "result 编译失败，未产出编辑参数");
  // Each bad element is reported with its position counted from zero, and the first one does not
  // hide the second.
  EXPECT_EQ(out["details"]["errors"],
            MustDecode(R"(["trade.sku 第 0 项不是对象，无法编译","trade.sku 第 1 项不是对象，无法编译"])"));
  EXPECT_FALSE(fs::exists(dir() / "preview.json"));
}

}  // namespace
}  // namespace sellbox::execpipeline
