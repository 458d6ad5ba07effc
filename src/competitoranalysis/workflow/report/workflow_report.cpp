// Assembly of the formal report: the program inserts every fact (store
// selection, the snapshot's canonical tables, the homepage and listing
// blocks, the cross-marketplace tables) and the agent's slot texts only fill
// the prose between them. Nothing is written until every input has loaded.
#include "competitoranalysis/workflow/report/workflow_report.hpp"

#include <fmt/format.h>

#include "competitoranalysis/report/report_homepage.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

// Trims the body and ends the section with a blank line, so calls can follow one another directly.
// A blank body drops the heading too.
void reportPlainSection(std::string& doc, std::string_view heading, std::string_view body) {
  const std::string b = strutil::Trim(body);
  if (b.empty()) return;
  doc += "## " + std::string(heading) + "\n\n" + b + "\n\n";
}

// Puts the tables in the order of `ids`, not in the map's key order, and the slot text after them.
// Absent or empty fragments are skipped; if no table and no text remain, the joined body is empty
// and reportPlainSection leaves the section out.
void reportTableSection(std::string& doc, std::string_view heading, const std::map<std::string, std::string>& fragments,
                  std::initializer_list<const char*> ids, std::string_view slot_text) {
  std::vector<std::string> parts;
  for (const char* id : ids) {
    auto it = fragments.find(id);
    if (it != fragments.end() && !it->second.empty()) parts.push_back(it->second);
  }
  if (!strutil::Blank(slot_text)) parts.push_back(competitorWorkflowLabeledAnalysis("表格解读", slot_text));
  reportPlainSection(doc, heading, strutil::Join(parts, "\n\n"));
}

std::string reportJoinLines(const std::vector<std::string>& lines) { return strutil::Join(lines, "\n"); }

}  // namespace

