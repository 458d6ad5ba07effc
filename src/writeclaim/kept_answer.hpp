// The kept answer of a write, which answers the same write asked again by
// a run launched with the one that sent it.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "writeclaim/claim_file.hpp"

namespace sellbox::writeclaim {

// The answer of a write, kept beside its claim (at the claim's AnswerPath)
// once it came, as read back for the same write (target and bytes).
struct KeptAnswer {
  std::string Answer;
  std::chrono::system_clock::time_point At;
  bool OwnedHere = false;  // kept by this very process
  bool Held = false;       // its run prints its answers only when it ends, and had not yet
  bool OwnerRuns = true;   // the process that kept it still runs (or cannot be told gone)
};
// nullopt when there is none, it is of another write (in the request
// store, whose claims' names already say the tool, the digest alone tells
// it: the roads spell the target each in its own words), dated in the
// future, or unreadable. Only an answer that
// proves what was written is kept: a refusal made nothing, so the same
// write asked again is sent again.
[[nodiscard]] std::optional<KeptAnswer> ReadKeptAnswer(const ClaimFile& claim, const Write& write);

// The kept answer's text when it was kept within `window` (a run launched
// with the one that sent it asks the same write again): it is answered by
// it and not sent twice.
[[nodiscard]] std::optional<std::string> RecentAnswer(const ClaimFile& claim, const Write& write,
                                                      std::chrono::milliseconds window);

// Whether a kept answer answers this run: kept by this very process (a run
// asked again is never a deliberate rerun of itself), or within `window`
// after this process began, by an identical run launched with it. One kept
// before the clock tick this run began in was an earlier run's, and this
// run is a deliberate rerun; one kept within that tick counts as this run's.
[[nodiscard]] bool AnswersThisRun(const KeptAnswer& kept, std::chrono::milliseconds window);

// A kept answer that answers the same write asked again now, instead of
// sending it: one kept by a run launched with this one (AnswersThisRun), or
// one a stopped run held unprinted (taken over, TakeOverAnswer) while
// `heldLife` lasts. Every road reads its kept answers so.
struct Answering {
  std::string Answer;
  bool FromStoppedRun = false;
  bool OwnedHere = false;  // kept by this very process (an earlier step of this run)
};
struct AnsweringOptions {
  std::chrono::milliseconds Window{5000};
  std::chrono::seconds HeldLife{0};  // zero: a stopped run's held answer answers nothing
  bool OwnRun = true;                // one this very process kept answers too
};
[[nodiscard]] std::optional<Answering> AnswerFromKept(const ClaimFile& claim, const Write& write,
                                                      const AnsweringOptions& options);

// The answer of a request this process sent under its claim (the ticket's
// `claimPath`), noted where the answer arrives: kept beside the claim when
// the claim is settled (ClaimFile::Settle), so that runs launched with this
// one are answered by it whatever else the caller records. An answer that
// refuses the write is not noted (it made nothing); a claim marked made
// instead keeps it in its record.
void NoteAnswer(const std::string& claimPath, const Write& write, std::string_view answer);

// The earliest instant this process can have begun (its start is known to
// a clock tick); nullopt when it cannot be read.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> ThisProcessStarted();

// From now on the answers this process keeps are held: its run prints them
// only when it ends (the steps of a spec), so a run stopped before that
// leaves answers nobody saw, which the rerun of the same write is answered
// by instead of sending it again.
void HoldAnswersUntilPrinted();
// The held answer of a stopped run beside `claim` answers this run: it is
// released with this run's own (at once when this run holds none).
void TakeOverAnswer(const ClaimFile& claim);
// The run printed its answers: those it held are marked so, and the same
// write asked again later is a deliberate rerun.
void ReleaseHeldAnswers();

struct KeepAnswerOptions {
  // Flushed to disk, and replaced whole. A kept answer that only spares
  // runs launched together a second send may skip both: it is then written
  // in place, which only the holder of the write's claim may do; lost or
  // torn in a crash, it lets the next run send as a deliberate rerun would.
  bool durable = true;
  // A write a rerun may send again, as a deliberate one would (a second
  // copy of an upload harms nothing): not kept from the rerun when this
  // run's own answer cannot be written (EndRun).
  bool resendable = false;
};
// Makes the file a non-durable KeepAnswer will write beside `claim`, so
// that keeping the answer later only writes it (making a file is the slow
// part). Only the holder of the write's claim may; a failure is left for
// KeepAnswer to meet.
void PrepareAnswer(const ClaimFile& claim);

[[nodiscard]] std::expected<void, errors::Error> KeepAnswer(const ClaimFile& claim, const Write& write,
                                                            std::string_view answer, KeepAnswerOptions keep = {});

// How a folder of claims is swept of the answers kept beside them. Kept
// answers are for runs launched together: the folder holds those of the
// last few seconds, and the claims of outcomes nobody knows.
struct AnswerSweep {
  std::chrono::milliseconds Window;  // an answer last written more than three of these ago goes
  std::string_view Prefix = {};      // only answers whose names begin so (a folder shared with other files)
  // A stopped run's answer held unprinted stays this long for its rerun;
  // zero: it goes as any other.
  std::chrono::seconds HeldLife{0};
};
// Sweeps the folder of `claim` of the stale answers kept beside claims of
// its kind (named as its AnswerPath is), and of what runs killed inside a
// claim's Begin left there (the sweep a caller of Sweep::ByCaller owes).
void SweepAnswers(const ClaimFile& claim, const AnswerSweep& sweep);

}  // namespace sellbox::writeclaim
