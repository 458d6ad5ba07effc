// The errors of claimed writes: a damaged, unavailable or held claim, a
// write made whose answer was not recorded, and the unknown outcomes, which
// all share one shape (unknownOutcome) whatever found them.
#include "writeclaim/claim_errors.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/display.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "writeclaim/claim_internal.hpp"

namespace sellbox::writeclaim {

namespace {

// The digest is cut to its first 12 characters to keep the message readable; substr from position
// 0 returns a shorter or empty digest whole instead of throwing. Where the full value matters,
// claimDetails carries it.
std::string claimDescription(const Claim& c) {
  return fmt::format("{} (digest {}, claimed {} by pid {} on {})", c.Target, c.Digest.substr(0, 12), c.ClaimedAt,
                     c.PID, c.Host);
}

// How to check a write first attempted at `attempt` (unknown: now), and how
// to send it again once checked.
std::string resendOf(const UnknownOutcome& how, std::optional<std::chrono::system_clock::time_point> attempt) {
  // Without ResendAt the text is fixed, and the attempt time plays no part in it.
  if (!how.ResendAt) return how.Resend;
  // An unknown attempt falls back to the moment the error is built, so a time-bound check then
  // covers the present instead of the first send.
  return how.ResendAt(attempt.value_or(std::chrono::system_clock::now()));
}

// An unreadable claim time is no error of its own here: it becomes nullopt, which resendOf turns
// into the current time, so a bad timestamp never hides the unknown outcome being reported.
std::optional<std::chrono::system_clock::time_point> claimedAt(const Claim& claim) {
  auto at = strutil::ParseRFC3339Time(claim.ClaimedAt);
  if (!at) return std::nullopt;
  return *at;
}

// Whether the write this run was asked to make is another one than the
// claim's, through the same slot (same target, other bytes).
bool differentWrite(const Claim& claim, const Write* asked) {
  // An asked write without a digest counts as the same write, since nothing proves otherwise. With
  // a claim of target T and digest d1, asking T with d2 gives true, while asking U with d2 gives
  // false and is left to otherTarget. The two helpers therefore never both apply to one pair.
  return asked != nullptr && asked->Target == claim.Target && !asked->Digest.empty() && asked->Digest != claim.Digest;
}

// The step of an unknown outcome: check first, then how the claim is let
// go. The run whose answer was lost and every rerun its claim refuses say
// the same; a different write the claim's slot refuses is told so.
std::string unknownStep(const ClaimFile& file, const UnknownOutcome& how,
                        std::optional<std::chrono::system_clock::time_point> attempt, const Claim* other = nullptr) {
  // Worked out ahead of the branches because both the different-write text and the general step
  // embed it.
  const std::string resend = resendOf(how, attempt);
  // Tested before how.Step, so a command's own wording cannot replace the notice that the refused
  // write is not the outstanding one.
  if (other != nullptr) {
    return fmt::format(
        "This is a different write from the outstanding one, {}, whose outcome is unknown: it is not sent while that "
        "claim stands. Check whether the outstanding write took effect first. {} Once the check is made, delete the "
        "claim {} and run this write again.",
        claimDescription(*other), resend, file.Path());
  }
  // A command's own step is returned whole: neither the resend text nor the claim's path is added,
  // so that wording has to name by itself whatever the user must check or delete.
  if (!how.Step.empty()) return how.Step;
  std::string step = fmt::format(
      "Do not send it again: it may have reached the service, so check whether it took effect first. {}", resend);
  // The claim's path is searched for in the resend text so that the user is told once, not twice,
  // what to delete. A resend text that already names the path gets no further sentence about the
  // claim.
  if (!strutil::Contains(resend, file.Path())) {
    step += fmt::format(" The claim {} keeps this very write from being sent again: delete it only once the check "
                        "shows the write did not take effect.",
                        file.Path());
  }
  return step;
}

// Whose a claim of the same request to another target is, said where this
// run's write goes elsewhere; "" when it goes to the claim's own target.
std::string otherTarget(const Claim& claim, const Write* asked) {
  // The text returned below begins with a space because callers append it straight after a
  // finished message or hint; the empty result lets them append it without a test.
  if (asked == nullptr || asked->Target == claim.Target) return {};
  return fmt::format(
      " The claim is of {}, and this run's write goes to {}: the same request, refused here too, since both may "
      "reach the same store.",
      claim.Target, asked->Target);
}

// Shared by the unknown-outcome and made-earlier errors, so both describe a claim with the same
// keys. The digest is given in full, unlike in claimDescription.
nlohmann::ordered_json claimDetails(const ClaimFile& file, const Claim& claim, const Write* asked) {
  nlohmann::ordered_json details{{"claimPath", file.Path()},
                                 {"target", claim.Target},
                                 {"digest", claim.Digest},
                                 {"claimedAt", claim.ClaimedAt}};
  // Present only when the two targets differ: a reader of the details can take a missing
  // requestTarget to mean that the targets match or that no asked write was given.
  if (asked != nullptr && asked->Target != claim.Target) details["requestTarget"] = asked->Target;
  return details;
}

// Where the answer of a made write is found: in this error, or in the error
// of the run that made it.
enum class AnswerIn { ThisError, MakingRun };

// The step of a write the service accepted whose answer could not be
// recorded, for the run that had the answer and every rerun after it.
std::string madeStep(const ClaimFile& file, AnswerIn answer) {
  // Only the place of the answer varies between the two cases, so the first run and its reruns
  // give the same instruction. ThisError may be passed only when the caller has put an answer into
  // its details.
  return fmt::format("Do not send it again: the write was made, and its answer is in {}. Keep that answer, then fix "
                     "what could not be written for the next command; the claim {} keeps this very write from being "
                     "sent again until you delete it.",
                     answer == AnswerIn::ThisError ? "error.details.answer"
                                                   : "error.details.answer of the run that made it",
                     file.Path());
}

// What a lost answer's cause said, in its own words: the service's text,
// else the cause's message (shown beside the outcome-unknown label).
std::string causeWords(const errors::Error& cause) {
  // Texts are tried from the most specific to the most general: the upstream message, the
  // structured message, then the whole error text. Blank ones are skipped, so an empty upstream
  // message does not leave the cause unexplained.
  if (const errors::Structured* s = cause.Find(); s != nullptr) {
    if (!strutil::Blank(s->UpstreamMessage)) return s->UpstreamMessage;
    if (!strutil::Blank(s->Message)) return s->Message;
  }
  return cause.Text();
}

// The reason and subreason of what a write's outcome was lost to.
void addCauseReasons(nlohmann::ordered_json& details, const errors::Error& cause) {
  if (const errors::Structured* s = cause.Find(); s != nullptr) {
    // Absent values leave their key out altogether; a consumer never sees an empty cause_reason or
    // cause_subreason.
    if (!s->Reason.empty()) details["cause_reason"] = s->Reason;
    if (std::string subreason = errors::WrittenSubreason(*s); !subreason.empty()) details["cause_subreason"] = subreason;
  }
}

// What every unknown-outcome error shares, whatever found it: the reason
// (the command's own or the generic one) and subreason, never retryable,
// and from the cause it was lost to, the service's diagnostics without its
// advice to resend (which does not hold for a write nobody can account for).
struct UnknownParts {
  // Stays empty for a write sent without a claim (UnsettledWriteError); unknownOutcome then
  // attaches no snapshot.
  std::string Snapshot;  // the claim that stands; "" when there is none
  std::string Hint;
  nlohmann::ordered_json Details;
  // Borrowed, not owned: it points at the error the caller was handed and has to outlive the
  // unknownOutcome call. Null when a claim found standing, rather than a failed call, revealed the
  // unknown outcome.
  const errors::Error* Cause = nullptr;
};

// Takes parts by value because the snapshot and hint are moved out of it. Callers build the
// message, hint and details; the reason, the retry mark and the treatment of the cause are settled
// here, so a change to one of these reaches each unknown outcome at once.
errors::Error unknownOutcome(const UnknownOutcome& how, std::string message, UnknownParts parts) {
  errors::Options options = {errors::WithReason(how.Reason.empty() ? std::string(kReasonOutcomeUnknown) : how.Reason),
                             errors::WithRetryable(false)};
  if (!parts.Snapshot.empty()) options.push_back(errors::WithSnapshot(std::move(parts.Snapshot)));
  options.push_back(errors::WithHint(std::move(parts.Hint)));
  options.push_back(errors::WithDetails(parts.Details));
  if (parts.Cause != nullptr) options.push_back(errors::WithCause(*parts.Cause));
  if (!how.Subreason.empty()) options.push_back(errors::WithSubreason(how.Subreason));
  // Diagnostics are carried over only from a structured cause that has some; a plain transport
  // failure passes on nothing but itself as the cause.
  if (parts.Cause != nullptr) {
    if (const errors::Structured* s = parts.Cause->Find(); s != nullptr && !s->ServerDiag.IsEmpty()) {
      // A copy, so that clearing the retry advice leaves the cause's own diagnostics as they were.
      // Without the reset, the error could say it is not retryable while its diagnostics say the
      // service allows a retry.
      errors::ServerDiagnostics diag = s->ServerDiag;
      diag.ServerRetryable.reset();
      options.push_back(errors::WithServerDiag(diag));
    }
  }
  // The API category sets unknown outcomes apart from the other errors built in this file, which
  // go through NewValidation.
  return errors::newError(errors::Category::API, message, options);
}

}  // namespace

namespace internal {

// Takes just a path and a description, since the content of a damaged claim cannot be relied on to
// name the write. The hint puts the remote check before the deletion because the claim is the only
// thing holding the write back.
errors::Error DamagedClaimError(const std::string& path, std::string_view what) {
  return errors::NewValidation(
      fmt::format("remote write claim {} is damaged: {}", strutil::Quote(path), what),
      {errors::WithReason(std::string(kReasonDamaged)), errors::WithRetryable(false), errors::WithSnapshot(path),
       errors::WithHint(fmt::format("The write it guarded may have reached the remote side. First check the remote "
                                    "state for that write; only once it shows the write was not made, delete {} to "
                                    "allow one deliberate new attempt.",
                                    path))});
}

}  // namespace internal

// Cases are decided in order: a claim marked made, then another write through the same slot, then
// everything else. For a claim of T with digest d1, asking T with d2 takes the second case; asking
// T with d1, asking U, or passing no asked write takes the last, where only U adds the text about
// the other target.
errors::Error OutcomeUnknownError(const ClaimFile& file, const Claim& claim, const UnknownOutcome& how,
                                  const Write* asked) {
  // A claim marked made is no unknown outcome: the rerun says what the
  // first run said.
  if (claim.Made) return MadeEarlierError(file, claim, asked);
  const std::string other = otherTarget(claim, asked);
  if (differentWrite(claim, asked)) {
    // Both digests end up in the details: the claim's as digest, this run's as requestDigest. The
    // targets are equal in this branch, so claimDetails adds no requestTarget and the text in
    // other would be empty.
    nlohmann::ordered_json details = claimDetails(file, claim, asked);
    details["differentWrite"] = true;
    details["requestDigest"] = asked->Digest;
    // Dereferencing asked is sound here because differentWrite is true only for a non-null
    // pointer.
    return unknownOutcome(how,
                          fmt::format("{} is refused: it is a different write through the same slot as {}, whose "
                                      "outcome is unknown (an earlier run claimed it and ended before its answer was "
                                      "recorded; {} stands)",
                                      asked->Target, claimDescription(claim), strutil::Quote(file.Path())),
                          {.Snapshot = file.Path(),
                           .Hint = unknownStep(file, how, claimedAt(claim), &claim),
                           .Details = std::move(details)});
  }
  // The attempt time comes from the claim, not from the clock, so each rerun refused by a claim
  // with a readable time gets the same check window.
  return unknownOutcome(how,
                        fmt::format("the outcome of {} is unknown: an earlier run claimed {} and ended before its "
                                    "answer was recorded ({} stands){}",
                                    how.What, claimDescription(claim), strutil::Quote(file.Path()), other),
                        {.Snapshot = file.Path(),
                         .Hint = unknownStep(file, how, claimedAt(claim)) + other,
                         .Details = claimDetails(file, claim, asked)});
}

// Has the claim's file but no parsed Claim, so the attempt time is obtained through ClaimedAtOf.
// That ties the hint to the claim's time, as in the reruns that OutcomeUnknownError answers.
errors::Error LostAnswerError(const ClaimFile& file, const UnknownOutcome& how, const errors::Error& cause) {
  nlohmann::ordered_json details{{"claimPath", file.Path()}, {"cause", causeWords(cause)}};
  addCauseReasons(details, cause);
  // Merged last, so a command's member replaces a standard one of the same name, such as cause. A
  // null pointer or a value that is not an object adds nothing.
  if (how.StepDetails && how.StepDetails->is_object()) {
    for (const auto& [key, value] : how.StepDetails->items()) details[key] = value;
  }
  return unknownOutcome(how,
                        fmt::format("the outcome of {} is unknown: it was sent and no answer came back ({}); {} stands",
                                    how.What, cause.Text(), strutil::Quote(file.Path())),
                        {.Snapshot = file.Path(),
                         .Hint = unknownStep(file, how, internal::ClaimedAtOf(file)),
                         .Details = std::move(details),
                         .Cause = &cause});
}

// No claim stands for this write, so there is no path to name, no snapshot to attach and nothing
// to delete. The hint is therefore put together here and not by unknownStep, which needs a claim
// file.
errors::Error UnsettledWriteError(const UnknownOutcome& how, const errors::Error& cause,
                                  std::optional<std::chrono::system_clock::time_point> attempt) {
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  addCauseReasons(details, cause);
  details["cause"] = errors::PublicMessage(cause);
  return unknownOutcome(how,
                        fmt::format("the outcome of {} is unknown: it was sent once and no answer proves what "
                                    "happened ({})",
                                    how.What, cause.Text()),
                        {.Snapshot = {},
                         .Hint = fmt::format("Do not send it again: it may have reached the service. {}",
                                             resendOf(how, attempt)),
                         .Details = std::move(details),
                         .Cause = &cause});
}

// Serves OutcomeUnknownError for claims marked made. Asking for the same request at another target
// is refused too, with that target named in both message and hint.
errors::Error MadeEarlierError(const ClaimFile& file, const Claim& claim, const Write* asked) {
  const std::string other = otherTarget(claim, asked);
  nlohmann::ordered_json details = claimDetails(file, claim, asked);
  // The answer the first run gave, kept in the claim: this rerun gives it too.
  std::optional<nlohmann::ordered_json> answer;
  // An answer that is empty or does not decode leaves the optional unset, and the refusal stands
  // all the same. A kept {"id":7} goes into details.answer and the hint points to this error; with
  // nothing usable, the hint points to the run that made the write.
  if (!claim.Answer.empty()) {
    if (auto decoded = jsonstrict::Decode(claim.Answer); decoded) answer = std::move(*decoded);
  }
  if (answer) details["answer"] = *answer;
  return errors::NewValidation(
      fmt::format("the write {} was made by an earlier run: the service accepted it, and its answer could not be "
                  "recorded ({} stands){}",
                  claim.Target, strutil::Quote(file.Path()), other),
      {errors::WithReason(std::string(kReasonUnrecorded)), errors::WithRetryable(false),
       errors::WithSnapshot(file.Path()), errors::WithDetails(std::move(details)),
       errors::WithHint(madeStep(file, answer ? AnswerIn::ThisError : AnswerIn::MakingRun) + other)});
}

// Explicitly marked retryable, unlike the refusals around it: the holder may finish and settle its
// claim, after which the command can go ahead. The host is given beside the pid because a process
// number means nothing on another machine.
errors::Error InProgressError(const ClaimFile& file, const Claim& claim) {
  return errors::NewValidation(
      fmt::format("another run is sending {}", claimDescription(claim)),
      {errors::WithReason(std::string(kReasonInProgress)), errors::WithRetryable(true), errors::WithSnapshot(file.Path()),
       errors::WithDetails(nlohmann::ordered_json{{"claimPath", file.Path()},
                                                  {"target", claim.Target},
                                                  {"holderPid", claim.PID},
                                                  {"holderHost", claim.Host},
                                                  {"claimedAt", claim.ClaimedAt}}),
       errors::WithHint(fmt::format("Wait for process {} to finish, then run the command again; only when that run is "
                                    "known to have ended elsewhere, check the remote state and delete {}.",
                                    claim.PID, file.Path()))});
}

// Marks the claim on the way but does not settle it: the claim has to stay to keep a rerun from
// sending again. The encoded answer stored in it is what MadeEarlierError later decodes and shows.
errors::Error UnrecordedAnswerError(const ClaimFile& file, std::string_view what, const nlohmann::ordered_json& answer,
                                    const errors::Error& cause) {
  // Unmarked (the claim cannot be written at all), a rerun still refuses
  // the write, as an unknown outcome.
  (void)file.MarkMade(jsonstrict::Encode(answer));
  return errors::NewValidation(
      fmt::format("{} was made: the service accepted it, and its answer could not be recorded ({})", what,
                  cause.Text()),
      {errors::WithReason(std::string(kReasonUnrecorded)), errors::WithRetryable(false),
       errors::WithSnapshot(file.Path()),
       errors::WithDetails(nlohmann::ordered_json{{"answer", answer},
                                                  {"claimPath", file.Path()},
                                                  {"cause", causeWords(cause)}}),
       errors::WithHint(madeStep(file, AnswerIn::ThisError)),
       errors::WithCause(cause)});
}

// The made list must not be empty, since its last element is read unconditionally. The last write
// fills the top-level answer, claim path and snapshot. For targets A and B these are B's, while
// madeWrites lists A then B and the message says "each of its 2 writes (A, B) was made".
errors::Error internal::UnprintedWritesError(const std::vector<MadeWrite>& made, const errors::Error& cause) {
  const auto answerOf = [](const MadeWrite& w) {
    // A default-constructed value is JSON null, so a write without an answer still has its answer
    // key.
    if (w.Answer.empty()) return nlohmann::ordered_json();
    auto decoded = jsonstrict::Decode(w.Answer);
    // Text that does not decode is kept as a plain JSON string: the answer reaches the user even
    // when it is not valid JSON.
    return decoded ? std::move(*decoded) : nlohmann::ordered_json(w.Answer);
  };
  const MadeWrite& last = made.back();
  // Built from the path alone, because madeStep takes a claim file and reads its path.
  const ClaimFile file(last.ClaimPath);
  nlohmann::ordered_json details{{"answer", answerOf(last)}, {"claimPath", last.ClaimPath}, {"cause", causeWords(cause)}};
  std::string what = fmt::format("the write {}", last.Name.Target);
  // A single write needs no list: the top-level answer and claimPath already say everything about
  // it.
  if (made.size() > 1) {
    std::vector<std::string> targets;
    nlohmann::ordered_json writes = nlohmann::ordered_json::array();
    for (const MadeWrite& w : made) {
      targets.push_back(w.Name.Target);
      writes.push_back({{"target", w.Name.Target}, {"claimPath", w.ClaimPath}, {"answer", answerOf(w)}});
    }
    details["madeWrites"] = std::move(writes);
    what = fmt::format("each of its {} writes ({})", made.size(), strutil::Join(targets, ", "));
  }
  return errors::NewValidation(
      fmt::format("{} was made: the service accepted {}, and the run's answer could not be written ({})", what,
                  made.size() > 1 ? "them" : "it", cause.Text()),
      {errors::WithReason(std::string(kReasonUnrecorded)), errors::WithRetryable(false),
       errors::WithSnapshot(last.ClaimPath), errors::WithDetails(std::move(details)),
       errors::WithHint(madeStep(file, AnswerIn::ThisError) +
                        (made.size() > 1 ? " Each write's answer and claim are in error.details.madeWrites." : "")),
       errors::WithCause(cause)});
}

// The message names the claim itself, but the hint names its folder, which is what the user has to
// repair. The claim comes before the send, so failing to keep one means that nothing went out.
errors::Error UnavailableError(const std::string& path, const errors::Error& cause) {
  const std::string dir = pathutils::SlashDir(path);
  return errors::NewValidation(
      fmt::format("no claim can be kept for this write at {}, so it was not sent: {}", strutil::Quote(path),
                  cause.Text()),
      {errors::WithReason(std::string(kReasonUnavailable)), errors::WithRetryable(false),
       errors::WithSnapshot(path), errors::WithDetails(nlohmann::ordered_json{{"claimPath", path}}),
       errors::WithHint(fmt::format("Nothing was sent. Make {} a folder this user can write (not a file, a link to "
                                    "nowhere or a read-only or full folder), then run the command again.",
                                    dir)),
       errors::WithCause(cause)});
}

// Shares its reason with UnavailableError; the subreason is what lets a caller tell an unwritable
// state file from an unwritable claim. The cause's words are also in the details here.
errors::Error StateUnwritableError(const std::string& path, const errors::Error& cause) {
  const std::string dir = pathutils::SlashDir(path);
  return errors::NewValidation(
      fmt::format("cannot write {}: {}", strutil::Quote(path), cause.Text()),
      {errors::WithReason(std::string(kReasonUnavailable)), errors::WithSubreason("local_state_unwritable"),
       errors::WithRetryable(false), errors::WithSnapshot(path),
       errors::WithDetails(nlohmann::ordered_json{{"path", path}, {"cause", causeWords(cause)}}),
       errors::WithHint(fmt::format("A local fault: nothing was sent. Make {} a folder this user can write (not a file, "
                                    "a link to nowhere or a read-only or full folder), then run the command again.",
                                    dir)),
       errors::WithCause(cause)});
}

// The wording holds only for a claim that is not marked made: a marked one is reported to a rerun
// as made, not as unknown. SettleAnswered uses it for that reason only once marking has failed as
// well.
errors::Error SettleFailed(const ClaimFile& file, const errors::Error& cause) {
  return errors::Wrapf(
      fmt::format("the write is settled but its claim {} could not be removed; a rerun will take it for an unknown "
                  "outcome until it is deleted",
                  strutil::Quote(file.Path())),
      cause);
}

errors::Error MadeByRunLaunchedWithError(const ClaimFile& file, std::string_view what, std::string_view answer,
                                         std::chrono::milliseconds window, bool byThisRun) {
  nlohmann::ordered_json details{{"claimPath", file.Path()}, {"answerPath", file.AnswerPath()}};
  // Text that does not decode, or that decodes to null, leaves details.answer out. The answerPath
  // set above is there in either case.
  if (auto kept = jsonstrict::Decode(answer); kept && !kept->is_null()) details["answer"] = std::move(*kept);
  // An earlier step of the same run is the source, so the text gives no waiting time; the
  // subreason lets a caller recognise this case without reading the message. Details is moved in
  // both returns, but only one of them is reached.
  if (byThisRun) {
    return errors::NewValidation(
        fmt::format("{} with these very parameters was made moments ago by an earlier step of this run; it was not "
                    "sent again",
                    what),
        {errors::WithReason(std::string(kReasonInProgress)), errors::WithSubreason(std::string(kAnsweredInThisRun)),
         errors::WithRetryable(false), errors::WithSnapshot(file.Path()), errors::WithDetails(std::move(details)),
         errors::WithHint("Use that step's answer (error.details.answer when it was small enough to keep): the write "
                          "was made once.")});
  }
  // The window is printed in whole seconds by integer division: 90000 ms reads as "after 90 s".
  // Not retryable, because a repeat inside the window gets this answer again and one after it
  // sends a second write.
  return errors::NewValidation(
      fmt::format("{} with these very parameters was made moments ago by a run launched with this one; it was not "
                  "sent again",
                  what),
      {errors::WithReason(std::string(kReasonInProgress)), errors::WithRetryable(false),
       errors::WithSnapshot(file.Path()), errors::WithDetails(std::move(details)),
       errors::WithHint(fmt::format("Use that run's answer (error.details.answer when it was small enough to keep). "
                                    "Only to make the same write a second time on purpose, run the command again "
                                    "after {} s.",
                                    window.count() / 1000))});
}

// Returns nothing, so a caller cannot mistake a claim left behind for a failed write; the failure
// is only noted for the run's end.
void SettleOrWarn(const ClaimFile& file) {
  if (auto gone = file.Settle(); !gone) internal::NoteUnsettled(SettleFailed(file, gone.error()));
}

std::optional<errors::Error> SettleMade(const ClaimFile& file, std::string_view answer) {
  // Noted ahead of the settling, so the write counts as made whether or not its claim can be
  // removed. When no name can be had from the claim, the note is skipped and the settling goes on.
  if (auto name = internal::WriteOf(file)) internal::NoteMadeWrite(file, *name, answer);
  auto warning = internal::SettleAnswered(file, answer);
  // The warning is both noted and returned: a caller may drop the return value without losing it.
  if (warning) internal::NoteUnsettled(*warning);
  return warning;
}

// Removal comes first and marking is only the fallback. Removed: nullopt. Not removed but marked:
// a warning that reruns will be told the write was made. Neither: SettleFailed, since a rerun will
// then see an unknown outcome.
std::optional<errors::Error> internal::SettleAnswered(const ClaimFile& file, std::string_view answer) {
  auto gone = file.Settle();
  if (gone) return std::nullopt;
  // Reports the error of the removal, not of the marking, so both warnings explain why the claim
  // is still there.
  if (auto marked = file.MarkMade(answer); !marked) return SettleFailed(file, gone.error());
  return errors::Wrapf(fmt::format("the write was made but its claim {} could not be removed; it is marked made, so "
                                   "the same write asked again is told it was made and is not sent; delete the "
                                   "claim once this answer is kept",
                                   strutil::Quote(file.Path())),
                       gone.error());
}

}  // namespace sellbox::writeclaim
