// What the RFQ search shares with the RFQ detail and quote lookups: the
// constant tables (error-code classes, degradations, buyer-filter vocabulary,
// stop-reason ranks, text patterns), the value and text readers every RFQ
// normaliser rests on, the classification of failed calls into RFQ reason
// codes, retry backoff, parameter copies and the compact item form.
//
// The item records themselves and the off-site item mapping
// (rfqNormalizeExternalItem) are in search.hpp, which needs the full JSON type.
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
[[nodiscard]] const std::vector<std::pair<std::string, std::string>>& rfqBuyerFilterFields();
[[nodiscard]] bool rfqIsBuyerFilterField(std::string_view field);
[[nodiscard]] bool rfqIsBuyerFilterOperator(std::string_view op);
// search_keywords "kw", inquiry_products "inq", frequent_purchase_categories "cats".
[[nodiscard]] const std::vector<std::pair<std::string, std::string>>& rfqBuyerSignalShortKeys();

// Rank of a paging stop reason (target_reached 1 .. global_timeout 5; 0 unlisted).
[[nodiscard]] int rfqStopReasonRank(std::string_view reason);
// The trimmed non-empty reason of the highest rank, the first of equal rank;
// "no_more_pages" when none is given.
[[nodiscard]] std::string rfqMergeStoppedReasons(const std::vector<std::string>& reasons);

[[nodiscard]] bool rfqIsPlaceholderRFQID(std::string_view id);
// Each HTML tag replaced by a space.
[[nodiscard]] std::string rfqReplaceHTMLTags(std::string_view text);
// Each run of ASCII white space replaced by one space.
[[nodiscard]] std::string rfqCollapseWhitespace(std::string_view text);
// The C1 controls U+0080..U+009F removed.
[[nodiscard]] std::string rfqRemoveC1Controls(std::string_view text);
// The broken-bullet replacer (first three rows) and the full one (fifteen
// rows): leftmost occurrence, earlier row first, replacement not rescanned.
[[nodiscard]] std::string rfqReplaceBulletMojibake(std::string_view text);
[[nodiscard]] std::string rfqReplaceMojibake(std::string_view text);

// The degradation type of an error code ("" when none), the parameters it
// drops, and whether it must be disclosed (unknown types are).
[[nodiscard]] std::string rfqDegradationForCode(std::string_view code);
[[nodiscard]] std::vector<std::string> rfqDegradableFilterParams(std::string_view type);
[[nodiscard]] bool rfqDegradationDisclosureRequired(std::string_view type);

[[nodiscard]] bool rfqIsRetryableCode(std::string_view code);
[[nodiscard]] bool rfqIsEmptyResultCode(std::string_view code);
[[nodiscard]] bool rfqIsBudgetSkipCode(std::string_view code);
[[nodiscard]] bool rfqIsHighQualityBuyerTag(std::string_view tag);

// --- values ---------------------------------------------------------------

// The default text form: "<nil>" for null, texts as they are, integers in
// decimal, doubles in shortest form (exponent below 1e-4 and from 1e6 up),
// number literals as written, lists "[a b]", objects "map[k:v ...]" by key.
[[nodiscard]] std::string rfqTextForm(const Json& value);
[[nodiscard]] std::string rfqTextForm(const Json* value);
// Empty for null/absent; a text trimmed (Unicode); else the default text form.
[[nodiscard]] std::string rfqAnyString(const Json& value);
[[nodiscard]] std::string rfqAnyString(const Json* value);
// Integers as they are, doubles truncated, literals parsed; else 0.
[[nodiscard]] std::int64_t rfqAnyInt(const Json& value);
[[nodiscard]] std::int64_t rfqAnyInt(const Json* value);
// Integers, doubles (truncated), numeric texts and literals count as found.
[[nodiscard]] std::pair<std::int64_t, bool> rfqOptionalInt(const Json& object, std::string_view key);
[[nodiscard]] std::vector<std::string> rfqFilterEmptyStrings(const Json& value);
[[nodiscard]] bool rfqAnyBool(const Json& value);
[[nodiscard]] bool rfqAnyBool(const Json* value);
[[nodiscard]] bool rfqIsValidURL(std::string_view text);
// The member of an object, or nullptr.
[[nodiscard]] const Json* rfqMember(const Json& object, std::string_view key);

// --- texts and ids ----------------------------------------------------------

[[nodiscard]] std::string rfqCleanText(std::string_view text);
[[nodiscard]] int rfqMojibakeScore(std::string_view text);
[[nodiscard]] std::string rfqRepairMojibake(std::string_view text);
// 2n lowercase hex digits of a digest of the current time (n at most 32).
[[nodiscard]] std::string randomHex(int n);
[[nodiscard]] std::string sanitizeRunID(std::string_view text);
[[nodiscard]] std::string sanitizeCallID(std::string_view text);

// --- classification -----------------------------------------------------------

// The status block of a response.
struct RfqResponseMeta {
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
[[nodiscard]] std::string rfqClassifyError(const errors::Error& err, bool contextEnded = false);
[[nodiscard]] std::string rfqClassifyMCPError(const RfqResponseMeta& meta);
[[nodiscard]] bool rfqLooksTimedOutOrCancelled(std::string_view text);
// Whether a call's failure is a rate limit, by the program's one reading of
// one: its record, its server code, or its words when it has no code.
[[nodiscard]] bool rfqRateLimited(const errors::Error& err);
// (code, message) of a failed call for results and call logs.
[[nodiscard]] std::pair<std::string, std::string> rfqExtractErrorDetail(const errors::Error& err);

// --- retries and parameters ---------------------------------------------------

// A uniform integer in [0, bound]; injectable for tests.
using RfqRandomFunc = std::function<std::uint64_t(std::uint64_t bound)>;
[[nodiscard]] std::chrono::nanoseconds rfqRetryBackoff(std::string_view reason, std::int64_t attempt,
                                                       const RfqRandomFunc& random = {});
// Waits `d` unless the context ends first; true when the whole delay passed.
// For d <= 0: whether the context is still live.
[[nodiscard]] bool rfqWaitBackoff(const ctx::Context& context, std::chrono::nanoseconds d);
[[nodiscard]] Json rfqCloneParams(const Json& params);

// --- items --------------------------------------------------------------------

// The compact item of an item record (keys in byte order); cut <= 0: no cut.
[[nodiscard]] Json rfqCompactItem(const Json& record, std::int64_t cutLength);
[[nodiscard]] Json rfqCompactAttachments(const Json& attachments);

}  // namespace sellbox::app::rfq
