/*
 * Turns a stored diagnosis record into the JSON payload that ends the diagnose flow. The step
 * fetches the record from the flow state, numbers its candidates and hands both to the renderer,
 * which writes the Markdown text. One branch value steers the two of them: "boost" hides the
 * candidates and offers an upgrade, while repair lists them for selection. Members are read
 * through helpers that tolerate missing or wrongly typed values, so a sparse record gives a
 * shorter report instead of an error.
 */
#include "execpipeline/optimize/optimize_report.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "execpipeline/optimize/optimize_diagnose.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// This prompt and kNextSelect are formatted through fmt::runtime, so the compiler doesn't check
// their placeholders. Keep one {} in each for the product id: a second would throw at run time.
// Parts in angle brackets are plain text and stay in the output.
constexpr std::string_view kNextBoost =
    "分流为效果提升（branch=boost）：按 optimization.md boost 展示模板展示 report（先肯定质量分已达优秀档，"
    "再推荐效果提升固定包，收益表述用“有助于提升曝光与点击”不承诺流量），用多选卡片收集确认（含 descUpgrade "
    "选项时一并询问）后执行 sellbox optimizeflow prepare --productId {} --command <固定包命令>（命令串见 "
    "optimization.md 分流表）";
constexpr std::string_view kNextSelect =
    "分流为基础问题修复（branch=repair）：展示 report 与候选清单，用多选卡片收集选定后执行 sellbox optimizeflow "
    "prepare --productId {} --select <ids>（全选可用 --select all）";
constexpr std::string_view kNextClose =
    "分流为基础问题修复（branch=repair）且无命中候选：展示 report，按“未检测出可优化问题”话术收尾，不执行 "
    "prepare、不提交";

// A missing member yields a reference to one shared null, so callers can test the type directly
// without a pointer check. Otherwise the reference points into `record` and is valid only while
// that object lives.
const Json& reportMember(const Json& record, std::string_view key) {
  static const Json null;
  const Json* v = jsonstrict::Member(record, key);
  return v == nullptr ? null : *v;
}

enum class ListElements { Objects, Strings };

// The list's elements of one kind, others passed over.
std::vector<const Json*> reportList(const Json& record, std::string_view key, ListElements kind) {
  // The pointers refer to elements inside `record`, which must outlive the result and stay
  // unmodified. A missing or non-array member gives an empty list.
  std::vector<const Json*> out;
  const Json& list = reportMember(record, key);
  if (!list.is_array()) return out;
  for (const Json& v : list) {
    if (kind == ListElements::Objects ? v.is_object() : v.is_string()) out.push_back(&v);
  }
  return out;
}

// A missing, empty or non-string branch falls back to "repair". Other strings are returned as they
// are, and the step treats whatever differs from "boost" as repair.
std::string reportBranch(const Json& record) {
  const Json& branch = reportMember(record, "branch");
  if (branch.is_string() && !branch.get_ref<const std::string&>().empty()) return branch.get<std::string>();
  return "repair";
}

void reportItemSection(std::string& out, const Json& record, std::string_view key, std::string_view heading) {
  const auto items = reportList(record, key, ListElements::Objects);
  // Returning before the heading is written keeps empty sections out of the report.
  if (items.empty()) return;
  out += fmt::format("\n{}\n\n", heading);
  for (const Json* item : items)
    out += fmt::format("- {}\n", plainValueText(reportMember(*item, "reason"), NumberForm::Written));
}

}  // namespace

std::expected<void, errors::Error> stepOptimizeBuildDiagnoseOutput(const ctx::Context&, FlowState& state) {
  const std::string productId = state.GetString("product_id");
  const Json* found = optimizeFlowJSON(state, kOptimizeExtractionKey);
  const Json record = found != nullptr && found->is_object() ? *found : Json::object();
  const std::string branch = reportBranch(record);
  const bool boost = branch == "boost";

  Json entries = Json::array();
  if (!boost) {
    // Ids count from 1 over the object elements only. resolveItemsFromSelection applies the same
    // filter before it indexes by id, so changing the filter on one side would make a chosen
    // number pick a different candidate.
    std::int64_t id = 0;
    for (const Json* c : reportList(record, "candidates", ListElements::Objects)) {
      const Json* fields = jsonstrict::Member(*c, "fields");
      // Comparing a JSON value with a string literal is false for null and for other types, so a
      // missing member simply leaves hasAttr false.
      bool hasAttr = reportMember(*c, "itemType") == "text" &&
                     reportMember(*c, "optimizeCommand") == "optimizeTitleAndAttr" && fields != nullptr &&
                     fields->is_array() &&
                     std::any_of(fields->begin(), fields->end(), [](const Json& f) { return f == "attr"; });
      entries.push_back(Json{{"id", ++id}, {"label", optimizeCandidateLabel(*c)}, {"hasAttr", hasAttr}});
    }
  }

  // ordered_json keeps insertion order, so the assignments below also fix the member order of the
  // payload.
  Json out = Json::object();
  out["productId"] = productId;
  out["finalScore"] = reportMember(record, "finalScore");
  out["branch"] = branch;
  out["branchLabel"] = reportMember(record, "branchLabel");
  // `entries` is copied, not moved, because the report and the choice of next_action below still
  // read it.
  out["candidates"] = boost ? Json() : entries;
  out["unsupportedItems"] = reportMember(record, "unsupportedItems");
  out["manualItems"] = reportMember(record, "manualItems");
  out["warnings"] = reportMember(record, "warnings");
  out["report"] = optimizeRenderReport(productId, record, boost ? nullptr : &entries);
  if (boost) {
    out["next_action"] = fmt::format(fmt::runtime(kNextBoost), productId);
    out["descUpgrade"] = Json{{"available", true}, {"label", "AI 商详升级（选中后需再选装修档位）"}};
  } else {
    out["next_action"] = entries.empty() ? std::string(kNextClose) : fmt::format(fmt::runtime(kNextSelect), productId);
  }
  state.Set(kOutputKey, std::move(out));
  return {};
}

