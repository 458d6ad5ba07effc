// The door of every remote write: the claimed sequence (PerformClaim) with
// the kept answers, the one send, the reading of its answer and the claim's
// settle or keep in one place, so no road differs at its edges.
#include "writeclaim/door.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "errors/rate_limit.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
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

namespace {

// The door of the request alone (the slot, where there is one, is the
// caller's of this).
// `slotKeeps`: the slot keeps the run's record of the answer, so the
// request's kept answer lost only spares runs launched with this one less.
Outcome performRequest(const ctx::Context& context, const Door& door, bool slotKeeps = false) {
  Outcome out;
  if (door.Reconcile) {
    auto found = door.Request.Examine();
    if (!found) {
      out.Why = found.error();
      return out;
    }
    if (found->State() == Standing::Orphaned) {
      auto decided = door.Reconcile(false);
      if (decided && !decided->Needed) {
        if (auto gone = door.Request.Settle(); !gone) out.SettleFailure = SettleFailed(door.Request, gone.error());
        if (out.SettleFailure && !door.SaysSettleFailure) internal::NoteUnsettled(*out.SettleFailure);
        out.What = Happened::FoundDone;
        out.Answer = std::move(decided->DoneBy);
        return out;
      }
      const Claim& record = *found->Record();
      out.Why = !decided ? decided.error()
                : record.Made ? MadeEarlierError(door.Request, record)
                              : OutcomeUnknownError(door.Request, record, door.Rules.Unknown);
      out.What = IsOutcomeUnknown(out.Why) ? Happened::Unknown : Happened::NotSent;
      return out;
    }
  }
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
        const std::string& what = door.Made.empty() ? guard.Unknown.What : door.Made;
        if (!unrecorded) {
          auto kept = KeepAnswer(claim, guard.Name, read->Answer.size() <= kKeptAnswerLimit ? read->Answer : "null",
                                 door.Keep);
          // A resendable write's lost answer only lets a run launched with
          // this one send again, as a deliberate rerun would.
          if (!kept && !door.Keep.resendable && !slotKeeps) unrecorded = kept.error();
        }
        if (unrecorded) {
          out.Why = UnrecordedAnswerError(claim, what, answerJSON(read->Answer), unrecorded);
          return Ending::Unknown;
        }
        // Marked made with its answer before it goes: a claim that then
        // cannot go tells a copy of this write what made it. Unmarked, it
        // still says made, without the answer.
        if (door.MarkMadeFirst && read->Answer.size() <= kKeptAnswerLimit) {
          if (auto marked = claim.MarkMade(read->Answer); !marked) {
            internal::NoteUnsettled(SettleFailed(claim, marked.error()));
          }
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
        UnknownOutcome lost = guard.Unknown;
        if (!door.Lost.empty()) lost.What = door.Lost;
        if (read->LostAs) lost = *read->LostAs;
        out.Why = IsOutcomeUnknown(read->Error) ? read->Error : LostAnswerError(claim, lost, read->Error);
      }
      return out;
  }
  return out;
}

// `err` with `key` in its details naming `path`.
errors::Error withDetail(errors::Error err, std::string_view key, const std::string& path) {
  const errors::Structured* record = err.Find();
  if (record == nullptr) return err;
  errors::Structured copy = *record;
  auto details = std::make_shared<nlohmann::ordered_json>(copy.Details ? *copy.Details : nlohmann::ordered_json::object());
  (*details)[std::string(key)] = path;
  copy.Details = std::move(details);
  return errors::FromStructured(std::move(copy));
}

// The first settle failure is the outcome's; a later one is noted for the
// run's end, never dropped.
void noteFailure(Outcome& out, std::optional<errors::Error> failure) {
  if (!failure) return;
  if (out.SettleFailure) {
    internal::NoteUnsettled(std::move(*failure));
  } else {
    out.SettleFailure = std::move(failure);
  }
}

// Beside a slot, the request it sends (NotesRequest).
std::string requestNotePath(const ClaimFile& slot) { return slot.Path() + ".request"; }

// The request the slot's orphan of `page` noted, when its note is of it.
std::optional<Write> notedRequest(const ClaimFile& slot, const std::string& page) {
  auto text = pathutils::ReadFile(requestNotePath(slot));
  if (!text) return std::nullopt;
  auto note = jsonstrict::Decode(*text);
  if (!note || !note->is_object() || note->value("page", "") != page) return std::nullopt;
  return Write{note->value("target", ""), note->value("digest", "")};
}

