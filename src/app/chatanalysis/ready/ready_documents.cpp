// Strict checks of the two data documents of a Ready dataset before any
// filter or selection reads them: every failure names the document, the
// index and the key.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <utility>

#include "app/chatanalysis/shared/conversation_predicates.hpp"
#include "app/chatanalysis/ready/ready_context.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "storedata/chat_values.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace rddCA = chatdownload;

// The hints go into errors as the remedy shown beside the message, and several checks share one
// text. The wording of this one is compared literally in the tests, so a rewording has to be made
// in both places.
constexpr std::string_view rddNotModifiedHint = "Do not modify committed Ready artifacts.";
constexpr std::string_view rddValidHint = "Use a valid Ready artifact.";
constexpr std::string_view rddSameResultHint = "Use readyManifestFile and readyToken from the same read-ready result.";
constexpr std::string_view rddCurrentRuntimeHint =
    "Use Ready artifacts produced by the current chat-analysis DownloadRuntime.";
// Used where the two documents disagree with each other about a conversationId, not where one
// document is malformed by itself.
constexpr std::string_view rddPairedHint = "Use the paired artifacts from the same Ready dataset.";

// Builds the errors of these checks through readyContextError, copying the subreason and hint
// views into strings of their own. A default cause means there is no underlying parse failure to
// attach.
errors::Error rddError(std::string message, std::string_view subreason, std::string_view hint,
                       errors::Error cause = {}) {
  return readyContextError(std::move(message), std::string(subreason), std::string(hint), std::move(cause));
}

// Shorthand for shape faults whose remedy is the general hint. Checks that share this subreason
// but need another hint, such as the status and record checks, call rddError themselves.
errors::Error rddSchema(std::string message) {
  return rddError(std::move(message), "ready_artifact_schema_invalid", rddValidHint);
}

// Record i's conversationId: a string that is not blank and carries no
// surrounding white space.
std::expected<std::string, errors::Error> rddConversationID(const jsonstrict::Value& record, std::string_view artifact,
                                                            std::size_t i) {
  const jsonstrict::Value* value = jsonstrict::Member(record, "conversationId");
  if (value != nullptr && value->is_string()) {
    // get_ref throws on a value that is not a string, so the is_string test above has to come
    // first.
    const std::string& text = value->get_ref<const std::string&>();
    // The id is used as an exact map key to pair message groups with conversations, so a padded id
    // such as " c1" is refused instead of trimmed. Missing, non-string, blank and padded ids all
    // end in the one message below.
    if (!strutil::Blank(text) && !strutil::Untrimmed(text)) return text;
  }
  return std::unexpected(rddSchema(
      fmt::format("{} Ready artifact conversations[{}].conversationId must be a non-empty string", artifact, i)));
}

