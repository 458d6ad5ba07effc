// Turns a business-data report's query result into sections of records and the evidence the report cites:
// numbered items with a statement each, categories and limitations. Only a complete, evidence-bound result is
// decoded; its availability records must match the plan and snapshots, and a dataset with inconsistent coverage
// or missing window rows is degraded to partial or unavailable, its reason becoming a limitation.
#include "app/businessdata/report/report_evidence.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "app/businessdata/files.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/query_compiler.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/plans/requirement.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::businessdata {

namespace {

using BdreJSON = jsonstrict::Value;
using BdrePlan = storeengine::LocalStoreAnalyticsDataPlan;

// This section holds one state record per planned dataset. The coverage and window checks write
// their findings into it, and the evidence builder reads them back as limitations but makes no
// items from it.
constexpr std::string_view bdreAvailability = "availability";
// Counted in bytes, not characters: Chinese text at three bytes a character reaches the limit
// after 400 characters. The ellipsis added after a cut comes on top of it.
constexpr std::size_t bdreStatementMaxBytes = 1200;
constexpr std::string_view bdreAdLimitation =
    "新版 LocalData 报告未采集广告效果或广告地域数据；不得基于其他数据生成 P4P、速推宝或广告投放结论和行动建议";

// Period labels of the report rows by window purpose.
constexpr std::pair<std::string_view, std::string_view> bdreWindowLabels[] = {{"primary", "current"},
                                                                              {"comparison", "comparison"}};

// The field of a row or record as text, untrimmed; "" when absent or null.
std::string bdreRawText(const BdreJSON& object, std::string_view key) {
  const BdreJSON* v = jsonstrict::Member(object, key);
  if (v == nullptr || v->is_null()) return {};
  return valueText(*v);
}

// Integral doubles become integers, so a record's JSON shows 1000000 where
// the host wrote 1000000.0; every other value stays as decoded.
void bdreNormaliseNumbers(BdreJSON& value) {
  if (value.is_number_float()) {
    const double x = value.get<double>();
    constexpr double exact = 9007199254740992.0;  // 2^53
    // The bound is checked before the cast, because converting a double outside the int64 range is
    // undefined. Within it each whole number has an exact double, so 1000000.0 becomes 1000000,
    // while 2.5 and 1e300 stay doubles.
    if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) <= exact) value = static_cast<std::int64_t>(x);
    return;
  }
  // Objects iterate over their member values here, so numbers at any depth are reached and changed
  // in place.
  if (value.is_array() || value.is_object()) {
    for (auto& child : value) bdreNormaliseNumbers(child);
  }
}

// Looks a planned dataset up by catalog ID, or gives null when the plan lacks it. The pointer
// refers into the plan, so it must not outlive it.
const storeengine::LocalStoreAnalyticsPlannedDataset* bdrePlanned(const BdrePlan& plan, std::string_view id) {
  for (const auto& planned : plan.Datasets) {
    if (planned.Catalog.ID == id) return &planned;
  }
  return nullptr;
}

// False both for a dataset outside the plan and for a planned one without a window of that
// purpose, so callers need no separate check for planning.
bool bdreHasWindow(const BdrePlan& plan, std::string_view dataset, std::string_view purpose) {
  const auto* planned = bdrePlanned(plan, dataset);
  if (planned == nullptr) return false;
  return std::any_of(planned->Windows.begin(), planned->Windows.end(),
                     [&](const auto& window) { return window.Purpose == purpose; });
}

// Maps the dataset's planned windows to the labels its rows should carry, in window order. Windows
// of other purposes are passed over, and an unplanned dataset gives an empty list.
std::vector<std::string> bdreWindowPeriodLabels(const BdrePlan& plan, std::string_view dataset) {
  std::vector<std::string> labels;
  const auto* planned = bdrePlanned(plan, dataset);
  if (planned == nullptr) return labels;
  for (const auto& window : planned->Windows) {
    for (const auto& [purpose, label] : bdreWindowLabels) {
      if (window.Purpose != purpose) continue;
      // Labels must stay distinct, since the coverage check compares their number with the size of
      // a set. Two primary windows and one comparison window give just current and comparison.
      if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.emplace_back(label);
    }
  }
  return labels;
}

