/*
 * Sends one seller reply through the platform's tools and decides from the answer whether it was
 * delivered. A caller first gets a chat token for the buyer and then passes it to the send, which
 * checks the two account ids, builds the parameters and runs the tool. The answer is unwrapped and
 * searched for an explicit verdict, which ends as a sent record, a definite rejection or an
 * unknown outcome. These stay apart because only a definite answer may settle whether the message
 * went out. Ids, messages and tokens are found by one nested search, since their depth in the
 * answer varies.
 */
#include "app/chatanalysis/reply/reply_delivery.hpp"

#include <algorithm>
#include <array>
#include <deque>

#include "app/chatanalysis/shared/reasons.hpp"
#include "storedata/chat_values.hpp"
#include "errors/secrets.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::chatanalysis {

namespace {

constexpr std::string_view kTokenTool = "ulvo.qk.get-communication-chat-token";
constexpr std::string_view kSendTool = "ulvo.qk.send-msg";
constexpr std::string_view kRequestFrom = "viridovev_ozeveredu_rivozu_diduz";
// How many nested result objects are looked at for the verdict.
constexpr int kVerdictDepth = 5;

// Picks the next object to look into. The order of the keys decides when several are present, and
// a member that is not an object is passed over: {"object":null,"data":{}} leads to data. The
// other branches are not visited.
const jsonstrict::Value* deliveryChildObject(const jsonstrict::Value& object) {
  for (std::string_view key : {"object", "data", "result"}) {
    const jsonstrict::Value* child = jsonstrict::Member(object, key);
    if (child != nullptr && child->is_object()) return child;
  }
  return nullptr;
}

// runTool hands back this program's own success envelope around the tool's
// answer; its "success" says only that the call returned, so the verdict is
// read from the answer inside.
const jsonstrict::Value& deliveryAnswer(const jsonstrict::Value& result) {
  // The returned reference points into the argument, so the caller must keep the result alive
  // while using it.
  if (!result.is_object()) return result;
  const jsonstrict::Value* success = jsonstrict::Member(result, "success");
  const jsonstrict::Value* data = jsonstrict::Member(result, "data");
  // An envelope with success=false is left whole, so that its false is still read as the verdict.
  if (success == nullptr || !success->is_boolean() || !success->get<bool>() || data == nullptr) return result;
  for (const auto& [key, value] : result.items()) {
    // A further key means that this is the tool's own answer.
    // {"success":true,"data":{"success":false}} is unwrapped and gives a failure, while
    // {"success":true,"data":{},"code":0} stays whole and gives a success.
    if (key != "success" && key != "data" && key != "meta") return result;
  }
  return *data;
}

// None means that no boolean was found. It must not be treated as Failure, because the message may
// have been delivered.
enum class DeliveryVerdict { None, Success, Failure };

// A send counts only on an explicit boolean "success": the top level first,
// then down the object/data/result chain. Inferring success from a missing
// marker would record a rejected message as sent and never send it again.
DeliveryVerdict deliveryVerdict(const jsonstrict::Value& result) {
  if (!result.is_object()) return DeliveryVerdict::None;
  const jsonstrict::Value* current = &result;
  // Looks at no more than kVerdictDepth objects, counting the top one.
  // {"data":{"result":{"success":false}}} gives Failure at the third.
  for (int examined = 0; current != nullptr && examined < kVerdictDepth; ++examined) {
    const jsonstrict::Value* success = jsonstrict::Member(*current, "success");
    // A "success" of another type, such as the text "true", is no verdict, and the search goes on
    // below it.
    if (success != nullptr && success->is_boolean()) {
      return success->get<bool>() ? DeliveryVerdict::Success : DeliveryVerdict::Failure;
    }
    current = deliveryChildObject(*current);
  }
  return DeliveryVerdict::None;
}

std::string deliveryLower(std::string_view text) { return strutil::Lower(strutil::TrimSpace(text)); }

// Turns a definite refusal into an error that is not retryable. A recipient that is gone gets its
// own reason and advice, as refreshing the recipient list helps there; any other refusal is
// reported as send_rejected.
errors::Error deliveryRejection(std::string_view code, std::string_view message) {
  if (recipientUnavailableRejection(code, message)) {
    errors::Options options{
        errors::WithReason(reasons::kRecipientUnavailable), errors::WithSubreason("receiver_not_exist_or_not_enabled"),
        errors::WithUpstreamMessage(std::string(message)), errors::WithRetryable(false),
        errors::WithHint("The recipient account does not exist or is not enabled. Refresh the recipient list before "
                         "sending again."),
        errors::WithActions({"Do not retry automatically; refresh the recipient list and obtain fresh merchant "
                             "confirmation before sending again."})};
    if (!code.empty()) {
      errors::ServerDiagnostics diag;
      diag.ServerErrorCode = std::string(code);
      options.push_back(errors::WithServerDiag(std::move(diag)));
    }
    return errors::NewAPI(std::string(message), options);
  }
  return errors::NewAPI(
      std::string(message),
      {errors::WithReason(reasons::kMcpUpstreamRejected), errors::WithSubreason("send_rejected"), errors::WithRetryable(false),
       errors::WithHint("The send result is definitive; do not retry automatically. Fix the reported issue and obtain "
                        "fresh merchant confirmation before retrying."),
       errors::WithActions({"Do not retry automatically; inspect the rejection, fix the upstream state, and obtain "
                            "fresh merchant confirmation before retrying."})});
}

// The reason is the same for all receiver checks; the subreason tells a wrong count, an invalid
// identity and a mismatch apart.
errors::Error deliveryReceiverError(std::string subreason, std::string message) {
  return errors::NewValidation(std::move(message),
                               {errors::WithReason(reasons::kInvalidContent), errors::WithSubreason(std::move(subreason))});
}

}  // namespace

