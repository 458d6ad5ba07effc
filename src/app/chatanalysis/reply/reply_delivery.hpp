// Delivery of one seller reply: a chat token for the buyer, then send-msg,
// with the reply's receiver list and outcome checked.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/reply/reply_contract.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::expected<std::string, errors::Error> sellerReplyChatToken(
    const Executor& executor, std::int64_t contactZelID);
// The send tool and the parameters a send passes it (its claim names the
// send by them, the token left out: it does not change what is written, and
// no claim holds it).
[[nodiscard]] std::string_view sendTool();
[[nodiscard]] jsonstrict::Value sendParams(std::int64_t contactZelID, std::int64_t sellerZelID,
                                                       std::string_view chatToken,
                                                       const SendMessageOptions& options);
// The sent result object (the send preview with the receipt fields of the
// answer), or the send error. The send goes with `ticket`, the claim of the
// request sendParams gives (token included, as it is sent).
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> sendSellerReplyWithToken(
    const Executor& executor, std::int64_t contactZelID, std::int64_t sellerZelID, std::string_view chatToken,
    const SendMessageOptions& options, std::optional<writeclaim::SentUnderClaim> ticket = std::nullopt);

[[nodiscard]] std::expected<void, errors::Error> validateReceiverZelIDs(const std::vector<std::int64_t>& ids);
[[nodiscard]] std::expected<void, errors::Error> validateExactReceiverZelIDs(
    const std::vector<std::int64_t>& ids, std::int64_t contactZelID, std::int64_t sellerZelID);
[[nodiscard]] bool recipientUnavailableRejection(std::string_view errorCode, std::string_view errorMessage);
[[nodiscard]] std::string findNestedString(const jsonstrict::Value& value,
                                                       const std::vector<std::string>& keys);

}  // namespace sellbox::app::chatanalysis
