// Tests of the diagnosis: candidate extraction from score replies (branches, order, SKU details, labels) and the
// fetch-score step with the state root in a temp dir. They pin that a successful fetch empties the product's
// directory and stores the exact reply, while a failed call or bad reply keeps the earlier cycle.
#include "execpipeline/optimize/optimize_diagnose.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "execpipeline/optimize/optimize_state.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/optimize/test_support.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

using jsonstrict::testing::MustDecode;

Json extract(std::string_view reply, std::string_view scope = "general") {
  auto record = extractDiagnosisCandidates(MustDecode(reply), scope);
  EXPECT_TRUE(record.has_value()) << reply << ": " << (record ? "" : record.error().Text());
  return record ? *record : Json();
}

std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const Json& v : list) out.push_back(v.get<std::string>());
  return out;
}

TEST(OptimizeDiagnoseExtract, BranchFollowsScoreAndScope) {
  struct Case {
    const char* score;
    const char* scope;
    const char* branch;
  };
  for (const Case& c : std::initializer_list<Case>{{"4.5", "general", "boost"},
                                                   {"4.49", "general", "repair"},
                                                   {"4.9", "field", "repair"},
                                                   {"5", "general", "boost"}}) {
    Json record = extract(std::string(R"({"finalScore": )") + c.score + "}", c.scope);
    EXPECT_EQ(record["branch"], c.branch) << c.score << " " << c.scope;
    EXPECT_EQ(jsonstrict::NumberText(record["finalScore"]), c.score);
    EXPECT_EQ(record.contains("descUpgrade"), std::string_view(c.branch) == "boost");
  }
}

TEST(OptimizeDiagnoseExtract, UnusableRepliesFailWithTheirReason) {
  struct Case {
    const char* reply;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"finalScore": "4.8"})", "无法获取 finalScore（质量分），收到: 4.8"},
           {R"({"extend": {}})", "无法获取 finalScore（质量分），收到: <nil>"},
           {R"({"finalScore": true})", "无法获取 finalScore（质量分），收到: true"},
           {R"({"other": 1, "data": {"x": 1}, "model": "not json"})",
            "返回中未找到 finalScore/extend（顶层与 model/data 内均未找到）"},
           {R"([1, 2])", "质量分返回必须是 JSON 对象"},
       }) {
    auto record = extractDiagnosisCandidates(MustDecode(c.reply), "general");
    ASSERT_FALSE(record.has_value()) << c.reply;
    EXPECT_EQ(record.error().Text(), c.error);
  }
}

TEST(OptimizeDiagnoseExtract, ScoreDetailIsFoundInModelTextOrDataObject) {
  Json fromModel = extract(R"({"model": "{\"finalScore\": 3.25, \"extend\": {}}"})");
  EXPECT_EQ(jsonstrict::NumberText(fromModel["finalScore"]), "3.25");
  Json fromData = extract(R"({"success": true, "data": {"finalScore": 1.50}})");
  EXPECT_EQ(jsonstrict::NumberText(fromData["finalScore"]), "1.50");
}

TEST(OptimizeDiagnoseExtract, HitsCandidatesAndItemsInExtractionOrder) {
  Json record = extract(R"({"finalScore": 3.1, "extend": {
      "extendProblemMap": {"imageText": "TRUE", "title_word_miss_core_error": 1, "image_num": true,
                           "selling_point_attribute_conflict": true, "price": true, "category": true,
                           "freightRate": "1", "imageQualityBad": true, "unknown_type": true},
      "extendCheckMap": {"image_num": false, "price": true, "inventory": true},
      "errorReasonSellingPointAttributeMap": {"en": " ", "zh": "卖点冲突"},
      "errorReasonCategoryMap": "类目不对",
      "errorReasonQualityBadMap": {"en": "Has Chinese text and a WATERMARK"},
      "ruleScoreMap": {"price": "0.5", "image_num": 0, "imageText": "abc", "category": -1.5}}})");
  EXPECT_EQ(
      strings(record["hitProblemKeys"]),
      (std::vector<std::string>{"category", "imageQualityBad", "imageText", "image_num", "price",
                                "selling_point_attribute_conflict", "title_word_miss_core_error", "unknown_type"}));
  EXPECT_EQ(record["candidates"], MustDecode(R"([
      {"itemType": "text", "optimizeCommand": "optimizeTitleAndAttr", "reason": "标题缺少核心词；标题与属性冲突",
       "fields": ["title", "attr"]},
      {"itemType": "text", "optimizeCommand": "optimizeSellingpoint", "reason": "卖点冲突"},
      {"itemType": "image", "optimizeCommand": "expandImageNum", "reason": "主图少于4张"},
      {"itemType": "image", "optimizeCommand": "removeWatermark", "reason": "Has Chinese text and a WATERMARK"}])"));
  EXPECT_EQ(record["unsupportedItems"], MustDecode(R"([{"key": "category", "reason": "类目不对"},
      {"key": "price", "reason": "价格问题，需后台处理"}])"));
  EXPECT_EQ(record["manualItems"], Json::array());
  EXPECT_EQ(record["ruleScores"], MustDecode(R"([{"key": "category", "label": "类目", "score": -1.5},
      {"key": "price", "label": "价格", "score": 0.5}])"));
  EXPECT_EQ(strings(record["warnings"]),
            (std::vector<std::string>{
                "image_num 在 extendCheckMap 中 check=false 但 extendProblemMap 命中，按 problem 提取"}));
}