// Searches level by level, so the match nearest the top wins; the order of the keys has no weight.
// With the keys chatToken and data, both {"data":"T"} and {"data":{"chatToken":"T"}} give "T".
// Returns an empty text when nothing is found.
std::string findNestedString(const jsonstrict::Value& value, const std::vector<std::string>& keys) {
  // Holds pointers into value instead of copies of its parts, so value must not change during the
  // search.
  std::deque<const jsonstrict::Value*> queue{&value};
  while (!queue.empty()) {
    const jsonstrict::Value* item = queue.front();
    queue.pop_front();
    if (item->is_object()) {
      for (const auto& [key, child] : item->items()) {
        // An object or array under a wanted key is not a match itself, but it is queued below and
        // searched.
        if (!child.is_object() && !child.is_array() && std::find(keys.begin(), keys.end(), key) != keys.end()) {
          std::string text(strutil::TrimSpace(storedata::chatAnalysisString(child)));
          // A blank value does not end the search; a filled one further on can still be found.
          if (!text.empty()) return text;
        }
        queue.push_back(&child);
      }
    } else if (item->is_array()) {
      for (const auto& child : *item) queue.push_back(&child);
    }
  }
  return {};
}

// Needs the code 2 and all three phrases, since the code alone does not name the cause. "Receiver
// not exist or not enabled" with code " 2 " matches, as the code is trimmed and the message
// lowercased; "not enable" covers "not enabled" too.
bool recipientUnavailableRejection(std::string_view errorCode, std::string_view errorMessage) {
  if (strutil::TrimSpace(errorCode) != "2") return false;
  const std::string text = deliveryLower(errorMessage);
  return text.find("receiver") != std::string::npos && text.find("not exist") != std::string::npos &&
         text.find("not enable") != std::string::npos;
}