// Builds the document in memory, with the sections in the order of the calls below. Each failed
// load returns at once, including the cross-platform reference, which is read last and only for
// plans that need it.
std::expected<std::string, errors::Error> AssembleCompetitorWorkflowReportContext(const ctx::Context& context,
                                                                                 const std::string& run_dir,
                                                                                 const WorkflowPlan& plan) {
  auto snapshot = LoadCurrentArtifactSnapshotContext(context, run_dir);
  if (!snapshot) return std::unexpected(errors::Wrapf("load workflow snapshot for report assembly", snapshot.error()));
  auto facts = loadCompetitorWorkflowReportFacts(context, snapshot->ReportFactsPath);
  if (!facts) return std::unexpected(facts.error());
  auto slots = readCompetitorWorkflowAnalysisSlots(
      context, competitorWorkflowExistingInternalArtifactPath(run_dir, std::string(kAnalysisNotesFile)),
      RequiredCompetitorWorkflowAnalysisSlots(plan));
  if (!slots) return std::unexpected(slots.error());
  // Stops on unfilled slots and names them for the caller: with homepage and listing missing, the
  // message ends in "homepage, listing".
  if (!slots->missing.empty()) {
    return std::unexpected(errors::New("analysis notes are incomplete; fill workflow slots: " +
                                       strutil::Join(slots->missing, ", ")));
  }
  auto fragments = loadRequiredCompetitorWorkflowFragments(context, *snapshot, plan);
  if (!fragments) return std::unexpected(fragments.error());

  // An id without text gives an empty string. Since missing required slots have already ended the
  // call, that means the plan did not ask for the slot.
  auto slot = [&](const char* id) {
    auto it = slots->filled.find(id);
    return it == slots->filled.end() ? std::string() : it->second;
  };
  std::string doc = "# " + strutil::Trim(plan.ReportTitle) + "\n\n";
  reportPlainSection(doc, "执行摘要", slot("executive_summary"));
  reportPlainSection(doc, "标杆对象与入选依据",
               competitorWorkflowStoreSelectionFacts(*facts) + "\n\n" +
                   competitorWorkflowLabeledAnalysis("表格解读", slot("selection_rationale")));
  // Product mode leaves out these five store-level sections, so their fragments and slots are not
  // consulted.
  if (!competitorWorkflowProductMode(plan)) {
    reportTableSection(doc, "关键经营指标", *fragments, {"key_metrics_raw", "key_metrics_derived"}, slot("key_metrics"));
    reportTableSection(doc, "买家画像对标", *fragments, {"customer_profile"}, slot("buyer_profile"));
    reportTableSection(doc, "商品丰富度对标", *fragments, {"product_richness"}, slot("product_richness"));
    reportTableSection(doc, "高订单指数 Top5 商品", *fragments, {"top_products"}, slot("top_products"));
    reportPlainSection(doc, "店铺首页装修深拆", competitorWorkflowHomepageWithAnalysis(*facts, slot("homepage")));
  }
  // The listing section is the core of product mode and stays there even if the plan excludes
  // "listing"; the exclusion counts only in the other modes.
  if (competitorWorkflowProductMode(plan) || !competitorWorkflowExcludes(plan, "listing")) {
    reportPlainSection(doc, "商品组合与 Listing 深拆",
                 strutil::Trim(competitorWorkflowListingFacts(*facts)) + "\n\n" +
                     competitorWorkflowLabeledAnalysis("深拆解读", slot("listing")));
  }
  // The reference file is touched only inside this branch, so a run without a Wexo target, or with
  // the module excluded, does not need it.
  if (competitorWorkflowWexoTargeted(plan) && !competitorWorkflowExcludes(plan, "cross_platform")) {
    auto tables = competitorWorkflowCrossPlatformTables(context, *facts, run_dir + "/" + std::string(kWexoReferenceFile));
    if (!tables) return std::unexpected(tables.error());
    reportPlainSection(doc, "跨平台分析（博易站 vs Wexo）",
                 *tables + "\n\n" + competitorWorkflowLabeledAnalysis("对比解读", slot("cross_platform")));
  }
  reportPlainSection(doc, "差距诊断", slot("gap_diagnosis"));
  reportPlainSection(doc, "下一步建议", slot("next_steps"));
  // Added as it stands, with no heading from here. at() throws on an absent id, so
  // loadRequiredCompetitorWorkflowFragments has to deliver "follow_up" for every plan.
  doc += fragments->at("follow_up") + "\n";

  const std::string path = run_dir + "/" + strutil::Trim(plan.ReportStem) + ".md";
  // The atomic write keeps a half-written report from appearing under the final name; mode 0600
  // limits it to the owner.
  if (auto w = writeFileAtomicContext(context, path, doc, 0600); !w) {
    return std::unexpected(errors::Wrapf("write assembled competitor workflow report", w.error()));
  }
  return path;
}

// Works in three passes: it registers each competitor's heading, sorts the agent's lines under
// those headings, then prints the stores in the order of the facts, each with its own text. A
// store without text still gets its facts.
std::string competitorWorkflowHomepageWithAnalysis(const ReportFacts& facts, std::string_view homepage_text) {
  std::vector<const ReportStoreFacts*> stores;
  std::map<std::string, std::vector<std::string>> by_store;
  for (const ReportStoreFacts& s : facts.Stores) {
    if (s.Role != "competitor") continue;
    stores.push_back(&s);
    // The heading string is the key both here and when printing, so two stores with an identical
    // heading would share one entry.
    by_store.emplace(homepageStoreHeading(s), std::vector<std::string>{});
  }
  // Text under a store's heading belongs to that store; any other heading
  // the agent writes starts general text, which goes after all stores.
  std::vector<std::string> general;
  std::string key;
  bool keyed = false;
  std::vector<std::string> block;
  // Hands the collected lines to their current owner. It appends, so a store heading that occurs
  // twice gathers both passages.
  auto close = [&] {
    std::vector<std::string>& into = keyed ? by_store[key] : general;
    into.insert(into.end(), block.begin(), block.end());
    block.clear();
  };
  // For example, "intro", store A's heading, "x", "## Other", "y" gives A the line "x" and leaves
  // "intro", "## Other" and "y" as general text. A "#### " line matches none of the three prefixes
  // and stays with the current owner.
  for (const std::string& line : strutil::Split(homepage_text, "\n")) {
    const std::string t = strutil::Trim(line);
    // Tested before the general prefixes, because a store heading may begin with one of them. The
    // line itself is not kept, whereas a general heading is.
    if (by_store.contains(t)) {
      close();
      key = t;
      keyed = true;
    } else if (t.starts_with("### ") || t.starts_with("## ") || t.starts_with("# ")) {
      // Must come before `keyed` changes, or the store's lines would land in the general text.
      close();
      keyed = false;
      block.push_back(line);
    } else {
      block.push_back(line);
    }
  }
  // No heading follows the last block, so without this call it would be lost.
  close();
  std::string out;
  for (const ReportStoreFacts* s : stores) {
    out += homepageStoreMarkdown(*s) + "\n";
    const std::string text = reportJoinLines(by_store[homepageStoreHeading(*s)]);
    if (!strutil::Blank(text)) out += competitorWorkflowLabeledAnalysis("装修总结", text) + "\n\n";
  }
  const std::string rest = reportJoinLines(general);
  if (!strutil::Blank(rest)) out += competitorWorkflowLabeledAnalysis("深拆解读", rest);
  return strutil::Trim(out);
}