TEST(OptimizeDiagnoseExtract, NoHitGivesTheSingleWarning) {
  Json record = extract(R"({"finalScore": 2, "extend": {"extendProblemMap": {"price": false},
      "extendCheckMap": {"category": true}}})");
  EXPECT_EQ(record["candidates"], Json::array());
  EXPECT_EQ(record["manualItems"], Json::array());
  EXPECT_EQ(record["unsupportedItems"], Json::array());
  EXPECT_EQ(strings(record["warnings"]), (std::vector<std::string>{"未命中任何诊断维度"}));
}

TEST(OptimizeDiagnoseExtract, SkuImageDetailPairsBucketsAndWarnings) {
  Json record = extract(R"({"finalScore": 3, "extend": {"extendProblemMap": {"sku_image": true},
      "errorReasonSkuImageMoreMap": "ignored as detail because the first entry gives a list",
      "errorReasonSkuImageMap": "\"[{\\\"pid\\\": [1, 2], \\\"vid\\\": [3], \\\"reason\\\": \\\"水印\\\"}, {\\\"pid\\\": 1, \\\"vid\\\": 2, \\\"skuId\\\": [7, 8], \\\"reason\\\": \\\"有水印A\\\"}, {\\\"pid\\\": [5, 6], \\\"vid\\\": [7, 8], \\\"reason\\\": \\\"background\\\"}, {\\\"pid\\\": 9, \\\"vid\\\": 9, \\\"reason\\\": \\\"watermark B\\\"}, {\\\"pid\\\": [], \\\"vid\\\": [], \\\"reason\\\": \\\"比例\\\"}, {\\\"pid\\\": 1, \\\"vid\\\": 1, \\\"reason\\\": \\\"模糊\\\"}, 3]\""}})");
  EXPECT_EQ(record["candidates"], MustDecode(R"([
      {"itemType": "sku_image", "optimizeCommand": "removeWatermark", "reason": "有水印A",
       "pairs": [{"pid": 1, "vid": 2, "skuId": 7}, {"pid": 9, "vid": 9}]},
      {"itemType": "sku_image", "optimizeCommand": "whiteBackground", "reason": "background",
       "pairs": [{"pid": 5, "vid": 7}, {"pid": 6, "vid": 8}]},
      {"itemType": "sku_image", "optimizeCommand": "imageResize", "reason": "比例", "pairs": []}])"));
  EXPECT_EQ(record["manualItems"], MustDecode(R"([{"key": "sku_image", "reason": "模糊"}])"));
  EXPECT_EQ(strings(record["warnings"]), (std::vector<std::string>{
                                             "sku_image 明细第 0 项 pid/vid 数组长度不一致，已跳过",
                                             "sku_image 明细第 2 项第 0 组缺少 skuId",
                                             "sku_image 明细第 2 项第 1 组缺少 skuId",
                                             "sku_image 明细第 3 项第 0 组缺少 skuId",
                                             "sku_image 明细第 6 项不是对象，已跳过: 3",
                                         }));
}

