// The finder output every Wexo command prints as the envelope's data, its
// in-band failure outputs, the loading of a pre-fetched tool result, and the
// projection that stores a large product list as an artifact for agents.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/wexo/postprocess.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::wexo {

using cobracmd::Command;

// What an output's `success` member says.
enum class Outcome { Success, Failure };
[[nodiscard]] Value findWexoMakeOutput(Outcome outcome, std::string_view markdown, const Value* data);
[[nodiscard]] Value findWexoWrapResult(Outcome outcome, std::string_view markdown, Value inner);

// Marks a failure of the signed API; found anywhere in a chain of causes.
struct FindWexoAKChannelMarker {};
[[nodiscard]] errors::Error findWexoAKChannelError(errors::Error cause);
[[nodiscard]] bool findWexoIsAKChannelError(const errors::Error& err);

[[nodiscard]] bool findWexoIsOAuthFailure(const errors::Error& err);
[[nodiscard]] Value findWexoErrorOutput(const errors::Error& err);
[[nodiscard]] Value findWexoParamErrorOutput(const errors::Error& err);
[[nodiscard]] Value findWexoAKAuthFailureOutput();
[[nodiscard]] Value findWexoAKNotReadyOutput();

void findWexoAddCommonOutputFlags(Command& cmd);
[[nodiscard]] bool findWexoStdinHasPayload(Command& cmd);

// The payload, or nullopt when none was given; a blank or malformed one is
// an error. A result file that is missing, unreadable, no regular file, over
// the JSON bound or not JSON is a structured refusal naming the flag (exit
// 30), which the commands return as it is. A search's answer as this
// program printed or saved it is taken as the finder output it carries.
[[nodiscard]] std::expected<std::optional<Value>, errors::Error> findWexoLoadPayload(Command& cmd,
                                                                                    std::string_view file);

[[nodiscard]] const Value* findWexoInnerResult(const Value& output);
[[nodiscard]] bool findWexoShouldProject(Command& cmd, const Value& output);
[[nodiscard]] std::expected<Value, errors::Error> findWexoProjectForAgent(Command& cmd, const Value& output);
[[nodiscard]] std::expected<void, errors::Error> findWexoWriteOutput(Command& cmd, const Value& output);

inline constexpr std::string_view kFindWexoMissingPayload =
    "缺少 MCP 工具返回结果，请通过 --mcp-result-file 或 stdin 传入 JSON";

}  // namespace sellbox::app::wexo
