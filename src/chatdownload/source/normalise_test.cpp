#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "objectcontract/errorkind.hpp"
#include "chatdownload/source/normalise.hpp"
#include "chatdownload/source/source_errors.hpp"
#include "objectstore/storage.hpp"

namespace sellbox::chatdownload {
namespace {

using NormTestJSON = jsonstrict::Value;
namespace normtest_oc = objectcontract;

ChatInstant normtestAt(std::string_view rfc3339) {
  auto t = parseChatAnalysisSourceTime(NormTestJSON(std::string(rfc3339)));
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(ChatInstant{});
}

const ChatInstant kNormTestStart = normtestAt("2023-11-01T00:00:00+08:00");
const ChatInstant kNormTestEnd = normtestAt("2023-12-01T00:00:00+08:00");
const ChatInstant kNormTestActivity = normtestAt("2023-11-15T06:13:20+08:00");

std::expected<NormTestJSON, errors::Error> normtestConversation(NormTestJSON row) {
  return normalizeChatAnalysisConversationRecord(row, kNormTestActivity, kNormTestStart, kNormTestEnd);
}

bool normtestIsSourceContract(const errors::Error& err) {
  return normtest_oc::HasErrorKind(err, ErrInvalidSourceContract());
}

TEST(NormaliseTest, SourceTimes) {
  for (const NormTestJSON& v : {NormTestJSON(1700000000000LL), NormTestJSON("1700000000000"),
                                NormTestJSON("2023-11-14T22:13:20Z"), NormTestJSON("2023-11-15 06:13:20"),
                                NormTestJSON(1700000000000.0), jsonstrict::MakeNumberLiteral("1700000000000")}) {
    auto t = parseChatAnalysisSourceTime(v);
    ASSERT_TRUE(t) << v.dump();
    EXPECT_EQ(FormatChatTimestamp(*t), "2023-11-15T06:13:20+08:00") << v.dump();
  }
  EXPECT_EQ(FormatChatTimestamp(*parseChatAnalysisSourceTime(NormTestJSON("2023-11-15 06:13"))),
            "2023-11-15T06:13:00+08:00");
  EXPECT_EQ(FormatChatTimestamp(*parseChatAnalysisSourceTime(NormTestJSON("2026-03-01T01:30:00.250-00:00"))),
            "2026-03-01T09:30:00.25+08:00");
  struct Bad {
    NormTestJSON value;
    std::string text;
  };
  std::vector<Bad> bad = {
      {NormTestJSON(0), "invalid Source contract: Source timestamp must be positive"},
      {NormTestJSON("-5"), "invalid Source contract: Source timestamp must be positive"},
      {NormTestJSON(1.5), "invalid Source contract: Source timestamp must be integer milliseconds"},
      {jsonstrict::MakeNumberLiteral("1e3"), "invalid Source contract: Source timestamp must be integer milliseconds"},
      {NormTestJSON("2023-02-30 10:00:00"), "invalid Source contract: Source timestamp is invalid"},
      {NormTestJSON(true), "invalid Source contract: Source timestamp is invalid"},
  };
  for (const auto& b : bad) {
    auto t = parseChatAnalysisSourceTime(b.value);
    ASSERT_FALSE(t) << b.value.dump();
    EXPECT_EQ(t.error().Text(), b.text);
    EXPECT_TRUE(normtestIsSourceContract(t.error()));
  }
}

TEST(NormaliseTest, ValueReaders) {
  EXPECT_EQ(stringValue(NormTestJSON(3.0)), "3");
  EXPECT_EQ(stringValue(NormTestJSON(0.5)), "0.5");
  EXPECT_EQ(stringValue(NormTestJSON(1e-7)), "0.0000001");
  EXPECT_EQ(stringValue(jsonstrict::MakeNumberLiteral("12.50")), "12.50");
  EXPECT_EQ(stringValue(NormTestJSON(true)), "true");
  EXPECT_EQ(stringValue(NormTestJSON(42)), "42");
  EXPECT_EQ(stringValue(nullptr), "");
  EXPECT_EQ(*int64Value(NormTestJSON(" 12 ")), 12);
  EXPECT_FALSE(int64Value(jsonstrict::MakeNumberLiteral("1.5")));
  EXPECT_EQ(int64Value(NormTestJSON(true)).error().Text(), "not an integer: boolean");
  EXPECT_EQ(*chatAnalysisNonNegativeInteger(NormTestJSON(" 7 "), "n"), 7u);
  for (const NormTestJSON& v : {NormTestJSON(-1), NormTestJSON(1.5), NormTestJSON("+7"), NormTestJSON(true)}) {
    EXPECT_EQ(chatAnalysisNonNegativeInteger(v, "n").error().Text(),
              "invalid Source contract: n must be a non-negative integer")
        << v.dump();
  }
}

TEST(NormaliseTest, ConversationRecordFields) {
  NormTestJSON row = {{"conversationId", 1234},
                      {"contactZelId", " z1 "},
                      {"contactLoginId", " login "},
                      {"contactCountry", "DE"},
                      {"country", "FR"},
                      {"stage", "  payment "},
                      {"tags", {" b", "a", "a", ""}},
                      {"unreadCount", "7"},
                      {"latestMessageTimestamp", nullptr},
                      {"conversationCreateTime", 1700000000000LL},
                      {"extra", "dropped"},
                      {"latestMessage",
                       {{"content", "hi"}, {"msgId", 5}, {"isRead", true}, {"quoteMessage", {{"messageId", "m"}, {"x", 1}}}}}};
  auto rec = normtestConversation(row);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ((*rec)["conversationId"], "1234");
  EXPECT_EQ((*rec)["contactZelId"], "z1");
  EXPECT_EQ((*rec)["contactLoginId"], "login");
  EXPECT_EQ((*rec)["country"], "DE");
  EXPECT_EQ((*rec)["stage"], "PAYMENT");
  EXPECT_EQ((*rec)["tags"], NormTestJSON({"a", "b"}));
  EXPECT_EQ((*rec)["unreadMessageCount"], 7u);
  EXPECT_TRUE((*rec)["latestMessageTimestamp"].is_null());
  EXPECT_EQ((*rec)["conversationCreateTime"], "2023-11-15T06:13:20+08:00");
  EXPECT_EQ((*rec)["conversationModifyTime"], "");
  EXPECT_FALSE(rec->contains("extra"));
  EXPECT_FALSE(rec->contains("latestMessageIsRead"));
  const auto& latest = (*rec)["latestMessage"];
  EXPECT_EQ(latest["sentAt"], "2023-11-15T06:13:20+08:00");  // activity time filled in
  EXPECT_EQ(latest["messageId"], "5");
  EXPECT_EQ(latest["text"], "hi");
  EXPECT_EQ(latest["isRead"], true);
  EXPECT_EQ(latest["quoteMessage"], NormTestJSON({{"messageId", "m"}}));

  NormTestJSON bare = {{"conversationId", 12.5}, {"contactCountry", nullptr}, {"country", "FR"}};
  auto minimal = normtestConversation(bare);
  ASSERT_TRUE(minimal);
  EXPECT_EQ((*minimal)["conversationId"], "12.5");
  EXPECT_EQ((*minimal)["country"], "FR");
  EXPECT_EQ((*minimal)["stage"], "");
  EXPECT_EQ((*minimal)["tags"], NormTestJSON::array());
  EXPECT_EQ((*minimal)["latestMessage"], NormTestJSON({{"sentAt", "2023-11-15T06:13:20+08:00"}}));
}

TEST(NormaliseTest, ConversationRecordFailures) {
  struct Case {
    NormTestJSON extra;
    std::string text;
  };
  std::vector<Case> cases = {
      {{{"conversationId", "  "}}, "invalid Source contract: Conversation source record requires conversationId"},
      {{{"contactLevel", 3}}, "invalid Source contract: Conversation contactLevel must be a string"},
      {{{"contactCountry", 1}}, "invalid Source contract: Conversation country must be a string"},
      {{{"stage", "pending"}},
       "invalid Source contract: Conversation stage must be one of PAYMENT, QUOTATION, CONNECTION, AFTER_SALES, "
       "REQUIREMENT, ORDER_NEGOTIATION, CANNOT"},
      {{{"conversationModifyTime", "yesterday"}}, "invalid Source contract: Conversation conversationModifyTime is invalid"},
      {{{"tags", "a,b"}}, "invalid Source contract: Conversation tags must be an array of strings"},
      {{{"tags", {"a", 1}}}, "invalid Source contract: Conversation tags items must be strings"},
      {{{"latestMessageTimestamp", 0}}, "invalid Source contract: latestMessageTimestamp must be a positive integer"},
      {{{"latestMessageTimestamp", -3}}, "invalid Source contract: latestMessageTimestamp must be a non-negative integer"},
      {{{"latestMessageIsRead", "yes"}}, "invalid Source contract: latestMessageIsRead must be boolean or null"},
      {{{"unreadMessageCount", 1.5}}, "invalid Source contract: unreadMessageCount must be a non-negative integer"},
      {{{"latestMessage", {{"text", 5}}}},
       "normalize latestMessage: invalid Source contract: Message text/content must be string or null"},
      {{{"latestMessage", {{"isRead", 1}}}}, "invalid Source contract: latestMessage isRead must be boolean or null"},
      {{{"latestMessage", {{"quoteMessage", "q"}}}},
       "invalid Source contract: latestMessage quoteMessage must be object or null"},
      {{{"latestMessage", {{"sentAt", "2020-01-01T00:00:00Z"}}}},
       "normalize latestMessage: chat-analysis source row is outside requested window"},
  };
  for (const auto& c : cases) {
    NormTestJSON row = {{"conversationId", "c1"}};
    row.update(c.extra);
    auto rec = normtestConversation(row);
    ASSERT_FALSE(rec) << c.extra.dump();
    EXPECT_EQ(rec.error().Text(), c.text);
  }
}

TEST(NormaliseTest, MessageWindowAndCards) {
  std::string cardText = R"({"cardType":3,"params":{"id":12,"name":" Lamp "}})";
  NormTestJSON row = {{"sentAt", "2023-11-15 06:13:20"}, {"content", cardText}, {"senderZelId", 77}};
  auto keys = chatAnalysisMessageTimeKeys();
  auto msg = normalizeChatAnalysisMessage(row, kNormTestStart, kNormTestEnd, keys);
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ((*msg)["text"], "This is a single product card. Product id is 12, product name is Lamp.");
  EXPECT_EQ((*msg)["card"]["params"]["id"], 12);
  EXPECT_EQ((*msg)["senderZelId"], "77");

  // Explicit card equal (other key order), differing, or null.
  row["card"] = NormTestJSON::parse(R"({"params":{"name":" Lamp ","id":12},"cardType":3})");
  EXPECT_TRUE(normalizeChatAnalysisMessage(row, kNormTestStart, kNormTestEnd, keys));
  row["card"] = {{"cardType", 4}};
  EXPECT_EQ(normalizeChatAnalysisMessage(row, kNormTestStart, kNormTestEnd, keys).error().Text(),
            "invalid Source contract: explicit card conflicts with content-derived card");
  row["card"] = nullptr;
  EXPECT_EQ((*normalizeChatAnalysisMessage(row, kNormTestStart, kNormTestEnd, keys))["card"]["cardType"], 3);
  row["card"] = "x";
  EXPECT_EQ(normalizeChatAnalysisMessage(row, kNormTestStart, kNormTestEnd, keys).error().Text(),
            "invalid Source contract: Message card must be object or null");

  // A second JSON value after the card leaves plain text.
  auto plain = normalizeMessageContent(NormTestJSON(cardText + " {}"));
  EXPECT_EQ(plain.text, cardText + " {}");
  EXPECT_FALSE(plain.card);
  EXPECT_EQ(normalizeMessageContent(NormTestJSON(R"({"cardType":"3","params":{"name":"Lamp"}})")).text,
            "This is a single product card. Product name is Lamp");

  // The window is half open.
  NormTestJSON atEnd = {{"timestamp", "2023-12-01T00:00:00+08:00"}};
  EXPECT_TRUE(normalizeChatAnalysisMessage(atEnd, kNormTestStart, kNormTestEnd, keys)
                  .error()
                  .SameValue(ErrSourceRowOutsideWindow()));
  NormTestJSON atStart = {{"timestamp", "2023-11-01T00:00:00+08:00"}};
  EXPECT_TRUE(normalizeChatAnalysisMessage(atStart, kNormTestStart, kNormTestEnd, keys));
  EXPECT_EQ(normalizeChatAnalysisMessage(NormTestJSON{{"time", " "}}, kNormTestStart, kNormTestEnd, keys).error().Text(),
            "invalid Source contract: Message source row requires a timestamp");
}

TEST(NormaliseTest, ActiveMessages) {
  EXPECT_FALSE(normalizeActiveConversationMessage({{"content", "x"}}));
  EXPECT_FALSE(normalizeActiveConversationMessage({{"time", "soon"}}));
  auto msg = normalizeActiveConversationMessage(
      {{"sendTime", 1700000000000LL}, {"msgId", 5}, {"content", nullptr}, {"senderRole", "buyer"}, {"other", 1}});
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, NormTestJSON({{"sentAt", "2023-11-15T06:13:20+08:00"},
                                {"messageId", "5"},
                                {"content", nullptr},
                                {"senderRole", "buyer"}}));
}

TEST(NormaliseTest, ChatLinks) {
  auto ok = CanonicalizeChatLink("HTTPS://Example.COM:443/a?b=2&a=1#x", 4096);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->first, "https://example.com/a?a=1&b=2#x");
  EXPECT_EQ(CanonicalizeChatLink("https://h.example/p?z&y=a b", 4096)->first, "https://h.example/p?y=a+b&z=");
  EXPECT_EQ(CanonicalizeChatLink("https://h.example/?", 4096)->first, "https://h.example/?");
  EXPECT_EQ(CanonicalizeChatLink("https://bücher.example/", 4096)->first, "https://xn--bcher-kva.example/");
  // Non-ASCII case folds and normalises like any other lookup.
  EXPECT_EQ(CanonicalizeChatLink("https://BÜCHER.example/", 4096)->first, "https://xn--bcher-kva.example/");
  EXPECT_FALSE(CanonicalizeChatLink("https://a_b.example/", 4096));