std::expected<void, errors::Error> validateReceiverZelIDs(const std::vector<std::int64_t>& ids) {
  // Comes first, because the next check reads ids[0] and ids[1].
  if (ids.size() != 2) {
    return std::unexpected(
        deliveryReceiverError("send_message_receiver_count_invalid", "receiverZelID must contain exactly two IDs"));
  }
  if (ids[0] <= 0 || ids[1] <= 0 || ids[0] == ids[1]) {
    return std::unexpected(deliveryReceiverError("send_message_receiver_identity_invalid",
                                                 "receiverZelID must contain two distinct positive IDs"));
  }
  return {};
}

std::expected<void, errors::Error> validateExactReceiverZelIDs(const std::vector<std::int64_t>& ids,
                                                                           std::int64_t contactZelID,
                                                                           std::int64_t sellerZelID) {
  // From here on ids holds two distinct positive numbers, so comparing both orders is enough to
  // prove that the pairs are equal.
  if (auto ok = validateReceiverZelIDs(ids); !ok) return ok;
  // Without this, a bad expected id such as 0 would be reported as a mismatch of the list instead
  // of an invalid identity.
  if (contactZelID < 1 || sellerZelID < 1 || contactZelID == sellerZelID) {
    return std::unexpected(deliveryReceiverError("send_message_receiver_identity_invalid",
                                                 "buyer and current seller ZelIDs must be distinct positive IDs"));
  }
  // The order of the two ids does not matter: for buyer 7 and seller 42 both {7,42} and {42,7}
  // pass, while {7,9} does not.
  const bool forward = ids[0] == contactZelID && ids[1] == sellerZelID;
  const bool backward = ids[0] == sellerZelID && ids[1] == contactZelID;
  if (!forward && !backward) {
    return std::unexpected(
        deliveryReceiverError("send_message_receiver_identity_mismatch",
                              "receiverZelID must contain exactly the selected buyer and current seller"));
  }
  return {};
}

std::expected<std::string, errors::Error> sellerReplyChatToken(const Executor& executor,
                                                                           std::int64_t contactZelID) {
  jsonstrict::Value params = jsonstrict::Value::object();
  params["targetZelId"] = contactZelID;
  params["scene"] = "chat";
  auto result = executor.runTool(kTokenTool, params);
  if (!result) return std::unexpected(result.error());
  // The token may come under chatToken or as the plain text of data, so both names are searched.
  std::string token = findNestedString(*result, {"chatToken", "data"});
  if (token.empty()) {
    // The gateway's answer lacks a field: an upstream fault, not the caller's input.
    constexpr const char* kTold = "get-communication-chat-token did not return chatToken";
    return std::unexpected(errors::NewAPI(kTold,
                                          {errors::WithReason(reasons::kMcpInvalidResponse),
                                           errors::WithDetails(nlohmann::ordered_json{{"cause", kTold}}),
                                           errors::WithSubreason("missing_chat_token")}));
  }
  // Registered before it is returned, so that no caller holds a token the errors module has not
  // been told about.
  errors::RegisterSecret(token);
  return token;
}

std::string_view sendTool() { return kSendTool; }

// Checks nothing itself; sendSellerReplyWithToken validates the ids before calling it. The text is
// taken from options.Content as it stands, and ContentFile is not read here, so the content must
// already be filled in.
jsonstrict::Value sendParams(std::int64_t contactZelID, std::int64_t sellerZelID, std::string_view chatToken,
                                         const SendMessageOptions& options) {
  jsonstrict::Value request = jsonstrict::Value::object();
  request["chatTypeEnum"] = "SINGLE";
  request["conversationID"] = options.ConversationID;
  request["receiverZelID"] = jsonstrict::Value::array({contactZelID, sellerZelID});
  request["content"] = options.Content;
  request["chatToken"] = std::string(chatToken);
  request["messageType"] = "CUSTOMER_TEXT";
  request["clearRedPoint"] = true;
  request["autoReply"] = true;
  request["requestFrom"] = std::string(kRequestFrom);
  jsonstrict::Value params = jsonstrict::Value::object();
  params["domainEnum"] = "ULVO";
  params["sendRequest"] = std::move(request);
  return params;
}

