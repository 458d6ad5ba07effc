// reply_draft.json and the sealed reply_plan.json: sealing a draft against
// the rendered messages and prepared context, and loading a plan again to
// preview or send every reply once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/reply/reply_contract.hpp"
#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"
#include "jsonstrict/json.hpp"
#include <nlohmann/json.hpp>

namespace sellbox::app::chatanalysis {

inline constexpr std::string_view kChatReplyPlanSchema = "chat-analysis-reply-plan/v1";
inline constexpr std::int64_t kChatReplyPlanMaxBytes = 16777216;

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisSealReplyPlanCommand();

// The seal-reply-plan payload (status, reply_plan_file, reply_plan_artifact,
// skippedCount, skippedItems, selectionRequired).
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> sealReplyPlan(
    std::string_view messageFile, std::string_view messageSHA256, std::string_view selectionToken,
    std::string_view legacyContextFile, std::string_view legacyContextSHA256, std::string_view draftFile,
    std::string_view deliveryMode);

struct ReplyPlanSkippedItem {
  std::string conversationId;
  std::string reason;
};
struct ReplyPlan {
  std::string schemaVersion;
  std::string filterId;
  std::string deliveryMode;  // empty in plans of the older layout
  ReplyPlanMessageArtifact messageArtifact;
  std::optional<ReplyPlanMessageArtifact> contextArtifact;
  std::vector<ReplyPlanItem> items;
  std::vector<ReplyPlanSkippedItem> skippedItems;
  bool itemsNull = false;  // `items` absent or null: written back as null
};

// The plan's exact file bytes: two-space indent, keys in the record's order,
// <>& escaped, one line feed at the end.
[[nodiscard]] std::string encodeReplyPlan(const ReplyPlan& plan);
// One item as the plan writes it (a draft's items too; no selection is null).
[[nodiscard]] jsonstrict::Value replyPlanItemJSON(const ReplyPlanItem& item);
// reply_plan.json decoded strictly (unknown keys, wrong types and trailing
// content refused); a refusal is the plan's contract error, naming the
// decoder's complaint.
[[nodiscard]] std::expected<ReplyPlan, errors::Error> decodeReplyPlan(std::string_view bytes);
// The `items` and `skippedItems` members of a draft or plan object into
// `plan`; absent or null lists are empty (`itemsNull` records the former).
[[nodiscard]] std::expected<void, errors::Error> decodeReplyPlanLists(const jsonstrict::Value& object,
                                                                                 ReplyPlan& plan);

inline constexpr std::string_view kChatReplyDraftSchema = "chat-analysis-reply-draft/v1";

struct ReplyDraft {
  std::string schemaVersion;
  std::vector<ReplyPlanItem> items;
  std::vector<ReplyPlanSkippedItem> skippedItems;
  bool itemsNull = false;
};
// The fixed <filterRoot>/.runtime/chat-analysis/reply_draft.json, checked
// and decoded strictly.
// The description of --draft-file (reply_draft.json) for a contract.
[[nodiscard]] StaticInputFile replyDraftInputFile();
[[nodiscard]] std::expected<ReplyDraft, errors::Error> loadReplyDraft(
    std::string_view draftFile, std::string_view filterRoot);

struct ResolvedReplyPlanItem {
  jsonstrict::Value Conversation;
  std::string BuyerKey;
  std::string SchemeID;
  std::string Reply;
};

struct LoadedReplyPlan {
  std::string planFile;
  std::string filterRoot;
  std::string messagesFile;
  std::string currentSellerZelId;
  ReplyPlan plan;
  jsonstrict::Value selection;
  std::vector<ResolvedReplyPlanItem> resolvedItems;
  std::vector<jsonstrict::Value> skippedResults;
  std::vector<jsonstrict::Value> validationFailures;
  std::vector<jsonstrict::Value> selectionRequired;
};

[[nodiscard]] std::expected<LoadedReplyPlan, errors::Error> loadReplyPlan(
    std::string_view planPath, std::string_view selectionToken);

struct ResolvedReplyPlanOptions {
  std::vector<SendMessageOptions> sendable;
  std::vector<jsonstrict::Value> preview;   // one preview or failure item per resolved item, in order
  std::vector<jsonstrict::Value> failures;  // the failure items alone
};
[[nodiscard]] ResolvedReplyPlanOptions resolvedReplyPlanOptions(
    const LoadedReplyPlan& plan, const SendMessageOptions& options);

// Sends every item once, one after another; a failing item never stops the
// others. Sent and failure items in input order, and the success count.
struct ReplyPlanSendResults {
  std::vector<jsonstrict::Value> items;
  std::int64_t successCount = 0;
};
[[nodiscard]] ReplyPlanSendResults executeReplyPlanItems(
    const std::vector<SendMessageOptions>& sendable, const Executor& executor);
// Results indexed by "conversationID" (later lists win), ordered by the
// resolved items.
[[nodiscard]] std::vector<jsonstrict::Value> mergeReplyPlanResults(
    const std::vector<ResolvedReplyPlanItem>& resolved,
    const std::vector<std::vector<jsonstrict::Value>>& lists);

// Plan mode of send-message: prints its result through the chat-analysis
// result writer.
[[nodiscard]] std::expected<void, errors::Error> runReplyPlanSend(
    cobracmd::Command& cmd, std::shared_ptr<cache::Store> store, GlobalFlags& flags,
    std::shared_ptr<executor::Runner> runner, const SendMessageOptions& options);

}  // namespace sellbox::app::chatanalysis
