// The two input documents of filter-messages: read from files or built from
// a Ready dataset, then checked strictly against each other. Every check
// refuses; none repairs.
#include <charconv>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/chatanalysis/filters/message_filter.hpp"
#include "app/chatanalysis/ready/ready_context.hpp"
#include "storedata/chat_values.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "pathutils/input.hpp"

namespace sellbox::app::chatanalysis {

namespace {

using MfinValue = jsonstrict::Value;

constexpr std::string_view kMfinSchemaHint = "Regenerate conversations.json and messages.json for the same filter ID.";

// The path goes in front of the text because the two sibling documents are checked with several
// identical messages, such as "meta must be an object", and only the path tells them apart.
errors::Error mfinSchema(std::string_view path, std::string_view text) {
  return messageFilterValidation(std::string(path) + ": " + std::string(text),
                                             "message_filter_schema_invalid", std::string(kMfinSchemaHint));
}

// The expected scope of a run's message document.
std::string mfinExpectedScope(const MessageFilterPaths& paths) {
  // An unfiltered source wins even when SourceFilterID is set. Otherwise the filter the messages
  // came from is expected, and FilterID is the fallback: with SourceFilterID a and FilterID b the
  // answer is a, with an empty SourceFilterID it is b.
  if (paths.UnfilteredSource) return paths.SourceScope;
  if (!paths.SourceFilterID.empty()) return paths.SourceFilterID;
  return paths.FilterID;
}

// Present with a non-null value whose text form is not blank.
bool mfinDeclared(const MfinValue* value) {
  // Blank text counts as undeclared, so for callers of this helper a value made of spaces neither
  // meets a demand to declare a scope nor conflicts with the expected one.
  return value != nullptr && !value->is_null() && !messageFilterDeclaredFilterID(value).empty();
}

// Encoding as JSON adds the quotes and escapes any quote or control character inside the id, so
// the error text stays readable on one line.
std::string mfinQuote(std::string_view text) { return jsonstrict::Encode(MfinValue(std::string(text))); }

// Exact base-10 int64 digits with an optional minus sign.
std::optional<std::int64_t> mfinParseInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t out = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (*begin == '+') return std::nullopt;
  // from_chars skips no leading blanks and reports a value beyond 64 bits as an error. It stops
  // quietly at the first character it cannot use: 12x gives 12 and 1.0 gives 1, with ptr short of
  // end, which is why ptr is compared as well as ec.
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

// The message list of a conversation object: the kept message objects.
std::int64_t mfinObjectCount(const MfinValue* messages) {
  // A missing or mistyped list counts as zero, so the caller drops such a group just as it drops
  // one with an empty list. Elements that are not objects are passed over: two objects and a null
  // give 2.
  if (messages == nullptr || !messages->is_array()) return 0;
  std::int64_t n = 0;
  for (const MfinValue& m : *messages) {
    if (m.is_object()) ++n;
  }
  return n;
}

// Looks for an array at the top level first, then one level down under "object"; a top-level
// member of another type does not stop the second look. The pointer returned lies inside document,
// so it holds only while that document is alive and unchanged. It is nullptr when neither place
// has an array.
const MfinValue* mfinConversationList(const MfinValue& document) {
  if (const MfinValue* list = jsonstrict::Member(document, "conversations"); list != nullptr && list->is_array()) {
    return list;
  }
  if (const MfinValue* object = jsonstrict::Member(document, "object"); object != nullptr) {
    if (const MfinValue* list = jsonstrict::Member(*object, "conversations"); list != nullptr && list->is_array()) {
      return list;
    }
  }
  return nullptr;
}

// Returns a copy, with null standing for both a missing object and a missing key. A derived
// document therefore carries the key even when its source has nothing to offer.
MfinValue mfinMemberOrNull(const MfinValue* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  const MfinValue* v = jsonstrict::Member(*object, key);
  return v == nullptr ? MfinValue(nullptr) : *v;
}

}  // namespace

// Works on the trimmed text form, so f1 with blanks around it equals f1. Declared scopes and
// declared filter ids both go through here, which keeps their comparisons alike.
std::string messageFilterDeclaredFilterID(const jsonstrict::Value* value) {
  return std::string(strutil::TrimSpace(storedata::chatAnalysisString(value)));
}

// Stricter than the reading of filter ids: the value must be a JSON string, so the number 42 is
// refused. Trimming serves the blank test alone; the id is returned with its blanks, and two ids
// that differ only there stay distinct in the lookups that follow.
std::expected<std::string, errors::Error> strictMessageFilterConversationID(const jsonstrict::Value* value,
                                                                                       std::string_view label) {
  if (value != nullptr && value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    if (!strutil::TrimSpace(text).empty()) return text;
  }
  return std::unexpected(errors::New(std::string(label) + ".conversationId must be a non-empty string"));
}

// A missing key gives 0, so a caller that requires the key must test for it first, as
// validateMessageFilterData does. A key that is present but null is refused, because parsed stays
// empty. Digits inside a string are accepted, with blanks around them.
std::expected<std::int64_t, errors::Error> messageFilterNonNegativeCount(const jsonstrict::Value& meta,
                                                                                    std::string_view key,
                                                                                    std::string_view prefix) {
  const MfinValue* value = jsonstrict::Member(meta, key);
  if (value == nullptr) return 0;
  std::optional<std::int64_t> parsed;
  if (value->is_number_integer()) {
    // Converting an unsigned value past the signed maximum would wrap to a negative number. The
    // range is tested before the conversion, and 9223372036854775808 ends in the same refusal as
    // any other bad count.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      parsed = std::nullopt;
    } else {
      parsed = value->get<std::int64_t>();
    }
  } else if (jsonstrict::IsNumberLiteral(*value)) {
    // A number held as its literal text must be plain digits: 7 passes, while 7.0 and 7e0 are
    // refused although they equal 7.
    parsed = mfinParseInt(jsonstrict::NumberText(*value));
  } else if (value->is_string()) {
    parsed = mfinParseInt(strutil::TrimSpace(value->get_ref<const std::string&>()));
  }
  if (!parsed || *parsed < 0) {
    return std::unexpected(mfinSchema(prefix, "meta." + std::string(key) + " must be a non-negative integer"));
  }
  return *parsed;
}

