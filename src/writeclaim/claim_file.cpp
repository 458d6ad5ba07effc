// The claim file: its record and field table, the one decoder every reader
// of a claim goes through, and the claim's life (taken, marked sending or
// made, examined, settled).
#include "writeclaim/claim_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/fields_passfail.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/strict.hpp"
#include "pathutils/beneath.hpp"
#include "pathutils/pathutils.hpp"
#include "procspawn/detached.hpp"
#include "strutil/random.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "writeclaim/claim_errors.hpp"
#include "writeclaim/claim_internal.hpp"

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
  std::string Answer;
  std::string Step;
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
      wf::Member("claimedAt", &R::ClaimedAt), wf::Member("phase", &R::Phase, wf::Emit::OmitEmpty),
      wf::Member("answer", &R::Answer, wf::Emit::OmitEmpty), wf::Member("step", &R::Step, wf::Emit::OmitEmpty));
  return table;
}

using ClaimReading = wf::PassFail<wf::Rules{}>;

// Read once: every claim and kept answer of the process names it, and each
// look at an owner compares with it.
const std::string& localHost() {
  static const std::string host = [] {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return host;
}

std::string startedText(std::int64_t pid) {
  const auto text = [](std::optional<std::chrono::system_clock::time_point> started) {
    return started ? strutil::FormatRFC3339(*started, 0, true) : std::string();
  };
  // This process's own start is read once: every claim it takes names it.
  static const std::int64_t self = ::getpid();
  if (pid != self) return text(procspawn::ProcessStartTime(pid));
  static const std::string own = [&] {
    const auto& since = internal::OwnStartAfterBoot();
    return text(since ? procspawn::WallTimeAfterBoot(*since) : std::nullopt);
  }();
  return own;
}

// The one reading of a claim's bytes: the record when they hold a whole
// claim, else what is wrong with them (for the damaged-claim error).
std::expected<ClaimRecord, std::string_view> decodeClaimRecord(const std::string& bytes) {
  if (auto dup = jsonstrict::RejectDuplicateKeys(bytes); !dup) return std::unexpected("not one JSON object");
  auto doc = jsonstrict::DecodeAny(bytes);
  if (!doc || !doc->is_object()) return std::unexpected("not one JSON object");
  ClaimRecord r;
  if (!wf::Decode<ClaimReading>(*doc, r) || r.Schema != kSchema || strutil::Blank(r.Target) ||
      !strutil::IsSHA256Hex(r.Digest) || strutil::Blank(r.Host) || r.PID <= 0) {
    return std::unexpected("it does not hold a whole claim");
  }
  return r;
}

// The owner that bytes which do not hold a whole claim still name (its
// record opens with the host and the pid), when they name one whole.
std::optional<Claim> ownerNamedBy(std::string_view bytes) {
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const std::string open = fmt::format("\"{}\":\"", key);
    const std::size_t at = bytes.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t from = at + open.size();
    const std::size_t to = bytes.find_first_of("\"\\", from);
    if (to == std::string_view::npos || bytes[to] != '"') return std::nullopt;
    return std::string(bytes.substr(from, to - from));
  };
  auto host = text("host");
  const std::string pidKey = "\"pid\":";
  const std::size_t at = bytes.find(pidKey);
  if (!host || strutil::Blank(*host) || at == std::string_view::npos) return std::nullopt;
  std::size_t end = at + pidKey.size();
  std::int64_t pid = 0;
  for (; end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9' && pid < (std::int64_t{1} << 40); ++end) {
    pid = pid * 10 + (bytes[end] - '0');
  }
  // Digits cut by the end of the bytes may be part of another pid.
  if (pid <= 0 || end >= bytes.size() || (bytes[end] != ',' && bytes[end] != '}')) return std::nullopt;
  Claim c;
  c.Host = std::move(*host);
  c.PID = pid;
  c.OwnerStarted = text("ownerStarted").value_or(std::string());
  return c;
}