TEST(OptimizeDiagnoseExtract, SkuTextDetailAndItsFallbacks) {
  struct Case {
    const char* extend;
    const char* candidates;
    const char* manual;
    std::vector<std::string> warnings;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"errorReasonSkuTextMoreMap": [{"pid": 1, "vid": 2}, {"pid": 3}, "x"]})",
            R"([{"itemType": "sku_text", "optimizeCommand": "optimizeSkuValueText", "reason": "",
                 "pairs": [{"pid": 1, "vid": 2}]}])",
            "[]",
            {"sku_text 明细第 1 项缺少 pid/vid，已跳过: map[pid:3]", "sku_text 明细第 2 项不是对象，已跳过: x"}},
           {R"({"errorReasonSkuTextMoreMap": []})",
            "[]",
            R"([{"key": "sku_text", "reason": "SKU 文本检测未通过，明细无可用 pid/vid，请手动处理"}])",
            {}},
           {R"({"errorReasonSkuTextMap": "规格文字错误", "errorReasonSkuTextMoreMap": "{\"a\": 1}"})",
            "[]",
            R"([{"key": "sku_text", "reason": "规格文字错误"}])",
            {"errorReasonSkuTextMoreMap 明细无法解析（errorReasonSkuTextMoreMap 解析结果不是数组），已转入 "
             "manualItems"}},
           {R"({})",
            "[]",
            R"([{"key": "sku_text", "reason": "SKU 文本检测未通过，明细解析失败，请手动处理"}])",
            {"errorReasonSkuTextMoreMap 明细无法解析（缺少相关 map），已转入 manualItems"}},
       }) {
    Json extend = MustDecode(c.extend);
    extend["extendProblemMap"] = Json{{"sku_text", true}};
    Json record = extract(jsonstrict::Encode(Json{{"finalScore", 1}, {"extend", extend}}));
    EXPECT_EQ(record["candidates"], MustDecode(c.candidates)) << c.extend;
    EXPECT_EQ(record["manualItems"], MustDecode(c.manual)) << c.extend;
    EXPECT_EQ(strings(record["warnings"]), c.warnings) << c.extend;
  }
}

TEST(OptimizeDiagnoseRoutes, KeywordsInRouteOrder) {
  struct Case {
    const char* reason;
    const char* command;
  };
  for (const Case& c : std::initializer_list<Case>{{"含中文且有水印", "removeWatermark"},
                                                   {"Wrong Aspect RATIO", "imageResize"},
                                                   {"图片有文字", "imageTranslate"},
                                                   {"背景杂乱", "whiteBackground"},
                                                   {"模糊", ""},
                                                   {"", ""}}) {
    EXPECT_EQ(optimizeRouteImageCommand(c.reason), c.command) << c.reason;
  }
}

TEST(OptimizeDiagnoseLabels, CandidateLabels) {
  struct Case {
    const char* candidate;
    const char* label;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"itemType": "text", "optimizeCommand": "optimizeTitleAndAttr",
                "reason": "标题缺少核心词；标题与属性冲突", "fields": ["title", "attr"]})",
            "优化标题（标题缺少核心词；标题与属性冲突，含属性优化）"},
           {R"({"itemType": "text", "optimizeCommand": "optimizeSellingpoint", "reason": "别的原因"})", "优化卖点"},
           {R"({"itemType": "image", "optimizeCommand": "expandImageNum", "reason": "主图少于4张"})",
            "主图扩图（主图少于4张）"},
           {R"({"itemType": "image", "optimizeCommand": "removeWatermark", "imageIndexes": [0, 2]})",
            "主图去水印（第1、3张）"},
           {R"({"itemType": "image", "optimizeCommand": "removeWatermark", "imageIndexes": ["a"]})", "主图去水印"},
           {R"({"itemType": "sku_image", "optimizeCommand": "imageResize", "pairs": [{}, {}, {}]})",
            "SKU 图图片比例调整（3 个规格）"},
           {R"({"itemType": "sku_text", "optimizeCommand": "optimizeSkuValueText"})", "SKU 文本优化"},
           {R"({"itemType": "sku_text", "pairs": [{}]})", "SKU 文本优化（1 个规格）"},
           {R"({"itemType": "detail", "optimizeCommand": "aiDetailUpgrade"})", "aiDetailUpgrade"},
       }) {
    EXPECT_EQ(optimizeCandidateLabel(MustDecode(c.candidate)), c.label) << c.candidate;
  }
}

