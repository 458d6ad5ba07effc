// The Ready builder's steps. Every captured object is read on its own, side
// by side, into texts put aside; the merges then go in plan order, so the
// first error is the one a one-by-one build would meet; and the two data
// files are written from those texts in their canonical form, never as trees.
#include "chatdownload/ready/ready_builder.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <chrono>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "ctx/run_each.hpp"
#include "strutil/strutil.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectcontract/objects.hpp"
#include "objectstore/storage.hpp"
#include "pathutils/spill.hpp"
#include "chatdownload/ready/acquisition_stats.hpp"
#include "chatdownload/ready/provenance.hpp"
#include "chatdownload/shared/plan_item.hpp"
#include "errors/try.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/raw.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "biztime/dates.hpp"

namespace sellbox::chatdownload {

namespace oc = objectcontract;
namespace om = objectmodel;
namespace {

using Json = jsonstrict::Value;


errors::Error chatAnalysisDownloadReadyError(std::string_view detail) { return oc::ContractError(detail); }

std::unexpected<errors::Error> fail(std::string_view detail) {
  return std::unexpected(chatAnalysisDownloadReadyError(detail));
}



// The business-zone clock text of a stored instant, in whole seconds.
std::string clockText(const oc::ObjectInstant& instant) {
  return biztime::chatCSTDateTimeText(std::chrono::sys_seconds{std::chrono::seconds{instant.UnixSeconds}});
}

std::int64_t unixMillis(const oc::ObjectInstant& instant) {
  return instant.UnixSeconds * 1000 + instant.Nanos / 1000000;
}

bool later(const oc::ObjectInstant& a, const oc::ObjectInstant& b) { return b.Before(a); }

std::expected<oc::WindowInstants, errors::Error> chatAnalysisDownloadReadyWindow(const oc::ObjectWindow& window) {
  auto start = oc::ParseRFC3339Instant(window.Start);
  if (!start) return fail("AnalysisPlan window.start is invalid");
  auto end = oc::ParseRFC3339Instant(window.EndExclusive);
  if (!end || !start->Before(*end)) return fail("AnalysisPlan window.endExclusive is invalid");
  return oc::WindowInstants{*start, *end};
}

std::expected<std::string, errors::Error> chatAnalysisDownloadReadyGeneratedAt(
    const jobruntime::AnalysisPlan& plan, const om::FinalizeCapture& capture) {
  std::optional<oc::ObjectInstant> latest;
  for (const auto& item : plan.Items) {
    SELLBOX_ASSIGN_OR_RETURN(oc::WindowInstants window, chatAnalysisDownloadReadyWindow(item.Window));
    if (!latest || later(window.EndExclusive, *latest)) latest = window.EndExclusive;
  }
  for (const auto& object : capture.Items) {
    auto observed = oc::ParseRFC3339Instant(object.ObservedThrough);
    if (!observed) return fail("FinalizeCapture observedThrough is invalid");
    if (!latest || later(*observed, *latest)) latest = *observed;
  }
  if (!latest) return fail("sealed AnalysisPlan has no generatedAt boundary");
  return oc::FormatRFC3339UTC(latest->UnixSeconds, 0);
}

// The instant of a message's sentAt member (null when it has none).
std::expected<oc::ObjectInstant, errors::Error> sentAtValue(const Json* sentAt) {
  if (sentAt == nullptr || !sentAt->is_string()) return fail("message sentAt is required");
  const std::string& text = sentAt->get_ref<const std::string&>();
  if (text.empty()) return fail("message sentAt is required");
  if (strutil::Trim(text) != text) return fail("message sentAt is invalid");
  auto instant = oc::ParseRFC3339Instant(text);
  if (!instant) return fail("message sentAt is invalid");
  return *instant;
}

std::expected<oc::ObjectInstant, errors::Error> chatAnalysisDownloadReadySentAt(const Json& message) {
  return sentAtValue(jsonstrict::Member(message, "sentAt"));
}

// The same from a message's text, which a build has checked already: only
// its sentAt member is decoded.
std::expected<oc::ObjectInstant, errors::Error> sentAtOfText(std::string_view message) {
  const std::string_view raw = jsonstrict::RawMember(message, "sentAt");
  if (raw.empty()) return fail("message sentAt is required");
  auto value = jsonstrict::Decode(raw);
  if (!value) return fail("message sentAt is required");
  return sentAtValue(&*value);
}

std::expected<std::string, errors::Error> validateChatAnalysisDownloadReadyChatLink(std::string_view link) {
  if (link.empty() || strutil::Trim(link) != link) return fail("chatLink must be canonical");
  const auto invalid = [] { return fail("chatLink must be an absolute HTTPS URL without userinfo"); };
  for (unsigned char c : link) {
    if (c <= 0x20 || c == 0x7f) return invalid();
  }
  const std::size_t colon = link.find(':');
  if (colon == std::string_view::npos || !strutil::EqualFold(link.substr(0, colon), "https")) return invalid();
  std::string_view rest = link.substr(colon + 1);
  if (!rest.starts_with("//")) return invalid();
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return invalid();
  std::string_view host = authority;
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return invalid();
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return invalid();
  return std::string(link);
}

// Reads an unsigned 64-bit decimal literal; nullopt when it is none.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void copyKeys(const Json& from, Json& to, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const Json* value = jsonstrict::Member(from, key)) to[std::string(key)] = *value;
  }
}

std::expected<Json, errors::Error> buildChatAnalysisDownloadReadyLatestMessage(const Json& envelope) {
  SELLBOX_ASSIGN_OR_RETURN(oc::ObjectInstant sentAt, chatAnalysisDownloadReadySentAt(envelope));
  Json out = Json::object();
  out["sendTime"] = clockText(sentAt);
  out["timestamp"] = unixMillis(sentAt);
  copyKeys(envelope, out, {"messageId", "senderZelId", "text", "card", "isRead", "quoteMessage"});
  return out;
}

