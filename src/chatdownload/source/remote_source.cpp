// The remote source of the chat download: fetches one plan item through the source client, an account's
// conversations paged backwards from the window's end, or a message day's active messages over merged time slices.
// Each record is kept as its compact text by id, not as a tree, so memory follows the stored object; limits from
// the environment may lower a default, never raise it, and paging cut short with more promised warns but succeeds.
#include "chatdownload/source/remote_source.hpp"
#include "strutil/rfc3339.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stop_token>
#include <system_error>
#include <thread>

#include "objectstore/durable_root.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectmodel/runtime_error.hpp"
#include "chatdownload/source/internal/idn2lib.hpp"
#include "chatdownload/source/source_errors.hpp"
#include "errors/secrets.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::chatdownload {
namespace {

namespace rms_dr = jobruntime;
namespace rms_oc = objectcontract;
namespace rms_om = objectmodel;
using RmsValue = jsonstrict::Value;

// Rows asked for in one conversation request when the environment gives no usable value.
constexpr std::int64_t kRmsDefaultPageCount = 100;
constexpr std::int64_t kRmsDefaultSliceHours = 24;
// One hour more than this no longer fits a signed 64-bit nanosecond count.
constexpr std::int64_t kRmsMaxSliceHours = std::numeric_limits<std::int64_t>::max() / 3'600'000'000'000LL;

// Ordered by preference: the first of these keys present in a reply is taken as the list, even if
// its value then turns out not to be an array and the page is refused.
constexpr std::string_view kRmsConversationListKeys[] = {"conversations", "items", "list"};
constexpr std::string_view kRmsLatestMessageTimeKeys[] = {"timestamp", "sendTime", "sentAt", "time"};
// Consulted only when the row's latestMessage yields no time value under the keys above.
constexpr std::string_view kRmsRowActivityKeys[] = {"conversationModifyTime", "lastMessageTime", "lastMsgTime",
                                                    "modifyTime", "gmtModified"};

// A base-10 signed 64-bit integer spelled exactly (optional sign, digits only).
std::optional<std::int64_t> rmsParseInt64(std::string_view text, std::string* reason = nullptr) {
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus sign, so it is dropped first: "+5" reads as 5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so "12x"
  // would pass as 12 without the end-pointer test. On overflow it moves past all the digits, so a
  // long number with a trailing letter counts as bad syntax and the same number alone falls
  // through to the range check.
  if (digits.empty() || (digits.front() == '-' && digits.size() == 1) || ec == std::errc::invalid_argument ||
      ptr != digits.data() + digits.size()) {
    if (reason) *reason = fmt::format("parsing {}: invalid syntax", rms_dr::QuoteText(text));
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) {
    if (reason) *reason = fmt::format("parsing {}: value out of range", rms_dr::QuoteText(text));
    return std::nullopt;
  }
  return value;
}

// Unset, blank, malformed, overflowing, zero and negative values all give nullopt, so callers fall
// back to their default without an error. Surrounding blanks are tolerated by the trim.
std::optional<std::int64_t> rmsPositiveEnv(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return std::nullopt;
  auto value = rmsParseInt64(strutil::TrimView(raw));
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

// `detail` names the local limit that was met, so the failure can say which.
errors::Error rmsResourceLimitError(std::string_view detail) {
  // The returned error holds just the code and a fixed message, so the detail has to be recorded
  // separately here or it would be lost.
  RememberSourceFailureCause(kCodeSourceResourceLimitExceeded, detail);
  return rms_om::RuntimeErrorValue(
      rms_om::RuntimeError{std::string(kCodeSourceResourceLimitExceeded), "source resource limit exceeded", false});
}

bool rmsDone(const ctx::Context& context) { return context.StopToken().stop_requested(); }

// Rounds down rather than toward zero, so instants before 1970 behave like later ones: one
// nanosecond before the epoch becomes -1, not 0.
std::int64_t rmsUnixMilli(ChatInstant instant) {
  return std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
}

std::expected<ChatInstant, std::string> rmsParseInstant(std::string_view text) {
  auto parsed = rms_oc::ParseRFC3339Instant(text);
  if (!parsed) return std::unexpected(parsed.error().reason);
  // Instants outside the nanosecond range of ChatInstant (years ~1678-2262)
  // cannot be represented; refuse instead of wrapping around.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000LL - 1;
  // The bound is 9223372035 seconds, one whole second below what a signed 64-bit nanosecond count
  // holds. That second leaves room for the Nanos added afterwards, which therefore cannot overflow
  // the sum.
  if (parsed->UnixSeconds > limit || parsed->UnixSeconds < -limit) {
    return std::unexpected(std::string("instant is out of range"));
  }
  return ChatInstant{std::chrono::seconds(parsed->UnixSeconds) + std::chrono::nanoseconds(parsed->Nanos)};
}

// The process log line: "YYYY/MM/DD HH:MM:SS message" on standard error,
// written with one call so concurrent lines do not interleave (and so past
// the masking stream: the message is masked here).
void rmsLogLine(std::string_view message) {
  const std::string line = strutil::FormatLocalTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ") +
                           errors::MaskRegisteredSecrets(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The observer is optional, and an empty one is skipped.
void rmsObserve(const AcquisitionObserver& observer, const rms_dr::AnalysisPlanItem& item, AcquisitionOrigin origin) {
  if (observer) observer(item, origin);
}

// Orders by the bytes of the id. Each record must already have a string conversationId, since at()
// and get_ref() throw otherwise; both callers set one before they get here.
void rmsSortByConversationID(std::vector<RmsValue>& records) {
  std::stable_sort(records.begin(), records.end(), [](const RmsValue& a, const RmsValue& b) {
    return a.at("conversationId").get_ref<const std::string&>() < b.at("conversationId").get_ref<const std::string&>();
  });
}

// %v of a member: a missing or null value prints "<nil>".
std::string rmsDefaultText(const RmsValue& object, std::string_view key) {
  // The "<nil>" text is more than display: activeMessageDedupKey compares against it to pass over
  // an id that is present but null.
  const RmsValue* value = jsonstrict::Member(object, key);
  if (value == nullptr || value->is_null()) return "<nil>";
  return stringValue(*value);
}

// The outcome of one time slice. Only the worker that drew the slice writes its slot, and the
// slots are read after the workers have been joined, so no lock is needed. An empty err means
// success, even with no records.
struct RmsSliceResult {
  std::vector<RmsValue> records;
  errors::Error err;
};

// Separates slices that merely stopped because of a cancellation or deadline from the one that
// failed by itself, so that the real cause can be reported.
bool rmsIsContextError(const errors::Error& err) {
  return errors::Is(err, errors::Condition::Canceled) || errors::Is(err, errors::Condition::DeadlineExceeded);
}

// Both fetches run this first because they go on to dereference the client and the context. The
// null test must come before the stop test, which reads the context.
std::expected<void, errors::Error> rmsCheckFetchPreconditions(const SourceClientPtr& client,
                                                              const ctx::Context* context) {
  if (!client) return std::unexpected(rms_oc::ContractError("source is not initialized"));
  if (context == nullptr) return std::unexpected(rms_oc::ContractError("context is required"));
  if (rmsDone(*context)) return std::unexpected(rms_dr::ContextError(*context));
  return {};
}

}  // namespace

// Only the client is mandatory. The reuser and both observers may be empty, and each is tested
// before it is called.
std::expected<std::shared_ptr<Source>, errors::Error> NewSource(SourceClientPtr client, int maxPages,
                                                                ChatResourceLimits limits,
                                                                ConversationSnapshotReuser reuser,
                                                                AcquisitionObserver observer,
                                                                SourceWarningObserver warnings) {
  if (!client) return std::unexpected(rms_oc::ContractError("source client is required"));
  auto source = std::make_shared<Source>();
  source->source_ = std::move(client);
  // Zero, negative and too large page counts all become the cap instead of being refused.
  source->maxConversationPages_ = (maxPages <= 0 || maxPages > kMaxConversationPages) ? kMaxConversationPages : maxPages;
  source->resourceLimits_ = limits;
  source->conversationReuser_ = std::move(reuser);
  source->acquisitionObserver_ = std::move(observer);
  source->warningObserver_ = std::move(warnings);
  return source;
}

// The environment is read on each call and nothing is cached, so a changed value applies from the
// next fetch.
std::int64_t resolveConversationPageCount() {
  return rmsPositiveEnv(kConversationPageCountEnv).value_or(kRmsDefaultPageCount);
}

std::chrono::nanoseconds resolveActiveMsgSliceDuration() {
  auto hours = rmsPositiveEnv(kActiveMsgSliceHoursEnv);
  // A value above the maximum falls back to the default rather than to the maximum: 2562047 hours
  // is still accepted, while 2562048 gives 24.
  if (!hours || *hours > kRmsMaxSliceHours) hours = kRmsDefaultSliceHours;
  return std::chrono::hours(*hours);
}

// The limits given to NewSource are kept as they came and combined with the defaults here. Of the
// Store limits only MaxRecords can be lowered; the others keep their default.
ChatResourceLimits Source::effectiveResourceLimits() const {
  ChatResourceLimits out = chatResourceLimits();
  const ChatResourceLimits& in = resourceLimits_;
  const bool allZero = in.Store.IsZero() && in.MaxMessagesPerRecord == 0 && in.MaxMessagesTotal == 0 &&
                       in.MaxChatLinks == 0 && in.MaxChatLinkURLBytes == 0;
  if (allZero) return out;
  // A configured limit may lower a default, never raise it.
  const auto lower = [](std::int64_t& target, std::int64_t configured) {
    // With a default of 10000, a configured 500 gives 500, while 20000, 0 or a negative number
    // leaves 10000. Zero thus means "not configured" for a single field too.
    if (configured > 0 && configured <= target) target = configured;
  };
  lower(out.Store.MaxRecords, in.Store.MaxRecords);
  lower(out.MaxMessagesPerRecord, in.MaxMessagesPerRecord);
  lower(out.MaxMessagesTotal, in.MaxMessagesTotal);
  lower(out.MaxChatLinks, in.MaxChatLinks);
  lower(out.MaxChatLinkURLBytes, in.MaxChatLinkURLBytes);
  return out;
}

// Turns the window's two texts into instants and guarantees start < end, so an empty window is
// refused as well. The slicing in FetchActiveMessages relies on this to get at least one slice.
std::expected<std::pair<ChatInstant, ChatInstant>, errors::Error> chatAnalysisWindowTimes(std::string_view start,
                                                                                          std::string_view end) {
  auto s = rmsParseInstant(start);
  if (!s) return std::unexpected(rms_oc::ContractError("parse object window start: " + s.error()));
  auto e = rmsParseInstant(end);
  // The parse result has to be tested first, because *e may only be read when it holds a value. A
  // bad end and a reversed window share one message.
  if (!e || !(*s < *e)) return std::unexpected(rms_oc::ContractError("parse object window endExclusive"));
  return std::pair{*s, *e};
}

std::expected<rms_oc::ObjectCoverage, errors::Error> validateChatAnalysisConversationItem(const rms_dr::AnalysisPlanItem& item) {
  rms_oc::ObjectCoverage coverage = item.RequiredCoverage();
  // The coverage is compared with itself on purpose: what counts is whether the comparison answers
  // Equal at all, and a coverage for which it does not is refused as inexact.
  if (rms_oc::CompareObjectCoverage(coverage, coverage) != rms_oc::CoverageComparison::Equal ||
      coverage.Kind != rms_oc::ObjectKindConversation) {
    return std::unexpected(rms_oc::ContractError("FetchConversation requires an exact Conversation AnalysisPlan item"));
  }
  if (item.ExpectedConversationIDsFromLogicalKey) {
    return std::unexpected(rms_oc::ContractError("Conversation item cannot declare a dependency"));
  }
  return coverage;
}

std::expected<RmsValue, errors::Error> chatAnalysisSourceObject(RmsValue reply, std::string_view label) {
  // An empty object is refused like a non-object, so a blank reply cannot pass for a page without
  // conversations.
  if (!reply.is_object() || reply.empty()) {
    return std::unexpected(SourceContractError(fmt::format("{} source payload must be a business object", label)));
  }
  return std::expected<RmsValue, errors::Error>(std::in_place, std::move(reply));
}

// Moves the rows out of the reply instead of copying them. The other members stay in place, and
// FetchConversation still reads the has-more flag and the next cursor from the same object
// afterwards.
std::expected<std::vector<RmsValue>, errors::Error> chatAnalysisSourceList(RmsValue& object,
                                                                        std::span<const std::string_view> keys,
                                                                        std::string_view label, std::int64_t maxItems) {
  RmsValue* list = nullptr;
  if (object.is_object()) {
    for (const auto key : keys) {
      auto it = object.find(key);
      if (it != object.end()) {
        list = &*it;
        break;
      }
    }
  }
  if (list == nullptr || !list->is_array()) {
    return std::unexpected(rms_oc::ContractError(fmt::format("{} must be an explicit array", label)));
  }
  // Tested before the rows are walked, so an oversized page is refused early. Exactly maxItems
  // rows are accepted.
  if (static_cast<std::int64_t>(list->size()) > maxItems) {
    return std::unexpected(rmsResourceLimitError(fmt::format(
        "one page of {} holds {} entries, more than the limit of {} records per work item", label, list->size(),
        maxItems)));
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    const RmsValue& item = (*list)[i];
    // One malformed or empty row refuses the whole page. Skipping it would leave a conversation
    // out of the object without notice.
    if (!item.is_object() || item.empty()) {
      return std::unexpected(rms_oc::ContractError(fmt::format("{}[{}] must be an object", label, i)));
    }
  }
  std::vector<RmsValue> out = std::move(list->get_ref<RmsValue::array_t&>());
  // A moved-from array has an unspecified content, so it is emptied explicitly.
  list->get_ref<RmsValue::array_t&>().clear();
  return out;
}

// Accepts a boolean or the string "true" in either letter case. A missing flag or another type,
// such as the number 1, means there is no further page. The camel-case spelling wins when both are
// present.
bool chatAnalysisConversationHasMore(const RmsValue& object) {
  if (!object.is_object()) return false;
  auto it = object.find("hasMore");
  if (it == object.end()) it = object.find("has_more");
  if (it == object.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    return strutil::EqualFold(text, "true");
  }
  return false;
}

std::optional<std::int64_t> chatAnalysisNextConversationCursor(const RmsValue& object, std::int64_t current,
                                                               const std::set<std::int64_t>& seen) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("nextTimeStamp");
  if (it == object.end()) it = object.find("next_timestamp");
  if (it == object.end()) return std::nullopt;
  auto cursor = int64Value(*it);
  // Paging runs backwards in time, so a cursor must be positive and strictly below the current
  // one. This is what makes each step advance: with current at 1000, a reply of 1000 or 1500 gives
  // nullopt, and 900 is accepted.
  if (!cursor || *cursor <= 0 || *cursor >= current || seen.contains(*cursor)) return std::nullopt;
  return *cursor;
}

namespace {

// Why the reply's next cursor cannot continue paging (it is known to be unusable).
std::string_view rmsUnusableCursorReason(const RmsValue& object, const std::set<std::int64_t>& seen) {
  constexpr std::string_view none = "the source gave no usable next page cursor";
  if (!object.is_object()) return none;
  auto it = object.find("nextTimeStamp");
  if (it == object.end()) it = object.find("next_timestamp");
  if (it == object.end()) return none;
  auto cursor = int64Value(*it);
  // The caller puts each cursor it uses into `seen`, including the current one. With only 1000
  // seen, a reply of 1000 is therefore reported as repeated, while 1500 gets the general reason.
  if (cursor && seen.contains(*cursor)) return "the source repeated a page cursor";
  return none;
}

}  // namespace

std::expected<ChatInstant, errors::Error> chatAnalysisConversationActivityTime(const RmsValue& row) {
  const RmsValue* latest = jsonstrict::Member(row, "latestMessage");
  // The latest message takes precedence over the row. If it has a time value that cannot be
  // parsed, that failure is returned and the row's own keys are not tried.
  if (latest != nullptr && latest->is_object()) {
    if (const RmsValue* value = firstChatAnalysisTimeValue(*latest, kRmsLatestMessageTimeKeys)) {
      return parseChatAnalysisSourceTime(*value);
    }
  }
  if (const RmsValue* value = firstChatAnalysisTimeValue(row, kRmsRowActivityKeys)) {
    return parseChatAnalysisSourceTime(*value);
  }
  return std::unexpected(SourceContractError("Conversation source record has no parseable activity time"));
}

// Walks the account's conversations from the window's end towards its start, keeping those whose
// activity lies in [start, end). It stops at a page that is wholly older than the window, at the
// last page, at an unusable cursor or at the page cap. The latter two still yield an object, but
// with a warning. Any error on the way ends the fetch without a candidate.
CandidateResult Source::FetchConversation(const ctx::Context* context, const rms_dr::AnalysisPlanItem& item) const {
  if (auto ok = rmsCheckFetchPreconditions(source_, context); !ok) return std::unexpected(ok.error());
  if (auto ok = validateChatAnalysisConversationItem(item); !ok) return std::unexpected(ok.error());
  auto window = chatAnalysisWindowTimes(item.Window.Start, item.Window.EndExclusive);
  if (!window) return std::unexpected(window.error());
  const auto [start, end] = *window;

  const std::int64_t endMillis = rmsUnixMilli(end);
  // Guards the addition below against overflow.
  if (endMillis == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(rms_oc::ContractError("Conversation window end cannot form a reverse-pagination cursor"));
  }
  // Rounding to milliseconds can lose a fraction of the end, and the extra one puts the first
  // cursor past it: an end at 10.4 ms becomes 10 and the cursor 11. Rows at or after the end that
  // this lets in are dropped by the test on *activity.
  std::int64_t cursor = endMillis + 1;
  const ChatResourceLimits limits = effectiveResourceLimits();

  // Asked before the first request, once the item and window have been checked. If it reports
  // reuse, its result is returned as it is and the source is not contacted.
  if (conversationReuser_) {
    auto [candidate, reused] = conversationReuser_(item.LogicalKey.Scope(), start, end, item);
    if (reused) {
      rmsObserve(acquisitionObserver_, item, AcquisitionOrigin::Reused);
      return candidate;
    }
  }

  const std::int64_t pageCount = resolveConversationPageCount();
  const auto& scope = item.LogicalKey.Scope();
  // Seeded with the starting cursor, so a first reply that hands the same one back is recognised
  // as a repeat.
  std::set<std::int64_t> seenCursors{cursor};
  std::set<std::string, std::less<>> keptIDs;
  // Each record kept as its compact text, by conversation id: a request's
  // conversations as trees took several times the object they make, and
  // grew with every day of the window.
  std::vector<std::pair<std::string, std::string>> kept;
  // `pages` counts moves to a next cursor and `fetched` counts replies. They agree when the cap
  // ends the loop; after a break in the third round they are 2 and 3.
  int pages = 0;
  int fetched = 0;
  bool hasMore = false;
  // Stays empty unless paging ends for want of a cursor, and that is how the warning below tells
  // this case from the page cap.
  std::string_view cursorProblem;
  while (pages < maxConversationPages_) {
    // Checked before each request, so a cancelled download stops between pages.
    if (rmsDone(*context)) return std::unexpected(rms_dr::ContextError(*context));
    RmsValue params = RmsValue::object();
    params["count"] = pageCount;
    params["domain"] = scope.Domain;
    params["selfZelId"] = scope.AccountID;
    params["limitTimeStamp"] = cursor;
    auto reply = source_->ListConversations(context, params);
    if (!reply) return std::unexpected(reply.error());
    ++fetched;
    auto object = chatAnalysisSourceObject(std::move(*reply), "Conversation");
    if (!object) return std::unexpected(object.error());
    auto rows = chatAnalysisSourceList(*object, kRmsConversationListKeys, "Conversation records",
                                       limits.Store.MaxRecords);
    if (!rows) return std::unexpected(chatAnalysisSourceContractError(rows.error()));

    hasMore = chatAnalysisConversationHasMore(*object);
    // An empty page has no row to judge by, so it does not count as older than the window; the
    // has-more flag decides whether to go on.
    bool allOlder = !rows->empty();
    for (RmsValue& taken : *rows) {
      // Each row goes once read, so the page and its records are not held in full side by side.
      const RmsValue row = std::move(taken);
      auto activity = chatAnalysisConversationActivityTime(row);
      // A row without a readable time fails the fetch, since it cannot be known whether it belongs
      // to the window.
      if (!activity) return std::unexpected(activity.error());
      const bool older = *activity < start;
      // A single older row does not end paging; all rows of the page must precede the start. Rows
      // newer than the window keep allOlder false, so paging continues down to the window.
      allOlder = allOlder && older;
      if (older || !(*activity < end)) continue;
      auto record = normalizeChatAnalysisConversationRecord(row, *activity, start, end);
      if (!record) return std::unexpected(record.error());
      const std::string link = stringValue(jsonstrict::Member(row, "chatLink"));
      if (!link.empty()) {
        auto canonical = CanonicalizeChatLink(link, static_cast<std::size_t>(limits.MaxChatLinkURLBytes));
        // The refusal's own text may echo the link, so it is not kept; a
        // missing IDNA library is no fault of the link and stays as it is.
        if (!canonical) {
          if (chatdownload_internal::isIdn2Unavailable(canonical.error())) return std::unexpected(canonical.error());
          return std::unexpected(SourceContractError("Conversation chatLink is invalid"));
        }
        (*record)["chatLink"] = canonical->first;
      }
      const std::string id = stringValue(jsonstrict::Member(*record, "conversationId"));
      // The first record for an id wins, which is the one from the earlier request. Repeats are
      // passed over before the limit is tested, so they do not use it up.
      if (keptIDs.contains(id)) continue;
      // Tested before adding: with a limit of 10000 the 10000th distinct conversation is kept and
      // the next one fails the fetch.
      if (static_cast<std::int64_t>(kept.size()) >= limits.Store.MaxRecords) {
        return std::unexpected(rmsResourceLimitError(fmt::format(
            "more than {} conversations in one work item, the limit of records per work item",
            limits.Store.MaxRecords)));
      }
      keptIDs.insert(id);
      // The id is kept beside the encoded text so that sorting does not have to decode the records
      // again.
      std::string sortKey = record->at("conversationId").get<std::string>();
      kept.emplace_back(std::move(sortKey), jsonstrict::Encode(*record));
    }

    if (allOlder) {
      // Anything further back is older still, so the window is complete. Clearing the flag
      // prevents a warning about missing pages.
      hasMore = false;
      break;
    }
    if (!hasMore) break;
    auto next = chatAnalysisNextConversationCursor(*object, cursor, seenCursors);
    if (!next) {
      // The reason is worked out while the reply is still at hand and is used for the warning
      // after the loop.
      cursorProblem = rmsUnusableCursorReason(*object, seenCursors);
      break;
    }
    seenCursors.insert(*next);
    cursor = *next;
    ++pages;
  }
  // Still true only if the page cap was reached or no usable cursor came back; the other ways out
  // of the loop leave it false.
  if (hasMore) {
    rmsLogLine(fmt::format(
        "[WARN] Conversation pagination exhausted ({} pages) with hasMore=true for account {}; result may be incomplete",
        fetched, scope.AccountID));
    // The object below is committed as complete; the run's result must say it may not be.
    if (warningObserver_) {
      const std::string key = item.LogicalKey.String();
      warningObserver_(
          item, cursorProblem.empty()
                    ? fmt::format("{} may be incomplete: conversation paging stopped at the page cap ({} pages) "
                                  "with hasMore=true",
                                  key, maxConversationPages_)
                    : fmt::format("{} may be incomplete: conversation paging stopped after {} page{} with "
                                  "hasMore=true because {}",
                                  key, fetched, fetched == 1 ? "" : "s", cursorProblem));
    }
  }

  // Orders records by id, so the finished object does not depend on how the source spread them
  // over pages.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> texts;
  texts.reserve(kept.size());
  for (auto& [id, text] : kept) {
    texts.push_back(std::move(text));
    // Swapping with a temporary releases the string's storage at once, whereas clear() would keep
    // its capacity. The vector itself is released the same way below, before the candidate is
    // built.
    std::string().swap(id);
  }
  std::vector<std::pair<std::string, std::string>>().swap(kept);
  auto candidate =
      buildChatAnalysisConversationCandidateFromTexts(item.LogicalKey, item.Window, "", std::move(texts));
  if (!candidate) return std::unexpected(candidate.error());
  // Reported only after the candidate has been built, so a failed fetch is not observed as a
  // download.
  rmsObserve(acquisitionObserver_, item, AcquisitionOrigin::Downloaded);
  return candidate;
}

// Accepts the payload directly as an object or wrapped in a "content" array whose text part holds
// the payload as a JSON string. Either form may nest the conversations one level down under
// "data". The result is the object expected to hold "conversations".
std::expected<RmsValue, errors::Error> unwrapActiveMsgPayload(RmsValue reply) {
  if (!reply.is_object()) {
    return std::unexpected(SourceContractError("active conversation msg response must be an object"));
  }
  RmsValue object = std::move(reply);
  if (auto content = object.find("content"); content != object.end() && content->is_array()) {
    const RmsValue* text = nullptr;
    // The first part with a non-empty text is decoded, and later parts are ignored.
    for (const RmsValue& part : *content) {
      const RmsValue* t = jsonstrict::Member(part, "text");
      if (part.is_object() && t != nullptr && t->is_string() && !t->get_ref<const std::string&>().empty()) {
        text = t;
        break;
      }
    }
    // Content without any text means nothing was active, so it yields an empty list instead of an
    // error.
    if (text == nullptr) return RmsValue{{"conversations", RmsValue::array()}};
    auto decoded = jsonstrict::Decode(text->get_ref<const std::string&>());
    if (!decoded) {
      return std::unexpected(SourceContractError("active msg inner text is not JSON: " + decoded.error().message));
    }
    if (!decoded->is_object()) {
      return std::unexpected(SourceContractError("active msg inner text is not JSON: inner value is not an object"));
    }
    // `text` points into the old object and dangles after this assignment, so it must not be used
    // further down.
    object = std::move(*decoded);
  }
  // Only an explicit boolean false is a failure. A missing flag or one of another type lets the
  // payload through.
  if (const RmsValue* success = jsonstrict::Member(object, "success");
      success != nullptr && success->is_boolean() && !success->get<bool>()) {
    const RmsValue* message = jsonstrict::Member(object, "errorMsg");
    const std::string text = (message != nullptr && message->is_string()) ? message->get<std::string>() : "";
    return std::unexpected(SourceContractError("active msg backend error: " + text));
  }
  // Stepping into "data" requires that it really holds conversations; otherwise the outer object
  // is returned, which may carry them itself.
  if (auto data = object.find("data"); data != object.end() && data->is_object() && data->contains("conversations")) {
    return std::expected<RmsValue, errors::Error>(std::in_place, std::move(*data));
  }
  return object;
}

// More lenient than the conversation list: a payload without a conversations array gives no
// records, and entries without a non-empty string id or rows that are not objects are skipped.
// Failures come only from unwrapping the payload.
std::expected<std::vector<RmsValue>, errors::Error> parseActiveConversationMsgResponse(RmsValue reply) {
  auto payload = unwrapActiveMsgPayload(std::move(reply));
  if (!payload) return std::unexpected(payload.error());
  std::vector<RmsValue> records;
  RmsValue* conversations = payload->is_object() && payload->contains("conversations") ? &(*payload)["conversations"]
                                                                                        : nullptr;
  if (conversations == nullptr || !conversations->is_array()) return records;
  for (RmsValue& conversation : *conversations) {
    const RmsValue* id = jsonstrict::Member(conversation, "conversationId");
    if (!conversation.is_object() || id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      continue;
    }
    RmsValue messages = RmsValue::array();
    if (auto rows = conversation.find("messages"); rows != conversation.end() && rows->is_array()) {
      messages.get_ref<RmsValue::array_t&>().reserve(rows->size());
      for (RmsValue& row : *rows) {
        if (!row.is_object()) continue;
        if (auto entry = normalizeActiveConversationMessage(row)) messages.push_back(std::move(*entry));
        row = nullptr;  // read: the page shrinks as its messages are taken
      }
    }
    // A conversation whose messages were all dropped gives no record.
    if (messages.empty()) continue;
    RmsValue record = RmsValue::object();
    record["conversationId"] = *id;
    record["messages"] = std::move(messages);
    const std::string token(strutil::TrimView(stringValue(jsonstrict::Member(conversation, "chatToken"))));
    if (!token.empty()) {
      // Registered before the token is stored, so that log lines written from here on mask it.
      errors::RegisterSecret(token);
      record["chatToken"] = token;
    }
    records.push_back(std::move(record));
  }
  rmsSortByConversationID(records);
  return records;
}

// Builds the identity under which a message counts as already seen. The field name is part of the
// key, so messageId 7 and msgId 7 stay distinct. Without a usable id, the sending time, sender and
// content together decide, and two messages equal in all three count as one.
std::string activeMessageDedupKey(const RmsValue& message) {
  for (const std::string_view key : {"messageId", "msgId", "id"}) {
    const RmsValue* value = jsonstrict::Member(message, key);
    if (value == nullptr) continue;
    const std::string text = rmsDefaultText(message, key);
    if (!text.empty() && text != "<nil>") return std::string(key) + ":" + text;
  }
  return rmsDefaultText(message, "sentAt") + "|" + rmsDefaultText(message, "senderZelId") + "|" +
         rmsDefaultText(message, "content");
}

// Joins what the slices returned into one record per conversation. Messages arrive in slice order
// and the first of several equal ones is kept, so a message delivered by two neighbouring slices
// appears once.
std::vector<RmsValue> mergeActiveConversationRecords(
    std::map<std::string, std::vector<RmsValue>, std::less<>> messagesByConversation,
    const std::map<std::string, std::string, std::less<>>& tokenByConversation) {
  std::vector<RmsValue> records;
  for (auto& [id, messages] : messagesByConversation) {
    std::set<std::string, std::less<>> seen;
    RmsValue keptMessages = RmsValue::array();
    keptMessages.get_ref<RmsValue::array_t&>().reserve(messages.size());
    for (RmsValue& message : messages) {
      if (seen.insert(activeMessageDedupKey(message)).second) keptMessages.push_back(std::move(message));
    }
    // The remaining shells are freed per conversation, so the old and the merged lists do not all
    // exist at the same time.
    std::vector<RmsValue>().swap(messages);
    if (keptMessages.empty()) continue;
    RmsValue record = RmsValue::object();
    record["conversationId"] = id;
    record["messages"] = std::move(keptMessages);
    if (auto token = tokenByConversation.find(id); token != tokenByConversation.end()) {
      record["chatToken"] = token->second;
    }
    records.push_back(std::move(record));
  }
  rmsSortByConversationID(records);
  return records;
}

// Cuts the window into time slices, fetches them in parallel and merges the answers into one
// candidate. One failed slice fails the whole item, so an object with a gap in its day is not
// built. The optional observer hears only of success.
CandidateResult Source::FetchActiveMessages(const ctx::Context* context, const rms_dr::AnalysisPlanItem& item) const {
  if (auto ok = rmsCheckFetchPreconditions(source_, context); !ok) return std::unexpected(ok.error());
  if (item.LogicalKey.ObjectKind() != rms_oc::ObjectKindMessage) {
    return std::unexpected(rms_oc::ContractError("expected Message item"));
  }
  if (item.ExpectedConversationIDsFromLogicalKey) {
    return std::unexpected(rms_oc::ContractError("active Message item cannot declare a Conversation dependency"));
  }
  auto window = chatAnalysisWindowTimes(item.Window.Start, item.Window.EndExclusive);
  if (!window) return std::unexpected(window.error());
  const auto [start, end] = *window;
  const auto& scope = item.LogicalKey.Scope();
  std::string reason;
  // This request sends the account as a number, while FetchConversation sends it as text, so a
  // non-numeric id has to be refused before any call.
  const auto account = rmsParseInt64(scope.AccountID, &reason);
  if (!account) return std::unexpected(rms_oc::ContractError("accountID must be numeric: " + reason));

  // Differences, not sums, so a long slice near the end of time cannot overflow.
  const std::chrono::nanoseconds sliceLength = resolveActiveMsgSliceDuration();
  std::vector<std::pair<ChatInstant, ChatInstant>> slices;
  for (ChatInstant t = start; t < end;) {
    // The last slice takes whatever remains. With 24-hour slices, 36 hours give 24 + 12, and 48
    // hours give exactly two, since the equal case ends here and leaves no empty third slice.
    if (end - t <= sliceLength) {
      slices.emplace_back(t, end);
      break;
    }
    slices.emplace_back(t, t + sliceLength);
    t += sliceLength;
  }

  // The slice calls of one item share a derived context: the first failure
  // stops the rest, and the caller's cancellation reaches them too.
  std::stop_source derived;
  // If the caller has already cancelled, the callback runs during construction. It refers to
  // `derived`, which is declared first and therefore outlives it.
  std::stop_callback followParent(context->StopToken(), [&derived] { derived.request_stop(); });
  const ctx::Context sliceContext = context->WithStopToken(derived.get_token());
  // Sized up front because the workers hold references to its elements; it must not grow while
  // they run.
  std::vector<RmsSliceResult> results(slices.size());
  // Hands out slice indexes. The atomic increment gives each index to exactly one worker, and a
  // worker ends when it draws one past the last slice.
  std::atomic<std::size_t> nextSlice{0};
  const auto runSlices = [&] {
    for (std::size_t i = nextSlice++; i < slices.size(); i = nextSlice++) {
      RmsSliceResult& slot = results[i];
      if (derived.stop_requested()) {
        // A skipped slice must carry an error. Left empty, its slot would read as a success
        // without messages.
        slot.err = rms_dr::ContextError(sliceContext);
        continue;
      }
      RmsValue params = RmsValue::object();
      params["selfZelId"] = *account;
      params["domain"] = scope.Domain;
      // Activity and message times use the same slice bounds. Neighbouring slices share a boundary
      // millisecond, and a message returned by both is reduced to one in the merge.
      params["activeStartTime"] = rmsUnixMilli(slices[i].first);
      params["activeEndTime"] = rmsUnixMilli(slices[i].second);
      params["msgStartTime"] = rmsUnixMilli(slices[i].first);
      params["msgEndTime"] = rmsUnixMilli(slices[i].second);
      auto reply = source_->ListActiveConversationMessages(&sliceContext, params);
      if (!reply) {
        slot.err = reply.error();
        // Stops slices not yet started and signals those in flight through the shared context. The
        // loop goes on only to mark the remaining slots.
        derived.request_stop();
        continue;
      }
      auto records = parseActiveConversationMsgResponse(std::move(*reply));
      if (!records) {
        slot.err = records.error();
        derived.request_stop();
        continue;
      }
      slot.records = std::move(*records);
    }
  };
  // Bounded: several message items run at once, and an unbounded fan-out
  // of short slices would flood the remote side.
  const std::size_t workers = std::min(slices.size(), kMaxActiveMsgSliceParallelism);
  {
    // The inner scope matters: leaving it joins the threads, so all slots are complete before they
    // are read below.
    std::vector<std::jthread> pool;
    // One less than the worker count because the calling thread works too; the test keeps the
    // unsigned subtraction from wrapping at zero.
    pool.reserve(workers > 0 ? workers - 1 : 0);
    for (std::size_t w = 1; w < workers; ++w) {
      try {
        pool.emplace_back(runSlices);
      } catch (const std::system_error&) {
        break;  // fewer helpers: the threads already running take the remaining slices
      }
    }
    // Since the caller takes slices as well, all of them are handled even if no helper thread
    // could be started.
    runSlices();
  }

  errors::Error firstErr;
  errors::Error reported;
  std::map<std::string, std::vector<RmsValue>, std::less<>> messagesByConversation;
  std::map<std::string, std::string, std::less<>> tokenByConversation;
  for (RmsSliceResult& result : results) {
    if (result.err) {
      if (!firstErr) firstErr = result.err;
      // After one slice fails, others often hold just a cancellation, which would hide the cause.
      // If slice 0 was cancelled and slice 1 failed at the source, slice 1 is reported. With
      // several such failures, the last in slice order is taken.
      if (!rmsIsContextError(result.err)) reported = result.err;
      continue;
    }
    for (RmsValue& record : result.records) {
      const std::string id = stringValue(jsonstrict::Member(record, "conversationId"));
      RmsValue* messages = record.contains("messages") ? &record["messages"] : nullptr;
      if (id.empty() || messages == nullptr || !messages->is_array() || messages->empty()) continue;
      auto& list = messagesByConversation[id];
      // Slots are visited in slice order, so each list grows by slice from the window's start,
      // whichever worker finished first.
      for (RmsValue& message : *messages) list.push_back(std::move(message));
      const RmsValue* token = jsonstrict::Member(record, "chatToken");
      // The first non-empty token found for a conversation is kept, and those from later slices
      // are ignored.
      if (!tokenByConversation.contains(id) && token != nullptr && token->is_string() &&
          !token->get_ref<const std::string&>().empty()) {
        tokenByConversation.emplace(id, token->get<std::string>());
      }
    }
  }
  // When nothing but cancellations or deadlines occurred, the first of them is returned.
  if (!reported) reported = firstErr;
  if (reported) {
    derived.request_stop();
    return std::unexpected(reported);
  }

  // The messages have been moved out already; this frees the emptied records before the candidate
  // is built.
  std::vector<RmsSliceResult>().swap(results);
  auto candidate = buildChatAnalysisMessageCandidate(
      item.LogicalKey, item.Window, "",
      mergeActiveConversationRecords(std::move(messagesByConversation), tokenByConversation));
  derived.request_stop();
  if (!candidate) return std::unexpected(candidate.error());
  rmsObserve(acquisitionObserver_, item, AcquisitionOrigin::Downloaded);
  return candidate;
}

}  // namespace sellbox::chatdownload
