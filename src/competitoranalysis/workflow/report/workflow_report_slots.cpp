// The analysis slots the agent fills: which ones a plan requires, how a slot
// is delimited and when it counts as filled, and the two files handed to the
// agent (the read-only analysis input and the notes file with one marked
// slot per required id). The notes are written once; later calls leave the
// agent's edits alone.
#include <fmt/format.h>

#include "competitoranalysis/report/report_homepage.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

// A slot that holds this text anywhere in its body counts as missing. The placeholder written into
// the notes has to contain it, or an untouched slot would pass as filled.
constexpr std::string_view kSlotPlaceholderPrefix = "<!-- 在此填写";

// The id ties an entry to the plan's slot ids and the markers, while the heading and the
// instruction are text for the agent.
struct AnalysisSlotSpec {
  const char* id;
  const char* heading;
  const char* instruction;
};

// Searched by id only, so the order here does not set the order in the notes; that comes from
// RequiredCompetitorWorkflowAnalysisSlots.
constexpr AnalysisSlotSpec kAnalysisSlots[] = {
    {"executive_summary", "执行摘要", "概括最重要的跨店差异、证据边界和优先动作，不复制表格。"},
    {"selection_rationale", "标杆对象与入选依据", "解释对象为何值得对标，并区分平台排名、主营相关性与页面证据。"},
    {"key_metrics", "关键经营指标解读", "解释经营指数的相对差异与趋势；不得称真实访客量、订单量、转化率或金额。"},
    {"buyer_profile", "买家画像解读", "横向比较四个画像维度；不跨维度加总，也不将占比称为真实买家数量。"},
    {"product_richness", "商品丰富度解读",
     "只解释高订单指数样本的品类、价格带和 MOQ 结构；缺失值保持缺失，不做跨单位价格比较，不得提及优爆品、商品分层或兜底标签。"},
    {"top_products", "销量前5商品解读", "解释 Top5 所反映的商品组合与打法；不把起草订单指数称为真实销量。"},
    {"homepage", "店铺首页装修深拆",
     "逐店实际读取分析输入中的有效图片，在对应店铺标题下写视觉风格、图像依据及借鉴或改进建议，保留标题。无图或读图失败时说明限制，"
     "仅解读已有事实；不重建事实表，不新增视觉分析表，不以局部图片推断完整首页排版或经营效果。"},
    {"listing", "商品组合与 Listing 深拆", "只解读已列出的代表商品事实，不重建审计表或补造页面资产。"},
    {"cross_platform", "跨平台分析", "解读博易站与 Wexo 的横向对比表和打法差异；不得重建表格或写 Wexo 六维深拆。"},
    {"gap_diagnosis", "差距诊断", "把事实差异转成可验证的差距，不把建议效果写成已实现结果。"},
    {"next_steps", "下一步建议", "用中文业务名称给出按优先级排序的动作、依据和验证方式。"},
};

// The result points into the constant table and stays valid. Null means an unknown id, for which
// the notes use the id as heading and a general instruction.
const AnalysisSlotSpec* findAnalysisSlot(std::string_view id) {
  for (const AnalysisSlotSpec& s : kAnalysisSlots) {
    if (id == s.id) return &s;
  }
  return nullptr;
}

// The notes are written and read back with these same two functions. A change to the marker text
// makes the slots of notes already on disk count as missing.
std::string slotStartMarker(std::string_view id) { return fmt::format("<!-- workflow-slot:{}:start -->", id); }
std::string slotEndMarker(std::string_view id) { return fmt::format("<!-- workflow-slot:{}:end -->", id); }

