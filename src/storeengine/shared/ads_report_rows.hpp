// Readers of advertising, contact and conversation replies: the report rows
// of an advertising answer in whatever shape the marketplace returns them,
// the report-SQL request of the first advertising call, and the loose
// readers of contact and conversation lists. All are pure and never fail:
// an unrecognised value gives an empty result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

// --- advertising report rows ---------------------------------------------

[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsAdsDataRows(const jsonstrict::Value& answer);
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsAdsRowsFromCandidate(const jsonstrict::Value& candidate);
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsAdsRowsFromSliceElements(
    const jsonstrict::Value& list);
// One object of text values per data line of tab-separated text.
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsAdsRowsFromTSV(const jsonstrict::Value& value);
[[nodiscard]] std::vector<std::string> localStoreAnalyticsCleanAdsHeader(const std::vector<std::string>& cells);
[[nodiscard]] bool localStoreAnalyticsLooksLikeAdsHeader(const std::vector<std::string>& cells);
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsAdsRowsFromColumnEnvelope(
    const jsonstrict::Value& object);
[[nodiscard]] std::vector<std::string> localStoreAnalyticsAdsColumns(const jsonstrict::Value& columns);

// --- report-SQL parameters -----------------------------------------------

// The normalised parameters (entityType, include, filters, pageIndex,
// pageSize) of the report-SQL request in an answer; nullopt when none.
// Table names are accepted only when made of [A-Za-z0-9_-]; `sql1` is always
// the select of the chosen table composed here, never a given query.
[[nodiscard]] std::optional<jsonstrict::Value> localStoreAnalyticsAdsReportSQLParams(const jsonstrict::Value& answer);
[[nodiscard]] std::optional<jsonstrict::Value> localStoreAnalyticsAdsReportSQLParamsFromCandidate(
    const jsonstrict::Value& value, int depth);
[[nodiscard]] std::optional<jsonstrict::Value> localStoreAnalyticsNormalizeAdsSQLParams(
    const jsonstrict::Value& object);

// Trimmed, every inner double quote doubled, enclosed in double quotes.
[[nodiscard]] std::string quoteLocalStoreAnalyticsSQLIdentifier(std::string_view identifier);
[[nodiscard]] bool localStoreAnalyticsSQLUsesUnquotedTableName(std::string_view sql, std::string_view tableName);
// Whether a table name is non-empty and made only of [A-Za-z0-9_-].
[[nodiscard]] bool localStoreAnalyticsSafeTableName(std::string_view tableName);

// --- contact and conversation replies -------------------------------------

// Objects, lists and absent values: ""; any other value its default text
// form, trimmed.
[[nodiscard]] std::string localStoreAnalyticsBundleText(const jsonstrict::Value* value);
[[nodiscard]] std::string localStoreAnalyticsBundleText(const jsonstrict::Value& value);

// The contact rows of a reply: the (unwrapped) reply itself when it is a
// list, else the list at the first existing path among data.data,
// data.contacts, contacts, data.items, items. nullopt when there is none.
[[nodiscard]] std::optional<std::vector<jsonstrict::Value>> localStoreAnalyticsContactRows(
    const jsonstrict::Value& reply);

// Whether a conversation reply is row-shaped: an (unwrapped) list whose
// elements are all objects, else the value at the first existing path
// among data.conversations, conversations, data.items, items, data.list,
// list being such a list.
[[nodiscard]] bool localStoreAnalyticsConversationPayloadRecognized(const jsonstrict::Value& reply);

}  // namespace sellbox::storeengine
