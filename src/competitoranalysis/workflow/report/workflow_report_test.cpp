/*
 * Checks how a competitor workflow run turns into analysis templates, validated notes and a formal
 * report. The first tests work on plans and single notes files; the WorkflowReportRun tests drive
 * a run in a temporary directory, where the order matters: initialise the run, publish a snapshot,
 * write the templates, fill the slots, then assemble. The slot list derived from the plan links
 * these steps, since it decides what the templates ask for, what validation reports as missing and
 * which sections the report gets. Expected texts are spelled out in full, so a change of wording
 * or order in the production code shows up here.
 */
#include "competitoranalysis/workflow/report/workflow_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "competitoranalysis/report/report_homepage.hpp"
#include "competitoranalysis/workflow/report/workflow_report_test_support.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace wt = wrtest;
namespace fs = std::filesystem;

// Builds one closed slot in the layout the notes use, with the body on its own lines between the
// markers. The added newlines don't reach the reader's result, because slot text is trimmed.
std::string slot(const std::string& id, const std::string& body) {
  return "<!-- workflow-slot:" + id + ":start -->\n" + body + "\n<!-- workflow-slot:" + id + ":end -->\n";
}

// The order of the list is part of the contract: error messages and the input template repeat it
// as it stands. Benchmark mode puts the module slots after next_steps, while product mode places
// listing before gap_diagnosis.
TEST(WorkflowAnalysisSlots, RequiredSlotsFollowModeExclusionsAndTheWexoTarget) {
  WorkflowPlan full = wt::fullPlan();
  EXPECT_THAT(RequiredCompetitorWorkflowAnalysisSlots(full),
              ElementsAre("executive_summary", "selection_rationale", "key_metrics", "gap_diagnosis", "next_steps",
                          "buyer_profile", "product_richness", "top_products", "homepage", "listing",
                          "cross_platform"));
  // The lower output level keeps buyer_profile, product_richness and top_products; the three slots
  // that go are the ones named in the exclusions.
  WorkflowPlan summary = full;
  summary.OutputLevel = "data_summary";
  summary.Parameters.PlatformTargets["wexo"] = 0;
  summary.Modules.Exclude = {"homepage", "listing", "cross_platform"};
  EXPECT_THAT(RequiredCompetitorWorkflowAnalysisSlots(summary),
              ElementsAre("executive_summary", "selection_rationale", "key_metrics", "gap_diagnosis", "next_steps",
                          "buyer_profile", "product_richness", "top_products"));
  WorkflowPlan product = wt::productPlan();
  // Mode is matched despite the padding and the capital letter. Excluding listing has no effect
  // here, since product mode still requires it.
  product.Mode = " Product ";
  product.Modules.Exclude = {"listing", "key_metrics"};
  EXPECT_THAT(RequiredCompetitorWorkflowAnalysisSlots(product),
              ElementsAre("executive_summary", "selection_rationale", "listing", "gap_diagnosis", "next_steps"));
  // The Wexo target is still 1 in this plan, so the exclusion alone has to drop cross_platform.
  // Only the last entry is checked, which makes listing the end of the list.
  WorkflowPlan wexo_excluded = full;
  wexo_excluded.Modules.Exclude = {"cross_platform", "Homepage"};
  EXPECT_EQ(RequiredCompetitorWorkflowAnalysisSlots(wexo_excluded).back(), "listing");
}

