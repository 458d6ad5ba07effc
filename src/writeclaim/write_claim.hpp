// A remote write whose outcome can be lost (a kill, a time-out, a torn
// reply) is claimed before it is sent: a small record naming the write (its
// target and the digest of what is sent) and its owner (host, pid, process
// start) is committed through the atomic writer, without replacing any
// claim already there. When the answer is in and its consequence recorded
// where the command keeps it (a receipt, a result file), the claim is
// settled by removing it. A claim still standing later therefore means an
// outcome nobody knows: the rerun reconciles it through a read-only look at
// the remote side where one exists, or stops with the outcome-unknown error,
// and never sends again on its own.
//
// Cost: one durable write per remote write (the claim); settling is an
// unlink whose loss in a crash only leaves a claim the rerun reconciles.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ctx/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::writeclaim {

// What a claim names: the remote object written (tool and identity, as the
// command spells it) and the SHA-256 of the bytes sent.
struct Write {
  std::string Target;
  std::string Digest;
};

// The write of `sent` to `target`.
[[nodiscard]] Write NameWrite(std::string target, std::string_view sent);

struct Claim {
  std::string Target;
  std::string Digest;
  std::string Host;
  std::int64_t PID = 0;
  std::string OwnerStarted;  // RFC 3339 start of the owning process; "" when unknown
  std::string ClaimedAt;     // RFC 3339, UTC
  // The service accepted the write and its answer could not be recorded:
  // the write was made, and the claim stays only to keep it from a resend.
  bool Made = false;
};

enum class Standing {
  Free,        // no claim: the write may be sent
  InProgress,  // claimed by a process that still runs (or on another host)
  Orphaned,    // claimed by a process that is gone: outcome unknown
};

struct Found {
  Standing State = Standing::Free;
  std::optional<Claim> Record;  // set unless Free
};

// Reasons of the errors below (registered with their exit codes).
inline constexpr std::string_view kReasonOutcomeUnknown = "remote_write_outcome_unknown";
inline constexpr std::string_view kReasonInProgress = "remote_write_in_progress";
inline constexpr std::string_view kReasonDamaged = "remote_write_claim_damaged";
// No claim can be kept where the write's claim belongs (a folder that cannot
// be made or written, a link to nowhere, a file in its place): the write is
// not sent unclaimed.
inline constexpr std::string_view kReasonUnavailable = "remote_write_claim_unavailable";
// The service accepted the write, and what records its answer (the output
// file, the kept answer, a state file) could not be written.
inline constexpr std::string_view kReasonUnrecorded = "remote_write_unrecorded";

// The claim at one path (the caller chooses it beside the state it guards).
class ClaimFile {
 public:
  explicit ClaimFile(std::string path) : path_(std::move(path)) {}

  [[nodiscard]] const std::string& Path() const { return path_; }

  // The claim's standing. A file that is not a whole claim (empty, not
  // JSON, null, {}, members missing) is the damaged-claim error naming the
  // path: such a file is never taken for no claim. A claim of a gone owner
  // that never reached its send is no write: it is removed (Free).
  [[nodiscard]] std::expected<Found, errors::Error> Examine() const;

  // Commits a claim of `write` owned by this process, before the call. A
  // claim that appeared meanwhile fails with the in-progress error; nothing
  // is sent when this fails. `sending`: the claim is committed as being
  // sent already (a write whose deciding look is a single read).
  // `flushBehind`: the folder flush that makes the claim durable runs while
  // the caller goes on, and the write window (ctx::BeginWrite, which every
  // runner that says so opens just before the request leaves) waits for it.
  [[nodiscard]] std::expected<void, errors::Error> Begin(const Write& write, bool sending = false,
                                                         bool flushBehind = false) const;

  // Marks the claim (this process's) as being sent: until then it is in its
  // deciding phase, and a claim whose owner is gone while still deciding
  // sent nothing, so Examine removes it and reports Free.
  [[nodiscard]] std::expected<void, errors::Error> MarkSending() const;

  // Marks the claim (this process's) as a write the service accepted whose
  // answer could not be recorded, so that a rerun says the write was made.
  // It is rewritten whole where it can be, else in place (a full disk still
  // takes bytes inside the claim's own block); a missing claim is no error.
  [[nodiscard]] std::expected<void, errors::Error> MarkMade() const;

  // Settles the claim once the outcome is known and recorded; a missing
  // claim is no error.
  [[nodiscard]] std::expected<void, errors::Error> Settle() const;

 private:
  std::string path_;
};

// Whether this process owns `claim` (the claim of a run still going).
[[nodiscard]] bool OwnedByThisProcess(const Claim& claim);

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
};
// `asked`, when given: the write this run was asked to make; a claim of the
// same request to another target (gateway, account) says whose it is.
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
// the write, `how.Resend` the read that shows whether it happened. Its
// details carry the cause's reason and subreason.
[[nodiscard]] errors::Error UnsettledWriteError(const UnknownOutcome& how, const errors::Error& cause);

// Whether `err` is the in-progress error (Begin's, when another run holds
// or has just settled the same claim).
[[nodiscard]] bool IsInProgress(const errors::Error& err);

// The error for a claim whose owner still runs (retryable, exit 30): its
// details name the holder (holderPid, holderHost, claimedAt) and the claim.
[[nodiscard]] errors::Error InProgressError(const ClaimFile& file, const Claim& claim);

