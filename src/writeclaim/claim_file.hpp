// The claim file of one remote write: what a claim names, who holds it,
// and the claim's life from taken to settled (see write_claim.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
  // The service accepted the write and its answer could not be recorded
  // (or its claim could not be removed): the write was made, and the claim
  // stays only to keep it from a resend.
  bool Made = false;
  std::string Answer;  // a made write's answer as compact JSON, when small enough to keep; ""
  // The step the run gave when it was stopped with the write on its way
  // (MarkStopped): the rerun the claim refuses repeats it; "" when none.
  std::string Step;
};

enum class Standing {
  Free,        // no claim: the write may be sent
  InProgress,  // claimed by a process that still runs (or on another host)
  Orphaned,    // claimed by a process that is gone: outcome unknown
};

// What Examine found: one state, the record there exactly when a claim is
// (every standing but Free), so the two never disagree.
class Found {
 public:
  Found() = default;  // no claim: Free
  // A held claim, `owner` as judged of the record's owner: InProgress or
  // Orphaned (a claim is never Free; it is taken for InProgress).
  Found(Standing owner, Claim record)
      : state_(owner == Standing::Free ? Standing::InProgress : owner), record_(std::move(record)) {}

  [[nodiscard]] Standing State() const { return state_; }
  // The claim; null when Free.
  [[nodiscard]] const Claim* Record() const { return record_ ? &*record_ : nullptr; }

 private:
  Standing state_ = Standing::Free;
  std::optional<Claim> record_;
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
// How a claim is first committed: deciding (a run killed before it sends
// left no write), or as being sent already (a write whose deciding look is
// a single read).
enum class BeginAs { Deciding, Sending };
// Who sweeps the claim's folder of what runs killed inside a Begin left
// (RemoveAbandonedWriterFiles): Begin, or a caller that does it now and
// then with its old answers (SweepAnswers: a store of many claims, where a
// sweep on every write would cost more than the claim).
enum class Sweep { InBegin, ByCaller };

// The name of a claim's kept answer beside "<stem>.claim". Later runs read
// the answers each kind of claim has kept under its own name, so the name
// goes with the claim, and no caller spells it.
enum class AnswerName {
  Answer,      // "<stem>.answer": the request store's
  AnswerJson,  // "<stem>.answer.json"
  Record,      // "<stem>.json": the slot's record of its last answer
  AfterClaim,  // "<stem>.claim.answer.json": the claim's whole name, then ".answer.json"
};

class ClaimFile {
 public:
  explicit ClaimFile(std::string path, AnswerName answer = AnswerName::Answer);

  [[nodiscard]] const std::string& Path() const { return path_; }
  // Where the answer of the claim's write is kept (see kept_answer.hpp).
  [[nodiscard]] const std::string& AnswerPath() const { return answerPath_; }
  [[nodiscard]] AnswerName Answer() const { return answer_; }

  // The claim's standing. A file that is not a whole claim (empty, not
  // JSON, null, {}, members missing) is the damaged-claim error naming the
  // path: such a file is never taken for no claim. A claim of a gone owner
  // that never reached its send is no write: it is removed (Free).
  [[nodiscard]] std::expected<Found, errors::Error> Examine() const;

  // Commits a claim of `write` owned by this process, before the call. A
  // claim that appeared meanwhile fails with the in-progress error; nothing
  // is sent when this fails. Durable when it returns (one flush of its
  // folder after the create): the request may leave at once.
  [[nodiscard]] std::expected<void, errors::Error> Begin(const Write& write, BeginAs as = BeginAs::Deciding,
                                                         Sweep sweep = Sweep::InBegin) const;

  // Marks the claim (this process's) as being sent: until then it is in its
  // deciding phase, and a claim whose owner is gone while still deciding
  // sent nothing, so Examine removes it and reports Free.
  [[nodiscard]] std::expected<void, errors::Error> MarkSending() const;

  // Marks the claim (this process's) as a write the service accepted whose
  // answer could not be recorded, so that a rerun says the write was made,
  // with `answer` (compact JSON; kept when small) as the first run gave it.
  // It is rewritten whole where it can be, else in place (a full disk still
  // takes bytes inside the claim's own block); a missing claim is no error.
  [[nodiscard]] std::expected<void, errors::Error> MarkMade(std::string_view answer = {}) const;

  // Notes on the claim (this process's, still being sent) the step this run
  // answered with when it was stopped with the write on its way, so that a
  // rerun refused by the claim gives the same step. A claim settled or
  // marked made meanwhile is left as it is; a missing claim is no error.
  [[nodiscard]] std::expected<void, errors::Error> MarkStopped(std::string_view step) const;

  // Settles the claim once the outcome is known and recorded; a missing
  // claim is no error.
  [[nodiscard]] std::expected<void, errors::Error> Settle() const;

 private:
  std::string path_;
  AnswerName answer_;
  std::string answerPath_;
};


// Whether this process owns `claim` (the claim of a run still going).
[[nodiscard]] bool OwnedByThisProcess(const Claim& claim);

}  // namespace sellbox::writeclaim