Outcome notSent(errors::Error why) {
  Outcome out;
  out.What = IsOutcomeUnknown(why) ? Happened::Unknown : Happened::NotSent;
  out.Why = std::move(why);
  return out;
}

// The door inside the folder's slot.
Outcome performInSlot(const ctx::Context& context, const Door& door) {
  const Slot& slot = *door.InSlot;
  const Write slotName = slot.Name.Target.empty() ? door.Sends.Name : slot.Name;
  const Write answerName = slot.AnswersAs.Target.empty() ? slotName : slot.AnswersAs;
  Outcome out;
  // A slot is beside a state folder: without one there is nowhere to claim,
  // and the write is not sent unclaimed.
  if (slot.File.Path().find('/') == std::string::npos) {
    return notSent(UnavailableError(
        slot.File.Path(), errors::NewValidation("no state folder is known for this write's claim (--state-dir, "
                                                "$SELLBOX_CONFIG_DIR or a home folder)")));
  }
  std::optional<Door> request(door);
  // The slot's rules, once taken: the words of its unknown outcome may
  // change when its request is known.
  Guard* guard = nullptr;
  request->InSlot.reset();
  request->Decide = {};
  // Reconciled is the slot's orphan: a request claim standing alone may be
  // another folder's, whose slot still names it.
  request->Reconcile = {};
  request->SaysSettleFailure = true;  // its settle failure is this outcome's
  const auto requestNow = [&]() -> std::expected<void, errors::Error> {
    if (!slot.SendsNow) return {};
    auto sends = slot.SendsNow();
    if (!sends) return std::unexpected(sends.error());
    auto file = RequestClaimOf(context, sends->Name);
    if (!file) return std::unexpected(file.error());
    if (slot.NotesRequest) {
      // Without the note a rerun stopped by the slot could not name the
      // request's claim: nothing is sent.
      const std::string note = jsonstrict::Encode(nlohmann::ordered_json{
          {"page", slotName.Digest}, {"target", sends->Name.Target}, {"digest", sends->Name.Digest}});
      if (auto noted = pathutils::WriteFileAtomic(requestNotePath(slot.File), note); !noted) {
        return std::unexpected(StateUnwritableError(requestNotePath(slot.File), noted.error()));
      }
    }
    if (slot.UnknownUnder) {
      request->Rules.Unknown = slot.UnknownUnder(file->Path());
      if (guard) guard->Unknown = request->Rules.Unknown;
    }
    request->Request = std::move(*file);
    request->Sends = std::move(*sends);
    return {};
  };
  // The slot's orphan: the request's claim it names, when that still
  // stands, is the outcome nobody knows (or the run holding it); gone, the
  // orphan sent nothing or was answered, and it goes.
  auto found = slot.File.Examine();
  if (!found) return notSent(found.error());
  if (found->State() == Standing::Orphaned) {
    // A slot named otherwise than by the request is its own orphan's claim.
    auto standing = slot.Name.Target.empty() ? StandingRequestOf(context, slot.File, *found->Record())
                                             : std::expected<std::optional<ClaimFile>, errors::Error>(slot.File);
    if (!standing) return notSent(standing.error());
    if (!*standing) {
      if (auto gone = slot.File.Settle(); !gone) noteFailure(out, SettleFailed(slot.File, gone.error()));
    } else {
      auto held = (*standing)->Examine();
      if (!held) return notSent(held.error());
      const bool itself = (*standing)->Path() == slot.File.Path();
      if (!itself && held->State() == Standing::InProgress) {
        return notSent(InProgressError(**standing, *held->Record()));
      }
      // The request's claim the rerun must check and delete too, when it
      // still stands beside the slot's own orphan.
      bool requestStands = false;
      UnknownOutcome words = door.Rules.Unknown;
      if (itself && slot.NotesRequest) {
        // The request the orphan noted: a live run sending it holds its
        // claim; standing or not, its unknown outcome names it.
        if (auto noted = notedRequest(slot.File, held->Record() != nullptr ? held->Record()->Digest : "")) {
          if (auto file = RequestClaimOf(context, *noted)) {
            if (auto live = file->Examine(); live && live->State() == Standing::InProgress) {
              return notSent(InProgressError(*file, *live->Record()));
            }
            if (slot.UnknownUnder) words = slot.UnknownUnder(file->Path());
          }
        }
      } else if (itself) {
        // A live run sending the same request holds its claim: this slot's
        // orphan is then not the one to answer by.
        if (auto now = requestNow(); !now) return notSent(now.error());
        auto live = request->Request.Examine();
        if (live && live->State() == Standing::InProgress) {
          return notSent(InProgressError(request->Request, *live->Record()));
        }
        requestStands = live && live->State() != Standing::Free;
      }
      // The state read now shows the orphan's write done, or the operator
      // asked for it again: the orphan and its request claim go.
      std::optional<std::string> doneBy;
      // A slot whose state cannot tell one write from another asks it only
      // of an orphan of this very write: another change's orphan stays its
      // unknown outcome.
      const Write& orphanAsked = itself ? slotName : request->Sends.Name;
      const bool sameOrphan = held->Record() != nullptr && held->Record()->Digest == orphanAsked.Digest;
      if (door.Reconcile && (!slot.ReconcilesItsOwnOnly || sameOrphan)) {
        auto decided = door.Reconcile(false);
        if (!decided) return notSent(decided.error());
        if (!decided->Needed) doneBy = std::move(decided->DoneBy);
      }
      const bool letGo = doneBy.has_value() || slot.Discards;
      if (letGo) {
        if (!itself) {
          if (auto gone = (*standing)->Settle(); !gone) noteFailure(out, SettleFailed(**standing, gone.error()));
        }
        if (auto gone = slot.File.Settle(); !gone) noteFailure(out, SettleFailed(slot.File, gone.error()));
      }
      if (doneBy) {
        out.What = Happened::FoundDone;
        out.Answer = std::move(*doneBy);
        if (out.SettleFailure && !door.SaysSettleFailure) internal::NoteUnsettled(*out.SettleFailure);
        return out;
      }
      if (!letGo && held->Record() != nullptr) {
        const Claim& record = *held->Record();
        const Write& asked = itself ? slotName : request->Sends.Name;
        errors::Error why = record.Made ? MadeEarlierError(**standing, record, &asked)
                                        : OutcomeUnknownError(**standing, record, words, &asked);
        if (!itself) why = withDetail(std::move(why), "slotClaimPath", slot.File.Path());
        if (requestStands) why = withDetail(std::move(why), "requestClaimPath", request->Request.Path());
        Outcome unknown = notSent(std::move(why));
        unknown.SettleFailure = std::move(out.SettleFailure);
        if (unknown.SettleFailure && !door.SaysSettleFailure) internal::NoteUnsettled(*unknown.SettleFailure);
        return unknown;
      }
    }
  }
  Guard rules = door.Rules;
  rules.Name = slotName;
  guard = &rules;
  bool sent = false;
  std::optional<Reading> read;
  const auto decide = [&](bool waited) -> std::expected<Decision, errors::Error> {
    std::optional<std::string> kept;
    if (!slot.OnlyLaunchedWith) {
      kept = RecentAnswer(slot.File, answerName, slot.Recent);
    } else if (auto launched = AnswerFromKept(slot.File, answerName, {.Window = slot.Recent})) {
      kept = std::move(launched->Answer);
    }
    if (kept && (!slot.Answers || slot.Answers(*kept))) {
      out.FromKept = true;
      return Decision{false, std::move(*kept)};
    }
    out.FromKept = false;
    if (door.Decide) {
      auto decided = door.Decide(waited);
      if (!decided || !decided->Needed) return decided;
    }
    if (auto now = requestNow(); !now) return std::unexpected(now.error());
    return Decision{};
  };
  Outcome inner;
  bool keptInRead = false;
  const auto send = [&]() -> Ending {
    Door& r = *request;
    const DoorRead reader = r.Read;
    r.Read = [&](const std::expected<std::string, errors::Error>& reply) {
      sent = true;
      read = reader(reply);
      // A slot whose lost answer names the request keeps the answer before
      // the request's claim goes: a record that fails keeps that claim,
      // marked made, for the rerun to find.
      if ((slot.LostNamesRequest || slot.RecordsFirst) && read->Is == Verdict::Made && !read->Unrecorded) {
        std::string keep = slot.KeepOf ? slot.KeepOf(*read) : read->Answer;
        if (!keep.empty()) {
          if (!slot.SweepPrefix.empty()) {
            SweepAnswers(slot.File, {.Window = slot.Recent, .Prefix = slot.SweepPrefix});
          }
          if (auto kept = KeepAnswer(slot.File, answerName, keep); !kept) read->Unrecorded = kept.error();
        }
        keptInRead = true;
      }
      return *read;
    };
    inner = performRequest(context, r, true);
    r.Read = reader;
    switch (inner.What) {
      case Happened::Answered:
      case Happened::FoundDone: {
        std::string keep = !slot.KeepOf ? inner.Answer : read ? slot.KeepOf(*read) : std::string();
        if (!keep.empty() && !keptInRead) {
          if (!slot.SweepPrefix.empty()) {
            SweepAnswers(slot.File, {.Window = slot.Recent, .Prefix = slot.SweepPrefix});
          }
          if (auto kept = KeepAnswer(slot.File, answerName, keep); !kept) {
            // Made, and the slot cannot say so: it stays, marked made.
            inner.Why = UnrecordedAnswerError(slot.File, door.Made.empty() ? rules.Unknown.What : door.Made,
                                              answerJSON(inner.Answer), kept.error());
            inner.What = Happened::Unknown;
            return Ending::Unknown;
          }
        }
        return Ending::Answered;
      }
      case Happened::Unknown:
        if (!sent) return Ending::NotSent;  // another road's claim stands: this slot sent nothing
        // Said by the request's claim, as the request's door said it.
        if (slot.LostNamesRequest) return Ending::Unknown;
        if (const errors::Structured* why = inner.Why.Find();
            (read && read->Unrecorded) || (why != nullptr && why->Reason == kReasonUnrecorded)) {
          inner.Why = UnrecordedAnswerError(slot.File, door.Made.empty() ? rules.Unknown.What : door.Made,
                                            answerJSON(read ? read->Answer : std::string()),
                                            read && read->Unrecorded ? read->Unrecorded : inner.Why);
        } else {
          // Said by the slot, the claim the run's own folder keeps.
          UnknownOutcome lost = rules.Unknown;
          if (!door.Lost.empty()) lost.What = door.Lost;
          if (read && read->LostAs) lost = *read->LostAs;
          inner.Why = LostAnswerError(slot.File, lost, read ? read->Error : inner.Why);
        }
        inner.Why = withDetail(std::move(inner.Why), "requestClaimPath", r.Request.Path());
        return Ending::Unknown;
      default:
        return Ending::NotSent;
    }
  };
  auto done = PerformClaim(context, slot.File, rules, decide, send);
  if (!done) {
    Outcome failed = notSent(done.error());
    failed.SettleFailure = std::move(out.SettleFailure);
    if (failed.SettleFailure && !door.SaysSettleFailure) internal::NoteUnsettled(*failed.SettleFailure);
    return failed;
  }
  std::optional<errors::Error> failure = std::move(out.SettleFailure);
  if (!done->Sent) {
    out.What = Happened::FoundDone;
    out.Answer = std::move(done->DoneBy);
  } else {
    const bool fromKept = out.FromKept;
    out = std::move(inner);
    out.FromKept = out.FromKept || fromKept;
  }
  out.Waited = out.Waited || done->Waited;
  // Settled, the slot's note goes with its claim.
  if (slot.NotesRequest && out.What != Happened::Unknown) {
    std::error_code ec;
    std::filesystem::remove(requestNotePath(slot.File), ec);
  }
  noteFailure(out, std::move(failure));
  noteFailure(out, std::move(done->SettleFailure));
  if (out.SettleFailure && !door.SaysSettleFailure) internal::NoteUnsettled(*out.SettleFailure);
  return out;
}

}  // namespace