std::expected<jsonstrict::Value, errors::Error> sendSellerReplyWithToken(
    const Executor& executor, std::int64_t contactZelID, std::int64_t sellerZelID, std::string_view chatToken,
    const SendMessageOptions& options, std::optional<writeclaim::SentUnderClaim> ticket) {
  const std::vector<std::int64_t> receivers{contactZelID, sellerZelID};
  // The list is built from the same two ids, so what this can catch is an id that is not positive
  // or a buyer equal to the seller, before the tool is called.
  if (auto ok = validateExactReceiverZelIDs(receivers, contactZelID, sellerZelID); !ok) {
    return std::unexpected(ok.error());
  }
  const jsonstrict::Value params = sendParams(contactZelID, sellerZelID, chatToken, options);

  bool successMarked = false;
  // The ticket is moved into the call and cannot be used afterwards; when the id check above fails
  // it is never handed on.
  auto result = executor.runToolAnswer(kSendTool, params, successMarked, std::move(ticket));
  if (!result) {
    // The invocation layer already turns an answer with success=false into
    // a rejection; one that says the recipient is gone is told apart here,
    // or that verdict would never be seen.
    const errors::Structured* s = result.error().Find();
    // Only these two reasons stand for an answer that refused the message. Other errors go back
    // unchanged, so their own reason still tells the caller what happened.
    if (s != nullptr && (s->Reason == reasons::kMcpUpstreamRejected || s->Reason == reasons::kBusinessError)) {
      // The upstream text is preferred for matching the phrases; the error's own message is used
      // when there is none.
      const std::string& text = s->UpstreamMessage.empty() ? s->Message : s->UpstreamMessage;
      if (recipientUnavailableRejection(s->ServerDiag.ServerErrorCode, text)) {
        return std::unexpected(deliveryRejection(strutil::TrimSpace(s->ServerDiag.ServerErrorCode), text));
      }
    }
    return std::unexpected(result.error());
  }

  const jsonstrict::Value& answer = deliveryAnswer(*result);
  // The gateway path takes the answer's own success=true off the payload it
  // hands back; that unwrapped marker is the top-level verdict.
  switch (successMarked ? DeliveryVerdict::Success : deliveryVerdict(answer)) {
    case DeliveryVerdict::Success:
      break;
    case DeliveryVerdict::None:
      // The message may or may not have gone out; the receipt keeps it
      // blocked until a person has looked.
      return std::unexpected(errors::NewInternal(
          "send-msg returned no boolean success, so the delivery outcome is unknown",
          {errors::WithReason(reasons::kSendOutcomeUnknown), errors::WithSubreason("send_result_without_verdict"),
           errors::WithRetryable(false)}));
    case DeliveryVerdict::Failure: {
      // The fixed text keeps the rejection from having an empty message when the answer gives no
      // cause.
      std::string message = findNestedString(answer, {"errorMsg", "message", "reason"});
      if (message.empty()) message = "send-msg returned success=false";
      const std::string code = findNestedString(answer, {"errorCode"});
      return std::unexpected(deliveryRejection(code, message));
    }
  }

  // The sent record starts from the preview, so both describe the message with the same members;
  // success and status are then set over whatever the preview had there.
  jsonstrict::Value sent = sendMessagePreview(contactZelID, sellerZelID, options);
  if (!sent.is_object()) sent = jsonstrict::Value::object();
  sent["success"] = true;
  sent["status"] = "sent";
  // Copied and not moved: answer points into *result and is still searched for the ids below.
  sent["result"] = *result;
  // Both spellings are accepted. A missing id does not undo the success; the member is simply left
  // out.
  if (std::string id = findNestedString(answer, {"messageID", "messageId"}); !id.empty()) {
    sent["messageID"] = std::move(id);
  }
  if (std::string id = findNestedString(answer, {"businessID", "businessId"}); !id.empty()) {
    sent["businessID"] = std::move(id);
  }
  return sent;
}

}  // namespace sellbox::app::chatanalysis
