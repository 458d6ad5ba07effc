// Questions many callers ask about one catalog command: its command line,
// its alias paths, whether a call of it changes remote state, its default page size
// and whether its idempotency claim is trusted. None fails.
#pragma once

#include "ir/model.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::ir {

// Product Command (ID when empty), then ".Group" and ".CLIName" when set.
// Not trimmed.
[[nodiscard]] std::string ToolPath(const Product& product, const Tool& tool);

// "sellbox" followed by the dotted path's segments as words.
[[nodiscard]] std::string CommandStringFromPath(std::string_view path);
[[nodiscard]] std::string CommandString(const Product& product, const Tool& tool);
// Each product alias with the tool's group and CLI name appended.
[[nodiscard]] std::vector<std::string> CommandAliases(const Product& product, const Tool& tool);

// What the tool's name says: an explicit MutatingOverride decides;
// otherwise a tool is mutating when it is Sensitive, when the first word of
// its CLI or RPC name is a mutating verb, or when IsStateChangingName holds
// for either name. Whether a call writes is IsMutatingCall's to say; this
// is the name's part of it (the compiler marks tools by it).
[[nodiscard]] bool IsMutatingTool(const Tool& tool);

// The one rule of whether a call changes remote state: the --yes gate of a
// tool command, --allow-mutating of a spec step, the write's claim, the
// retry policy, telemetry and what `schema` prints all ask it. Yes when
// IsMutatingTool holds, when the tool is Sensitive (whatever the override
// says), when it is declared not idempotent, or when it is a dispatching
// tool whose argument names one of its writes (zel_logistics_util's apiName
// logistics_start). `args` may be null: then it says whether every call of
// the tool writes. A flattened wrapper is looked into.
[[nodiscard]] bool IsMutatingCall(const Tool& tool, const JSONValue& args);

// Whether some call of the tool writes: every call does (IsMutatingCall with
// no arguments), or it dispatches to a write. Such a command takes --yes.
[[nodiscard]] bool MayWrite(const Tool& tool);

// The operations a dispatching tool names in one argument, and which of
// them are writes; nullptr for a tool that dispatches nothing.
struct DispatchedOperations {
  std::string_view Tool;      // RPC name
  std::string_view Argument;  // the argument that names the operation
  std::vector<std::string_view> Writes;
};
[[nodiscard]] const DispatchedOperations* DispatchOf(const Tool& tool);

// Whether a raw tool name reads as a state change: any of its kebab tokens
// is a write verb, or one of the further state-changing verbs (save, edit,
// pause, resume, mutate, relate, consume, start, merge, optimize, generate,
// ...) without a read marker such as a read verb or "result". The compiler's
// protocol overlay uses it to mark tools sensitive.
[[nodiscard]] bool IsStateChangingName(std::string_view rawName);

// Lower-case words of a name: breaks at non-alphanumerics and before an
// upper-case letter that follows a lower-case letter or digit.
[[nodiscard]] std::vector<std::string> NameTokens(std::string_view name);

// The page size to use when the caller gives none; nullopt when none.
[[nodiscard]] std::optional<std::int64_t> DefaultLimit(const Tool& tool);

// Idempotent, but only when vouched for by a trusted source.
[[nodiscard]] std::optional<bool> CompatibilityIdempotency(const Tool& tool);

}  // namespace sellbox::ir
