// The last step of every chat-analysis command: the result in the success
// envelope, a smaller public payload for some commands when an agent reads
// standard output, the rendering, then one metrics telemetry event.
#pragma once

#include <expected>
#include <string_view>

#include "app/chatanalysis/shared/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

// Renders the envelope of `result` (null counts as {}) and, when that
// succeeded, posts the metrics event with the full result. `metrics` may be
// null (zero counters, no steps). Returns the rendering error unchanged.
[[nodiscard]] std::expected<void, errors::Error> writeChatAnalysisWorkflowResult(
    cobracmd::Command& cmd, const jsonstrict::Value& result, const WorkflowMetrics* metrics);

// The send result reduced to its public members; the message text itself is
// replaced by contentChars and contentSha256 ("sha256:<hex>").
[[nodiscard]] jsonstrict::Value publicSendMessagePayload(const jsonstrict::Value& result);

// A shallow copy without totalConversationsWithoutMessages,
// totalFailedConversations and totalPendingConversations, plus the
// structured resume invocations.
[[nodiscard]] jsonstrict::Value publicMessagePayload(const jsonstrict::Value& result);

// For poll, next, retry and merge: "<prefix>_command_args" holding more than
// one text adds "<prefix>_invocation" = {command: executable, args: the list
// without its first word}. A blank executable is resolved once (this
// program's own path); when that fails nothing is added. Null payloads are
// left alone.
void addStructuredResumeCommands(jsonstrict::Value& payload, std::string_view executable);

// Public payloads of commands built by neighbouring chat-analysis families;
// until one registers, that command's payload is rendered whole.
using PublicPayloadFunc = jsonstrict::Value (*)(const jsonstrict::Value& result);
void registerChatAnalysisPublicPayload(std::string_view commandName, PublicPayloadFunc fn);

}  // namespace sellbox::app::chatanalysis