std::expected<std::string, errors::Error> competitorWorkflowCrossPlatformTables(const ctx::Context& context,
                                                                               const ReportFacts& facts,
                                                                               const std::string& reference_path) {
  // Without a binding or strict mode, run and plan identity are not compared and more than one
  // product is allowed. The check comes first because the loader below only decodes.
  if (auto ok = validateCompetitorWorkflowWexoReference(context, reference_path, std::nullopt, false); !ok) {
    return std::unexpected(errors::Wrapf("validate Wexo workflow reference for report", ok.error()));
  }
  auto ref = loadCompetitorWorkflowWexoReference(context, reference_path);
  if (!ref) return std::unexpected(ref.error());
  std::vector<std::string> names, supply, trust, wexo_products, wexo_signals;
  for (const ReportStoreFacts& s : facts.Stores) {
    if (s.Role != "competitor") continue;
    names.push_back(firstNonEmpty({s.SupplierName, s.Domain}));
    std::string main = strutil::Trim(s.MainProducts);
    // Falls back to the representative item's name. A store with neither adds nothing, so `supply`
    // can be shorter than `names` and the two must not be paired by index.
    if (main.empty() && s.RepresentativeItem) main = strutil::Trim(s.RepresentativeItem->ProductName);
    if (!main.empty()) supply.push_back(main);
    trust.insert(trust.end(), s.Homepage.TrustLayers.begin(), s.Homepage.TrustLayers.end());
  }
  for (const CompetitorWorkflowWexoProduct& p : ref->Products) {
    if (!strutil::Blank(p.ProductName)) wexo_products.push_back(strutil::Trim(p.ProductName));
    // Signals are taken even from a product whose blank name was skipped.
    wexo_signals.insert(wexo_signals.end(), p.ServiceSignals.begin(), p.ServiceSignals.end());
  }
  const std::vector<ReportRow> compared = {
      {"参考对象", competitorWorkflowListOrMissing(names), nonEmptyCustomerValue(ref->SupplierName)},
      {"主营/代表供给", competitorWorkflowListOrMissing(supply), competitorWorkflowListOrMissing(wexo_products)},
      {"信任与服务信号", competitorWorkflowListOrMissing(trust), competitorWorkflowListOrMissing(wexo_signals)},
      {"证据口径", "博易站经营、商品与页面事实", "Wexo 公开商品详情页事实，仅作横向参考"}};
  const std::string first = markdownReportTable({"对比维度", "博易站标杆", "Wexo 代表供应商"}, compared);
  std::vector<ReportRow> actions;
  for (const CompetitorWorkflowWexoAction& a : ref->BorrowableActions) {
    actions.push_back({nonEmptyCustomerValue(a.PlatformPractice), nonEmptyCustomerValue(a.BorrowableAction)});
  }
  // Keeps the second table from having a header and no rows.
  if (actions.empty()) actions.push_back({"本次未取得可核验做法", "待取得真实页面证据后再制定对应动作"});
  const std::string second = markdownReportTable({"Wexo 真实做法/优势", "对博易站店铺的可执行动作"}, actions);
  return "### 博易站 vs Wexo 横向对比\n\n" + first + "\n\n### 跨平台打法差异与可借鉴点\n\n" + second;
}

}  // namespace sellbox::competitoranalysis
