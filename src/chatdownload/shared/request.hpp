// The chat-analysis download request: its record, normalisation, validation,
// canonical bytes and the vocabulary of conversation stages.
//
// Every calendar computation uses China Standard Time as a fixed +08:00
// offset, independent of any time-zone database.
//
// Thread safety: all functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "objectmodel/work_item.hpp"
#include "errors/error.hpp"

namespace sellbox::chatdownload {

// A point in time (UTC based); the zero value means unset.
using Instant = objectmodel::RuntimeInstant;

inline constexpr std::string_view kDefaultDomain = "ulvo";
inline constexpr std::string_view kRequiredTimezone = "Asia/Shanghai";
inline constexpr std::string_view kRequiredPolicyProfile = "messageShardInteractive";
inline constexpr std::string_view kDefaultRuntimeMode = "new_default";
inline constexpr std::size_t kMaxExplicitAccounts = 200;
inline constexpr std::size_t kMaxAccountIDDigits = 20;
inline constexpr std::size_t kMaxAnalysisRequestIDLength = 128;
// China Standard Time, seconds east of UTC.

struct RequestScope {
  std::string Domain;                   // "domain"
  std::vector<std::string> AccountIDs;  // "accountIds"
  friend bool operator==(const RequestScope&, const RequestScope&) = default;
};

struct RequestTimeRange {
  std::string StartDate;  // "startDate", YYYY-MM-DD
  std::string EndDate;    // "endDate", YYYY-MM-DD
  std::string Timezone;   // "timezone"
  friend bool operator==(const RequestTimeRange&, const RequestTimeRange&) = default;
};

struct RequestInclude {
  bool Conversations = false;  // "conversations"
  bool Messages = false;       // "messages"
  friend bool operator==(const RequestInclude&, const RequestInclude&) = default;
};

struct Request {
  std::string AnalysisRequestID;  // "analysisRequestId"
  RequestScope Scope;             // "scope"
  RequestTimeRange TimeRange;     // "timeRange"
  RequestInclude Include;         // "include"
  std::string PolicyProfile;      // "policyProfile"
  friend bool operator==(const Request&, const Request&) = default;
};

// Trims the text fields (Unicode white space), fills the domain "ulvo" when
// empty; account ids are copied unchanged. Never fails.
[[nodiscard]] Request NormalizeRequest(const Request& request);

// Normalises, then validates against the China Standard Time day of `now`.
// Failures are structured validation errors (exit 30 or 33).
[[nodiscard]] std::expected<void, errors::Error> ValidateRequest(Instant now, const Request& request);

// The id rule alone, on the id as given (not trimmed).
[[nodiscard]] std::expected<void, errors::Error> ValidateAnalysisRequestID(std::string_view id);

// The validation steps on an already normalised request.
[[nodiscard]] std::expected<void, errors::Error> validateNormalizedRequest(Instant now, const Request& normalized);

[[nodiscard]] std::expected<void, errors::Error> validateTimeRange(std::string_view startDate,
                                                                  std::string_view endDate,
                                                                  std::string_view timezone, Instant now);
[[nodiscard]] std::expected<void, errors::Error> validateExplicitAccountIDs(const std::vector<std::string>& ids);
// 1..20 ASCII digits; the message names `field`.
[[nodiscard]] std::expected<void, errors::Error> validateAccountID(std::string_view field, std::string_view id);

// True when every entry is empty once commas and white space are removed at
// both ends (so also for an empty list).
[[nodiscard]] bool accountIDsContainNoVisibleID(const std::vector<std::string>& ids);
// "scope.accountIds must contain at least one account" (exit 33).
[[nodiscard]] errors::Error missingExplicitAccountIDsError();
// Each entry checked in order, repeats dropped, result sorted by bytes.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> resolveAccountIDs(
    const std::vector<std::string>& ids);

// Compact canonical JSON of a normalised request, keys in record order.
[[nodiscard]] std::expected<std::string, errors::Error> marshalNormalizedRequest(const Request& normalized);
// Lenient reading of canonical bytes: unknown keys ignored, nothing trimmed.
// Fails when the bytes are no JSON object or the id is empty.
[[nodiscard]] std::expected<Request, errors::Error> DecodeNormalizedRequest(std::string_view data);

// --- China Standard Time calendar ---

// Midnight (China Standard Time) of the instant's China Standard Time date.
[[nodiscard]] Instant startOfAnalysisDay(Instant instant);
// A YYYY-MM-DD date as its China Standard Time midnight; impossible dates fail.
[[nodiscard]] std::expected<Instant, errors::Error> parseAnalysisDate(std::string_view date);
// The instant formatted in China Standard Time with `layout` tokens
// "YYYY", "MM", "DD", "HH" replaced (e.g. "YYYYMMDD", "YYYY-MM-DD").
[[nodiscard]] std::string formatChinaTime(Instant instant, std::string_view layout);

// --- conversation stages ---

// PAYMENT, QUOTATION, CONNECTION, AFTER_SALES, REQUIREMENT,
// ORDER_NEGOTIATION, CANNOT in this order.
[[nodiscard]] const std::vector<std::string>& KnownConversationStages();
// Trimmed and upper-cased stage, and whether it is known (empty counts as known).
[[nodiscard]] std::pair<std::string, bool> NormalizeConversationStage(std::string_view stage);

}  // namespace sellbox::chatdownload