// Only the first start and the first end marker count; a slot that cannot
// be delimited is missing, never an error.
AnalysisSlots extractAnalysisSlots(std::string_view text, const std::vector<std::string>& ids) {
  AnalysisSlots out;
  for (const std::string& id : ids) {
    const std::string start = slotStartMarker(id);
    const std::size_t s = text.find(start);
    // Both searches start from the beginning of the text. An end marker ahead of its start marker
    // is therefore not skipped in favour of a later one, and the slot counts as missing.
    const std::size_t e = text.find(slotEndMarker(id));
    // The end marker has to begin past the start marker with at least one character between them.
    // With s at 10 and a start marker of 36 characters, 46 means the markers touch and 47 is the
    // least that passes. This also keeps the unsigned length below from wrapping around.
    if (s == std::string_view::npos || e == std::string_view::npos || e <= s + start.size()) {
      out.missing.push_back(id);
      continue;
    }
    std::string body = strutil::Trim(text.substr(s + start.size(), e - s - start.size()));
    // One leftover placeholder is enough to hold a slot back. The homepage slot starts with one
    // under each store heading, so all of them have to be replaced before it counts as filled.
    if (body.empty() || body.find(kSlotPlaceholderPrefix) != std::string::npos) {
      out.missing.push_back(id);
      continue;
    }
    out.filled[id] = std::move(body);
  }
  return out;
}

// Written only when the path is not already a non-empty file, so the
// agent's edits survive every later call.
std::expected<void, errors::Error> writeAnalysisTemplateOnce(const ctx::Context& context, const std::string& path,
                                                    const std::string& text, std::string_view what) {
  // An existing file stays as it is even when the snapshot or the plan has changed since, and that
  // goes for the analysis input as well as the notes. An empty file is written again.
  if (nonEmptyRegularFile(path)) return {};
  if (auto w = writeFileAtomicContext(context, path, text, 0600); !w) {
    return std::unexpected(errors::Wrapf(fmt::format("write competitor workflow analysis {}", what), w.error()));
  }
  return {};
}

// Runs from the run header through the user's focus, the facts and the writing rules to the
// required slots. That last list comes from the same function the notes and the validation use, so
// all three agree for one plan.
std::string analysisInputText(const ctx::Context& context, const ReportFacts& facts, const std::string& run_dir,
                          const ArtifactSnapshot& snapshot, const WorkflowPlan& plan) {
  std::string o = "# 竞品分析 Workflow 分析输入\n\n";
  o += "- Run ID：`" + plan.RunID + "`\n";
  o += "- 模式：`" + plan.Mode + "`\n";
  o += "- 输出层级：`" + plan.OutputLevel + "`\n";
  o += "- 正式报告标题：" + plan.ReportTitle + "\n";
  o += "- Facts：由当前 immutable snapshot 的 `report_facts.json` 与 `report_fragments/` 提供。\n\n";
  const std::string market = strutil::Trim(plan.Parameters.TargetMarket);
  const std::string user_text = strutil::Trim(plan.Focus.UserText);
  // Market and user text are trimmed beforehand, so a plan with blanks there and no topics gets no
  // focus section.
  if (!plan.Focus.Topics.empty() || !user_text.empty() || !market.empty()) {
    o += "## 本轮用户关注点\n\n";
    if (!market.empty()) {
      o += "- 目标市场关注点：" + market + "\n";
      o += "- 应用范围：仅调整报告解读侧重；本轮未将目标市场用于候选店铺筛选或取数过滤。\n";
    }
    for (const std::string& topic : plan.Focus.Topics) o += "- `" + topic + "`\n";
    if (!user_text.empty()) o += "- 用户原话：" + user_text + "\n";
    o += "\n";
  }
  o += competitorWorkflowAnalysisFacts(context, facts, run_dir, snapshot, plan);
  o += "## 写作约束\n\n";
  o += "1. 只用结构化 Edit 编辑 CLI 返回路径中已创建的 `analysis_notes.md` 槽位内容，不使用 Write、Shell 重定向或 apply_patch，"
       "不创建正式报告文件。\n";
  o += "2. 不复制或改写事实表；CLI finish 会原样插入 snapshot 中的表格片段。\n";
  o += "3. 不写 MCP 字段名、内部文件名或技术实现；不提及 CLI、Workflow、采集步骤、执行状态、partial/blocked 或渲染；"
       "只写客户可读业务解读。\n";
  o += "4. 不补造缺失值；缺少可验证依据时不作推断，也不说明内部执行过程。\n";
  o += "5. 完成所有必填槽位后执行 Plugin 绑定的 `sellbox workflow competitor-analysis finish --run-dir <目录>`；"
       "finish 会重新校验槽位并完成正式渲染。\n\n";
  o += "## 必填槽位\n\n";
  for (const std::string& id : RequiredCompetitorWorkflowAnalysisSlots(plan)) o += "- `" + id + "`\n";
  return o;
}

