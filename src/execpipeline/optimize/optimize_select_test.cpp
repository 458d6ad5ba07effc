/*
 * Checks how the resolve-items step turns select or command parameters into an items payload, and
 * how identifiers and allow scopes are parsed. The fixture cases work through real state files:
 * candidates.json is written for product 9, the step runs on a fresh FlowState, and the halt
 * output or payload is copied out before the lock is released. The remaining cases call the
 * identifier builders and the scope parser directly, with no state directory. Expected messages
 * are compared in full, so rewording one in the step has to be matched here.
 */
#include "execpipeline/optimize/optimize_select.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "execpipeline/optimize/optimize_diagnose.hpp"
#include "execpipeline/optimize/optimize_state.hpp"
#include "execpipeline/optimize/test_support.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

using jsonstrict::testing::MustDecode;

class OptimizeResolveItems : public ::testing::Test {
 protected:

  void writeCandidates(std::string_view text) {
    // Goes through the same writer the flow uses, so the keys reach the disk sorted. ASSERT leaves
    // only this helper on failure; the calling test carries on.
    ASSERT_TRUE(optimizeWriteJSON("9", "candidates.json", MustDecode(text)));
  }

  // Both Json members stay null when the step stored nothing under their key, which is how a
  // refusal is told from a built payload.
  struct Outcome {
    bool halted = false;
    Json output;   // the halt payload
    Json payload;  // items_payload
  };
  Outcome run(Json params) {
    // Must be the product that writeCandidates stores under, or the selection cases would find no
    // candidates.
    params["productId"] = "9";
    FlowState state;
    state.Params = params;
    auto r = stepOptimizeResolveItems(ctx::Context(), state);
    Outcome out;
    if (!r) {
      // A refusal has to be the flow-halted sentinel; any other error fails the test here. EXPECT
      // is used because ASSERT cannot return from a function that yields a value.
      EXPECT_TRUE(IsFlowHalted(r.error())) << r.error().Text();
      out.halted = true;
    }
    if (const Json* o = optimizeFlowJSON(state, kOutputKey)) out.output = *o;
    if (const Json* p = optimizeFlowJSON(state, kOptimizeItemsPayloadKey)) out.payload = *p;
    if (auto it = state.Values->find(kCleanupKey); it != state.Values->end()) {
      // Plays the part of the flow's end: the stored release function unlocks the product, so the
      // next run in the same test can lock it again. flock refuses a second open file even within
      // one process.
      std::any_cast<std::function<void()>>(it->second)();
    }
    return out;
  }

  // root_ is built from dir_.path(), so dir_ has to stay declared before it; it is then also
  // destroyed after it.
  strutil::ScopedTempDir dir_{"optimize-select"};
  testsupport::OptimizeRootAt root_{dir_.path()};
};

// Four entries but three candidates: the bare string is skipped and takes no number, so number 3
// is the sku_text entry, fourth in the array.
constexpr std::string_view kCandidates = R"({"finalScore": 3.10, "candidates": [
    {"itemType": "text", "optimizeCommand": "optimizeSellingpoint", "reason": "a", "extra": [1]},
    "not an object",
    {"itemType": "image", "optimizeCommand": "expandImageNum", "reason": "b"},
    {"itemType": "sku_text", "optimizeCommand": "optimizeSkuValueText", "reason": "", "pairs": [{"pid": 1, "vid": 2}]}],
    "manualItems": [{"key": "sku_image", "reason": "m"}], "unsupportedItems": null})";

TEST_F(OptimizeResolveItems, SelectionTakesCandidatesInParameterOrder) {
  writeCandidates(kCandidates);
  Outcome all = run({{"select", "ALL"}});
  ASSERT_FALSE(all.halted);
  EXPECT_EQ(all.payload["items"].size(), 3u);
  // Compared as text because the written form must survive the file round trip; as a double, 3.10
  // and 3.1 would be equal.
  EXPECT_EQ(jsonstrict::NumberText(all.payload["finalScore"]), "3.10");
  EXPECT_EQ(all.payload["unsupportedItems"], Json::array());
  EXPECT_EQ(all.payload["manualItems"], MustDecode(R"([{"key": "sku_image", "reason": "m"}])"));

  // Pieces are trimmed, empty ones dropped and repeats ignored after the first, so this reads as 3
  // then 1, and the items keep that order.
  Outcome some = run({{"select", " 3, 1,3,,"}});
  ASSERT_FALSE(some.halted);
  ASSERT_EQ(some.payload["items"].size(), 2u);
  EXPECT_EQ(some.payload["items"][0]["optimizeCommand"], "optimizeSkuValueText");
  // Equality of ordered_json objects depends on key order. The expected keys are alphabetical
  // because the candidates file is written sorted.
  EXPECT_EQ(some.payload["items"][1], MustDecode(R"({"extra": [1], "itemType": "text",
                                               "optimizeCommand": "optimizeSellingpoint", "reason": "a"})"));
}