// An instruction is a sentence chosen by slot id, then the common ban on internal terms, then one
// sentence for the topics and one for the market if they are set. Topics are joined with "、" and
// the market is trimmed, so " 北美 " appears as "北美".
TEST(WorkflowAnalysisSlots, SlotInstructionsCarryTheFocus) {
  WorkflowPlan p = wt::fullPlan();
  p.Focus.Topics = {"首页", "价格"};
  p.Parameters.TargetMarket = " 北美 ";
  EXPECT_EQ(workflowAnalysisSlotInstruction("gap_diagnosis", p),
            "把事实差异转成可验证的差距，不把建议效果写成已实现结果。 不得提及 CLI、Workflow、MCP、采集步骤、执行状态、"
            "partial/blocked、渲染或内部文件。 本轮关注点：首页、价格；只调整分析侧重，不修改事实。 目标市场关注点：北美；"
            "仅用于调整解读侧重，不得声称已用于候选筛选或取数过滤。");
  // Without topics and market both optional sentences vanish, leaving no trailing space. An id
  // without a sentence of its own falls back to the general one.
  p.Focus.Topics.clear();
  p.Parameters.TargetMarket.clear();
  EXPECT_EQ(workflowAnalysisSlotInstruction("other", p),
            "只依据已提供事实完成客户可读分析。 不得提及 CLI、Workflow、MCP、采集步骤、执行状态、partial/blocked、渲染或内部文件。");
}

class WorkflowAnalysisNotes : public wt::RunFixture {};

TEST_F(WorkflowAnalysisNotes, OnlyTheFirstMarkersCountAndAPlaceholderLeavesASlotOpen) {
  fs::create_directories(run_);
  const std::string path = (run_ / "notes.md").string();
  const std::string placeholder(kAnalysisSlotPlaceholder);
  // One case per id: a is padded text, b holds text but also the placeholder, c is whitespace, d
  // has its end marker before its start, e is never closed, f has nothing between its markers, and
  // g occurs twice. Just a and g count as filled.
  wt::write(path, slot("a", "  正文  ") + slot("b", "正文\n" + placeholder) + slot("c", " \n\t") +
                      "<!-- workflow-slot:d:end -->\n<!-- workflow-slot:d:start -->\n正文\n" +
                      "<!-- workflow-slot:e:start -->\n正文\n" +
                      "<!-- workflow-slot:f:start --><!-- workflow-slot:f:end -->\n" + slot("g", "第一") +
                      "<!-- workflow-slot:g:start -->\n第二\n<!-- workflow-slot:g:end -->\n");
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f", "g"};
  const AnalysisNotesCompleteness c = CompetitorWorkflowAnalysisNotesComplete(path, ids);
  EXPECT_FALSE(c.complete);
  EXPECT_THAT(c.missing, ElementsAre("b", "c", "d", "e", "f"));
  // Reading succeeds although five slots are open: incomplete slots are not a read error, and the
  // filled ones are still returned.
  auto read = readCompetitorWorkflowAnalysisSlots(ctx::Context(), path, ids);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->filled.at("a"), "正文");
  EXPECT_EQ(read->filled.at("g"), "第一");
  EXPECT_TRUE(CompetitorWorkflowAnalysisNotesComplete(path, {"a", "g"}).complete);
  // An empty id list counts as incomplete, so a caller that derived no slots can't pass the check
  // by accident.
  EXPECT_FALSE(CompetitorWorkflowAnalysisNotesComplete(path, {}).complete);

  // The two functions treat an absent file differently: the completeness check reports every
  // requested id as missing, while the reader returns an error.
  const std::string gone = (run_ / "gone.md").string();
  EXPECT_THAT(CompetitorWorkflowAnalysisNotesComplete(gone, ids).missing, ElementsAreArray(ids));
  EXPECT_THAT(readCompetitorWorkflowAnalysisSlots(ctx::Context(), gone, ids).error().Text(),
              HasSubstr("read competitor workflow analysis notes: "));
  // The file holds slots a to g, none of which product mode asks for, so the message names all
  // five required slots in plan order.
  WorkflowPlan product = wt::productPlan();
  EXPECT_EQ(ValidateCompetitorWorkflowAnalysisNotes(path, product).error().Text(),
            "competitor workflow analysis notes are incomplete: executive_summary, selection_rationale, listing, "
            "gap_diagnosis, next_steps");
}

