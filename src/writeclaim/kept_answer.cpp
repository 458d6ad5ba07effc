// The kept answer of a write: written beside its claim once the answer
// came, it answers the same write asked again by a run launched with the
// one that sent it, so that it is not sent twice.
#include "writeclaim/kept_answer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/secrets.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/fields_passfail.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/strict.hpp"
#include "pathutils/dir_walk.hpp"
#include "pathutils/pathutils.hpp"
#include "pathutils/unique_fd.hpp"
#include "procspawn/detached.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "writeclaim/claim_internal.hpp"

namespace sellbox::writeclaim {

namespace {

namespace kaf = jsonstrict::fields;

struct KeptAnswerRecord {
  std::string Target;
  std::string Digest;
  std::string AnsweredAt;  // RFC 3339, UTC
  std::string Answer;      // as printed, registered secrets masked
  // The process that kept it, as a claim names its owner: the same write
  // asked again by that very process is never a deliberate rerun.
  std::string Host;
  std::int64_t PID = 0;
  std::string OwnerStarted;
  // Kept by a run that prints its answers only when it ends, and not yet
  // printed.
  bool Held = false;
};

const auto& FieldsOf(std::type_identity<KeptAnswerRecord>) {
  using R = KeptAnswerRecord;
  static const auto table = kaf::Record<R>(
      "kept answer", kaf::Bytes::Frozen, kaf::Member("target", &R::Target), kaf::Member("digest", &R::Digest),
      kaf::Member("answeredAt", &R::AnsweredAt), kaf::Member("answer", &R::Answer, kaf::Emit::Always, kaf::Need::Required),
      kaf::Member("host", &R::Host, kaf::Emit::OmitEmpty), kaf::Member("pid", &R::PID, kaf::Emit::OmitEmpty),
      kaf::Member("ownerStarted", &R::OwnerStarted, kaf::Emit::OmitEmpty),
      kaf::Member("held", &R::Held, kaf::Emit::OmitEmpty));
  return table;
}

// A member of another type reads as absent: such a file answers no write.
using KeptAnswerReading = kaf::PassFail<kaf::Rules{.wrong_type_absent = true}>;

}  // namespace

std::optional<std::chrono::system_clock::time_point> ThisProcessStarted() {
  static const std::optional<std::chrono::system_clock::time_point> started =
      []() -> std::optional<std::chrono::system_clock::time_point> {
    // The wall clock is read before the time running: a pause between the
    // two readings then moves the start earlier, never past an answer kept
    // by a run launched with this one.
    const auto now = std::chrono::system_clock::now();
    const auto& since = internal::OwnStartAfterBoot();
    auto running = since ? procspawn::RunningSinceBoot(*since) : std::nullopt;
    if (!running) return std::nullopt;
    // The start is kept in whole clock ticks, cut down: this is the
    // earliest instant it can have been. An answer kept in the tick after
    // it cannot be told from one kept by a run launched with this one, and
    // is taken as such: the write is refused as just made, never sent a
    // second time (a deliberate rerun does not follow an answer that
    // closely).
    return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(*running);
  }();
  return started;
}

std::optional<KeptAnswer> ReadKeptAnswer(const ClaimFile& claim, const Write& write) {
  const std::string& path = claim.AnswerPath();
  auto bytes = internal::ReadClaimBytes(path);
  // A run that ended between keeping its answer and settling its claim
  // left the answer in the claim.
  const bool inClaim = bytes && !bytes->has_value() && !internal::HoldsClaim(claim);
  if (inClaim) bytes = internal::ReadClaimBytes(claim.Path());
  if (!bytes || !bytes->has_value()) return std::nullopt;
  auto doc = jsonstrict::DecodeAny(**bytes);
  KeptAnswerRecord kept;
  if (!doc || !doc->is_object() || !kaf::Decode<KeptAnswerReading>(*doc, kept)) return std::nullopt;
  auto at = strutil::ParseRFC3339Time(kept.AnsweredAt);
  // A claim of the request store is named by the tool as the service reads
  // it and by the digest, and each road spells the write's target in its own
  // words: there the digest tells the write. Elsewhere the target must agree.
  const bool sameTarget = kept.Target == write.Target || claim.Answer() == AnswerName::Answer;
  if (!sameTarget || kept.Digest != write.Digest || !at) return std::nullopt;
  // Dated ahead of this clock it was not kept by a run launched with this
  // one (a clock set back, a copied file): it would answer for ever.
  if (*at > std::chrono::system_clock::now()) return std::nullopt;
  const internal::Owner owner{kept.Host, kept.PID, kept.OwnerStarted};
  KeptAnswer found{std::move(kept.Answer), *at, false, kept.Held, true};
  if (owner.PID > 0) {
    found.OwnedHere = internal::IsThisProcess(owner);
    found.OwnerRuns = found.OwnedHere || !internal::OwnerGone(owner);
  }
  // Held by a run that is gone, it was never printed: it is put in the
  // answer's place, as that run's settle would have, so that it answers
  // every rerun until one prints it. Any other answer in a claim stays
  // there, and the claim with it.
  if (inClaim && found.Held && !found.OwnerRuns) (void)::rename(claim.Path().c_str(), path.c_str());
  return found;
}

bool AnswersThisRun(const KeptAnswer& kept, std::chrono::milliseconds window) {
  if (kept.OwnedHere) return true;
  if (kept.At + window < std::chrono::system_clock::now()) return false;
  const auto started = ThisProcessStarted();
  return started && kept.At >= *started;
}

std::optional<Answering> AnswerFromKept(const ClaimFile& claim, const Write& write, const AnsweringOptions& options) {
  auto kept = ReadKeptAnswer(claim, write);
  if (!kept) return std::nullopt;
  if (kept->Held && !kept->OwnerRuns) {
    // Answered in a run stopped before it printed it: nobody saw the
    // answer, so this run gives it instead of making the write again.
    if (options.HeldLife.count() == 0 || kept->At + options.HeldLife < std::chrono::system_clock::now()) {
      return std::nullopt;
    }
    TakeOverAnswer(claim);
    return Answering{std::move(kept->Answer), true, false};
  }
  if (kept->OwnedHere && !options.OwnRun) return std::nullopt;
  if (!AnswersThisRun(*kept, options.Window)) return std::nullopt;
  return Answering{std::move(kept->Answer), false, kept->OwnedHere};
}

std::optional<std::string> RecentAnswer(const ClaimFile& claim, const Write& write, std::chrono::milliseconds window) {
  auto kept = ReadKeptAnswer(claim, write);
  if (!kept || kept->At + window < std::chrono::system_clock::now()) return std::nullopt;
  return std::move(kept->Answer);
}

namespace {

// The answer's file as it is written in place: made when missing, never
// through a link, kept as it was until written.
int openAnswerInPlace(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The answers this run keeps until it prints them.
struct HeldAnswers {
  std::atomic<bool> holding{false};
  std::mutex mu;
  std::vector<std::string> paths;
};

HeldAnswers& heldAnswers() {
  static HeldAnswers held;
  return held;
}

void noteHeld(const std::string& path) {
  HeldAnswers& held = heldAnswers();
  std::lock_guard hold(held.mu);
  if (std::find(held.paths.begin(), held.paths.end(), path) == held.paths.end()) held.paths.push_back(path);
}

std::expected<void, errors::Error> writeInPlace(const std::string& path, const std::string& text) {
  const auto failed = [&](const errors::Error& cause) {
    return std::unexpected(errors::Wrapf(fmt::format("keep the answer at {}", strutil::Quote(path)), cause));
  };
  // Only the holder of the write's claim reads or writes its answer, so
  // it is written in place; one torn by a kill or a crash answers
  // nothing, and the claim it was kept for still stands. It is cut to
  // its length after the write, not emptied on opening: a file emptied
  // and then closed is pushed to the disk at once.
  const int fd = openAnswerInPlace(path);
  if (fd < 0) return failed(errors::FromErrno("open", path, errno));
  const bool whole = pathutils::WriteAll(fd, text) && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
  const int err = errno;
  if (::close(fd) != 0 && whole) return failed(errors::FromErrno("close", path, errno));
  if (!whole) return failed(errors::FromErrno("write", path, err));
  return {};
}

// The held answer at `path` marked printed; any other file is left alone.
void release(const std::string& path) {
  auto bytes = internal::ReadClaimBytes(path);
  if (!bytes || !bytes->has_value()) return;
  auto doc = jsonstrict::DecodeAny(**bytes);
  KeptAnswerRecord kept;
  if (!doc || !doc->is_object() || !kaf::Decode<KeptAnswerReading>(*doc, kept) || !kept.Held) return;
  kept.Held = false;
  (void)writeInPlace(path, jsonstrict::Encode(kaf::Encode(kept)) + "\n");
}

}  // namespace

namespace internal {

void KeepNotedAnswer(const ClaimFile& claim) {
  auto noted = TakeNotedAnswer(claim.Path());
  if (!noted) return;
  // Only a small answer is worth its bytes; a large one is kept as "done".
  constexpr std::size_t kKeptAnswerLimit = 16 * 1024;
  // Lost, it only lets a run launched with this one send again, as a
  // deliberate rerun would: the claim still settles.
  (void)KeepAnswer(claim, noted->first, noted->second.size() <= kKeptAnswerLimit ? noted->second : "null",
                   {.durable = false});
}

}  // namespace internal

void HoldAnswersUntilPrinted() { heldAnswers().holding.store(true); }

void TakeOverAnswer(const ClaimFile& claim) {
  if (heldAnswers().holding.load()) {
    noteHeld(claim.AnswerPath());
  } else {
    release(claim.AnswerPath());  // printed now, with the answer of this run
  }
}

void ReleaseHeldAnswers() {
  HeldAnswers& held = heldAnswers();
  std::vector<std::string> paths;
  {
    std::lock_guard hold(held.mu);
    paths.swap(held.paths);
  }
  for (const std::string& path : paths) release(path);
}

void PrepareAnswer(const ClaimFile& claim) {
  // The answer goes into the claim this process holds.
  if (internal::HoldsClaim(claim)) return;
  if (const int fd = openAnswerInPlace(claim.AnswerPath()); fd >= 0) ::close(fd);
}

std::expected<void, errors::Error> KeepAnswer(const ClaimFile& claim, const Write& write, std::string_view answer,
                                              KeepAnswerOptions keep) {
  // An answer kept here on purpose replaces the one noted as it came (its
  // options, resendable among them, are the caller's).
  internal::ForgetNotedAnswer(claim.Path());
  const std::string& path = claim.AnswerPath();
  internal::Owner owner = internal::ThisOwner();
  const bool held = heldAnswers().holding.load();
  const KeptAnswerRecord kept{write.Target,
                              write.Digest,
                              strutil::FormatRFC3339(std::chrono::system_clock::now(), 0),
                              // Kept as printed: a secret the service echoed stays out of the file.
                              errors::MaskRegisteredSecrets(answer),
                              std::move(owner.Host),
                              owner.PID,
                              std::move(owner.Started),
                              held};
  if (held) noteHeld(path);
  // The answer came: the write was made, whatever becomes of its record.
  if (!keep.resendable) internal::NoteMadeWrite(claim, write, answer);
  const nlohmann::ordered_json record = kaf::Encode(kept);
  if (!keep.durable) {
    if (auto inClaim = internal::KeepAnswerInClaim(claim, write, record)) {
      if (!*inClaim) {
        return std::unexpected(
            errors::Wrapf(fmt::format("keep the answer at {}", strutil::Quote(path)), inClaim->error()));
      }
      return {};
    }
  }
  const std::string text = jsonstrict::Encode(record) + "\n";
  if (!keep.durable) return writeInPlace(path, text);
  auto written = pathutils::WriteFileAtomic(path, text);
  if (!written) {
    return std::unexpected(errors::Wrapf(fmt::format("keep the answer at {}", strutil::Quote(path)), written.error()));
  }
  return {};
}

namespace {

// Whether the answer file `name` in the folder `dir` is one a run still
// holds unprinted.
bool heldAnswer(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16 * 1024 + 1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  auto doc = jsonstrict::Decode(std::string_view(buf, static_cast<std::size_t>(n)));
  if (!doc || !doc->is_object()) return false;
  const nlohmann::ordered_json* held = jsonstrict::Member(*doc, "held");
  return held != nullptr && held->is_boolean() && held->get<bool>();
}

}  // namespace

void SweepAnswers(const ClaimFile& claim, const AnswerSweep& sweep) {
  const std::string dir = pathutils::SlashDir(claim.Path());
  // A claim's temporary left by a run killed while it took the claim.
  (void)pathutils::RemoveAbandonedWriterFiles(
      dir, [](std::string_view target) { return target.ends_with(internal::kClaimSuffix); });
  const pathutils::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.Valid()) return;
  const int fd = folder.Get();
  const std::string_view suffix = internal::AnswerSuffix(claim.Answer());
  const auto now = std::chrono::system_clock::now();
  const auto cutoffSec =
      std::chrono::duration_cast<std::chrono::seconds>((now - 3 * sweep.Window).time_since_epoch()).count();
  const auto heldCutoffSec =
      std::chrono::duration_cast<std::chrono::seconds>((now - sweep.HeldLife).time_since_epoch()).count();
  (void)pathutils::WalkDir(fd, [&](const pathutils::DirEntry& entry) {
    const std::string name(entry.name);
    if (!name.starts_with(sweep.Prefix) || !name.ends_with(suffix)) return;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_mtime >= cutoffSec) {
      return;
    }
    // One a stopped run held stays for its rerun.
    if (sweep.HeldLife.count() > 0 && st.st_mtime >= heldCutoffSec && heldAnswer(fd, name)) return;
    (void)::unlinkat(fd, name.c_str(), 0);
  });
}

}  // namespace sellbox::writeclaim
