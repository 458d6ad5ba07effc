// The answer of a catalog write whose failure proves nothing about what the
// service did (a reset after sending, a time-out, a 5xx, an empty answer):
// its outcome is unknown, and nothing invites sending it again.
#pragma once

#include <expected>

#include <nlohmann/json_fwd.hpp>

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

// A catalog write whose outcome was found unknown leaves a claim naming it
// (the tool and the exact parameters) in the configuration directory, so
// that sending the very same write again is refused until someone checks:
// the outcome-unknown error (a claim of a run still going: the in-progress
// one). Without a configuration directory nothing is kept or checked.
[[nodiscard]] std::expected<void, errors::Error> RefuseUnsettledWrite(const ir::Product& product, const ir::Tool& tool,
                                                                      const nlohmann::ordered_json& params);
// Keeps the claim of a write `err` left unknown (an error that is not the
// outcome-unknown one keeps nothing). Best effort: a claim that cannot be
// written only loses the guard, never the answer.
void KeepUnsettledWrite(const errors::Error& err, const ir::Product& product, const ir::Tool& tool,
                        const nlohmann::ordered_json& params);

}  // namespace sellbox::executor
