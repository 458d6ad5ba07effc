// The errors of claimed writes and the rules that read a failed call's
// error: a damaged, unavailable or held claim, a write made whose answer was
// not recorded, and the unknown outcomes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors/error.hpp"
#include "writeclaim/claim_file.hpp"

namespace sellbox::writeclaim {

// The outcome-unknown error (exit 11): `what` says which write, `resend` how
// to send again deliberately once the remote state was checked. `reason`
// defaults to the generic one; a command whose contract names its own
// passes it.
struct UnknownOutcome {
  std::string What;
  std::string Resend;
  std::string Reason;  // "" = kReasonOutcomeUnknown
  std::string Subreason;
  // When set, Resend of a write first attempted at the given instant (the
  // claim's time): a check whose read covers a window around the attempt.
  // The first answer and every rerun refused by the claim give the same.
  std::function<std::string(std::chrono::system_clock::time_point attempt)> ResendAt = {};
  // When set, the whole step, for a command that words its own (the read
  // that can show the write, every claim that stands): its lost answer and
  // a run stopped with the write on its way then give the same.
  std::string Step = {};
  // What that step refers to (the members it names, as `outcomeUnknown`),
  // added to the error's details.
  std::shared_ptr<const nlohmann::ordered_json> StepDetails = {};
};
// `asked`, when given: the write this run was asked to make; a claim of the
// same request to another target (gateway, account) says whose it is, and
// one of another write to the same target (a slot's claim) says this is a
// different write and names the outstanding one. A claim marked made is
// MadeEarlierError.
[[nodiscard]] errors::Error OutcomeUnknownError(const ClaimFile& file, const Claim& claim,
                                                const UnknownOutcome& how, const Write* asked = nullptr);

// The error of a claim marked made (MarkMade): an earlier run's write the
// service accepted, whose answer could not be recorded; it leads to no
// resend.
[[nodiscard]] errors::Error MadeEarlierError(const ClaimFile& file, const Claim& claim, const Write* asked = nullptr);

// Whether a failed call's error proves that nothing was written: the
// service answered with its own refusal (a business or validation answer,
// authentication, an HTTP status below 500), or the gateway could not be
// reached at all. A lost answer (transport, time-out, cancellation, an
// unreadable reply, a 5xx, an unclassified failure, an outcome already
// found unknown) proves nothing. The one rule every remote write follows.
[[nodiscard]] bool RefusedOutright(const errors::Error& err);

// Whether `err` already says that a write's outcome is unknown (the
// generic reason or one a command's contract names).
[[nodiscard]] bool IsOutcomeUnknown(const errors::Error& err);

// The outcome-unknown error (exit 11, not retryable) of a write sent once
// without a claim, whose failure `cause` proves nothing: `how.What` names
// the write, `how.Resend` (or `how.ResendAt` of `attempt`, when the write
// was tried; unknown: now) the read that shows whether it happened. Its
// details carry the cause's reason and subreason.
[[nodiscard]] errors::Error UnsettledWriteError(
    const UnknownOutcome& how, const errors::Error& cause,
    std::optional<std::chrono::system_clock::time_point> attempt = std::nullopt);

// Whether `err` is the in-progress error (Begin's, when another run holds
// or has just settled the same claim).
[[nodiscard]] bool IsInProgress(const errors::Error& err);

// The error for a claim whose owner still runs (retryable, exit 30): its
// details name the holder (holderPid, holderHost, claimedAt) and the claim.
[[nodiscard]] errors::Error InProgressError(const ClaimFile& file, const Claim& claim);

// The error of a write `what` names that a run launched with this one made
// moments ago, its kept answer `answer` (the text kept; "" or null: none
// kept) answering this run instead of a second send: in-progress, not
// retryable (the same again within `window` would be answered so too, and
// later it would be a second write), the answer in details.answer. With
// `byThisRun` the answer was kept by an earlier step of this very run (the
// same write twice in one spec, a workflow asking again): it says so, with
// the subreason kAnsweredInThisRun.
inline constexpr std::string_view kAnsweredInThisRun = "answered_in_this_run";
[[nodiscard]] errors::Error MadeByRunLaunchedWithError(const ClaimFile& file, std::string_view what,
                                                       std::string_view answer, std::chrono::milliseconds window,
                                                       bool byThisRun = false);

// The outcome-unknown error (exit 11) of a write this run sent whose answer
// was lost (`cause`): its claim stays at `file`.
[[nodiscard]] errors::Error LostAnswerError(const ClaimFile& file, const UnknownOutcome& how, const errors::Error& cause);

// The error of a write the service accepted whose record (`cause`: the
// output file, the kept answer, a state file) failed: it says the write was
// made, carries the service's answer (`answer`, already masked by the
// caller where needed) and the claim that stays until the answer is
// recorded, and leads to no resend. The claim is marked made (MarkMade)
// on the way, so that a rerun says so too.
[[nodiscard]] errors::Error UnrecordedAnswerError(const ClaimFile& file, std::string_view what,
                                                  const nlohmann::ordered_json& answer, const errors::Error& cause);

// The claim folder error (kReasonUnavailable) for `path`, from `cause`.
[[nodiscard]] errors::Error UnavailableError(const std::string& path, const errors::Error& cause);

// The same local fault for the state a write command keeps before it sends
// (an item file, a task's parameters, a poll result, a build lock): `path`
// cannot be written, so nothing was sent. Never the service's refusal, never
// an unclassified failure: the caller fixes the folder and runs again.
[[nodiscard]] errors::Error StateUnwritableError(const std::string& path, const errors::Error& cause);

// The error a failed settle is reported with.
[[nodiscard]] errors::Error SettleFailed(const ClaimFile& file, const errors::Error& cause);

// Settles the claim of a write whose outcome is known and recorded (nothing
// was sent, the service refused it, or the state records it made). A claim
// that cannot be removed is not dropped in silence: a rerun would take it
// for an unknown outcome, so the run's end says so on its warnings (EndRun).
void SettleOrWarn(const ClaimFile& file);

// Settles the claim of a write the service accepted, whose answer
// (compact JSON, "" when none) is recorded. A claim that cannot be removed
// is marked made with that answer, so a rerun of the same write, from any
// folder, says it was made and sends nothing: the warning then (naming the
// claim; the run's end says it on standard error too, see EndRun), nullopt
// when it went. The write is noted as made by this run (EndRun), and the
// warning is noted for the run's end whether or not the caller says it
// sooner.
std::optional<errors::Error> SettleMade(const ClaimFile& file, std::string_view answer = {});

}  // namespace sellbox::writeclaim
