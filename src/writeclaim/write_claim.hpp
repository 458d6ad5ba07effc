// A remote write whose outcome can be lost (a kill, a time-out, a torn
// reply) goes through the door (door.hpp, Perform): a caller says what its
// write is and how to read the answer, and the door claims it, sends it
// once, reads the answer and settles or keeps the claim, so no road differs.
//
// A claim is a small record naming the write (its target and the digest of
// what is sent) and its owner (host, pid, process start). It is created
// whole before its name appears (an unnamed file written and flushed, then
// linked to its name, which fails where a claim stands), so a reader sees
// no claim or a whole one, and it is held open by this process until it is
// settled. Settling a write the service answered keeps its answer: the held
// claim takes the answer in and is renamed into the answer's place (see
// kept_answer.hpp), where for the window (a few seconds) it answers the
// identical runs launched with this one, on every road, instead of a second
// send; a write that sent nothing is settled by removing its claim. A claim
// still standing later therefore means an outcome nobody knows (or a made
// write marked so, MarkMade): the rerun reconciles it through a read-only
// look at the remote side where one exists, or stops with the
// outcome-unknown or made error, and never sends again on its own.
//
// Cost: one create, one link and one folder flush per remote write (the
// claim); settling is one rename or unlink, whose loss in a crash only
// leaves a claim the rerun reconciles.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "writeclaim/claim_errors.hpp"
#include "writeclaim/claim_file.hpp"
#include "writeclaim/in_flight.hpp"
#include "writeclaim/kept_answer.hpp"

namespace sellbox::writeclaim {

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
  // The claim's folder is swept by the caller now and then, not by every
  // claim taken (see Sweep).
  bool SweptByCaller = false;
  // The claim a run stopped with the write on its way names, when it is not
  // this one: the request's claim `send` takes, which its lost answer names
  // too. "" = this claim.
  std::string StopClaim = {};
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
[[nodiscard]] std::expected<Performed, errors::Error> PerformClaim(const ctx::Context& context, const ClaimFile& file,
                                                              const Guard& guard, const DecideFunc& decide,
                                                              const SendFunc& send);

}  // namespace sellbox::writeclaim
