/*
 * Pins down which chat records the validators accept and the exact text of each refusal, so a
 * changed message or a changed order of checks shows up as a failure. Small builders assemble
 * record JSON, rstCheck runs it through both the whole-array and the per-element validator, and
 * rstText reduces the outcome to one string to compare. The tests go from whole-array problems
 * through field rules of conversations, their latest message and message records to the size
 * limits. Where an input breaks several rules at once, the expected text fixes which rule is
 * reported first.
 */
#include "chatdownload/source/record_schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonstrict/json.hpp"
#include "jsonstrict/raw.hpp"
#include "objectcontract/errorkind.hpp"

namespace sellbox::chatdownload {
namespace {

namespace rstoc = objectcontract;

// One day in +08:00. The start belongs to the window and the end does not: the latest-message
// cases accept a sentAt equal to the first bound and refuse one equal to the second.
const rstoc::ObjectWindow kRstWindow{"2026-03-01T00:00:00+08:00", "2026-03-02T00:00:00+08:00"};

// Reduces a result to one string. An error that does not wrap ErrInvalidObjectContract becomes a
// marker that matches no expected text, so each comparison of texts also asserts the error kind.
std::string rstText(const std::expected<void, errors::Error>& result) {
  if (result) return "ok";
  if (!rstoc::HasErrorKind(result.error(), rstoc::ErrInvalidObjectContract())) return "NOT A CONTRACT ERROR";
  return result.error().Text();
}

// Every array is also checked a record at a time, as its writer hands the
// records over: the answer must be the same, failure text and all.
std::string rstCheck(std::string_view kind, const std::string& records,
                     const ChatResourceLimits& limits = chatResourceLimits(),
                     const rstoc::ObjectWindow& window = kRstWindow) {
  const std::string whole = rstText(validateChatRecords(kind, records, window, limits));
  // Only text that decodes to an array can be split into elements. Inputs such as "null" or the
  // truncated "[1" are therefore checked through the whole-array validator alone.
  if (auto parsed = jsonstrict::Decode(records); parsed && parsed->is_array()) {
    const std::vector<std::string_view> elements = jsonstrict::RawElements(records);
    // A non-fatal expectation, so a mismatch between the two validators is reported with the
    // offending JSON and the caller still gets the whole-array text to compare.
    EXPECT_EQ(rstText(validateChatRecordElements(kind, elements, window, limits)), whole) << records;
  }
  return whole;
}

// A conversation record with `extra` members spliced in (each starting with a comma).
std::string rstConversation(const std::string& extra = "", const std::string& latest = R"({"sentAt":"2026-03-01T09:30:00+08:00"})",
                            const std::string& id = "c1") {
  // The id goes in between quotes without escaping, so it must not need any. `extra` lands just
  // before the closing brace, which is why it has to bring its own comma and why an empty string
  // leaves valid JSON.
  return R"({"conversationId":")" + id + R"(","latestMessage":)" + latest + extra + "}";
}

// `messages` is the inside of the array without brackets: "" gives a record with no messages, and
// "1" gives one whose single message is not an object.
std::string rstMessages(const std::string& messages, const std::string& id = "c1") {
  return R"({"conversationId":")" + id + R"(","messages":[)" + messages + "]}";
}

// A refusal found while checking one record carries that record's index in front. Refusals about
// the array as a whole, such as duplicates or too many records, begin directly with "invalid
// object contract:".
const std::string kRstPrefix = "records[0]: invalid object contract: ";

TEST(RstSchema, EmptyAndWindowFirst) {
  EXPECT_EQ(rstCheck("conversation", "[]"), "ok");
  EXPECT_EQ(rstCheck("message", "[]"), "ok");
  // JSON null counts as no records, just like an empty array.
  EXPECT_EQ(rstCheck("message", "null"), "ok");
  // The bounds are swapped while there are no records at all, so the refusal can only come from
  // the window itself.
  auto bad = validateChatRecords("message", "[]", {"2026-03-02T00:00:00+08:00", "2026-03-01T00:00:00+08:00"},
                                 chatResourceLimits());
  EXPECT_FALSE(bad);
  EXPECT_EQ(rstCheck("message", "[1"), "invalid object contract: decode records: " +
                                           std::string("unexpected end of JSON input"));
  // An element that is not an object is named inside the message rather than by the prefix that
  // field failures get.
  EXPECT_EQ(rstCheck("message", "[1]"), "invalid object contract: records[0] must be an object");
  // The kind is judged before the fields: the empty record would also lack its required members,
  // yet the kind is what gets reported.
  EXPECT_EQ(rstCheck("blob", "[{}]"), "records[0]: invalid object contract: unsupported object kind \"blob\"");
}

TEST(RstSchema, ConversationFieldRules) {
  struct Case {
    std::string extra;
    std::string want;  // "ok" or the detail after the prefix
  };
  // Shared by three refusals: lower case, a leading space and null. Only the exact spelling or an
  // empty string passes.
  const std::string stageText =
      "stage must be empty or one of PAYMENT, QUOTATION, CONNECTION, AFTER_SALES, REQUIREMENT, ORDER_NEGOTIATION, "
      "CANNOT in canonical form";
  // Tags sort by byte value, so "B" (0x42) before "a" (0x61) is in order. Integers are judged by
  // spelling as well as value: 1e3, 1.0 and -0 are refused although they are whole numbers. The
  // largest accepted count is 18446744073709551615, the top of an unsigned 64-bit integer; one
  // more is refused for the timestamp.
  std::vector<Case> cases = {
      {R"(,"stage":"")", "ok"},
      {R"(,"stage":"PAYMENT")", "ok"},
      {R"(,"stage":"payment")", stageText},
      {R"(,"stage":" PAYMENT")", stageText},
      {R"(,"stage":null)", stageText},
      {R"(,"tags":[])", "ok"},
      {R"(,"tags":["a","b"])", "ok"},
      {R"(,"tags":["B","a"])", "ok"},
      {R"(,"tags":["b","a"])", "tags must contain unique non-empty canonical strings in sorted order"},
      {R"(,"tags":["a","a"])", "tags must contain unique non-empty canonical strings in sorted order"},
      {R"(,"tags":[""])", "tags must contain unique non-empty canonical strings in sorted order"},
      {R"(,"tags":[" a"])", "tags must contain unique non-empty canonical strings in sorted order"},
      {R"(,"tags":[1])", "tags items must be strings"},
      {R"(,"tags":"a")", "tags must be an array"},
      {R"(,"latestMessageTimestamp":null)", "ok"},
      {R"(,"latestMessageTimestamp":42)", "ok"},
      {R"(,"latestMessageTimestamp":0)", "latestMessageTimestamp must be a positive integer or null"},
      {R"(,"latestMessageTimestamp":-5)", "latestMessageTimestamp must be a positive integer or null"},
      {R"(,"latestMessageTimestamp":1.5)", "latestMessageTimestamp must be a positive integer or null"},
      {R"(,"latestMessageTimestamp":1e3)", "latestMessageTimestamp must be a positive integer or null"},
      {R"(,"latestMessageTimestamp":1.0)", "latestMessageTimestamp must be a positive integer or null"},
      {R"(,"latestMessageTimestamp":18446744073709551616)", "latestMessageTimestamp must be a positive integer or null"},
      {R"(,"unreadMessageCount":0)", "ok"},
      {R"(,"unreadMessageCount":18446744073709551615)", "ok"},
      {R"(,"unreadMessageCount":null)", "unreadMessageCount must be a non-negative integer"},
      {R"(,"unreadMessageCount":-0)", "unreadMessageCount must be a non-negative integer"},
      {R"(,"unreadMessageCount":"3")", "unreadMessageCount must be a non-negative integer"},
      {R"(,"latestMessageIsRead":null)", "ok"},
      {R"(,"latestMessageIsRead":1)", "latestMessageIsRead must be boolean or null"},
      {R"(,"contactZelId":"")", "contactZelId must be a non-empty canonical string"},
      {R"(,"contactLoginId":"")", "ok"},
      {R"(,"contactLoginId":"a ")", "contactLoginId must be a canonical string"},
      {R"(,"contactName":" any ")", "ok"},
      {R"(,"contactName":null)", "contactName must be a string"},
      {R"(,"conversationCreateTime":"")", "ok"},
      {R"(,"conversationCreateTime":"2020-01-01T00:00:00+08:00")", "ok"},
      {R"(,"conversationModifyTime":"2020-01-01T00:00:00Z")",
       "conversationModifyTime must be canonical Asia/Shanghai RFC3339Nano"},
      {R"(,"conversationCreateTime":null)", "conversationCreateTime must be a string"},
      {R"(,"extra":1)", "Conversation record contains unknown field \"extra\""},
  };
  for (const auto& c : cases) {
    std::string got = rstCheck("conversation", "[" + rstConversation(c.extra) + "]");
    // The input is a single record, so each failure must carry index 0. The failing member is
    // printed because the texts repeat across cases.
    EXPECT_EQ(got, c.want == "ok" ? "ok" : kRstPrefix + c.want) << c.extra;
  }
  // Unknown keys are reported before missing required ones.
  EXPECT_EQ(rstCheck("conversation", R"([{"conversationId":"c1","zzz":1}])"),
            kRstPrefix + "Conversation record contains unknown field \"zzz\"");
  EXPECT_EQ(rstCheck("conversation", R"([{"conversationId":"c1"}])"),
            kRstPrefix + "Conversation record requires field \"latestMessage\"");
  // The id is checked before the latest message: the empty object here lacks sentAt, but the
  // padded id is reported.
  EXPECT_EQ(rstCheck("conversation", R"([{"conversationId":" c1","latestMessage":{}}])"),
            kRstPrefix + "conversationId must be a non-empty canonical string");
  // Null does not stand for a missing latest message, unlike latestMessageTimestamp and
  // latestMessageIsRead, where null is accepted.
  EXPECT_EQ(rstCheck("conversation", R"([{"conversationId":"c1","latestMessage":null}])"),
            kRstPrefix + "latestMessage must be a message object");
}

TEST(RstSchema, LatestMessageEnvelopeAndTimestamps) {
  struct Case {
    std::string latest;
    std::string want;
  };
  // Canonical means one spelling per instant. A fraction of .5 passes while .500 has trailing
  // zeros and fails, and 01:30:00Z is refused although it is the same instant as the accepted
  // 09:30:00+08:00. Members of the quoted message are limited by name, but its content may be an
  // object.
  std::vector<Case> cases = {
      {R"({"sentAt":"2026-03-01T00:00:00+08:00"})", "ok"},
      {R"({"sentAt":"2026-03-02T00:00:00+08:00"})", "latestMessage.sentAt is outside Object window"},
      {R"({"sentAt":"2026-03-01T09:30:00.5+08:00"})", "ok"},
      {R"({"sentAt":"2026-03-01T09:30:00.500+08:00"})", "latestMessage.sentAt must be canonical Asia/Shanghai RFC3339Nano"},
      {R"({"sentAt":"2026-03-01T01:30:00Z"})", "latestMessage.sentAt must be canonical Asia/Shanghai RFC3339Nano"},
      {R"({"sentAt":" 2026-03-01T09:30:00+08:00"})", "latestMessage.sentAt is required and canonical"},
      {R"({"sentAt":1})", "latestMessage.sentAt must be a canonical timestamp"},
      {R"({"sentAt":"2026-03-01"})", "latestMessage.sentAt must be RFC3339Nano: "},
      {R"({"sentAt":"2026-03-01T09:30:00+08:00","content":"x"})", "latestMessage contains unknown field \"content\""},
      {R"({"sentAt":"2026-03-01T09:30:00+08:00","quoteMessage":{"content":{"a":1},"senderId":"s"}})", "ok"},
      {R"({"sentAt":"2026-03-01T09:30:00+08:00","quoteMessage":{"x":1}})", "quoteMessage contains unknown field \"x\""},
      {R"({"sentAt":"2026-03-01T09:30:00+08:00","quoteMessage":[]})", "quoteMessage must be an object or null"},
      {R"({"sentAt":"2026-03-01T09:30:00+08:00","isRead":"y"})", "latestMessage.isRead must be boolean or null"},
      {R"({"sentAt":"2026-03-01T09:30:00+08:00","messageId":""})", "messageId must be a non-empty canonical string"},
      {R"({"sentAt":"2026-03-01T09:30:00+08:00","text":1})", "latestMessage.text must be string or null"},
      {R"({"sentAt":"2026-03-01T09:30:00+08:00","card":"c"})", "latestMessage.card must be object or null"},
      {R"({"text":null})", "latestMessage requires field \"sentAt\""},
  };
  for (const auto& c : cases) {
    std::string got = rstCheck("conversation", "[" + rstConversation("", c.latest) + "]");
    // An expected text ending in ": " is only the beginning of the message, because the parser's
    // own reason follows it. The bare date case relies on this.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(kRstPrefix + c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want == "ok" ? "ok" : kRstPrefix + c.want) << c.latest;
    }
  }
}

TEST(RstSchema, MessageRecords) {
  // A bare member without braces, so that cases can append further members to it.
  const std::string at = R"("sentAt":"2026-03-01T09:30:00+08:00")";
  struct Case {
    std::string record;
    std::string want;
  };
  // Inside a message record the types of content, senderRole, isRead and quoteMessage are not
  // checked, so the first case passes with odd values. The same isRead rule does apply to
  // latestMessage. Member names, sentAt and the canonical form of ids are still enforced here.
  std::vector<Case> cases = {
      {rstMessages("{" + at + R"(,"content":[1],"senderRole":7,"isRead":"x","quoteMessage":5})"), "ok"},
      {R"({"conversationId":"c1","chatToken":null,"messages":[]})", "ok"},
      {R"({"conversationId":"c1","chatToken":1,"messages":[]})", "Message record chatToken must be string or null"},
      {R"({"conversationId":"c1","messages":{}})", "messages must be an array"},
      {rstMessages("1"), "messages[0] must be an object"},
      {rstMessages("{" + at + "},{\"sentAt\":\"2026-03-02T00:00:00+08:00\"}"),
       "messages[1].sentAt is outside Object window"},
      {rstMessages("{" + at + R"(,"senderZelId":" s"})"), "senderZelId must be a non-empty canonical string"},
      {rstMessages("{" + at + R"(,"extra":1})"), "messages[0] contains unknown field \"extra\""},
  };
  for (const auto& c : cases) {
    std::string got = rstCheck("message", "[" + c.record + "]");
    EXPECT_EQ(got, c.want == "ok" ? "ok" : kRstPrefix + c.want) << c.record;
  }
  // Duplicates are found only after both records pass their own checks.
  EXPECT_EQ(rstCheck("message", "[" + rstMessages("") + "," + rstMessages("") + "]"),
            "invalid object contract: duplicate conversationId \"c1\"");
  EXPECT_EQ(rstCheck("message", "[" + rstMessages("") + "," + rstMessages("1") + "]"),
            "records[1]: invalid object contract: messages[0] must be an object");
}

TEST(RstSchema, Limits) {
  ChatResourceLimits small = chatResourceLimits();
  small.Store.MaxRecords = 2;
  small.MaxMessagesPerRecord = 3;
  small.MaxMessagesTotal = 5;
  const std::string m = R"({"sentAt":"2026-03-01T09:30:00+08:00"})";
  // Repeats one identical message n times, which works because repeated messages within a record
  // are not refused; only repeated conversation ids are.
  auto msgs = [&](int n, const std::string& id) {
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + m;
    return rstMessages(list, id);
  };
  // Each limit is met exactly: two records, at most 3 messages in one, and 3 + 2 = 5 in total. All
  // limits are therefore inclusive.
  EXPECT_EQ(rstCheck("message", "[" + msgs(3, "a") + "," + msgs(2, "b") + "]", small), "ok");
  EXPECT_EQ(rstCheck("conversation", "[" + rstConversation("", m, "a") + "," + rstConversation("", m, "b") + "," +
                                         rstConversation("", m, "c") + "]",
                     small),
            "invalid object contract: records exceed 2-item safety limit");
  // The preflight runs before any record is checked: the bad second record is not reached.
  EXPECT_EQ(rstCheck("message", "[" + msgs(4, "a") + ",1]", small),
            "records[0]: invalid object contract: messages exceed 3-item safety limit");
  // The messages add up to 1 + 3 + 3 = 7, over the total of 5. The first record also holds a
  // message that is not an object, yet the total is reported, so counting comes before the content
  // checks.
  EXPECT_EQ(rstCheck("message", R"([{"conversationId":"a","messages":[1]},)" + msgs(3, "b") + "," + msgs(3, "c") + "]",
                     [&] {
                       // Three records would break the 2-record limit first, so it is raised here
                       // to let the total be the limit that is met.
                       auto l = small;
                       l.Store.MaxRecords = 10;
                       return l;
                     }()),
            "invalid object contract: total messages exceed 5-item safety limit");

  // Fixes the defaults themselves, since the remote source uses them as upper bounds for
  // configured limits.
  const ChatResourceLimits d = chatResourceLimits();
  EXPECT_EQ(d.MaxMessagesPerRecord, 10000);
  EXPECT_EQ(d.MaxMessagesTotal, 100000);
  EXPECT_EQ(d.MaxChatLinks, 10000);
  EXPECT_EQ(d.MaxChatLinkURLBytes, 4096);
  EXPECT_EQ(d.Store.MaxRecords, 10000);
}

}  // namespace
}  // namespace sellbox::chatdownload