  struct Bad {
    std::string link;
    std::string text;
  };
  std::vector<Bad> bad = {
      {"http://example.com/", "URL must be absolute HTTPS without userinfo"},
      {"https://u:p@example.com/", "URL must be absolute HTTPS without userinfo"},
      {"https://example.com:8443/", "URL port must be empty or 443"},
      {"https://[::1]/", "URL host is not a canonical domain name"},
      {"https://example.com./", "URL host is not a canonical domain name"},
      {" https://example.com/", "URL is empty, non-canonical, or exceeds 4096 bytes"},
      {"https://example.com/?a=%zz", "URL query is malformed: invalid URL escape \"%zz\""},
      {"https://example.com/?a=1;b=2", "URL query is malformed: invalid semicolon separator in query"},
      {"https://a_b.example/", "URL host is not valid IDNA: disallowed character \"_\" in host"},
      {"https://-a.example/", "URL host is not valid IDNA: string start/ends with forbidden hyphen"},
  };
  for (const auto& b : bad) {
    auto r = CanonicalizeChatLink(b.link, 4096);
    ASSERT_FALSE(r) << b.link;
    EXPECT_EQ(r.error().Text(), "invalid object contract: " + b.text);
    EXPECT_TRUE(normtest_oc::HasErrorKind(r.error(), normtest_oc::ErrInvalidObjectContract()));
  }
  // At the limit before re-encoding, over it after.
  std::string link = "https://e.co/?a=%41";  // becomes a=A, shorter
  EXPECT_TRUE(CanonicalizeChatLink(link, link.size()));
  std::string longer = "https://e.co/?b=1&a";  // becomes a=&b=1, one byte longer
  EXPECT_EQ(CanonicalizeChatLink(longer, longer.size()).error().Text(),
            "invalid object contract: canonical URL exceeds " + std::to_string(longer.size()) + " bytes");
}