std::expected<Json, errors::Error> buildChatAnalysisDownloadReadyConversation(const Json& record,
                                                                              const std::string& sellerID) {
  Json out = Json::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it.key() == "latestMessage" || it.key() == "chatLink") continue;
    out[it.key()] = it.value();
  }
  std::string chatLink;
  if (const Json* link = jsonstrict::Member(record, "chatLink")) {
    if (!link->is_string()) return fail("chatLink must be a string");
    SELLBOX_ASSIGN_OR_RETURN(chatLink,
                             validateChatAnalysisDownloadReadyChatLink(link->get_ref<const std::string&>()));
  }
  out["sellerZelId"] = sellerID;
  bool hasUnread = false;
  if (const Json* unread = jsonstrict::Member(record, "unreadMessageCount")) {
    if (!jsonstrict::IsNumber(*unread)) return fail("unreadMessageCount is not a canonical integer");
    auto value = parseUnsigned(jsonstrict::NumberText(*unread));
    if (!value) return fail("unreadMessageCount is not a non-negative integer");
    hasUnread = *value > 0;
  }
  out["hasUnread"] = hasUnread;
  out["lastActiveTime"] = "";
  if (const Json* latest = jsonstrict::Member(record, "latestMessage"); latest != nullptr && latest->is_object()) {
    SELLBOX_ASSIGN_OR_RETURN(Json ready, buildChatAnalysisDownloadReadyLatestMessage(*latest));
    out["lastActiveTime"] = ready["sendTime"];
    out["latestMessage"] = std::move(ready);
  }
  out["chatLink"] = chatLink;
  return out;
}

std::string compositeKey(std::string_view accountID, std::string_view conversationID) {
  std::string key(accountID);
  key.push_back('\0');
  key.append(conversationID);
  return key;
}

// A Ready message kept as where its source message text stands in the
// build's message store (a pathutils::Spill): each captured object is read,
// its messages put aside and the object dropped, so the build holds no
// object and no tree of every message; each is rendered straight into the
// messages file from its text. Its time is read again from the text as its
// group is written: kept for every message of the request, it took a third
// of the build's memory.
struct ChatAnalysisDownloadReadyMessageValue {
  std::int64_t At = 0;
  std::uint32_t Size = 0;
};

// A Ready conversation entry kept as its text, as it stands in the
// conversations file, with the two members a message group reads: a tree of
// every conversation would take many times the file.
struct ConversationEntry {
  std::string Text;                    // empty once spilled
  std::optional<Json> ConversationID;  // the record's own member, when it has one
  std::string BuyerID;                 // contactZelId trimmed, when it is a string
  std::int64_t SpillAt = -1;           // where the text stands in the spill file, once spilled
  std::size_t SpillSize = 0;
};

// The rendered conversation entries and the source messages of a build
// given a scratch directory are put aside in a spill there until the Ready
// files take them: they would otherwise stand whole in memory while the
// messages are merged. Appended to from the prepare threads; read back in
// key order. Without a directory the texts are kept in memory.
//
// Moves the entry's text into the spill.
errors::Error spillEntry(pathutils::Spill& spill, ConversationEntry& entry) {
  auto at = spill.Put(entry.Text);
  if (!at) return std::move(at.error());
  entry.SpillAt = *at;
  entry.SpillSize = entry.Text.size();
  std::string().swap(entry.Text);
  return {};
}

// Appends the entry's text to `out`, from the spill when spilled.
errors::Error appendEntryText(const pathutils::Spill& spill, const ConversationEntry& entry, std::string& out) {
  if (entry.SpillAt < 0) {
    out += entry.Text;
    return {};
  }
  return spill.AppendAt(entry.SpillAt, entry.SpillSize, out);
}

// An entry's text, wherever it stands.
std::expected<std::string, errors::Error> entryText(const ConversationEntry& entry, const pathutils::Spill* spill) {
  if (entry.SpillAt < 0 || spill == nullptr) return entry.Text;
  std::string text;
  if (errors::Error err = appendEntryText(*spill, entry, text)) return std::unexpected(std::move(err));
  return text;
}

struct ChatAnalysisDownloadReadyMessageGroup {
  std::optional<Json> ConversationID;
  std::string BuyerID;
  // Known only from its messages: listed by its id in the conversations file.
  bool MessagesOnly = false;
  std::vector<ChatAnalysisDownloadReadyMessageValue> Messages;
};

// Where entries stand: document, conversations array, entry; and a Ready
// message: document, conversations array, group object, messages array,
// message.
constexpr int kEntryLevel = 2;
constexpr int kMessageLevel = 4;

using ConversationMap = std::map<std::string, ConversationEntry>;
using GroupMap = std::map<std::string, ChatAnalysisDownloadReadyMessageGroup>;

std::expected<void, errors::Error> appendValue(std::string& out, const Json& value, int level) {
  if (auto r = oc::AppendCanonicalJSON(out, value, level); !r) {
    return std::unexpected(errors::Wrapf("marshal runtime JSON", r.error()));
  }
  return {};
}

std::expected<ConversationEntry, errors::Error> renderConversationEntry(const Json& entry) {
  ConversationEntry out;
  SELLBOX_TRY(appendValue(out.Text, entry, kEntryLevel));
  if (const Json* id = jsonstrict::Member(entry, "conversationId")) out.ConversationID = *id;
  if (const Json* contact = jsonstrict::Member(entry, "contactZelId"); contact != nullptr && contact->is_string()) {
    out.BuyerID = strutil::Trim(contact->get_ref<const std::string&>());
  }
  return out;
}

// The entry a text was rendered from; only a duplicate needs it back.
std::expected<Json, errors::Error> entryValue(const ConversationEntry& entry, const pathutils::Spill* spill) {
  jsonstrict::DecodeOptions unbounded;
  unbounded.max_depth = 0;
  SELLBOX_ASSIGN_OR_RETURN(std::string text, entryText(entry, spill));
  auto value = jsonstrict::Decode(text, unbounded);
  if (!value) return fail("Ready conversation entry is not JSON: " + value.error().message);
  return std::move(*value);
}

std::expected<void, errors::Error> mergeChatAnalysisDownloadReadyConversation(ConversationMap& entries,
                                                                             const std::string& key,
                                                                             ConversationEntry entry,
                                                                             const pathutils::Spill* spill) {
  auto it = entries.find(key);
  if (it == entries.end()) {
    entries.emplace(key, std::move(entry));
    return {};
  }
  SELLBOX_ASSIGN_OR_RETURN(Json a, entryValue(it->second, spill));
  SELLBOX_ASSIGN_OR_RETURN(Json b, entryValue(entry, spill));
  a.erase("chatLink");
  b.erase("chatLink");
  if (oc::SortedJSONObjects(a) != oc::SortedJSONObjects(b)) {
    return std::unexpected(errors::Wrapf("duplicate Conversation " + key,
                                         chatAnalysisDownloadReadyError(
                                             "same account/conversation has conflicting business records")));
  }
  return {};
}