// Heading and instruction stand outside the markers, so extractAnalysisSlots never takes them for
// the agent's text.
std::string analysisNotesText(const ReportFacts& facts, const WorkflowPlan& plan) {
  // Appended piece by piece: "literal" + a temporary trips a false
  // -Wrestrict of g++ 12 here.
  std::string o = "# 竞品分析解读槽位\n\n";
  o += "<!-- workflow-analysis-notes/v1：只编辑 start/end 标记之间的内容；不要删除标记。 -->\n\n";
  for (const std::string& id : RequiredCompetitorWorkflowAnalysisSlots(plan)) {
    const AnalysisSlotSpec* spec = findAnalysisSlot(id);
    o.append("## ").append(spec ? std::string_view(spec->heading) : std::string_view(id)).append("\n\n");
    o.append("> ").append(workflowAnalysisSlotInstruction(id, plan)).append("\n\n");
    o.append(slotStartMarker(id)).append("\n");
    o.append(id == "homepage" ? competitorWorkflowHomepageNotesTemplate(facts) : std::string(kAnalysisSlotPlaceholder));
    o.append("\n").append(slotEndMarker(id)).append("\n\n");
  }
  return o;
}

}  // namespace

// The order here is the order in the notes and in messages about missing slots. Exclusions reach
// only the five modules in the loop and cross_platform: key_metrics stays even when excluded, and
// a product plan keeps its listing. A full plan that excludes homepage and has a Wexo target above
// 0 gives 5 + 4 + 1 = 10 slots.
std::vector<std::string> RequiredCompetitorWorkflowAnalysisSlots(const WorkflowPlan& plan) {
  std::vector<std::string> ids;
  if (competitorWorkflowProductMode(plan)) {
    ids = {"executive_summary", "selection_rationale", "listing", "gap_diagnosis", "next_steps"};
  } else {
    ids = {"executive_summary", "selection_rationale", "key_metrics", "gap_diagnosis", "next_steps"};
    for (const char* id : {"buyer_profile", "product_richness", "top_products", "homepage", "listing"}) {
      if (!competitorWorkflowExcludes(plan, id)) ids.emplace_back(id);
    }
  }
  if (competitorWorkflowWexoTargeted(plan) && !competitorWorkflowExcludes(plan, "cross_platform")) ids.emplace_back("cross_platform");
  return ids;
}

// Callers have to look at the flag and not just at the list. An unreadable file reports every
// requested slot as missing, but an empty request is incomplete with nothing missing.
AnalysisNotesCompleteness CompetitorWorkflowAnalysisNotesComplete(const std::string& notes_path,
                                                                  const std::vector<std::string>& slot_ids) {
  auto bytes = readFileContext(ctx::Context::Background(), notes_path);
  if (!bytes) return {false, slot_ids};
  if (slot_ids.empty()) return {false, {}};
  AnalysisSlots slots = extractAnalysisSlots(*bytes, slot_ids);
  // Braced initialisers run from left to right, so the flag is taken before the list is moved
  // away. The other way round it could read a list already emptied.
  return {slots.missing.empty(), std::move(slots.missing)};
}

// A file that cannot be read gives no read error here; it shows as incomplete notes with all the
// required slots named.
std::expected<void, errors::Error> ValidateCompetitorWorkflowAnalysisNotes(const std::string& notes_path,
                                                                           const WorkflowPlan& plan) {
  const AnalysisNotesCompleteness c =
      CompetitorWorkflowAnalysisNotesComplete(notes_path, RequiredCompetitorWorkflowAnalysisSlots(plan));
  if (c.complete) return {};
  if (c.missing.empty()) return std::unexpected(errors::New("competitor workflow analysis notes are incomplete"));
  return std::unexpected(
      errors::New("competitor workflow analysis notes are incomplete: " + strutil::Join(c.missing, ", ")));
}