TEST(NormaliseTest, ConversationCandidate) {
  auto key = normtest_oc::ParseLogicalKey("conversation/qk/a1/20231101_20231130");
  ASSERT_TRUE(key);
  normtest_oc::ObjectWindow window{"2023-11-01T00:00:00+08:00", "2023-12-01T00:00:00+08:00"};
  auto record = normtestConversation({{"conversationId", "c1"}, {"stage", "order_negotiation"}});
  ASSERT_TRUE(record);
  auto candidate = buildChatAnalysisConversationCandidate(*key, window, "", {*record});
  ASSERT_TRUE(candidate) << candidate.error().Text();
  EXPECT_EQ(candidate->LogicalKey, *key);
  EXPECT_NE(candidate->Object.find("\"c1\""), std::string::npos) << candidate->Object;
  // Hashed where the bytes are made, and carried with them.
  EXPECT_EQ(candidate->Checksum, objectstore::ChecksumBytes(candidate->Object));
  auto proof = objectmodel::ValidateSourceObservationProof(candidate->Observation, window.Start,
                                                                            window.EndExclusive);
  EXPECT_TRUE(proof) << proof.error().Text();

  // A record that breaks the schema yields no candidate.
  NormTestJSON broken = *record;
  broken.erase("conversationId");
  auto refused = buildChatAnalysisConversationCandidate(*key, window, "", {broken});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(normtest_oc::HasErrorKind(refused.error(), normtest_oc::ErrInvalidObjectContract()));
}

}  // namespace
}  // namespace sellbox::chatdownload