// Each failure has a reason code of its own kind: unreadable file, invalid JSON, or a root of the
// wrong type. On success the caller owns the decoded object.
std::expected<jsonstrict::Value, errors::Error> readMessageFilterJSON(std::string_view path) {
  const std::string p(path);
  auto text = textencoding::ReadInputFileUTF8(p, pathutils::kJSONInput.maxBytes);
  if (!text) {
    return std::unexpected(messageFilterValidation(p + " cannot be read: " + text.error().Text(),
                                                               "message_filter_file_unreadable",
                                                               "Check that the filter artifact is readable."));
  }
  auto decoded = jsonstrict::Decode(*text);
  if (!decoded) {
    // These two kinds change only the wording of the message. The reason code and the hint are the
    // same as for other decode faults, so a caller that branches on the reason cannot tell them
    // apart.
    const bool trailing = decoded.error().kind == jsonstrict::DecodeErrorKind::Trailing ||
                          decoded.error().kind == jsonstrict::DecodeErrorKind::MultipleValues;
    return std::unexpected(messageFilterValidation(
        p + (trailing ? " contains invalid trailing data: " : " contains invalid JSON: ") + decoded.error().message,
        "message_filter_json_invalid", "Regenerate the chat-analysis filter artifact."));
  }
  // Callers look up members such as meta and conversations, so an array or a scalar is refused
  // here even though it is valid JSON.
  if (!decoded->is_object()) {
    return std::unexpected(messageFilterValidation(p + " root must be an object",
                                                               "message_filter_schema_invalid",
                                                               "Regenerate the chat-analysis filter artifact."));
  }
  return std::move(*decoded);
}

