// The one structured error of a tool call that the transport failed to
// deliver: reason (and so exit code), subreason, hint and server
// diagnostics chosen from the transport error's shape.
#pragma once

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "executor/invocation.hpp"

namespace sellbox::executor {

// Category API, operation "tools/call", server key the product ID, `err` as
// the cause. `context` tells a caller's cancellation apart. Never fails.
[[nodiscard]] errors::Error WrapExecutionError(const ctx::Context& context, const errors::Error& err,
                                               const Invocation& invocation);

}  // namespace sellbox::executor