std::string optimizeRenderReport(std::string_view productId, const Json& record, const Json* entries) {
  std::string out = fmt::format("## 商品诊断报告（{}）\n\n", productId);
  const bool boost = reportMember(record, "branch") == "boost";
  const std::string score = plainValueText(reportMember(record, "finalScore"), NumberForm::Written);
  if (boost) {
    out += fmt::format("- 质量分：{} / 5.0（已达优秀档 ≥{}；扣分明细以平台接口返回为准）\n", score, "4.5");
  } else {
    out += fmt::format("- 质量分：{}（扣分明细以平台接口返回为准）\n", score);
  }

  const auto hitKeys = reportList(record, "hitProblemKeys", ListElements::Strings);
  if (!hitKeys.empty()) {
    // Maps a rule key to its score for the table below. If a key occurs twice in ruleScores, the
    // later score replaces the earlier one.
    std::map<std::string, Json, std::less<>> deductions;
    for (const Json* rule : reportList(record, "ruleScores", ListElements::Objects)) {
      const Json& key = reportMember(*rule, "key");
      if (key.is_string() && !key.get_ref<const std::string&>().empty()) {
        deductions[key.get<std::string>()] = reportMember(*rule, "score");
      }
    }
    const auto& labels = optimizeProblemLabels();
    // The boost table has no handling column, so the lookup is left empty there.
    const auto handling = boost ? std::map<std::string, std::string, std::less<>>() : optimizeProblemHandling(record);
    out += boost ? "\n### 检测到的次要问题\n\n| 问题 | 扣分 |\n|------|------|\n"
                 : "\n### 问题总览\n\n| 问题 | 扣分 | 处理方式 |\n|------|------|----------|\n";
    for (const Json* k : hitKeys) {
      const std::string& key = k->get_ref<const std::string&>();
      auto label = labels.find(key);
      // A key without a label is shown raw, so an unknown problem still gets its row.
      const std::string problem = label == labels.end() ? key : label->second;
      auto d = deductions.find(key);
      const std::string deduction = d == deductions.end() ? std::string("—") : optimizeFormatDeduction(d->second);
      if (boost) {
        out += fmt::format("| {} | {} |\n", problem, deduction);
      } else {
        auto h = handling.find(key);
        out +=
            fmt::format("| {} | {} | {} |\n", problem, deduction, h == handling.end() ? std::string("—") : h->second);
      }
    }
    if (boost) out += "\n次要问题不影响整体评分档位，可在效果提升方案中一并覆盖，或随时明确提出单独处理。\n";
  }

  // A null pointer leaves the section out altogether, whereas an empty list prints the line saying
  // that nothing can be fixed automatically.
  if (entries != nullptr) {
    if (!entries->empty()) {
      out += "\n### 可自动优化项\n\n";
      for (const Json& e : *entries)
        out += fmt::format("{}. {}\n", plainValueText(reportMember(e, "id"), NumberForm::Written),
                           plainValueText(reportMember(e, "label"), NumberForm::Written));
    } else {
      out += "\n未检测出可自动优化的问题。\n";
    }
  }
  reportItemSection(out, record, "manualItems", "### 需手动处理项");
  reportItemSection(out, record, "unsupportedItems", "### 暂不支持自动优化");
  const auto warnings = reportList(record, "warnings", ListElements::Strings);
  if (!warnings.empty()) {
    out += "\n### 提取告警\n\n";
    for (const Json* w : warnings) out += fmt::format("- {}\n", w->get_ref<const std::string&>());
  }
  return out;
}

}  // namespace sellbox::execpipeline