// Maps a section name to the category of its evidence items. A name not in the table falls to
// data_quality.
std::string_view bdreCategory(std::string_view section) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"store_overview", "overview"},          {"store_period_summary", "overview"},
      {"traffic_channels", "traffic"},         {"traffic_channel", "traffic"},
      {"buyer_distribution", "traffic"},       {"product_performance", "products"},
      {"trade_orders", "leads"},               {"visitor_detail", "leads"},
      {"account_performance", "leads"},        {"communication_summary", "leads"},
      {"ad_performance", "ads"},
  };
  for (const auto& [name, category] : table) {
    if (name == section) return category;
  }
  return "data_quality";
}

// The row count and the source state must tell the same story: ready with 12 rows or ready_empty
// with 0 passes, while ready with 0 rows, a missing count or any other state fails.
bool bdreConsistentCoverage(const BdreJSON& coverage) {
  const auto rows = reportNumber(&coverage, "returned_rows");
  if (!rows || *rows < 0) return false;
  const std::string state = reportText(&coverage, "source_state");
  return (state == "ready" && *rows != 0) || (state == "ready_empty" && *rows == 0);
}

// Expects exactly one consistent coverage record for each label the plan calls for. Records of
// labels that fail are dropped, and the dataset is marked partial if some label passed or
// unavailable if none did.
std::expected<void, errors::Error> bdreReconcileCoverageOf(ReportSections& sections,
                                                           std::string_view dataset, const BdrePlan& plan) {
  const std::vector<std::string> labels = bdreWindowPeriodLabels(plan, dataset);
  // Without a primary or comparison window there is no label to check, so the section is left as
  // it is.
  if (labels.empty()) return {};
  const auto section = sections.find(std::string(dataset));

  // These pointers refer to records inside the section, so they are used up before the erase below
  // moves those records.
  std::map<std::string, const BdreJSON*> coverage;
  std::set<std::string> repeated;
  if (section != sections.end()) {
    for (const auto& record : section->second) {
      if (reportText(&record, "_record_type") != "coverage") continue;
      const std::string label = reportText(&record, "_period_label");
      // emplace keeps the first record of a label. A second one marks the label as repeated, which
      // fails it below even if both records are consistent, as nothing tells which one to believe.
      if (!coverage.emplace(label, &record).second) repeated.insert(label);
    }
  }
  std::set<std::string> consistent;
  for (const auto& label : labels) {
    const auto found = coverage.find(label);
    if (found != coverage.end() && !repeated.contains(label) && bdreConsistentCoverage(*found->second)) {
      consistent.insert(label);
    }
  }
  // Both sides hold distinct labels, so equal sizes mean that every expected label passed.
  if (consistent.size() == labels.size()) return {};

  if (section != sections.end()) {
    auto& records = section->second;
    // Drops all records of a failed label, its data rows as well as its coverage record. Records
    // with an empty or unexpected label go too, since such a label is never in the consistent set.
    std::erase_if(records, [&](const BdreJSON& record) {
      return !consistent.contains(reportText(&record, "_period_label"));
    });
    // An emptied section is removed so that its name does not appear among the available sections
    // of the evidence.
    if (records.empty()) sections.erase(section);
  }
  // With current consistent and comparison missing, the state stays ready and only a reason is
  // added. With neither consistent, the dataset becomes unavailable.
  const bool partial = !consistent.empty();
  if (!degradeBusinessDataReportAvailability(
          sections, dataset, partial ? "partial_exact_aggregate_window_missing" : "exact_aggregate_window_missing",
          !partial)) {
    return std::unexpected(invalidBusinessDataParameter(
        "report semantic coverage cannot be reconciled with availability", "report_availability_mismatch"));
  }
  return {};
}

// The first availability record of the dataset; null when there is none.
template <class Sections>
auto* bdreAvailabilityRecord(Sections& sections, std::string_view dataset) {
  // The type is spelled out so that all returns of the auto function agree: a const pointer for
  // const sections, a mutable one otherwise. decltype does not evaluate its operand, so empty
  // sections are not dereferenced.
  decltype(&sections.begin()->second.front()) none = nullptr;
  const auto found = sections.find(std::string(bdreAvailability));
  if (found == sections.end()) return none;
  for (auto& record : found->second) {
    if (reportText(&record, "dataset") == dataset) return &record;
  }
  return none;
}

