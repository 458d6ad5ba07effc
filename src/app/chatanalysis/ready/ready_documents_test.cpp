/*
 * Runs a pair of small Ready documents through decoding and validation and checks the totals or
 * the exact error that comes out. Two valid base texts are shared by the tests; a case replaces
 * one text or edits it by JSON pointer and leaves the other as it is. rdocCheck then takes both
 * through the four steps and hands back the first error. Since only the first fault is visible, a
 * case must change no more than the rule it aims at, or an earlier check answers instead.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <utility>

#include "app/chatanalysis/ready/ready_context.hpp"
#include "app/chatanalysis/ready/test_support.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace rdocCA = chatdownload;

// An unfinished piece of JSON: it leaves the meta object open and ends in a comma, so that each
// document can add its own totals and close the brace. The scope and time range have to equal
// those of selectiontest::ReadyRequest(), or the valid cases fail at the request comparison.
constexpr std::string_view rdocMeta =
    R"("meta":{"scope":{"domain":"ulvo","accountIds":["1001","1002"]},
       "timeRange":{"startDate":"2024-05-01","endDate":"2024-05-02","timezone":"Asia/Shanghai"},
       "totalFailedWorkItems":0,)";

// The first record fills several optional members and the second has only its id. Many cases add a
// member to /conversations/1, where no other optional member can interfere.
const std::string rdocConversations =
    R"({"schemaVersion":"chat_analysis_conversations_ready_v1","analysisRequestId":"req-1","status":"ready",)" +
    std::string(rdocMeta) + R"("totalConversations":2},
    "conversations":[{"conversationId":"c1","contactName":"Ann","stage":"QUOTATION","tags":["vip"],
                      "conversationCreateTime":"2024-05-01T08:00:00+08:00","latestMessage":{"text":"hi"}},
                     {"conversationId":"c2"}],
    "failures":[],"warnings":[]})";

// Only c1 has a group, which shows that c2 may go without messages. One message uses "content" and
// the other "text", so both keys are covered, and the totals are 1 group and 2 messages.
const std::string rdocMessages =
    R"({"schemaVersion":"chat_analysis_messages_ready_v1","analysisRequestId":"req-1","status":"ready",)" +
    std::string(rdocMeta) + R"("totalConversations":1,"totalMessages":2},
    "conversations":[{"conversationId":"c1","messages":[{"content":"hi"},{"text":"ok"}]}],
    "failures":[],"warnings":[]})";

// One change to a document, addressed by a JSON pointer such as "/conversations/1/stage". The
// edits of a case are applied in order.
struct RdocEdit {
  const char* pointer;
  const char* value;  // JSON text; nullptr deletes the member
};

// Applies the edits to one document and gives its text; numbers keep their
// literal form through decode and encode.
std::string rdocEdited(const std::string& base, const std::vector<RdocEdit>& edits) {
  // The base must be valid JSON, since the decoded value is taken without a test.
  jsonstrict::Value doc = *jsonstrict::Decode(base);
  for (const RdocEdit& e : edits) {
    const jsonstrict::Value::json_pointer ptr(e.pointer);
    if (e.value == nullptr) {
      // Removal goes through the parent, which must be an object because erase is given a key. For
      // "/conversations/0/messages" the parent is the first group and the key is "messages".
      doc[ptr.parent_pointer()].erase(ptr.back());
    } else {
      auto value = jsonstrict::Decode(e.value);
      EXPECT_TRUE(value) << e.value;
      // Assigning through a pointer creates the target if it is missing: a new member in an
      // object, or a further item in an array. That is how "/conversations/1" adds a second group
      // to the messages document, which starts with one.
      doc[ptr] = *value;
    }
  }
  return jsonstrict::Encode(doc);
}

// The checks in the order the loader runs them.
std::expected<ReadyMessageTally, errors::Error> rdocCheck(const std::string& conversations,
                                                                     const std::string& messages) {
  // The request is built once and used for both documents, so each is compared with the same scope
  // and time range.
  const rdocCA::Request request = selectiontest::ReadyRequest();
  auto c = decodeReadyDocument(conversations, kChatReadyConversationsSchema, "req-1", "conversations", request);
  if (!c) return std::unexpected(c.error());
  // Both documents are decoded before either is validated in depth, so a header fault in messages
  // would hide a record fault in conversations.
  auto m = decodeReadyDocument(messages, kChatReadyMessagesSchema, "req-1", "messages", request);
  if (!m) return std::unexpected(m.error());
  auto tally = validateReadyConversations(*c);
  if (!tally) return std::unexpected(tally.error());
  // The occurrence counts link the two halves: without them the message groups could not be
  // compared with the conversations.
  return validateReadyMessages(*m, tally->occurrences);
}

TEST(ReadyDocumentsTest, ValidDocumentsGiveTheirTotals) {
  auto tally = rdocCheck(rdocConversations, rdocMessages);
  ASSERT_TRUE(tally) << tally.error().Text();
  EXPECT_EQ(tally->groups, 1);
  EXPECT_EQ(tally->messages, 2);
  // rdocCheck returns only the message tally, so the conversation tally is fetched by a direct
  // call. The decoded document is a temporary that ends with this statement, which is fine because
  // the tally holds its own strings and counts.
  auto c = validateReadyConversations(*jsonstrict::Decode(rdocConversations));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count, 2);
  // The whole map is compared, so an extra id or a wrong count would fail as well.
  EXPECT_EQ(c->occurrences, (std::map<std::string, std::int64_t>{{"c1", 1}, {"c2", 1}}));
}

// Covers faults of the text as a whole, which pointer edits can't express because they need a
// document that decodes. The cases are a wrong top-level type, a text that breaks off, two
// documents in a row and stray text after a valid one. The last two must be reported as trailing
// data, not as invalid JSON.
TEST(ReadyDocumentsTest, WholeDocumentFaults) {
  struct Case {
    std::string conversations;
    const char* subreason;
    const char* message;
  } cases[] = {
      {"[]", "ready_artifact_json_invalid", "conversations Ready artifact contains invalid JSON: "},
      {"{\"a\":", "ready_artifact_json_invalid", "conversations Ready artifact contains invalid JSON: "},
      {rdocConversations + rdocConversations, "ready_artifact_json_invalid",
       "conversations Ready artifact contains trailing data: multiple JSON values"},
      {rdocConversations + " x", "ready_artifact_json_invalid", "conversations Ready artifact contains trailing data: "},
  };
  for (const Case& c : cases) {
    auto r = rdocCheck(c.conversations, rdocMessages);
    ASSERT_FALSE(r) << c.conversations;
    EXPECT_EQ(r.error().Find()->Subreason, c.subreason) << r.error().Text();
    // Only the start is compared, as the decoder's own wording may follow it.
    EXPECT_TRUE(strutil::StartsWith(r.error().Text(), c.message)) << r.error().Text();
    EXPECT_EQ(r.error().Find()->Hint, "Do not modify committed Ready artifacts.");
  }
}

// Each row edits one document and gives the expected first error, or an empty subreason where the
// edited document must still pass. Accepted and refused neighbours stand together to pin a limit,
// as with "PAYMENT" and "payment", or an unread count of 4 and of 4.0.
TEST(ReadyDocumentsTest, FieldRules) {
  struct Case {
    bool inMessages;
    // Two rows need two edits. hasUnread can disagree only when a count is present too, and the
    // added second c1 group raises totalConversations to 2 so that the repeated id is the only
    // fault left.
    std::vector<RdocEdit> edits;
    const char* subreason;  // "" = passes
    // The full text of the error, including index and key; it is left empty for rows that pass.
    const char* message;
  } cases[] = {
      // document header and meta
      {false, {{"/schemaVersion", "1"}}, "ready_artifact_schema_unsupported",
       "conversations Ready artifact schemaVersion must be chat_analysis_conversations_ready_v1"},
      {true, {{"/analysisRequestId", "\"req-2\""}}, "ready_artifact_analysis_request_mismatch",
       "messages Ready artifact analysisRequestId does not match the DatasetManifest"},
      {false, {{"/status", "\"partial_ready\""}}, "ready_artifact_schema_invalid",
       "conversations Ready artifact status must be ready"},
      {false, {{"/meta/scope/accountIds", R"(["1002","1001"])"}}, "ready_artifact_request_scope_mismatch",
       "conversations Ready artifact meta.scope does not match the Ready request scope"},
      {true, {{"/meta/scope/accountIds", R"([1001,"1002"])"}}, "ready_artifact_request_scope_mismatch",
       "messages Ready artifact meta.scope does not match the Ready request scope"},
      {false, {{"/meta/scope", "null"}}, "ready_artifact_request_scope_mismatch",
       "conversations Ready artifact meta.scope must be an object"},
      {true, {{"/meta/timeRange/endDate", "\"2024-05-03\""}}, "ready_artifact_request_time_range_mismatch",
       "messages Ready artifact meta.timeRange does not match the Ready request timeRange"},
      {false, {{"/meta/totalFailedWorkItems", "\"0\""}}, "ready_artifact_schema_invalid",
       "conversations meta.totalFailedWorkItems must be a non-negative integer"},
      {false, {{"/meta/totalFailedWorkItems", "0.0"}}, "ready_artifact_schema_invalid",
       "conversations meta.totalFailedWorkItems must be a non-negative integer"},
      {false, {{"/meta/totalFailedWorkItems", "1"}}, "ready_artifact_count_mismatch",
       "conversations Ready artifact meta.totalFailedWorkItems does not match failures length"},
      {true, {{"/warnings", nullptr}}, "ready_artifact_schema_invalid", "messages Ready artifact warnings must be an array"},
      {false, {{"/meta/totalConversations", "3"}}, "ready_artifact_count_mismatch",
       "conversations Ready artifact meta.totalConversations does not match conversations length"},
      {false, {{"/meta/totalConversations", "-2"}}, "ready_artifact_schema_invalid",
       "conversations meta.totalConversations must be a non-negative integer"},
      // conversation records
      {false, {{"/conversations/1", "\"c2\""}}, "ready_artifact_schema_invalid",
       "conversations Ready artifact conversations[1] must be an object"},
      {false, {{"/conversations/0/conversationId", "\" c1\""}}, "ready_artifact_schema_invalid",
       "conversations Ready artifact conversations[0].conversationId must be a non-empty string"},
      {false, {{"/conversations/1/stage", "\"payment\""}}, "ready_artifact_schema_invalid",
       "conversations Ready artifact conversations[1].stage must be empty or a canonical supported conversation stage"},
      {false, {{"/conversations/1/stage", "\" PAYMENT\""}}, "ready_artifact_schema_invalid",
       "conversations Ready artifact conversations[1].stage must be empty or a canonical supported conversation stage"},
      {false, {{"/conversations/1/stage", "null"}}, "ready_artifact_schema_invalid",
       "conversations Ready artifact conversations[1].stage must be a string when present"},
      {false, {{"/conversations/1/stage", "\"\""}}, "", ""},
      {false, {{"/conversations/1/stage", "\"PAYMENT\""}}, "", ""},
      {false, {{"/conversations/1/hasUnread", "true"}, {"/conversations/1/unreadMessageCount", "0"}},
       "ready_artifact_schema_invalid", "conversations Ready artifact conversations[1].hasUnread must agree with unreadMessageCount"},
      {false, {{"/conversations/1/hasUnread", "true"}}, "", ""},
      {false, {{"/conversations/1/unreadMessageCount", "4"}}, "", ""},
      {false, {{"/conversations/1/unreadMessageCount", "4.0"}}, "ready_artifact_schema_invalid",
       "conversations Ready artifact conversations[1].unreadMessageCount must be a non-negative integer when present"},
      {false, {{"/conversations/1/hasUnread", "null"}}, "ready_artifact_schema_invalid",
       "conversations Ready artifact conversations[1].hasUnread must be a boolean when present"},
      {false, {{"/conversations/1/latestMessageIsRead", "null"}}, "", ""},
      {false, {{"/conversations/1/latestMessageTimestamp", "0"}}, "ready_artifact_schema_invalid",
       "conversations Ready artifact conversations[1].latestMessageTimestamp must be a positive integer or null"},
      {false, {{"/conversations/1/latestMessageTimestamp", "null"}}, "", ""},
      {false, {{"/conversations/1/latestMessage", "null"}}, "", ""},
      {false, {{"/conversations/1/latestMessage", "\"hi\""}}, "ready_artifact_schema_invalid",
       "conversations Ready artifact conversations[1].latestMessage must be an object or null when present"},
      {false, {{"/conversations/1/tags", "null"}}, "ready_artifact_schema_invalid",
       "conversations Ready artifact conversations[1].tags must be a string array when present"},
      {false, {{"/conversations/1/tags", "[]"}}, "", ""},
      {false, {{"/conversations/1/tags", R"(["a",1])"}}, "ready_artifact_schema_invalid",
       "conversations Ready artifact conversations[1].tags must contain only strings"},
      // "" is what the ready builder writes for an unknown time.
      {false, {{"/conversations/1/conversationCreateTime", "\"\""}}, "", ""},
      {false, {{"/conversations/1/conversationCreateTime", "\" \""}}, "ready_artifact_schema_invalid",
       "conversations Ready artifact conversations[1].conversationCreateTime must be a supported Ready time string when present"},
      {false, {{"/conversations/1/conversationModifyTime", "\"2024-13-01 10:30\""}}, "ready_artifact_schema_invalid",
       "conversations Ready artifact conversations[1].conversationModifyTime must be a supported Ready time string when present"},
      {false, {{"/conversations/1/conversationCreateTime", "\"2024-05-01 10:30\""}}, "", ""},
      {false, {{"/conversations/1/conversationModifyTime", "\"1714530000000\""}}, "", ""},
      {false, {{"/conversations/1/country", "7"}}, "ready_artifact_schema_invalid",
       "conversations Ready artifact conversations[1].country must be a string when present"},
      // message groups
      {true, {{"/conversations/0/conversationId", "\"zz\""}}, "ready_artifact_conversation_mismatch",
       "messages Ready artifact conversationId \"zz\" is absent from conversations Ready"},
      {true,
       {{"/conversations/1", R"({"conversationId":"c1","messages":[]})"}, {"/meta/totalConversations", "2"}},
       "ready_artifact_conversation_mismatch",
       "messages Ready artifact contains more conversationId \"c1\" occurrences than conversations Ready"},
      {true, {{"/conversations/0/messages/0/content", "null"}}, "", ""},
      {true, {{"/conversations/0/messages/1/text", "5"}}, "ready_artifact_schema_invalid",
       "messages Ready artifact conversations[0].messages[1].text must be a string or null"},
      {true, {{"/conversations/0/messages/1", "[]"}}, "ready_artifact_schema_invalid",
       "messages Ready artifact conversations[0].messages[1] must be an object"},
      {true, {{"/conversations/0/messages", nullptr}}, "ready_artifact_schema_invalid",
       "messages Ready artifact conversations[0].messages must be an array"},
      {true, {{"/meta/totalMessages", "3"}}, "ready_artifact_count_mismatch",
       "messages Ready artifact meta.totalMessages does not match the actual message count"},
      {true, {{"/meta/totalConversations", "0"}}, "ready_artifact_count_mismatch",
       "messages Ready artifact meta.totalConversations does not match conversations length"},
  };
  for (const Case& c : cases) {
    // The document that is not under test keeps its valid base text, so an error can come only
    // from the edited one or from the pairing of the two.
    const std::string conversations = c.inMessages ? rdocConversations : rdocEdited(rdocConversations, c.edits);
    const std::string messages = c.inMessages ? rdocEdited(rdocMessages, c.edits) : rdocMessages;
    auto r = rdocCheck(conversations, messages);
    // Identifies the row in a failure report by its first pointer, so a row must have at least one
    // edit.
    const std::string label = std::string(c.inMessages ? "messages " : "conversations ") + c.edits.front().pointer;
    // A passing row has no error to inspect, hence the continue. The streamed error text is
    // evaluated only if the expectation fails, when there is an error to read.
    if (*c.subreason == '\0') {
      EXPECT_TRUE(r) << label << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << label;
    // The text is compared in full here, so any change to a message in the checks has to be
    // repeated in the table.
    EXPECT_EQ(r.error().Text(), c.message) << label;
    EXPECT_EQ(r.error().Find()->Subreason, c.subreason) << label;
    // The reason is the same for all refused rows; the subreason is what tells the faults apart.
    EXPECT_EQ(r.error().Find()->Reason, "invalid_parameter_value") << label;
  }
}

// Fixes what counts as an integer. 9223372036854775807 is the largest int64 and passes, while one
// more is out of range. "3.0" and "3e0" equal 3 in value but are not written as integers, and -1
// is an integer but negative.
TEST(ReadyDocumentsTest, NonNegativeCountReadsOnlyExactIntegers) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {{"3", true}, {"0", true}, {"9223372036854775807", true}, {"9223372036854775808", false},
               {"3.0", false}, {"3e0", false}, {"-1", false}, {"\"3\"", false}, {"null", false}};
  for (const Case& c : cases) {
    auto value = jsonstrict::Decode(c.json);
    ASSERT_TRUE(value) << c.json;
    // The label is free text, so the expected message below starts with exactly these words.
    auto n = readyNonNegativeCount(&*value, "x total");
    EXPECT_EQ(n.has_value(), c.ok) << c.json;
    if (!n) {
      EXPECT_EQ(n.error().Text(), "x total must be a non-negative integer");
    }
  }
  // A null pointer stands for an absent member and must give an error, not a crash or a zero.
  EXPECT_FALSE(readyNonNegativeCount(nullptr, "x"));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