// Takes the document by value and empties it: the conversations and then meta move into the index.
// ByID maps an id to its position in Conversations; the two stay in step because one pass fills
// both and an unfit element ends the call instead of being skipped.
std::expected<MessageFilterConversationIndex, errors::Error> indexMessageFilterConversations(
    jsonstrict::Value document, const MessageFilterPaths& paths) {
  const std::string& path = paths.SourceConversationFile;
  // The contains test has to come first, since operator[] on a non-const object would insert a
  // null meta.
  MfinValue* meta = document.is_object() && document.contains("meta") ? &document["meta"] : nullptr;
  if (meta == nullptr || !meta->is_object()) return std::unexpected(mfinSchema(path, "meta must be an object"));

  const std::string expectedID = !paths.SourceFilterID.empty() ? paths.SourceFilterID : paths.FilterID;
  std::string expectedScope;
  const MfinValue* filterID = jsonstrict::Member(*meta, "filter_id");
  if (paths.UnfilteredSource) {
    // An unfiltered source has no filter to name, so a declared filter_id is a contradiction. A
    // null or blank one passes.
    if (mfinDeclared(filterID)) {
      return std::unexpected(mfinSchema(path, "data conversation input must not declare meta.filter_id"));
    }
    expectedScope = paths.SourceScope;
  } else {
    if (messageFilterDeclaredFilterID(filterID) != expectedID) {
      return std::unexpected(mfinSchema(path, "meta.filter_id must equal " + expectedID));
    }
    expectedScope = expectedID;
  }
  // Scope is optional here, while the message document must declare a scope or a filter_id. A
  // blank scope is still compared instead of counting as undeclared, so spaces fail against a
  // non-empty expected scope.
  if (const MfinValue* scope = jsonstrict::Member(*meta, "scope"); scope != nullptr && !scope->is_null()) {
    if (messageFilterDeclaredFilterID(scope) != expectedScope) {
      return std::unexpected(mfinSchema(path, "meta.scope must equal " + expectedScope));
    }
  }
  auto it = document.find("conversations");
  if (it == document.end() || !it->is_array()) {
    return std::unexpected(mfinSchema(path, "conversations must be an array"));
  }
  MessageFilterConversationIndex index;
  index.Conversations.reserve(it->size());
  std::size_t position = 0;
  for (MfinValue& conversation : *it) {
    const std::string label = fmt::format("conversations[{}]", position);
    if (!conversation.is_object()) return std::unexpected(mfinSchema(path, label + " must be an object"));
    auto id = strictMessageFilterConversationID(jsonstrict::Member(conversation, "conversationId"), label);
    if (!id) return std::unexpected(mfinSchema(path, id.error().Text()));
    // emplace copies the id, which leaves it usable for the error text. For a repeated id it
    // reports false and keeps the first position.
    if (!index.ByID.emplace(*id, position).second) {
      return std::unexpected(mfinSchema(path, "duplicate conversationId " + *id));
    }
    index.Conversations.push_back(std::move(conversation));
    ++position;
  }
  // meta points into document, and the checks above read filter_id and scope through it, so it is
  // moved out only after the last of them.
  index.Meta = std::make_shared<MfinValue>(std::move(*meta));
  return index;
}