// Starting from an array makes an empty list come out as [] and not null.
BdreJSON bdreStrings(const std::vector<std::string>& values) {
  BdreJSON out = BdreJSON::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}

}  // namespace

// Decodes in stages: check the result as a whole, turn rows into stamped records, then validate
// and reconcile them against the plan. Any error abandons the partly filled report, so a caller
// gets either a fully checked one or none.
std::expected<DecodedReport, errors::Error> decodeBusinessDataReportSections(
    const storeengine::LocalStoreAnalyticsDataPlan& plan, const ReportQueryResult& result) {
  static const std::vector<std::string> columns{"section", "period_label", "record_type", "payload_json"};
  // The columns must match in order as well as by name, and RowCount must equal the rows held, so
  // a result cut short on its way is turned away before any row is read.
  const bool complete = result.Namespace == namespaceOfPlan(plan) && result.Columns == columns &&
                        !result.Truncated && result.RowCount == static_cast<std::int64_t>(result.Rows.size()) &&
                        !strutil::TrimSpace(result.Evidence.ID).empty() &&
                        !strutil::TrimSpace(result.Evidence.ResultHash).empty();
  if (!complete) {
    return std::unexpected(invalidBusinessDataParameter("report query result must be complete and evidence-bound",
                                                        "report_query_result_incomplete"));
  }

  DecodedReport out;
  for (const auto& row : result.Rows) {
    const std::string section = reportText(&row, "section");
    const std::string payloadText = reportText(&row, "payload_json");
    if (section.empty() || payloadText.empty()) {
      return std::unexpected(
          invalidBusinessDataParameter("report row is missing section or payload_json", "report_query_row_invalid"));
    }
    // The payload is the JSON text of an object; an object saved in its
    // place is not what the host returned.
    const BdreJSON* payloadValue = jsonstrict::Member(row, "payload_json");
    // A payload that is not a string becomes a null value here, so the object check below rejects
    // it together with text that fails to decode.
    auto payload = payloadValue->is_string()
                       ? jsonstrict::Decode(payloadText, {.numbers = jsonstrict::NumberMode::Native})
                       : std::expected<BdreJSON, jsonstrict::DecodeError>(BdreJSON());
    if (!payload || !payload->is_object()) {
      return std::unexpected(
          invalidBusinessDataParameter("report payload_json is invalid", "report_query_row_invalid"));
    }
    // Runs before the payload is split, so each record taken from it already has its numbers
    // normalised.
    bdreNormaliseNumbers(*payload);
    const std::string periodLabel = bdreRawText(row, "period_label");
    const std::string recordType = bdreRawText(row, "record_type");
    // Copies the row's label and type into each record, replacing payload fields of the same
    // names. The later checks see only records, not rows, and tell windows and coverage apart by
    // these two fields.
    auto stamp = [&](BdreJSON record) {
      record["_period_label"] = periodLabel;
      record["_record_type"] = recordType;
      out.Sections[section].push_back(std::move(record));
    };
    // A payload with a records array yields one record per element, and its other fields are
    // dropped. So {"records":[a,b]} adds two records, an empty array adds none and does not create
    // the section, and a payload without the key is itself the record.
    if (const auto records = payload->find("records"); records != payload->end()) {
      if (!records->is_array()) {
        return std::unexpected(
            invalidBusinessDataParameter("report partition records must be an array", "report_query_row_invalid"));
      }
      for (auto& record : *records) {
        if (!record.is_object()) {
          return std::unexpected(
              invalidBusinessDataParameter("report partition record must be an object", "report_query_row_invalid"));
        }
        stamp(std::move(record));
      }
    } else {
      stamp(std::move(*payload));
    }
  }

  // Must come before the reconciling steps: it compares the ready count with the snapshots, and
  // those steps may turn a ready dataset unavailable.
  auto ready = validateBusinessDataReportAvailability(out.Sections, result.Evidence.SnapshotIDs, plan);
  if (!ready) return std::unexpected(ready.error());
  if (auto reconciled = reconcileBusinessDataReportSemanticCoverage(out.Sections, *ready, plan); !reconciled) {
    return std::unexpected(reconciled.error());
  }
  // Runs after the coverage step and sees its removals. If that step dropped only the current
  // records of store_period_summary, the dataset is still ready there but becomes unavailable
  // here.
  reconcileBusinessDataReportWindowRows(out.Sections, *ready, plan);

  // The report period is that of the primary window. A plan that gives no such window fails the
  // decode even though the sections are already built.
  auto window = planWindow({"store_period_summary"}, "primary", plan);
  if (!window) return std::unexpected(window.error());
  out.PeriodStart = window->Start;
  out.PeriodEndExclusive = window->EndExclusive;
  out.Purpose = window->Purpose;
  return out;
}

