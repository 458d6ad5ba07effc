/*
 * Exercises the delivery of a seller reply against a fake runner, with no real service behind it.
 * The fixture's runner gives back whatever a test puts in sendAnswer, tokenAnswer or sendError,
 * and keeps the calls it got, so a test sets the answer first, calls the delivery function, then
 * checks both the outcome and the request. The fixture tests cover the chat token lookup and the
 * sorting of a send into sent, rejected, recipient unavailable or unknown. The receiver check, the
 * nested text search and the recipient rule are called directly, without a runner.
 */
#include "app/chatanalysis/reply/reply_delivery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/chatanalysis/reply/send_test_support.hpp"
#include "errors/test_support.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "ir/model.hpp"

namespace sellbox::app::chatanalysis::reply_delivery_test {
namespace {

using J = jsonstrict::Value;

// GoogleTest builds a fresh fixture for each TEST_F, so recorded calls and canned answers do not
// leak from one test to the next. Within one test the runner is shared by all table rows.
class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() : exec{ctx::Context(), nullptr, &catalog, runner, nullptr} {
    options.ConversationID = "conv-1";
    options.Content = "Hello there";
  }
  // catalog and runner must stay declared above exec: members are initialised in declaration
  // order, and exec is built from the address of the one and the pointer of the other.
  ir::Catalog catalog = sendtest::SendToolsCatalog();
  std::shared_ptr<sendtest::SendRunner> runner = std::make_shared<sendtest::SendRunner>();
  Executor exec;
  SendMessageOptions options;
};

TEST_F(DeliveryTest, SendsTheFullRequestAndReportsTheIDs) {
  // The two ids sit at different depths and one is a number. The result must still report both as
  // text: 9001 becomes "9001", and "b-7" is found inside "inner".
  runner->sendAnswer = J{{"success", true}, {"data", {{"messageId", 9001}, {"inner", {{"businessId", "b-7"}}}}}};
  auto sent = sendSellerReplyWithToken(exec, 2001, 3001, "tok-1", options);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  // An ASSERT, not an EXPECT, because the checks below index calls[0].
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0].first, "send_msg");
  const J expected = J::parse(R"({"domainEnum":"ULVO","sendRequest":{
      "chatTypeEnum":"SINGLE","conversationID":"conv-1","receiverZelID":[2001,3001],"content":"Hello there",
      "chatToken":"tok-1","messageType":"CUSTOMER_TEXT","clearRedPoint":true,"autoReply":true,
      "requestFrom":"viridovev_ozeveredu_rivozu_diduz"}})");
  EXPECT_EQ(runner->calls[0].second, expected);
  EXPECT_EQ(sent->value("success", false), true);
  EXPECT_EQ(sent->value("status", ""), "sent");
  EXPECT_EQ(sent->value("messageID", ""), "9001");
  EXPECT_EQ(sent->value("businessID", ""), "b-7");
  EXPECT_TRUE(sent->contains("result"));
}