// The order runs from meta and its totals through pending and failures down to single elements. On
// success the messages have moved out of document into records in list order. The declared totals
// are held against conversationCount, while ids are looked up in index.
std::expected<ValidatedMessageData, errors::Error> validateMessageFilterData(
    jsonstrict::Value& document, const MessageFilterConversationIndex& index,
    std::int64_t conversationCount, const MessageFilterPaths& paths) {
  const std::string& path = paths.SourceMessageFile;
  const MfinValue* meta = jsonstrict::Member(document, "meta");
  if (meta == nullptr || !meta->is_object()) return std::unexpected(mfinSchema(path, "meta must be an object"));

  const std::string expectedScope = mfinExpectedScope(paths);
  bool anyDeclared = false;
  // Either key is enough, but a key that is declared must match. A correct scope next to a
  // different filter_id is therefore refused, while a correct scope next to a blank filter_id
  // passes.
  for (std::string_view key : {"scope", "filter_id"}) {
    const MfinValue* value = jsonstrict::Member(*meta, key);
    if (!mfinDeclared(value)) continue;
    anyDeclared = true;
    if (messageFilterDeclaredFilterID(value) != expectedScope) {
      return std::unexpected(mfinSchema(path, "every declared source scope must equal " + expectedScope));
    }
  }
  if (!anyDeclared) return std::unexpected(mfinSchema(path, "meta.scope or meta.filter_id is required"));

  auto listIt = document.find("conversations");
  if (listIt == document.end() || !listIt->is_array()) {
    return std::unexpected(mfinSchema(path, "conversations must be an array"));
  }
  MfinValue& list = *listIt;

  // Only a new filter built on the output of an earlier filter may carry totalConversations. In
  // the other cases the loop below refuses the key, and totalMessageConversations is refused in
  // all of them.
  const bool fromMessageFilter = paths.NewFilterID && !paths.UnfilteredSource && !paths.SourceFilterID.empty();
  for (std::string_view key : {"totalMessageConversations", "totalConversations"}) {
    if (key == "totalConversations" && fromMessageFilter) continue;
    if (jsonstrict::Member(*meta, key) != nullptr) {
      return std::unexpected(mfinSchema(
          path, "meta." + std::string(key) + " is not supported in message files; use totalConversationsWithMessages"));
    }
  }
  // The key can be present here only if fromMessageFilter let it through. Its value must then
  // agree with the sibling count and is not merely tolerated.
  if (jsonstrict::Member(*meta, "totalConversations") != nullptr) {
    auto total = messageFilterNonNegativeCount(*meta, "totalConversations", path);
    if (!total) return std::unexpected(total.error());
    if (*total != conversationCount) {
      return std::unexpected(mfinSchema(path, "meta.totalConversations must equal sibling conversations count"));
    }
  }
  std::int64_t totals[2] = {0, 0};
  int slot = 0;
  // The order of the keys fixes the slots: totals[0] is the input count, totals[1] the count with
  // messages. Presence is tested apart from the value because messageFilterNonNegativeCount turns
  // a missing key into 0, which would pass for an empty document.
  for (std::string_view key : {"totalInputConversations", "totalConversationsWithMessages"}) {
    if (jsonstrict::Member(*meta, key) == nullptr) {
      return std::unexpected(mfinSchema(path, "meta." + std::string(key) + " is required"));
    }
    auto value = messageFilterNonNegativeCount(*meta, key, path);
    if (!value) return std::unexpected(value.error());
    totals[slot++] = *value;
  }
  if (totals[0] != conversationCount) {
    return std::unexpected(mfinSchema(path, "meta.totalInputConversations must equal sibling conversations.json count"));
  }
  if (totals[1] != static_cast<std::int64_t>(list.size())) {
    return std::unexpected(mfinSchema(path, "meta.totalConversationsWithMessages must equal conversations array length"));
  }
  // Null and an empty array both mean that no conversation is waiting. A filled array is well
  // formed but unfinished, so it gets the pending error and not the schema one.
  if (const MfinValue* pending = jsonstrict::Member(document, "pending"); pending != nullptr && !pending->is_null()) {
    if (!pending->is_array()) return std::unexpected(mfinSchema(path, "pending must be an array when present"));
    if (!pending->empty()) {
      return std::unexpected(messageFilterPendingError(path, "pending contains unfinished conversations"));
    }
  }
  const MfinValue* failures = jsonstrict::Member(document, "failures");
  if (failures != nullptr && !failures->is_null() && !failures->is_array()) {
    return std::unexpected(mfinSchema(path, "failures must be an array when present"));
  }

  // Check every element before taking anything out of the document, so a
  // refused document stays whole.
  std::unordered_set<std::string> successful;
  successful.reserve(list.size());
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const MfinValue& conversation = list[i];
    if (!conversation.is_object()) {
      return std::unexpected(mfinSchema(path, fmt::format("conversations[{}] must be an object", i)));
    }
    auto id = strictMessageFilterConversationID(jsonstrict::Member(conversation, "conversationId"),
                                                           fmt::format("message conversations[{}]", i));
    if (!id) return std::unexpected(mfinSchema(path, id.error().Text()));
    if (!index.ByID.contains(*id)) {
      return std::unexpected(mfinSchema(path, "conversationId " + *id + " does not exist in sibling conversations.json"));
    }
    if (!successful.insert(*id).second) return std::unexpected(mfinSchema(path, "duplicate conversationId " + *id));
    const MfinValue* messages = jsonstrict::Member(conversation, "messages");
    if (messages == nullptr || !messages->is_array()) {
      return std::unexpected(mfinSchema(path, fmt::format("conversations[{}].messages must be an array", i)));
    }
    for (std::size_t j = 0; j < messages->size(); ++j) {
      if (!(*messages)[j].is_object()) {
        return std::unexpected(mfinSchema(path, fmt::format("conversations[{}].messages[{}] must be an object", i, j)));
      }
    }
    // The id is moved last, after the error paths that quote it. From here on ids[i] belongs to
    // list[i], and the second pass relies on that pairing.
    ids.push_back(std::move(*id));
  }
  std::int64_t failureCount = 0;
  if (failures != nullptr && failures->is_array()) {
    std::unordered_set<std::string> failed;
    for (std::size_t i = 0; i < failures->size(); ++i) {
      const MfinValue& failure = (*failures)[i];
      if (!failure.is_object()) return std::unexpected(mfinSchema(path, fmt::format("failures[{}] must be an object", i)));
      auto id = strictMessageFilterConversationID(jsonstrict::Member(failure, "conversationId"),
                                                             fmt::format("failures[{}]", i));
      if (!id) return std::unexpected(mfinSchema(path, id.error().Text()));
      if (!index.ByID.contains(*id)) {
        return std::unexpected(
            mfinSchema(path, "failure conversationId " + *id + " does not exist in sibling conversations.json"));
      }
      // The list above must be complete before this test means anything, which is why failures are
      // read after the conversations. A conversation has one outcome: it has messages or it
      // failed.
      if (successful.contains(*id)) {
        return std::unexpected(mfinSchema(path, "conversationId " + *id + " cannot be both successful and failed"));
      }
      if (!failed.insert(*id).second) {
        return std::unexpected(mfinSchema(path, "duplicate failure conversationId " + *id));
      }
    }
    failureCount = static_cast<std::int64_t>(failures->size());
  }
  // A sum below the count is accepted: 3 successes and 1 failure out of 5 leave one conversation
  // unmentioned. With 3 and 3 out of 5 the document is refused.
  if (static_cast<std::int64_t>(list.size()) + failureCount > conversationCount) {
    return std::unexpected(
        mfinSchema(path, "successful plus failed conversation counts exceed sibling conversations.json count"));
  }

  ValidatedMessageData out;
  out.Failures = failureCount;
  out.Conversations.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The first pass proved that this member exists and is an array, so operator[] finds it and
    // inserts nothing.
    MfinValue& messages = list[i]["messages"];
    MessageConversation record;
    record.conversationID = std::move(ids[i]);
    record.messages.reserve(messages.size());
    for (MfinValue& m : messages) record.messages.push_back(std::move(m));
    // Drops the moved-from elements but keeps the key as an array, so the document still has its
    // shape after its messages are gone.
    messages = MfinValue::array();
    out.Conversations.push_back(std::move(record));
  }
  return out;
}