// A run whose templates are written, with every slot then filled.
class WorkflowReportRun : public wt::RunFixture {
 protected:
  // The run has to be initialised before a snapshot can be published into it. A failed ASSERT
  // inside either helper leaves that helper alone, so the test body goes on and may report
  // follow-up failures.
  void ready(const WorkflowPlan& plan, const ReportFacts& facts = wt::twoStoreFacts(),
             const std::map<std::string, std::string>& fragments = wt::allFragments()) {
    init(plan);
    publish(facts, fragments);
  }
  // On failure this records the error and returns empty paths instead of ending the test. Calling
  // it again on the same run is allowed and leaves non-empty files as they are.
  AnalysisTemplatePaths templates() {
    auto paths = WriteCompetitorWorkflowAnalysisTemplatesContext(ctx::Context(), run_.string(), plan_);
    EXPECT_TRUE(paths) << paths.error().Text();
    return paths.value_or(AnalysisTemplatePaths{});
  }
  // Replaces every placeholder of the notes by a text naming its slot.
  void fill(const std::string& notes_path, const std::map<std::string, std::string>& texts = {}) {
    std::string notes = wt::read(notes_path);
    // The ids come from plan_, so init() must have run, and both markers of each id must already
    // be in the file, which templates() takes care of.
    for (const std::string& id : RequiredCompetitorWorkflowAnalysisSlots(plan_)) {
      const std::string start = "<!-- workflow-slot:" + id + ":start -->";
      const std::string end = "<!-- workflow-slot:" + id + ":end -->";
      const std::size_t s = notes.find(start) + start.size();
      const std::size_t e = notes.find(end);
      auto it = texts.find(id);
      const std::string body = it != texts.end() ? it->second : "解读-" + id;
      // Everything between the markers is replaced, not just the placeholder. For homepage this
      // also removes the store headings of the template, so a test that needs them must put them
      // into its text.
      notes.replace(s, e - s, "\n" + body + "\n");
    }
    wt::write(notes_path, notes);
  }
  std::expected<std::string, errors::Error> assemble() {
    return AssembleCompetitorWorkflowReportContext(ctx::Context(), run_.string(), plan_);
  }
  void writeReference(const std::string& json) { wt::write(reference(), json); }
};

