// What the RFQ search shares with the RFQ detail and quote lookups: the
// constant tables (error-code classes, degradations, buyer-filter vocabulary,
// stop-reason ranks, text patterns), the value and text readers every RFQ
// normaliser rests on, the classification of failed calls into RFQ reason
// codes, retry backoff, parameter copies and the compact item form.
//
// The item records themselves and the off-site item mapping
// (normalizeExternalItem) are in search.hpp, which needs the full JSON type.
//
// The tables are function-local statics: built on first use, never for a
// command that does not search, and read without locks afterwards.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::rfq {

using Json = nlohmann::ordered_json;

// --- tables ---------------------------------------------------------------

// The six integer buyer signals a filter may name (in table order), each with
// the camelCase key of the raw signal.
[[nodiscard]] const std::vector<std::pair<std::string, std::string>>& buyerFilterFields();
[[nodiscard]] bool isBuyerFilterField(std::string_view field);
[[nodiscard]] bool isBuyerFilterOperator(std::string_view op);
// search_keywords "kw", inquiry_products "inq", frequent_purchase_categories "cats".
[[nodiscard]] const std::vector<std::pair<std::string, std::string>>& buyerSignalShortKeys();

// Rank of a paging stop reason (target_reached 1 .. global_timeout 5; 0 unlisted).
[[nodiscard]] int stopReasonRank(std::string_view reason);
// The trimmed non-empty reason of the highest rank, the first of equal rank;
// "no_more_pages" when none is given.
[[nodiscard]] std::string mergeStoppedReasons(const std::vector<std::string>& reasons);

[[nodiscard]] bool isPlaceholderRFQID(std::string_view id);
// Each HTML tag replaced by a space.
[[nodiscard]] std::string replaceHTMLTags(std::string_view text);
// Each run of ASCII white space replaced by one space.
[[nodiscard]] std::string collapseWhitespace(std::string_view text);
// The C1 controls U+0080..U+009F removed.
[[nodiscard]] std::string removeC1Controls(std::string_view text);
// The broken-bullet replacer (first three rows) and the full one (fifteen
// rows): leftmost occurrence, earlier row first, replacement not rescanned.
[[nodiscard]] std::string replaceBulletMojibake(std::string_view text);
[[nodiscard]] std::string replaceMojibake(std::string_view text);

// The degradation type of an error code ("" when none), the parameters it
// drops, and whether it must be disclosed (unknown types are).
[[nodiscard]] std::string degradationForCode(std::string_view code);
[[nodiscard]] std::vector<std::string> degradableFilterParams(std::string_view type);
[[nodiscard]] bool degradationDisclosureRequired(std::string_view type);

[[nodiscard]] bool isRetryableCode(std::string_view code);
[[nodiscard]] bool isEmptyResultCode(std::string_view code);
[[nodiscard]] bool isBudgetSkipCode(std::string_view code);
[[nodiscard]] bool isHighQualityBuyerTag(std::string_view tag);

// --- values ---------------------------------------------------------------

// The default text form: "<nil>" for null, texts as they are, integers in
// decimal, doubles in shortest form (exponent below 1e-4 and from 1e6 up),
// number literals as written, lists "[a b]", objects "map[k:v ...]" by key.
[[nodiscard]] std::string textForm(const Json& value);
[[nodiscard]] std::string textForm(const Json* value);
// Empty for null/absent; a text trimmed (Unicode); else the default text form.
[[nodiscard]] std::string anyString(const Json& value);
[[nodiscard]] std::string anyString(const Json* value);
// Integers as they are, doubles truncated, literals parsed; else 0.
[[nodiscard]] std::int64_t anyInt(const Json& value);
[[nodiscard]] std::int64_t anyInt(const Json* value);
// Integers, doubles (truncated), numeric texts and literals count as found.
[[nodiscard]] std::pair<std::int64_t, bool> optionalInt(const Json& object, std::string_view key);
[[nodiscard]] std::vector<std::string> filterEmptyStrings(const Json& value);
[[nodiscard]] bool anyBool(const Json& value);
[[nodiscard]] bool anyBool(const Json* value);
[[nodiscard]] bool isValidURL(std::string_view text);
// The member of an object, or nullptr.
[[nodiscard]] const Json* member(const Json& object, std::string_view key);

// --- texts and ids ----------------------------------------------------------

[[nodiscard]] std::string cleanText(std::string_view text);
[[nodiscard]] int mojibakeScore(std::string_view text);
[[nodiscard]] std::string repairMojibake(std::string_view text);
// 2n lowercase hex digits of a digest of the current time (n at most 32).
[[nodiscard]] std::string randomHex(int n);
[[nodiscard]] std::string sanitizeRunID(std::string_view text);
[[nodiscard]] std::string sanitizeCallID(std::string_view text);

// --- classification -----------------------------------------------------------

// The status block of a response.
struct ResponseMeta {
  bool HasSuccess = false;
  bool Success = false;
  std::string ErrorCode;
  std::string ErrorMsg;
  std::int64_t TotalCount = 0;
  std::int64_t TotalPage = 0;
  bool HasTotalPage = false;
  std::int64_t CurrentPage = 0;
};

// `contextEnded`: the call's own context had ended when the error came back.
[[nodiscard]] std::string classifyError(const errors::Error& err, bool contextEnded = false);
[[nodiscard]] std::string classifyMCPError(const ResponseMeta& meta);
[[nodiscard]] bool looksTimedOutOrCancelled(std::string_view text);
// Whether a call's failure is a rate limit, by the program's one reading of
// one: its record, its server code, or its words when it has no code.
[[nodiscard]] bool rateLimited(const errors::Error& err);
// (code, message) of a failed call for results and call logs.
[[nodiscard]] std::pair<std::string, std::string> extractErrorDetail(const errors::Error& err);

// --- retries and parameters ---------------------------------------------------

// A uniform integer in [0, bound]; injectable for tests.
using RandomFunc = std::function<std::uint64_t(std::uint64_t bound)>;
[[nodiscard]] std::chrono::nanoseconds retryBackoff(std::string_view reason, std::int64_t attempt,
                                                       const RandomFunc& random = {});
// Waits `d` unless the context ends first; true when the whole delay passed.
// For d <= 0: whether the context is still live.
[[nodiscard]] bool waitBackoff(const ctx::Context& context, std::chrono::nanoseconds d);
[[nodiscard]] Json cloneParams(const Json& params);

// --- items --------------------------------------------------------------------

// The compact item of an item record (keys in byte order); cut <= 0: no cut.
[[nodiscard]] Json compactItem(const Json& record, std::int64_t cutLength);
[[nodiscard]] Json compactAttachments(const Json& attachments);

}  // namespace sellbox::app::rfq
