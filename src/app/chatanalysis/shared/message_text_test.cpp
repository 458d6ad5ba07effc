/*
 * Exercises the message filter's text rules and its two matchers, each test running a table or a
 * small JSON fixture through the public functions. Fixtures are decoded into conversations by one
 * helper and keywords are normalised by another, so the matchers get input in the form they
 * require. The intent tests first pass their ids and categories through
 * resolveMessageIntentSelection and hand its result on. Matches are flattened into plain maps
 * before comparison, so a conversation that should not match fails a test just as a missing one
 * does.
 */
#include "app/chatanalysis/shared/message_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/chatanalysis/shared/conversation_filter_support.hpp"
#include "app/chatanalysis/shared/message_intents.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using jsonstrict::testing::MustDecode;

using TextList = std::vector<std::string>;

// {"A": [messages...], ...} -> conversations in key order.
std::vector<MessageConversation> messageTextTestConversations(std::string_view json) {
  // Elements are copied as they stand, even ones that are not objects, so a fixture can give the
  // matcher a malformed message such as the bare string in conversation E.
  std::vector<MessageConversation> out;
  const jsonstrict::Value doc = MustDecode(json);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    MessageConversation c;
    c.conversationID = it.key();
    for (const auto& m : it.value()) c.messages.push_back(m);
    out.push_back(std::move(c));
  }
  return out;
}

// The word is kept untouched beside its normalised form, because matches report the original
// spelling. "ＭＯＱ" is searched for as "moq" but comes back as "ＭＯＱ".
std::vector<NormalizedKeyword> messageTextTestKeywords(const TextList& words) {
  std::vector<NormalizedKeyword> out;
  for (const std::string& w : words) out.push_back({w, normalizeMessageFilterText(w)});
  return out;
}

// The Greek row reaches σ by two routes: capital Σ lower-cases to σ even at the end of a word, and
// a written ς is turned into σ, so both spellings compare equal.
TEST(ChatMessageTextTest, NormalisationSteps) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ＭＯＱ is ５００ pcs", "moq is 500 pcs"},        // full-width folded
      {"ｶﾀｶﾅ", "カタカナ"},                            // half-width katakana widened
      {"\xEF\xAC\x81le", "file"},                      // ligature fi
      {"  Straße\t\n GROSS ", "strasse gross"},        // ß and white space runs
      {"ΟΔΟΣ \u1F41\u03B4\u03CC\u03C2", "οδοσ \u1F41\u03B4\u03CC\u03C3"},  // simple lower case, final sigma
      {"a\xC2\xA0\xE3\x80\x80" "b", "a b"},            // NBSP and ideographic space
      {"Ünïcödé", "ünïcödé"},
      {"bad\xFFtext", "bad\xEF\xBF\xBDtext"},          // invalid byte reads as U+FFFD
      {" \t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeMessageFilterText(c.in), c.want) << c.in;
}

// In the first row "body" is read before "lines" although it is written after it, giving "price?
// moq". In the second, the blank string, null, number and boolean leave no stray spaces between
// the texts that remain.
TEST(ChatMessageTextTest, CollectionWalksValuesInKeyOrder) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"lines": ["MOQ"], "body": "Price?"})", "price? moq"},
      {R"(["  ", null, 3, true, {"b": "Two", "a": "One"}])", "one two"},
      {R"(12)", ""},
      {R"(null)", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizedMessageFilterText(MustDecode(c.json)), c.want) << c.json;
  }
  // A text inside n lists sits at depth n; beyond depth 12 nothing is read.
  auto nested = [](int n) { return std::string(n, '[') + "\"Deep\"" + std::string(n, ']'); };
  EXPECT_EQ(normalizedMessageFilterText(MustDecode(nested(12))), "deep");
  EXPECT_EQ(normalizedMessageFilterText(MustDecode(nested(13))), "");
}

// An unrecognised or null "from" does not settle the role: "system" yields to the "supplier" in
// "sender", and null yields to "senderRole". Only when no field names a known role is the answer
// "unknown".
TEST(ChatMessageTextTest, SenderRoles) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"from": "Customer"})", "buyer"},
      {R"({"from": "ＢＵＹＥＲ"})", "buyer"},
      {R"({"senderRole": "self"})", "seller"},
      {R"({"from": "system", "sender": "supplier"})", "seller"},
      {R"({"from": null, "senderRole": " Contact "})", "buyer"},
      {R"({"from": 7, "sender": "bot"})", "unknown"},
      {R"({})", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveMessageFilterSender(MustDecode(c.json)), c.want) << c.json;
  }
}