namespace {

// The meta a document derived from a Ready artifact starts with: the
// artifact's time range, the scope, and the artifact's analysisRequestId.
MfinValue mfinReadyMeta(const MfinValue& artifact, std::string scope) {
  // Any level may be absent. Without meta or timeRange the three time keys are written as null
  // instead of being left out.
  const MfinValue* sourceMeta = jsonstrict::Member(artifact, "meta");
  const MfinValue* timeRange = sourceMeta != nullptr ? jsonstrict::Member(*sourceMeta, "timeRange") : nullptr;
  MfinValue meta = MfinValue::object();
  meta["startDate"] = mfinMemberOrNull(timeRange, "startDate");
  meta["endDate"] = mfinMemberOrNull(timeRange, "endDate");
  meta["timezone"] = mfinMemberOrNull(timeRange, "timezone");
  meta["scope"] = std::move(scope);
  meta["sourceAnalysisRequestId"] = mfinMemberOrNull(&artifact, "analysisRequestId");
  return meta;
}

}  // namespace

// conversationFile only picks the branch; the file opened is paths.SourceConversationFile. A
// document read from disk must pass the provenance check against the dataset before it is
// returned, while one built from the dataset gets its provenance written into meta.
std::expected<jsonstrict::Value, errors::Error> readyMessageFilterConversationData(
    std::string_view conversationFile, const ReadyDataset& dataset,
    const MessageFilterPaths& paths) {
  if (!strutil::TrimSpace(conversationFile).empty()) {
    auto document = readMessageFilterJSON(paths.SourceConversationFile);
    if (!document) return std::unexpected(document.error());
    if (auto provenance = validateReadyConversationProvenance(*document, dataset); !provenance) {
      return std::unexpected(provenance.error());
    }
    return std::move(*document);
  }
  // The scope written is SourceScope, the value indexMessageFilterConversations expects of an
  // unfiltered source.
  MfinValue meta = mfinReadyMeta(dataset.Conversations, paths.SourceScope);
  meta["totalConversations"] = dataset.ConversationCount;
  applyReadyConversationProvenance(meta, dataset);

  MfinValue conversations = MfinValue::array();
  for (MfinValue& c : storedata::chatAnalysisNormalizeConversationZelIDs(storedata::chatAnalysisExtractConversations(dataset.Conversations))) {
    conversations.push_back(std::move(c));
  }
  MfinValue document = MfinValue::object();
  document["meta"] = std::move(meta);
  document["conversations"] = std::move(conversations);
  document["failures"] = MfinValue::array();
  document["warnings"] = mfinMemberOrNull(&dataset.Conversations, "warnings");
  return document;
}