// How a claimed write ended, as the run that sent it knows it.
enum class Ending {
  Answered,  // an answer came and its consequence is recorded: the claim goes
  NotSent,   // nothing left this process (refused before the call, interrupted before it started): the claim goes
  Unknown,   // it may have reached the remote side and no answer is kept: the claim stays
};

// What the state that decides the write (a receipt, a record) says, read
// after the claim is taken.
struct Decision {
  bool Needed = true;
  std::string DoneBy;  // when not needed: what the write that was made left (an id, a receipt)
};

// One claimed write.
struct Guard {
  Write Name;
  // The answer to a claim whose owner is gone while the state does not show
  // the write done.
  UnknownOutcome Unknown;
  // How long a live owner's claim is waited for before the in-progress
  // error: an identical run in flight usually has its answer within seconds.
  std::chrono::milliseconds Wait{20000};
  // How long a kept answer (RecentAnswer) answers the same write: runs
  // launched together start within a second or two of each other, a
  // deliberate rerun comes later.
  std::chrono::milliseconds Recent{5000};
  // The claim is committed as being sent from the start, saving the second
  // durable write of its mark: for a `decide` that is one quick look, where
  // a run killed while deciding is all but impossible (its claim would then
  // stand for a write never sent, the safe side).
  bool SendAtOnce = false;
  // The claim's folder flush overlaps the work before the send: only for a
  // send whose request leaves through ctx::BeginWrite, which waits for it.
  bool FlushBehind = false;
};

struct Performed {
  bool Sent = false;     // false: the write was found done (DoneBy says by what) and not sent again
  Ending How = Ending::NotSent;
  std::string DoneBy;
  bool Waited = false;   // another run held the claim for a while
  // The claim should have gone but could not be removed: a rerun will meet
  // it as an unknown outcome, so the caller reports it.
  std::optional<errors::Error> SettleFailure;
};

// `waited`: another run held the claim first (an identical run in flight).
using DecideFunc = std::function<std::expected<Decision, errors::Error>(bool waited)>;
using SendFunc = std::function<Ending()>;

// The whole claimed sequence: waits for a live owner's claim to go, takes
// the claim, asks `decide` (under the claim, so a write another run has
// just made is seen), marks the claim as sent and sends through `send` only
// when still needed (a run killed while deciding leaves nothing to
// reconcile), and settles by the ending. A claim whose owner is gone is reconciled through
// `decide`: settled when the state shows the write done, else the guard's
// unknown-outcome error. Errors: damaged claim, in-progress (the wait ran
// out, or the run was interrupted while waiting), unknown outcome, and
// `decide`'s own (the claim is removed first: nothing was sent).
[[nodiscard]] std::expected<Performed, errors::Error> Perform(const ctx::Context& context, const ClaimFile& file,
                                                              const Guard& guard, const DecideFunc& decide,
                                                              const SendFunc& send);

// The outcome-unknown error (exit 11) of a write this run sent whose answer
// was lost (`cause`): its claim stays at `file`.
[[nodiscard]] errors::Error LostAnswerError(const ClaimFile& file, const UnknownOutcome& how, const errors::Error& cause);

// The answer of a write, kept at `path` beside its claim once it came, so
// that the same write (target and bytes) asked again within `window` (a run
// launched with the one that sent it) is answered by it and not sent twice.
// nullopt when there is none, it is older, dated in the future, of another
// write, or unreadable. Only an answer that proves what was written is kept:
// a refusal made nothing, so the same write asked again is sent again.
// `keptSince`, when given: an answer kept before it is not recent either (a
// run that began after the write was answered is a deliberate rerun).
[[nodiscard]] std::optional<std::string> RecentAnswer(
    const std::string& path, const Write& write, std::chrono::milliseconds window,
    std::optional<std::chrono::system_clock::time_point> keptSince = std::nullopt);

// The latest instant this process can have begun (its start is known to a
// clock tick); nullopt when it cannot be read.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> ThisProcessStarted();

struct KeepAnswerOptions {
  // Flushed to disk. A kept answer that only spares runs launched together
  // a second send may skip the flush: lost in a crash, it lets the next run
  // send as a deliberate rerun would.
  bool durable = true;
};
[[nodiscard]] std::expected<void, errors::Error> KeepAnswer(const std::string& path, const Write& write,
                                                            std::string_view answer, KeepAnswerOptions keep = {});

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

// A write on its way: from just before its request leaves to its answer.
// A run stopped meanwhile (the interrupt's grace ran out) answers with the
// write's unknown outcome, naming its claim, instead of a plain "rerun".
// Thread-safe; Perform opens one around its send.
class Sending {
 public:
  Sending(std::string claimPath, UnknownOutcome how);
  Sending(const Sending&) = delete;
  Sending& operator=(const Sending&) = delete;
  ~Sending();

 private:
  std::uint64_t id_;
};

// The unknown-outcome error of the writes in flight now (the first of
// them), or nullopt when none is: for the end of a stopped run.
[[nodiscard]] std::optional<errors::Error> StoppedInFlightError();

// The error a failed settle is reported with.
[[nodiscard]] errors::Error SettleFailed(const ClaimFile& file, const errors::Error& cause);

}  // namespace sellbox::writeclaim