// Returns the datasets whose record says ready, after checking that each planned dataset has
// exactly one record and that the number of snapshots fits.
std::expected<std::set<std::string>, errors::Error> validateBusinessDataReportAvailability(
    const ReportSections& sections, const std::vector<std::string>& snapshotIDs,
    const storeengine::LocalStoreAnalyticsDataPlan& plan) {
  std::set<std::string> planned;
  for (const auto& dataset : plan.Datasets) planned.insert(dataset.Catalog.ID);

  std::set<std::string> seen;
  std::set<std::string> ready;
  std::size_t count = 0;
  if (const auto found = sections.find(std::string(bdreAvailability)); found != sections.end()) {
    for (const auto& record : found->second) {
      const std::string dataset = reportText(&record, "dataset");
      const std::string state = reportText(&record, "state");
      // Rejects a dataset outside the plan, a second record for the same one, and any state other
      // than the two known. The insert into seen doubles as the duplicate test.
      if (!planned.contains(dataset) || !seen.insert(dataset).second || (state != "ready" && state != "unavailable")) {
        return std::unexpected(
            invalidBusinessDataParameter("report availability manifest is invalid", "report_availability_invalid"));
      }
      if (state == "ready") ready.insert(dataset);
      ++count;
    }
  }
  // Snapshot IDs are trimmed and counted once each, so "a" and " a" are one and blanks do not
  // count.
  std::set<std::string> snapshots;
  for (const auto& id : snapshotIDs) {
    if (auto trimmed = strutil::TrimSpace(id); !trimmed.empty()) snapshots.emplace(trimmed);
  }
  // Records are unique and planned by now, so an equal count means none is missing. With three
  // datasets planned and two ready, there must be three records and two distinct snapshots. Only
  // the numbers are compared, not which snapshot belongs to which dataset.
  if (count != planned.size() || snapshots.size() != ready.size()) {
    return std::unexpected(invalidBusinessDataParameter(
        "report availability does not match the frozen plan or query evidence", "report_availability_mismatch"));
  }
  return ready;
}

std::expected<void, errors::Error> reconcileBusinessDataReportSemanticCoverage(
    ReportSections& sections, const std::set<std::string>& ready,
    const storeengine::LocalStoreAnalyticsDataPlan& plan) {
  // Only these two datasets have their coverage records checked. The first error ends the loop.
  for (std::string_view dataset : {"store_period_summary", "ad_performance"}) {
    if (!ready.contains(std::string(dataset))) continue;
    if (auto done = bdreReconcileCoverageOf(sections, dataset, plan); !done) return done;
  }
  return {};
}

void reconcileBusinessDataReportWindowRows(ReportSections& sections, const std::set<std::string>& ready,
                                           const storeengine::LocalStoreAnalyticsDataPlan& plan) {
  for (std::string_view dataset : {"store_overview", "store_period_summary", "traffic_channels"}) {
    if (!ready.contains(std::string(dataset))) continue;
    // The ready set dates from before the coverage step, so the state is read again. A dataset
    // made unavailable there is skipped and keeps its reason.
    if (reportAvailabilityState(sections, dataset) != "ready") continue;
    const bool primary = bdreHasWindow(plan, dataset, "primary");
    const bool comparison = bdreHasWindow(plan, dataset, "comparison");
    std::size_t current = 0;
    std::size_t previous = 0;
    const auto section = sections.find(std::string(dataset));
    if (section != sections.end()) {
      for (const auto& record : section->second) {
        const std::string label = reportText(&record, "_period_label");
        // Any record with the label counts, whatever its type, so a coverage record alone is
        // enough for its window.
        current += label == "current" ? 1 : 0;
        previous += label == "comparison" ? 1 : 0;
      }
    }
    // A missing primary window outweighs the comparison: the whole section goes, comparison rows
    // included, and the dataset becomes unavailable. If only comparison rows are missing, the
    // section stays and the dataset is marked partial.
    if (primary && current == 0) {
      if (section != sections.end()) sections.erase(section);
      (void)degradeBusinessDataReportAvailability(sections, dataset, "primary_window_rows_missing", true);
    } else if (comparison && previous == 0) {
      (void)degradeBusinessDataReportAvailability(sections, dataset, "comparison_window_rows_missing", false);
    }
  }
}

