// The saved report result proved against the frozen plan: its grouped rows
// unpacked into records per section, the availability manifest checked and
// reconciled with what the rows show, and the report evidence (one plain
// statement per record, and the limitations the final report must state).
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/businessdata/report/report_values.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

#include "storeengine/fwd.hpp"
namespace sellbox::app::businessdata {

inline constexpr std::string_view businessDataReportEvidenceSchema = "business-data-report-evidence/v1";

// The sections after validation and reconciliation, and the plan's primary
// window of store_period_summary.
struct DecodedReport {
  ReportSections Sections;
  std::string PeriodStart;
  std::string PeriodEndExclusive;
  std::string Purpose;
};

struct ReportEvidenceItem {
  std::string ID;
  std::string Section;  // evidence category
  std::string Label;
  std::string Statement;
  bool operator==(const ReportEvidenceItem&) const = default;
};

struct ReportEvidence {
  std::string Schema{businessDataReportEvidenceSchema};
  std::string EvidenceID;
  std::string ResultHash;
  std::string Question;
  std::string ReportKind;
  std::string PeriodStart;
  std::string PeriodEndExclusive;
  std::vector<std::string> AvailableSections;
  std::vector<ReportEvidenceItem> Items;
  std::vector<std::string> Limitations;  // JSON key left out when empty
};

[[nodiscard]] std::expected<DecodedReport, errors::Error> decodeBusinessDataReportSections(
    const storeengine::LocalStoreAnalyticsDataPlan& plan, const ReportQueryResult& result);

[[nodiscard]] std::expected<std::set<std::string>, errors::Error> validateBusinessDataReportAvailability(
    const ReportSections& sections, const std::vector<std::string>& snapshotIDs,
    const storeengine::LocalStoreAnalyticsDataPlan& plan);

[[nodiscard]] std::expected<void, errors::Error> reconcileBusinessDataReportSemanticCoverage(
    ReportSections& sections, const std::set<std::string>& ready,
    const storeengine::LocalStoreAnalyticsDataPlan& plan);

void reconcileBusinessDataReportWindowRows(ReportSections& sections, const std::set<std::string>& ready,
                                           const storeengine::LocalStoreAnalyticsDataPlan& plan);

[[nodiscard]] bool degradeBusinessDataReportAvailability(ReportSections& sections,
                                                         std::string_view dataset, std::string_view reason,
                                                         bool makeUnavailable);

[[nodiscard]] std::string reportAvailabilityState(const ReportSections& sections,
                                                              std::string_view dataset);

[[nodiscard]] ReportEvidence buildBusinessDataReportEvidence(
    const ReportSections& sections, std::string_view periodStart, std::string_view periodEndExclusive,
    const storeengine::LocalStoreAnalyticsDataPlan& plan, const ReportQueryResult& result);

[[nodiscard]] std::string evidenceStatement(const jsonstrict::Value& record);

// The plan's report kind trimmed, "analysis" when blank.
[[nodiscard]] std::string reportKindOf(const storeengine::LocalStoreAnalyticsDataPlan& plan);

// JSON forms, keys in document order.
[[nodiscard]] jsonstrict::Value reportEvidenceJSON(const ReportEvidence& evidence);
[[nodiscard]] jsonstrict::Value reportSectionsJSON(const ReportSections& sections);

}  // namespace sellbox::app::businessdata
