// The analysis plan of a chat-analysis request (one Conversation object per
// account over the whole period, one Message object per day with an open
// tail for today) and the logical keys of chat objects.
//
// Thread safety: all functions are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "jobruntime/analysis_plan.hpp"
#include "objectcontract/logicalkey.hpp"
#include "chatdownload/shared/request.hpp"
#include "errors/error.hpp"

namespace sellbox::chatdownload {

inline constexpr std::size_t kMaxResolvedAccounts = 200;
inline constexpr std::int64_t kMaxRequestDays = 90;
inline constexpr std::int64_t kMaxPlanItems = 3600;

// The canonical plan (items sorted by logical key) or a failure.
[[nodiscard]] std::expected<jobruntime::AnalysisPlan, errors::Error> BuildAnalysisPlan(Instant cutoff,
                                                                                          const Request& request);

[[nodiscard]] std::expected<void, errors::Error> validatePlanBounds(const Request& normalized);
[[nodiscard]] std::int64_t analysisPlanItemCount(Instant startMidnight, Instant endMidnight, Instant cutoff,
                                                 const Request& request);
[[nodiscard]] std::expected<std::vector<jobruntime::AnalysisPlanItem>, errors::Error> buildMessagePlanItems(
    const objectcontract::ObjectScope& scope, Instant startMidnight, Instant endMidnight,
    Instant cutoff);
[[nodiscard]] std::expected<jobruntime::AnalysisPlanItem, errors::Error> newMessagePlanItem(
    const objectcontract::ObjectScope& scope, Instant windowStart, Instant windowEnd,
    Instant cutoff);
// Both instants as RFC 3339 +08:00 without fraction, checked by the store.
[[nodiscard]] std::expected<objectcontract::ObjectWindow, errors::Error> newObjectWindow(
    Instant start, Instant end);
// YYYY-MM-DD of the instant, or of the day before at exact midnight (CST).
[[nodiscard]] std::string inclusiveEndDate(Instant exclusiveEnd);

struct StaticPlanSignature {
  std::vector<std::string> AccountIDs;  // sorted by bytes
  std::string StartDate;                // YYYY-MM-DD
  std::string EndDate;                  // inclusive, YYYY-MM-DD
  bool HasMessages = false;
  friend bool operator==(const StaticPlanSignature&, const StaticPlanSignature&) = default;
};

[[nodiscard]] bool SameStaticRequest(const jobruntime::AnalysisPlan& a, const jobruntime::AnalysisPlan& b);
[[nodiscard]] std::expected<StaticPlanSignature, errors::Error> deriveStaticPlanSignature(
    const jobruntime::AnalysisPlan& plan);

// 1..128 ASCII digits.
[[nodiscard]] std::expected<void, errors::Error> validateULVOAccountID(std::string_view accountID);
[[nodiscard]] std::expected<objectcontract::ObjectScope, errors::Error> newChatObjectScope(
    std::string_view domain, std::string_view accountID);
[[nodiscard]] std::expected<objectcontract::LogicalKey, errors::Error> newMessageLogicalKey(
    const objectcontract::ObjectScope& scope, std::string_view windowStart,
    std::string_view windowEnd, Instant snapshotAsOf);
[[nodiscard]] std::expected<objectcontract::LogicalKey, errors::Error> newConversationLogicalKey(
    const objectcontract::ObjectScope& scope, std::string_view windowStart,
    std::string_view windowEnd);
// YYYYMMDD of the day before at exact midnight in the instant's own
// offset, else YYYYMMDDHH of the instant.
[[nodiscard]] std::string canonicalConversationEndLeaf(const objectcontract::ObjectInstant& end);

}  // namespace sellbox::chatdownload