std::expected<void, errors::Error> validateChatAnalysisDownloadReadyCoverage(const jobruntime::AnalysisPlanItem& item,
                                                                            const oc::ObjectScope& scope,
                                                                            const oc::ObjectWindow& window) {
  const oc::ObjectCoverage current{item.LogicalKey, item.LogicalKey.ObjectKind(), scope, window};
  const auto cmp = oc::CompareObjectCoverage(current, item.RequiredCoverage());
  if (cmp != oc::CoverageComparison::Equal && cmp != oc::CoverageComparison::CurrentCoversCandidate) {
    return fail("captured Object does not cover AnalysisPlan window for " + item.LogicalKey.String());
  }
  return {};
}

// One captured object and, where the capture decoded its bytes, what it
// found in them.
struct Captured {
  const om::FinalizeCapture* Capture = nullptr;
  const om::FinalizeCapturedObject* Object = nullptr;
  const om::FinalizeCapturedProof* Proof = nullptr;
};

// What the builder reads of a captured object: its bytes, read again and
// held to the capture's checksum, and its records, which lie in them.
struct ObjectParts {
  oc::ObjectScope Scope;
  oc::ObjectWindow Window;
  std::unique_ptr<const std::string> Bytes;
  std::string_view Records;
};

// The capture's proof stands in for decoding the object again; an object
// without one (a capture put together otherwise) is decoded here.
std::expected<ObjectParts, errors::Error> readCaptured(const Captured& captured, const oc::LogicalKey& key) {
  auto read = captured.Capture->ReadVerified(*captured.Object);
  if (!read) return std::unexpected(std::move(read.error()));
  ObjectParts out;
  out.Bytes = std::make_unique<const std::string>(std::move(*read));
  const std::string& bytes = *out.Bytes;
  out.Records = jsonstrict::RawMember(bytes, "records");
  if (captured.Proof != nullptr) {
    out.Scope = captured.Proof->Coverage.Scope;
    out.Window = captured.Proof->Coverage.Window;
    return out;
  }
  std::string records;
  std::string_view kind = "Conversation";
  if (key.ObjectKind() == oc::ObjectKindMessage) {
    kind = "Message";
    SELLBOX_ASSIGN_OR_RETURN(oc::MessageObject object, oc::DecodePersistedMessageObject(bytes, key));
    out.Scope = std::move(object.Scope);
    out.Window = std::move(object.Window);
    records = std::move(object.Records);
  } else {
    SELLBOX_ASSIGN_OR_RETURN(oc::ConversationObject object, oc::DecodePersistedConversationObject(bytes, key));
    out.Scope = std::move(object.Scope);
    out.Window = std::move(object.Window);
    records = std::move(object.Records);
  }
  if (out.Records != records) return fail("captured " + std::string(kind) + " records differ from their object");
  return out;
}

// A Conversation object's records built into Ready entries, ready to merge.
// `Stopped` is the record error that ended them early: it counts only after
// the entries before it are merged, as a conflict among those comes first.
struct PreparedConversations {
  std::vector<std::pair<std::string, ConversationEntry>> Entries;  // composite key, entry
  errors::Error Stopped;
  std::int64_t Records = 0;  // in the object
};

// Reads only the item's own object, so items may be prepared side by side.
std::expected<PreparedConversations, errors::Error> prepareConversations(const jobruntime::AnalysisPlanItem& item,
                                                                         const Captured& captured,
                                                                             pathutils::Spill* spill) {
  SELLBOX_ASSIGN_OR_RETURN(ObjectParts object, readCaptured(captured, item.LogicalKey));
  SELLBOX_TRY(validateChatAnalysisDownloadReadyCoverage(item, object.Scope, object.Window));
  SELLBOX_ASSIGN_OR_RETURN(std::vector<std::string_view> records,
                           rawChatAnalysisDownloadReadyRecords(object.Records));
  PreparedConversations out;
  out.Records = static_cast<std::int64_t>(records.size());
  out.Entries.reserve(records.size());
  for (std::string_view raw : records) {
    SELLBOX_ASSIGN_OR_RETURN(Json record, decodeChatAnalysisDownloadReadyRecord(raw));
    auto entry = buildChatAnalysisDownloadReadyConversation(record, object.Scope.AccountID);
    if (!entry) {
      out.Stopped = std::move(entry.error());
      break;
    }
    std::string conversationID;
    if (const Json* id = jsonstrict::Member(record, "conversationId"); id != nullptr && id->is_string()) {
      conversationID = id->get<std::string>();
    }
    auto rendered = renderConversationEntry(*entry);
    if (!rendered) {
      out.Stopped = errors::Wrapf("marshal conversations Ready", rendered.error());
      break;
    }
    if (spill != nullptr) {
      if (errors::Error err = spillEntry(*spill, *rendered)) return std::unexpected(std::move(err));
    }
    out.Entries.emplace_back(compositeKey(object.Scope.AccountID, conversationID), std::move(*rendered));
  }
  return out;
}

std::expected<void, errors::Error> mergeConversations(PreparedConversations prepared,
                                                      ConversationMap& entries, const pathutils::Spill* spill) {
  for (auto& [key, entry] : prepared.Entries) {
    SELLBOX_TRY(mergeChatAnalysisDownloadReadyConversation(entries, key, std::move(entry), spill));
  }
  if (prepared.Stopped) return std::unexpected(std::move(prepared.Stopped));
  return {};
}

Json buildChatAnalysisDownloadReadyMessage(const Json& envelope, const oc::ObjectInstant& sentAt,
                                           const std::string& buyerID) {
  Json out = Json::object();
  std::string from = "unknown";
  if (const Json* sender = jsonstrict::Member(envelope, "senderZelId");
      sender != nullptr && sender->is_string() && !buyerID.empty()) {
    from = sender->get_ref<const std::string&>() == buyerID ? "buyer" : "seller";
  }
  out["from"] = from;
  out["time"] = clockText(sentAt);
  copyKeys(envelope, out, {"messageId", "text", "card", "content", "senderRole", "isRead", "quoteMessage"});
  return out;
}

// One Message record's share: the group it joins and its messages inside the
// item's window, in record order.
struct PreparedMessageRecord {
  std::string Key;
  std::string ConversationID;
  std::vector<ChatAnalysisDownloadReadyMessageValue> Messages;
};

struct PreparedMessages {
  std::vector<PreparedMessageRecord> Records;
};