// Each conversation isolates one rule: B splits its keywords between buyer and seller, C has both
// from the buyer, D is seller only, E has no known role, and F joins its words with a hyphen.
constexpr const char* kMessageTextTestKeywordFixture = R"({
  "A": [{"from": "buyer", "text": "Price, please"}],
  "B": [{"from": "buyer", "text": "need PRICES"}, {"from": "seller", "text": "sample ready"}],
  "C": [{"from": "buyer", "text": "price?"}, {"from": "buyer", "text": "sample too"}],
  "D": [{"from": "seller", "text": "price list"}],
  "E": [{"from": "system", "text": "price"}, "not an object"],
  "F": [{"from": "buyer", "text": "unit-price here"}]
})";

// Matching is by substring, so "price" is found in "PRICES", but "unit price" misses "unit-price"
// because punctuation is not treated as a space. Mode "all" is judged over the whole conversation:
// B passes with one keyword from each side. Scope "both" needs hits from buyer and seller, which
// leaves only B, and scope "any" still ignores the system message in E.
TEST(ChatMessageTextTest, KeywordMatchingByScopeAndMode) {
  struct Case {
    TextList keywords;
    const char* scope;
    const char* mode;
    std::map<std::string, std::pair<TextList, TextList>> want;  // id -> keywords, senders
  } cases[] = {
      {{"price"},
       "any",
       "any",
       {{"A", {{"price"}, {"buyer"}}},
        {"B", {{"price"}, {"buyer"}}},
        {"C", {{"price"}, {"buyer"}}},
        {"D", {{"price"}, {"seller"}}},
        {"F", {{"price"}, {"buyer"}}}}},
      {{"unit price"}, "any", "any", {}},
      {{"Sample", "PRICE"}, "any", "all", {{"B", {{"Sample", "PRICE"}, {"buyer", "seller"}}}, {"C", {{"Sample", "PRICE"}, {"buyer"}}}}},
      {{"price", "sample"}, "both", "any", {{"B", {{"price", "sample"}, {"buyer", "seller"}}}}},
      {{"price"}, "seller", "any", {{"D", {{"price"}, {"seller"}}}}},
      {{"sample"}, "buyer", "any", {{"C", {{"sample"}, {"buyer"}}}}},
  };
  const auto conversations = messageTextTestConversations(kMessageTextTestKeywordFixture);
  for (const Case& c : cases) {
    const auto got = matchMessageConversations(conversations, messageTextTestKeywords(c.keywords), c.scope,
                                                           c.mode, false);
    std::map<std::string, std::pair<TextList, TextList>> gotMap;
    for (const auto& [id, m] : got.matches) {
      EXPECT_EQ(id, m.conversationID);
      gotMap[id] = {m.matchedKeywords, m.matchedSenders};
    }
    // Comparing whole maps also checks the order of the keyword lists, which follows the keyword
    // list given and not the order of the messages: "Sample" precedes "PRICE" in B.
    EXPECT_EQ(gotMap, c.want) << c.keywords.front() << " " << c.scope << " " << c.mode;
  }
}

TEST(ChatMessageTextTest, TextKeyOrderAndCountsDependOnInput) {
  const auto conversations = messageTextTestConversations(R"({
    "X": [{"from": "buyer", "content": null, "text": "price"},
          {"from": "buyer", "text": {"body": "Price?", "lines": ["MOQ"]}},
          {"from": "buyer", "text": "   "},
          {"from": "seller", "text": ""}]
  })");
  const auto keywords = messageTextTestKeywords({"price", "ＭＯＱ"});
  // Ready data: the present "content" key decides, so the first message is
  // empty; the structured one still matches both keywords.
  const auto ready = matchMessageConversations(conversations, keywords, "buyer", "all", true);
  // The null "content" and the blank text make two. The seller's empty text is outside the buyer
  // scope and is not counted.
  EXPECT_EQ(ready.emptyTextMessages, 2);
  EXPECT_EQ(ready.structuredTextMessages, 1);
  EXPECT_TRUE(ready.matches.contains("X"));
  // Legacy files read "text" first.
  const auto legacy = matchMessageConversations(conversations, keywords, "buyer", "all", false);
  // With "text" read first, the opening message yields "price", so only the blank one is left as
  // empty.
  EXPECT_EQ(legacy.emptyTextMessages, 1);
  EXPECT_EQ(legacy.structuredTextMessages, 1);
  ASSERT_TRUE(legacy.matches.contains("X"));
  EXPECT_EQ(legacy.matches.at("X").matchedKeywords, (TextList{"price", "ＭＯＱ"}));
}

