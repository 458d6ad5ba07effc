// Turns the plain failures that reach the root (parser, --jq filter,
// authentication layer) into structured errors with a reason, hint and
// actions, and guarantees that every failure leaving a run is structured.
//
// Calling order after a parser failure, with `cmd` the command the parser
// reached (the root when none): dynamicBootstrapError (its result, when any,
// replaces the failure), normalizeExecutionErrorWithCommand,
// augmentUnknownCommandWithDynamicBootstrapContext, then
// ensureStructuredExecutionError.
#pragma once

#include <string>
#include <string_view>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app {

using cobracmd::Command;

// A structured error for a recognised plain failure text; the input itself
// (the same value) when it is empty, structured or not recognised.
[[nodiscard]] errors::Error normalizeExecutionError(const errors::Error& err);

// normalizeExecutionError, then command context: unknown-flag errors are
// rewritten in place, and jq errors get the command's --jq expression (and
// come back as the inner structured error). `cmd` may be null.
[[nodiscard]] errors::Error normalizeExecutionErrorWithCommand(Command* cmd, const errors::Error& err);

// The input when empty or structured; otherwise an internal
// `cli_unclassified_error` with the trimmed text, caused by the input.
[[nodiscard]] errors::Error ensureStructuredExecutionError(const errors::Error& err);

// The flag a refused value's text names, for its guidance: the long flag name
// of an invalid-argument text ("--name" or "-x, --name" form), without
// hyphens; empty when the text names none.
[[nodiscard]] std::string invalidFlagArgumentName(std::string_view text);

}  // namespace sellbox::app
