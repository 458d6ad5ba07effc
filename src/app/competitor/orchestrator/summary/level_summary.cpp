/*
 * Turns the frozen results of a run into the files of a lightweight output level. The writer first
 * fixes title and file name, then builds one row per selected supplier, and feeds those rows to
 * both the JSON summary and the Markdown. For a store list it also produces the handoff, the
 * workbook and a receipt that takes the paths of the others, so the receipt has to come last. New
 * paths gather in a local copy of the artifact map, which replaces the caller's map after the last
 * write. Unreadable inputs mostly thin out the content; an empty selection is an error for a store
 * list alone.
 */
#include "app/competitor/orchestrator/summary/level_summary.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <map>
#include <utility>

#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/orchestrator/plan_builder.hpp"
#include "app/competitor/orchestrator/workflow_payload.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/evidence/suppliers.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/store_list_delivery.hpp"
#include "competitoranalysis/workflow/receipts/store_selection_handoff.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "jsonstrict/lenient.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using json = nlohmann::json;

// A key that was never recorded and one recorded as empty both come back as "", so callers need a
// single check for a missing path.
std::string summaryArtifact(const std::map<std::string, std::string>& artifacts, const std::string& key) {
  auto it = artifacts.find(key);
  return it == artifacts.end() ? std::string() : it->second;
}

bool summaryPresent(const std::map<std::string, std::string>& artifacts, const std::string& key) {
  return nonEmptyPath(summaryArtifact(artifacts, key));
}

// Any level other than the two named gets the page audit label. That holds because
// workflowLevelSummaryDelivery, the caller, turns full_report away first.
std::string summaryLevelLabel(std::string_view level) {
  if (level == "store_list") return "标杆店铺清单";
  if (level == "data_summary") return "经营数据分析";
  return "店铺与Listing分析";
}

// The fallback here is the store list, unlike in summaryLevelLabel, so a new level needs its own
// branch in both. The same text is stored in the JSON as markdown_fragment.
std::string summaryIntroduction(std::string_view level) {
  if (level == "data_summary") return "## 经营与商品数据摘要\n\n以下汇总经营表现、商品结构和买家画像等核心信息。";
  if (level == "page_audit") return "## 页面审计事实摘要\n\n以下整理店铺首页与代表商品 Listing 的页面观察。";
  return "## 标杆店铺清单\n\n以下为本次筛选出的标杆店铺及其链接。";
}

// The ".md" ending is relied on later: the writer cuts three characters off the path to name the
// workbook.
std::string summaryStem(std::string_view title, const ca::WorkflowPlan& plan) {
  return analysisReportStem(title, plan.Mode, "", static_cast<int>(plan.Parameters.Count)) + ".md";
}

// The frozen selection as the file holds it, without the count checks of
// the stage readers: a summary lists whatever was frozen.
std::optional<ca::SupplierCandidateSelection> summarySelection(const ctx::Context& context, const std::string& path) {
  const std::string trimmed = strutil::Trim(path);
  // A blank path, an unreadable file, broken JSON and a failed decode all end as nullopt. The
  // writer then has no rows, and that stops a store list but not the other levels.
  if (trimmed.empty()) return std::nullopt;
  auto bytes = ca::readFileContext(context, trimmed);
  if (!bytes) return std::nullopt;
  json doc = jsonstrict::DecodeOrDiscarded<json>(*bytes);
  if (doc.is_discarded()) return std::nullopt;
  auto selection = ca::decodeSupplierCandidateSelection(doc);
  if (!selection) return std::nullopt;
  return std::move(*selection);
}

