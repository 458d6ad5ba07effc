#include "app/chatanalysis/reply/reply_contract.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "app/chatanalysis/shared/reasons.hpp"
#include "pathutils/pathutils.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

constexpr std::string_view kSoRequestFrom = "viridovev_ozeveredu_rivozu_diduz";

std::string soBase(std::string_view path) {
  if (path == "/") return "/";
  const auto pos = path.rfind('/');
  return std::string{pos == std::string_view::npos ? path : path.substr(pos + 1)};
}

// The reply directory cleaned, and whether it sits in the per-conversation
// layout <filter root>/seller_reply/<buyer>/conversations/<reply key>.
std::pair<std::string, bool> soReplyLayout(std::string_view replyDir) {
  std::string clean = validate::CleanPath(replyDir);
  const bool perConversation = soBase(pathutils::SlashDir(clean)) == "conversations";
  return {std::move(clean), perConversation};
}

}  // namespace

std::expected<SendTarget, errors::Error> validateSendMessageOptions(
    const SendMessageOptions& options) {
  if (strutil::TrimSpace(options.ConversationID).empty()) {
    return std::unexpected(errors::NewValidation("--conversation-id is required",
                                                 {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  SELLBOX_ASSIGN_OR_RETURN(const std::int64_t contact,
                           parsePositiveZelID(options.ContactZelID, "contactZelId in selected buyer context"));
  SELLBOX_ASSIGN_OR_RETURN(const std::int64_t seller,
                           parsePositiveZelID(options.SellerZelID, "sellerZelId in selected buyer context"));
  return SendTarget{contact, seller};
}

std::expected<std::int64_t, errors::Error> parsePositiveZelID(std::string_view text,
                                                                        std::string_view label) {
  std::string_view digits = strutil::TrimSpace(text);
  if (digits.empty()) {
    return std::unexpected(errors::NewValidation(fmt::format("{} is required", label),
                                                 {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  const auto invalid = [&] {
    return std::unexpected(errors::NewValidation(fmt::format("{} must be a positive integer", label),
                                                 {errors::WithReason("invalid_zel_id")}));
  };
  // from_chars takes a minus sign but no plus sign; a plus sign is allowed
  // once, in front of the digits.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-' || digits.front() == '+') return invalid();
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec != std::errc{} || end != digits.data() + digits.size() || value <= 0) return invalid();
  return value;
}

std::expected<void, errors::Error> validateSendMessageSellerAccount(std::string_view conversationSeller,
                                                                               std::string_view currentAccount) {
  const std::string_view seller = strutil::TrimSpace(conversationSeller);
  const std::string_view current = strutil::TrimSpace(currentAccount);
  if (seller.empty() || current.empty() || seller != current) {
    return std::unexpected(errors::NewValidation(
        fmt::format("buyer conversation sellerZelId {} does not match current selfZelId {}", strutil::Quote(seller),
                    strutil::Quote(current)),
        {errors::WithReason("seller_account_mismatch"), errors::WithSubreason("send_message_seller_not_current_account"),
         errors::WithHint("Use selection documents or a legacy buyer directory created for the current account; "
                          "cross-account sending is not allowed.")}));
  }
  return {};
}

jsonstrict::Value sendMessagePreview(std::int64_t contactZelID, std::int64_t sellerZelID,
                                                 const SendMessageOptions& options) {
  const std::string_view buyerKey = strutil::TrimSpace(options.BuyerKey);
  jsonstrict::Value out = jsonstrict::Value::object();
  out["conversationID"] = options.ConversationID;
  out["contactZelId"] = std::to_string(contactZelID);
  out["sellerZelId"] = std::to_string(sellerZelID);
  out["buyerName"] = buyerKey.empty() ? replyBuyerKey(options.ReplyDir) : std::string{buyerKey};
  out["schemeId"] = options.SchemeID;
  out["contentFile"] = options.ContentFile;
  out["receiverZelID"] = jsonstrict::Value::array({contactZelID, sellerZelID});
  out["content"] = options.Content;
  out["requestFrom"] = std::string{kSoRequestFrom};
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"buyerDir", &options.BuyerDir},
                                   {"replyDir", &options.ReplyDir},
                                   {"replyPlanFile", &options.ReplyPlanFile},
                                   {"selectionConversationFile", &options.SelectionConversationFile}}) {
    if (!value->empty()) out[key] = *value;
  }
  return out;
}

std::string replyBuyerKey(std::string_view replyDir) {
  const auto [clean, perConversation] = soReplyLayout(replyDir);
  return perConversation ? soBase(pathutils::SlashDir(pathutils::SlashDir(clean))) : soBase(clean);
}

std::string replyFilterRoot(std::string_view replyDir) {
  const auto [clean, perConversation] = soReplyLayout(replyDir);
  return perConversation ? pathutils::SlashDir(pathutils::SlashDir(pathutils::SlashDir(pathutils::SlashDir(clean)))) : pathutils::SlashDir(pathutils::SlashDir(clean));
}

}  // namespace sellbox::app::chatanalysis
