#include "app/chatanalysis/send_receipt.hpp"

namespace sellbox::app::chatanalysis {

ChatAnalysisSendReceiptIdentity chatAnalysisSendReceiptIdentity(const ChatAnalysisSendMessageOptions&) { return {}; }
std::expected<jsonstrict::Value, errors::Error> chatAnalysisExecuteSendWithReceipt(
    const ChatAnalysisSendTarget&, const chatAnalysisExecutor&, const ChatAnalysisSendMessageOptions&,
    const ChatAnalysisPreSendCheck&) {
  return std::unexpected(errors::New("not built"));
}
bool chatAnalysisSendErrorIsDefinitiveRejection(const errors::Error&) { return false; }
std::expected<void, errors::Error> chatAnalysisSyncParentDirectory(std::string_view) {
  return std::unexpected(errors::New("not built"));
}

}  // namespace sellbox::app::chatanalysis
