// The door every remote write goes through: one function takes the
// request's claim, looks at an orphan, waits for a live owner, answers a run
// launched with the write from its kept answer, asks the caller's `decide`,
// sends once, reads the answer by the caller's reader, keeps the answer and
// settles the claim or keeps it, and says what happened in one value. A
// caller gives what its write is and what to do with the answer; it never
// takes, looks at or settles the claim itself.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "writeclaim/request_claim.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::writeclaim {

// What a write's answer shows, read with the tool's contract by the layer
// that knows it (the executor's ReadWriteAnswer maps onto this).
enum class Verdict {
  Made,     // the answer shows the write made
  Refused,  // the service turned it down: nothing was written
  Limited,  // a rate limit turned it away before it ran
  Unknown,  // the answer shows nothing: the write may have been made
};

// The reader's account of one answer (or of the send's failure).
struct Reading {
  Verdict Is = Verdict::Unknown;
  // Made: the answer as kept for runs launched with this one (compact JSON
  // or the tool's text); Refused: the answer the caller reads its words from.
  std::string Answer;
  // Refused or Limited: the service's words ("" when it gave none).
  std::string Words;
  // Refused / Limited: the structured refusal or limit (may be empty when
  // the refusal is an answer the caller reads); Unknown: the cause.
  errors::Error Error;
  // Made, but the run's record of the answer could not be made: the write
  // is reported made and its claim marked so (the unrecorded error).
  errors::Error Unrecorded;
  // Unknown: how this answer's unknown outcome is said, when it differs
  // from the door's rule (an answer that names no task: the read to check).
  std::optional<UnknownOutcome> LostAs = std::nullopt;
};

// What happened to one write.
enum class Happened {
  Answered,   // sent, and the answer shows it made
  FoundDone,  // not sent: a kept answer or the state shows it made
  Unknown,    // it may have reached the service and nothing shows it: the claim stays
  NotSent,    // nothing left this process (another run holds it, a damaged claim, `decide` failed)
  Refused,    // the service refused it: nothing was written
  Limited,    // a rate limit turned it away before it ran
};

struct Outcome {
  Happened What = Happened::NotSent;
  // Answered: the answer; FoundDone: what shows it (the kept answer, or
  // what `decide` found); Refused: the refusing answer when there was one.
  std::string Answer;
  // FoundDone from a kept answer: one a stopped run held unprinted, or one
  // an earlier step of this very run kept.
  bool FromStoppedRun = false;
  bool ByThisRun = false;
  bool FromKept = false;
  // Unknown / NotSent: why, as the error the run ends with; Refused /
  // Limited: the refusal or the limit (with its delay), when it is an error.
  errors::Error Why;
  // Refused / Limited: the service's words.
  std::string Words;
  // Limited: the delay the service named, in milliseconds.
  std::optional<long long> DelayMS;
  bool Waited = false;  // another run held the claim for a while
  // The claim could not be settled (Answered: marked made instead): said
  // here and noted for the run's end, never dropped.
  std::optional<errors::Error> SettleFailure;
};

using DoorSend = std::function<std::expected<std::string, errors::Error>(SentUnderClaim)>;
using DoorRead = std::function<Reading(const std::expected<std::string, errors::Error>&)>;

// A folder's slot: a claim beside the state a workflow keeps (a task's
// folder, a product's), taken around the request's own claim. While a write
// from the slot has an unknown outcome, a different write to it is refused
// as well, and the answer names the claim that stands.
struct Slot {
  ClaimFile File;
  // The slot's name of the write; empty: the request's. A slot named by the
  // request finds its orphan's request claim in the store (the one a rerun
  // checks and deletes); one named otherwise is its own orphan's claim, and
  // its answer names the request's claim too (requestClaimPath) while that
  // stands. A refusal settles both, so the slot takes the next write (a
  // trimmed retry) as a write of its own.
  Write Name = {};
  // How long the answer kept beside the slot answers the same write.
  std::chrono::milliseconds Recent{5000};
  // What of a made answer the slot keeps ("": nothing; unset: the answer),
  // and whether a kept one answers this run (unset: any).
  std::function<std::string(const Reading&)> KeepOf = {};
  std::function<bool(const std::string& kept)> Answers = {};
  // The request as it stands once the slot is taken (what is sent may
  // depend on state another run changes under the slot); unset: the door's.
  std::function<std::expected<Outgoing, errors::Error>()> SendsNow = {};
  // The slot's folder holds other files too: its old answers, named so, are
  // swept after a made write ("": never).
  std::string SweepPrefix = {};
  // The operator asked for this very write again (a forced rerun): an
  // orphan of the slot, and the request claim it names, are let go and the
  // write is sent. A live owner is still waited for.
  bool Discards = false;
  // Reconcile is asked of the slot's orphan only when it names this very
  // write (the caller's state shows a write's effect, not which write made
  // it): an orphan of a different write stays its unknown outcome.
  bool ReconcilesItsOwnOnly = false;
  // The name its kept answers go by, when not the slot's (a package's
  // content beside a slot named by the request); empty: the slot's.
  Write AnswersAs = {};
  // A lost or unrecorded answer names the request's claim (the one a rerun
  // checks and deletes; the slot then goes by itself), not the slot's.
  bool LostNamesRequest = false;
  // A slot named otherwise whose request is known only once it is taken
  // (SendsNow) notes beside it the request it sends ("<slot>.request"), so
  // its orphan names that request's claim; the note goes with the slot.
  bool NotesRequest = false;
  // The words of its unknown outcome once the request's claim is known;
  // unset: the door's.
  std::function<UnknownOutcome(const std::string& requestClaimPath)> UnknownUnder = {};
  // The slot's record is made before the request's claim goes, so a record
  // that fails leaves that claim marked made too (LostNamesRequest does so).
  bool RecordsFirst = false;
  // Its kept answer answers only a run launched with the one that kept it
  // (or that run itself), as the request's does, never a deliberate rerun.
  bool OnlyLaunchedWith = false;
};

