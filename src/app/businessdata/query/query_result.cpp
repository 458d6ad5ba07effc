#include "app/businessdata/query/query_result.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "app/businessdata/files.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/query_profiles.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::businessdata {

namespace {

// The keys that carry semantic coverage beside the facts of a period
// aggregate; the projected result holds neither them nor their rows.
constexpr std::array<std::string_view, 3> kBdqrCoverageKeys = {"record_type", "source_state", "returned_rows"};

constexpr std::array<std::string_view, 6> kBdqrMorningKPIs = {"exposures",    "clicks",         "click_through_rate",
                                                              "inquiries",    "business_leads", "orders"};

errors::Error bdqrFail(std::string message, std::string subreason) {
  return invalidBusinessDataParameter(std::move(message), std::move(subreason));
}

errors::Error bdqrColumnsFail(std::string message) {
  return bdqrFail(std::move(message), "query_result_columns_invalid");
}

bool bdqrIsCoverageKey(std::string_view key) {
  for (std::string_view k : kBdqrCoverageKeys) {
    if (k == key) return true;
  }
  return false;
}

std::expected<void, errors::Error> bdqrCheckColumns(const ReportQueryResult& page) {
  if (page.RowCount == 0) {
    if (!page.Columns.empty()) {
      return std::unexpected(bdqrColumnsFail("empty focused query must use the PC empty-column contract"));
    }
    return {};
  }
  if (page.Columns.empty()) return std::unexpected(bdqrColumnsFail("focused query columns are empty or duplicated"));
  std::set<std::string> seen;
  for (const auto& column : page.Columns) {
    std::string name = strutil::Trim(column);
    if (name.empty() || !seen.insert(std::move(name)).second) {
      return std::unexpected(bdqrColumnsFail("focused query columns are empty or duplicated"));
    }
  }
  for (const auto& row : page.Rows) {
    const std::size_t keys = row.is_object() ? row.size() : 0;
    if (keys != page.Columns.size()) {
      return std::unexpected(bdqrColumnsFail("focused query row does not match the declared columns"));
    }
    for (const auto& column : page.Columns) {
      if (!row.contains(column)) {
        return std::unexpected(bdqrColumnsFail("focused query row is missing a declared column"));
      }
    }
  }
  return {};
}

bool bdqrNumberIs(const jsonstrict::Value& row, std::string_view key, double want) {
  const auto got = reportNumber(&row, key);
  return got.has_value() && *got == want;
}

std::expected<ReportQueryResult, errors::Error> bdqrProjectPeriodAggregate(
    const std::vector<QueryWindow>& windows, const ReportQueryResult& result) {
  std::set<std::string> labels;
  for (const auto& window : windows) labels.insert(window.Label);

  std::vector<jsonstrict::Value> facts;
  std::map<std::string, const jsonstrict::Value*> coverage;
  for (const auto& row : result.Rows) {
    const std::string label = reportText(&row, "period_label");
    if (!labels.contains(label)) {
      return std::unexpected(
          bdqrFail("period aggregate row belongs to an unexpected window", "query_semantic_coverage_invalid"));
    }
    const std::string recordType = reportText(&row, "record_type");
    if (recordType == "fact") {
      jsonstrict::Value copy = row;
      if (copy.is_object()) {
        for (std::string_view key : kBdqrCoverageKeys) copy.erase(std::string(key));
      }
      facts.push_back(std::move(copy));
    } else if (recordType == "coverage") {
      if (!coverage.emplace(label, &row).second) {
        return std::unexpected(
            bdqrFail("period aggregate has duplicate semantic coverage rows", "query_semantic_coverage_invalid"));
      }
    } else {
      return std::unexpected(
          bdqrFail("period aggregate row has an unknown record_type", "query_semantic_coverage_invalid"));
    }
  }

  for (const auto& window : windows) {
    const auto found = coverage.find(window.Label);
    if (found == coverage.end()) {
      return std::unexpected(bdqrFail("physical LocalData coverage is ready but the exact aggregate window is absent",
                                      "query_semantic_coverage_missing"));
    }
    const jsonstrict::Value* row = found->second;
    const auto returned = reportNumber(row, "returned_rows");
    const std::string state = reportText(row, "source_state");
    const bool consistent = returned.has_value() && *returned >= 0 &&
                            ((state == "ready" && *returned != 0) || (state == "ready_empty" && *returned == 0));
    if (!consistent) {
      return std::unexpected(
          bdqrFail("period aggregate semantic coverage row is inconsistent", "query_semantic_coverage_invalid"));
    }
  }

  ReportQueryResult out;
  out.Namespace = result.Namespace;
  for (const auto& column : result.Columns) {
    if (!bdqrIsCoverageKey(column)) out.Columns.push_back(column);
  }
  out.RowCount = static_cast<std::int64_t>(facts.size());
  out.Rows = std::move(facts);
  out.Truncated = false;
  out.Evidence = result.Evidence;
  return out;
}

}  // namespace