// Reads only the item's own object; the conversation a group starts from is
// looked up at the merge, so this needs no Conversation item merged first.
std::expected<PreparedMessages, errors::Error> prepareMessages(const jobruntime::AnalysisPlanItem& item,
                                                               const Captured& captured, pathutils::Spill& store) {
  SELLBOX_ASSIGN_OR_RETURN(ObjectParts object, readCaptured(captured, item.LogicalKey));
  SELLBOX_TRY(validateChatAnalysisDownloadReadyCoverage(item, object.Scope, object.Window));
  SELLBOX_ASSIGN_OR_RETURN(oc::WindowInstants window, chatAnalysisDownloadReadyWindow(item.Window));
  // Records are decoded one at a time: the object's whole tree would take
  // many times its bytes, several objects being read side by side.
  SELLBOX_ASSIGN_OR_RETURN(std::vector<std::string_view> rawRecords,
                           rawChatAnalysisDownloadReadyRecords(object.Records));
  PreparedMessages out;
  out.Records.reserve(rawRecords.size());
  // The kept messages' texts, put aside together once the object is read:
  // room for them at once, as the records hold them all, rather than
  // doubling (which held up to three times them while it moved).
  std::string kept;
  kept.reserve(object.Records.size());
  for (std::size_t r = 0; r < rawRecords.size(); ++r) {
    SELLBOX_ASSIGN_OR_RETURN(Json record, decodeChatAnalysisDownloadReadyRecord(rawRecords[r]));
    const Json* id = jsonstrict::Member(record, "conversationId");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    const std::string& conversationID = id->get_ref<const std::string&>();
    // Joined even without messages in the window, as the group is made then.
    PreparedMessageRecord& joined = out.Records.emplace_back();
    joined.Key = compositeKey(object.Scope.AccountID, conversationID);
    joined.ConversationID = conversationID;
    const Json* messages = jsonstrict::Member(record, "messages");
    if (messages == nullptr || !messages->is_array()) continue;
    const std::vector<std::string_view> rawMessages =
        jsonstrict::RawElements(jsonstrict::RawMember(rawRecords[r], "messages"));
    if (rawMessages.size() != messages->size()) return fail("captured Message records differ from their object");
    // Held for every record of the request until the merge: grown by
    // doubling, most would keep room for half as many messages again.
    joined.Messages.reserve(rawMessages.size());
    for (std::size_t m = 0; m < rawMessages.size(); ++m) {
      const Json& message = (*messages)[m];
      if (!message.is_object()) continue;
      SELLBOX_ASSIGN_OR_RETURN(oc::ObjectInstant sentAt, chatAnalysisDownloadReadySentAt(message));
      if (sentAt.Before(window.Start) || !sentAt.Before(window.EndExclusive)) continue;
      if (rawMessages[m].size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail("captured Message record is too large");
      }
      joined.Messages.push_back(
          {static_cast<std::int64_t>(kept.size()), static_cast<std::uint32_t>(rawMessages[m].size())});
      kept += rawMessages[m];
    }
  }
  if (!kept.empty()) {
    SELLBOX_ASSIGN_OR_RETURN(std::int64_t at, store.Put(kept));
    for (auto& record : out.Records) {
      for (auto& message : record.Messages) message.At += at;
    }
  }
  return out;
}

void mergeMessages(PreparedMessages prepared, const ConversationMap& entries, GroupMap& groups) {
  for (auto& record : prepared.Records) {
    auto group = groups.find(record.Key);
    if (group == groups.end()) {
      ChatAnalysisDownloadReadyMessageGroup fresh;
      if (auto entry = entries.find(record.Key); entry != entries.end()) {
        fresh.ConversationID = entry->second.ConversationID;
        fresh.BuyerID = entry->second.BuyerID;
      } else {
        fresh.ConversationID = Json(record.ConversationID);
        fresh.MessagesOnly = true;
      }
      group = groups.emplace(std::move(record.Key), std::move(fresh)).first;
    }
    auto& messages = group->second.Messages;
    if (messages.empty()) {
      messages = std::move(record.Messages);
    } else {
      messages.insert(messages.end(), record.Messages.begin(), record.Messages.end());
    }
  }
}

// Objects decoded at once: the calling thread and a helper for every
// kItemsPerThread items beyond the first, as a thread costs more to start
// than a few objects take to decode.
constexpr std::size_t kMaxThreads = 4;
constexpr std::size_t kItemsPerThread = 8;
// And no more of them at once than this many bytes of objects: each thread
// holds its object and the texts it keeps, so threads chosen by the count
// of items alone made the peak grow with the days past eight.
constexpr std::int64_t kObjectBytesAtOnce = std::int64_t{2} << 20;

// A plan item's prepare step as it came back: what it gave or what it threw,
// raised in plan order as the sequential build would have.
template <class Prepared>
struct PreparedItem {
  const jobruntime::AnalysisPlanItem* Item = nullptr;
  std::expected<Prepared, errors::Error> Result;
  std::exception_ptr Thrown;
};

Json chatAnalysisReadyMeta(const std::string& generatedAt, const Request& request) {
  Json meta = Json::object();
  meta["generatedAt"] = generatedAt;
  Json scope = Json::object();
  scope["accountIds"] = Json::array();
  for (const auto& id : request.Scope.AccountIDs) scope["accountIds"].push_back(id);
  scope["domain"] = request.Scope.Domain;
  meta["scope"] = std::move(scope);
  Json range = Json::object();
  range["endDate"] = request.TimeRange.EndDate;
  range["startDate"] = request.TimeRange.StartDate;
  range["timezone"] = request.TimeRange.Timezone;
  meta["timeRange"] = std::move(range);
  meta["totalFailedWorkItems"] = 0;
  return meta;
}

bool keyFailed(const std::map<std::string, bool>& failedKeys, const std::string& key) {
  auto it = failedKeys.find(key);
  return it != failedKeys.end() && it->second;
}

// What the two data files say of the run: the failed keys in byte order,
// and "failed" when every unit the download was to make failed (its message
// days, or every item of a plan without any), so that a dataset that holds
// nothing is never read as ready. A partial run stays "ready" with its
// failures listed.
struct DataStatus {
  std::string Status = std::string(jobruntime::RuntimeStatusReady);
  Json Failures = Json::array();
};

DataStatus dataStatus(const jobruntime::AnalysisPlan& plan, const std::map<std::string, bool>& failedKeys) {
  DataStatus out;
  for (const auto& [key, failed] : failedKeys) {
    if (failed) out.Failures.push_back(key);
  }
  if (out.Failures.empty()) return out;
  std::size_t messageUnits = 0;
  std::size_t failedMessageUnits = 0;
  std::size_t failedItems = 0;
  for (const auto& item : plan.Items) {
    const bool failed = keyFailed(failedKeys, item.LogicalKey.String());
    failedItems += failed ? 1 : 0;
    if (item.LogicalKey.ObjectKind() == oc::ObjectKindMessage) {
      ++messageUnits;
      failedMessageUnits += failed ? 1 : 0;
    }
  }
  const bool nothingMade = messageUnits > 0 ? failedMessageUnits == messageUnits : failedItems == plan.Items.size();
  if (nothingMade) out.Status = std::string(jobruntime::RuntimeStatusFailed);
  return out;
}

