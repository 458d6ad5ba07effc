// The download pipeline's only reader of remote chat data: for one sealed
// plan item it pages the recent-conversation list backwards from the window
// end, or fans the window out into active-message slices, and returns one
// object candidate holding every record of the window.
//
// A Source is immutable after NewSource and safe for concurrent fetches.
#pragma once

// Complete JSON type: the records below are held and returned by value.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "objectmodel/publish.hpp"
#include "chatdownload/ready/acquisition_stats.hpp"
#include "chatdownload/source/normalise.hpp"
#include "chatdownload/source/record_schema.hpp"
#include "chatdownload/source/source_client.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::chatdownload {

using CandidateResult = std::expected<objectmodel::LatestObjectCandidate, errors::Error>;

// Where the worker adapter gets objects from. Implementations accept
// concurrent calls.
class CandidateSource {
 public:
  virtual ~CandidateSource() = default;
  [[nodiscard]] virtual CandidateResult FetchActiveMessages(const ctx::Context* context,
                                                            const jobruntime::AnalysisPlanItem& item) const = 0;
  [[nodiscard]] virtual CandidateResult FetchConversation(const ctx::Context* context,
                                                          const jobruntime::AnalysisPlanItem& item) const = 0;
};

// Asked before any conversation paging: a stored snapshot that already
// covers the window, or nothing (second member false).
using ConversationSnapshotReuser = std::function<std::pair<objectmodel::LatestObjectCandidate, bool>(
    const objectcontract::ObjectScope& scope, ChatInstant windowStart, ChatInstant windowEnd,
    const jobruntime::AnalysisPlanItem& item)>;

// Told how each item's object was acquired; may be called concurrently.
using AcquisitionObserver = std::function<void(const jobruntime::AnalysisPlanItem& item, AcquisitionOrigin origin)>;

// Told, with a warning for the run's result, of an item whose object was
// fetched but may lack records (paging cut short); may be called concurrently.
using SourceWarningObserver =
    std::function<void(const jobruntime::AnalysisPlanItem& item, std::string warning)>;

inline constexpr int kMaxConversationPages = 75;
inline constexpr std::string_view kConversationPageCountEnv = "SELLBOX_CHAT_CONV_PAGE_COUNT";
inline constexpr std::string_view kActiveMsgSliceHoursEnv = "SELLBOX_CHAT_ACTIVE_MSG_SLICE_HOURS";
// Slice calls of one message item that may be in flight at once.
inline constexpr std::size_t kMaxActiveMsgSliceParallelism = 8;

class Source final : public CandidateSource {
 public:
  [[nodiscard]] CandidateResult FetchActiveMessages(const ctx::Context* context,
                                                    const jobruntime::AnalysisPlanItem& item) const override;
  [[nodiscard]] CandidateResult FetchConversation(const ctx::Context* context,
                                                  const jobruntime::AnalysisPlanItem& item) const override;

  [[nodiscard]] ChatResourceLimits effectiveResourceLimits() const;
  [[nodiscard]] int maxConversationPages() const { return maxConversationPages_; }

 private:
  friend std::expected<std::shared_ptr<Source>, errors::Error> NewSource(SourceClientPtr, int, ChatResourceLimits,
                                                                         ConversationSnapshotReuser,
                                                                         AcquisitionObserver, SourceWarningObserver);
  SourceClientPtr source_;
  int maxConversationPages_ = kMaxConversationPages;
  ChatResourceLimits resourceLimits_{};
  ConversationSnapshotReuser conversationReuser_;
  AcquisitionObserver acquisitionObserver_;
  SourceWarningObserver warningObserver_;
};

// Page cap 0 or below, or above 75, becomes 75; all-zero limits mean the
// defaults. No client: "invalid object contract: source client is required".
[[nodiscard]] std::expected<std::shared_ptr<Source>, errors::Error> NewSource(
    SourceClientPtr client, int maxPages, ChatResourceLimits limits, ConversationSnapshotReuser reuser,
    AcquisitionObserver observer, SourceWarningObserver warnings = {});

// SELLBOX_CHAT_CONV_PAGE_COUNT when a positive decimal integer, else 100;
// read on every call.
[[nodiscard]] std::int64_t resolveConversationPageCount();
// SELLBOX_CHAT_ACTIVE_MSG_SLICE_HOURS hours when a positive decimal integer
// small enough to advance the slice loop, else 24 hours.
[[nodiscard]] std::chrono::nanoseconds resolveActiveMsgSliceDuration();

// Both RFC 3339 instants (end after start), in the chat zone.
[[nodiscard]] std::expected<std::pair<ChatInstant, ChatInstant>, errors::Error> chatAnalysisWindowTimes(
    std::string_view start, std::string_view endExclusive);

// --- internal steps, exposed for tests ---
[[nodiscard]] std::expected<objectcontract::ObjectCoverage, errors::Error>
validateChatAnalysisConversationItem(const jobruntime::AnalysisPlanItem& item);
// The reply is taken over, and the list's entries are moved out of the
// object (what else it holds stays): a page is not held twice.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> chatAnalysisSourceObject(jsonstrict::Value reply,
                                                                                       std::string_view label);
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> chatAnalysisSourceList(
    jsonstrict::Value& object, std::span<const std::string_view> keys, std::string_view label,
    std::int64_t maxItems);
[[nodiscard]] bool chatAnalysisConversationHasMore(const jsonstrict::Value& object);
[[nodiscard]] std::optional<std::int64_t> chatAnalysisNextConversationCursor(const jsonstrict::Value& object,
                                                                             std::int64_t current,
                                                                             const std::set<std::int64_t>& seen);
[[nodiscard]] std::expected<ChatInstant, errors::Error> chatAnalysisConversationActivityTime(
    const jsonstrict::Value& row);
// Both take the reply over: its messages move into the records as they are
// read, so a page is not held twice.
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> parseActiveConversationMsgResponse(
    jsonstrict::Value reply);
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> unwrapActiveMsgPayload(jsonstrict::Value reply);
// Messages (taken over) and tokens by conversation id, in arrival order per
// conversation.
[[nodiscard]] std::vector<jsonstrict::Value> mergeActiveConversationRecords(
    std::map<std::string, std::vector<jsonstrict::Value>, std::less<>> messagesByConversation,
    const std::map<std::string, std::string, std::less<>>& tokenByConversation);
[[nodiscard]] std::string activeMessageDedupKey(const jsonstrict::Value& message);

}  // namespace sellbox::chatdownload