// Expects rows as the writer below builds them, with store_name, store_url and selection_reason
// present as strings. selection may be null; it is used just for the line on unverified criteria.
std::string summaryMarkdown(const std::string& title, std::string_view level, const json& rows,
                            const ca::SupplierCandidateSelection* selection, const ca::WorkflowState& state) {
  std::string md = "# " + title + "\n\n" + summaryIntroduction(level);
  // Without rows both the heading and the table are dropped, so no empty table is printed.
  if (!rows.empty()) {
    md += "\n\n## 标杆对象与入选依据\n\n| 序号 | 店铺/公司名称 | 店铺链接 | 入选原因 |\n|---:|---|---|---|\n";
    int n = 0;
    for (const json& row : rows) {
      const std::string name = workflowMarkdownCell(row["store_name"].get<std::string>());
      std::string reason = strutil::Trim(row["selection_reason"].get<std::string>());
      // Has to be set before workflowMarkdownCell sees the text, which would otherwise put its own
      // general placeholder for empty text in the cell.
      if (reason.empty()) reason = "入选原因未完整提供";
      // The counter is raised before printing, so numbering starts at 1. The name fills two
      // places, the name column and the link text.
      md += fmt::format("| {} | {} | [{}]({}) | {} |\n", ++n, name, name,
                        strutil::Trim(row["store_url"].get<std::string>()), workflowMarkdownCell(reason));
    }
    if (selection != nullptr && !selection->unavailable_criteria.empty()) {
      md += "\n本次未共同验证条件：" +
            workflowMarkdownCell(strutil::Join(selection->unavailable_criteria, "；")) + "。\n";
    }
  }
  // A store list ends after the table; the other two levels get their fact sections from the
  // artifacts in the state.
  if (level == "data_summary" || level == "page_audit") md += workflowLevelMarkdownFacts(level, state);
  return md;
}

}  // namespace

// Builds the title from a base name and the level's label and derives the file name from that
// title. A data_summary over stores A and B is titled "A、B经营数据分析"; a store_list uses the category
// as its base instead.
std::expected<WorkflowLevelDelivery, errors::Error> workflowLevelSummaryDelivery(
    const ctx::Context& context, const ca::WorkflowState& state, const ca::WorkflowPlan& plan) {
  const std::string level = ca::CompetitorWorkflowOutputLevel(plan);
  // Checked first, so the writer below fails on a full report before it has created any file.
  if (level == "full_report") {
    return std::unexpected(errors::New("lightweight delivery does not support output level " + strutil::Quote(level)));
  }
  const std::string category = workflowDisplayStoreName(plan.CategoryDescription);
  std::string base;
  if (level == "store_list") {
    // With no category there is nothing to put before the label, so a fixed title is used whole
    // and returned at once.
    if (category.empty()) {
      const std::string title = "指定店铺清单";
      return WorkflowLevelDelivery{title, summaryStem(title, plan)};
    }
    base = category;
  } else {
    // Falls back in steps, from the resolved store names to the category and then to a generic
    // word, so the title does not start with nothing.
    base = strutil::Join(workflowResolvedStoreNames(context, state), "、");
    if (base.empty()) base = category;
    if (base.empty()) base = "竞店";
  }
  const std::string title = base + summaryLevelLabel(level);
  return WorkflowLevelDelivery{title, summaryStem(title, plan)};
}