Json dataFile(std::string_view schemaVersion, const std::string& analysisRequestID, Json conversations, Json meta,
              const DataStatus& status) {
  meta["totalFailedWorkItems"] = status.Failures.size();
  Json out = Json::object();
  out["analysisRequestId"] = analysisRequestID;
  out["conversations"] = std::move(conversations);
  out["failures"] = status.Failures;
  out["meta"] = std::move(meta);
  out["schemaVersion"] = schemaVersion;
  out["status"] = status.Status;
  out["warnings"] = Json::array();
  return out;
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Writes `top` with a conversations member in its sorted place, byte for
// byte what MarshalCanonicalJSON gives for the whole document: `top` is the
// document without its conversations member, and `conversations(out)`
// appends that member's text as it stands one level deep. The document is
// written into `out` as it goes, so a large one is never held twice.
template <class WriteConversations>
std::expected<void, errors::Error> writeDocument(std::string& out, const Json& top,
                                                 const WriteConversations& conversations) {
  const std::string conversationsName = "conversations";
  std::vector<std::pair<std::string, const Json*>> members;
  for (auto it = top.begin(); it != top.end(); ++it) members.emplace_back(it.key(), &it.value());
  members.emplace_back(conversationsName, nullptr);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += "{\n";
  for (std::size_t m = 0; m < members.size(); ++m) {
    indent(out, 1);
    SELLBOX_TRY(appendValue(out, Json(members[m].first), 1));
    out += ": ";
    if (members[m].second != nullptr) {
      SELLBOX_TRY(appendValue(out, *members[m].second, 1));
    } else {
      SELLBOX_TRY(conversations(out));
    }
    out += m + 1 < members.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return {};
}

// Array elements written per part of a Ready file, and the parts written
// side by side before they are appended.
constexpr std::size_t kElementsPerPart = 16;
constexpr std::size_t kPartsPerRound = 4 * kMaxThreads;

// Appends the text of an array one level deep in a document. Its elements
// are written in runs side by side, each run into a text of its own, a few
// runs at a time, each appended in order and freed as soon as it is: only
// those runs stand beside the file. The first failure in element order is
// the one reported. `element(out, i)` appends element i as it stands two
// levels deep.
template <class WriteElement, class Drain>
std::expected<void, errors::Error> appendArray(std::string& out, std::size_t count, const WriteElement& element,
                                               const Drain& drain) {
  if (count == 0) {
    out += "[]";
    return {};
  }
  const std::size_t parts = (count + kElementsPerPart - 1) / kElementsPerPart;
  for (std::size_t first = 0; first < parts; first += kPartsPerRound) {
    const std::size_t round = std::min(kPartsPerRound, parts - first);
    std::vector<std::string> texts(round);
    std::vector<errors::Error> failed(round);
    std::vector<std::exception_ptr> thrown(round);
    ctx::RunEach(round, kMaxThreads, 1, [&](std::size_t r) {
      try {
        std::string& text = texts[r];
        const std::size_t p = first + r;
        const std::size_t end = std::min(count, (p + 1) * kElementsPerPart);
        for (std::size_t i = p * kElementsPerPart; i < end; ++i) {
          text += i == 0 ? "[\n" : ",\n";
          indent(text, 2);
          if (auto written = element(text, i); !written) {
            failed[r] = std::move(written.error());
            return;
          }
        }
      } catch (...) {
        thrown[r] = std::current_exception();
      }
    });
    for (std::size_t r = 0; r < round; ++r) {
      if (thrown[r]) std::rethrow_exception(thrown[r]);
      if (failed[r]) return std::unexpected(std::move(failed[r]));
      out += texts[r];
      std::string().swap(texts[r]);
      if (errors::Error err = drain()) return std::unexpected(std::move(err));
    }
  }
  out += '\n';
  indent(out, 1);
  out += ']';
  return {};
}

// A Ready file as an artifact: kept whole in memory, or, given a scratch
// directory, written out as it grew into an unnamed file there (it goes
// with its last owner), checksummed on the way.
std::expected<jobruntime::DatasetManifestArtifact, errors::Error> finishArtifact(pathutils::StreamedFile& out,
                                                                                 std::string_view name) {
  SELLBOX_ASSIGN_OR_RETURN(pathutils::StreamedFile::Written written, out.Finish());
  jobruntime::DatasetManifestArtifact artifact;
  artifact.RelativePath = std::string(name);
  if (!written.File.Valid()) {
    artifact.CanonicalBytes = std::move(written.Text);
    return artifact;
  }
  artifact.File = std::make_shared<const jobruntime::DatasetManifestArtifactFile>(
      std::move(written.File), written.Size, "sha256:" + written.SHA256Hex);
  return artifact;
}

// The messages file, written from the rendered messages; each group's
// messages go as soon as the group is written.
std::expected<void, errors::Error> writeMessagesFile(const Json& top, GroupMap& groups, const pathutils::Spill& store,
                                                     pathutils::StreamedFile& out) {
  std::vector<ChatAnalysisDownloadReadyMessageGroup*> written;
  std::size_t estimate = 0;
  for (auto& [key, group] : groups) {
    if (group.Messages.empty()) continue;
    written.push_back(&group);
    estimate += 256;
    for (const auto& message : group.Messages) estimate += 2 * std::size_t{message.Size} + 256;
  }
  // As deep as the records were read.
  jsonstrict::DecodeOptions unbounded;
  unbounded.max_depth = 0;
  auto element = [&](std::string& out, std::size_t g) -> std::expected<void, errors::Error> {
    ChatAnalysisDownloadReadyMessageGroup& group = *written[g];
    out += "{\n";
    if (group.ConversationID) {
      indent(out, 3);
      out += "\"conversationId\": ";
      SELLBOX_TRY(appendValue(out, *group.ConversationID, 3));
      out += ",\n";
    }
    indent(out, 3);
    out += "\"messages\": [\n";
    // A group's messages mostly stand together: one read takes their span,
    // unless they lie far apart.
    std::int64_t lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t hi = 0;
    std::int64_t total = 0;
    for (const auto& message : group.Messages) {
      lo = std::min(lo, message.At);
      hi = std::max(hi, message.At + static_cast<std::int64_t>(message.Size));
      total += message.Size;
    }
    const bool spanned = !group.Messages.empty() && hi - lo <= 2 * total + 65536;
    std::string span;
    if (spanned) {
      if (errors::Error err = store.AppendAt(lo, static_cast<std::size_t>(hi - lo), span)) {
        return std::unexpected(std::move(err));
      }
    }
    // Each message's text, and the group's messages in time order, those
    // sent at one instant in the order they were merged.
    std::vector<std::string> apart;
    if (!spanned) apart.resize(group.Messages.size());
    const auto textOf = [&](std::size_t i) -> std::expected<std::string_view, errors::Error> {
      const ChatAnalysisDownloadReadyMessageValue& value = group.Messages[i];
      if (spanned) return std::string_view(span).substr(static_cast<std::size_t>(value.At - lo), value.Size);
      if (apart[i].empty() && value.Size > 0) {
        if (errors::Error err = store.AppendAt(value.At, value.Size, apart[i])) return std::unexpected(std::move(err));
      }
      return std::string_view(apart[i]);
    };
    std::vector<std::pair<oc::ObjectInstant, std::size_t>> order;
    order.reserve(group.Messages.size());
    for (std::size_t i = 0; i < group.Messages.size(); ++i) {
      SELLBOX_ASSIGN_OR_RETURN(std::string_view text, textOf(i));
      SELLBOX_ASSIGN_OR_RETURN(oc::ObjectInstant sentAt, sentAtOfText(text));
      order.emplace_back(sentAt, i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first.Before(b.first); });
    for (std::size_t k = 0; k < order.size(); ++k) {
      indent(out, kMessageLevel);
      SELLBOX_ASSIGN_OR_RETURN(std::string_view text, textOf(order[k].second));
      auto source = jsonstrict::Decode(text, unbounded);
      if (!source) return fail("captured Message record is not JSON: " + source.error().message);
      SELLBOX_TRY(appendValue(out, buildChatAnalysisDownloadReadyMessage(*source, order[k].first, group.BuyerID),
                              kMessageLevel));
      out += k + 1 < order.size() ? ",\n" : "\n";
    }
    std::vector<ChatAnalysisDownloadReadyMessageValue>().swap(group.Messages);
    indent(out, 3);
    out += "]\n";
    indent(out, 2);
    out += '}';
    return {};
  };
  out.Reserve(estimate);
  return writeDocument(out.Text, top, [&](std::string& into) {
    return appendArray(into, written.size(), element, [&] { return out.Drain(); });
  });
}

// The conversations file from the rendered entries, each freed once written.
std::expected<void, errors::Error> writeConversationsFile(const Json& top, ConversationMap& entries,
                                                          const pathutils::Spill* spill, pathutils::StreamedFile& out) {
  std::size_t estimate = 0;
  for (const auto& [key, entry] : entries) estimate += entry.Text.size() + entry.SpillSize + 8;
  out.Reserve(estimate);
  return writeDocument(out.Text, top, [&](std::string& into) -> std::expected<void, errors::Error> {
    if (entries.empty()) {
      into += "[]";
      return {};
    }
    bool first = true;
    // Maps iterate by composite key bytes: account id, then conversation id.
    for (auto it = entries.begin(); it != entries.end(); it = entries.erase(it)) {
      into += first ? "[\n" : ",\n";
      first = false;
      indent(into, kEntryLevel);
      if (spill != nullptr) {
        if (errors::Error err = appendEntryText(*spill, it->second, into)) return std::unexpected(std::move(err));
      } else {
        into += it->second.Text;
      }
      if (errors::Error err = out.Drain()) return std::unexpected(std::move(err));
    }
    into += '\n';
    indent(into, 1);
    into += ']';
    return {};
  });
}

struct ValidatedInput {
  jobruntime::AnalysisPlan Plan;
  // Captured key text -> the capture's object and proof; its bytes are read
  // again as it is prepared.
  std::map<std::string, Captured> Objects;
};

std::expected<ValidatedInput, errors::Error> validateChatAnalysisDownloadReadyInput(const ReadyBuildInput& input) {
  if (input.SealedPlan == nullptr) return fail("sealed AnalysisPlan value, bytes, and checksum differ");
  const std::string bytes = input.SealedPlan->CanonicalBytes();
  auto decoded = jobruntime::DecodePersistedAnalysisPlan(bytes);
  if (!decoded) return std::unexpected(errors::Wrapf("validate sealed AnalysisPlan", decoded.error()));
  if (jobruntime::ChecksumBytes(bytes) != input.SealedPlan->Checksum() || *decoded != input.SealedPlan->Plan()) {
    return fail("sealed AnalysisPlan value, bytes, and checksum differ");
  }
  ValidatedInput out;
  out.Plan = std::move(*decoded);
  const std::size_t n = out.Plan.Items.size();
  const std::size_t f = input.FailedKeys.size();
  const om::FinalizeCapture* capture = input.Capture;
  if (capture == nullptr || f > n || capture->Items.size() != n - f || capture->ObjectChecksums.size() != n - f) {
    return fail("FinalizeCapture must exactly cover the executable AnalysisPlan items");
  }
  std::set<std::string, std::less<>> planned;
  for (const auto& item : out.Plan.Items) {
    if (!validatePlanItem(item)) return fail("AnalysisPlan contains a non-active item");
    planned.insert(item.LogicalKey.String());
  }
  for (const auto& object : capture->Items) {
    const std::string& key = object.LogicalKey.String();
    auto parsed = oc::ParseLogicalKey(key);
    if (!parsed || *parsed != object.LogicalKey) return fail("FinalizeCapture contains an invalid logicalKey");
    if (!planned.contains(key)) return fail("FinalizeCapture contains an unplanned logicalKey " + key);
    if (out.Objects.contains(key)) return fail("FinalizeCapture contains duplicate logicalKey " + key);
    auto sum = capture->ObjectChecksums.find(key);
    if (sum == capture->ObjectChecksums.end() || sum->second != object.Checksum) {
      return fail("FinalizeCapture checksum differs for " + key);
    }
    out.Objects.emplace(key, Captured{capture, &object, capture->ProofOf(object.LogicalKey)});
  }
  return out;
}


std::expected<Captured, errors::Error> capturedObject(const ValidatedInput& in, const std::string& key) {
  auto it = in.Objects.find(key);
  if (it == in.Objects.end()) return fail("FinalizeCapture must exactly cover the executable AnalysisPlan items");
  return it->second;
}

// The plan items the build reads, by kind, in plan order; a failed item is
// not read.
struct ItemSlots {
  std::vector<PreparedItem<PreparedConversations>> Conversations;
  std::vector<PreparedItem<PreparedMessages>> Messages;
};

ItemSlots itemSlots(const jobruntime::AnalysisPlan& plan, const std::map<std::string, bool>& failedKeys) {
  ItemSlots out;
  for (const auto& item : plan.Items) {
    if (keyFailed(failedKeys, item.LogicalKey.String())) continue;
    if (item.LogicalKey.ObjectKind() == oc::ObjectKindConversation) {
      out.Conversations.emplace_back().Item = &item;
    } else if (item.LogicalKey.ObjectKind() == oc::ObjectKindMessage) {
      out.Messages.emplace_back().Item = &item;
    }
  }
  return out;
}

// Prepares each slot's item from its own object by `step`, up to `threads`
// at once; what each gave, or threw, stays in its slot.
template <class Prepared, class Step>
void prepareItems(std::vector<PreparedItem<Prepared>>& slots, std::size_t threads, const ValidatedInput& in,
                  const Step& step) {
  ctx::RunEach(slots.size(), threads, kItemsPerThread, [&](std::size_t i) {
    PreparedItem<Prepared>& slot = slots[i];
    try {
      auto captured = capturedObject(in, slot.Item->LogicalKey.String());
      if (!captured) {
        slot.Result = std::unexpected(std::move(captured.error()));
        return;
      }
      slot.Result = step(*slot.Item, *captured);
    } catch (...) {
      slot.Thrown = std::current_exception();
    }
  });
}

// Where the build puts its texts aside: given a scratch directory, the
// conversation entries and the source messages go into one spill there;
// without one the entries stay as they are and the messages are kept in
// memory.
struct TextStores {
  std::unique_ptr<pathutils::Spill> Entries;  // null without a scratch directory
  std::unique_ptr<pathutils::Spill> InMemory;
  pathutils::Spill* Messages = nullptr;
};

std::expected<TextStores, errors::Error> openTextStores(const std::string& scratchDir) {
  TextStores out;
  if (!scratchDir.empty()) {
    auto opened = pathutils::Spill::Open(scratchDir);
    if (!opened) return std::unexpected(errors::Wrapf("open Ready scratch file", opened.error()));
    out.Entries = std::move(*opened);
    out.Messages = out.Entries.get();
  } else {
    out.InMemory = pathutils::Spill::InMemory();
    out.Messages = out.InMemory.get();
  }
  return out;
}

// The conversation entries merged from the prepared items in plan order,
// and the count of records each object held.
struct MergedConversations {
  ConversationMap Entries;
  std::map<std::string, std::int64_t, std::less<>> Records;
};

std::expected<MergedConversations, errors::Error> mergeConversationItems(
    std::vector<PreparedItem<PreparedConversations>> slots, const pathutils::Spill* spill) {
  MergedConversations out;
  for (auto& slot : slots) {
    if (slot.Thrown) std::rethrow_exception(slot.Thrown);
    if (!slot.Result) return std::unexpected(std::move(slot.Result.error()));
    out.Records.emplace(slot.Item->LogicalKey.String(), slot.Result->Records);
    SELLBOX_TRY(mergeConversations(std::move(*slot.Result), out.Entries, spill));
  }
  return out;
}

// Message objects prepared at once: no more than the byte bound takes of
// the largest of them.
std::size_t messageThreads(const std::vector<PreparedItem<PreparedMessages>>& slots,
                           const ValidatedInput& in) {
  std::int64_t largestMessageObject = 1;
  for (const auto& slot : slots) {
    if (auto found = in.Objects.find(slot.Item->LogicalKey.String());
        found != in.Objects.end() && found->second.Object != nullptr) {
      largestMessageObject = std::max(largestMessageObject, found->second.Object->Size);
    }
  }
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(kObjectBytesAtOnce / largestMessageObject, 1, kMaxThreads));
}

std::expected<GroupMap, errors::Error> mergeMessageItems(std::vector<PreparedItem<PreparedMessages>> slots,
                                                         const ConversationMap& entries) {
  GroupMap groups;
  for (auto& slot : slots) {
    if (slot.Thrown) std::rethrow_exception(slot.Thrown);
    if (!slot.Result) return std::unexpected(std::move(slot.Result.error()));
    mergeMessages(std::move(*slot.Result), entries, groups);
  }
  return groups;
}

// Every conversation record is kept, with or without messages in the
// windows: a conversation-only request has no messages at all, and the
// readers tell the two kinds apart by the message groups. A conversation
// known only from its messages is listed by its id.
std::expected<void, errors::Error> listMessagesOnly(const GroupMap& groups, ConversationMap& entries) {
  for (const auto& [key, group] : groups) {
    if (group.Messages.empty() || !group.MessagesOnly) continue;
    Json listedOnly = Json::object();
    listedOnly["conversationId"] = *group.ConversationID;
    SELLBOX_ASSIGN_OR_RETURN(ConversationEntry entry, renderConversationEntry(listedOnly));
    entries.emplace(key, std::move(entry));
  }
  return {};
}

ReadyMetadata readyMetadata(const std::string& analysisRequestID, const std::string& generatedAt,
                            const ConversationMap& entries, const GroupMap& groups) {
  ReadyMetadata meta;
  meta.AnalysisRequestID = analysisRequestID;
  meta.ConversationsReadyPath = std::string(kConversationsReadyFileName);
  meta.MessagesReadyPath = std::string(kMessagesReadyFileName);
  meta.TotalConversations = static_cast<std::int64_t>(entries.size());
  for (const auto& [key, group] : groups) {
    if (group.Messages.empty()) continue;
    meta.TotalMessages += static_cast<std::int64_t>(group.Messages.size());
    ++meta.TotalMessageConversations;
  }
  meta.GeneratedAt = generatedAt;
  return meta;
}

// The two data files without their conversations member, which is written
// into them as they go.
struct DataFileTops {
  Json Conversations;
  Json Messages;
};

DataFileTops dataFileTops(const ReadyMetadata& meta, const Request& request, const DataStatus& status) {
  Json conversationsMeta = chatAnalysisReadyMeta(meta.GeneratedAt, request);
  // Nothing is dropped; the counter stays for readers of the meta block.
  conversationsMeta["droppedConversationsWithoutMessages"] = 0;
  conversationsMeta["totalConversations"] = meta.TotalConversations;
  Json messagesMeta = chatAnalysisReadyMeta(meta.GeneratedAt, request);
  messagesMeta["totalConversations"] = meta.TotalMessageConversations;
  messagesMeta["totalMessages"] = meta.TotalMessages;
  DataFileTops out;
  out.Conversations = dataFile("chat_analysis_conversations_ready_v1", meta.AnalysisRequestID, Json::array(),
                               std::move(conversationsMeta), status);
  out.Conversations.erase("conversations");
  out.Messages = dataFile("chat_analysis_messages_ready_v1", meta.AnalysisRequestID, Json::array(),
                          std::move(messagesMeta), status);
  out.Messages.erase("conversations");
  return out;
}

struct DataFiles {
  jobruntime::DatasetManifestArtifact Conversations;
  jobruntime::DatasetManifestArtifact Messages;
};

// Writes the two data files side by side, as they share nothing: the
// conversations file on a thread of its own (here first when no thread can
// be had), each entry and group freed once written.
std::expected<DataFiles, errors::Error> writeDataFiles(const DataFileTops& tops, ConversationMap& entries,
                                                       GroupMap& groups, const TextStores& stores,
                                                       const std::string& scratchDir) {
  auto openFile = [&]() -> std::expected<pathutils::StreamedFile, errors::Error> {
    if (scratchDir.empty()) return pathutils::StreamedFile();
    auto opened = pathutils::StreamedFile::Scratch(scratchDir);
    if (!opened) return std::unexpected(errors::Wrapf("open Ready scratch file", opened.error()));
    return opened;
  };
  std::expected<jobruntime::DatasetManifestArtifact, errors::Error> conversationsFile =
      std::unexpected(errors::Error());
  std::exception_ptr conversationsThrown;
  auto writeConversations = [&] {
    try {
      auto out = openFile();
      if (!out) {
        conversationsFile = std::unexpected(std::move(out.error()));
      } else if (auto written = writeConversationsFile(tops.Conversations, entries, stores.Entries.get(), *out);
                 !written) {
        conversationsFile = std::unexpected(errors::Wrapf("marshal conversations Ready", written.error()));
      } else {
        conversationsFile = finishArtifact(*out, kConversationsReadyFileName);
      }
      // The entries are freed here, beside the messages file.
      ConversationMap().swap(entries);
    } catch (...) {
      conversationsThrown = std::current_exception();  // raised below, as if written here
    }
  };
  std::jthread conversationsWriter;
  try {
    conversationsWriter = std::jthread(writeConversations);
  } catch (const std::system_error&) {
    writeConversations();  // no thread to spare: written here first
  }
  std::expected<jobruntime::DatasetManifestArtifact, errors::Error> messagesFile = std::unexpected(errors::Error());
  {
    auto out = openFile();
    if (!out) {
      messagesFile = std::unexpected(std::move(out.error()));
    } else if (auto written = writeMessagesFile(tops.Messages, groups, *stores.Messages, *out); !written) {
      messagesFile = std::unexpected(errors::Wrapf("marshal messages Ready", written.error()));
    } else {
      messagesFile = finishArtifact(*out, kMessagesReadyFileName);
    }
  }
  if (conversationsWriter.joinable()) conversationsWriter.join();
  if (conversationsThrown) std::rethrow_exception(conversationsThrown);
  if (!conversationsFile) return std::unexpected(conversationsFile.error());
  if (!messagesFile) return std::unexpected(messagesFile.error());
  return DataFiles{std::move(*conversationsFile), std::move(*messagesFile)};
}

}  // namespace

