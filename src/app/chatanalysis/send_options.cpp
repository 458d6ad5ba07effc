#include "app/chatanalysis/reply_contract.hpp"

namespace sellbox::app::chatanalysis {

std::expected<ChatAnalysisSendTarget, errors::Error> chatAnalysisValidateSendMessageOptions(
    const ChatAnalysisSendMessageOptions&) {
  return std::unexpected(errors::New("not built"));
}
std::expected<std::int64_t, errors::Error> chatAnalysisParsePositiveZelID(std::string_view, std::string_view) {
  return std::unexpected(errors::New("not built"));
}
std::expected<void, errors::Error> chatAnalysisValidateSendMessageSellerAccount(std::string_view, std::string_view) {
  return std::unexpected(errors::New("not built"));
}
jsonstrict::Value chatAnalysisSendMessagePreview(std::int64_t, std::int64_t, const ChatAnalysisSendMessageOptions&) {
  return {};
}
std::string chatAnalysisReplyBuyerKey(std::string_view) { return {}; }
std::string chatAnalysisReplyFilterRoot(std::string_view) { return {}; }

}  // namespace sellbox::app::chatanalysis