TEST_F(WorkflowReportRun, TemplatesAreWrittenOnceAndCarryFactsAndSlots) {
  WorkflowPlan plan = wt::fullPlan();
  plan.Parameters.TargetMarket = "北美";
  plan.Parameters.TargetMarketEffect = "analysis_focus";
  ready(plan);
  // This reference names neither a platform nor products and would not pass
  // validateCompetitorWorkflowWexoReference. The templates still show its status, so writing them
  // does not depend on a valid reference.
  writeReference(R"({"status": "success", "supplier_name": "某工厂"})");
  const AnalysisTemplatePaths paths = templates();
  EXPECT_EQ(paths.input, internal("analysis_input.md").string());
  EXPECT_EQ(paths.notes, internal("analysis_notes.md").string());
  const std::string input = wt::read(paths.input);
  EXPECT_TRUE(input.starts_with("# 竞品分析 Workflow 分析输入\n\n- Run ID：`" + plan.RunID +
                                "`\n- 模式：`benchmark`\n- 输出层级：`full_report`\n- 正式报告标题：蓝牙耳机竞品分析\n"))
      << input;
  EXPECT_THAT(input, HasSubstr("## 本轮用户关注点\n\n- 目标市场关注点：北美\n- 应用范围："));
  // The user's text keeps its inner line break, so "和价格" starts a new line of the document.
  EXPECT_THAT(input, HasSubstr("- `首页`\n- 用户原话：看看首页\n和价格\n\n## 事实材料（只读）"));
  // The key metrics section is put together from two fragments, raw before derived, with one blank
  // line between the tables.
  EXPECT_THAT(input, HasSubstr("### 关键经营指标\n\n| 店铺 | 指数 |\n|---|---|\n| 甲 | 1 |\n\n| 店铺 | 趋势 |"));
  EXPECT_THAT(input, HasSubstr("### 高订单指数 Top5 商品\n\n| 商品 |\n|---|\n| T1 |\n\n### 店铺首页页面事实"));
  EXPECT_THAT(input, HasSubstr("### Wexo 公开页面事实\n\n- 状态：success\n"));
  EXPECT_TRUE(input.ends_with("## 必填槽位\n\n- `executive_summary`\n- `selection_rationale`\n- `key_metrics`\n"
                              "- `gap_diagnosis`\n- `next_steps`\n- `buyer_profile`\n- `product_richness`\n"
                              "- `top_products`\n- `homepage`\n- `listing`\n- `cross_platform`\n"))
      << input;

  const std::string notes = wt::read(paths.notes);
  const ReportFacts facts = wt::twoStoreFacts();
  // The homepage slot is prepared with a heading and a placeholder for each competitor. The end
  // marker follows the second one directly, so the third store, whose role is own, gets no
  // heading.
  EXPECT_THAT(notes, HasSubstr("## 店铺首页装修深拆\n\n> " + workflowAnalysisSlotInstruction("homepage", plan) +
                               "\n\n<!-- workflow-slot:homepage:start -->\n" + homepageStoreHeading(facts.Stores[0]) +
                               "\n\n" + std::string(kAnalysisSlotPlaceholder) + "\n\n" +
                               homepageStoreHeading(facts.Stores[1]) + "\n\n" +
                               std::string(kAnalysisSlotPlaceholder) + "\n<!-- workflow-slot:homepage:end -->\n"));
  // Fresh templates count as wholly unfilled, because the placeholder keeps a slot open.
  EXPECT_THAT(CompetitorWorkflowAnalysisNotesComplete(paths.notes, RequiredCompetitorWorkflowAnalysisSlots(plan)).missing,
              ElementsAreArray(RequiredCompetitorWorkflowAnalysisSlots(plan)));

  // The agent's edits survive; an empty file is written again.
  fill(paths.notes);
  const std::string edited = wt::read(paths.notes);
  // Emptying the input and leaving the notes edited shows both branches in one call: the input is
  // rendered again byte for byte, the notes stay untouched.
  wt::write(paths.input, "");
  templates();
  EXPECT_EQ(wt::read(paths.notes), edited);
  EXPECT_EQ(wt::read(paths.input), input);
  EXPECT_TRUE(ValidateCompetitorWorkflowAnalysisNotes(paths.notes, plan));
}

TEST_F(WorkflowReportRun, TemplatesNeedTheSnapshotFactsAndFragments) {
  std::map<std::string, std::string> fragments = wt::allFragments();
  fragments.erase("top_products");
  ready(wt::fullPlan(), wt::twoStoreFacts(), fragments);
  auto r = WriteCompetitorWorkflowAnalysisTemplatesContext(ctx::Context(), run_.string(), plan_);
  EXPECT_EQ(r.error().Text(), "required report fragment \"top_products\" is missing from the immutable snapshot");
  // The fragment check must come before the first write, or a refused call would leave templates
  // behind that a later call keeps as finished files.
  EXPECT_FALSE(fs::exists(internal("analysis_input.md")));
  EXPECT_FALSE(fs::exists(internal("analysis_notes.md")));

  fs::remove_all(base_ / "bare");
  auto none = WriteCompetitorWorkflowAnalysisTemplatesContext(ctx::Context(), (base_ / "bare").string(), plan_);
  EXPECT_THAT(none.error().Text(), HasSubstr("load workflow snapshot for analysis templates: "));
}