// P needs both of its messages to satisfy "all", and the second is read from "content" because it
// has no "text". Q loses moq_inquiry since only the seller mentions a minimum quantity, and R has
// no buyer at all. Behaviour ids come back sorted, not in the order selected.
TEST(ChatMessageTextTest, IntentMatchingCountsOnlyBuyers) {
  const auto conversations = messageTextTestConversations(R"({
    "P": [{"from": "buyer", "text": "What is the unit price?"}, {"from": "buyer", "content": "Minimum quantity please"}],
    "Q": [{"from": "buyer", "text": "¿CUÁNTO CUESTA?"}, {"from": "seller", "text": "minimum quantity is 100"}],
    "R": [{"from": "seller", "text": "price and sample"}],
    "S": [{"from": "customer", "text": "Could you send a free sample? price?"}],
    "T": [{"from": "buyer", "text": "GRÖSSE UND MODELL bitte"}, {"from": "buyer", "text": ["ＭＳＤＳ"]}]
  })");
  struct Case {
    TextList ids;
    TextList categories;
    const char* mode;
    std::map<std::string, TextList> want;
  } cases[] = {
      {{"price_inquiry", "moq_inquiry"}, {}, "all", {{"P", {"moq_inquiry", "price_inquiry"}}}},
      {{"price_inquiry", "moq_inquiry"},
       {},
       "any",
       {{"P", {"moq_inquiry", "price_inquiry"}}, {"Q", {"price_inquiry"}}, {"S", {"price_inquiry"}}}},
      {{}, {"sample"}, "all", {{"S", {"free_sample_request", "sample_request"}}}},
      {{"price_inquiry"}, {"sample"}, "all", {{"S", {"free_sample_request", "price_inquiry", "sample_request"}}}},
      {{"specification_inquiry", "document_request"}, {}, "all", {{"T", {"document_request", "specification_inquiry"}}}},
  };
  for (const Case& c : cases) {
    auto sel = resolveMessageIntentSelection(c.ids, c.categories, c.mode);
    // The selection is dereferenced below, so a failed resolve has to end the test here.
    ASSERT_TRUE(sel) << sel.error().Text();
    const auto got =
        matchMessageIntentConversations(conversations, sel->ids, sel->categories, sel->behaviors, sel->mode, false);
    std::map<std::string, TextList> gotMap;
    for (const auto& [id, m] : got.matches) {
      EXPECT_EQ(m.matchedSenders, TextList{"buyer"});
      gotMap[id] = m.matchedKeywords;
    }
    EXPECT_EQ(gotMap, c.want) << c.mode << " " << (c.ids.empty() ? c.categories.front() : c.ids.front());
    // The count is the same for every selection, including those T does not match, because it
    // depends on the messages looked at and not on the matches.
    EXPECT_EQ(got.structuredTextMessages, 1);  // T's list; seller messages are not counted
  }
}

TEST(ChatMessageTextTest, IntentCountsSurviveEarlyMatches) {
  // Once every behaviour is found, later buyer messages still count.
  const auto conversations = messageTextTestConversations(R"({
    "P": [{"from": "buyer", "text": "price"}, {"from": "buyer", "text": " "}, {"from": "buyer", "text": {"a": 1}},
          {"from": "buyer"}, {"from": "seller", "text": ""}]
  })");
  auto sel = resolveMessageIntentSelection({"price_inquiry"}, {}, "any");
  ASSERT_TRUE(sel);
  const auto got =
      matchMessageIntentConversations(conversations, sel->ids, sel->categories, sel->behaviors, "any", true);
  EXPECT_TRUE(got.matches.contains("P"));
  // The blank text, the object holding only a number, and the message without any text make three.
  // The object is counted here and as structured too, so the two counters can overlap.
  EXPECT_EQ(got.emptyTextMessages, 3);
  EXPECT_EQ(got.structuredTextMessages, 1);
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
