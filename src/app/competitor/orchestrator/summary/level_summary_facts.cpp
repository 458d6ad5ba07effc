// The compact facts and Markdown fact sections of a level summary.
#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <map>
#include <utility>

#include "app/competitor/orchestrator/next_action.hpp"
#include "app/competitor/orchestrator/summary/level_summary.hpp"
#include "app/competitor/orchestrator/workflow_payload.hpp"
#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/evidence/customer_profile.hpp"
#include "competitoranalysis/evidence/shop_product_summary.hpp"
#include "competitoranalysis/evidence/suppliers.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "jsonstrict/lenient.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using json = nlohmann::json;

// The marker is an object, while the compact helpers return an array on success. A reader can
// therefore tell "no data could be read" from an empty list.
json factsUnavailable() { return json{{"status", "unavailable"}}; }

// A metric value as the customer reads it: text as it is, numbers in their
// shortest form.
std::string factsValueText(const json& v) {
  // Returned without the quotes that dump() would put around a string. Other kinds, such as
  // booleans, fall through to dump() at the end.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  return v.dump();
}

// Joins reading and decoding, so a missing file, one over the size limit and one of the wrong type
// look the same to the callers.
std::optional<ca::SupplierPreparationResult> factsPrepared(const std::string& path) {
  auto doc = workflowReadSummaryJSON(path);
  if (!doc) return std::nullopt;
  auto decoded = ca::decodeSupplierPreparationResult(*doc);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Uses the stored Markdown when there is some. Otherwise the table is rendered anew, and the id is
// passed on for top_products alone; other tables are rendered with an empty id.
std::string factsTableMarkdown(const std::string& id, const ca::ReportTableFacts& table) {
  if (!strutil::Blank(table.Markdown)) return table.Markdown;
  // Tables read back from a file carry no Markdown: render them again.
  return ca::canonicalReportTableMarkdown(id == "top_products" ? id : "", table);
}

// "\n\n## title\n\n" and the non-blank tables among `ids`, or nothing.
std::string factsTableGroup(const ca::ReportFacts& facts, const std::string& title,
                            const std::vector<std::string>& ids) {
  // Tables come out in the order of ids, not in the order of the map. Missing and blank ones are
  // skipped, and the heading is written only if at least one text is left.
  std::vector<std::string> texts;
  for (const std::string& id : ids) {
    auto it = facts.Tables.find(id);
    if (it == facts.Tables.end()) continue;
    std::string text = factsTableMarkdown(id, it->second);
    if (!strutil::Blank(text)) texts.push_back(std::move(text));
  }
  if (texts.empty()) return "";
  return "\n\n## " + title + "\n\n" + strutil::Join(texts, "\n\n");
}

// A group without tables adds nothing, not even its heading, so the result is "" when no group has
// content.
std::string factsAppendTableGroups(const ca::ReportFacts& facts,
                                   const std::vector<std::pair<std::string, std::vector<std::string>>>& groups) {
  std::string out;
  for (const auto& [title, ids] : groups) out += factsTableGroup(facts, title, ids);
  return out;
}

}  // namespace