TEST_F(WorkflowReportRun, AFilledRunAssemblesIntoTheFormalReport) {
  ready(wt::fullPlan());
  // The reference carries no run_id, task_id or checksums, and the report is still assembled: this
  // step checks the content of the reference, not its binding to a task.
  writeReference(R"({"platform": "wexo", "status": "success", "supplier_name": "某工厂", "products": [
      {"product_name": "TWS 耳机", "service_signals": ["48小时发货"], "detail_url": "https://detail.wexo.com/offer/1.html"}],
      "borrowable_actions": [{"platform_practice": "首图卖点", "borrowable_action": "主图加卖点"}]})");
  const AnalysisTemplatePaths paths = templates();
  const ReportFacts facts = wt::twoStoreFacts();
  const std::string h0 = homepageStoreHeading(facts.Stores[0]), h1 = homepageStoreHeading(facts.Stores[1]);
  // Text below a store heading becomes that store's summary. The opening line and the part under
  // the foreign "##" heading belong to no store, so they are gathered under the closing
  // interpretation, in their original order.
  fill(paths.notes, {{"homepage", "开头总述\n" + h0 + "\n甲的装修\n## 我的小结\n整体看法\n" + h1 + "\n乙的装修"}});

  auto path = assemble();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, (run_ / "bluetooth_report.md").string());
  const std::string doc = wt::read(*path);
  const std::vector<std::string> order = {
      "# 蓝牙耳机竞品分析\n\n## 执行摘要\n\n解读-executive_summary\n\n## 标杆对象与入选依据\n\n| 标杆店铺 |",
      "**表格解读：**\n\n解读-selection_rationale\n\n## 关键经营指标\n\n| 店铺 | 指数 |",
      "## 买家画像对标\n\n| 画像 |\n|---|\n| 美国 |\n\n**表格解读：**\n\n解读-buyer_profile\n\n",
      "## 商品丰富度对标", "## 高订单指数 Top5 商品", "## 店铺首页装修深拆\n\n" + h0,
      "**装修总结：**\n\n甲的装修\n\n" + h1, "**装修总结：**\n\n乙的装修\n\n**深拆解读：**\n\n开头总述\n## 我的小结\n整体看法\n\n",
      "## 商品组合与 Listing 深拆\n\n### [甲电子]", "**深拆解读：**\n\n解读-listing\n\n",
      "## 跨平台分析（博易站 vs Wexo）\n\n### 博易站 vs Wexo 横向对比\n\n| 对比维度 | 博易站标杆 | Wexo 代表供应商 |\n"
      "|---|---|---|\n| 参考对象 | 甲电子、乙电子 | 某工厂 |\n| 主营/代表供给 | 耳机、耳机 | TWS 耳机 |\n"
      "| 信任与服务信号 | 工厂认证、工厂认证 | 48小时发货 |\n",
      "### 跨平台打法差异与可借鉴点\n\n| Wexo 真实做法/优势 | 对博易站店铺的可执行动作 |\n|---|---|\n"
      "| 首图卖点 | 主图加卖点 |\n\n**对比解读：**\n\n解读-cross_platform\n\n",
      "## 差距诊断\n\n解读-gap_diagnosis\n\n## 下一步建议\n\n解读-next_steps\n\n## 后续可选分析\n\n- 是否开启监控？\n"};
  // Each search starts where the previous match ended, so the parts must occur in this order and
  // can't overlap. Ending exactly at doc.size() shows that nothing follows the last part.
  std::size_t at = 0;
  for (const std::string& part : order) {
    const std::size_t found = doc.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order:\n" << part << "\n---\n" << doc;
    at = found + part.size();
  }
  EXPECT_EQ(at, doc.size());
  // The own store is among the facts but must not appear as a benchmark anywhere in the report.
  EXPECT_THAT(doc, Not(HasSubstr("本店")));
}

TEST_F(WorkflowReportRun, AssemblyRefusesIncompleteNotesAndAnInvalidReference) {
  ready(wt::fullPlan());
  const AnalysisTemplatePaths paths = templates();
  // The reference is absent at this point too, yet the notes are what gets reported: they are
  // checked first.
  EXPECT_EQ(assemble().error().Text(),
            "analysis notes are incomplete; fill workflow slots: executive_summary, selection_rationale, key_metrics, "
            "gap_diagnosis, next_steps, buyer_profile, product_richness, top_products, homepage, listing, "
            "cross_platform");
  fill(paths.notes);
  EXPECT_THAT(assemble().error().Text(), HasSubstr("validate Wexo workflow reference for report: read Wexo reference: "));
  writeReference(R"({"platform": "wexo", "status": "success", "supplier_name": "某工厂", "products": []})");
  EXPECT_EQ(assemble().error().Text(),
            "validate Wexo workflow reference for report: successful Wexo reference requires supplier_name and products");
  // The three refusals above must leave no report file behind.
  EXPECT_FALSE(fs::exists(run_ / "bluetooth_report.md"));

  // No products and no practices: placeholders in the tables.
  writeReference(R"({"platform": "wexo", "status": "failed", "error": "页面超时", "products": []})");
  auto path = assemble();
  ASSERT_TRUE(path) << path.error().Text();
  const std::string doc = wt::read(*path);
  EXPECT_THAT(doc, HasSubstr("| 参考对象 | 甲电子、乙电子 | 本次未取得 |\n| 主营/代表供给 | 耳机、耳机 | 本次未取得 |\n"
                             "| 信任与服务信号 | 工厂认证、工厂认证 | 本次未取得 |"));
  EXPECT_THAT(doc, HasSubstr("| 本次未取得可核验做法 | 待取得真实页面证据后再制定对应动作 |"));
}