TEST_F(OptimizeResolveItems, RefusalsHaltWithTheirMessages) {
  struct Case {
    Json params;
    bool withCandidates;
    const char* message;
  };
  // In the last case the valid removeWatermark does not save the list: one unknown name refuses
  // the whole parameter. Likewise "1,x" selects nothing.
  const std::vector<Case> cases{
      {{{"select", "1"}, {"command", "removeWatermark"}}, true, "--select 与 --command 必须且只能提供其一"},
      {Json::object(), true, "--select 与 --command 必须且只能提供其一"},
      {{{"select", "1"}}, false, "商品 9 没有诊断候选（状态目录缺少 candidates.json）"},
      {{{"select", "0"}}, true, "--select 含非法编号 \"0\"（有效范围 1-3）"},
      {{{"select", "1,x"}}, true, "--select 含非法编号 \"x\"（有效范围 1-3）"},
      {{{"select", "1.5"}}, true, "--select 含非法编号 \"1.5\"（有效范围 1-3）"},
      {{{"select", "4"}}, true, "--select 含非法编号 \"4\"（有效范围 1-3）"},
      {{{"select", ",, ,"}}, true, "--select 未选中任何候选项"},
      {{{"command", " , "}}, true, "--command 未提供有效命令"},
      {{{"command", "removeWatermark,imageResize"}, {"imageIndexes", {1}}}, true, "--image-index 仅支持单个 --command"},
      {{{"command", "optimizeSellingpoint"}, {"imageIndexes", {1}}},
       true,
       "--image-index 仅适用于 image 类命令，--command optimizeSellingpoint 不接受"},
      {{{"command", "optimizeSkuValueText"}},
       true,
       "--command optimizeSkuValueText 需要 pairs（pid/vid 明细），无法通过命令行提供"},
      {{{"command", "skuAnything"}}, true, "--command skuAnything 需要 pairs（pid/vid 明细），无法通过命令行提供"},
      {{{"command", "removeWatermark,makeBetter"}}, true, "--command 不合法: \"makeBetter\""},
  };
  for (const Case& c : cases) {
    if (c.withCandidates) {
      writeCandidates(kCandidates);
    } else {
      // Cases share one state directory, so the file left by the earlier ones has to go before the
      // missing-candidates case.
      optimizeRemoveStateFile("9", "candidates.json");
    }
    Outcome out = run(c.params);
    EXPECT_TRUE(out.halted) << c.params.dump();
    EXPECT_EQ(out.output["status"], "pending_fix");
    EXPECT_EQ(out.output["message"], c.message) << c.params.dump();
    EXPECT_TRUE(out.payload.is_null()) << c.params.dump();
  }
  Outcome illegal = run({{"command", "nope"}});
  // The hint lists names alphabetically and leaves out optimizeSkuValueText, which needs pairs
  // that the command line cannot supply.
  EXPECT_EQ(illegal.output["next_step"],
            "可用命令: expandImageNum, imageResize, imageTranslate, optimizeSellingpoint, optimizeTitleAndAttr, "
            "removeWatermark, whiteBackground");
}

TEST_F(OptimizeResolveItems, EmptyCandidateListHalts) {
  // The array is not empty, but its only entry is no object, so nothing remains to number.
  writeCandidates(R"({"candidates": ["x"]})");
  EXPECT_EQ(run({{"select", "all"}}).output["message"], "诊断候选为空，无可优化项");
}