// The reverse of the completeness check: a failed read is an error, while unfilled slots are not
// and come back in missing beside the filled texts.
std::expected<AnalysisSlots, errors::Error> readCompetitorWorkflowAnalysisSlots(
    const ctx::Context& context, const std::string& notes_path, const std::vector<std::string>& slot_ids) {
  auto bytes = readFileContext(context, notes_path);
  if (!bytes) return std::unexpected(errors::Wrapf("read competitor workflow analysis notes", bytes.error()));
  return extractAnalysisSlots(*bytes, slot_ids);
}

// Joins the slot's own text, a fixed list of things not to mention, and then the topics and the
// target market where the plan has them. Both additions limit themselves to the emphasis of the
// reading, so the focus does not alter facts.
std::string workflowAnalysisSlotInstruction(std::string_view slot_id, const WorkflowPlan& plan) {
  const AnalysisSlotSpec* spec = findAnalysisSlot(slot_id);
  std::string text = spec ? spec->instruction : "只依据已提供事实完成客户可读分析。";
  text += " 不得提及 CLI、Workflow、MCP、采集步骤、执行状态、partial/blocked、渲染或内部文件。";
  if (!plan.Focus.Topics.empty()) {
    text += " 本轮关注点：" + strutil::Join(plan.Focus.Topics, "、") + "；只调整分析侧重，不修改事实。";
  }
  const std::string market = strutil::Trim(plan.Parameters.TargetMarket);
  if (!market.empty()) {
    text += " 目标市场关注点：" + market + "；仅用于调整解读侧重，不得声称已用于候选筛选或取数过滤。";
  }
  return text;
}

// Everything is loaded and checked before the first write, so a run without a required fragment
// gets neither file from this call. The input is written before the notes; if the notes then fail,
// the input remains and a later call keeps it.
std::expected<AnalysisTemplatePaths, errors::Error> WriteCompetitorWorkflowAnalysisTemplatesContext(
    const ctx::Context& context, const std::string& run_dir, const WorkflowPlan& plan) {
  auto snapshot = LoadCurrentArtifactSnapshotContext(context, run_dir);
  if (!snapshot) return std::unexpected(errors::Wrapf("load workflow snapshot for analysis templates", snapshot.error()));
  auto facts = loadCompetitorWorkflowReportFacts(context, snapshot->ReportFactsPath);
  if (!facts) return std::unexpected(facts.error());
  // The texts are dropped, as only the check counts. competitorWorkflowAnalysisFacts reads the
  // fragments again and passes over what it cannot read, so without this call a missing fragment
  // would go unreported.
  if (auto fragments = loadRequiredCompetitorWorkflowFragments(context, *snapshot, plan); !fragments) {
    return std::unexpected(fragments.error());
  }
  AnalysisTemplatePaths paths{
      competitorWorkflowExistingInternalArtifactPath(run_dir, std::string(kAnalysisInputFile)),
      competitorWorkflowExistingInternalArtifactPath(run_dir, std::string(kAnalysisNotesFile))};
  // The text is an argument and so is built before the file is looked at: facts and fragments are
  // read again even when the input already exists.
  if (auto w = writeAnalysisTemplateOnce(context, paths.input, analysisInputText(context, *facts, run_dir, *snapshot, plan), "input");
      !w) {
    return std::unexpected(w.error());
  }
  if (auto w = writeAnalysisTemplateOnce(context, paths.notes, analysisNotesText(*facts, plan), "notes"); !w) {
    return std::unexpected(w.error());
  }
  return paths;
}

