/*
 * Checks the diagnose output from a raw score reply through to the finished Markdown. Most of the
 * work runs through one helper that decodes a reply, extracts the record, places it in a flow
 * state and runs the output step. The expected reports are compared as whole strings, so a change
 * to wording, spacing or section order in the renderer has to be repeated here. The last test
 * calls the handling lookup directly with a handwritten record.
 */
#include "execpipeline/optimize/optimize_report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "execpipeline/optimize/optimize_diagnose.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// Values must be engaged with emplace before it is dereferenced. The record is stored under
// kOptimizeExtractionKey because the step looks there, and the payload comes back from kOutputKey
// as a std::any holding an ordered Json.
Json diagnoseOutput(std::string_view reply, std::string_view scope = "general") {
  auto score = jsonstrict::Decode(reply);
  EXPECT_TRUE(score.has_value());
  auto record = extractDiagnosisCandidates(*score, scope);
  EXPECT_TRUE(record.has_value());
  FlowState state;
  state.Values.emplace();
  (*state.Values)["product_id"] = std::string("77");
  (*state.Values)[std::string(kOptimizeExtractionKey)] = *record;
  EXPECT_TRUE(stepOptimizeBuildDiagnoseOutput(ctx::Context(), state).has_value());
  return std::any_cast<Json>((*state.Values)[std::string(kOutputKey)]);
}

TEST(OptimizeReport, RepairWithCandidateAndBackOfficeItem) {
  // The score is written as 3.80 to prove that the trailing zero survives into both the report and
  // finalScore. One deduction is a number and the other a string, and both print without quotes.
  Json out = diagnoseOutput(R"({"finalScore": 3.80, "extend": {
      "extendProblemMap": {"price": true, "image_num": true},
      "ruleScoreMap": {"image_num": 0.3, "price": "0.2"}}})");
  EXPECT_EQ(out["report"],
            "## 商品诊断报告（77）\n\n"
            "- 质量分：3.80（扣分明细以平台接口返回为准）\n"
            "\n### 问题总览\n\n| 问题 | 扣分 | 处理方式 |\n|------|------|----------|\n"
            "| 图片数量 | 0.3 | 可自动优化（主图扩图（主图少于4张）） |\n"
            "| 价格 | 0.2 | 需后台处理 |\n"
            "\n### 可自动优化项\n\n1. 主图扩图（主图少于4张）\n"
            "\n### 暂不支持自动优化\n\n- 价格问题，需后台处理\n");
  EXPECT_EQ(out["candidates"], Json::parse(R"([{"id": 1, "label": "主图扩图（主图少于4张）", "hasAttr": false}])"));
  EXPECT_EQ(jsonstrict::NumberText(out["finalScore"]), "3.80");
  EXPECT_EQ(out["branch"], "repair");
  EXPECT_FALSE(out.contains("descUpgrade"));
  EXPECT_TRUE(out["next_action"].get<std::string>().find("--productId 77 --select <ids>") != std::string::npos);
}

TEST(OptimizeReport, BoostHidesCandidatesAndListsSecondaryProblems) {
  // A score of exactly 4.5 already lands in boost under the general scope. The deduction 12345.6
  // prints as 1.235e+04, which pins the rounding to four significant digits.
  Json out = diagnoseOutput(R"({"finalScore": 4.5, "extend": {
      "extendProblemMap": {"imageText": true}, "ruleScoreMap": {"imageText": 12345.6}}})");
  EXPECT_TRUE(out["candidates"].is_null());
  EXPECT_EQ(out["descUpgrade"], Json::parse(R"({"available": true, "label": "AI 商详升级（选中后需再选装修档位）"})"));
  EXPECT_TRUE(out["next_action"].get<std::string>().find("--productId 77 --command <固定包命令>") != std::string::npos);
  EXPECT_EQ(out["report"],
            "## 商品诊断报告（77）\n\n"
            "- 质量分：4.5 / 5.0（已达优秀档 ≥4.5；扣分明细以平台接口返回为准）\n"
            "\n### 检测到的次要问题\n\n| 问题 | 扣分 |\n|------|------|\n"
            "| 标属冲突 | 1.235e+04 |\n"
            "\n次要问题不影响整体评分档位，可在效果提升方案中一并覆盖，或随时明确提出单独处理。\n");
}

TEST(OptimizeReport, RepairWithoutCandidatesClosesAndShowsHandling) {
  // With the "field" scope, 4.9 still ends in repair. None of the three problems yields a
  // candidate, "mystery" shows an unlabelled key with dashes in both columns, and sku_image lacks
  // its detail map, which adds a manual item and a warning.
  Json out = diagnoseOutput(R"({"finalScore": 4.9, "extend": {
      "extendProblemMap": {"imageQualityBad": true, "mystery": true, "sku_image": true},
      "errorReasonQualityBadMap": "图片模糊"}})",
                            "field");
  EXPECT_EQ(out["candidates"], Json::array());
  EXPECT_EQ(out["next_action"],
            "分流为基础问题修复（branch=repair）且无命中候选：展示 report，按“未检测出可优化问题”话术收尾，不执行 "
            "prepare、不提交");
  EXPECT_EQ(out["report"],
            "## 商品诊断报告（77）\n\n"
            "- 质量分：4.9（扣分明细以平台接口返回为准）\n"
            "\n### 问题总览\n\n| 问题 | 扣分 | 处理方式 |\n|------|------|----------|\n"
            "| 主图质量 | — | 需手动处理 |\n"
            "| mystery | — | — |\n"
            "| SKU 图片 | — | 需手动处理 |\n"
            "\n未检测出可自动优化的问题。\n"
            "\n### 需手动处理项\n\n- 图片模糊\n- SKU 图片检测未通过，明细解析失败，请手动处理\n"
            "\n### 提取告警\n\n- sku_image 明细 明细无法解析（缺少相关 map），已转入 manualItems\n");
}

TEST(OptimizeReport, HandlingOfSeveralSkuImageCandidatesNamesTheLast) {
  // Both candidates belong to the same problem key, so the second text replaces the first. Its two
  // empty pairs still count as 2 个规格, and the bare string "skipped" is passed over.
  Json record = Json::parse(R"({"hitProblemKeys": ["sku_image"], "candidates": [
      {"itemType": "sku_image", "optimizeCommand": "removeWatermark", "pairs": [{}]},
      {"itemType": "sku_image", "optimizeCommand": "imageResize", "pairs": [{}, {}]}, "skipped"]})");
  EXPECT_EQ(optimizeProblemHandling(record).at("sku_image"), "可自动优化（SKU 图图片比例调整（2 个规格））");
}

}  // namespace
}  // namespace sellbox::execpipeline
