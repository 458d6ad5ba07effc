/*
 * Turns the first service aggregate into three datasets stamped with one snapshot date: shop
 * metrics, account metrics and quality issues. The date is validated before any table is
 * converted; then each table becomes rows that are merged by business key. A missing or misshapen
 * table gives an empty dataset, while an absent aggregate, a bad date or a missing business key
 * ends the run with an error and no partial result.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "output/files.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::storeengine {
namespace {

using SaserviceValue = jsonstrict::Value;

const SaserviceValue& saserviceNull() {
  static const SaserviceValue value = nullptr;
  return value;
}

const SaserviceValue& saserviceEmptyRecord() {
  static const SaserviceValue value = SaserviceValue::object();
  return value;
}

// A non-record and an absent member both give the shared static null, so callers can pass the
// result on without checks. Otherwise the reference points into the record, which must outlive it.
const SaserviceValue& saserviceMember(const SaserviceValue& record, std::string_view key) {
  const SaserviceValue* member = record.is_object() ? jsonstrict::Member(record, key) : nullptr;
  return member == nullptr ? saserviceNull() : *member;
}

SaserviceValue saserviceNumber(const SaserviceValue& record, const std::vector<std::string_view>& keys) {
  return localStoreAnalyticsBundleNumber(localStoreAnalyticsFirstPresent(record, keys));
}

// One row of the shop metric table; a metric that is not a record carries
// only its date and name.
SaserviceValue saserviceShopRow(std::string_view snapshotDate, const std::string& name, const SaserviceValue& metric) {
  const SaserviceValue& record = metric.is_object() ? metric : saserviceEmptyRecord();
  SaserviceValue row = SaserviceValue::object();
  row["snapshot_date"] = std::string(snapshotDate);
  // A name of blanks becomes empty here, and the later merge refuses it as a missing key.
  row["metric_name"] = localStoreAnalyticsBundleText(SaserviceValue(name));
  SaserviceValue value = localStoreAnalyticsTextColumn(localStoreAnalyticsFirstPresent(record, {"value"}));
  // The number is read from the display text, so "85.3%" gives 85.3.
  SaserviceValue numeric = value.is_null() ? SaserviceValue(nullptr) : localStoreAnalyticsBundleNumber(&value);
  // Moved only after the number was read from it; the other way round the number would come from
  // an emptied value.
  row["metric_value"] = std::move(value);
  row["metric_numeric"] = std::move(numeric);
  row["industry_top"] = localStoreAnalyticsTextColumn(localStoreAnalyticsFirstPresent(record, {"industryTop"}));
  // An empty industryAvg is still present, so industryAverage is read only when industryAvg is
  // null or absent.
  row["industry_average"] =
      localStoreAnalyticsTextColumn(localStoreAnalyticsFirstPresent(record, {"industryAvg", "industryAverage"}));
  row["rating"] = localStoreAnalyticsTextColumn(localStoreAnalyticsFirstPresent(record, {"rating"}));
  return row;
}

std::expected<std::vector<SaserviceValue>, errors::Error> saserviceShopRows(const SaserviceValue& shop,
                                                                            std::string_view snapshotDate) {
  const SaserviceValue& table = saserviceMember(shop, "table_1_1");
  std::vector<SaserviceValue> rows;
  if (table.is_object()) {
    // Sorted names keep the row order independent of the file's member order.
    for (const std::string& name : jsonstrict::SortedKeys(table)) {
      rows.push_back(saserviceShopRow(snapshotDate, name, table.at(name)));
    }
  }
  return mergeLocalStoreAnalyticsRowsByBusinessKeys(rows, {"metric_name"});
}

}  // namespace

// The quality flag picks the column set; naming and keys are the same for both tables. A table
// that is not an array gives no rows.
std::vector<SaserviceValue> localStoreAnalyticsBundleServiceTable(const SaserviceValue& table,
                                                                 std::string_view snapshotDate, bool quality) {
  std::vector<SaserviceValue> rows;
  if (!table.is_array()) return rows;
  std::size_t position = 0;
  for (const SaserviceValue& item : table) {
    ++position;  // items that are not records still take their place
    if (!item.is_object()) continue;
    std::string name =
        localStoreAnalyticsBundleText(localStoreAnalyticsFirstPresent(item, {"name", "loginId", "accountName"}));
    // The position makes the fallback depend on list order: a nameless third item becomes
    // account-3, and moving it changes its name and, if it has no id, its key.
    if (name.empty()) name = fmt::format("account-{}", position);
    std::string key =
        localStoreAnalyticsBundleText(localStoreAnalyticsFirstPresent(item, {"loginId", "accountId", "zelId"}));
    // The key is derived from the final name, so it must be computed before the name is moved into
    // the row. Items without an id but with the same name share a key, and the caller's merge
    // joins them.
    if (key.empty()) key = "name-" + strutil::SHA256Hex(name).substr(0, 12);

    SaserviceValue row = SaserviceValue::object();
    row["snapshot_date"] = std::string(snapshotDate);
    row["account_key"] = std::move(key);
    row["account_name"] = std::move(name);
    if (quality) {
      row["total_records"] = saserviceNumber(item, {"totalRecords"});
      row["not_follow"] = saserviceNumber(item, {"notFollow"});
      row["only_hi"] = saserviceNumber(item, {"onlyHi"});
      // With rcTooShort null the second name is read; with rcTooShort "n/a" it is not, and the
      // column is null.
      row["reply_too_short"] = saserviceNumber(item, {"rcTooShort", "replyTooShort"});
      row["repeat_reply"] = saserviceNumber(item, {"repeatReply"});
      row["reply_over_12h"] = saserviceNumber(item, {"replyOver12h"});
    } else {
      row["new_buyer_num"] = saserviceNumber(item, {"newBuyerNum"});
      // Rates are stored as fractions, so 85 becomes 0.85 and 0.85 stays.
      row["five_minute_reply_rate"] =
          localStoreAnalyticsRateColumn(localStoreAnalyticsFirstPresent(item, {"fiveMinReplyRate"}));
      row["reply_minutes"] = saserviceNumber(item, {"replyTime"});
      row["deep_conversation_rate"] =
          localStoreAnalyticsRateColumn(localStoreAnalyticsFirstPresent(item, {"buyerAb3Rate"}));
    }
    // Kept as the record itself, so the rows file nests it as an object.
    row["raw_json"] = item;
    rows.push_back(std::move(row));
  }
  return rows;
}

LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsServiceRows(const LocalStoreAnalyticsPayloads& payloads) {
  if (payloads.empty()) {
    return std::unexpected(
        invalidLocalStoreAnalyticsRequirement("service aggregate is missing", "prepare_service_artifact_missing"));
  }
  // The collect step writes one aggregate; anything after it is ignored.
  const SaserviceValue& payload = payloads.front();
  // These records are also found when nested under data, whereas the date below is read from the
  // top level only.
  const SaserviceValue shop = localStoreAnalyticsBundleNamedRecord(payload, {"shop"});
  const SaserviceValue account = localStoreAnalyticsBundleNamedRecord(payload, {"account"});
  const SaserviceValue quality = localStoreAnalyticsBundleNamedRecord(payload, {"qualityCheck", "quality_check"});

  // The first present key decides even if its value is unusable: statsDate "20240508" is refused
  // although queryDate holds a proper date. Impossible days such as 2024-02-30 and dates with a
  // time are refused too.
  const std::string snapshotDate =
      localStoreAnalyticsBundleText(localStoreAnalyticsFirstPresent(payload, {"statDate", "statsDate", "queryDate"}));
  if (!strutil::ParseISODate(snapshotDate)) {
    return std::unexpected(invalidLocalStoreAnalyticsRequirement("service snapshot date is missing or invalid",
                                                                 "prepare_service_snapshot_date_invalid"));
  }

  auto shopRows = saserviceShopRows(shop, snapshotDate);
  if (!shopRows) return std::unexpected(shopRows.error());
  // Rows with one account_key are joined: a later value overwrites, a later null keeps the earlier
  // one, and the result is in key order.
  auto accountRows = mergeLocalStoreAnalyticsRowsByBusinessKeys(
      localStoreAnalyticsBundleServiceTable(saserviceMember(account, "table_2_1"), snapshotDate, false),
      {"account_key"});
  if (!accountRows) return std::unexpected(accountRows.error());
  auto qualityRows = mergeLocalStoreAnalyticsRowsByBusinessKeys(
      localStoreAnalyticsBundleServiceTable(saserviceMember(quality, "table_2_2"), snapshotDate, true),
      {"account_key"});
  if (!qualityRows) return std::unexpected(qualityRows.error());

  LocalStoreAnalyticsNormalizedRows out;
  // All three names are set even when their rows are empty.
  out["service_shop_metrics"] = std::move(*shopRows);
  out["service_account_metrics"] = std::move(*accountRows);
  out["service_quality_issues"] = std::move(*qualityRows);
  return out;
}

}  // namespace sellbox::storeengine