// The claim at `path`; nullopt when there is none. A file that is not a
// whole claim is the damaged-claim error.
std::expected<std::optional<ClaimRecord>, errors::Error> readClaimRecord(const std::string& path,
                                                                         std::pair<dev_t, ino_t>* identity = nullptr) {
  // A claim's name appears only once its record is whole (createWhole), so
  // bytes that are not one were torn by a crash or an edit.
  auto bytes = internal::ReadClaimBytes(path, identity);
  if (!bytes) return std::unexpected(bytes.error());
  if (!bytes->has_value()) return std::optional<ClaimRecord>();
  auto record = decodeClaimRecord(**bytes);
  if (!record) return std::unexpected(internal::DamagedClaimError(path, record.error()));
  return std::optional<ClaimRecord>(std::move(*record));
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

// A claim this process created, held open until it is settled.
struct OpenClaim {
  std::string Path;
  ClaimRecord Record;
  std::string Text;  // the bytes the file holds
  int FD = -1;
  std::string AnswerPath;  // set once the write's answer is in the file
};

// Past this many claims held at once (a run of writes whose outcomes stay
// unknown), the oldest without an answer is let go and settles by its name
// alone.
constexpr std::size_t kMaxOpenClaims = 16;

struct OpenClaims {
  std::mutex Mu;
  std::vector<OpenClaim> Held;
};

OpenClaims& openClaims() {
  static OpenClaims* claims = new OpenClaims;  // never destroyed: the process may end on any thread
  return *claims;
}

void holdOpen(OpenClaim claim) {
  OpenClaims& open = openClaims();
  std::lock_guard lock(open.Mu);
  // One taken again at the same path (the first was deleted meanwhile) is
  // the file there now.
  std::erase_if(open.Held, [&](const OpenClaim& held) {
    if (held.Path != claim.Path) return false;
    ::close(held.FD);
    return true;
  });
  if (open.Held.size() >= kMaxOpenClaims) {
    // One holding its answer stays: its settle puts that answer in place.
    auto oldest = std::find_if(open.Held.begin(), open.Held.end(),
                               [](const OpenClaim& held) { return held.AnswerPath.empty(); });
    if (oldest != open.Held.end()) {
      ::close(oldest->FD);
      open.Held.erase(oldest);
    }
  }
  open.Held.push_back(std::move(claim));
}

// The open claim at `path`, no longer held; nullopt when none is.
std::optional<OpenClaim> releaseOpen(const std::string& path) {
  OpenClaims& open = openClaims();
  std::lock_guard lock(open.Mu);
  for (auto it = open.Held.begin(); it != open.Held.end(); ++it) {
    if (it->Path != path) continue;
    OpenClaim claim = std::move(*it);
    open.Held.erase(it);
    return claim;
  }
  return std::nullopt;
}

// The claim at `path` is about to be replaced by name: the file held open
// would no longer be it.
void forgetOpen(const std::string& path) {
  if (auto claim = releaseOpen(path)) ::close(claim->FD);
}

bool pwriteAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

enum class Created { Done, Exists, Otherwise };

// Gives the unnamed file `file` the name `name` in `dirFd`; fails with
// EEXIST when any entry stands there. Through /proc where it is mounted
// (any user), else by the descriptor itself (which needs privilege).
int linkUnnamed(int file, int dirFd, const std::string& name) {
  const std::string self = fmt::format("/proc/self/fd/{}", file);
  if (::linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  return ::linkat(file, "", dirFd, name.c_str(), AT_EMPTY_PATH);
}

// Where unnamed files are not supported: a whole claim written under a
// temporary name of the atomic writer's form (what a sweep of a killed
// run's leftovers removes), then linked to its name and the temporary
// dropped. -1 with errno as the link left it.
int createNamedThenLink(int dirFd, const std::string& name, std::string_view text) {
  auto part = strutil::RandomHex(8);
  if (!part) {
    errno = EIO;
    return -1;
  }
  const std::string tmp = name + "." + *part + ".tmp";
  const int file = ::openat(dirFd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) return -1;
  int rc = ::fchmod(file, 0600) == 0 && pathutils::WriteAll(file, text) ? 0 : -1;
  if (rc == 0) rc = ::linkat(dirFd, tmp.c_str(), dirFd, name.c_str(), 0);
  const int err = errno;
  (void)::unlinkat(dirFd, tmp.c_str(), 0);
  if (rc != 0) {
    ::close(file);
    errno = err;
    return -1;
  }
  return file;
}

// The claim made where it belongs, whole before its name appears: an
// unnamed file in the claim's folder is given its record and then linked
// to its name, which fails on any entry already there (a link included).
// A reader therefore meets no claim or a whole one, never a file still
// being written. One create, one link, and the folder flushed once; no
// lock, no rename. Otherwise (no folder yet, a failure to say) the atomic
// writer makes it. `fd` receives the claim's file, left open.
Created createWhole(const std::string& path, std::string_view text, int& fd) {
  const std::string dir = pathutils::SlashDir(path);
  const std::string name(pathutils::SlashBase(path));
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return Created::Otherwise;
  const auto fail = [&](int file, int err) {
    if (file >= 0) ::close(file);
    ::close(dirFd);
    return err == EEXIST ? Created::Exists : Created::Otherwise;
  };
  int file = ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file >= 0) {
    // 0600 whatever the umask; a claim that is not whole is not taken
    // (nothing was sent): the atomic writer tries again and says why.
    if (::fchmod(file, 0600) != 0 || !pathutils::WriteAll(file, text)) return fail(file, errno);
    if (linkUnnamed(file, dirFd, name) != 0) return fail(file, errno);
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    file = createNamedThenLink(dirFd, name, text);
    if (file < 0) return fail(-1, errno);
  } else {
    return fail(-1, errno);
  }
  if (::fsync(dirFd) != 0) {
    // Not durable, so not taken: the name goes while it is still this file.
    struct stat held {}, named {};
    if (::fstat(file, &held) == 0 && ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      (void)::unlinkat(dirFd, name.c_str(), 0);
    }
    return fail(file, EIO);
  }
  ::close(dirFd);
  fd = file;
  return Created::Done;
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

}  // namespace

namespace internal {

const std::optional<std::chrono::nanoseconds>& OwnStartAfterBoot() {
  static const std::optional<std::chrono::nanoseconds> since = procspawn::ProcessStartAfterBoot(::getpid());
  return since;
}

std::expected<std::optional<std::string>, errors::Error> ReadClaimBytes(const std::string& path,
                                                                       std::pair<dev_t, ino_t>* identity) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return std::unexpected(DamagedClaimError(path, "it is a symbolic link"));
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
    return std::unexpected(DamagedClaimError(path, "it is not a small regular file"));
  }
  if (identity != nullptr) *identity = {st.st_dev, st.st_ino};
  auto bytes = pathutils::ReadDescriptor(pathutils::UniqueFd(fd), path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<void, errors::Error> CheckClaimStore(const std::string& configDir, const std::string& dir) {
  const auto refused = [&](const std::string& what, const std::string& fix) {
    return std::unexpected(errors::NewValidation(
        fmt::format("the claim store {} is refused, so this write was not sent: {}", strutil::Quote(dir), what),
        {errors::WithReason(std::string(kReasonUnavailable)), errors::WithRetryable(false), errors::WithSnapshot(dir),
         errors::WithDetails(nlohmann::ordered_json{{"claimPath", dir}, {"claimStore", dir}}),
         errors::WithHint(fmt::format("Nothing was sent. {}, then run the command again.", fix))}));
  };
  auto opened = pathutils::OpenConfigFolder(configDir, pathutils::SlashBase(dir), /*create=*/false);
  if (!opened) {
    if (pathutils::AsBeneathRefusal(opened.error()) != nullptr) {
      return refused("it is a symbolic link, and claims are kept only in the configuration folder itself",
                     fmt::format("Remove the link {} (the next run makes the folder in its place)", dir));
    }
    return std::unexpected(UnavailableError(pathutils::JoinPath(dir, "*.claim"), opened.error()));
  }
  if (!opened->has_value()) return {};
  struct stat st {};
  if (::fstat((*opened)->Get(), &st) != 0) {
    return std::unexpected(UnavailableError(pathutils::JoinPath(dir, "*.claim"), errors::FromErrno("stat", dir, errno)));
  }
  const uid_t self = ::geteuid();
  if (st.st_uid != self) {
    return refused(fmt::format("it is owned by uid {}, not by this user (uid {}), and its owner could delete a claim "
                               "and let a write be sent twice",
                               st.st_uid, self),
                   fmt::format("Move {} aside (the next run makes this user's own in its place)", dir));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refused(fmt::format("it is writable by its group or others (mode {:04o}), who could delete a claim and let "
                               "a write be sent twice",
                               st.st_mode & 07777),
                   fmt::format("Make it this user's alone (chmod 700 {})", dir));
  }
  return {};
}

Owner ThisOwner() {
  const std::int64_t pid = ::getpid();
  std::string host = localHost();
  if (strutil::Blank(host)) host = "localhost";
  return Owner{std::move(host), pid, startedText(pid)};
}

bool IsThisProcess(const Owner& owner) {
  return owner.PID == ::getpid() && owner.Host == ThisOwner().Host && owner.Started == startedText(owner.PID);
}

bool OwnerGone(const Owner& owner) {
  return judgeOwner(Claim{"", "", owner.Host, owner.PID, owner.Started, "", false, "", ""}) == Standing::Orphaned;
}

std::optional<std::chrono::system_clock::time_point> ClaimedAtOf(const ClaimFile& file) {
  auto record = readClaimRecord(file.Path());
  if (!record || !record->has_value()) return std::nullopt;
  auto at = strutil::ParseRFC3339Time((*record)->ClaimedAt);
  if (!at) return std::nullopt;
  return *at;
}

std::string_view AnswerSuffix(AnswerName answer) {
  // By AnswerName, in its order.
  static constexpr std::string_view kSuffixes[] = {".answer", ".answer.json", ".json", ".claim.answer.json"};
  static_assert(std::size(kSuffixes) == static_cast<std::size_t>(AnswerName::AfterClaim) + 1);
  return kSuffixes[static_cast<std::size_t>(answer)];
}

bool HoldsClaim(const ClaimFile& claim) {
  OpenClaims& open = openClaims();
  std::lock_guard lock(open.Mu);
  for (const OpenClaim& held : open.Held) {
    if (held.Path == claim.Path()) return true;
  }
  return false;
}

std::optional<Write> WriteOf(const ClaimFile& claim) {
  {
    OpenClaims& open = openClaims();
    std::lock_guard lock(open.Mu);
    for (const OpenClaim& held : open.Held) {
      if (held.Path == claim.Path()) return Write{held.Record.Target, held.Record.Digest};
    }
  }
  auto found = claim.Examine();
  if (!found || found->Record() == nullptr) return std::nullopt;
  return Write{found->Record()->Target, found->Record()->Digest};
}

std::optional<std::expected<void, errors::Error>> KeepAnswerInClaim(const ClaimFile& claim, const Write& write,
                                                                   const nlohmann::ordered_json& kept) {
  const nlohmann::ordered_json* answer = jsonstrict::Member(kept, "answer");
  if (answer == nullptr || !answer->is_string()) return std::nullopt;
  OpenClaims& open = openClaims();
  std::lock_guard lock(open.Mu);
  OpenClaim* held = nullptr;
  for (OpenClaim& c : open.Held) {
    if (c.Path == claim.Path() && c.Record.Target == write.Target && c.Record.Digest == write.Digest) held = &c;
  }
  if (held == nullptr) return std::nullopt;
  struct stat st {};
  if (::fstat(held->FD, &st) != 0 || st.st_nlink == 0) {
    // Deleted or replaced meanwhile: the answer is kept by its own name.
    ::close(held->FD);
    std::erase_if(open.Held, [&](const OpenClaim& c) { return &c == held; });
    return std::nullopt;
  }
  // One record read both ways: as a claim, a made write with its answer
  // (what a rerun is told should this run end before it settles); as a
  // kept answer, by the members the answer's record adds.
  ClaimRecord r = held->Record;
  r.Phase = std::string(kPhaseMade);
  r.Answer = answer->get<std::string>();
  nlohmann::ordered_json both = wf::Encode(r);
  for (const auto& [key, value] : kept.items()) {
    if (!both.contains(key)) both[key] = value;
  }
  std::string text = jsonstrict::Encode(both) + "\n";
  bool whole = pwriteAll(held->FD, text);
  if (whole && text.size() < held->Text.size()) whole = ::ftruncate(held->FD, static_cast<off_t>(text.size())) == 0;
  if (!whole) {
    const int err = errno;
    // The claim as it was, so that it still reads as one (it is no longer
    // than what it held).
    if (pwriteAll(held->FD, held->Text)) (void)::ftruncate(held->FD, static_cast<off_t>(held->Text.size()));
    return std::expected<void, errors::Error>(std::unexpect, errors::FromErrno("write", claim.Path(), err));
  }
  held->Text = std::move(text);
  held->AnswerPath = claim.AnswerPath();
  return std::expected<void, errors::Error>();
}

}  // namespace internal

ClaimFile::ClaimFile(std::string path, AnswerName answer) : path_(std::move(path)), answer_(answer) {
  const std::string_view stem = std::string_view(path_).substr(
      0, path_.size() - (path_.ends_with(internal::kClaimSuffix) ? internal::kClaimSuffix.size() : 0));
  answerPath_ = std::string(stem).append(internal::AnswerSuffix(answer));
}

Write NameWrite(std::string target, std::string_view sent) { return Write{std::move(target), strutil::SHA256Hex(sent)}; }

std::expected<Found, errors::Error> ClaimFile::Examine() const {
  std::pair<dev_t, ino_t> identity{};
  auto bytes = internal::ReadClaimBytes(path_, &identity);
  if (!bytes) return std::unexpected(bytes.error());
  if (!bytes->has_value()) return Found{};
  auto record = decodeClaimRecord(**bytes);
  if (!record) {
    // Not a whole claim, but its owner still runs: a claim that owner is
    // rewriting in place (its answer going in), waited for like any held
    // claim. Only one whose owner is gone, or names none, is damaged.
    if (auto owner = ownerNamedBy(**bytes); owner && judgeOwner(*owner) == Standing::InProgress) {
      return Found{Standing::InProgress, std::move(*owner)};
    }
    return std::unexpected(internal::DamagedClaimError(path_, record.error()));
  }
  ClaimRecord& r = *record;
  Claim c{std::move(r.Target), std::move(r.Digest), std::move(r.Host), r.PID, std::move(r.OwnerStarted),
          std::move(r.ClaimedAt), r.Phase == kPhaseMade, r.Phase == kPhaseMade ? std::move(r.Answer) : std::string(),
          std::move(r.Step)};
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

std::expected<void, errors::Error> ClaimFile::Begin(const Write& write, BeginAs as, Sweep sweep) const {
  const bool sending = as == BeginAs::Sending;
  const std::int64_t pid = ::getpid();
  ClaimRecord r{std::string(kSchema), write.Target, write.Digest, localHost(), pid, startedText(pid),
                strutil::FormatRFC3339(std::chrono::system_clock::now(), 0),
                sending ? std::string() : std::string(kPhaseDeciding), std::string(), std::string()};
  if (strutil::Blank(r.Host)) r.Host = "localhost";
  const auto failed = [&](const errors::Error& cause) {
    return errors::Wrapf(fmt::format("claim remote write {} at {}", write.Target, strutil::Quote(path_)), cause);
  };
  // What a run killed inside this very write left behind.
  if (sweep == Sweep::InBegin) (void)pathutils::RemoveAbandonedWriterFiles(path_);
  std::string text = jsonstrict::Encode(wf::Encode(r)) + "\n";
  // A folder a path check guarded is reached through the atomic writer's
  // link-safe walk.
  const bool guarded = pathutils::GuardedOutputRoot(pathutils::CleanSlashPath(path_)).has_value();
  int fd = -1;
  const Created created = guarded ? Created::Otherwise : createWhole(path_, text, fd);
  std::expected<void, errors::Error> written;
  if (created == Created::Done) {
    holdOpen(OpenClaim{path_, std::move(r), std::move(text), fd, {}});
    return {};
  }
  if (created == Created::Otherwise) {
    // The claim is the first thing a first write puts beside its state, so
    // its folder may not exist yet.
    if (auto made = pathutils::MkdirAll(pathutils::SlashDir(path_), 0700); !made) {
      return std::unexpected(UnavailableError(path_, failed(made.error())));
    }
    pathutils::AtomicWriteOptions opts = claimWriteOptions();
    opts.noReplace = true;  // a claim already there is someone's write: never replaced
    opts.syncDir = true;    // on this thread, right after the create: no request leaves before it
    written = pathutils::WriteFileAtomic(path_, text, opts);
    if (written) return {};
  }
  if (created == Created::Exists || errors::Is(written.error(), errors::Condition::Exist)) {
    auto found = Examine();
    if (!found) return std::unexpected(found.error());
    if (found->Record()) return std::unexpected(InProgressError(*this, *found->Record()));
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
  forgetOpen(path_);
  auto record = readClaimRecord(path_);
  if (!record) return std::unexpected(record.error());
  if (!record->has_value()) return std::unexpected(internal::DamagedClaimError(path_, "it went before its write was sent"));
  ClaimRecord& r = **record;
  if (r.Phase.empty()) return {};
  r.Phase.clear();
  auto written = pathutils::WriteFileAtomic(path_, jsonstrict::Encode(wf::Encode(r)) + "\n", claimWriteOptions());
  if (!written) {
    return std::unexpected(errors::Wrapf(fmt::format("mark remote write {} as sent at {}", r.Target, strutil::Quote(path_)),
                                         written.error()));
  }
  return {};
}

std::expected<void, errors::Error> ClaimFile::MarkMade(std::string_view answer) const {
  // Larger answers stay out: the mark must fit where the claim lies.
  constexpr std::size_t kMadeAnswerLimit = 3 * 1024;
  internal::ForgetNotedAnswer(path_);
  forgetOpen(path_);
  auto record = readClaimRecord(path_);
  if (!record) return std::unexpected(record.error());
  if (!record->has_value()) return {};
  ClaimRecord& r = **record;
  if (r.Phase == kPhaseMade) return {};
  r.Phase = std::string(kPhaseMade);
  if (answer.size() <= kMadeAnswerLimit) r.Answer = std::string(answer);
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

std::expected<void, errors::Error> ClaimFile::MarkStopped(std::string_view step) const {
  auto record = readClaimRecord(path_);
  if (!record) return std::unexpected(record.error());
  if (!record->has_value()) return {};
  ClaimRecord& r = **record;
  // Only a write still on its way: a made mark is the better answer.
  const internal::Owner self = internal::ThisOwner();
  if (!r.Phase.empty() || r.PID != self.PID || r.Host != self.Host) return {};
  r.Step = std::string(step);
  auto written = pathutils::WriteFileAtomic(path_, jsonstrict::Encode(wf::Encode(r)) + "\n", claimWriteOptions());
  if (!written) {
    return std::unexpected(
        errors::Wrapf(fmt::format("note the stopped run's step on {}", strutil::Quote(path_)), written.error()));
  }
  return {};
}

std::expected<void, errors::Error> ClaimFile::Settle() const {
  // The answer this run was given, kept for the runs launched with it
  // whatever state the caller records it in.
  internal::KeepNotedAnswer(*this);
  if (auto open = releaseOpen(path_)) {
    ::close(open->FD);
    if (!open->AnswerPath.empty()) {
      // The claim holds its write's answer: it becomes the kept answer, in
      // place of an older one, by one rename. Left standing when that
      // fails, it reads as the made write it is.
      if (::rename(path_.c_str(), open->AnswerPath.c_str()) == 0 || errno == ENOENT) return {};
      return std::unexpected(errors::FromErrno("keep the answer of remote write claim", path_, errno));
    }
  }
  if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(errors::FromErrno("remove remote write claim", path_, errno));
}

bool OwnedByThisProcess(const Claim& claim) {
  return claim.PID == ::getpid() && claim.Host == localHost() && claim.OwnerStarted == startedText(claim.PID);
}

}  // namespace sellbox::writeclaim
