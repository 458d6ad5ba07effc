// prepare-reply-context: bounded read-only enrichment of each rendered
// conversation, sealed as reply_context.json with its reply_context.md.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/chatanalysis/shared/executor.hpp"
#include "app/chatanalysis/reply/reply_context_format.hpp"
#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

inline constexpr std::string_view kChatReplyContextRequestSchema = "chat-analysis-reply-context-request/v1";
inline constexpr std::int64_t kChatReplyContextRequestMaxBytes = 1048576;
inline constexpr std::size_t kChatReplyContextProdIDMaxBytes = 128;
inline constexpr std::size_t kChatReplyContextQueryMaxChars = 2000;
inline constexpr std::size_t kChatReplyContextSourceMaxBytes = 524288;
inline constexpr std::size_t kChatReplyContextParallel = 8;

struct ChatAnalysisPrepareReplyContextOptions {
  std::string MessageFile;
  std::string MessageSHA256;
  std::string SelectionToken;
  std::string RequestFile;
  std::string DeliveryMode;
};

struct ChatAnalysisReplyContextRequestItem {
  std::string conversationId;
  std::string prodId;
  std::string knowledgeQuery;
};

struct ChatAnalysisReplyContextRequest {
  std::string schemaVersion;
  std::vector<ChatAnalysisReplyContextRequestItem> items;  // request order, trimmed
};

// The fixed prepare_reply_context.json of the filter root, checked strictly
// against the rendered conversation ids.
[[nodiscard]] std::expected<ChatAnalysisReplyContextRequest, errors::Error> chatAnalysisLoadReplyContextRequest(
    std::string_view requestFile, std::string_view filterRoot, const std::vector<std::string>& renderedConversationIDs);

// One read-only call shared by the reply targets at `Indexes` (empty for the
// seller's own call).
struct ChatAnalysisReplyContextTask {
  std::vector<std::size_t> Indexes;
  std::string Source;
  std::string Path;
  jsonstrict::Value Params = jsonstrict::Value::object();
};

struct ChatAnalysisReplyContextTaskResult {
  ChatAnalysisReplyContextTask Task;
  ChatAnalysisReplyContextSource Source;
  ChatAnalysisWorkflowMetrics::Snapshot Metrics;
};

// The reply targets (sources still empty) and the calls that enrich them,
// the seller's first, each distinct call once.
struct ChatAnalysisReplyContextPlan {
  std::vector<ChatAnalysisPreparedReplyContextItem> items;
  std::vector<ChatAnalysisReplyContextTask> tasks;
};
[[nodiscard]] std::expected<ChatAnalysisReplyContextPlan, errors::Error> chatAnalysisPlanReplyContextTasks(
    const std::vector<ChatAnalysisReplyContextRequestItem>& request, const jsonstrict::Value& selectionConversation,
    std::string_view deliveryMode);

// One task's call, counted in that task's own metrics: the executor's
// runTool in a run, a stand-in in tests. Called from several threads at once.
using ChatAnalysisReplyContextCall = std::function<std::expected<jsonstrict::Value, errors::Error>(
    const ChatAnalysisReplyContextTask& task, ChatAnalysisWorkflowMetrics& metrics)>;
[[nodiscard]] ChatAnalysisReplyContextCall chatAnalysisReplyContextExecutorCall(cobracmd::Command* cmd,
                                                                               const ir::Catalog* catalog,
                                                                               std::shared_ptr<executor::Runner> runner);

// Every task at most kChatReplyContextParallel at a time; one result per
// task, in task order, once all have finished.
[[nodiscard]] std::vector<ChatAnalysisReplyContextTaskResult> chatAnalysisRunReplyContextTasks(
    const ChatAnalysisReplyContextCall& call, const std::vector<ChatAnalysisReplyContextTask>& tasks);

struct ChatAnalysisRetriedReplyContextTasks {
  std::vector<ChatAnalysisReplyContextTaskResult> results;
  std::int64_t retried = 0;
  std::int64_t retriedChatLinks = 0;
};
// Runs every task that did not complete once more; a new result replaces the
// old one, its metrics added to the old.
[[nodiscard]] ChatAnalysisRetriedReplyContextTasks chatAnalysisRetryFailedReplyContextTasks(
    const ChatAnalysisReplyContextCall& call, std::vector<ChatAnalysisReplyContextTaskResult> results);

struct ChatAnalysisReplyContextEligibility {
  bool allComplete = false;
  std::int64_t eligibleCount = 0;
  std::int64_t failureCount = 0;
};
// Marks every target direct-send eligible; a target is complete when the
// seller's and all its required sources completed (the chat link never is).
[[nodiscard]] ChatAnalysisReplyContextEligibility chatAnalysisReplyContextEligibility(
    const ChatAnalysisReplyContextSource& seller, std::vector<ChatAnalysisPreparedReplyContextItem>& items);

// Steps before any remote call: the checked options, the loaded inputs and
// request, and the plan.
struct ChatAnalysisPreparedReplyContextRun {
  std::string deliveryMode;
  ChatAnalysisReplyContextInputs inputs;
  ChatAnalysisReplyContextPlan plan;
};
[[nodiscard]] std::expected<ChatAnalysisPreparedReplyContextRun, errors::Error> chatAnalysisPlanReplyContextRun(
    const ChatAnalysisPrepareReplyContextOptions& options);

struct ChatAnalysisPrepareReplyContextOutcome {
  jsonstrict::Value payload;
  ChatAnalysisWorkflowMetrics::Snapshot metrics;
};
// Runs the plan through `call`, then writes reply_context.md and
// reply_context.json; `generatedAt` is the record's time of writing.
[[nodiscard]] std::expected<ChatAnalysisPrepareReplyContextOutcome, errors::Error> chatAnalysisFinishReplyContext(
    ChatAnalysisPreparedReplyContextRun run, const ChatAnalysisReplyContextCall& call, std::string_view generatedAt);

// The whole command run: plan, catalog load, calls, files.
[[nodiscard]] std::expected<ChatAnalysisPrepareReplyContextOutcome, errors::Error> chatAnalysisPrepareReplyContext(
    cobracmd::Command& cmd, cache::Store* store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
    const ChatAnalysisPrepareReplyContextOptions& options);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisPrepareReplyContextCommand(
    std::shared_ptr<cache::Store> store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);

}  // namespace sellbox::app::chatanalysis