Slot SlotAt(std::string path, std::string target, std::string_view sent, AnswerName answer) {
  Slot slot{ClaimFile(std::move(path), answer)};
  if (!target.empty()) slot.Name = NameWrite(std::move(target), sent);
  return slot;
}

std::expected<Door, errors::Error> DoorOf(const ctx::Context& context, Outgoing sends) {
  auto file = RequestClaimOf(context, sends.Name);
  if (!file) return std::unexpected(file.error());
  Guard rules;
  rules.Name = sends.Name;
  return Door{std::move(*file), std::move(sends), std::move(rules), {}, {}, {}, {}, {}};
}

std::expected<Door, errors::Error> DoorOf(const ctx::Context& context, std::string_view tool,
                                          const nlohmann::ordered_json& args, const Namer& namer) {
  return DoorOf(context, namer ? OutgoingOf(tool, args, namer(context, tool, args)) : OutgoingOf(tool, args));
}

std::optional<errors::Error> MadeEarlierOf(const ctx::Context& context, const Write& write) {
  auto file = RequestClaimOf(context, write);
  if (!file) return std::nullopt;
  auto found = file->Examine();
  if (!found || found->State() != Standing::Orphaned || !found->Record()->Made) return std::nullopt;
  return MadeEarlierError(*file, *found->Record());
}

Outcome Perform(const ctx::Context& context, const Door& door) {
  if (door.InSlot) return performInSlot(context, door);
  Outcome out = performRequest(context, door);
  return out;
}

}  // namespace sellbox::writeclaim
