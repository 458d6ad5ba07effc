// Row normalisers of the account and communication sources: account_performance observations, visitor_detail,
// contacts, communication_conversations and the communication summary, each building its catalog columns in catalog
// order. Account rows are counted per observation and come out ordered by date, account key and row key; a row that
// cannot be keyed is passed over, and numbers of these tables are stored as 64-bit floats.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "storedata/source_contract.hpp"
#include "storedata/values.hpp"
#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/shared/recognisers.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/shared/row_finders.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "output/files.hpp"
#include "strutil/sha256.hpp"
#include "biztime/dates.hpp"

namespace sellbox::storeengine {
namespace {

using SaaccountValue = jsonstrict::Value;
using SaaccountKeys = std::vector<std::string_view>;

enum class SaaccountConversion { Text, Number, Rate, Flag };

struct SaaccountColumn {
  std::string_view name;
  SaaccountKeys keys;
  SaaccountConversion conversion;
};

SaaccountValue saaccountConvert(const SaaccountValue& source, const SaaccountColumn& column) {
  const SaaccountValue* found = localStoreAnalyticsFirstPresent(source, column.keys);
  switch (column.conversion) {
    case SaaccountConversion::Text:
      return localStoreAnalyticsTextColumn(found);
    case SaaccountConversion::Number:
      // Numbers of these tables are stored as 64-bit floats, integers too.
      return localStoreAnalyticsOptionalNumber(localStoreAnalyticsBundleNumberValue(found));
    case SaaccountConversion::Rate:
      return localStoreAnalyticsRateColumn(found);
    case SaaccountConversion::Flag:
      return localStoreAnalyticsFlagColumn(found);
  }
  return nullptr;
}

void saaccountFill(SaaccountValue& row, const SaaccountValue& source, const std::vector<SaaccountColumn>& columns) {
  for (const SaaccountColumn& column : columns) row[std::string(column.name)] = saaccountConvert(source, column);
}

// The account_performance columns after source_conflict_group_size, in
// catalog order (raw_json excluded).
const std::vector<SaaccountColumn>& saaccountMetricColumns() {
  using C = SaaccountConversion;
  static const std::vector<SaaccountColumn> columns = {
      {"product_count", {"prodCnt", "productCount", "validProdCnt"}, C::Number},
      {"search_impressions", {"searchImps", "seImpsCnt", "views", "impressions"}, C::Number},
      {"search_clicks", {"searchClicks", "seClkCnt", "clicks"}, C::Number},
      {"inquiries", {"fbCnt", "inquiries"}, C::Number},
      {"inquiry_buyers", {"fbUv", "mcFbUv", "inquiryBuyers"}, C::Number},
      {"qk_inquiry_visitors", {"uvFbWqx", "fbQkUv", "wqxFbUv"}, C::Number},
      {"business_leads", {"abCnt", "businessLeads"}, C::Number},
      {"orders", {"nrOrdCnt30d", "crtOrdCnt", "sucOrdCnt", "orders"}, C::Number},
      {"gmv_usd", {"nrOrdAmt30d", "sucOrdAmt", "gmvUsd", "gmv"}, C::Number},
      {"reply_rate", {"replyRate", "fstReplyRate", "firstReplyRate"}, C::Rate},
      {"five_minute_reply_rate", {"fst5minReplyRate30d", "fiveMinReplyRate"}, C::Rate},
      // The unit of the reply time is not known, so the number is kept as is.
      {"avg_reply_time_value", {"replyAvgTime", "avgReplyTime", "replyTime"}, C::Number},
      {"avg_reply_time_raw", {"replyAvgTime", "avgReplyTime", "replyTime"}, C::Text},
      {"order_conversion_rate", {"busToOrdRate", "orderConversionRate"}, C::Rate},
      {"source_impressions", {"impression"}, C::Number},
      {"source_clicks", {"clicks"}, C::Number},
      {"source_feedback_pv", {"fbPv"}, C::Number},
      {"source_reviewed_rfq_count", {"reviewedRfq"}, C::Number},
      {"source_draft_order_count", {"drawupMordCnt"}, C::Number},
      {"source_prepay_order_count", {"prepayMordCnt"}, C::Number},
      {"source_received_amount_raw", {"rcvdAmt"}, C::Text},
      {"source_new_product_count", {"newProductCount"}, C::Number},
      {"source_modified_product_count", {"alterProductCount"}, C::Number},
      {"source_not_onesite_item_count", {"notOnesiteItmCntStd"}, C::Number},
  };
  return columns;
}

// The visitor_detail columns after visitor_id, in catalog order (raw_json
// excluded).
const std::vector<SaaccountColumn>& saaccountVisitorColumns() {
  using C = SaaccountConversion;
  static const std::vector<SaaccountColumn> columns = {
      {"buyer_country", {"buyerCountryId"}, C::Text},
      {"buyer_tag", {"buyerTag"}, C::Text},
      {"level_tag", {"levelTag", "buyerLevelTag"}, C::Text},
      {"stay_seconds", {"staySecond"}, C::Number},
      {"visit_pv", {"visitPv"}, C::Number},
      {"total_visit_pv", {"totalVisitPv"}, C::Number},
      {"total_visit_seller_count", {"totalVisitSellerCnt"}, C::Number},
      {"is_qk_inquiry", {"isWqxFb"}, C::Flag},
      {"is_inquiry", {"isMcFb"}, C::Flag},
      {"qk_inquiry_count", {"totalWqxFbCnt"}, C::Number},
      {"inquiry_count", {"totalMcFbCnt"}, C::Number},
      {"rfq_count", {"totalRfqCnt"}, C::Number},
      {"is_gold_buyer", {"isGoldBuyer"}, C::Flag},
      {"is_online_retailer_buyer", {"isOnlineRetailerBuyer"}, C::Flag},
      {"is_mailable", {"isMailable"}, C::Flag},
      {"search_keywords", {"serKeywords", "searchKeyword", "searchKeywords"}, C::Text},
  };
  return columns;
}

const std::vector<SaaccountColumn>& saaccountContactColumns() {
  using C = SaaccountConversion;
  static const std::vector<SaaccountColumn> columns = {
      {"contact_name", {"contactName", "name", "displayName"}, C::Text},
      {"account_type", {"accountType", "memberType"}, C::Text},
      {"created_at", {"createTime", "createdAt"}, C::Text},
  };
  return columns;
}

// The communication_conversations columns after modified_at, up to tags_json.
const std::vector<SaaccountColumn>& saaccountConversationColumns() {
  using C = SaaccountConversion;
  static const std::vector<SaaccountColumn> columns = {
      {"contact_id", {"contactZelId"}, C::Text},
      {"contact_name", {"contactName", "displayName", "customerBuyerName"}, C::Text},
      {"contact_country", {"contactCountry", "country"}, C::Text},
      {"contact_level", {"contactLevel"}, C::Text},
      {"seller_id", {"sellerZelId"}, C::Text},
      {"has_unread", {"hasUnread"}, C::Flag},
      {"unread_message_count", {"unreadMessageCount", "unreadCount"}, C::Number},
      {"latest_message_timestamp", {"latestMessageTimestamp", "lastMessageTime"}, C::Number},
  };
  return columns;
}

constexpr std::string_view saaccountModifiedKeys[] = {"conversationModifyTime", "lastMessageTime",
                                                      "latestMessageTimestamp"};

std::string saaccountFirstText(const SaaccountValue& row, std::span<const std::string_view> keys) {
  return localStoreAnalyticsBundleText(localStoreAnalyticsFirstPresent(row, keys));
}
std::string saaccountFirstText(const SaaccountValue& row, std::initializer_list<std::string_view> keys) {
  return localStoreAnalyticsBundleText(localStoreAnalyticsFirstPresent(row, keys));
}

// The calendar date at UTC+8 of an observed time text; nullopt when the
// text is no time.
std::optional<std::string> saaccountObservedDate(const std::string& text) {
  auto instant = localStoreAnalyticsObservedTime(SaaccountValue(text));
  if (!instant) return std::nullopt;
  return biztime::chatCSTDateText(*instant);
}

// The row's business key columns merged, or the merge's error.
LocalStoreAnalyticsRowsResult saaccountMerged(std::string_view dataset, const std::vector<SaaccountValue>& rows,
                                             const std::vector<std::string>& keys) {
  auto merged = mergeLocalStoreAnalyticsRowsByBusinessKeys(rows, keys);
  if (!merged) return std::unexpected(merged.error());
  LocalStoreAnalyticsNormalizedRows result;
  result[std::string(dataset)] = std::move(*merged);
  return result;
}

// An account row's observation: its output row and how often it was seen.
struct SaaccountObservation {
  SaaccountValue row;
  std::int64_t seen = 1;
};

}  // namespace

LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsAccountRowsForRequest(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request) {
  const auto& window = request.EffectiveFetchWindow;
  const std::string statisticsType =
      storedata::analysisBriefAccountStatisticsType(window.StartDate.value_or(window.EndDate), window.EndDate);

  using ObservationKey = std::tuple<std::string, std::string, std::string>;
  std::map<ObservationKey, SaaccountObservation> observations;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> distinctRowKeys;

  for (const SaaccountValue& payload : payloads) {
    for (const SaaccountValue& source : localStoreAnalyticsGenericDatedLeafRows(payload, "")) {
      std::optional<std::string> date = localStoreAnalyticsRecordDate(source);
      LocalStoreAnalyticsAccountKeyValue account = localStoreAnalyticsCanonicalAccountKey(source);
      if (!date || account.key.empty()) continue;
      // A row that cannot be encoded cannot be keyed either; like an
      // unkeyed row it is passed over.
      auto encoded = localStoreAnalyticsCompactJSON(source);
      if (!encoded) continue;
      std::string rowKey = strutil::SHA256Hex(*encoded).substr(0, 32);

      ObservationKey key{*date, account.key, rowKey};
      if (auto existing = observations.find(key); existing != observations.end()) {
        ++existing->second.seen;
        continue;
      }
      distinctRowKeys[{*date, account.key}].insert(rowKey);

      SaaccountValue row = SaaccountValue::object();
      row["metric_date"] = *date;
      row["account_key"] = account.key;
      row["account_name"] = localStoreAnalyticsTextColumn(
          localStoreAnalyticsFirstPresent(source, {"fullName", "accountName", "name", "loginId"}));
      row["identity_kind"] = account.source;
      row["source_statistics_type"] = statisticsType;
      row["source_row_key"] = rowKey;
      row["source_duplicate_count"] = 1;
      row["source_conflict_group_size"] = 1;
      saaccountFill(row, source, saaccountMetricColumns());
      row["raw_json"] = std::move(*encoded);
      observations.emplace(std::move(key), SaaccountObservation{std::move(row)});
    }
  }

  // The map's order is the output order: date, account key, row key, each
  // in byte order.
  std::vector<SaaccountValue> rows;
  rows.reserve(observations.size());
  for (auto& [key, observation] : observations) {
    const auto& [date, accountKey, rowKey] = key;
    observation.row["source_duplicate_count"] = observation.seen;
    observation.row["source_conflict_group_size"] =
        static_cast<std::int64_t>(distinctRowKeys[{date, accountKey}].size());
    rows.push_back(std::move(observation.row));
  }
  LocalStoreAnalyticsNormalizedRows result;
  result["account_performance"] = std::move(rows);
  return result;
}

LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsVisitorRows(const LocalStoreAnalyticsPayloads& payloads) {
  std::vector<SaaccountValue> rows;
  for (const SaaccountValue& payload : payloads) {
    for (const SaaccountValue& source : localStoreAnalyticsVisitorRows(payload)) {
      if (!localStoreAnalyticsVisitorRowValid(source)) {
        return std::unexpected(invalidLocalStoreAnalyticsRequirement("visitor detail row business keys are missing",
                                                                     "prepare_row_business_keys_missing"));
      }
      auto raw = localStoreAnalyticsCompactJSON(source);
      if (!raw) return std::unexpected(raw.error());
      SaaccountValue row = SaaccountValue::object();
      row["metric_date"] = localStoreAnalyticsBundleText(jsonstrict::Member(source, "statDate"));
      row["visitor_id"] = localStoreAnalyticsBundleText(jsonstrict::Member(source, "visitorId"));
      saaccountFill(row, source, saaccountVisitorColumns());
      row["raw_json"] = std::move(*raw);
      rows.push_back(std::move(row));
    }
  }
  return saaccountMerged("visitor_detail", rows, {"visitor_id", "metric_date"});
}

LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsContactRows(const LocalStoreAnalyticsPayloads& payloads,
                                                                      const LocalStoreAnalyticsSyncRequest& request) {
  const std::string& snapshotDate = request.EffectiveFetchWindow.EndDate;
  std::vector<SaaccountValue> rows;
  for (const SaaccountValue& payload : payloads) {
    auto found = localStoreAnalyticsContactRows(payload);
    if (!found) {
      return std::unexpected(
          invalidLocalStoreAnalyticsRequirement("contact source shape is not recognized", "prepare_contacts_shape_invalid"));
    }
    for (const SaaccountValue& source : *found) {
      std::string contactID = saaccountFirstText(source, {"contactZelId", "contactId", "zelId", "id"});
      if (contactID.empty()) {
        return std::unexpected(
            invalidLocalStoreAnalyticsRequirement("contact row is missing contactZelId", "prepare_contact_id_missing"));
      }
      auto raw = localStoreAnalyticsCompactJSON(source);
      if (!raw) return std::unexpected(raw.error());
      SaaccountValue row = SaaccountValue::object();
      row["snapshot_date"] = snapshotDate;
      row["contact_id"] = std::move(contactID);
      saaccountFill(row, source, saaccountContactColumns());
      row["raw_json"] = std::move(*raw);
      rows.push_back(std::move(row));
    }
  }
  return saaccountMerged("communication_contacts", rows, {"snapshot_date", "contact_id"});
}

LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsConversationRows(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request) {
  const std::string& endDate = request.EffectiveFetchWindow.EndDate;
  std::vector<SaaccountValue> rows;
  for (const SaaccountValue& payload : payloads) {
    for (const SaaccountValue& source : localStoreAnalyticsConversationRows(payload)) {
      std::string conversationID = localStoreAnalyticsBundleText(jsonstrict::Member(source, "conversationId"));
      if (conversationID.empty()) {
        return std::unexpected(invalidLocalStoreAnalyticsRequirement("conversation row is missing conversationId",
                                                                     "prepare_conversation_id_missing"));
      }
      const std::string modified = saaccountFirstText(source, saaccountModifiedKeys);
      const SaaccountValue* tags = jsonstrict::Member(source, "tags");
      std::string tagsJSON = "null";
      if (tags != nullptr && !tags->is_null()) {
        auto encoded = localStoreAnalyticsCompactJSON(*tags);
        if (!encoded) return std::unexpected(encoded.error());
        tagsJSON = std::move(*encoded);
      }
      auto raw = localStoreAnalyticsCompactJSON(source);
      if (!raw) return std::unexpected(raw.error());

      SaaccountValue row = SaaccountValue::object();
      row["conversation_id"] = std::move(conversationID);
      row["modified_date"] = saaccountObservedDate(modified).value_or(endDate);
      row["modified_at"] = modified.empty() ? SaaccountValue(nullptr) : SaaccountValue(modified);
      saaccountFill(row, source, saaccountConversationColumns());
      row["tags_json"] = std::move(tagsJSON);
      row["raw_json"] = std::move(*raw);
      rows.push_back(std::move(row));
    }
  }
  return saaccountMerged("communication_conversations", rows, {"conversation_id"});
}

LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsCommunicationSummaryRows(
    const LocalStoreAnalyticsPayloads& payloads, const LocalStoreAnalyticsSyncRequest& request) {
  if (payloads.size() != 1) {
    return std::unexpected(invalidLocalStoreAnalyticsRequirement(
        "communication summary requires exactly one source response", "prepare_communication_artifact_invalid"));
  }
  const std::vector<SaaccountValue> conversations = localStoreAnalyticsConversationRows(payloads.front());
  std::int64_t unreadConversations = 0;
  std::int64_t unreadMessages = 0;
  for (const SaaccountValue& conversation : conversations) {
    const double number =
        localStoreAnalyticsBundleFloat(localStoreAnalyticsFirstPresent(conversation, {"unreadMessageCount", "unreadCount"}));
    // Truncated toward zero; a count no integer can hold is taken as no count.
    std::int64_t count = 0;
    if (std::isfinite(number) && std::fabs(number) < 9.0e15) count = static_cast<std::int64_t>(std::trunc(number));
    const bool flagged = localStoreAnalyticsBool(jsonstrict::Member(conversation, "hasUnread")).value_or(false);
    if (count <= 0 && !flagged) continue;
    ++unreadConversations;
    // A flagged conversation without a positive count has at least one
    // unread message; a negative count must not lower the total.
    unreadMessages += count > 0 ? count : 1;
  }
  SaaccountValue row = SaaccountValue::object();
  row["snapshot_date"] = request.EffectiveFetchWindow.EndDate;
  row["returned_conversations"] = static_cast<std::int64_t>(conversations.size());
  row["unread_conversations"] = unreadConversations;
  row["unread_messages"] = unreadMessages;
  row["source_limit"] = 20;
  LocalStoreAnalyticsNormalizedRows result;
  result["communication_summary"] = std::vector<SaaccountValue>{std::move(row)};
  return result;
}

std::vector<jsonstrict::Value> localStoreAnalyticsConversationRows(const jsonstrict::Value& reply) {
  const SaaccountValue& looked = storedata::analysisBriefUnwrap(reply);
  if (looked.is_array()) {
    LocalStoreAnalyticsRowList rows = localStoreAnalyticsTopLevelRows(looked);
    return rows.ok ? std::move(rows.rows) : std::vector<SaaccountValue>{};
  }
  for (std::string_view path : {"data.conversations", "conversations", "data.items", "items", "data.list", "list"}) {
    const SaaccountValue* found = localStoreAnalyticsPathValue(reply, path);
    if (found == nullptr) continue;
    // The first existing path decides, even when it holds no rows.
    LocalStoreAnalyticsRowList rows = localStoreAnalyticsTopLevelRows(*found);
    return rows.ok ? std::move(rows.rows) : std::vector<SaaccountValue>{};
  }
  return {};
}

}  // namespace sellbox::storeengine
