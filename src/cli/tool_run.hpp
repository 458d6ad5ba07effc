// The run of a tool command: the positional-argument check and the
// operation that collects parameters, calls the tool and renders the result.
#pragma once

#include <string>
#include <string_view>

#include "cli/tree.hpp"
#include "ctx/context.hpp"

namespace sellbox::cli {

// Attaches the argument check and the run to a tool command built for the
// surfaced product and tool; the run shares the product, and the tool when
// it is one of product->Tools.
void attachToolCommandRun(cobracmd::Command* cmd, const RunnerPtr& runner, const SharedProduct& product,
                          const ir::Tool& tool);

// The context tool commands run under (cancellation and values of this
// invocation); the background context until the entry point sets one.
void SetCommandContext(ctx::Context context);
[[nodiscard]] ctx::Context CommandContext();

[[nodiscard]] cobracmd::Result noDynamicPositionalArgs(cobracmd::Command& cmd, const cobracmd::Args& args);
[[nodiscard]] bool looksLikeShellSplitStructuredArgument(std::string_view text);
[[nodiscard]] std::string normalizedInvocationCatalogSource(std::string_view text);

// Debug echo on the command's error stream, only under --debug; secrets
// are redacted as in the log and long texts cut at 50,000 bytes.
void writeDebugRawRequest(cobracmd::Command& cmd, std::string_view text);
void writeDebugRawResponse(cobracmd::Command& cmd, std::string_view text);
void writeDebugRawResponseForError(cobracmd::Command& cmd, const errors::Error& err);
[[nodiscard]] std::string compactDebugRaw(std::string_view text);
[[nodiscard]] std::string redactDebugRaw(std::string_view text);

}  // namespace sellbox::cli
