// The answer of a catalog write whose failure proves nothing about what the
// service did (a reset after sending, a time-out, a 5xx, an empty answer):
// its outcome is unknown, and nothing invites sending it again.
#pragma once

#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::executor {

// Whether a call of `tool` changes remote state: the tool is not known to
// be read-only (the one mutating verdict, or a tool not vouched idempotent).
[[nodiscard]] bool IsRemoteWrite(const ir::Tool& tool);

// For a write of `tool` whose failure `err` does not prove it was refused,
// the outcome-unknown error (exit 11, not retryable) whose next step names
// the read of `product` to check; any other failure unchanged.
[[nodiscard]] errors::Error SettleWriteFailure(const errors::Error& err, const ir::Product& product,
                                               const ir::Tool& tool);

}  // namespace sellbox::executor