std::expected<void, errors::Error> validateBusinessDataFocusedQueryResultPage(
    const QueryProfile& profile, const storeengine::LocalStoreAnalyticsDataPlan& plan,
    const ReportQueryResult& page) {
  if (page.Namespace != namespaceOfPlan(plan)) {
    return std::unexpected(bdqrFail("focused query namespace is not bound to the frozen plan",
                                    "query_result_namespace_mismatch"));
  }
  if (page.RowCount < 0 || static_cast<std::size_t>(page.RowCount) != page.Rows.size()) {
    return std::unexpected(
        bdqrFail("focused query rowCount does not match rows", "query_result_row_count_mismatch"));
  }
  if (strutil::Trim(page.Evidence.ID).empty() || strutil::Trim(page.Evidence.ResultHash).empty()) {
    return std::unexpected(bdqrFail("focused query result is missing evidence", "query_result_evidence_missing"));
  }
  std::set<std::string> snapshots;
  for (const auto& id : page.Evidence.SnapshotIDs) {
    std::string trimmed = strutil::Trim(id);
    if (!trimmed.empty()) snapshots.insert(std::move(trimmed));
  }
  if (snapshots.size() != profile.Datasets.size()) {
    return std::unexpected(bdqrFail("focused query evidence does not cover exactly the profile datasets",
                                    "query_result_evidence_mismatch"));
  }
  return bdqrCheckColumns(page);
}

std::expected<ReportQueryResult, errors::Error> projectBusinessDataSemanticCoverage(
    std::string_view profileID, const std::vector<QueryWindow>& windows,
    const ReportQueryResult& result) {
  if (profileID == "morning_brief") return projectBusinessDataMorningBriefCoverage(windows, result);
  if (profileID == "store_period_summary") return bdqrProjectPeriodAggregate(windows, result);
  return result;
}

std::expected<ReportQueryResult, errors::Error> projectBusinessDataMorningBriefCoverage(
    const std::vector<QueryWindow>& windows, const ReportQueryResult& result) {
  if (windows.size() != 2) {
    return std::unexpected(bdqrFail("morning brief windows are incomplete", "query_semantic_coverage_invalid"));
  }
  std::set<std::string> seen;
  for (const auto& row : result.Rows) {
    if (reportText(&row, "section") != "kpi") continue;
    const std::string metric = reportText(&row, "metric_key");
    bool known = false;
    for (std::string_view kpi : kBdqrMorningKPIs) known = known || kpi == metric;
    if (!known || !seen.insert(metric).second) {
      return std::unexpected(
          bdqrFail("morning brief KPI rows are missing or duplicated", "query_semantic_coverage_invalid"));
    }
    if (!bdqrNumberIs(row, "current_observed_days", 1) || !bdqrNumberIs(row, "comparison_observed_days", 7)) {
      return std::unexpected(
          bdqrFail("morning brief daily source does not contain exactly one current day and seven comparison days",
                   "query_semantic_coverage_missing"));
    }
  }
  if (seen.size() != kBdqrMorningKPIs.size()) {
    return std::unexpected(bdqrFail("morning brief KPI rows are incomplete", "query_semantic_coverage_missing"));
  }
  return result;
}

}  // namespace sellbox::app::businessdata
