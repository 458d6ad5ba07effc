// What the parts of writeclaim share and callers never see: the bounded,
// link-refusing read every claim and kept answer goes through, the error of
// a damaged claim, the claim's time read back from its file, and the claims
// this process holds open until it settles them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/error.hpp"
#include "writeclaim/claim_file.hpp"

namespace sellbox::writeclaim::internal {

// The file's bytes without following a link; nullopt when it does not exist.
// `identity`, when given, receives the file's device and inode.
[[nodiscard]] std::expected<std::optional<std::string>, errors::Error> ReadClaimBytes(
    const std::string& path, std::pair<dev_t, ino_t>* identity = nullptr);

// The damaged-claim error naming `path`: `what` says what is wrong with it.
[[nodiscard]] errors::Error DamagedClaimError(const std::string& path, std::string_view what);

// Whether the claim store `dir`, the folder "write-claims" of the
// configuration folder `configDir`, is one claims may be kept in: none yet,
// or a folder (not a link) this user owns that no one else can write.
// Whoever can delete a claim there can let a write be sent twice, so any
// other is the unavailable-claim error naming it, and nothing is sent.
[[nodiscard]] std::expected<void, errors::Error> CheckClaimStore(const std::string& configDir, const std::string& dir);

// The time of the claim at `file`, read back (the answer of the run that
// holds it names the same instant a rerun reads from it).
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> ClaimedAtOf(const ClaimFile& file);

// This process's start after boot, read once: its claims and its weighing
// of kept answers both name it, and the reading costs more than the rest
// of a claim's record.
[[nodiscard]] const std::optional<std::chrono::nanoseconds>& OwnStartAfterBoot();

// Who keeps a claim or a kept answer: the host, the pid and the process's
// start, as a claim records them.
struct Owner {
  std::string Host;
  std::int64_t PID = 0;
  std::string Started;  // RFC 3339; "" when unknown
};
// This process as its claims name it.
[[nodiscard]] Owner ThisOwner();
// Whether `owner` is this very process (not one given the same pid later).
[[nodiscard]] bool IsThisProcess(const Owner& owner);
// Whether `owner` is gone: on this host, and no process of its pid and
// start runs. One that cannot be told gone is taken for running.
[[nodiscard]] bool OwnerGone(const Owner& owner);

// A claim's file name ends so; its stem is what comes before.
inline constexpr std::string_view kClaimSuffix = ".claim";
// What follows "<stem>" in the name of the kept answers of claims of kind
// `answer`.
[[nodiscard]] std::string_view AnswerSuffix(AnswerName answer);

// A claim this process created is held open until it settles it, so that
// the answer of its write goes into the claim's own file and the settle
// renames that file into the answer's place: no second file is made and
// none is removed. Whether this process holds `claim` so (its answer then
// needs no file of its own).
[[nodiscard]] bool HoldsClaim(const ClaimFile& claim);

// Writes the kept answer `kept` (its record's members) into `claim`, held
// by this process for `write`, which then reads as a made write with that
// answer until it is settled into the answer's name. nullopt when no such
// claim is held: the answer is written to its own file.
[[nodiscard]] std::optional<std::expected<void, errors::Error>> KeepAnswerInClaim(const ClaimFile& claim,
                                                                                const Write& write,
                                                                                const nlohmann::ordered_json& kept);

// The Write a claim names: from the record this process holds open, else
// read back; nullopt when no claim stands there.
[[nodiscard]] std::optional<Write> WriteOf(const ClaimFile& claim);

// Settles the claim of an answered write, marking it made where it cannot
// be removed (SettleMade without noting the write as made by this run: an
// answer may be a refusal).
[[nodiscard]] std::optional<errors::Error> SettleAnswered(const ClaimFile& file, std::string_view answer);

// A write this run made (its answer came and shows it), by the claim that
// named it and its answer (compact JSON, or the text the caller keeps),
// remembered until the run ends (EndRun).
void NoteMadeWrite(const ClaimFile& claim, const Write& write, std::string_view answer);
// How many made writes were noted so far: a mark to look back to.
[[nodiscard]] std::size_t MadeWritesNoted();
// The answer of the last write noted made after `mark`; nullopt when none was.
[[nodiscard]] std::optional<std::string> MadeAnswerSince(std::size_t mark);
// Whether `claimPath` lies in a store of request claims this run used (see
// request_claim.hpp): the claim a copy of the same write meets there, where
// a folder's own claim is settled by that folder's record.
[[nodiscard]] bool InRequestStore(const std::string& claimPath);

// One write noted made, as EndRun reads them back.
struct MadeWrite {
  std::string ClaimPath;
  Write Name;
  std::string Answer;
};
// The unrecorded error (kReasonUnrecorded) of the writes `made` (oldest
// first, at least one) after which the run's answer could not be written
// (`cause`): it says they were made and carries their answers.
[[nodiscard]] errors::Error UnprintedWritesError(const std::vector<MadeWrite>& made, const errors::Error& cause);
// The warning of a claim this run could not settle, said when the run ends.
void NoteUnsettled(errors::Error warning);

// The answer noted for the claim at `claimPath` (NoteAnswer) and the write
// it was noted for, taken from the run's record of its writes; nullopt when
// none is noted. The record of the write as made (NoteMadeWrite) stays.
[[nodiscard]] std::optional<std::pair<Write, std::string>> TakeNotedAnswer(const std::string& claimPath);
// The answer noted for `claim` (NoteAnswer) kept beside it, as its settle
// begins; nothing when none was noted.
void KeepNotedAnswer(const ClaimFile& claim);
// The answer noted for the claim at `path` dropped: the claim keeps its
// outcome in its own record.
void ForgetNotedAnswer(const std::string& path);

}  // namespace sellbox::writeclaim::internal
