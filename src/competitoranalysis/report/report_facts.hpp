// The report facts of a competitor report: the customer-facing figures the
// program fixes so an authored report cannot invent them (every compared
// store with its identity, homepage, compact metrics, ranked products and
// representative product), the five computed fact tables, and their JSON
// form as report_facts.json holds it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/evidence/customer_profile.hpp"
#include "competitoranalysis/evidence/shop_product_summary.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/shared/fwd.hpp"
#include "competitoranalysis/shared/records.hpp"

namespace sellbox::competitoranalysis {

inline constexpr std::string_view kReportFactsSchema = "competitor_analysis_report_facts/v7";
// What a report shows for a value the run did not obtain, and for one the
// service answered as empty.
inline constexpr std::string_view kNotObtained = "本次未取得";
inline constexpr std::string_view kNoData = "暂无数据";
inline constexpr std::string_view kRepresentativeSelectionBasis = "统计期无分层查询范围内起草订单指数排名第 1";

struct ReportBusinessMetricCoverage {
  std::int64_t ObservedDays = 0;
  std::optional<std::vector<std::string>> MissingDates;  // null when the source had none
};

struct ReportBusinessMetrics {
  std::string Status;            // bound own store only
  Value WindowSummary;           // object, or null when absent
  Value DerivedMetrics;          // object, or null when absent
  ReportBusinessMetricCoverage Coverage;
};

struct ReportRepresentativeFacts {
  std::string ProductURL;
  std::string ProductName;
  std::string SelectionBasis;
  std::int64_t DraftOrderIndex = 0;
  std::string DetailStatus;
  std::vector<std::string> RequiredRows;
  Value CollectedFields = Value::object();
  std::vector<std::string> UnavailableFields;
};

// A table cell or row value: text, a 64-bit integer or a float.
using ReportCell = Value;
using ReportRow = std::vector<ReportCell>;

struct ReportTableFacts {
  std::vector<std::string> Headers;
  std::vector<ReportRow> Rows;
  std::vector<std::string> Notes;
  std::vector<std::string> RowKeys;
  std::string Markdown;  // in memory only; empty once read back from a file
};

struct ReportStoreFacts {
  std::string Role;
  std::string Domain;
  std::string ObjectKey;
  std::string IdentityMode;
  std::string SupplierName;
  std::string StoreURL;
  std::string SelectionReason;
  std::string MainProducts;
  std::string StoreStatus;
  std::string HomepageQuality;
  HomepageDeepDive Homepage;
  std::optional<ReportBusinessMetrics> BusinessMetrics;
  std::vector<ShopProductTopItem> TopProducts;
  std::optional<ReportRepresentativeFacts> RepresentativeItem;
};

struct ReportFacts {
  std::string SchemaVersion;
  std::vector<ReportStoreFacts> Stores;
  std::map<std::string, ReportTableFacts> Tables;
  std::vector<std::string> Warnings;
};

[[nodiscard]] nlohmann::ordered_json toJSON(const ReportFacts& facts);
[[nodiscard]] nlohmann::ordered_json toJSON(const ReportStoreFacts& store);
[[nodiscard]] nlohmann::ordered_json toJSON(const ReportTableFacts& table);
// The record of a decoded report_facts.json (members of the wrong type read
// as empty); tables come back without their Markdown.
[[nodiscard]] ReportFacts decodeReportFacts(const Value& value);
[[nodiscard]] HomepageDeepDive decodeHomepageDeepDive(const Value& value);
// The facts a collect result carries in its loosely typed slot.
[[nodiscard]] ReportFacts reportFactsOf(const AnalysisResult& result);
[[nodiscard]] AnyValue reportFactsValue(const ReportFacts& facts);

// The value's text, trimmed; the not-obtained placeholder when that is empty
// or the form of an absent value.
[[nodiscard]] std::string nonEmptyCustomerValueOf(const Value& value);
[[nodiscard]] std::string nonEmptyCustomerValue(std::string_view text);
// The trimmed items that are not blank joined by "、"; the not-obtained
// placeholder when none is left.
[[nodiscard]] std::string competitorWorkflowListOrMissing(const std::vector<std::string>& items);
// The default text form, trimmed; "" for an absent value.
[[nodiscard]] std::string fmtSprint(const Value& value);

// Building the facts.
[[nodiscard]] ReportFacts BuildReportFacts(const Value& buyer_behavior_summary, const Value& customer_profile_summary,
                                           const AnalysisResult& result);
[[nodiscard]] ShopProductSummary decodeReportFactsSummary(const Value& value);
[[nodiscard]] ShopProductSummary decodeShopProductSummary(const Value& value);
[[nodiscard]] std::optional<ReportBusinessMetrics> compactReportBusinessMetrics(const Value& value);
[[nodiscard]] Value selectReportMetricFields(const Value& value, const std::vector<std::string>& keys);
[[nodiscard]] ReportRepresentativeFacts buildRepresentativeFacts(const ShopProductTopItem& item,
                                                                 const std::map<std::string, const Product*>& products);
[[nodiscard]] std::vector<std::string> reportProductIdentityKeys(const std::vector<std::string>& urls);
[[nodiscard]] std::string canonicalReportProductURL(std::string_view url);
[[nodiscard]] bool reportFactValueEmpty(const Value& value);

// The fact tables.
using ShopProductStoreIndex = std::map<std::string, ShopProductStoreSummary>;
using CustomerProfileStoreIndex = std::map<std::string, CustomerProfileStoreSummary>;
[[nodiscard]] std::map<std::string, ReportTableFacts> buildReportTables(const std::vector<ReportStoreFacts>& stores,
                                                                        const ShopProductStoreIndex& behavior,
                                                                        const CustomerProfileStoreIndex& profiles);
// The ids and headers of the five tables, in build order.
[[nodiscard]] const std::vector<std::string>& reportTableIDs();
[[nodiscard]] const std::vector<std::string>& reportTableHeaders(std::string_view id);
[[nodiscard]] std::string markdownReportTable(const std::vector<std::string>& headers,
                                              const std::vector<ReportRow>& rows);
[[nodiscard]] std::string markdownReportCell(std::string_view text);
[[nodiscard]] std::vector<std::string> markdownReportCells(const std::vector<std::string>& texts);
[[nodiscard]] std::string canonicalReportTableMarkdown(std::string_view id, const ReportTableFacts& table);
[[nodiscard]] std::vector<std::string> canonicalReportTableNoteLines(const std::vector<std::string>& notes);
[[nodiscard]] std::string reportTableRowKey(std::string_view role, std::string_view domain,
                                            const std::vector<std::string>& object_keys);
[[nodiscard]] std::string reportStoreLabel(const ReportStoreFacts& store);
[[nodiscard]] std::string reportMetricValue(const Value& value, int decimals);
[[nodiscard]] std::string reportMetricPair(const Value& a, const Value& b);
[[nodiscard]] std::string reportTrendText(const Value& trend);
[[nodiscard]] std::string reportCustomerProfileCell(std::string_view dimension,
                                                    const CustomerProfileDimensionSummary& summary);
[[nodiscard]] std::string reportDistributionPart(std::string_view label, std::int64_t count, std::int64_t total);

}  // namespace sellbox::competitoranalysis
