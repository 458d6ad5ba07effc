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

struct ReplyContextSource {
  std::string status;                    // completed, failed, not_requested
  std::optional<jsonstrict::Value> data; // omitted when null
  std::string error;                     // omitted when empty
};

struct PreparedReplyContextItem {
  std::string conversationId;
  std::string contactZelId;
  std::string prodId;
  std::string knowledgeQuery;
  std::string buyerCountryCode;
  std::string buyerCountrySource;
  bool countrySensitiveClaimsAllowed = false;
  bool directSendEligible = false;
  std::map<std::string, ReplyContextSource> sources;  // ascending byte order
};

struct PreparedReplyContext {
  std::string schemaVersion{kChatPreparedReplyContextSchema};
  std::string contextMode;
  bool enrichmentSkipped = false;
  std::string filterId;
  std::string deliveryMode;
  ReplyPlanMessageArtifact messageArtifact;
  std::string currentSellerZelId;
  std::string generatedAt;
  std::string status;
  ReplyContextSource sellerBasic;
  std::vector<PreparedReplyContextItem> items;
  std::optional<ReplyPlanMessageArtifact> modelContextArtifact;
};

// The file's exact bytes: two-space indent, keys in the record's order, <>&
// escaped, one line feed at the end.
[[nodiscard]] std::string encodePreparedReplyContext(const PreparedReplyContext& context);

struct LoadedPreparedReplyContext {
  std::string bytes;
  PreparedReplyContext context;
};
[[nodiscard]] std::expected<LoadedPreparedReplyContext, errors::Error>
loadPreparedReplyContext(std::string_view path);
[[nodiscard]] std::expected<void, errors::Error> validateReplyModelContext(
    std::string_view messageFilePath, const PreparedReplyContext& context);
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> directSendContextTargets(
    const PreparedReplyContext& context);

}  // namespace sellbox::app::chatanalysis
