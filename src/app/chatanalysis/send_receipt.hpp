// Send receipts and lock leases: one persistent receipt per exact message
// under <config>/chat-analysis/send-receipts, and the guarded send that
// delivers each message at most once across repeated, concurrent and killed
// runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/chatanalysis/executor.hpp"
#include "app/chatanalysis/reply_contract.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

// Where a message's receipt lives and the key it is kept under; both empty
// when the options cannot name one (the store's deferred error).
struct ChatAnalysisSendReceiptIdentity {
  std::string idempotencyKey;  // chat-send-v1-<64 hex>
  std::string receiptFile;
};
[[nodiscard]] ChatAnalysisSendReceiptIdentity chatAnalysisSendReceiptIdentity(
    const ChatAnalysisSendMessageOptions& options);

using ChatAnalysisPreSendCheck = std::function<std::expected<void, errors::Error>()>;

// Reads the receipt, takes the message's lease, reads again, runs the
// pre-send check, fetches a chat token, records the attempt, sends once and
// records the outcome. Returns the result object of the send.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> chatAnalysisExecuteSendWithReceipt(
    const ChatAnalysisSendTarget& target, const chatAnalysisExecutor& executor,
    const ChatAnalysisSendMessageOptions& options, const ChatAnalysisPreSendCheck& preSendCheck = {});

[[nodiscard]] bool chatAnalysisSendErrorIsDefinitiveRejection(const errors::Error& err);

// Makes the removal (or creation) of an entry durable in its parent directory.
[[nodiscard]] std::expected<void, errors::Error> chatAnalysisSyncParentDirectory(std::string_view path);

}  // namespace sellbox::app::chatanalysis
