#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "app/chatanalysis/reply/reply_contract.hpp"
#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// A refused option: the message and reason of the error's first record.
template <class T>
void expectRefused(const std::expected<T, errors::Error>& got, const std::string& message, const std::string& reason) {
  ASSERT_FALSE(got) << message;
  EXPECT_EQ(got.error().Find()->Message, message);
  EXPECT_EQ(got.error().Find()->Reason, reason);
}

TEST(SendOptionsZelIDTest, PositiveDecimalOnly) {
  const std::string label = "contactZelId in selection conversation";
  const struct {
    std::string text;
    std::int64_t want;
  } good[] = {{"7", 7}, {"007", 7}, {"+42", 42}, {" 9\t", 9}, {"9223372036854775807", INT64_MAX}};
  for (const auto& c : good) {
    auto got = parsePositiveZelID(c.text, label);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (const char* blank : {"", "  \n"}) {
    expectRefused(parsePositiveZelID(blank, label), label + " is required", "missing_required_parameter");
  }
  for (const char* bad : {"0", "-5", "12a", "+", "++1", "+-1", "1.0", "1e3", "9223372036854775808", "0x10"}) {
    SCOPED_TRACE(bad);
    expectRefused(parsePositiveZelID(bad, label), label + " must be a positive integer", "invalid_zel_id");
  }
}

TEST(SendOptionsValidateTest, ConversationAndBothAccounts) {
  SendMessageOptions options;
  options.ConversationID = "c1";
  options.ContactZelID = "007";
  options.SellerZelID = "7";
  auto target = validateSendMessageOptions(options);
  ASSERT_TRUE(target) << target.error().Text();
  EXPECT_EQ(target->contactZelID, 7);
  EXPECT_EQ(target->sellerZelID, 7) << "equal accounts are refused later, before any send request";

  const struct {
    std::string conversation, contact, seller, message, reason;
  } cases[] = {
      {" ", "7", "8", "--conversation-id is required", "missing_required_parameter"},
      {"c1", "", "8", "contactZelId in selected buyer context is required", "missing_required_parameter"},
      {"c1", "x", "8", "contactZelId in selected buyer context must be a positive integer", "invalid_zel_id"},
      {"c1", "7", "0", "sellerZelId in selected buyer context must be a positive integer", "invalid_zel_id"},
  };
  for (const auto& c : cases) {
    options.ConversationID = c.conversation;
    options.ContactZelID = c.contact;
    options.SellerZelID = c.seller;
    expectRefused(validateSendMessageOptions(options), c.message, c.reason);
  }
}

TEST(SendOptionsSellerAccountTest, TrimmedExactMatch) {
  EXPECT_TRUE(validateSendMessageSellerAccount("42", " 42\n"));
  const struct {
    std::string seller, current, message;
  } cases[] = {
      {"42", "43", "buyer conversation sellerZelId \"42\" does not match current selfZelId \"43\""},
      {"42", " ", "buyer conversation sellerZelId \"42\" does not match current selfZelId \"\""},
      {"", "", "buyer conversation sellerZelId \"\" does not match current selfZelId \"\""},
      {"4\"2", "042", "buyer conversation sellerZelId \"4\\\"2\" does not match current selfZelId \"042\""},
  };
  for (const auto& c : cases) {
    auto got = validateSendMessageSellerAccount(c.seller, c.current);
    ASSERT_NO_FATAL_FAILURE(expectRefused(got, c.message, "seller_account_mismatch"));
    const errors::Structured* s = got.error().Find();
    EXPECT_EQ(s->Subreason, "send_message_seller_not_current_account");
    EXPECT_EQ(s->Hint,
              "Use selection documents or a legacy buyer directory created for the current account; cross-account "
              "sending is not allowed.");
  }
}

TEST(SendOptionsReplyDirTest, BuyerKeyAndFilterRootOfBothLayouts) {
  const struct {
    std::string replyDir, buyerKey, filterRoot;
  } cases[] = {
      {"/d/sessions/AbCd1234/seller_reply/Ann/conversations/0123abcd", "Ann", "/d/sessions/AbCd1234"},
      {"/d/sessions/AbCd1234/seller_reply/Ann/conversations/0123abcd/", "Ann", "/d/sessions/AbCd1234"},
      {"/d/sessions/AbCd1234/seller_reply/Ann", "Ann", "/d/sessions/AbCd1234"},
      {"/d/sessions/AbCd1234/seller_reply/./Bo//", "Bo", "/d/sessions/AbCd1234"},
      {"/d/sessions/AbCd1234/seller_reply/x/../Cy", "Cy", "/d/sessions/AbCd1234"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replyBuyerKey(c.replyDir), c.buyerKey) << c.replyDir;
    EXPECT_EQ(replyFilterRoot(c.replyDir), c.filterRoot) << c.replyDir;
  }
}

TEST(SendOptionsPreviewTest, ShowsOneReply) {
  SendMessageOptions options;
  options.ConversationID = "c1";
  options.SchemeID = "a";
  options.Content = "Hello <b>";
  options.ReplyDir = "/d/sessions/AbCd1234/seller_reply/Ann/conversations/k1";
  options.ContentFile = options.ReplyDir + "/reply_a.txt";
  options.SelectionConversationFile = "/d/sessions/AbCd1234/.runtime/selection_conversation.json";
  const jsonstrict::Value preview = sendMessagePreview(7, 42, options);
  EXPECT_EQ(jsonstrict::Encode(preview),
            R"({"conversationID":"c1","contactZelId":"7","sellerZelId":"42","buyerName":"Ann","schemeId":"a",)"
            R"("contentFile":"/d/sessions/AbCd1234/seller_reply/Ann/conversations/k1/reply_a.txt",)"
            R"("receiverZelID":[7,42],"content":"Hello <b>","requestFrom":"viridovev_ozeveredu_rivozu_diduz",)"
            R"("replyDir":"/d/sessions/AbCd1234/seller_reply/Ann/conversations/k1",)"
            R"("selectionConversationFile":"/d/sessions/AbCd1234/.runtime/selection_conversation.json"})");

  options.BuyerKey = " Plan Buyer ";
  options.ReplyDir.clear();
  options.SelectionConversationFile.clear();
  options.BuyerDir = "/b";
  options.ReplyPlanFile = "/p.json";
  const jsonstrict::Value item = sendMessagePreview(7, 42, options);
  EXPECT_EQ(item["buyerName"], "Plan Buyer");
  EXPECT_EQ(item["buyerDir"], "/b");
  EXPECT_EQ(item["replyPlanFile"], "/p.json");
  EXPECT_FALSE(item.contains("replyDir"));
  EXPECT_FALSE(item.contains("selectionConversationFile"));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