namespace {

// Builds the Ready message document; `take` (may be null) is the dataset's
// own messages document when its groups may be moved instead of copied.
std::expected<jsonstrict::Value, errors::Error> mfinReadyMessageData(
    const MessageFilterConversationIndex& index, const ReadyDataset& dataset,
    const MessageFilterPaths& paths, MfinValue* take) {
  std::unordered_set<std::string> readyIDs;
  if (const MfinValue* list = mfinConversationList(dataset.Conversations)) {
    readyIDs.reserve(list->size());
    for (const MfinValue& c : *list) {
      if (c.is_object()) readyIDs.insert(storedata::chatAnalysisString(jsonstrict::Member(c, "conversationId")));
    }
  }
  // This runs before any group is moved, so a mismatch refuses the call with the dataset still
  // whole.
  for (const MfinValue& conversation : index.Conversations) {
    // Both the const lookup and get_ref need the key to exist and hold a string.
    // indexMessageFilterConversations guarantees it, since it admits no other conversation, so an
    // index built elsewhere must keep the same rule.
    const std::string& id = conversation["conversationId"].get_ref<const std::string&>();
    if (!readyIDs.contains(id)) {
      return std::unexpected(messageFilterValidation(
          "--conversation-file conversationId " + mfinQuote(id) + " is not present in the Ready dataset",
          "ready_conversation_filter_dataset_mismatch",
          "Use a conversation filter produced from the same Ready manifest/token pair."));
    }
  }
  MfinValue kept = MfinValue::array();
  std::int64_t totalMessages = 0;
  if (const MfinValue* list = mfinConversationList(dataset.Messages)) {
    // `list` lies inside *take when one is given, so it may be moved from.
    MfinValue* owned = take != nullptr ? const_cast<MfinValue*>(list) : nullptr;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const MfinValue& group = (*list)[i];
      if (!group.is_object()) continue;
      if (!index.ByID.contains(storedata::chatAnalysisString(jsonstrict::Member(group, "conversationId")))) continue;
      // Counted before the move below, which would leave nothing to count. A group without message
      // objects is dropped, so it adds neither to totalMessages nor to
      // totalConversationsWithMessages.
      const std::int64_t count = mfinObjectCount(jsonstrict::Member(group, "messages"));
      if (count == 0) continue;
      totalMessages += count;
      if (owned != nullptr) {
        kept.push_back(std::move((*owned)[i]));
      } else {
        kept.push_back(group);
      }
    }
  }
  // Only groups were moved out of dataset.Messages, so its meta, analysisRequestId and warnings
  // can still be read here. The scope and the two conversation totals are set by the rules
  // validateMessageFilterData checks: of 10 indexed conversations with 6 kept groups, they read 10
  // and 6.
  MfinValue meta = mfinReadyMeta(dataset.Messages, mfinExpectedScope(paths));
  meta["totalInputConversations"] = static_cast<std::int64_t>(index.Conversations.size());
  meta["totalConversationsWithMessages"] = static_cast<std::int64_t>(kept.size());
  meta["totalMessages"] = totalMessages;

  MfinValue document = MfinValue::object();
  document["meta"] = std::move(meta);
  document["conversations"] = std::move(kept);
  document["failures"] = MfinValue::array();
  document["pending"] = MfinValue::array();
  document["warnings"] = mfinMemberOrNull(&dataset.Messages, "warnings");
  return document;
}

}  // namespace

// Copies the kept groups and leaves the dataset as it was, at the price of holding those messages
// twice.
std::expected<jsonstrict::Value, errors::Error> readyMessageFilterMessageData(
    const MessageFilterConversationIndex& index, const ReadyDataset& dataset,
    const MessageFilterPaths& paths) {
  return mfinReadyMessageData(index, dataset, paths, nullptr);
}

// Moves the kept groups instead of copying them. Afterwards the matching entries in
// dataset.Messages are hollow, so its message groups must not be read again; groups that were
// filtered out stay intact.
std::expected<jsonstrict::Value, errors::Error> takeReadyMessageFilterMessageData(
    const MessageFilterConversationIndex& index, ReadyDataset& dataset,
    const MessageFilterPaths& paths) {
  return mfinReadyMessageData(index, dataset, paths, &dataset.Messages);
}

}  // namespace sellbox::app::chatanalysis