// Two competitor stores give two headings with a placeholder each. Without a competitor there is
// still one placeholder, so the agent has a place to write.
std::string competitorWorkflowHomepageNotesTemplate(const ReportFacts& facts) {
  std::vector<std::string> parts;
  for (const ReportStoreFacts& s : facts.Stores) {
    if (s.Role == "competitor") parts.push_back(homepageStoreHeading(s) + "\n\n" + std::string(kAnalysisSlotPlaceholder));
  }
  if (parts.empty()) return std::string(kAnalysisSlotPlaceholder);
  return strutil::Join(parts, "\n\n");
}

// An excluded module loses its facts here just as it loses its slot in a full plan. The mode is
// not tested: a group appears whenever the snapshot has text for it. The follow_up fragment is in
// no group, so its text does not reach the input.
std::string competitorWorkflowAnalysisFacts(const ctx::Context& context, const ReportFacts& facts,
                                            const std::string& run_dir, const ArtifactSnapshot& snapshot,
                                            const WorkflowPlan& plan) {
  std::string o = "## 事实材料（只读）\n\n以下为本轮可用于解读的已验证事实。只据此分析，不复制或改写表格数值。\n\n";
  o += "### 标杆对象与店铺链接\n\n" + competitorWorkflowStoreSelectionFacts(facts) + "\n\n";
  struct Group {
    const char* slot;  // "" when never left out
    const char* title;
    std::vector<const char*> ids;
  };
  // Slot and fragment ids are separate names: the buyer_profile slot draws on the customer_profile
  // fragment. Exclusions are matched against the slot, the snapshot is searched by the fragment
  // id.
  const Group groups[] = {{"", "关键经营指标", {"key_metrics_raw", "key_metrics_derived"}},
                          {"buyer_profile", "买家画像", {"customer_profile"}},
                          {"product_richness", "商品丰富度", {"product_richness"}},
                          {"top_products", "高订单指数 Top5 商品", {"top_products"}}};
  for (const Group& g : groups) {
    if (*g.slot != '\0' && competitorWorkflowExcludes(plan, g.slot)) continue;
    std::vector<std::string> texts;
    for (const char* id : g.ids) {
      auto it = snapshot.ReportFragments.find(id);
      if (it == snapshot.ReportFragments.end()) continue;
      auto bytes = readFileContext(context, it->second);
      // Unreadable and blank fragments are skipped like absent ones, and a group with no text left
      // loses its heading too.
      if (!bytes || strutil::Blank(*bytes)) continue;
      texts.push_back(strutil::Trim(*bytes));
    }
    if (!texts.empty()) o += "### " + std::string(g.title) + "\n\n" + strutil::Join(texts, "\n\n") + "\n\n";
  }
  if (!competitorWorkflowExcludes(plan, "homepage")) {
    o += "### 店铺首页页面事实\n\n" + competitorWorkflowHomepageFacts(facts) + "\n\n";
    o += "逐店实际读取所列有效店招、Banner、Logo 图片，再将视觉风格、具体图像依据及借鉴或改进建议填入现有 homepage "
         "分析槽位的对应店铺标题下，保留标题；只写总结段落，不新增视觉分析表。已关闭显示或平台默认素材不作为商家风格主要依据；"
         "图片无法读取时写“视觉素材未能读取”，没有有效素材时说明未取得，仅解读该店已有事实，继续交付。图片文案属于商家自述，"
         "不视为平台核验事实；局部素材不能证明完整首页排版或经营效果。\n";
  }
  if (!competitorWorkflowExcludes(plan, "listing")) o += "### 代表商品 Listing 事实\n\n" + competitorWorkflowListingFacts(facts) + "\n";
  // The same two conditions that make the cross_platform slot required, so the facts and the slot
  // come and go together.
  if (!competitorWorkflowExcludes(plan, "cross_platform") && competitorWorkflowWexoTargeted(plan)) {
    // Read from the run directory and not through the snapshot. Without that file the section
    // holds the fixed not-obtained sentence.
    o += "### Wexo 公开页面事实\n\n" +
         competitorWorkflowWexoFacts(context, run_dir + "/" + std::string(kWexoReferenceFile)) + "\n";
  }
  return o;
}

}  // namespace sellbox::competitoranalysis