// Writes the reason over any earlier one, so the last step to degrade a dataset decides what the
// limitation says. Returns false, changing nothing, when the dataset has no availability record.
bool degradeBusinessDataReportAvailability(ReportSections& sections, std::string_view dataset,
                                           std::string_view reason, bool makeUnavailable) {
  BdreJSON* record = bdreAvailabilityRecord(sections, dataset);
  if (record == nullptr) return false;
  (*record)["reason"] = std::string(reason);
  // Otherwise the state stays ready, and a ready record with a reason is what the evidence reports
  // as partly available.
  if (makeUnavailable) (*record)["state"] = "unavailable";
  return true;
}

// An empty string means there is no record for the dataset, so comparing with ready treats it as
// not ready.
std::string reportAvailabilityState(const ReportSections& sections,
                                                std::string_view dataset) {
  const BdreJSON* record = bdreAvailabilityRecord(sections, dataset);
  return record == nullptr ? std::string() : reportText(record, "state");
}

// A kind that is empty or only whitespace falls back to analysis.
std::string reportKindOf(const storeengine::LocalStoreAnalyticsDataPlan& plan) {
  std::string kind(strutil::TrimSpace(plan.ReportKind));
  return kind.empty() ? std::string("analysis") : kind;
}

// Expects sections that have been through decoding, because it takes the states and reasons left
// there as they are. Limitations gather in order: the plan's own, those of ready datasets,
// degradation reasons, then the advertising notice.
ReportEvidence buildBusinessDataReportEvidence(const ReportSections& sections,
                                                           std::string_view periodStart,
                                                           std::string_view periodEndExclusive,
                                                           const storeengine::LocalStoreAnalyticsDataPlan& plan,
                                                           const ReportQueryResult& result) {
  ReportEvidence out;
  out.EvidenceID = result.Evidence.ID;
  out.ResultHash = result.Evidence.ResultHash;
  out.Question = plan.OriginalQuestion;
  out.ReportKind = reportKindOf(plan);
  out.PeriodStart = std::string(periodStart);
  out.PeriodEndExclusive = std::string(periodEndExclusive);
  for (const auto& [name, records] : sections) out.AvailableSections.push_back(name);

  std::vector<std::string> limitations = plan.AnalysisLimitations;
  for (const auto& planned : plan.Datasets) {
    // A partial dataset is still ready, so its catalog limitations are listed along with its
    // reason. An unavailable one contributes only the reason.
    if (reportAvailabilityState(sections, planned.Catalog.ID) != "ready") continue;
    limitations.insert(limitations.end(), planned.Catalog.Limitations.begin(), planned.Catalog.Limitations.end());
  }
  if (const auto found = sections.find(std::string(bdreAvailability)); found != sections.end()) {
    for (const auto& record : found->second) {
      const std::string reason = reportText(&record, "reason");
      if (reason.empty()) continue;
      const bool unavailable = reportText(&record, "state") == "unavailable";
      // For a store_overview that lost its comparison rows this gives "数据集 store_overview
      // 部分可用：comparison_window_rows_missing".
      limitations.push_back(fmt::format("数据集 {} {}：{}", reportText(&record, "dataset"),
                                        unavailable ? "不可用" : "部分可用", reason));
    }
  }
  // The notice is added only when neither advertising dataset is planned. One that is planned but
  // unavailable is covered by its reason above.
  if (bdrePlanned(plan, "ad_performance") == nullptr && bdrePlanned(plan, "ad_region_performance") == nullptr) {
    limitations.emplace_back(bdreAdLimitation);
  }
  // Several datasets may share a limitation, so repeats are removed once all sources are gathered.
  out.Limitations = storeengine::uniqueLocalStoreAnalyticsStrings(limitations);

  for (const auto& [name, records] : sections) {
    if (name == bdreAvailability) continue;
    const std::string category(bdreCategory(name));
    for (std::size_t i = 0; i < records.size(); ++i) {
      std::string statement = evidenceStatement(records[i]);
      if (statement.empty()) continue;
      std::string type = reportText(&records[i], "_record_type");
      // The number is the record's place in its section, counted from 1, not a running count of
      // items. If the second of three records has an empty statement, the IDs end in .1 and .3, so
      // each still leads back to its record.
      out.Items.push_back({fmt::format("{}.{}", name, i + 1), category,
                           fmt::format("{} / {}", name, type.empty() ? std::string("record") : type),
                           std::move(statement)});
    }
  }
  return out;
}