// Every compact helper and the data summary facts read through here, so the size limit and the
// demand for a JSON object at the top hold for all of them.
std::optional<json> workflowReadSummaryJSON(const std::string& path) {
  const std::string trimmed = strutil::Trim(path);
  if (trimmed.empty()) return std::nullopt;
  struct stat st {};
  // The fields of st are looked at only after stat has succeeded. Directories and pipes are
  // refused before any read, and the limit is inclusive: 524288 bytes pass, 524289 do not.
  if (::stat(trimmed.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kWorkflowSummaryMaxBytes) {
    return std::nullopt;
  }
  auto bytes = ca::readFileContext(ctx::Context::Background(), trimmed);
  // Checked again: the file may have grown since the size test.
  if (!bytes || bytes->size() > kWorkflowSummaryMaxBytes) return std::nullopt;
  json doc = jsonstrict::DecodeOrDiscarded<json>(*bytes);
  // An array or a bare value is valid JSON but is refused too, so callers can look up keys without
  // checking the type again.
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// Keeps a value inside one table cell, since a bare "|" would start a new column and a line break
// would end the row. "a|b", a newline and "c" become "a\|b c"; a "\r\n" pair becomes two spaces.
std::string workflowMarkdownCell(std::string_view text) {
  const std::string trimmed = strutil::Trim(text);
  // Text made of blanks counts as empty as well, because the test comes after trimming.
  if (trimmed.empty()) return std::string(ca::kNotObtained);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Walks metrics, window_summary and sum, and gives the placeholder as soon as one of them is
// absent or not an object. With ab_cnt_index 12 and uv_detail_index 30 in sum the result is "DUV
// 指数=30；询盘指数=12": the order comes from kMetrics, not from the input.
std::string workflowBusinessMetricSummary(const json& metrics) {
  static const std::vector<std::pair<const char*, const char*>> kMetrics = {
      {"uv_detail_index", "DUV 指数"},
      {"ab_cnt_index", "询盘指数"},
      {"prepay_ord_cnt_index", "订单指数"},
      {"rec_ord_amt_index", "GMV 指数"},
  };
  const std::string missing(ca::kNotObtained);
  if (!metrics.is_object()) return missing;
  auto window = metrics.find("window_summary");
  if (window == metrics.end() || !window->is_object()) return missing;
  auto sum = window->find("sum");
  if (sum == window->end() || !sum->is_object()) return missing;
  std::vector<std::string> parts;
  for (const auto& [key, label] : kMetrics) {
    if (auto it = sum->find(key); it != sum->end()) parts.push_back(std::string(label) + "=" + factsValueText(*it));
  }
  if (parts.empty()) return missing;
  // The joined text goes through the cell helper because a metric may be a string and could
  // contain a "|" or a line break.
  return workflowMarkdownCell(strutil::Join(parts, "；"));
}

// A readable file without suppliers gives [], while a file that can't be used gives the marker
// object.
json workflowCompactSupplierMetrics(const std::string& path) {
  auto prepared = factsPrepared(path);
  if (!prepared) return factsUnavailable();
  json out = json::array();
  for (const auto& s : prepared->suppliers) {
    out.push_back(json{{"store_name", workflowCustomerStoreName(s.supplier_name, s.domain, s.store_url)},
                       {"domain", s.domain},
                       {"main_products", s.main_products},
                       {"metrics", workflowBusinessMetricSummary(s.data_compass_metrics)}});
  }
  return out;
}

// The decoder returns a plain value and reports no failure, so a failed read is the one case that
// yields the marker.
json workflowCompactShopProducts(const std::string& path) {
  auto doc = workflowReadSummaryJSON(path);
  if (!doc) return factsUnavailable();
  const ca::ShopProductSummary summary = ca::decodeShopProductSummary(*doc);
  json out = json::array();
  for (const auto& s : summary.stores) {
    json categories = json::array();
    for (const auto& c : s.top_categories) categories.push_back(c.category_name);
    json buckets = json::array();
    for (const auto& b : s.moq_buckets) buckets.push_back(json{{"bucket", b.bucket}, {"count", b.count}});
    // A record count that is not known is written as null with its key kept, so it can't be
    // mistaken for a count of 0.
    out.push_back(
        json{{"domain", s.domain},
             {"sample_size", s.sample_size},
             {"unfiltered_record_count", s.unfiltered_record_count ? json(*s.unfiltered_record_count) : json()},
             {"top_categories", std::move(categories)},
             {"price_status", s.price_analysis.status},
             {"price_note", s.price_analysis.customer_note},
             {"moq_buckets", std::move(buckets)}});
  }
  return out;
}

// Here decoding can fail as well, and it gives the same marker as an unreadable file.
json workflowCompactCustomerProfiles(const std::string& path) {
  auto doc = workflowReadSummaryJSON(path);
  if (!doc) return factsUnavailable();
  auto summary = ca::DecodeCustomerProfileSummary(*doc);
  if (!summary) return factsUnavailable();
  json out = json::array();
  for (const auto& s : summary->stores) {
    json dimensions = json::object();
    // Keeps just the status of each dimension under its name; the profile data itself is left out
    // of the compact form.
    for (const auto& [name, d] : s.dimensions) dimensions[name] = d.status;
    out.push_back(json{{"domain", s.domain}, {"dimensions", std::move(dimensions)}});
  }
  return out;
}

json workflowCompactPageFacts(const std::string& path) {
  auto doc = workflowReadSummaryJSON(path);
  if (!doc) return factsUnavailable();
  const ca::ReportFacts facts = ca::decodeReportFacts(*doc);
  json out = json::array();
  for (const auto& s : facts.Stores) {
    json row = {{"store_name", workflowCustomerStoreName(s.SupplierName, s.Domain, s.StoreURL)},
                {"store_url", s.StoreURL},
                {"domain", s.Domain},
                {"store_status", s.StoreStatus},
                {"homepage_quality", s.HomepageQuality},
                {"floor_count", s.Homepage.FloorCount},
                {"detected_modules", s.Homepage.DetectedModules},
                {"trust_layers", s.Homepage.TrustLayers}};
    // The representative_listing key is missing when the store has no such item, so a reader has
    // to test for it first.
    if (s.RepresentativeItem) {
      row["representative_listing"] = json{{"product_name", s.RepresentativeItem->ProductName},
                                           {"product_url", s.RepresentativeItem->ProductURL},
                                           {"detail_status", s.RepresentativeItem->DetailStatus},
                                           {"unavailable_fields", s.RepresentativeItem->UnavailableFields}};
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Rebuilds an analysis result in memory from the prepared suppliers and lets BuildReportFacts add
// the shop and profile data. Both the JSON summary and the Markdown call this, so their figures
// rest on the same three artifacts.
std::optional<ca::ReportFacts> workflowDataSummaryReportFacts(const ca::WorkflowState& state) {
  auto prepared = factsPrepared(workflowArtifact(state, "supplier_selection_results"));
  auto shop = workflowReadSummaryJSON(workflowArtifact(state, "shop_product_summary"));
  auto profiles = workflowReadSummaryJSON(workflowArtifact(state, "customer_profile_summary"));
  // The decoded profile is dropped: the call just proves that the file is of its type, and
  // BuildReportFacts is given the raw JSON further down.
  if (!prepared || !shop || !profiles || !ca::DecodeCustomerProfileSummary(*profiles)) return std::nullopt;
  ca::AnalysisResult result;
  int rank = 0;
  for (const auto& s : prepared->suppliers) {
    ++rank;  // a supplier without a URL still uses up its number
    const std::string url = strutil::Trim(s.store_url);
    // For URLs "a", "" and "c" the stores kept have ranks 1 and 3, so a rank still points to the
    // supplier's place in the prepared list.
    if (url.empty()) continue;
    ca::StoreBenchmark store;
    store.Candidate.SupplierName = s.supplier_name;
    store.Candidate.StoreURL = url;
    store.Candidate.CompanyID = s.company_id;
    store.Candidate.MainProducts = strutil::Join(s.main_products, ", ");
    store.Candidate.Source = s.source;
    store.Candidate.Rank = rank;
    store.Candidate.SelectionReason = s.selection_reason;
    // Null metrics leave the pointer unset, so a supplier without metrics is not given a pointer
    // to a JSON null.
    if (!s.data_compass_metrics.is_null()) {
      store.Candidate.DataCompassMetrics = std::make_shared<const json>(s.data_compass_metrics);
    }
    // The trimmed URL is repeated in Candidate, Profile and Status, so the three parts of one
    // store agree on it exactly.
    store.Profile.StoreURL = url;
    store.Profile.SupplierName = s.supplier_name;
    store.Status.StoreURL = url;
    store.Status.Status = "data_summary";
    result.Stores.push_back(std::move(store));
  }
  // Covers an empty supplier list as well as one in which every URL is blank.
  if (result.Stores.empty()) return std::nullopt;
  return ca::BuildReportFacts(*shop, *profiles, result);
}

// Returns text and no error: when the facts can't be read, the section says so in a sentence and
// the delivery goes on.
std::string workflowLevelMarkdownFacts(std::string_view level, const ca::WorkflowState& state) {
  if (level == "page_audit") {
    auto facts = ca::loadCompetitorWorkflowReportFacts(
        ctx::Context::Background(), strutil::Trim(workflowArtifact(state, "report_facts")));
    // Facts that load but contain no stores are treated like facts that could not be read, so no
    // headings are left without content.
    if (!facts || facts->Stores.empty()) return "\n\n## 页面审计事实\n\n本次未能读取已验证的首页与 Listing 事实。";
    std::string out = "\n\n## 标杆对象与入选依据\n\n" + ca::competitorWorkflowStoreSelectionFacts(*facts);
    // The groups are printed in the order listed here, between the selection facts and the
    // homepage section, and a group whose tables are missing drops out whole.
    out += factsAppendTableGroups(*facts, {{"关键经营指标", {"key_metrics_raw", "key_metrics_derived"}},
                                           {"商品丰富度对标", {"product_richness"}},
                                           {"高订单指数 Top5 商品", {"top_products"}}});
    out += "\n\n## 店铺首页装修深拆\n\n" + ca::competitorWorkflowHomepageFacts(*facts);
    out += "\n\n## 商品组合与 Listing 深拆\n\n" + ca::competitorWorkflowListingFacts(*facts);
    return out;
  }
  if (level == "data_summary") {
    auto facts = workflowDataSummaryReportFacts(state);
    if (!facts) return "\n\n## 数据摘要\n\n本次未能读取已验证的数据摘要事实。";
    // Every section here comes from a table group, so facts whose tables are all blank add no text
    // at all, not even the notice above.
    return factsAppendTableGroups(*facts, {{"关键经营指标", {"key_metrics_raw", "key_metrics_derived"}},
                                           {"买家画像对标", {"customer_profile"}},
                                           {"商品丰富度对标", {"product_richness"}},
                                           {"高订单指数 Top5 商品", {"top_products"}}});
  }
  return "";
}

}  // namespace sellbox::app::competitor
