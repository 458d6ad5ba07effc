#include "writeclaim/write_claim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <atomic>
#include <mutex>
#include <vector>

#include "ctx/context.hpp"
#include "ctx/write_window.hpp"

#include "errors/secrets.hpp"
#include "errors/display.hpp"
#include "errors/reasons.hpp"
#include "errors/registry.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/fields_passfail.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/strict.hpp"
#include "pathutils/pathutils.hpp"
#include "procspawn/detached.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::writeclaim {

namespace {

namespace wf = jsonstrict::fields;

constexpr std::string_view kSchema = "sellbox.remote_write_claim.v1";
// A claim is a few hundred bytes; anything much larger was not written here.
constexpr off_t kClaimReadLimit = 64 * 1024;
// The phase of a claim whose write has not been sent yet: its owner is still
// reading what decides it. Without it (a claim being sent, or one an older
// build wrote) the write may have gone out.
constexpr std::string_view kPhaseDeciding = "deciding";
// The phase of a claim whose write the service accepted and whose answer
// could not be recorded: the write was made.
constexpr std::string_view kPhaseMade = "made";
// A process start read from /proc may lie up to a second early; the claim
// keeps it in whole seconds.
constexpr std::chrono::seconds kStartMargin{2};

struct ClaimRecord {
  std::string Schema;
  std::string Target;
  std::string Digest;
  std::string Host;
  std::int64_t PID = 0;
  std::string OwnerStarted;
  std::string ClaimedAt;
  std::string Phase;
};

const auto& FieldsOf(std::type_identity<ClaimRecord>) {
  using R = ClaimRecord;
  static const auto table = wf::Record<R>(
      "remote write claim", wf::Bytes::Frozen, wf::Member("schema", &R::Schema, wf::Emit::Always, wf::Need::Required),
      wf::Member("target", &R::Target, wf::Emit::Always, wf::Need::Required),
      wf::Member("digest", &R::Digest, wf::Emit::Always, wf::Need::Required),
      wf::Member("host", &R::Host, wf::Emit::Always, wf::Need::Required),
      wf::Member("pid", &R::PID, wf::Emit::Always, wf::Need::Required),
      wf::Member("ownerStarted", &R::OwnerStarted, wf::Emit::OmitEmpty),
      wf::Member("claimedAt", &R::ClaimedAt), wf::Member("phase", &R::Phase, wf::Emit::OmitEmpty));
  return table;
}

using ClaimReading = wf::PassFail<wf::Rules{}>;

std::string localHost() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

std::string startedText(std::int64_t pid) {
  const auto read = [](std::int64_t of) {
    auto started = procspawn::ProcessStartTime(of);
    return started ? strutil::FormatRFC3339(*started, 0, true) : std::string();
  };
  // This process's own start is read once: every claim it takes names it.
  static const std::int64_t self = ::getpid();
  static const std::string own = read(self);
  return pid == self ? own : read(pid);
}

errors::Error damaged(const std::string& path, std::string_view what) {
  return errors::NewValidation(
      fmt::format("remote write claim {} is damaged: {}", strutil::Quote(path), what),
      {errors::WithReason(std::string(kReasonDamaged)), errors::WithRetryable(false), errors::WithSnapshot(path),
       errors::WithHint(fmt::format("The write it guarded may have reached the remote side. Check the remote state; "
                                    "then delete {} to allow one deliberate new attempt.",
                                    path))});
}

// The file's bytes without following a link; nullopt when it does not exist.
// `identity`, when given, receives the file's device and inode.
std::expected<std::optional<std::string>, errors::Error> readClaimBytes(const std::string& path,
                                                                       std::pair<dev_t, ino_t>* identity = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return std::unexpected(damaged(path, "it is a symbolic link"));
    const int err = errno;
    // The folder itself is not one a claim can be kept in (a file in its
    // place, no permission to look): a setup problem, never "no claim".
    if (err == ENOTDIR || err == EACCES) {
      return std::unexpected(UnavailableError(path, errors::FromErrno("open", path, err)));
    }
    return std::unexpected(errors::FromErrno("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kClaimReadLimit) {
    ::close(fd);
    return std::unexpected(damaged(path, "it is not a small regular file"));
  }
  if (identity != nullptr) *identity = {st.st_dev, st.st_ino};
  auto bytes = pathutils::ReadDescriptor(fd, path);
  ::close(fd);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

// A claim is committed by its name: the folder is flushed after the rename,
// which makes the name durable. Its bytes are not flushed apart: a crash
// that loses them leaves an empty claim, which reads as damaged and stops
// the rerun as a whole claim would, so one flush less per write costs no
// safety.
pathutils::AtomicWriteOptions claimWriteOptions() {
  pathutils::AtomicWriteOptions opts;
  opts.syncData = false;
  return opts;
}

Standing judgeOwner(const Claim& c) {
  const std::string here = localHost();
  if (here.empty() || c.Host != here) return Standing::InProgress;  // not ours to test
  switch (procspawn::ProbeProcess(c.PID)) {
    case procspawn::ProcessPresence::Gone:
      return Standing::Orphaned;
    case procspawn::ProcessPresence::Unknown:
      return Standing::InProgress;
    case procspawn::ProcessPresence::Alive:
      break;
  }
  // The pid lives, but a process that started well after the claim's owner
  // is another one that was given the same pid.
  auto recorded = strutil::ParseRFC3339Time(c.OwnerStarted);
  auto now = procspawn::ProcessStartTime(c.PID);
  if (recorded && now) {
    const auto gap = *now > *recorded ? *now - *recorded : *recorded - *now;
    if (gap > kStartMargin) return Standing::Orphaned;
  }
  return Standing::InProgress;
}

std::string claimDescription(const Claim& c) {
  return fmt::format("{} (digest {}, claimed {} by pid {} on {})", c.Target, c.Digest.substr(0, 12), c.ClaimedAt,
                     c.PID, c.Host);
}

}  // namespace

Write NameWrite(std::string target, std::string_view sent) { return Write{std::move(target), strutil::SHA256Hex(sent)}; }

std::expected<Found, errors::Error> ClaimFile::Examine() const {
  std::pair<dev_t, ino_t> identity{};
  auto bytes = readClaimBytes(path_, &identity);
  if (!bytes) return std::unexpected(bytes.error());
  if (!bytes->has_value()) return Found{};
  if (auto dup = jsonstrict::RejectDuplicateKeys(**bytes); !dup) return std::unexpected(damaged(path_, "not one JSON object"));
  auto doc = jsonstrict::DecodeAny(**bytes);
  if (!doc || !doc->is_object()) return std::unexpected(damaged(path_, "not one JSON object"));
  ClaimRecord r;
  if (!wf::Decode<ClaimReading>(*doc, r) || r.Schema != kSchema || strutil::Blank(r.Target) ||
      !strutil::IsSHA256Hex(r.Digest) || strutil::Blank(r.Host) || r.PID <= 0) {
    return std::unexpected(damaged(path_, "it does not hold a whole claim"));
  }
  Claim c{std::move(r.Target), std::move(r.Digest), std::move(r.Host), r.PID, std::move(r.OwnerStarted),
          std::move(r.ClaimedAt), r.Phase == kPhaseMade};
  const Standing s = judgeOwner(c);
  if (s == Standing::Orphaned && r.Phase == kPhaseDeciding) {
    // Its owner was killed before it sent anything (while it read what
    // decides the write): no write to account for. Removed only while it is
    // still the file that was read, never a claim taken since.
    struct stat now {};
    if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == identity.first && now.st_ino == identity.second) {
      (void)::unlink(path_.c_str());
    }
    return Found{};
  }
  return Found{s, std::move(c)};
}

std::expected<void, errors::Error> ClaimFile::Begin(const Write& write, bool sending, bool flushBehind) const {
  const std::int64_t pid = ::getpid();
  ClaimRecord r{std::string(kSchema), write.Target, write.Digest, localHost(), pid, startedText(pid),
                strutil::FormatRFC3339(std::chrono::system_clock::now(), 0),
                sending ? std::string() : std::string(kPhaseDeciding)};
  if (strutil::Blank(r.Host)) r.Host = "localhost";
  const auto failed = [&](const errors::Error& cause) {
    return errors::Wrapf(fmt::format("claim remote write {} at {}", write.Target, strutil::Quote(path_)), cause);
  };
  // The claim is the first thing a first write puts beside its state, so
  // its folder may not exist yet.
  if (auto made = pathutils::MkdirAll(pathutils::SlashDir(path_), 0755); !made) {
    return std::unexpected(UnavailableError(path_, failed(made.error())));
  }
  // What a run killed inside this very write left behind.
  (void)pathutils::RemoveAbandonedWriterFiles(path_);
  pathutils::AtomicWriteOptions opts = claimWriteOptions();
  opts.noReplace = true;  // a claim already there is someone's write: never replaced
  opts.syncDir = !flushBehind;
  auto written = pathutils::WriteFileAtomic(path_, jsonstrict::Encode(wf::Encode(r)) + "\n", opts);
  if (written && flushBehind) {
    const int dir = ::open(pathutils::SlashDir(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(UnavailableError(path_, errors::FromErrno("open", pathutils::SlashDir(path_), errno)));
    ctx::AwaitBeforeWrites(std::async(std::launch::async, [dir] {
                             const bool ok = ::fsync(dir) == 0;
                             ::close(dir);
                             return ok;
                           }).share());
    return {};
  }
  if (written) return {};
  if (errors::Is(written.error(), errors::Condition::Exist)) {
    auto found = Examine();
    if (!found) return std::unexpected(found.error());
    if (found->Record) return std::unexpected(InProgressError(*this, *found->Record));
    // Settled between the two looks: another run sent this very write just
    // now, and sending it again would be a second one.
    return std::unexpected(errors::NewValidation(
        fmt::format("another run claimed {} at {} and has just settled it", write.Target, strutil::Quote(path_)),
        {errors::WithReason(std::string(kReasonInProgress)), errors::WithRetryable(true),
         errors::WithSnapshot(path_),
         errors::WithHint("Check what that run did before sending the same write again.")}));
  }
  return std::unexpected(UnavailableError(path_, failed(written.error())));
}

std::expected<void, errors::Error> ClaimFile::MarkSending() const {
  auto bytes = readClaimBytes(path_);
  if (!bytes) return std::unexpected(bytes.error());
  if (!bytes->has_value()) return std::unexpected(damaged(path_, "it went before its write was sent"));
  auto doc = jsonstrict::DecodeAny(**bytes);
  ClaimRecord r;
  if (!doc || !doc->is_object() || !wf::Decode<ClaimReading>(*doc, r)) {
    return std::unexpected(damaged(path_, "it does not hold a whole claim"));
  }
  if (r.Phase.empty()) return {};
  r.Phase.clear();
  auto written = pathutils::WriteFileAtomic(path_, jsonstrict::Encode(wf::Encode(r)) + "\n", claimWriteOptions());
  if (!written) {
    return std::unexpected(errors::Wrapf(fmt::format("mark remote write {} as sent at {}", r.Target, strutil::Quote(path_)),
                                         written.error()));
  }
  return {};
}

std::expected<void, errors::Error> ClaimFile::MarkMade() const {
  auto bytes = readClaimBytes(path_);
  if (!bytes) return std::unexpected(bytes.error());
  if (!bytes->has_value()) return {};
  auto doc = jsonstrict::DecodeAny(**bytes);
  ClaimRecord r;
  if (!doc || !doc->is_object() || !wf::Decode<ClaimReading>(*doc, r)) {
    return std::unexpected(damaged(path_, "it does not hold a whole claim"));
  }
  if (r.Phase == kPhaseMade) return {};
  r.Phase = std::string(kPhaseMade);
  const std::string text = jsonstrict::Encode(wf::Encode(r)) + "\n";
  auto written = pathutils::WriteFileAtomic(path_, text, claimWriteOptions());
  if (written) return {};
  // What failed to record the answer (a full disk) fails a new file too;
  // the claim's own block still takes its few more bytes. Torn by a crash,
  // it reads as damaged, which stops a rerun as the whole claim would.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    bool done = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<std::size_t>(st.st_blocks) * 512 >= text.size() &&
                ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    if (done && static_cast<std::size_t>(st.st_size) > text.size()) {
      done = ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    }
    ::close(fd);
    if (done) return {};
  }
  return std::unexpected(
      errors::Wrapf(fmt::format("mark remote write {} as made at {}", r.Target, strutil::Quote(path_)), written.error()));
}

std::expected<void, errors::Error> ClaimFile::Settle() const {
  if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(errors::FromErrno("remove remote write claim", path_, errno));
}

namespace {

// How to check a write first attempted at `attempt` (unknown: now), and how
// to send it again once checked.
std::string resendOf(const UnknownOutcome& how, std::optional<std::chrono::system_clock::time_point> attempt) {
  if (!how.ResendAt) return how.Resend;
  return how.ResendAt(attempt.value_or(std::chrono::system_clock::now()));
}

std::optional<std::chrono::system_clock::time_point> claimedAt(const Claim& claim) {
  auto at = strutil::ParseRFC3339Time(claim.ClaimedAt);
  if (!at) return std::nullopt;
  return *at;
}

// The time of the claim at `file`, read back (the answer of the run that
// holds it names the same instant a rerun reads from it).
std::optional<std::chrono::system_clock::time_point> claimedAt(const ClaimFile& file) {
  auto bytes = readClaimBytes(file.Path());
  if (!bytes || !bytes->has_value()) return std::nullopt;
  auto doc = jsonstrict::DecodeAny(**bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("claimedAt");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  auto at = strutil::ParseRFC3339Time(it->get<std::string>());
  if (!at) return std::nullopt;
  return *at;
}

// The step of an unknown outcome: check first, then how the claim is let
// go. The run whose answer was lost and every rerun its claim refuses say
// the same.
std::string unknownStep(const ClaimFile& file, const UnknownOutcome& how,
                        std::optional<std::chrono::system_clock::time_point> attempt) {
  const std::string resend = resendOf(how, attempt);
  std::string step = fmt::format(
      "Do not send it again: it may have reached the service, so check whether it took effect first. {}", resend);
  if (!strutil::Contains(resend, file.Path())) {
    step += fmt::format(" The claim {} keeps this very write from being sent again: delete it only once the check "
                        "shows the write did not take effect.",
                        file.Path());
  }
  return step;
}

}  // namespace

bool OwnedByThisProcess(const Claim& claim) {
  return claim.PID == ::getpid() && claim.Host == localHost() && claim.OwnerStarted == startedText(claim.PID);
}

namespace {

// Whose a claim of the same request to another target is, said where this
// run's write goes elsewhere; "" when it goes to the claim's own target.
std::string otherTarget(const Claim& claim, const Write* asked) {
  if (asked == nullptr || asked->Target == claim.Target) return {};
  return fmt::format(
      " The claim is of {}, and this run's write goes to {}: the same request, refused here too, since both may "
      "reach the same store.",
      claim.Target, asked->Target);
}

nlohmann::ordered_json claimDetails(const ClaimFile& file, const Claim& claim, const Write* asked) {
  nlohmann::ordered_json details{{"claimPath", file.Path()},
                                 {"target", claim.Target},
                                 {"digest", claim.Digest},
                                 {"claimedAt", claim.ClaimedAt}};
  if (asked != nullptr && asked->Target != claim.Target) details["requestTarget"] = asked->Target;
  return details;
}

// The step of a write the service accepted whose answer could not be
// recorded, for the run that had the answer and every rerun after it.
std::string madeStep(const ClaimFile& file, bool answerHere) {
  return fmt::format("Do not send it again: the write was made, and its answer is in {}. Keep that answer, then fix "
                     "what could not be written for the next command; the claim {} keeps this very write from being "
                     "sent again until you delete it.",
                     answerHere ? "error.details.answer" : "error.details.answer of the run that made it",
                     file.Path());
}

}  // namespace

errors::Error OutcomeUnknownError(const ClaimFile& file, const Claim& claim, const UnknownOutcome& how,
                                  const Write* asked) {
  const std::string reason = how.Reason.empty() ? std::string(kReasonOutcomeUnknown) : how.Reason;
  const std::string other = otherTarget(claim, asked);
  errors::Options options = {
      errors::WithReason(reason), errors::WithRetryable(false), errors::WithSnapshot(file.Path()),
      errors::WithHint(unknownStep(file, how, claimedAt(claim)) + other),
      errors::WithDetails(claimDetails(file, claim, asked)),
  };
  if (!how.Subreason.empty()) options.push_back(errors::WithSubreason(how.Subreason));
  return errors::newError(errors::Category::API,
                          fmt::format("the outcome of {} is unknown: an earlier run claimed {} and ended before its "
                                      "answer was recorded ({} stands){}",
                                      how.What, claimDescription(claim), strutil::Quote(file.Path()), other),
                          options);
}

errors::Error MadeEarlierError(const ClaimFile& file, const Claim& claim, const Write* asked) {
  const std::string other = otherTarget(claim, asked);
  return errors::NewValidation(
      fmt::format("the write {} was made by an earlier run: the service accepted it, and its answer could not be "
                  "recorded ({} stands){}",
                  claim.Target, strutil::Quote(file.Path()), other),
      {errors::WithReason(std::string(kReasonUnrecorded)), errors::WithRetryable(false),
       errors::WithSnapshot(file.Path()), errors::WithDetails(claimDetails(file, claim, asked)),
       errors::WithHint(madeStep(file, false) + other)});
}

bool IsInProgress(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s != nullptr && s->Reason == kReasonInProgress;
}

bool IsOutcomeUnknown(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s != nullptr && errors::ImpliedOutcomeOf(s->Reason) == errors::ImpliedOutcome::Unknown;
}

bool RefusedOutright(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  if (s == nullptr) return false;  // a plain error is an internal fault: it proves nothing
  // A connection the gateway never accepted carried nothing, nor did a
  // write stopped by an interrupt before it was sent, nor one the gateway
  // turned away with a status below 500 (a rate limit, a bad request).
  const errors::ImpliedOutcome implied = errors::ImpliedOutcomeOf(s->Reason);
  if (implied == errors::ImpliedOutcome::Unknown) return false;
  if (s->Reason == errors::reasons::kGatewayUnreachable || s->Subreason == errors::reasons::kWriteNotSent) return true;
  if (s->Reason == errors::reasons::kGatewayHttpError && s->HttpStatus >= 400 && s->HttpStatus < 500) return true;
  // A tool endpoint's own 5xx (the remote registry's runner): no answer
  // of the tool's, whatever its reason implies.
  if (s->Reason == "mcp_upstream_internal_error" && s->Subreason == "upstream_unavailable") return false;
  return implied == errors::ImpliedOutcome::Refused;
}

errors::Error UnsettledWriteError(const UnknownOutcome& how, const errors::Error& cause) {
  const std::string reason = how.Reason.empty() ? std::string(kReasonOutcomeUnknown) : how.Reason;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  if (const errors::Structured* s = cause.Find(); s != nullptr) {
    if (!s->Reason.empty()) details["cause_reason"] = s->Reason;
    if (!s->Subreason.empty()) details["cause_subreason"] = s->Subreason;
  }
  details["cause"] = errors::PublicMessage(cause);
  errors::Options options = {
      errors::WithReason(reason), errors::WithRetryable(false),
      errors::WithHint(fmt::format("Do not send it again: it may have reached the service. {}", resendOf(how, std::nullopt))),
      errors::WithDetails(std::move(details)), errors::WithCause(cause)};
  if (!how.Subreason.empty()) options.push_back(errors::WithSubreason(how.Subreason));
  if (const errors::Structured* s = cause.Find(); s != nullptr) {
    if (!s->ServerDiag.IsEmpty()) {
      errors::ServerDiagnostics diag = s->ServerDiag;
      diag.ServerRetryable.reset();  // the service's advice to resend does not hold for a write nobody can account for
      options.push_back(errors::WithServerDiag(diag));
    }
  }
  return errors::newError(errors::Category::API,
                          fmt::format("the outcome of {} is unknown: it was sent once and no answer proves what "
                                      "happened ({})",
                                      how.What, cause.Text()),
                          options);
}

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

std::optional<std::chrono::system_clock::time_point> ThisProcessStarted() {
  static const std::optional<std::chrono::system_clock::time_point> started =
      []() -> std::optional<std::chrono::system_clock::time_point> {
    auto running = procspawn::ProcessRunningFor(::getpid());
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (!running || perSecond <= 0) return std::nullopt;
    // The start is kept in whole clock ticks, cut down: the latest instant
    // it can have been is one tick on.
    const auto tick = std::chrono::nanoseconds(1'000'000'000 / perSecond);
    return std::chrono::system_clock::now() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(*running - tick);
  }();
  return started;
}

std::optional<std::string> RecentAnswer(const std::string& path, const Write& write, std::chrono::milliseconds window,
                                        std::optional<std::chrono::system_clock::time_point> keptSince) {
  auto bytes = readClaimBytes(path);
  if (!bytes || !bytes->has_value()) return std::nullopt;
  auto doc = jsonstrict::DecodeAny(**bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::string {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto at = strutil::ParseRFC3339Time(text("answeredAt"));
  if (text("target") != write.Target || text("digest") != write.Digest || !at) return std::nullopt;
  // Dated ahead of this clock it was not kept by a run launched with this
  // one (a clock set back, a copied file): it would answer for ever.
  const auto now = std::chrono::system_clock::now();
  if (*at > now || *at + window < now) return std::nullopt;
  if (keptSince && *at < *keptSince) return std::nullopt;
  auto answer = doc->find("answer");
  if (answer == doc->end() || !answer->is_string()) return std::nullopt;
  return answer->get<std::string>();
}

std::expected<void, errors::Error> KeepAnswer(const std::string& path, const Write& write, std::string_view answer,
                                              KeepAnswerOptions keep) {
  const nlohmann::ordered_json doc = {{"target", write.Target},
                                      {"digest", write.Digest},
                                      {"answeredAt", strutil::FormatRFC3339(std::chrono::system_clock::now(), 0)},
                                      // Kept as printed: a secret the service echoed stays out of the file.
                                      {"answer", errors::MaskRegisteredSecrets(answer)}};
  pathutils::AtomicWriteOptions opts;
  opts.sync = keep.durable;
  auto written = pathutils::WriteFileAtomic(path, jsonstrict::Encode(doc) + "\n", opts);
  if (!written) return std::unexpected(errors::Wrapf(fmt::format("keep the answer at {}", strutil::Quote(path)), written.error()));
  return {};
}

namespace {

// What a lost answer's cause said, in its own words: the service's text,
// else the cause's message (shown beside the outcome-unknown label).
std::string causeWords(const errors::Error& cause) {
  if (const errors::Structured* s = cause.Find(); s != nullptr) {
    if (!strutil::Blank(s->UpstreamMessage)) return s->UpstreamMessage;
    if (!strutil::Blank(s->Message)) return s->Message;
  }
  return cause.Text();
}

}  // namespace

errors::Error LostAnswerError(const ClaimFile& file, const UnknownOutcome& how, const errors::Error& cause) {
  const std::string reason = how.Reason.empty() ? std::string(kReasonOutcomeUnknown) : how.Reason;
  nlohmann::ordered_json details{{"claimPath", file.Path()}, {"cause", causeWords(cause)}};
  if (const errors::Structured* s = cause.Find(); s != nullptr) {
    if (!s->Reason.empty()) details["cause_reason"] = s->Reason;
    if (!s->Subreason.empty()) details["cause_subreason"] = s->Subreason;
  }
  errors::Options options = {errors::WithReason(reason), errors::WithRetryable(false),
                             errors::WithSnapshot(file.Path()), errors::WithHint(unknownStep(file, how, claimedAt(file))),
                             errors::WithDetails(std::move(details)), errors::WithCause(cause)};
  if (!how.Subreason.empty()) options.push_back(errors::WithSubreason(how.Subreason));
  if (const errors::Structured* s = cause.Find(); s != nullptr && !s->ServerDiag.IsEmpty()) {
    errors::ServerDiagnostics diag = s->ServerDiag;
    diag.ServerRetryable.reset();  // the service's advice to resend does not hold for a write nobody can account for
    options.push_back(errors::WithServerDiag(diag));
  }
  return errors::newError(errors::Category::API,
                          fmt::format("the outcome of {} is unknown: it was sent and no answer came back ({}); {} stands",
                                      how.What, cause.Text(), strutil::Quote(file.Path())),
                          options);
}

errors::Error UnrecordedAnswerError(const ClaimFile& file, std::string_view what, const nlohmann::ordered_json& answer,
                                    const errors::Error& cause) {
  // Unmarked (the claim cannot be written at all), a rerun still refuses
  // the write, as an unknown outcome.
  (void)file.MarkMade();
  return errors::NewValidation(
      fmt::format("{} was made: the service accepted it, and its answer could not be recorded ({})", what,
                  cause.Text()),
      {errors::WithReason(std::string(kReasonUnrecorded)), errors::WithRetryable(false),
       errors::WithSnapshot(file.Path()),
       errors::WithDetails(nlohmann::ordered_json{{"answer", answer},
                                                  {"claimPath", file.Path()},
                                                  {"cause", causeWords(cause)}}),
       errors::WithHint(madeStep(file, true)),
       errors::WithCause(cause)});
}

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

namespace {

struct SendingEntry {
  std::uint64_t id;
  std::string claimPath;
  UnknownOutcome how;
};

std::mutex& sendingMutex() {
  static std::mutex m;
  return m;
}

std::vector<SendingEntry>& sendingNow() {
  static std::vector<SendingEntry> entries;
  return entries;
}

}  // namespace

Sending::Sending(std::string claimPath, UnknownOutcome how) {
  static std::atomic<std::uint64_t> next{1};
  id_ = next.fetch_add(1);
  std::lock_guard lock(sendingMutex());
  sendingNow().push_back({id_, std::move(claimPath), std::move(how)});
}

Sending::~Sending() {
  std::lock_guard lock(sendingMutex());
  auto& entries = sendingNow();
  std::erase_if(entries, [&](const SendingEntry& e) { return e.id == id_; });
}

std::optional<errors::Error> StoppedInFlightError() {
  std::lock_guard lock(sendingMutex());
  const auto& entries = sendingNow();
  if (entries.empty()) return std::nullopt;
  const SendingEntry& first = entries.front();
  const errors::Error cause =
      errors::NewAPI("the run was stopped while the write was on its way and no answer had come",
                     {errors::WithReason(errors::reasons::kRequestCanceled)});
  if (first.claimPath.empty()) return UnsettledWriteError(first.how, cause);
  return LostAnswerError(ClaimFile(first.claimPath), first.how, cause);
}

errors::Error SettleFailed(const ClaimFile& file, const errors::Error& cause) {
  return errors::Wrapf(
      fmt::format("the write is settled but its claim {} could not be removed; a rerun will take it for an unknown "
                  "outcome until it is deleted",
                  strutil::Quote(file.Path())),
      cause);
}

namespace {

// A run stopped while it waited for another's claim sent nothing.
errors::Error interruptedWhileWaiting(const ClaimFile& file) {
  return errors::NewAPI(
      fmt::format("the write was not sent: the run was interrupted while another run held {}", strutil::Quote(file.Path())),
      {errors::WithReason(errors::reasons::kRequestCanceled), errors::WithSubreason(errors::reasons::kWriteNotSent),
       errors::WithRetryable(false), errors::WithSnapshot(file.Path()),
       errors::WithHint("Nothing was sent by this run; run the command again when it may finish.")});
}

std::optional<errors::Error> settleReported(const ClaimFile& file) {
  if (auto gone = file.Settle(); !gone) return SettleFailed(file, gone.error());
  return std::nullopt;
}

}  // namespace

std::expected<Performed, errors::Error> Perform(const ctx::Context& context, const ClaimFile& file, const Guard& guard,
                                                const DecideFunc& decide, const SendFunc& send) {
  using clock = std::chrono::steady_clock;
  constexpr auto kPoll = std::chrono::milliseconds(25);
  const auto deadline = clock::now() + guard.Wait;
  const std::stop_token stop = context.StopToken();
  Performed done;
  for (;;) {
    auto found = file.Examine();
    if (!found) return std::unexpected(found.error());
    if (found->State == Standing::Orphaned) {
      auto decided = decide(done.Waited);
      if (!decided) return std::unexpected(decided.error());
      if (decided->Needed) {
        if (found->Record->Made) return std::unexpected(MadeEarlierError(file, *found->Record, &guard.Name));
        return std::unexpected(OutcomeUnknownError(file, *found->Record, guard.Unknown, &guard.Name));
      }
      // The state records the write the gone owner made: that is its outcome.
      done.DoneBy = std::move(decided->DoneBy);
      done.SettleFailure = settleReported(file);
      return done;
    }
    if (found->State == Standing::InProgress) {
      if (stop.stop_requested()) return std::unexpected(interruptedWhileWaiting(file));
      // This process's own claim is a write it has in flight: waiting on it
      // could only wait for itself.
      if (clock::now() >= deadline || OwnedByThisProcess(*found->Record)) {
        return std::unexpected(InProgressError(file, *found->Record));
      }
      done.Waited = true;
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    if (auto begun = file.Begin(guard.Name, guard.SendAtOnce, guard.FlushBehind); !begun) {
      if (!IsInProgress(begun.error())) return std::unexpected(begun.error());
      done.Waited = true;  // another run took it between the look and the claim
      continue;
    }
    break;
  }
  // Under the claim: what the state says now decides, whatever was read
  // before the claim.
  auto decided = decide(done.Waited);
  if (!decided || !decided->Needed) {
    auto failure = settleReported(file);
    if (!decided) return std::unexpected(decided.error());
    done.DoneBy = std::move(decided->DoneBy);
    done.SettleFailure = std::move(failure);
    return done;
  }
  if (stop.stop_requested()) {
    (void)file.Settle();
    return std::unexpected(interruptedWhileWaiting(file));
  }
  // From here the write may reach the remote side: a claim left after this
  // point is an outcome nobody knows. Unmarked, nothing is sent.
  if (!guard.SendAtOnce) {
    if (auto marked = file.MarkSending(); !marked) {
      (void)file.Settle();
      return std::unexpected(marked.error());
    }
  }
  done.Sent = true;
  {
    const Sending onItsWay(file.Path(), guard.Unknown);
    done.How = send();
  }
  if (done.How != Ending::Unknown) done.SettleFailure = settleReported(file);
  return done;
}

}  // namespace sellbox::writeclaim
