// reply_context.json: the sealed record of what was learned before replies
// were drafted, its strict reader, the check of reply_context.md against it,
// and which conversations may be sent directly.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chatanalysis/reply/reply_contract.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"
#include <nlohmann/json.hpp>

namespace sellbox::app::chatanalysis {

inline constexpr std::string_view kChatPreparedReplyContextSchema = "chat-analysis-prepared-reply-context/v1";
inline constexpr std::int64_t kChatPreparedReplyContextMaxBytes = 16777216;
inline constexpr std::int64_t kChatReplyModelContextMaxBytes = 2097152;

struct ChatAnalysisReplyContextSource {
  std::string status;                    // completed, failed, not_requested
  std::optional<jsonstrict::Value> data; // omitted when null
  std::string error;                     // omitted when empty
};

struct ChatAnalysisPreparedReplyContextItem {
  std::string conversationId;
  std::string contactZelId;
  std::string prodId;
  std::string knowledgeQuery;
  std::string buyerCountryCode;
  std::string buyerCountrySource;
  bool countrySensitiveClaimsAllowed = false;
  bool directSendEligible = false;
  std::map<std::string, ChatAnalysisReplyContextSource> sources;  // ascending byte order
};

struct ChatAnalysisPreparedReplyContext {
  std::string schemaVersion{kChatPreparedReplyContextSchema};
  std::string contextMode;
  bool enrichmentSkipped = false;
  std::string filterId;
  std::string deliveryMode;
  ChatAnalysisReplyPlanMessageArtifact messageArtifact;
  std::string currentSellerZelId;
  std::string generatedAt;
  std::string status;
  ChatAnalysisReplyContextSource sellerBasic;
  std::vector<ChatAnalysisPreparedReplyContextItem> items;
  std::optional<ChatAnalysisReplyPlanMessageArtifact> modelContextArtifact;
};

// The file's exact bytes: two-space indent, keys in the record's order, <>&
// escaped, one line feed at the end.
[[nodiscard]] std::string chatAnalysisEncodePreparedReplyContext(const ChatAnalysisPreparedReplyContext& context);

struct ChatAnalysisLoadedPreparedReplyContext {
  std::string bytes;
  ChatAnalysisPreparedReplyContext context;
};
[[nodiscard]] std::expected<ChatAnalysisLoadedPreparedReplyContext, errors::Error>
chatAnalysisLoadPreparedReplyContext(std::string_view path);
[[nodiscard]] std::expected<void, errors::Error> chatAnalysisValidateReplyModelContext(
    std::string_view messageFilePath, const ChatAnalysisPreparedReplyContext& context);
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> chatAnalysisDirectSendContextTargets(
    const ChatAnalysisPreparedReplyContext& context);

}  // namespace sellbox::app::chatanalysis
