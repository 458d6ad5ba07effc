// The door of every remote write: the claimed sequence (PerformClaim) with
// the kept answers, the one send, the reading of its answer and the claim's
// settle or keep in one place, so no road differs at its edges.
#include "writeclaim/door.hpp"

#include <nlohmann/json.hpp>

#include "errors/rate_limit.hpp"
#include "jsonstrict/json.hpp"
#include "writeclaim/claim_internal.hpp"

namespace sellbox::writeclaim {

namespace {

// Only a small answer is worth its bytes; a large one is kept as "done".
constexpr std::size_t kKeptAnswerLimit = 16 * 1024;

nlohmann::ordered_json answerJSON(const std::string& answer) {
  if (auto decoded = jsonstrict::Decode(answer)) return std::move(*decoded);
  return nlohmann::ordered_json(answer);
}

}  // namespace

Outcome Perform(const ctx::Context& context, const Door& door) {
  Outcome out;
  Guard guard = door.Rules;
  guard.Name = door.Sends.Name;
  const ClaimFile& claim = door.Request;
  const auto decide = [&](bool waited) -> std::expected<Decision, errors::Error> {
    if (auto kept = AnswerFromKept(claim, guard.Name, door.Kept)) {
      out.FromKept = true;
      out.FromStoppedRun = kept->FromStoppedRun;
      out.ByThisRun = kept->OwnedHere;
      return Decision{false, std::move(kept->Answer)};
    }
    out.FromKept = false;
    if (door.Decide) {
      auto decided = door.Decide(waited);
      if (!decided || !decided->Needed) return decided;
    }
    // The answer's file is made now, so that keeping the answer only
    // writes it.
    PrepareAnswer(claim);
    return Decision{};
  };
  std::optional<Reading> read;
  const auto send = [&](SentUnderClaim ticket) -> Ending {
    read = door.Read(door.Send(std::move(ticket)));
    switch (read->Is) {
      case Verdict::Made: {
        errors::Error unrecorded = read->Unrecorded;
        if (!unrecorded) {
          auto kept = KeepAnswer(claim, guard.Name, read->Answer.size() <= kKeptAnswerLimit ? read->Answer : "null",
                                 door.Keep);
          // A resendable write's lost answer only lets a run launched with
          // this one send again, as a deliberate rerun would.
          if (!kept && !door.Keep.resendable) unrecorded = kept.error();
        }
        if (unrecorded) {
          out.Why = UnrecordedAnswerError(claim, guard.Unknown.What, answerJSON(read->Answer), unrecorded);
          return Ending::Unknown;
        }
        return Ending::Answered;
      }
      case Verdict::Refused:
      case Verdict::Limited:
        return Ending::NotSent;
      case Verdict::Unknown:
        return Ending::Unknown;
    }
    return Ending::Unknown;
  };
  auto done = PerformRequest(context, claim, guard, decide, door.Sends, send);
  if (!done) {
    out.What = IsOutcomeUnknown(done.error()) ? Happened::Unknown : Happened::NotSent;
    out.Why = done.error();
    return out;
  }
  out.Waited = done->Waited;
  out.SettleFailure = std::move(done->SettleFailure);
  if (out.SettleFailure && !door.SaysSettleFailure) internal::NoteUnsettled(*out.SettleFailure);
  if (!done->Sent) {
    out.What = Happened::FoundDone;
    out.Answer = std::move(done->DoneBy);
    return out;
  }
  switch (done->How) {
    case Ending::Answered:
      out.What = Happened::Answered;
      out.Answer = read->Answer;
      // The folder is swept now and then (by the write's digest), not on
      // every call: old answers only take room.
      if (door.SweepNowAndThen && guard.Name.Digest.starts_with('0')) {
        SweepAnswers(claim, {.Window = guard.Recent, .HeldLife = door.Kept.HeldLife});
      }
      return out;
    case Ending::NotSent:
      out.What = read->Is == Verdict::Limited ? Happened::Limited : Happened::Refused;
      out.Answer = read->Answer;
      out.Words = read->Words;
      out.Why = read->Error;
      if (auto limit = read->Error ? errors::FindRateLimit(read->Error) : std::nullopt) out.DelayMS = limit->DelayMS;
      return out;
    case Ending::Unknown:
      out.What = Happened::Unknown;
      if (!out.Why) {
        out.Why = IsOutcomeUnknown(read->Error) ? read->Error : LostAnswerError(claim, guard.Unknown, read->Error);
      }
      return out;
  }
  return out;
}

}  // namespace sellbox::writeclaim