TEST_F(WorkflowReportRun, ProductModeAndARunWithoutCompetitors) {
  ReportFacts only_own = wt::twoStoreFacts();
  // Drops the two competitors at the front and keeps the own store, which twoStoreFacts() puts
  // last.
  only_own.Stores.erase(only_own.Stores.begin(), only_own.Stores.begin() + 2);
  // Product mode gets by with the follow_up fragment alone; the table fragments that benchmark
  // mode needs are left out on purpose.
  std::map<std::string, std::string> fragments = {{"follow_up", "## 后续可选分析\n"}};
  ready(wt::productPlan(), only_own, fragments);
  // A reference on disk plays no part without a Wexo target.
  writeReference("not json");
  const AnalysisTemplatePaths paths = templates();
  fill(paths.notes);
  auto path = assemble();
  ASSERT_TRUE(path) << path.error().Text();
  const std::string doc = wt::read(*path);
  for (const char* absent : {"## 关键经营指标", "## 买家画像对标", "## 店铺首页装修深拆", "## 跨平台分析"}) {
    EXPECT_THAT(doc, Not(HasSubstr(absent)));
  }
  // Without competitors the selection table keeps its shape with a single placeholder row instead
  // of a header with nothing below it.
  EXPECT_THAT(doc, HasSubstr("## 标杆对象与入选依据\n\n| 标杆店铺 | 主营品类 | 入选依据 |\n|---|---|---|\n"
                             "| 本次未取得 | 本次未取得 | 本次未取得 |\n\n**表格解读：**"));
  EXPECT_THAT(doc, HasSubstr("## 商品组合与 Listing 深拆\n\n**深拆解读：**\n\n解读-listing\n\n## 差距诊断"));
  EXPECT_TRUE(doc.ends_with("## 下一步建议\n\n解读-next_steps\n\n## 后续可选分析\n")) << doc;

  // The homepage section of a run without competitors holds the agent's
  // text alone.
  EXPECT_EQ(competitorWorkflowHomepageWithAnalysis(only_own, "总述\n### 小标题\n细节"),
            "**深拆解读：**\n\n总述\n### 小标题\n细节");
}

TEST_F(WorkflowReportRun, ABlankFollowUpFragmentStopsTheAssembly) {
  std::map<std::string, std::string> fragments = wt::allFragments();
  // The text has two bytes, so the file is not empty on disk; it is refused because it is blank.
  fragments["follow_up"] = " \n";
  ready(wt::productPlan(), wt::twoStoreFacts(), fragments);
  std::string notes;
  // The notes are written by hand, without templates(), so that the fragment is refused by the
  // assembly itself and not by an earlier step.
  for (const std::string& id : RequiredCompetitorWorkflowAnalysisSlots(plan_)) notes += slot(id, "正文");
  wt::write(internal("analysis_notes.md"), notes);
  EXPECT_EQ(assemble().error().Text(), "required report fragment \"follow_up\" is empty");
  EXPECT_FALSE(fs::exists(run_ / "bluetooth_report.md"));
}

}  // namespace
}  // namespace sellbox::competitoranalysis
