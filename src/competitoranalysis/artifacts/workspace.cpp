// The private workspace of a collect output directory: the owner manifest beside `.competitor-analysis`, which
// holds the runs, staging, `current.json` and the write lock with its heartbeat. Only what the owner manifest
// names is ever created or removed there, and recovery takes away only what carries this owner's marks.
#include "competitoranalysis/artifacts/workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/random.hpp"

namespace sellbox::competitoranalysis {
namespace {

using ojson = nlohmann::ordered_json;

// The list is written into each new owner manifest and compared again by wsValidateOwner, so
// changing an entry makes workspaces created earlier count as not ours.
const std::vector<std::string>& wsOwnedPaths() {
  static const std::vector<std::string> paths = {
      ".competitor-analysis-owner.json", ".competitor-analysis",         ".competitor-analysis/current.json",
      ".competitor-analysis/runs",       ".competitor-analysis/staging", ".competitor-analysis/write.lock"};
  return paths;
}

namespace wsf = jsonstrict::fields;

// The manifest that claims an output directory's workspace: what it names
// is all this program will ever create or remove there.
struct WsOwnerRecord {
  // Zero is never the version written, which is 1, so a record left at its defaults cannot pass
  // for ours.
  std::int64_t SchemaVersion = 0;
  std::string Owner;
  std::string Workspace;
  std::vector<std::string> OwnedPaths;
};

// The tag argument only selects the table by record type, which lets the overloads share one name.
// The table is built on the first call and handed out by reference afterwards.
const auto& FieldsOf(std::type_identity<WsOwnerRecord>) {
  using R = WsOwnerRecord;
  static const auto table =
      wsf::Record<R>("owner_manifest", wsf::Bytes::Frozen, wsf::Member("schema_version", &R::SchemaVersion),
                     wsf::Member("owner", &R::Owner), wsf::Member("workspace", &R::Workspace),
                     wsf::Member("owned_paths", &R::OwnedPaths));
  return table;
}

// The two members of a snapshot manifest that say whose it is; the rest of
// it is its reader's business.
struct WsManifestClaim {
  std::int64_t SchemaVersion = 0;
  std::string Owner;
};

const auto& FieldsOf(std::type_identity<WsManifestClaim>) {
  using R = WsManifestClaim;
  // This record is only decoded in this code, while the ones marked Frozen are also encoded and
  // written to disk.
  static const auto table = wsf::Record<R>("manifest_claim", wsf::Bytes::Free,
                                           wsf::Member("schema_version", &R::SchemaVersion), wsf::Member("owner", &R::Owner));
  return table;
}

// Marks, lock records and manifests are judged whole (ours or not), so a
// member of another type reads as absent; only a value that is no object is
// refused.
struct WsJudgedDialect {
  using Error = std::string;
  // A lock whose owner is a number, for instance, is not reported as a type error; it simply fails
  // the comparison with our owner name, and the file is left alone.
  static constexpr wsf::Rules kRules{.null_record_empty = false, .wrong_type_absent = true};
  static Error WrongType(const wsf::Mismatch& /*m*/) { return "lock record is not a JSON object"; }
  static Error Missing(std::string_view key) { return fmt::format("{} is missing", key); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return fmt::format("{} is unknown", key); }
};

// The owner manifest's reading words its one fault on its own.
struct WsOwnerDialect : WsJudgedDialect {
  // Hides the base function of the same name. The call is resolved at compile time through the
  // dialect type, so no virtual function is involved, and the rules and other wordings are
  // inherited.
  static Error WrongType(const wsf::Mismatch& /*m*/) { return "not a JSON object"; }
};

// The first JSON value of `bytes` (`whole` requires nothing but white space
// after it), or the parser's own text of why not.
std::expected<ojson, std::string> wsParse(std::string_view bytes, bool whole) {
  ojson j;
  try {
    // The two ways differ on trailing bytes: for {"a":1}xx the full parse fails, while the stream
    // stops after the closing brace and gives the object.
    if (whole) {
      j = ojson::parse(bytes);
    } else {
      std::istringstream in{std::string(bytes)};
      in >> j;
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return j;
}

// Both the writer and the check of an existing manifest take their value from here, so the two
// cannot drift apart.
WsOwnerRecord wsOwnerManifest() { return {1, kArtifactOwner, kArtifactWorkspaceName, wsOwnedPaths()}; }

std::string wsJoin(const std::string& dir, std::string_view name) {
  // Both "/out" and "/out/" joined with "runs" give "/out/runs".
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// lstat with its errno: 0 when the entry exists.
int wsLstat(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0 ? 0 : errno; }

// The errno value is an argument so that a caller can save it before a close or unlink overwrites
// it.
errors::Error wsErrno(std::string_view op, const std::string& path, int e) { return errors::FromErrno(op, path, e); }

// Writes all bytes at the file's position; an error names the path.
errors::Error wsWriteAll(int fd, std::string_view bytes, const std::string& path) {
  // A write may take only part of the buffer: if 60 of 100 bytes go through, the view shrinks to
  // the remaining 40 and the loop writes those.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return wsErrno("write", path, errno);
    }
    // Without this check a write that makes no progress would keep the loop spinning for ever.
    if (n == 0) return errors::New("write " + path + ": short write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// An exclusive create, write, flush and close; on a failure after the
// create the file is closed and deleted. `what` names the file in errors.
errors::Error wsCreateExclusive(const std::string& path, std::string_view bytes, std::string_view createText,
                                std::string_view writeText, std::string_view syncText, std::string_view closeText,
                                int* createErrno = nullptr) {
  // O_EXCL lets the kernel decide between competing creators: exactly one succeeds and the rest
  // get EEXIST. The write lock is built on that. A symbolic link at the path is refused as well.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int e = errno;
    // Set only when the open itself failed. After a later failure the caller still sees its own 0,
    // so EEXIST always means that somebody else's file is there.
    if (createErrno != nullptr) *createErrno = e;
    return errors::Wrapf(createText, wsErrno("open", path, e));
  }
  // The cause is built as an argument, before this body runs, so its errno is the one of the
  // failed step and not of the close or unlink here.
  auto fail = [&](std::string_view text, errors::Error cause) {
    ::close(fd);
    ::unlink(path.c_str());
    return errors::Wrapf(text, std::move(cause));
  };
  if (errors::Error err = wsWriteAll(fd, bytes, path)) return fail(writeText, err);
  // The content is flushed before success is reported, so that a crash afterwards does not leave a
  // claimed file with missing bytes.
  if (::fsync(fd) != 0) return fail(syncText, wsErrno("fsync", path, errno));
  // This path does not go through fail(), because the descriptor must not be closed a second time;
  // its number may already belong to another thread's file.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return errors::Wrapf(closeText, wsErrno("close", path, e));
  }
  return {};
}

errors::Error wsValidateOwner(const ctx::Context& context, const std::string& ownerPath) {
  auto bytes = readRegularFileContext(context, ownerPath);
  if (!bytes) return errors::Wrapf("read artifact workspace owner manifest", bytes.error());
  // The whole file has to be one JSON value; extra text after the object makes the manifest
  // invalid.
  auto j = wsParse(*bytes, true);
  if (!j) return errors::Wrapf("decode artifact workspace owner manifest", errors::New(j.error()));
  WsOwnerRecord read;
  if (auto ok = wsf::Decode<WsOwnerDialect>(*j, read); !ok) {
    return errors::Wrapf("decode artifact workspace owner manifest", errors::New(ok.error()));
  }
  // Ours only when it claims exactly what this build would claim.
  if (!wsf::Equal(read, wsOwnerManifest())) {
    return errors::New(fmt::format("artifact workspace owner manifest is not owned by {}", kArtifactOwner));
  }
  return {};
}

errors::Error wsCreateOwner(const ctx::Context& context, const std::string& outputDir, const std::string& ownerPath,
                            int* createErrno) {
  const std::string bytes = competitorJSONBytes(wsf::Encode(wsOwnerManifest()));
  // The last point at which cancellation leaves nothing behind; from the next call on, the file
  // exists or the creation has failed.
  if (errors::Error err = ContextErr(context)) return err;
  if (errors::Error err = wsCreateExclusive(ownerPath, bytes, "create artifact workspace owner manifest",
                                            "write artifact workspace owner manifest",
                                            "sync artifact workspace owner manifest",
                                            "close artifact workspace owner manifest", createErrno)) {
    return err;
  }
  // Flushing the file does not make its directory entry durable, so the directory is synced too.
  // If that fails, the manifest stays and the error is returned.
  if (auto synced = syncDirectoryForOS("linux", outputDir); !synced) return synced.error();
  return {};
}

errors::Error wsEnsureDirectory(const std::string& dir) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a directory is rejected by the type check
  // below.
  int e = wsLstat(dir, st);
  if (e == ENOENT) {
    // EEXIST means that another process made the entry after the first look. The second lstat then
    // decides whether it really is a directory.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return errors::Wrapf(fmt::format("create artifact directory {}", dir), wsErrno("mkdir", dir, errno));
    }
    e = wsLstat(dir, st);
  }
  if (e != 0) return errors::Wrapf(fmt::format("inspect artifact directory {}", dir), wsErrno("lstat", dir, e));
  if (!S_ISDIR(st.st_mode)) return errors::New("artifact path is not a directory: " + dir);
  return {};
}

// Names in a directory in ascending byte order ("." and ".." left out).
std::expected<std::vector<std::string>, errors::Error> wsListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(wsErrno("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must be zero before each call.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return std::unexpected(wsErrno("readdir", dir, e));
  // Directory order is arbitrary; sorting makes recovery handle entries, and hit its first error,
  // in the same order on each run.
  std::sort(names.begin(), names.end());
  return names;
}

// The mark a staging directory carries until its manifest is sealed.
struct WsStagingMark {
  std::int64_t SchemaVersion = 0;
  std::string Owner;
  std::string Kind;
  std::string Token;
};

const auto& FieldsOf(std::type_identity<WsStagingMark>) {
  using R = WsStagingMark;
  static const auto table =
      wsf::Record<R>("staging_mark", wsf::Bytes::Frozen, wsf::Member("schema_version", &R::SchemaVersion),
                     wsf::Member("owner", &R::Owner), wsf::Member("kind", &R::Kind), wsf::Member("token", &R::Token));
  return table;
}

// The write lock's content; only owner and token are ever judged.
struct WsLockRecord {
  std::string owner;
  std::string token;
  // Written for information only. Whether a holder is alive is judged by the file's modification
  // time, never by looking up this process.
  std::int64_t pid = 0;
  std::string createdAt;
};

const auto& FieldsOf(std::type_identity<WsLockRecord>) {
  using R = WsLockRecord;
  static const auto table =
      wsf::Record<R>("lock_record", wsf::Bytes::Frozen, wsf::Member("owner", &R::owner), wsf::Member("token", &R::token),
                     wsf::Member("pid", &R::pid), wsf::Member("created_at", &R::createdAt));
  return table;
}

// The lock record from the first JSON value of `bytes` (`whole` requires
// nothing but white space after it).
std::expected<WsLockRecord, std::string> wsDecodeLock(std::string_view bytes, bool whole) {
  auto j = wsParse(bytes, whole);
  if (!j) return std::unexpected(j.error());
  WsLockRecord r;
  if (auto ok = wsf::Decode<WsJudgedDialect>(*j, r); !ok) return std::unexpected(ok.error());
  return r;
}

std::string wsFormatWait(std::chrono::milliseconds d) {
  // Whole seconds are shortened: 5000 ms reads "5s", while 1500 ms stays "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Reaps a stale lock: true when the caller may retry at once.
std::expected<bool, errors::Error> wsReapStale(const std::string& lockPath, const std::string& newToken,
                                               std::chrono::milliseconds staleAfter) {
  struct stat first {};
  if (int e = wsLstat(lockPath, first); e != 0) {
    // The holder released the lock between the failed create and this look, so the path is free
    // and a retry makes sense.
    if (e == ENOENT) return true;
    return std::unexpected(wsErrno("lstat", lockPath, e));
  }
  // A directory or symbolic link at the lock path is never reaped; the caller waits and in the end
  // times out.
  if (!S_ISREG(first.st_mode)) return false;
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(first.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(first.st_mtim.tv_nsec));
  // The holder's heartbeat rewrites the file and so renews this time. The heartbeat interval
  // therefore has to be well below the stale limit, or a live lock would look abandoned. An age
  // equal to the limit still counts as live.
  if (std::chrono::system_clock::now() - mtime <= staleAfter) return false;
  // A background context is used, so the caller's cancellation does not cut the read short; the
  // acquire loop checks the context between rounds.
  auto bytes = readFileContext(ctx::Context::Background(), lockPath);
  if (!bytes) {
    if (errors::Is(bytes.error(), errors::Condition::NotExist)) return true;
    return std::unexpected(bytes.error());
  }
  auto record = wsDecodeLock(*bytes, true);
  // An old file that does not parse, names another owner or has no token is not ours to remove,
  // whatever its age.
  if (!record || record->owner != kArtifactOwner || record->token.empty()) return false;
  struct stat second {};
  if (int e = wsLstat(lockPath, second); e != 0) {
    if (e == ENOENT) return true;
    return std::unexpected(wsErrno("lstat", lockPath, e));
  }
  // A heartbeat or a new holder between the two looks changes the time or the size, which shows
  // that the lock is in use after all.
  if (second.st_mtim.tv_sec != first.st_mtim.tv_sec || second.st_mtim.tv_nsec != first.st_mtim.tv_nsec ||
      second.st_size != first.st_size || second.st_mode != first.st_mode) {
    return false;
  }
  // Renaming before deleting settles a race between reapers: only one can move the file, and the
  // other gets ENOENT and retries. The caller's own token keeps the target name unique.
  const std::string moved = lockPath + ".stale-" + newToken;
  if (::rename(lockPath.c_str(), moved.c_str()) != 0) {
    if (errno == ENOENT) return true;
    return std::unexpected(wsErrno("rename", lockPath, errno));
  }
  auto again = readFileContext(ctx::Context::Background(), moved);
  // The path may have got a new lock just before the rename. Its record has a different token, so
  // comparing the bytes shows that the wrong file was moved.
  if (!again || *again != *bytes) {
    struct stat st {};
    // The file is moved back only when the path is seen to be free, since rename would replace a
    // lock created there meanwhile.
    if (wsLstat(lockPath, st) == ENOENT) (void)::rename(moved.c_str(), lockPath.c_str());
    if (!again) return std::unexpected(errors::Wrapf("verify renamed stale artifact lock", again.error()));
    return std::unexpected(errors::New("stale artifact lock changed before reaping"));
  }
  if (::unlink(moved.c_str()) != 0) return std::unexpected(wsErrno("unlink", moved, errno));
  return true;
}

// The staging mark or sealed manifest of one staging directory.
bool wsStagingOwned(const std::string& dir) {
  const ctx::Context bg;
  // A directory still being filled is recognised by its mark, a sealed one by its manifest. A
  // directory with neither is not ours and stays.
  if (auto bytes = readRegularFileContext(bg, wsJoin(dir, kArtifactStagingMarkName))) {
    auto j = wsParse(*bytes, true);
    WsStagingMark mark;
    // The token only has to be present; it is not compared with anything, so leftovers of an
    // earlier run are recognised as well.
    if (j && wsf::Decode<WsJudgedDialect>(*j, mark) && mark.SchemaVersion == 1 && mark.Owner == kArtifactOwner &&
        mark.Kind == "staging" && !mark.Token.empty()) {
      return true;
    }
  }
  auto manifest = readRegularFileContext(bg, wsJoin(dir, "manifest.json"));
  return manifest && isOwnedArtifactManifestBytes(*manifest);
}

}  // namespace

// wsStagingOwned tests these same values, so a change of version or kind here must be made there
// too, or recovery will no longer clear new staging directories.
std::string artifactStagingMarkBytes(const std::string& token) {
  return competitorJSONBytes(wsf::Encode(WsStagingMark{1, kArtifactOwner, "staging", token}));
}

bool isOwnedArtifactManifestBytes(std::string_view bytes) {
  auto j = wsParse(bytes, true);
  WsManifestClaim claim;
  // Other members are not looked at, so this tells whose manifest it is, not whether the snapshot
  // is complete.
  return j && wsf::Decode<WsJudgedDialect>(*j, claim) && claim.SchemaVersion == 1 && claim.Owner == kArtifactOwner;
}

// The token tells one lock holder from another and also names the file a reaper moves aside, so
// two acquisitions must not share one.
std::expected<std::string, errors::Error> newArtifactToken() {
  auto hex = strutil::RandomHex(16);
  if (!hex) return std::unexpected(errors::Wrapf("generate artifact token", wsErrno("getrandom", "", hex.error())));
  return std::move(*hex);
}

std::expected<std::string, errors::Error> ensureArtifactWorkspace(const ctx::Context& context,
                                                                  const std::string& outputDir) {
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  const std::string ownerPath = wsJoin(outputDir, kArtifactOwnerFileName);
  const std::string ws = wsJoin(outputDir, kArtifactWorkspaceName);
  struct stat ownerSt {}, wsSt {};
  // Both entries are inspected before anything is created, because the decision depends on the
  // pair: a workspace without a manifest is refused, a manifest without a workspace is completed.
  const int ownerErr = wsLstat(ownerPath, ownerSt);
  int wsErr = wsLstat(ws, wsSt);
  if (ownerErr == ENOENT && wsErr == 0) {
    return std::unexpected(
        errors::New(fmt::format("refuse to take ownership of existing artifact workspace {} without {}", ws, ownerPath)));
  }
  if (ownerErr == ENOENT) {
    if (wsErr != ENOENT) return std::unexpected(errors::Wrapf("inspect artifact workspace", wsErrno("lstat", ws, wsErr)));
    int createErrno = 0;
    // The manifest comes before the directory on purpose. After a crash between the two steps the
    // next call finds a valid claim and goes on; in the reverse order it would find an unclaimed
    // directory and refuse it.
    if (errors::Error err = wsCreateOwner(context, outputDir, ownerPath, &createErrno)) {
      // Another process created the manifest first. That is fine as long as it makes the same
      // claim, so it is validated instead of reported as an error.
      if (createErrno != EEXIST) return std::unexpected(err);
      if (errors::Error verr = wsValidateOwner(context, ownerPath)) return std::unexpected(verr);
    }
  } else if (ownerErr != 0) {
    return std::unexpected(
        errors::Wrapf("inspect artifact workspace owner manifest", wsErrno("lstat", ownerPath, ownerErr)));
  } else {
    // The entry was read with lstat, so a symbolic link to a valid manifest is refused here too.
    if (!S_ISREG(ownerSt.st_mode)) {
      return std::unexpected(errors::New("artifact workspace owner manifest is not a regular file: " + ownerPath));
    }
    if (errors::Error err = wsValidateOwner(context, ownerPath)) return std::unexpected(err);
  }
  if (wsErr == 0) {
    if (!S_ISDIR(wsSt.st_mode)) return std::unexpected(errors::New("artifact workspace is not a directory: " + ws));
  } else if (wsErr != ENOENT) {
    return std::unexpected(errors::Wrapf("inspect artifact workspace", wsErrno("lstat", ws, wsErr)));
  } else if (::mkdir(ws.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errors::Wrapf("create artifact workspace", wsErrno("mkdir", ws, errno)));
  }
  // The directory may have come from this mkdir or from another process, so what now stands at the
  // path is inspected again before it is used.
  if (int e = wsLstat(ws, wsSt); e != 0) {
    return std::unexpected(errors::Wrapf("inspect artifact workspace after creation", wsErrno("lstat", ws, e)));
  }
  if (!S_ISDIR(wsSt.st_mode)) return std::unexpected(errors::New("artifact workspace is not a directory: " + ws));
  for (const char* sub : {"runs", "staging"}) {
    if (errors::Error err = wsEnsureDirectory(wsJoin(ws, sub))) return std::unexpected(err);
  }
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  return ws;
}

// The counterpart of ensureArtifactWorkspace for existing workspaces: it creates nothing and fails
// if a part is absent. Only runs is required; staging is not looked at.
std::expected<std::string, errors::Error> loadArtifactWorkspace(const ctx::Context& context,
                                                                const std::string& outputDir) {
  if (errors::Error err = wsValidateOwner(context, wsJoin(outputDir, kArtifactOwnerFileName))) {
    return std::unexpected(err);
  }
  const std::string ws = wsJoin(outputDir, kArtifactWorkspaceName);
  struct stat st {};
  if (int e = wsLstat(ws, st); e != 0) {
    return std::unexpected(errors::Wrapf("inspect artifact workspace", wsErrno("lstat", ws, e)));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errors::New("artifact workspace is not a directory: " + ws));
  const std::string runs = wsJoin(ws, "runs");
  if (int e = wsLstat(runs, st); e != 0) {
    return std::unexpected(errors::Wrapf("inspect artifact runs directory", wsErrno("lstat", runs, e)));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errors::New("artifact runs path is not a directory: " + runs));
  return ws;
}

ArtifactLock::ArtifactLock(std::string path, std::string token, std::string record,
                           std::chrono::milliseconds heartbeat)
    : path_(std::move(path)), token_(std::move(token)), record_(std::move(record)) {
  // Started in the body, after all members are constructed, because the thread uses the mutex, the
  // condition variable and the strings at once.
  thread_ = std::thread([this, heartbeat] { beat(heartbeat); });
}

// Ends the heartbeat but leaves the lock file in place. Without a release() the file blocks other
// writers until it is old enough to be reaped.
ArtifactLock::~ArtifactLock() { stop(); }

void ArtifactLock::stop() {
  std::call_once(stopOnce_, [this] {
    {
      // The flag is set under the mutex, so the thread cannot test it, miss the change and then go
      // to sleep past the notification.
      std::lock_guard<std::mutex> g(mu_);
      stopRequested_ = true;
    }
    cv_.notify_all();
  });
  // After the first join the thread is no longer joinable, so the destructor may call this again
  // after release().
  if (thread_.joinable()) thread_.join();
}

void ArtifactLock::beat(std::chrono::milliseconds interval) {
  std::unique_lock<std::mutex> g(mu_);
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    if (cv_.wait_until(g, next, [this] { return stopRequested_; })) return;
    // The mutex is not held during file access, so assertOwned() and stop() need not wait for the
    // disk to take it.
    g.unlock();
    errors::Error err = refresh();
    g.lock();
    // The first failure ends the heartbeat for good. The stored error is what assertOwned() and
    // release() report later.
    if (err) {
      heartbeatErr_ = std::move(err);
      return;
    }
    // Counts from the planned time, not from the end of the refresh, so the beat does not drift:
    // with a 10 s interval and a 1 s refresh the next wait is 9 s.
    next += interval;
  }
}

errors::Error ArtifactLock::refresh() const {
  // Opened without O_CREAT, so a lock that was removed or reaped is not brought back; the missing
  // file becomes the heartbeat's error.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return wsErrno("open", path_, errno);
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return wsErrno("read", path_, e);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // Reads only the first JSON value, so bytes after the record do not stop the heartbeat, whereas
  // assertPathOwned() rejects them.
  auto record = wsDecodeLock(bytes, false);
  errors::Error err;
  if (!record) {
    err = errors::New("decode " + path_ + ": " + record.error());
  } else if (record->token != token_) {
    err = errors::New("artifact output lock ownership changed");
  } else if (record->owner != kArtifactOwner) {
    // Writes the very bytes the lock was created with, so the content stays the same and only the
    // modification time moves, which is what wsReapStale measures. A short write counts as a
    // failure.
    err = errors::New("artifact output lock owner changed");
  } else if (::pwrite(fd, record_.data(), record_.size(), 0) != static_cast<ssize_t>(record_.size())) {
    err = wsErrno("write", path_, errno);
  } else if (::fsync(fd) != 0) {
    err = wsErrno("fsync", path_, errno);
  }
  ::close(fd);
  return err;
}

errors::Error ArtifactLock::assertPathOwned() const {
  auto bytes = readFileContext(ctx::Context::Background(), path_);
  if (!bytes) return errors::Wrapf("read artifact output lock", bytes.error());
  auto record = wsDecodeLock(*bytes, true);
  if (!record) return errors::Wrapf("decode artifact output lock", errors::New(record.error()));
  if (record->token != token_) return errors::New("artifact output lock ownership changed");
  if (record->owner != kArtifactOwner) return errors::New("artifact output lock owner changed");
  return {};
}

errors::Error ArtifactLock::assertOwned() const {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Checked before the file, because after a failed heartbeat the record may still look like
    // ours while nothing renews it and others may soon reap it.
    if (heartbeatErr_) return errors::Wrapf("artifact output lock heartbeat failed", heartbeatErr_);
  }
  return assertPathOwned();
}

errors::Error ArtifactLock::release() {
  // The heartbeat must have ended before the unlink, otherwise a refresh could find the file gone
  // and record a false failure.
  stop();
  errors::Error beatErr;
  {
    std::lock_guard<std::mutex> g(mu_);
    beatErr = heartbeatErr_;
  }
  // If the path now holds someone else's lock, it is left alone and this error is returned in
  // place of a heartbeat error.
  if (errors::Error err = assertPathOwned()) return err;
  if (::unlink(path_.c_str()) != 0) return wsErrno("unlink", path_, errno);
  // The file is gone at this point, but an earlier heartbeat failure is still reported, since the
  // lock may not have been held all the time.
  return beatErr;
}

std::expected<std::unique_ptr<ArtifactLock>, errors::Error> acquireArtifactWorkspaceLockContext(
    const ctx::Context& context, const std::string& workspace, const ArtifactLockTiming& timing) {
  const std::string lockPath = wsJoin(workspace, "write.lock");
  auto token = newArtifactToken();
  if (!token) return std::unexpected(token.error());
  const WsLockRecord rec{kArtifactOwner, *token, static_cast<std::int64_t>(::getpid()),
                         strutil::FormatRFC3339(std::chrono::system_clock::now(), 0)};
  std::string record;
  try {
    record = wsf::Encode(rec).dump() + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(errors::Wrapf("encode artifact output lock", errors::New(e.what())));
  }
  // A steady clock is used, so setting the system time neither shortens nor extends the wait.
  const auto deadline = std::chrono::steady_clock::now() + timing.wait;
  for (;;) {
    if (errors::Error err = ContextErr(context)) return std::unexpected(errors::Wrapf("acquire artifact output lock", err));
    int createErrno = 0;
    errors::Error err = wsCreateExclusive(lockPath, record, "acquire artifact output lock",
                                          "initialize artifact output lock", "sync artifact output lock",
                                          "close artifact output lock", &createErrno);
    // The same token and record serve every round of the loop; the heartbeat starts only once the
    // file has been created.
    if (!err) return std::make_unique<ArtifactLock>(lockPath, *token, record, timing.heartbeat);
    // Only an existing file means that somebody holds the lock. Failures such as a missing
    // directory would not go away by waiting.
    if (createErrno != EEXIST) return std::unexpected(err);
    auto reaped = wsReapStale(lockPath, *token, timing.stale);
    if (!reaped) return std::unexpected(errors::Wrapf("reap stale artifact output lock", reaped.error()));
    // The path was just freed, so the next create follows without a pause; the context is still
    // checked at the top of the loop.
    if (*reaped) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::unexpected(errors::New(
          fmt::format("acquire artifact output lock {}: timed out after {}", lockPath, wsFormatWait(timing.wait))));
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    // The pause never runs past the deadline: with a 100 ms poll and 30 ms left it sleeps 30 ms,
    // and one more attempt follows before the timeout is reported.
    if (!SleepFor(context, std::min<std::chrono::nanoseconds>(timing.poll, left))) {
      return std::unexpected(errors::Wrapf("acquire artifact output lock", ContextErr(context)));
    }
  }
}

std::expected<void, errors::Error> removeOwnedStagingPath(const std::string& path) {
  struct stat st {};
  if (int e = wsLstat(path, st); e != 0) {
    // An entry that is already gone counts as removed, so recovery can be repeated.
    if (e == ENOENT) return {};
    return std::unexpected(wsErrno("lstat", path, e));
  }
  if (!S_ISDIR(st.st_mode)) return {};
  // Files, links and directories without our marks are skipped and reported as success, so a
  // stranger's entry in staging does not block recovery.
  if (!wsStagingOwned(path)) return {};
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(wsErrno("remove", path, ec.value()));
  return {};
}

// The caller must hold the workspace lock: staging directories are removed whatever their token,
// so a writer still at work would lose its files.
std::expected<void, errors::Error> recoverArtifactTransactions(const ctx::Context& context,
                                                              const std::string& workspace,
                                                              const ArtifactLock& lock) {
  const std::string staging = wsJoin(workspace, "staging");
  auto entries = wsListDir(staging);
  if (!entries) return std::unexpected(errors::Wrapf("scan artifact staging directory", entries.error()));
  for (const std::string& name : *entries) {
    if (errors::Error err = ContextErr(context)) return std::unexpected(err);
    // Checked again before each removal, because the lock can be lost while a large directory is
    // being deleted.
    if (errors::Error err = lock.assertOwned()) return std::unexpected(err);
    if (auto removed = removeOwnedStagingPath(wsJoin(staging, name)); !removed) {
      return std::unexpected(errors::Wrapf(fmt::format("recover artifact staging path {}", name), removed.error()));
    }
  }
  auto top = wsListDir(workspace);
  if (!top) return std::unexpected(errors::Wrapf("scan artifact workspace", top.error()));
  for (const std::string& name : *top) {
    // Matches temporary files such as ".current.json-ab12"; the live "current.json" has no leading
    // dot and is never touched.
    if (!name.starts_with(".current.json-")) continue;
    const std::string path = wsJoin(workspace, name);
    auto bytes = readFileContext(ctx::Context::Background(), path);
    // The name alone is not enough. A file that cannot be read, or whose content was cut off and
    // no longer parses, stays where it is and causes no error.
    if (!bytes || !isOwnedArtifactManifestBytes(*bytes)) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(
          errors::Wrapf("remove owned current manifest temporary file", wsErrno("unlink", path, errno)));
    }
  }
  return {};
}

}  // namespace sellbox::competitoranalysis
