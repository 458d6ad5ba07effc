/*
 * Ends the delivery road before any remote call: the chat token, the send and both receiver checks
 * return a "not built" error without using the executor or the ids. The two plain helpers have no
 * error to return and give false and empty text.
 */
#include "app/chatanalysis/reply_delivery.hpp"

namespace sellbox::app::chatanalysis {

std::expected<std::string, errors::Error> chatAnalysisSellerReplyChatToken(const chatAnalysisExecutor&, std::int64_t) {
  return std::unexpected(errors::New("not built"));
}
std::expected<jsonstrict::Value, errors::Error> chatAnalysisSendSellerReplyWithToken(
    const chatAnalysisExecutor&, std::int64_t, std::int64_t, std::string_view, const ChatAnalysisSendMessageOptions&) {
  return std::unexpected(errors::New("not built"));
}
std::expected<void, errors::Error> chatAnalysisValidateReceiverZelIDs(const std::vector<std::int64_t>&) {
  return std::unexpected(errors::New("not built"));
}
std::expected<void, errors::Error> chatAnalysisValidateExactReceiverZelIDs(const std::vector<std::int64_t>&,
                                                                           std::int64_t, std::int64_t) {
  return std::unexpected(errors::New("not built"));
}
bool chatAnalysisRecipientUnavailableRejection(std::string_view, std::string_view) { return false; }
// Empty text is the result for any value and key list, and the return type cannot tell an absent
// key from one that holds empty text.
std::string chatAnalysisFindNestedString(const jsonstrict::Value&, const std::vector<std::string>&) { return {}; }

}  // namespace sellbox::app::chatanalysis
