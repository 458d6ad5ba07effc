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

struct PrepareReplyContextOptions {
  std::string MessageFile;
  std::string MessageSHA256;
  std::string SelectionToken;
  std::string RequestFile;
  std::string DeliveryMode;
};

struct ReplyContextRequestItem {
  std::string conversationId;
  std::string prodId;
  std::string knowledgeQuery;
};

struct ReplyContextRequest {
  std::string schemaVersion;
  std::vector<ReplyContextRequestItem> items;  // request order, trimmed
};

// The fixed prepare_reply_context.json of the filter root, checked strictly
// against the rendered conversation ids.
[[nodiscard]] std::expected<ReplyContextRequest, errors::Error> loadReplyContextRequest(
    std::string_view requestFile, std::string_view filterRoot, const std::vector<std::string>& renderedConversationIDs);

// One read-only call shared by the reply targets at `Indexes` (empty for the
// seller's own call).
struct ReplyContextTask {
  std::vector<std::size_t> Indexes;
  std::string Source;
  std::string Path;
  jsonstrict::Value Params = jsonstrict::Value::object();
};

struct ReplyContextTaskResult {
  ReplyContextTask Task;
  ReplyContextSource Source;
  WorkflowMetrics::Snapshot Metrics;
};

// The reply targets (sources still empty) and the calls that enrich them,
// the seller's first, each distinct call once.
struct ReplyContextPlan {
  std::vector<PreparedReplyContextItem> items;
  std::vector<ReplyContextTask> tasks;
};
[[nodiscard]] std::expected<ReplyContextPlan, errors::Error> planReplyContextTasks(
    const std::vector<ReplyContextRequestItem>& request, const jsonstrict::Value& selectionConversation,
    std::string_view deliveryMode);

// One task's call, counted in that task's own metrics: the executor's
// runTool in a run, a stand-in in tests. Called from several threads at once.
using ReplyContextCall = std::function<std::expected<jsonstrict::Value, errors::Error>(
    const ReplyContextTask& task, WorkflowMetrics& metrics)>;
[[nodiscard]] ReplyContextCall replyContextExecutorCall(cobracmd::Command* cmd,
                                                                               const ir::Catalog* catalog,
                                                                               std::shared_ptr<executor::Runner> runner);

// Every task at most kChatReplyContextParallel at a time; one result per
// task, in task order, once all have finished.
[[nodiscard]] std::vector<ReplyContextTaskResult> runReplyContextTasks(
    const ReplyContextCall& call, const std::vector<ReplyContextTask>& tasks);

struct RetriedReplyContextTasks {
  std::vector<ReplyContextTaskResult> results;
  std::int64_t retried = 0;
  std::int64_t retriedChatLinks = 0;
};
// Runs every task that did not complete once more; a new result replaces the
// old one, its metrics added to the old.
[[nodiscard]] RetriedReplyContextTasks retryFailedReplyContextTasks(
    const ReplyContextCall& call, std::vector<ReplyContextTaskResult> results);

struct ReplyContextEligibility {
  bool allComplete = false;
  std::int64_t eligibleCount = 0;
  std::int64_t failureCount = 0;
};
// Marks every target direct-send eligible; a target is complete when the
// seller's and all its required sources completed (the chat link never is).
[[nodiscard]] ReplyContextEligibility replyContextEligibility(
    const ReplyContextSource& seller, std::vector<PreparedReplyContextItem>& items);

// Steps before any remote call: the checked options, the loaded inputs and
// request, and the plan.
struct PreparedReplyContextRun {
  std::string deliveryMode;
  ReplyContextInputs inputs;
  ReplyContextPlan plan;
};
[[nodiscard]] std::expected<PreparedReplyContextRun, errors::Error> planReplyContextRun(
    const PrepareReplyContextOptions& options);

struct PrepareReplyContextOutcome {
  jsonstrict::Value payload;
  WorkflowMetrics::Snapshot metrics;
};
// Runs the plan through `call`, then writes reply_context.md and
// reply_context.json; `generatedAt` is the record's time of writing.
[[nodiscard]] std::expected<PrepareReplyContextOutcome, errors::Error> finishReplyContext(
    PreparedReplyContextRun run, const ReplyContextCall& call, std::string_view generatedAt);

// The whole command run: plan, catalog load, calls, files.
[[nodiscard]] std::expected<PrepareReplyContextOutcome, errors::Error> prepareReplyContext(
    cobracmd::Command& cmd, cache::Store* store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner,
    const PrepareReplyContextOptions& options);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisPrepareReplyContextCommand(
    std::shared_ptr<cache::Store> store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);

}  // namespace sellbox::app::chatanalysis