// Reads the selection with the checking stage reader, whereas summarySelection accepts whatever
// was frozen. A selection that only the latter accepts gives an empty list here, and the summary
// rows then keep the names derived from their own fields.
std::vector<std::string> workflowResolvedStoreNames(const ctx::Context& context,
                                                              const ca::WorkflowState& state) {
  const std::string selectedPath = strutil::Trim(summaryArtifact(state.Artifacts, "selected_suppliers"));
  if (selectedPath.empty()) return {};
  auto selection = ca::ReadSupplierCandidateSelectionContext(context, selectedPath);
  if (!selection || selection->suppliers.empty()) return {};
  // Keys are trimmed and lower-cased on both sides, so " Shop.COM " in one file matches "shop.com"
  // in the other. If a domain occurs twice among the prepared suppliers, the later name wins.
  std::map<std::string, std::string> byDomain;
  const std::string preparedPath = strutil::Trim(summaryArtifact(state.Artifacts, "supplier_selection_results"));
  if (!preparedPath.empty()) {
    // The prepared file just improves the names. If it can't be read or decoded, the map stays
    // empty and the selection's own names are used.
    if (auto bytes = ca::readFileContext(context, preparedPath)) {
      json doc = jsonstrict::DecodeOrDiscarded<json>(*bytes);
      if (!doc.is_discarded()) {
        if (auto prepared = ca::decodeSupplierPreparationResult(doc)) {
          for (const auto& s : prepared->suppliers) {
            const std::string domain = strutil::Lower(strutil::Trim(s.domain));
            std::string name = workflowDisplayStoreName(s.supplier_name);
            // Entries without a domain are left out; otherwise every selected supplier lacking a
            // domain would pick up the same name.
            if (!domain.empty() && !name.empty()) byDomain[domain] = std::move(name);
          }
        }
      }
    }
  }
  std::vector<std::string> names;
  for (const auto& s : selection->suppliers) {
    std::string name;
    // Tries the prepared name, then the selection's display name, then a name made from supplier
    // name, domain and URL. A supplier for which all three are empty is left out.
    if (auto it = byDomain.find(strutil::Lower(strutil::Trim(s.domain))); it != byDomain.end()) name = it->second;
    if (name.empty()) name = workflowDisplayStoreName(s.supplier_name);
    if (name.empty()) name = workflowCustomerStoreName(s.supplier_name, s.domain, s.store_url);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// Works in a fixed order: delivery names, rows, handoff, JSON, Markdown, workbook, receipt, and
// last the state. Each step returns on failure, so the state assignments at the end are reached
// only when all the files exist.
std::expected<void, errors::Error> writeCompetitorWorkflowLevelSummary(const ctx::Context& context,
                                                                       const std::string& runDir,
                                                                       ca::WorkflowState* state,
                                                                       const ca::WorkflowPlan& plan) {
  if (state == nullptr) return std::unexpected(errors::New("nil workflow state"));
  const std::string level = ca::CompetitorWorkflowOutputLevel(plan);
  auto delivery = workflowLevelSummaryDelivery(context, *state, plan);
  if (!delivery) return std::unexpected(delivery.error());
  // The level is part of the name, as in workflow_summary_data_summary.json, so summaries of
  // different levels do not overwrite each other in the internal directory.
  const std::string jsonPath =
      pathutils::JoinPath(pathutils::JoinPath(runDir, ca::kWorkflowInternalDir), "workflow_summary_" + level + ".json");
  const std::string markdownPath = pathutils::JoinPath(runDir, delivery->File);
  // Artifacts change only once everything is written, so a failure leaves
  // the state as it came.
  std::map<std::string, std::string> artifacts = state->Artifacts;

  const std::vector<std::string> resolved = workflowResolvedStoreNames(context, *state);
  std::optional<ca::SupplierCandidateSelection> named =
      summarySelection(context, summaryArtifact(artifacts, "selected_suppliers"));
  // Created as an array so that a run without a selection writes [] and a coverage of 0, not null.
  json rows = json::array();
  if (named) {
    for (std::size_t i = 0; i < named->suppliers.size(); ++i) {
      // A reference on purpose: the name chosen here is written back into the selection that the
      // handoff, workbook and receipt receive.
      ca::SupplierCandidateSummaryRow& s = named->suppliers[i];
      std::string name = workflowCustomerStoreName(s.supplier_name, s.domain, s.store_url);
      if (i < resolved.size() && !strutil::Blank(resolved[i])) name = resolved[i];
      rows.push_back(json{{"store_name", name},
                          {"store_url", s.store_url},
                          {"domain", s.domain},
                          {"selection_reason", s.selection_reason},
                          {"source", s.source}});
      // The handoff, workbook and receipt carry the same customer-facing names.
      s.supplier_name = std::move(name);
    }
  }

  if (level == "store_list") {
    // Placed before the first write, so a store list without suppliers leaves no files behind. The
    // other levels go on with empty rows.
    if (!named || named->suppliers.empty()) {
      return std::unexpected(errors::New("store_list cannot publish an empty selection handoff"));
    }
    // A handoff that is already present is kept, and the receipt below then uses the recorded
    // paths. When one is written, both paths go into the local map so that the receipt finds them
    // there.
    if (!summaryPresent(artifacts, "selection_handoff")) {
      auto handoff = ca::WriteStoreSelectionHandoffContext(
          context, runDir, state->RunID, summaryArtifact(artifacts, "supplier_selection_receipt"), *named);
      if (!handoff) return std::unexpected(handoff.error());
      artifacts["selection_handoff"] = handoff->Handoff;
      artifacts["selection_handoff_receipt"] = handoff->Receipt;
    }
  }

  json facts = json::object();
  facts["selected_suppliers"] = rows;
  // Each compact helper returns an "unavailable" marker when its file can't be used, so a missing
  // input shows up in the JSON and does not stop the delivery.
  if (level == "data_summary" || level == "page_audit") {
    facts["supplier_metrics"] =
        workflowCompactSupplierMetrics(summaryArtifact(artifacts, "supplier_selection_results"));
    facts["shop_product_summary"] =
        workflowCompactShopProducts(summaryArtifact(artifacts, "shop_product_summary"));
  }
  if (level == "data_summary") {
    facts["customer_profile_summary"] =
        workflowCompactCustomerProfiles(summaryArtifact(artifacts, "customer_profile_summary"));
    // Without usable report facts the key is left out altogether, unlike the sections above, which
    // keep their key with a marker.
    if (auto reportFacts = workflowDataSummaryReportFacts(*state)) {
      // Dumping and parsing again turns the result of toJSON into the json type used for the rest
      // of this object.
      facts["report_facts"] = json::parse(ca::toJSON(*reportFacts).dump());
    }
  }
  if (level == "page_audit")
    facts["page_audit"] = workflowCompactPageFacts(summaryArtifact(artifacts, "report_facts"));

  std::int64_t count = plan.Parameters.Count;
  // A store list with its own selection count reports the selection target as its scope; in all
  // other cases the plan's count stands.
  if (level == "store_list" && plan.Parameters.SelectionCount > 0) count = ca::CompetitorWorkflowSelectionTarget(plan);
  // Starts as an object so that a plan without platform targets writes {} and not null.
  json targets = json::object();
  for (const auto& [platform, target] : plan.Parameters.PlatformTargets) targets[platform] = target;
  // scope.count is what the plan asked for, while coverage counts the rows found. With a count of
  // 10 and 7 frozen suppliers the file shows 10 and 7.
  const json summary = {
      {"schema_version", "competitor_workflow_level_summary/v1"},
      {"run_id", state->RunID},
      {"output_level", level},
      {"mode", plan.Mode},
      {"delivery_title", delivery->Title},
      {"delivery_file", delivery->File},
      {"scope", {{"category", plan.CategoryDescription}, {"count", count}, {"platform_targets", targets}}},
      {"coverage", {{"selected_suppliers", rows.size()}}},
      {"rows", rows},
      {"facts", facts},
      {"markdown_fragment", summaryIntroduction(level)},
      {"delivery", {{"terminal_stage", "delivered"}, {"artifact", jsonPath}}},
  };
  if (auto written = ca::writeJSONAtomicContext(context, jsonPath, summary); !written) return written;

  const std::string markdown = summaryMarkdown(delivery->Title, level, rows, named ? &*named : nullptr, *state);
  // Mode 0600 lets only the owning user read and write the summary.
  if (auto written = ca::writeFileAtomicContext(context, markdownPath, markdown, 0600); !written) return written;

  if (level == "store_list") {
    // Drops the ".md" added by summaryStem, so "X.md" gets the workbook "X.xlsx" beside it.
    const std::string workbookPath = markdownPath.substr(0, markdownPath.size() - 3) + ".xlsx";
    if (auto written = ca::WriteStoreListWorkbookContext(context, workbookPath, *named); !written) return written;
    // Runs after the Markdown and the workbook because it takes both paths. The handoff paths come
    // from the local map, since state->Artifacts does not yet hold a handoff written in this call.
    auto receipt = ca::WriteStoreListDeliveryReceiptContext(
        context, runDir, state->RunID, markdownPath, workbookPath, summaryArtifact(artifacts, "selection_handoff"),
        summaryArtifact(artifacts, "selection_handoff_receipt"), *named);
    if (!receipt) return std::unexpected(receipt.error());
    artifacts["store_list_xlsx"] = workbookPath;
    artifacts["store_list_delivery_receipt"] = *receipt;
  }

  artifacts["level_summary_facts"] = jsonPath;
  artifacts["level_summary"] = markdownPath;
  // No step after this point can return an error, so artifacts, title and file name change
  // together.
  state->Artifacts = std::move(artifacts);
  state->LevelSummaryTitle = delivery->Title;
  state->LevelSummaryFile = delivery->File;
  return {};
}

}  // namespace sellbox::app::competitor