// The slot at `path`, naming the write by `target` and the digest of `sent`
// ("" target: by the request), its answer kept under `answer`'s name.
[[nodiscard]] Slot SlotAt(std::string path, std::string target = {}, std::string_view sent = {},
                          AnswerName answer = AnswerName::Answer);

struct Door {
  // The request's claim, in the store (RequestClaimOf), and what leaves.
  ClaimFile Request;
  Outgoing Sends;
  // Its texts (the unknown outcome's step), its wait and its claim's mark;
  // Name is the request's.
  Guard Rules;
  // Which kept answers answer this run instead of a send.
  AnsweringOptions Kept;
  // How the answer of a made write is kept beside the claim.
  KeepAnswerOptions Keep{.durable = false};
  // Under the claim, after the kept answers: whether the state the caller
  // keeps already shows the write (nothing given: it is needed).
  DecideFunc Decide;
  DoorSend Send;
  DoorRead Read;
  // The store is swept of old answers now and then by this door (about one
  // write in sixteen), instead of on every claim.
  bool SweepNowAndThen = false;
  // The caller says a settle failure on its own warnings as the run goes;
  // otherwise the door notes it for the run's end (EndRun).
  bool SaysSettleFailure = false;
  // The folder's slot the request is sent from, when the write has one.
  std::optional<Slot> InSlot = std::nullopt;
  // The write as a made-but-unrecorded error names it ("the logistics
  // start"); "": Rules.Unknown.What.
  std::string Made = {};
  // The write as this run's lost answer names it; "": Rules.Unknown.What.
  std::string Lost = {};
  // The request's claim an earlier run left (its owner gone): whether the
  // state read now shows that write done (not needed: the claim goes and
  // the write is found done by what `Reconcile` gives; needed: its unknown
  // outcome). Unset: the claim is the unknown outcome. With a slot, only
  // its orphan is asked (a request claim alone may be another folder's):
  // done, the orphan and the request claim it names go.
  DecideFunc Reconcile = {};
  // A made write's claim is marked made with its answer before it goes, so
  // one that cannot go tells a copy of the write what made it (the id a
  // rerun reports), not only that it was made.
  bool MarkMadeFirst = false;
};

// The namer of the roads: the request's name as the catalog command sending
// it names it (schema defaults and coercions), given by the layer that knows
// the catalog.
using Namer = std::function<Write(const ctx::Context&, std::string_view tool, const nlohmann::ordered_json& args)>;

// The door of `sends`, its claim found in the store by its name; the
// claim-unavailable error when the store cannot be had (nothing is sent).
[[nodiscard]] std::expected<Door, errors::Error> DoorOf(const ctx::Context& context, Outgoing sends);
// The door of `args` to `tool` as sent, named by `namer` (unset: NameRequest).
[[nodiscard]] std::expected<Door, errors::Error> DoorOf(const ctx::Context& context, std::string_view tool,
                                                       const nlohmann::ordered_json& args, const Namer& namer = {});

// The made error of `write` when a run that has ended left its request's
// claim marked made (sent, its record not kept): what a caller whose own
// record reads that write as unknown says instead. nullopt otherwise.
[[nodiscard]] std::optional<errors::Error> MadeEarlierOf(const ctx::Context& context, const Write& write);

// The door. Every ending is in the one value; an Unknown keeps its claim
// (marked made when the reading says its record failed), every other
// ending settles it, or leaves it to the run that holds it. With a slot, the
// slot is taken first: its orphan is looked at (its request's claim standing
// is the unknown outcome naming that claim; gone, the slot is stale and
// goes), its kept answer answers, then the request's door runs inside it and
// both claims are settled, or kept, by the one outcome.
[[nodiscard]] Outcome Perform(const ctx::Context& context, const Door& door);

}  // namespace sellbox::writeclaim