TEST(OptimizeDiagnoseLabels, DeductionText) {
  struct Case {
    const char* value;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0.25", "0.25"}, {"-1.5", "-1.5"}, {"12345.6", "1.235e+04"}, {"0", "—"}, {"\"x\"", "—"}, {"null", "—"}}) {
    EXPECT_EQ(optimizeFormatDeduction(MustDecode(c.value)), c.text) << c.value;
  }
}

class OptimizeFetchScore : public ::testing::Test {
 protected:
  FlowState stateFor(std::string_view id) {
    FlowState state;
    state.Params = Json{{"productId", std::string(id)}};
    return state;
  }
  static void runCleanup(FlowState& state) {
    if (!state.Values) return;
    if (auto it = state.Values->find(kCleanupKey); it != state.Values->end()) {
      std::any_cast<std::function<void()>>(it->second)();
    }
  }
  fs::path stateDir() const { return dir_.path() / "optimize" / "42"; }

  strutil::ScopedTempDir dir_{"optimize-diagnose"};
  testsupport::OptimizeRootAt root_{dir_.path() / "optimize"};
  testsupport::RestoreOnExit<ProxyCall> savedCall_{CallMCPProxy()};
};

TEST_F(OptimizeFetchScore, SuccessEmptiesTheDirectoryAndStoresTheExactReply) {
  fs::create_directories(stateDir());
  std::ofstream(stateDir() / "submit.json") << "{}";
  Json sent;
  CallMCPProxy() = [&sent](const ctx::Context&, std::string_view tool,
                         const Json& args) -> std::expected<std::string, errors::Error> {
    sent = Json{{"tool", std::string(tool)}, {"args", args}};
    return R"({"finalScore": 4.50, "extend": {"id": 12345678901234567890123}})";
  };
  FlowState state = stateFor("42");
  ASSERT_TRUE(stepOptimizeFetchScore(ctx::Context(), state).has_value());
  EXPECT_EQ(jsonstrict::Encode(sent), R"({"tool":"get_product_score_detail","args":{"productId":42}})");
  EXPECT_FALSE(fs::exists(stateDir() / "submit.json"));
  std::ifstream in(stateDir() / "score.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("12345678901234567890123"), std::string::npos);
  EXPECT_NE(text.find("4.50"), std::string::npos);
  ASSERT_TRUE(stepOptimizeExtractCandidates(ctx::Context(), state).has_value());
  EXPECT_TRUE(fs::exists(stateDir() / "candidates.json"));
  runCleanup(state);
}

TEST_F(OptimizeFetchScore, FailedCallOrBadReplyKeepsTheEarlierCycle) {
  fs::create_directories(stateDir());
  std::ofstream(stateDir() / "submit.json") << "{}";
  CallMCPProxy() = [](const ctx::Context&, std::string_view, const Json&) -> std::expected<std::string, errors::Error> {
    return std::unexpected(errors::New("connection refused"));
  };
  FlowState failed = stateFor("42");
  auto r = stepOptimizeFetchScore(ctx::Context(), failed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Find()->Reason, "optimize_score_query_failed");
  EXPECT_EQ(errors::ExitCode(r.error()), 10);
  runCleanup(failed);

  CallMCPProxy() = [](const ctx::Context&, std::string_view, const Json&) -> std::expected<std::string, errors::Error> {
    return "not json";
  };
  FlowState bad = stateFor("42");
  r = stepOptimizeFetchScore(ctx::Context(), bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("get_product_score_detail 返回不是合法 JSON: ")) << r.error().Text();
  runCleanup(bad);
  EXPECT_TRUE(fs::exists(stateDir() / "submit.json"));
}

TEST_F(OptimizeFetchScore, BadScopeHalts) {
  FlowState state = stateFor("42");
  state.Params = Json{{"productId", "42"}, {"scope", "Field"}};
  state.Values.emplace();
  (*state.Values)["product_id"] = std::string("42");
  auto r = stepOptimizeExtractCandidates(ctx::Context(), state);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsFlowHalted(r.error()));
  const Json& out = std::any_cast<const Json&>((*state.Values)[std::string(kOutputKey)]);
  EXPECT_EQ(out["message"], "--scope 只支持 general/field，收到: \"Field\"");
}

}  // namespace
}  // namespace sellbox::execpipeline