TEST_F(OptimizeResolveItems, CommandEntryBuildsItems) {
  // The repeated command yields one item, at its first position. The scope attribute becomes the
  // field attr, and optimizeSellingpoint is still built although neither scope names it: here
  // allow only fills the fields of optimizeTitleAndAttr.
  Outcome title = run({{"command", " optimizeTitleAndAttr ,optimizeSellingpoint,optimizeTitleAndAttr"},
                       {"allow", "title, attribute"},
                       {"reason", "seller asked"}});
  ASSERT_FALSE(title.halted);
  EXPECT_EQ(title.payload, MustDecode(R"({"items": [
      {"itemType": "text", "optimizeCommand": "optimizeTitleAndAttr", "reason": "seller asked", "fields": ["title", "attr"]},
      {"itemType": "text", "optimizeCommand": "optimizeSellingpoint", "reason": "seller asked"}],
      "unsupportedItems": [], "manualItems": []})"));
  // Index -1 passes through unchanged at this stage; buildIdentifierImage is what reports negative
  // indexes.
  Outcome image = run({{"command", "removeWatermark"}, {"imageIndexes", {-1, 3}}, {"allow", "title"}});
  ASSERT_FALSE(image.halted);
  EXPECT_EQ(image.payload["items"], MustDecode(R"([{"itemType": "image", "optimizeCommand": "removeWatermark",
                                                "reason": "", "imageIndexes": [-1, 3]}])"));
  Outcome plain = run({{"command", "optimizeTitleAndAttr"}, {"allow", "title"}});
  EXPECT_EQ(plain.payload["items"][0]["fields"], MustDecode(R"(["title"])"));
}

TEST(OptimizeIdentifiers, RulesPerItemKind) {
  struct Case {
    const char* item;
    std::vector<std::string> ids;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };
  // A bad element adds an error but does not discard its neighbours: [2, 2, -1, 1.0, "3", 0] still
  // gives 2, 2, 0, repeats kept. A missing skuId warns for sku_image but not for sku_text, and the
  // pair is used either way.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"itemType": "text", "optimizeCommand": "optimizeTitleAndAttr", "itemIdentifier": []})", {}, {}, {}},
           {R"({"itemType": "text", "optimizeCommand": "optimizeSellingpoint", "itemIdentifier": ["1"]})",
            {},
            {"text 类 item 的 itemIdentifier 必须为空（text/optimizeSellingpoint）"},
            {}},
           {R"({"itemType": "image"})", {}, {}, {}},
           {R"({"itemType": "image", "imageIndexes": "1"})", {}, {"image 类 item 的 imageIndexes 必须是数组"}, {}},
           {R"({"itemType": "image", "imageIndexes": [2, 2, -1, 1.0, "3", 0]})",
            {"2", "2", "0"},
            {"image 类 item 的 imageIndexes 元素必须是非负整数，收到: -1",
             "image 类 item 的 imageIndexes 元素必须是非负整数，收到: 1.0",
             "image 类 item 的 imageIndexes 元素必须是非负整数，收到: 3"},
            {}},
           {R"({"itemType": "sku_image", "pairs": [{"pid": 100, "vid": 200}, {"pid": 1, "vid": 2, "skuId": 5}, 7,
                {"pid": "1", "vid": 2}, {"pid": 1}]})",
            {"100:200", "1:2"},
            {"sku_image pairs[2] 必须是对象，收到: 7", "sku_image pairs[3].pid 必须是整数，收到: 1",
             "sku_image pairs[4].vid 必须是整数，收到: <nil>"},
            {"sku_image pairs[0] 缺少 skuId，建议从诊断明细补齐"}},
           {R"({"itemType": "sku_text", "pairs": [{"pid": 12345678901234, "vid": 2}]})", {"12345678901234:2"}, {}, {}},
           {R"({"itemType": "sku_text", "pairs": []})",
            {},
            {"sku_text 类 item 必须提供非空 pairs（pid/vid 明细），禁止凭空构造"},
            {}},
       }) {
    const Json item = MustDecode(c.item);
    std::vector<std::string> errs;
    std::vector<std::string> warns;
    // Indexing a const Json requires the key to exist, so each case must carry itemType.
    const std::string type = item["itemType"];
    std::vector<std::string> ids = type == "text"    ? buildIdentifierText(item, errs)
                                   : type == "image" ? buildIdentifierImage(item, errs)
                                                     : buildIdentifierSku(item, errs, warns);
    EXPECT_EQ(ids, c.ids) << c.item;
    EXPECT_EQ(errs, c.errors) << c.item;
    EXPECT_EQ(warns, c.warnings) << c.item;
  }
}

TEST(OptimizeAllowScopes, SplitTrimmedOrNone) {
  EXPECT_EQ(parseAllowScopes(Json{{"allow", " title,, title ,x"}}), (std::vector<std::string>{"title", "title", "x"}));
  // Separators alone count as no restriction, not as an empty list of scopes.
  EXPECT_FALSE(parseAllowScopes(Json{{"allow", " , "}}).has_value());
  EXPECT_FALSE(parseAllowScopes(Json::object()).has_value());
}

}  // namespace
}  // namespace sellbox::execpipeline