// The strict integer: nlohmann integers that fit int64, or a literal whose
// whole text is a base-10 int64. Doubles (3.0) and strings never pass.
std::optional<std::int64_t> rddStrictInt(const jsonstrict::Value& value, errors::Error* parseError = nullptr) {
  // nlohmann also answers true to is_number_integer for unsigned values, so the unsigned case has
  // to be taken first. Otherwise a value above INT64_MAX would be converted to int64 with no range
  // check.
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      if (parseError) *parseError = errors::New(fmt::format("parse integer \"{}\": value out of range", u));
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (jsonstrict::IsNumberLiteral(value)) {
    const std::string text = jsonstrict::NumberText(value);
    std::int64_t parsed = 0;
    // from_chars stops at the first character it can't use and still reports success, hence the
    // comparison of end with the end of the text. "3.0" gives 3 but stops at the point, and "3e0"
    // stops at the e, so both are refused; "9223372036854775808" fails with result_out_of_range.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec == std::errc() && end == text.data() + text.size()) return parsed;
    if (parseError) {
      *parseError = errors::New(fmt::format("parse integer {}: {}", strutil::Quote(text),
                                            ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    }
  } else if (value.is_number_float() && parseError) {
    *parseError = errors::New(fmt::format("parse integer {}: invalid syntax", strutil::Quote(jsonstrict::NumberText(value))));
  }
  // A value that is no kind of number arrives here with parseError left as it was, so the caller's
  // error then carries no parse cause.
  return std::nullopt;
}

// Requires the key to be present and to hold an array. An empty array passes, and the items are
// not looked at here.
std::expected<void, errors::Error> rddListMember(const jsonstrict::Value& document, std::string_view label,
                                                 std::string_view key) {
  const jsonstrict::Value* value = jsonstrict::Member(document, key);
  if (value != nullptr && value->is_array()) return {};
  return std::unexpected(rddSchema(fmt::format("{} Ready artifact {} must be an array", label, key)));
}

// The list of `key` whose items are all objects, checked before any content.
std::expected<const jsonstrict::Value*, errors::Error> rddObjectList(const jsonstrict::Value& document,
                                                                     std::string_view label) {
  // Both documents keep their main list under "conversations": records in one, message groups in
  // the other. The label only chooses which document the error names.
  const jsonstrict::Value* list = jsonstrict::Member(document, "conversations");
  if (list == nullptr || !list->is_array()) {
    return std::unexpected(rddSchema(fmt::format("{} Ready artifact conversations must be an array", label)));
  }
  // The whole list is scanned for shape before the caller reads any content, so a non-object at
  // index 5 is reported ahead of a bad conversationId at index 0.
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (!(*list)[i].is_object()) {
      return std::unexpected(rddSchema(fmt::format("{} Ready artifact conversations[{}] must be an object", label, i)));
    }
  }
  // The pointer refers into the caller's document and is valid only while that document lives
  // unchanged.
  return list;
}

// Gives the meta member, or a shared empty object when there is none, so that a missing meta shows
// up as a missing count and not as a null dereference. The validators below can be called on a
// document that did not pass decodeReadyDocument, which is where this matters. The fallback is
// static because a reference to it is returned.
const jsonstrict::Value& rddMeta(const jsonstrict::Value& document) {
  static const jsonstrict::Value empty = jsonstrict::Value::object();
  const jsonstrict::Value* meta = jsonstrict::Member(document, "meta");
  return meta != nullptr ? *meta : empty;
}

// An absent member counts as a mismatch, and nothing is converted: the number 1001 does not equal
// the text "1001".
bool rddStringEquals(const jsonstrict::Value* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// meta.<key> of a `label` Ready artifact: a count equal to `actual`, what it
// counts being `counted`.
std::expected<void, errors::Error> rddMetaCountMatches(const jsonstrict::Value& meta, std::string_view label,
                                                       std::string_view key, std::int64_t actual,
                                                       std::string_view counted) {
  // The form of the count is judged before its value, which gives two distinct subreasons. With
  // two records, a declared -2 is ready_artifact_schema_invalid, while a declared 3 is
  // ready_artifact_count_mismatch.
  SELLBOX_ASSIGN_OR_RETURN(const std::int64_t declared,
                           readyNonNegativeCount(jsonstrict::Member(meta, key), fmt::format("{} meta.{}", label, key)));
  if (declared == actual) return {};
  return std::unexpected(rddError(fmt::format("{} Ready artifact meta.{} does not match {}", label, key, counted),
                                  "ready_artifact_count_mismatch", rddValidHint));
}

}  // namespace

// Accepts a null pointer so that callers can pass a member lookup straight in; an absent count
// fails like a malformed one. The label is the whole subject of the message, for example
// "conversations meta.totalConversations".
std::expected<std::int64_t, errors::Error> readyNonNegativeCount(const jsonstrict::Value* value,
                                                                            std::string_view label) {
  errors::Error parseError;
  std::optional<std::int64_t> parsed;
  if (value != nullptr) parsed = rddStrictInt(*value, &parseError);
  // A negative number parses without trouble and is refused only here, so its error has an empty
  // cause, unlike "3.0" or an out-of-range value.
  if (parsed && *parsed >= 0) return *parsed;
  return std::unexpected(
      rddError(std::string(label) + " must be a non-negative integer", "ready_artifact_schema_invalid", rddValidHint,
               parseError));
}

// Ties a document to the request by comparing the scope and then the time range. The first
// difference is returned, so a document wrong in both is reported for its scope. Within each part,
// a wrong shape and a wrong value share the same subreason and differ only in the message.
std::expected<void, errors::Error> validateReadyDocumentRequestMeta(
    const jsonstrict::Value& meta, std::string_view label, const chatdownload::Request& request) {
  const jsonstrict::Value* scope = jsonstrict::Member(meta, "scope");
  if (scope == nullptr || !scope->is_object()) {
    return std::unexpected(rddError(fmt::format("{} Ready artifact meta.scope must be an object", label),
                                    "ready_artifact_request_scope_mismatch", rddSameResultHint));
  }
  bool scopeMatches = rddStringEquals(jsonstrict::Member(*scope, "domain"), request.Scope.Domain);
  const jsonstrict::Value* accountIDs = jsonstrict::Member(*scope, "accountIds");
  // The short-circuit keeps a missing or non-array accountIds from being read, and the equal sizes
  // keep the indexing in the loop below within range.
  scopeMatches = scopeMatches && accountIDs != nullptr && accountIDs->is_array() &&
                 accountIDs->size() == request.Scope.AccountIDs.size();
  // Accounts are compared position by position, so ["1002","1001"] does not match a request for
  // 1001 then 1002. The loop ends at the first difference.
  for (std::size_t i = 0; scopeMatches && i < request.Scope.AccountIDs.size(); ++i) {
    scopeMatches = rddStringEquals(&(*accountIDs)[i], request.Scope.AccountIDs[i]);
  }
  if (!scopeMatches) {
    return std::unexpected(rddError(fmt::format("{} Ready artifact meta.scope does not match the Ready request scope", label),
                                    "ready_artifact_request_scope_mismatch", rddSameResultHint));
  }
  const jsonstrict::Value* timeRange = jsonstrict::Member(meta, "timeRange");
  if (timeRange == nullptr || !timeRange->is_object()) {
    return std::unexpected(rddError(fmt::format("{} Ready artifact meta.timeRange must be an object", label),
                                    "ready_artifact_request_time_range_mismatch", rddSameResultHint));
  }
  // Dates and time zone are compared as text, without parsing, so another spelling of the same day
  // is a mismatch.
  if (!rddStringEquals(jsonstrict::Member(*timeRange, "startDate"), request.TimeRange.StartDate) ||
      !rddStringEquals(jsonstrict::Member(*timeRange, "endDate"), request.TimeRange.EndDate) ||
      !rddStringEquals(jsonstrict::Member(*timeRange, "timezone"), request.TimeRange.Timezone)) {
    return std::unexpected(
        rddError(fmt::format("{} Ready artifact meta.timeRange does not match the Ready request timeRange", label),
                 "ready_artifact_request_time_range_mismatch", rddSameResultHint));
  }
  return {};
}

// Turns the raw bytes into a checked document that the caller then owns. The checks go from syntax
// to schema version, request id, status, meta, list shapes and finally the failure count, stopping
// at the first fault. The content of the conversations is left to validateReadyConversations and
// validateReadyMessages, which expect to run afterwards.
std::expected<jsonstrict::Value, errors::Error> decodeReadyDocument(
    std::string_view bytes, std::string_view expectedSchema, std::string_view analysisRequestID,
    std::string_view label, const chatdownload::Request& request) {
  // The decoder's reason goes into both the message and the cause.
  const auto invalidJSON = [&](const std::string& reason) {
    return rddError(fmt::format("{} Ready artifact contains invalid JSON: {}", label, reason), "ready_artifact_json_invalid",
                    rddNotModifiedHint, errors::New(reason));
  };
  auto decoded = jsonstrict::Decode(bytes);
  if (!decoded) {
    const jsonstrict::DecodeError& failure = decoded.error();
    // Only these two kinds can mean a complete document followed by something else. Text such as
    // {"a": that breaks off is reported as invalid JSON at once.
    if (failure.kind != jsonstrict::DecodeErrorKind::Trailing &&
        failure.kind != jsonstrict::DecodeErrorKind::MultipleValues) {
      return std::unexpected(invalidJSON(failure.message));
    }
    // Only a well-formed first object makes the rest trailing data.
    auto first = jsonstrict::DecodeFirst(bytes);
    if (!first) return std::unexpected(invalidJSON(first.error().message));
    // For a first value such as [] with more text after it, the wrong top-level type is reported
    // in preference to the trailing data.
    if (!first->is_object()) return std::unexpected(invalidJSON(fmt::format("top-level value is a JSON {}, not an object", first->type_name())));
    return std::unexpected(rddError(fmt::format("{} Ready artifact contains trailing data: {}", label, failure.message),
                                    "ready_artifact_json_invalid", rddNotModifiedHint, errors::New(failure.message)));
  }
  jsonstrict::Value document = std::move(*decoded);
  if (!document.is_object()) {
    return std::unexpected(invalidJSON(fmt::format("top-level value is a JSON {}, not an object", document.type_name())));
  }
  // The version is checked before the other members because the later checks presume this layout.
  // A schemaVersion of 1, written as a number, is refused too.
  if (storedata::chatAnalysisString(jsonstrict::Member(document, "schemaVersion")) != expectedSchema) {
    return std::unexpected(rddError(fmt::format("{} Ready artifact schemaVersion must be {}", label, expectedSchema),
                                    "ready_artifact_schema_unsupported", rddCurrentRuntimeHint));
  }
  // Both documents are compared with the same request id by their callers, so a file left over
  // from another analysis is caught before its content is read.
  if (storedata::chatAnalysisString(jsonstrict::Member(document, "analysisRequestId")) != analysisRequestID) {
    return std::unexpected(rddError(fmt::format("{} Ready artifact analysisRequestId does not match the DatasetManifest", label),
                                    "ready_artifact_analysis_request_mismatch", rddSameResultHint));
  }
  const std::string status = storedata::chatAnalysisString(jsonstrict::Member(document, "status"));
  // Has to come before the general status test and the meta checks, so that a failed download gets
  // its own subreason and the retry hint even when its meta is unusable.
  if (status == jobruntime::RuntimeStatusFailed) {
    // The download that wrote it made nothing: its lists are empty for want
    // of data, not because the conversations had none.
    std::string failed;
    if (const jsonstrict::Value* failures = jsonstrict::Member(document, "failures");
        failures != nullptr && failures->is_array()) {
      // The shape of failures has not been checked at this point, so a missing list is tolerated
      // and items that are not strings are skipped. ["a","b"] becomes " (a, b)" at the end of the
      // message, and with no usable key the parentheses are left out.
      for (const auto& key : *failures) {
        if (!key.is_string()) continue;
        failed += (failed.empty() ? "" : ", ") + key.get<std::string>();
      }
    }
    return std::unexpected(rddError(
        fmt::format("{} Ready artifact status is failed: every message day of its download failed{}", label,
                    failed.empty() ? "" : " (" + failed + ")"),
        "ready_artifact_download_failed",
        fmt::format("Nothing was downloaded for analysisRequestId {}: run workflow chat-analysis retry "
                    "--analysis-request-id {} with the same --output-dir once the source answers, then use its Ready.",
                    analysisRequestID, analysisRequestID)));
  }
  // The match is exact: "partial_ready" is refused as well as a missing status.
  if (status != "ready") {
    return std::unexpected(rddError(fmt::format("{} Ready artifact status must be ready", label),
                                    "ready_artifact_schema_invalid", "Use a committed Ready artifact."));
  }
  const jsonstrict::Value* meta = jsonstrict::Member(document, "meta");
  if (meta == nullptr || !meta->is_object()) {
    return std::unexpected(rddSchema(fmt::format("{} Ready artifact meta must be an object", label)));
  }
  // Needs the object test above, as it reads members of meta. It also puts a wrong request ahead
  // of faults in the lists.
  SELLBOX_TRY(validateReadyDocumentRequestMeta(*meta, label, request));
  SELLBOX_TRY(rddListMember(document, label, "conversations"));
  SELLBOX_TRY(rddListMember(document, label, "failures"));
  SELLBOX_TRY(rddListMember(document, label, "warnings"));
  // The list check on failures has to come before this line: document is not const, so operator[]
  // would insert a null member for a missing key. A ready document may list failures, provided the
  // total agrees; a total of 1 beside an empty list is a count mismatch.
  SELLBOX_TRY(rddMetaCountMatches(*meta, label, "totalFailedWorkItems",
                                  static_cast<std::int64_t>(document["failures"].size()), "failures length"));
  return document;
}

// Checks the optional members of one record and returns the first fault. The record must already
// be known to be an object, and its conversationId is checked by the caller. A key that is absent
// passes, and keys not named here are ignored.
std::expected<void, errors::Error> validateReadyConversationRecord(const jsonstrict::Value& record,
                                                                              std::size_t index) {
  // Names the record by its index and the key. It uses the current-runtime hint, where
  // conversationId faults carry the general one.
  const auto fail = [&](std::string_view key, std::string_view rule) {
    return std::unexpected(rddError(fmt::format("conversations Ready artifact conversations[{}].{} {}", index, key, rule),
                                    "ready_artifact_schema_invalid", rddCurrentRuntimeHint));
  };
  static constexpr std::string_view stringKeys[] = {
      "contactZelId",     "contactLoginId",         "contactName", "contactEmail",
      "contactLevel",     "country",                "conversationCreateTime",
      "conversationModifyTime", "lastActiveTime",   "sellerZelId", "stage",
      "chatLink"};
  // This loop has to stay ahead of the time and stage checks, which call get_ref for a string and
  // would throw on another type. A null is present but not a string, so it fails here.
  for (std::string_view key : stringKeys) {
    const jsonstrict::Value* value = jsonstrict::Member(record, key);
    if (value != nullptr && !value->is_string()) return fail(key, "must be a string when present");
  }
  // The download's ready builder writes "" when the source had no such time,
  // so exactly "" stands for unknown; any other text must parse.
  for (std::string_view key : {std::string_view("conversationCreateTime"), std::string_view("conversationModifyTime")}) {
    const jsonstrict::Value* value = jsonstrict::Member(record, key);
    // A single space is not the empty string, so it is parsed and refused, as is "2024-13-01
    // 10:30" with its month 13. "2024-05-01 10:30" and the digit text "1714530000000" are both
    // accepted.
    if (value != nullptr && !value->get_ref<const std::string&>().empty() && !parseSourceTime(*value, key)) {
      return fail(key, "must be a supported Ready time string when present");
    }
  }
  if (const jsonstrict::Value* stage = jsonstrict::Member(record, "stage")) {
    const std::string& text = stage->get_ref<const std::string&>();
    if (!text.empty()) {
      // The stage must be known and already in its normalized form, because nothing here rewrites
      // the record for later readers. "PAYMENT" passes, while "payment" and " PAYMENT" fail.
      const auto [normalized, known] = rddCA::NormalizeConversationStage(text);
      if (normalized != text || !known) return fail("stage", "must be empty or a canonical supported conversation stage");
    }
  }
  // Stays empty when the record has no count, which lets the hasUnread check below tell "no count"
  // from a count of zero.
  std::optional<std::int64_t> unreadCount;
  if (const jsonstrict::Value* count = jsonstrict::Member(record, "unreadMessageCount")) {
    unreadCount = rddStrictInt(*count);
    if (!unreadCount || *unreadCount < 0) return fail("unreadMessageCount", "must be a non-negative integer when present");
  }
  if (const jsonstrict::Value* hasUnread = jsonstrict::Member(record, "hasUnread")) {
    if (!hasUnread->is_boolean()) return fail("hasUnread", "must be a boolean when present");
    // The two are compared only when both are present. A count of 0 with hasUnread true is
    // refused, a count of 4 with true passes, and either one alone is accepted.
    if (unreadCount && hasUnread->get<bool>() != (*unreadCount > 0)) {
      return fail("hasUnread", "must agree with unreadMessageCount");
    }
  }
  if (const jsonstrict::Value* isRead = jsonstrict::Member(record, "latestMessageIsRead")) {
    // Null is allowed here, unlike for hasUnread above.
    if (!isRead->is_boolean() && !isRead->is_null()) return fail("latestMessageIsRead", "must be a boolean when present");
  }
  if (const jsonstrict::Value* tags = jsonstrict::Member(record, "tags")) {
    // An empty array passes but null does not; a record without tags leaves the key out or gives
    // [].
    if (!tags->is_array()) return fail("tags", "must be a string array when present");
    for (const jsonstrict::Value& tag : *tags) {
      if (!tag.is_string()) return fail("tags", "must contain only strings");
    }
  }
  if (const jsonstrict::Value* timestamp = jsonstrict::Member(record, "latestMessageTimestamp")) {
    if (!timestamp->is_null()) {
      const std::optional<std::int64_t> ms = rddStrictInt(*timestamp);
      // Zero is refused along with negative values; null is the accepted way to give no timestamp.
      if (!ms || *ms <= 0) return fail("latestMessageTimestamp", "must be a positive integer or null");
    }
  }
  if (const jsonstrict::Value* latest = jsonstrict::Member(record, "latestMessage")) {
    // Only the outer type is checked, so readers of the members of latestMessage have to handle
    // their types themselves.
    if (!latest->is_null() && !latest->is_object()) return fail("latestMessage", "must be an object or null when present");
  }
  return {};
}

// Checks the records in order and counts how often each conversationId occurs. Duplicates are not
// an error: two records with "c1" give the entry c1 = 2, which validateReadyMessages later takes
// as the limit for its groups.
std::expected<ReadyConversationTally, errors::Error> validateReadyConversations(
    const jsonstrict::Value& conversationsDocument) {
  SELLBOX_ASSIGN_OR_RETURN(const jsonstrict::Value* records, rddObjectList(conversationsDocument, "conversations"));
  ReadyConversationTally tally;
  for (std::size_t i = 0; i < records->size(); ++i) {
    const jsonstrict::Value& record = (*records)[i];
    SELLBOX_ASSIGN_OR_RETURN(std::string id, rddConversationID(record, "conversations", i));
    // A new id starts at zero in the map, so its first record makes it 1. The id is moved away
    // here and must not be read after this line; the record check names the record by index.
    ++tally.occurrences[std::move(id)];
    SELLBOX_TRY(validateReadyConversationRecord(record, i));
  }
  tally.count = static_cast<std::int64_t>(records->size());
  // The declared total is compared after the records, so a faulty record is reported in preference
  // to a wrong total.
  SELLBOX_TRY(rddMetaCountMatches(rddMeta(conversationsDocument), "conversations", "totalConversations", tally.count,
                                  "conversations length"));
  return tally;
}

// Pairs the message groups with the conversations and adds up their messages. The occurrences must
// come from validateReadyConversations on the other document of the same dataset. They are an
// upper limit only: a conversation with no message group is accepted.
std::expected<ReadyMessageTally, errors::Error> validateReadyMessages(
    const jsonstrict::Value& messagesDocument, const std::map<std::string, std::int64_t>& occurrences) {
  SELLBOX_ASSIGN_OR_RETURN(const jsonstrict::Value* groups, rddObjectList(messagesDocument, "messages"));
  ReadyMessageTally tally;
  std::map<std::string, std::int64_t, std::less<>> seen;
  for (std::size_t i = 0; i < groups->size(); ++i) {
    const jsonstrict::Value& group = (*groups)[i];
    SELLBOX_ASSIGN_OR_RETURN(const std::string id, rddConversationID(group, "messages", i));
    const auto known = occurrences.find(id);
    if (known == occurrences.end()) {
      return std::unexpected(
          rddError(fmt::format("messages Ready artifact conversationId {} is absent from conversations Ready", strutil::Quote(id)),
                   "ready_artifact_conversation_mismatch", rddPairedHint));
    }
    // The count is raised before it is compared. If conversations has "c1" once, the first group
    // gives 1 > 1, which is false, and a second group gives 2 > 1 and is refused.
    if (++seen[id] > known->second) {
      return std::unexpected(rddError(
          fmt::format("messages Ready artifact contains more conversationId {} occurrences than conversations Ready",
                      strutil::Quote(id)),
          "ready_artifact_conversation_mismatch", rddPairedHint));
    }
    const jsonstrict::Value* messages = jsonstrict::Member(group, "messages");
    // A group must have its messages list even when it holds no messages; an empty array passes
    // and adds nothing to the total.
    if (messages == nullptr || !messages->is_array()) {
      return std::unexpected(rddSchema(fmt::format("messages Ready artifact conversations[{}].messages must be an array", i)));
    }
    for (std::size_t j = 0; j < messages->size(); ++j) {
      const jsonstrict::Value& message = (*messages)[j];
      if (!message.is_object()) {
        return std::unexpected(
            rddSchema(fmt::format("messages Ready artifact conversations[{}].messages[{}] must be an object", i, j)));
      }
      // Either key, both or neither may be present, and null is accepted. Other members of a
      // message are not checked here.
      for (const char* key : {"content", "text"}) {
        const jsonstrict::Value* text = jsonstrict::Member(message, key);
        if (text != nullptr && !text->is_string() && !text->is_null()) {
          return std::unexpected(rddSchema(
              fmt::format("messages Ready artifact conversations[{}].messages[{}].{} must be a string or null", i, j, key)));
        }
      }
    }
    tally.messages += static_cast<std::int64_t>(messages->size());
  }
  // Groups are counted by list length, so two groups with the same id count as two.
  tally.groups = static_cast<std::int64_t>(groups->size());
  const jsonstrict::Value& meta = rddMeta(messagesDocument);
  // In this document totalConversations counts message groups, so it may be lower than the total
  // of the same name in the conversations document.
  SELLBOX_TRY(rddMetaCountMatches(meta, "messages", "totalConversations", tally.groups, "conversations length"));
  SELLBOX_TRY(rddMetaCountMatches(meta, "messages", "totalMessages", tally.messages, "the actual message count"));
  return tally;
}

}  // namespace sellbox::app::chatanalysis
