// The answer of a catalog write whose failure proves nothing about what the
// service did (a reset after sending, a time-out, a 5xx, an empty answer):
// its outcome is unknown, and nothing invites sending it again.
#pragma once

#include <expected>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/error.hpp"
#include "ctx/fwd.hpp"
#include "executor/runner.hpp"
#include "ir/model.hpp"
#include "writeclaim/request_claim.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::executor {

// Whether every call of `tool` changes remote state (ir::IsMutatingCall
// without arguments).
[[nodiscard]] bool IsRemoteWrite(const ir::Tool& tool);
// Whether one call of it carrying `args` does (ir::IsMutatingCall).
[[nodiscard]] bool IsRemoteWrite(const ir::Tool& tool, const ir::JSONValue& args);

// The claim of one catalog write: the request that leaves (the tool, its
// target and its arguments as the runner sends them), kept in the
// configuration directory's write-claims folder under a digest of the tool
// and the arguments (the same request through another gateway or account
// meets it and is told whose it is), with the kept answer beside it that
// tells runs launched together with the one that sent it that the write was
// just made.
struct CatalogClaim {
  writeclaim::ClaimFile File;
  writeclaim::Write Name;
  writeclaim::UnknownOutcome Unknown;
  std::string Command;  // the command as the caller runs it, for the texts
  // What leaves: the tool's RPC name and the arguments' bytes as sent,
  // claimed as Name.
  writeclaim::Outgoing Request;
};

// The check step of a write first attempted at `attempt`: the read that can
// show it, and when it may be sent again (for a claimed write, how its
// claim is let go).
using CheckStep = std::function<std::string(std::chrono::system_clock::time_point attempt)>;

// For a write of `tool` sent without a claim, whose failure `err` does not
// prove it was refused, the outcome-unknown error (exit 11, not retryable)
// whose step is `check` for the write attempted at `attempt`; any other
// failure unchanged.
[[nodiscard]] errors::Error SettleWriteFailure(const errors::Error& err, const ir::Product& product,
                                               const ir::Tool& tool, CheckStep check,
                                               std::chrono::system_clock::time_point attempt);

// The name a write of `tool` whose request is `request` is claimed under in
// the store: the tool as the service reads it and the request as named. A
// workflow that claims its write itself names it so, and meets the tool
// command's claim of the identical request.
[[nodiscard]] writeclaim::Write RequestWriteOf(const ir::Product& product, const ir::Tool& tool,
                                               const Request& request);

// The claim of a call of `tool` whose request is `request`, nullopt when
// the tool is not a write, kept in the store of the configuration folder
// `context` carries. Without a folder to keep it in (no configuration
// directory) it is the claim-unavailable error: the write is not sent
// unclaimed. `check` tells the unknown outcome's step.
[[nodiscard]] std::expected<std::optional<CatalogClaim>, errors::Error> ClaimOfWrite(const ctx::Context& context,
                                                                                      const ir::Product& product,
                                                                                      const ir::Tool& tool,
                                                                                      const Request& request,
                                                                                      CheckStep check);

// The subreason of a write not sent again because a run stopped before it
// printed the answer had made it: error.details.answer is its answer.
inline constexpr std::string_view kAnsweredByStoppedRun = "answered_by_stopped_run";
// The subreason of a write not sent again because an earlier step of this
// same run made it moments ago: error.details.answer is its answer when it
// was small enough to keep.
inline constexpr std::string_view kAnsweredInThisRun = writeclaim::kAnsweredInThisRun;

// What the sender of a claimed catalog write saw of its call.
struct SentCall {
  // The call failed before an answer came: its failure as the command
  // tells it (LostWriteFailure).
  std::optional<errors::Error> Failure;
  // The service's answer (compact JSON, "null" when it gave none).
  std::string Answer = "null";
  // The answer came and its payload could not be read: the write is made,
  // its claim stays marked so.
  errors::Error Unrecorded;
};

// Sends a claimed catalog write through the door: `send` makes the call
// with the ticket and says what it saw; the door keeps the answer for runs
// launched with this one and settles the claim, or keeps it (marked made
// when the answer came and its record failed). The error, when there is
// one, is the command's: nothing was sent (a claim a gone run left is the
// outcome-unknown error, one a live run holds or the same write answered
// moments ago the in-progress error (exit 30), a folder that cannot hold
// the claim the claim-unavailable one), or the write was made and its
// record failed (the unrecorded error). Otherwise the call's own ending
// stands, as `send` told it.
[[nodiscard]] std::expected<void, errors::Error> PerformClaimedWrite(
    const ctx::Context& context, const CatalogClaim& claim,
    const std::function<SentCall(writeclaim::SentUnderClaim)>& send, std::ostream& warnings);

// A write the door answered whose use then failed (`err`: a post hook, the
// output): the unrecorded error with `answer`, the claim marked made again,
// so that a rerun says the write was made and nothing leads to a resend.
[[nodiscard]] errors::Error MadeWriteFailure(const CatalogClaim& claim, const nlohmann::ordered_json& answer,
                                             const errors::Error& err);
// `failure`, the caller's own account of a write the door answered whose
// use then failed, with the claim marked made again (keeping `answer`); a
// claim that cannot be marked is said in its hint (a rerun will call the
// outcome unknown).
[[nodiscard]] errors::Error MarkedMade(const CatalogClaim& claim, const nlohmann::ordered_json& answer,
                                       errors::Error failure);

// Runs `invocation` through `runner` claimed as a catalog tool command
// claims its write: by the request the runner builds for it (ClaimOfWrite),
// committed before the call, its answer kept for runs launched with this
// one, a lost answer the claim's
// unknown outcome (LostWriteFailure), an answer that cannot be kept the
// write made but unrecorded. A call that is no write runs unclaimed. For
// callers that run the call without printing it themselves (the steps of a
// batch file); `check` as for ClaimOfWrite.
[[nodiscard]] std::expected<Result, errors::Error> RunClaimedWrite(const ctx::Context& context, Runner& runner,
                                                                   Invocation invocation, CheckStep check,
                                                                   std::ostream& warnings);

// The unknown-outcome error (exit 11) of a claimed write whose failure
// `err` proves nothing: it names the claim that now stands. Any other
// failure unchanged.
[[nodiscard]] errors::Error LostWriteFailure(const errors::Error& err, const CatalogClaim& claim,
                                             const ir::Tool& tool);

}  // namespace sellbox::executor