// The verdict needs an explicit boolean: the answer's own "success" first,
// then down the object/data/result chain.
TEST_F(DeliveryTest, VerdictOfTheAnswer) {
  // An empty message means the text is not compared, while serverCode is compared for each refused
  // row. An answer's own errorCode is expected in the diagnostics only when the recipient is
  // unavailable, so the "code 3" row expects "". The depth limit counts the answer itself as the
  // first object: success under four "data" keys is the fifth object and is read, under five keys
  // it is the sixth and is not.
  struct Case {
    const char* name;
    const char* answer;
    const char* reason;  // "" = sent
    const char* subreason;
    const char* message;
    const char* serverCode;
  } cases[] = {
      {"data true", R"({"data":{"success":true}})", "", "", "", ""},
      {"top level first", R"({"success":false,"data":{"success":true}})", "mcp_upstream_rejected", "send_rejected",
       "send-msg returned success=false", ""},
      {"false with a data object lacking success", R"({"success":false,"data":{"x":1}})", "mcp_upstream_rejected",
       "send_rejected", "send-msg returned success=false", ""},
      {"recipient unavailable", R"({"data":{"success":false,"errorMsg":"Receiver NOT EXIST or not Enabled","errorCode":2}})",
       "recipient_unavailable", "receiver_not_exist_or_not_enabled", "Receiver NOT EXIST or not Enabled", "2"},
      {"code 3", R"({"data":{"success":false,"errorMsg":"receiver not exist or not enabled","errorCode":"3"}})",
       "mcp_upstream_rejected", "send_rejected", "receiver not exist or not enabled", ""},
      {"text lacks not enable", R"({"data":{"success":false,"errorMsg":"receiver does not exist","errorCode":"2"}})",
       "mcp_upstream_rejected", "send_rejected", "receiver does not exist", ""},
      {"no marker", R"({"data":{"messageId":"m1"}})", "send_outcome_unknown", "send_result_without_verdict", "", ""},
      {"marker as text", R"({"success":"true"})", "send_outcome_unknown", "send_result_without_verdict", "", ""},
      {"six deep", R"({"data":{"data":{"data":{"data":{"data":{"success":true}}}}}})", "send_outcome_unknown",
       "send_result_without_verdict", "", ""},
      {"five deep", R"({"data":{"data":{"data":{"data":{"success":true}}}}})", "", "", "", ""},
      {"not an object", R"(["ok"])", "send_outcome_unknown", "send_result_without_verdict", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner->sendAnswer = J::parse(c.answer);
    auto sent = sendSellerReplyWithToken(exec, 2001, 3001, "tok", options);
    if (std::string_view(c.reason).empty()) {
      EXPECT_TRUE(sent.has_value()) << sent.error().Text();
      continue;
    }
    // A failed ASSERT leaves the whole test, so later rows do not run; the trace names the row
    // that stopped it.
    ASSERT_FALSE(sent.has_value());
    const errors::Structured& s = errors::StructuredOf(sent.error());
    EXPECT_EQ(s.Reason, c.reason);
    EXPECT_EQ(s.Subreason, c.subreason);
    // Neither a rejection nor an unknown outcome may be marked retryable. After an unknown one the
    // buyer may already have the message, and a repeat would send it twice.
    EXPECT_FALSE(s.Retryable);
    if (*c.message != '\0') {
      EXPECT_EQ(s.Message, c.message);
    }
    EXPECT_EQ(s.ServerDiag.ServerErrorCode, c.serverCode);
  }
}

// The invocation layer reports success=false itself; a recipient that is
// gone is still told apart, every other call error passes unchanged.
TEST_F(DeliveryTest, RejectionsOfTheInvocationLayer) {
  // Code and text must both match for the recipient to count as unavailable: row two has the right
  // text with code 3, row three the right code with another text, and both keep the reason they
  // came with.
  struct Case {
    const char* code;
    const char* message;
    const char* reason;
  } cases[] = {
      {"2", "Receiver not exist or not enabled", "recipient_unavailable"},
      {"3", "Receiver not exist or not enabled", "mcp_upstream_rejected"},
      {"2", "quota exceeded", "mcp_upstream_rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + std::string(" ") + c.message);
    errors::ServerDiagnostics diag;
    diag.ServerErrorCode = c.code;
    runner->sendError = errors::NewAPI(c.message, {errors::WithReason("mcp_upstream_rejected"),
                                                   errors::WithServerDiag(diag)});
    auto sent = sendSellerReplyWithToken(exec, 2001, 3001, "tok", options);
    ASSERT_FALSE(sent.has_value());
    const errors::Structured& s = errors::StructuredOf(sent.error());
    EXPECT_EQ(s.Reason, c.reason);
    // Unlike a rejection read from an answer, an error raised by the invocation layer keeps its
    // server code whichever reason it ends up with.
    EXPECT_EQ(s.ServerDiag.ServerErrorCode, c.code);
    if (std::string_view(c.reason) != "recipient_unavailable") {
      EXPECT_TRUE(sent.error().SameValue(runner->sendError));
    }
  }
  // A send the link lost proves nothing: the unknown outcome, over the failure.
  runner->sendError = errors::New("connection reset");
  // This error carries no reason and no server code, so it cannot pass as a rejection. It is
  // expected back as the Cause of the unknown outcome, which keeps the original failure readable.
  auto sent = sendSellerReplyWithToken(exec, 2001, 3001, "tok", options);
  ASSERT_FALSE(sent.has_value());
  const errors::Structured& lost = errors::StructuredOf(sent.error());
  EXPECT_EQ(lost.Reason, "remote_write_outcome_unknown");
  EXPECT_FALSE(lost.Retryable);
  EXPECT_TRUE(lost.Cause.SameValue(runner->sendError));
}

// The token may be the "data" text itself or a chatToken inside it, and is trimmed: " tok-nested "
// gives "tok-nested". Null and empty text both count as no token, so a send never starts with a
// blank one.
TEST_F(DeliveryTest, ChatTokenShapes) {
  struct Case {
    const char* answer;
    const char* token;  // "" = missing_chat_token
  } cases[] = {
      {R"({"data":"tok-direct"})", "tok-direct"},
      {R"({"data":{"chatToken":" tok-nested "}})", "tok-nested"},
      {R"({"chatToken":null})", ""},
      {R"({"data":{"chatToken":""}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The runner outlives the row, so without this the second row would see two calls and fail the
    // count below.
    runner->calls.clear();
    runner->tokenAnswer = J::parse(c.answer);
    auto token = sellerReplyChatToken(exec, 2001);
    ASSERT_EQ(runner->calls.size(), 1u);
    EXPECT_EQ(runner->calls[0].second, J::parse(R"({"targetZelId":2001,"scene":"chat"})"));
    if (*c.token != '\0') {
      ASSERT_TRUE(token.has_value()) << token.error().Text();
      EXPECT_EQ(*token, c.token);
    } else {
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(errors::StructuredOf(token.error()).Reason, "mcp_invalid_response");
      EXPECT_EQ(errors::StructuredOf(token.error()).Subreason, "missing_chat_token");
      // The same exit code that the resolve-id command's contract lists for mcp_invalid_response.
      EXPECT_EQ(errors::ExitCode(token.error()), 12);
      EXPECT_EQ(errors::StructuredOf(token.error()).Message, "get-communication-chat-token did not return chatToken");
    }
  }
}

// The empty call list is the point of this test: the receiver pair is checked before anything goes
// out, so the refusal leaves nothing written.
TEST_F(DeliveryTest, SameBuyerAndSellerIsRefusedBeforeAnyCall) {
  auto sent = sendSellerReplyWithToken(exec, 2001, 2001, "tok", options);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(errors::StructuredOf(sent.error()).Message, "receiverZelID must contain two distinct positive IDs");
  EXPECT_TRUE(runner->calls.empty());
}

// The rows also fix the order of the checks: count first, then two distinct positive ids, then the
// match with buyer and seller. {5, 5} equals its expected pair and is still refused as invalid,
// not as a mismatch. Either order of the right pair is accepted.
TEST(DeliveryReceiverCheck, ExactReceivers) {
  struct Case {
    std::vector<std::int64_t> ids;
    std::int64_t buyer, seller;
    const char* subreason;  // "" = accepted
  } cases[] = {
      {{1, 2}, 1, 2, ""},
      {{2, 1}, 1, 2, ""},
      {{1}, 1, 2, "send_message_receiver_count_invalid"},
      {{1, 2, 3}, 1, 2, "send_message_receiver_count_invalid"},
      {{0, 2}, 0, 2, "send_message_receiver_identity_invalid"},
      {{5, 5}, 5, 5, "send_message_receiver_identity_invalid"},
      {{1, 3}, 1, 2, "send_message_receiver_identity_mismatch"},
  };
  for (const Case& c : cases) {
    auto ok = validateExactReceiverZelIDs(c.ids, c.buyer, c.seller);
    if (*c.subreason == '\0') {
      EXPECT_TRUE(ok.has_value()) << ok.error().Text();
    } else {
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(errors::StructuredOf(ok.error()).Reason, "invalid_content");
      EXPECT_EQ(errors::StructuredOf(ok.error()).Subreason, c.subreason);
    }
  }
}

// The nearest match wins, whatever the order of the branches: "shallow" lies two levels down and
// "deeper" three. When nothing matches the result is empty text, not an error.
TEST(DeliveryNestedString, BreadthFirstSearch) {
  struct Case {
    const char* value;
    const char* found;
  } cases[] = {
      {R"({"a":{"b":{"id":"deep"}},"id":"  "})", "deep"},            // blank text is no match
      {R"({"x":{"id":"shallow"},"y":{"z":{"id":"deeper"}}})", "shallow"},
      {R"({"list":[{"q":1},{"id":42}]})", "42"},                    // numbers match through their text
      {R"({"id":{"id":"inside"}})", "inside"},                       // an object under the key is searched
      {R"({"id":true})", "true"},
      {R"({"other":"x"})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findNestedString(J::parse(c.value), {"id"}), c.found) << c.value;
  }
}

// The code is trimmed and compared whole, so " 2 " matches and "22" does not. The text is matched
// without regard to case and needs both the "not exist" and the "not enable" part.
TEST(DeliveryRecipientUnavailable, Rule) {
  EXPECT_TRUE(recipientUnavailableRejection(" 2 ", "The RECEIVER does NOT EXIST or is NOT ENABLED"));
  EXPECT_FALSE(recipientUnavailableRejection("22", "receiver not exist not enable"));
  EXPECT_FALSE(recipientUnavailableRejection("2", "receiver not exist"));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis::reply_delivery_test