std::expected<ReadyBuildResult, errors::Error> BuildReady(const ReadyBuildInput& input) {
  SELLBOX_ASSIGN_OR_RETURN(ValidatedInput in, validateChatAnalysisDownloadReadyInput(input));
  const Request request = input.Request != nullptr ? NormalizeRequest(*input.Request) : Request{};
  if (input.Request == nullptr || request.AnalysisRequestID != in.Plan.AnalysisRequestID) {
    return fail("Ready request analysisRequestId does not match the sealed AnalysisPlan");
  }
  SELLBOX_ASSIGN_OR_RETURN(std::string generatedAt, chatAnalysisDownloadReadyGeneratedAt(in.Plan, *input.Capture));

  // Each item is prepared from its own object alone, side by side; merging
  // then goes in plan order, conversations first, and stops at the first
  // error, so the error is the one a one-by-one build would meet.
  ItemSlots slots = itemSlots(in.Plan, input.FailedKeys);
  SELLBOX_ASSIGN_OR_RETURN(TextStores stores, openTextStores(input.ScratchDir));
  // The conversations are prepared and merged before any message object is
  // read: an account's conversation object spans the whole request, the
  // largest object of the build, and read beside message objects it made
  // the peak depend on which of them the threads happened to hold at once.
  prepareItems(slots.Conversations, kMaxThreads, in,
               [&stores](const jobruntime::AnalysisPlanItem& item, const Captured& captured) {
                 return prepareConversations(item, captured, stores.Entries.get());
               });
  SELLBOX_ASSIGN_OR_RETURN(MergedConversations conversations,
                           mergeConversationItems(std::move(slots.Conversations), stores.Entries.get()));
  prepareItems(slots.Messages, messageThreads(slots.Messages, in), in,
               [&stores](const jobruntime::AnalysisPlanItem& item, const Captured& captured) {
                 return prepareMessages(item, captured, *stores.Messages);
               });
  SELLBOX_ASSIGN_OR_RETURN(GroupMap groups, mergeMessageItems(std::move(slots.Messages), conversations.Entries));
  SELLBOX_TRY(listMessagesOnly(groups, conversations.Entries));

  ReadyMetadata meta = readyMetadata(in.Plan.AnalysisRequestID, generatedAt, conversations.Entries, groups);
  const DataFileTops tops = dataFileTops(meta, request, dataStatus(in.Plan, input.FailedKeys));
  SELLBOX_ASSIGN_OR_RETURN(DataFiles files,
                           writeDataFiles(tops, conversations.Entries, groups, stores, input.ScratchDir));
  groups.clear();
  SELLBOX_ASSIGN_OR_RETURN(BuiltReadyProvenance provenance,
                           buildReadyProvenance(input.FailedKeys, input.Warnings, request));

  ReadyBuildResult result;
  result.Artifacts.push_back(std::move(files.Conversations));
  result.Artifacts.push_back(std::move(files.Messages));
  result.Artifacts.push_back({std::string(kProvenanceReadyFileName), std::move(provenance.Bytes), nullptr});
  result.Metadata = std::move(meta);
  result.ConversationRecords = std::move(conversations.Records);
  return result;
}

}  // namespace sellbox::chatdownload
