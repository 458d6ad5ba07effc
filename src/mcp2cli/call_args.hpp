// Argument rules of the marketplace's messaging tools, applied around a
// call: runtime defaults when an invocation is built, the 32-day history
// window of the conversation-message tool, the deprecated-tool policy, and
// the final argument object posted to the gateway (hidden defaults, the
// caller's values, the flattened wrapper put back). All return new objects
// and never change their inputs; nested values are shared (shallow copies).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ir/json_value.hpp"
#include "ir/model.hpp"

namespace sellbox::mcp2cli {

using Json = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::chrono::hours kConversationHistoryWindow{32 * 24};

// `now` of TimePoint{} means the current clock.
[[nodiscard]] Json ApplyRuntimeDefaults(const Json& args, TimePoint now, const ir::Tool& tool);
// The same, taking over `args` when it is an object.
[[nodiscard]] Json ApplyRuntimeDefaults(Json&& args, TimePoint now, const ir::Tool& tool);

struct ConversationMessageWindowResult {
  ir::JSONValue Arguments;  // absent when the arguments were
  bool Applied = false;
  bool Terminal = false;  // answer locally; the call must not be made
  std::int64_t RequestedTimestamp = 0;
  std::int64_t BoundaryTimestamp = 0;
  std::string Reason;      // "history_window_clamped" or "history_window_exhausted"
  std::string NextAction;  // "continue" or "stop_pagination"
};

// `args` may be null (absent arguments).
[[nodiscard]] ConversationMessageWindowResult ApplyConversationMessageWindow(const Json* args, TimePoint now,
                                                                             const ir::Tool& tool);
// The same, taking `args` over: arguments the window leaves alone are
// moved into the result, never copied.
[[nodiscard]] ConversationMessageWindowResult ApplyConversationMessageWindow(ir::JSONValue&& args, TimePoint now,
                                                                             const ir::Tool& tool);

// Integers, exact literals that parse as 64-bit integers, and doubles
// without a fraction inside the 64-bit range.
[[nodiscard]] std::optional<std::int64_t> ConversationMessageInt64(const Json& value);

struct DeprecatedToolDecision {
  bool Deprecated = false;
  std::string Reason;
  std::string Replacement;  // a full command line
};

[[nodiscard]] DeprecatedToolDecision DeprecatedToolPolicy(const ir::Product& product, const ir::Tool& tool);
// The one sentence that tells a reader of help or schema what a call of a
// deprecated tool answers and what to run instead; "" when not deprecated.
[[nodiscard]] std::string DeprecatedToolNotice(const DeprecatedToolDecision& decision);

// The arguments of one call in the two forms a call needs, made from one
// normalised object: `Sent` is what is posted (the program's own hidden
// defaults, the caller's values coerced by the schema at every depth, the
// flattened wrapper put back); `Named` is the same request as the service
// reads it, every default the schema lists filled in where the caller left
// it out, so that spelling a default out or leaving it to the service is one
// request, and without the secrets it carries (a chat token). A write is
// named by `Named`; only `Sent` ever leaves.
struct CallArguments {
  Json Sent;
  Json Named;
};
[[nodiscard]] CallArguments NormaliseCallArguments(const Json& args, const ir::Tool& tool);

// `Named` of arguments already in the form they are sent (`sent`, the
// wrapper in place): the request as the service reads it, for a road whose
// runner sends its own arguments. Every value is read by its declared type at
// every depth ("2" for an integer is 2; a number read as text takes its
// canonical form first, so 2 and 2.0 are one); numbers' own forms and text
// normalisation are the claim name's (writeclaim::NameRequest).
[[nodiscard]] Json ArgumentsAsRead(Json sent, const ir::Tool& tool);

// NormaliseCallArguments(args, tool).Sent.
[[nodiscard]] Json PrepareCallArguments(const Json& args, const ir::Tool& tool);

}  // namespace sellbox::mcp2cli
