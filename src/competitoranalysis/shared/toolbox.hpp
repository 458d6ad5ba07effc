// The small toolbox the competitor code shares: text of loosely typed JSON
// values, cutting texts, stable and run identifiers, time stamps, URL rules
// of the marketplace's stores, path expansion, the search-JSON loader, keyword
// terms and the keyword relevance score.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/records.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace re2 {
class RE2;
}

namespace sellbox::competitoranalysis {

// A value as standard JSON decoding gives it.
using Value = nlohmann::json;

// A tool's answer that does not have the shape a reader needs: the
// service's fault (mcp_invalid_response), its message naming the shape.
[[nodiscard]] errors::Error toolAnswerShapeError(std::string message);

[[nodiscard]] std::string nowISO();
[[nodiscard]] std::string newRunID();

// The value as text (the loose formatting of the original tool answers),
// white-space runs collapsed and trimmed; an absent value reads "<nil>".
[[nodiscard]] std::string normalizeValue(const Value& value);
[[nodiscard]] std::string normalizeSpace(std::string_view text);
// The same formatting without the white-space clean-up.
[[nodiscard]] std::string formatValue(const Value& value);

[[nodiscard]] std::string concise(std::string_view text, int limit);
[[nodiscard]] std::string conciseValue(const Value& value, int limit);
[[nodiscard]] std::vector<std::string> uniqueConcise(const std::vector<std::string>& values, int rune_limit,
                                                     int item_limit);
// prefix + "_" + the first 10 hex digits of the SHA-1 of text.
[[nodiscard]] std::string stableID(std::string_view prefix, std::string_view text);

[[nodiscard]] std::string normalizeURL(std::string_view text);
[[nodiscard]] std::string storeHomeURL(std::string_view text);
[[nodiscard]] std::string storeProductListURL(std::string_view text);
[[nodiscard]] std::string preferredStoreHomeURL(std::string_view store_url, std::string_view candidate_url);
[[nodiscard]] std::string preferredStoreProductListURL(std::string_view store_url, std::string_view candidate_url);

[[nodiscard]] std::expected<std::string, errors::Error> expandPath(std::string_view text);
// The directory made absolute and normal, without a trailing "/"; "." when
// blank, and as given when it cannot be made absolute.
[[nodiscard]] std::string outputDirAbs(const std::string& dir);

struct LoadedJSON {
  Value value;
  std::string checksum;  // lower-case hex SHA-256 of the bytes as read
};
inline constexpr std::int64_t kMaxSearchJSONBytes = 33554432;
[[nodiscard]] std::expected<LoadedJSON, errors::Error> loadSearchJSONContext(const ctx::Context& context,
                                                                              std::string_view path);
// A blank path gives a null value.
[[nodiscard]] std::expected<Value, errors::Error> readJSONAnyContext(const ctx::Context& context,
                                                                     std::string_view path);

[[nodiscard]] std::string firstString(const Value& map, const std::vector<std::string>& keys);
// The member `key` of an object; null when it is absent or `object` is no
// object.
[[nodiscard]] const Value& jsonMember(const Value& object, const char* key);
[[nodiscard]] std::int64_t intValue(const Value& value, std::int64_t fallback);
[[nodiscard]] std::vector<std::string> stringSlice(const Value& value);
// The first text whose trimmed form is not empty, unchanged.
[[nodiscard]] std::string firstNonEmpty(const std::vector<std::string>& texts);

[[nodiscard]] std::vector<std::string> keywordTerms(std::string_view keyword);
[[nodiscard]] int keywordRelevanceScore(std::string_view candidate_text, std::string_view keyword);
[[nodiscard]] std::vector<std::string> uniqueSortedMatches(const re2::RE2& pattern, std::string_view text, int limit);

[[nodiscard]] std::vector<std::string> normalizeSupplierProducts(const Value& value);
// The first key whose value is present, not an empty list and not blank.
[[nodiscard]] const Value* firstSupplierValue(const Value& row, const std::vector<std::string>& keys);

// The bound own store's metrics block of a prepared-suppliers payload: the
// payload read back as that record, its own-store block kept only with the
// exact bound identity and a known status; none otherwise (never an error).
[[nodiscard]] std::shared_ptr<const BoundOwnStoreMetrics> boundOwnStoreMetricsFromSupplierPayload(const Value& payload);

// Report helpers shared with the report code.
[[nodiscard]] bool isFullHTTPURL(std::string_view text);
[[nodiscard]] std::string safeSlug(std::string_view text, std::string_view fallback);
[[nodiscard]] std::string markdownTableCell(std::string_view text);
[[nodiscard]] std::string markdownReportTable(const std::vector<std::string>& header,
                                              const std::vector<std::vector<std::string>>& rows);

// Patterns of the vocabulary used by more than one file.
[[nodiscard]] const re2::RE2& certificationPattern();
[[nodiscard]] const re2::RE2& customizationPattern();
[[nodiscard]] const re2::RE2& logisticsPhrasePattern();
[[nodiscard]] const re2::RE2& businessTypePhrasePattern();
[[nodiscard]] const re2::RE2& supplierBadgePattern();
[[nodiscard]] const re2::RE2& letterPattern();
[[nodiscard]] const re2::RE2& verificationPagePattern();

}  // namespace sellbox::competitoranalysis