// Joins a record's fields into one line of key=value parts, with period and type first. A record
// without usable fields gives an empty string, which the caller skips.
std::string evidenceStatement(const jsonstrict::Value& record) {
  std::vector<std::string> parts;
  if (std::string label = reportText(&record, "_period_label"); !label.empty()) {
    parts.push_back("period_label=" + label);
  }
  if (std::string type = reportText(&record, "_record_type"); !type.empty()) {
    parts.push_back("record_type=" + type);
  }
  // Sorted keys make equal records give equal statements, whatever order their fields arrived in.
  for (const auto& key : jsonstrict::SortedKeys(record)) {
    // The stamped fields start with an underscore and the two of use are already at the front, so
    // they are not repeated here.
    if (key.starts_with('_') || key == "raw_payload") continue;
    const BdreJSON* value = jsonstrict::Member(record, key);
    if (value == nullptr || value->is_null()) continue;
    std::string text = jsonstrict::Encode(*value, {.escape_html = true});
    // Strings encode with quotes around them, which are stripped here: "abc" has its first other
    // character at 1 and its last at 3, leaving abc. An empty string is nothing but quotes and is
    // skipped, so the search from the end below always finds a character.
    const std::size_t first = text.find_first_not_of('"');
    if (first == std::string::npos) continue;
    text = text.substr(first, text.find_last_not_of('"') - first + 1);
    parts.push_back(key + "=" + text);
  }
  std::string statement;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) statement += "；";
    statement += parts[i];
  }
  // A statement of exactly 1200 bytes is kept whole. The cut goes through the UTF-8 helper because
  // a plain byte cut could split a character and leave invalid text.
  if (statement.size() > bdreStatementMaxBytes) {
    statement = jsonstrict::TruncateUTF8(statement, bdreStatementMaxBytes) + "…";
  }
  return statement;
}

// available_sections and items are written even when empty, as [], while limitations is left out
// altogether when there are none, so readers must allow for its absence.
jsonstrict::Value reportEvidenceJSON(const ReportEvidence& evidence) {
  BdreJSON out = BdreJSON::object();
  out["schema"] = evidence.Schema;
  out["evidence_id"] = evidence.EvidenceID;
  out["result_hash"] = evidence.ResultHash;
  out["question"] = evidence.Question;
  out["report_kind"] = evidence.ReportKind;
  out["period_start"] = evidence.PeriodStart;
  out["period_end_exclusive"] = evidence.PeriodEndExclusive;
  out["available_sections"] = bdreStrings(evidence.AvailableSections);
  BdreJSON items = BdreJSON::array();
  for (const auto& item : evidence.Items) {
    BdreJSON entry = BdreJSON::object();
    entry["id"] = item.ID;
    entry["section"] = item.Section;
    entry["label"] = item.Label;
    entry["statement"] = item.Statement;
    items.push_back(std::move(entry));
  }
  out["items"] = std::move(items);
  if (!evidence.Limitations.empty()) out["limitations"] = bdreStrings(evidence.Limitations);
  return out;
}

// Copies the records as they stand, so the output keeps the stamped underscore fields and the
// availability section. No sections at all gives {}.
jsonstrict::Value reportSectionsJSON(const ReportSections& sections) {
  BdreJSON out = BdreJSON::object();
  for (const auto& [name, records] : sections) {
    BdreJSON list = BdreJSON::array();
    for (const auto& record : records) list.push_back(record);
    out[name] = std::move(list);
  }
  return out;
}

}  // namespace sellbox::app::businessdata
