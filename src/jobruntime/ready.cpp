// Publishes and reads back ready datasets under ready/<analysisRequestId>/. A publication writes the whole new
// generation in a scratch directory and switches it in with one exchange (or rename), both parents flushed, so the
// committed manifest never meets another generation's files; only monotonic upgrades pass, under the ready lock.
// Readers take no lock and stream every artifact through its checksum against the manifest.
#include "jobruntime/ready.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "objectstore/durable_root.hpp"
#include "objectstore/durable_store.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "objectstore/storage.hpp"

namespace sellbox::jobruntime {

namespace {

namespace oc = objectcontract;

errors::Error readyReaderError(std::string_view detail) { return oc::ContractError(detail); }

// The default T lets validators that return no value write readyFail("...") plainly; functions
// that return a value name its type.
template <class T = void>
std::expected<T, errors::Error> readyFail(std::string_view detail) {
  return std::unexpected(readyReaderError(detail));
}

bool readyStorageMissing(const Storage* storage) { return storage == nullptr || storage->Root().empty(); }

// A fixed ASCII set, so the result doesn't change with the locale and a char with a negative value
// is simply compared.
bool readyIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Empty text counts as padded, and that test has to come first because front() and back() are
// undefined on an empty view. Only the two ends are looked at: " a" and "a " are padded, "a b" is
// not.
bool readyPadded(std::string_view text) {
  return text.empty() || readyIsSpace(text.front()) || readyIsSpace(text.back());
}

std::string readyDirOf(std::string_view id) { return "ready/" + std::string(id); }

// The scratch directory a publication builds its new generation in. A
// suffix no job of the store uses keeps it apart from the stage jobs'
// staging/<request>__<stage> directories.
std::string readyScratchName(std::string_view id) { return std::string(id) + "__ready_publish"; }

// Both sources are borrowed: the view and the raw file pointer refer to the artifacts the caller
// handed to PublishContext, which must stay unchanged until it returns. A null file pointer means
// the data is in bytes.
struct PreparedReadyPublishArtifact {
  std::string relativePath;
  std::string targetPath;
  // The caller's artifact, alive through the publish: a copy would hold
  // the whole dataset twice while it is written.
  std::string_view bytes;
  // Or the scratch file that holds them (bytes then empty).
  const DatasetManifestArtifactFile* file = nullptr;
};

struct PreparedReadyPublish {
  DatasetManifest manifest;
  std::string manifestTarget;
  std::string manifestBytes;
  std::vector<PreparedReadyPublishArtifact> artifacts;
};

// Makes the checks that need no lock, so bad input is refused before the ready lock is taken and
// before anything is written to the store. The manifest decoded from the canonical bytes, not the
// caller's struct, is what the rest of the publication works from.
std::expected<PreparedReadyPublish, errors::Error> prepareReadyPublish(
    const BuiltDatasetManifest& built, const std::vector<DatasetManifestArtifact>& artifacts) {
  PreparedReadyPublish out;
  out.manifestBytes = built.CanonicalBytes;
  auto decoded = DecodePersistedDatasetManifest(out.manifestBytes);
  if (!decoded) return std::unexpected(decoded.error());
  // Encoding the struct again catches one that was changed after its bytes were made. Without
  // this, the struct could describe one dataset while the bytes that get committed describe
  // another.
  auto remarshalled = MarshalCanonicalDatasetManifest(built.Manifest);
  if (!remarshalled) return std::unexpected(remarshalled.error());
  if (*remarshalled != out.manifestBytes) {
    return readyFail<PreparedReadyPublish>("BuiltDatasetManifest value differs from its canonical bytes");
  }
  if (!oc::IsSHA256Checksum(built.ManifestChecksum) || built.ManifestChecksum != ChecksumBytes(out.manifestBytes)) {
    return readyFail<PreparedReadyPublish>("BuiltDatasetManifest checksum differs from its canonical bytes");
  }
  if (built.Manifest.AnalysisRequestID != decoded->AnalysisRequestID) {
    return readyFail<PreparedReadyPublish>("BuiltDatasetManifest analysisRequestId differs from its canonical bytes");
  }
  auto checksums = checksumDatasetManifestArtifacts(artifacts);
  if (!checksums) return std::unexpected(checksums.error());
  // Equal counts here and the lookup of each path below together make the two sets identical. With
  // three declared and three given, one of them under a foreign path, this test passes and the
  // lookup refuses it.
  if (checksums->size() != decoded->Artifacts.size()) {
    return readyFail<PreparedReadyPublish>("Ready artifacts must exactly match DatasetManifest.artifacts");
  }
  const std::string dir = readyDirOf(decoded->AnalysisRequestID);
  // The manifest counts towards the total too, so the limit covers everything the publication
  // writes.
  std::int64_t total = static_cast<std::int64_t>(out.manifestBytes.size());
  for (const DatasetManifestArtifact& artifact : artifacts) {
    const std::int64_t size = artifact.size();
    if (size < 1 || size > kDatasetManifestMaxArtifactBytes) {
      return readyFail<PreparedReadyPublish>(fmt::format("Ready artifact {} must contain 1..{} canonical bytes",
                                                         QuoteText(artifact.RelativePath),
                                                         kDatasetManifestMaxArtifactBytes));
    }
    // Compares with what is left instead of adding first, so the sum can't overflow. If the limit
    // were 100 and the total 70, a size of 30 would pass and fill it exactly, while 31 would be
    // refused.
    if (size > kReadyPublishMaxTotalBytes - total) {
      return readyFail<PreparedReadyPublish>(
          fmt::format("Ready publish input exceeds {}-byte hard limit", kReadyPublishMaxTotalBytes));
    }
    total += size;
    auto declared = decoded->Artifacts.find(artifact.RelativePath);
    if (declared == decoded->Artifacts.end() || declared->second != checksums->at(artifact.RelativePath)) {
      return readyFail<PreparedReadyPublish>(fmt::format(
          "Ready artifact {} bytes differ from DatasetManifest.artifacts", QuoteText(artifact.RelativePath)));
    }
    out.artifacts.push_back(
        {artifact.RelativePath, dir + "/" + artifact.RelativePath, artifact.CanonicalBytes, artifact.File.get()});
  }
  // Path order makes the outcome independent of the order the caller passed: verification walks
  // the artifacts this way, and of several failed writes the first by path is the one reported.
  std::sort(out.artifacts.begin(), out.artifacts.end(),
            [](const auto& a, const auto& b) { return a.relativePath < b.relativePath; });
  out.manifestTarget = dir + "/" + std::string(kDatasetManifestFileName);
  // Moved out last, since the loop and both target paths above still read from decoded.
  out.manifest = std::move(*decoded);
  return out;
}

// An upgrade keeps the request and the stage plan, keeps each object already committed with its
// checksum, and adds at least one. From {a:1, b:2}, {a:1, b:2, c:3} passes; {a:1, b:9, c:3} fails
// on b, and {a:1, c:3} fails on size. Other differences over the same objects are no upgrade, so
// they are refused as well.
bool isMonotonicManifestUpgrade(const DatasetManifest& existing, const DatasetManifest& next) {
  if (existing.AnalysisRequestID != next.AnalysisRequestID || existing.StagePlanChecksum != next.StagePlanChecksum ||
      next.ObjectChecksums.size() <= existing.ObjectChecksums.size()) {
    return false;
  }
  for (const auto& [key, checksum] : existing.ObjectChecksums) {
    auto it = next.ObjectChecksums.find(key);
    if (it == next.ObjectChecksums.end() || it->second != checksum) return false;
  }
  return true;
}

// Dereferences the context without a test, so callers must have ruled out null; withAnalysisLock
// and PublishContext both do.
errors::Error readyCheckContext(const ctx::Context* context) {
  if (ContextDone(*context)) return ContextError(*context);
  return {};
}

// A top-level layout directory of the root, opened without following links.
std::expected<pathutils::UniqueFd, errors::Error> readyOpenTopDir(DurableObjectRoot& root, const char* name) {
  int fd;
  do {
    // Opened relative to the root's descriptor, so the lookup stays in that root even if its path
    // is renamed meanwhile. O_NOFOLLOW makes a symbolic link in the directory's place an error,
    // and an interrupted call is repeated.
    fd = ::openat(root.rootFd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", name, errno));
  return pathutils::UniqueFd(fd);
}

// Moves the scratch generation to ready/<id> in one step: an exchange when
// a dataset directory exists (the previous generation lands in the scratch
// place), a plain rename otherwise. Both parents are flushed so the switch
// survives a crash.
errors::Error readySwitchGeneration(DurableObjectRoot& root, const WriteHook& hook, std::string_view id,
                                    bool replace) {
  const std::string target = readyDirOf(id);
  if (errors::Error err = root.ensureDirectory("ready", hook)) return err;
  auto readyDir = readyOpenTopDir(root, "ready");
  if (!readyDir) return readyDir.error();
  auto stagingDir = readyOpenTopDir(root, "staging");
  if (!stagingDir) return stagingDir.error();
  // The generation's own names must be durable before the name that
  // publishes it.
  if (errors::Error err = root.flushDeferredDirectories()) return err;
  // Last point at which a hook can stop the publication with the live generation untouched.
  if (hook) {
    if (errors::Error err = hook(kPhaseBeforeRename, target)) return err;
  }
  const std::string scratch = readyScratchName(id);
  const std::string name(id);
  int rc;
  do {
    rc = ::renameat2(stagingDir->Get(), scratch.c_str(), readyDir->Get(), name.c_str(),
                     replace ? RENAME_EXCHANGE : RENAME_NOREPLACE);
  } while (rc != 0 && errno == EINTR);
  // Only the first publication has this way out. A plain rename can't replace a directory that has
  // files in it, so an unsupported exchange is reported below instead.
  if (rc != 0 && errno == EINVAL && !replace) {
    // File systems without RENAME_NOREPLACE: the ready lock is held and the
    // target was just seen absent, so a plain rename is equivalent.
    rc = ::renameat(stagingDir->Get(), scratch.c_str(), readyDir->Get(), name.c_str());
  }
  if (rc != 0) {
    // Saved at once, because the formatting and error building that follow may change errno.
    const int e = errno;
    if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) {
      return oc::WrapErrorKind(ErrDurableObjectStoreUnsupported(),
                               fmt::format("atomic exchange of {} is not supported", QuoteText(target)));
    }
    return errors::Wrapf("switch Ready generation " + QuoteText(target), errors::FromErrno("rename", target, e));
  }
  // The rename touched entries in two directories, so both need a flush. The new generation is
  // already visible at this point: an error from here on, or from the hook below, doesn't mean
  // that the previous one is still in place.
  if (::fsync(readyDir->Get()) != 0) return errors::FromErrno("sync", "ready", errno);
  if (::fsync(stagingDir->Get()) != 0) return errors::FromErrno("sync", "staging", errno);
  if (hook) {
    if (errors::Error err = hook(kPhaseAfterRename, target)) return err;
  }
  return {};
}

// The existing ready/<id>: absent (false), a real directory (true), or an
// error for anything else.
std::expected<bool, errors::Error> readyDatasetDirectoryExists(DurableObjectRoot& root, std::string_view id) {
  auto info = root.statFile(readyDirOf(id));
  if (!info) {
    if (errors::Is(info.error(), errors::Condition::NotExist)) return false;
    return std::unexpected(info.error());
  }
  if (!info->IsDir()) {
    return std::unexpected(oc::WrapErrorKind(ErrUnsafeDownloadRuntimePath(),
                                             fmt::format("{} is not a directory", QuoteText(readyDirOf(id)))));
  }
  return true;
}

// Used when the same manifest is published again: the files on disk must hold what the caller
// offers now, or the repeat fails. Artifacts are read one at a time, so only one is held in
// memory.
errors::Error verifyCommittedArtifactsLocked(const ctx::Context* context, DurableObjectRoot& root,
                                             const PreparedReadyPublish& prepared) {
  for (const PreparedReadyPublishArtifact& artifact : prepared.artifacts) {
    if (errors::Error err = readyCheckContext(context)) return err;
    auto bytes = root.read(artifact.targetPath, kReadyArtifactReadLimit);
    if (!bytes) return bytes.error();
    // A file-backed artifact is compared by size first, which spares the digest when the lengths
    // already differ, and then by checksum; one in memory is compared byte for byte.
    const bool same = artifact.file != nullptr ? static_cast<std::int64_t>(bytes->size()) == artifact.file->size() &&
                                                     ChecksumBytes(*bytes) == artifact.file->checksum()
                                               : *bytes == artifact.bytes;
    if (!same) {
      return readyReaderError(
          fmt::format("committed Ready artifact {} differs from DatasetManifest", QuoteText(artifact.relativePath)));
    }
  }
  return {};
}

// Looks only at whether the target can be read or is absent; its content doesn't matter, as the
// switch replaces the whole directory. Any other failure, such as a refused read, stops the
// publication before the scratch directory is touched.
errors::Error validateResidualArtifactTargetLocked(DurableObjectRoot& root,
                                                   const PreparedReadyPublishArtifact& artifact) {
  auto bytes = root.read(artifact.targetPath, kReadyArtifactReadLimit);
  if (!bytes && !errors::Is(bytes.error(), errors::Condition::NotExist)) return bytes.error();
  return {};
}

// Runs under the ready lock and tells three cases apart by the committed manifest: none, so
// publish; the same bytes, so verify and change nothing in ready; different bytes, so publish only
// if it is a monotonic upgrade. A committed manifest that can't be read or decoded is an error and
// is not overwritten.
errors::Error publishLocked(const ctx::Context* context, DurableObjectStore& store,
                            const PreparedReadyPublish& prepared) {
  DurableObjectRoot& root = *store.root();
  const WriteHook& hook = store.hook();
  const std::string& id = prepared.manifest.AnalysisRequestID;
  if (errors::Error err = readyCheckContext(context)) return err;

  auto existing = root.read(prepared.manifestTarget, kReadyManifestReadLimit);
  if (!existing && !errors::Is(existing.error(), errors::Condition::NotExist)) return existing.error();
  if (existing) {
    auto committed = DecodePersistedDatasetManifest(*existing);
    if (!committed) return committed.error();
    // Comparing whole bytes makes a repeat after a crash or an unclear failure succeed without a
    // second switch. It has to come before the upgrade test, which refuses a manifest with no
    // added object.
    if (*existing == prepared.manifestBytes) {
      errors::Error verified = verifyCommittedArtifactsLocked(context, root, prepared);
      // A publisher killed right after its switch leaves the previous
      // generation in the scratch place; clear it now that nobody uses it.
      if (!verified) (void)root.removeSubtree("staging/" + readyScratchName(id));
      return verified;
    }
    if (!isMonotonicManifestUpgrade(*committed, prepared.manifest)) return ErrReadyDatasetAlreadyCommitted();
  }

  for (const PreparedReadyPublishArtifact& artifact : prepared.artifacts) {
    if (errors::Error err = readyCheckContext(context)) return err;
    if (errors::Error err = validateResidualArtifactTargetLocked(root, artifact)) return err;
  }
  // The directory, not the manifest, decides how to switch: ready/<id> may exist without a
  // manifest, and then it too must be exchanged rather than renamed onto.
  auto dirExists = readyDatasetDirectoryExists(root, id);
  if (!dirExists) return dirExists.error();

  // The new generation is written whole beside the live one and switched in
  // by one rename, so the committed manifest never meets files of another
  // generation and the previous token stays readable until the switch.
  const std::string scratch = "staging/" + readyScratchName(id);
  if (errors::Error err = root.removeSubtree(scratch)) return err;  // left by an interrupted publication
  if (errors::Error err = root.ensureDirectory(scratch, hook, DirectorySync::Deferred)) return err;
  // The artifacts are independent files, each flushed before its rename:
  // written side by side, their flushes overlap instead of queueing.
  std::vector<errors::Error> written(prepared.artifacts.size());
  auto writeOne = [&](std::size_t i) {
    const PreparedReadyPublishArtifact& artifact = prepared.artifacts[i];
    // The assignment is meant: it records a cancelled context as this artifact's error and returns
    // in one step.
    if ((written[i] = readyCheckContext(context))) return;
    const std::string path = scratch + "/" + artifact.relativePath;
    // A file-backed artifact is passed on piece by piece, so it is never held whole in memory
    // here.
    if (artifact.file != nullptr) {
      written[i] = root.writeAtomicFrom(
          path, [&](const DurableObjectRoot::WritePart& write) { return artifact.file->readEach(write); }, hook,
          DirectorySync::Deferred);
    } else {
      written[i] = root.writeAtomic(path, artifact.bytes, hook, DirectorySync::Deferred);
    }
    // The generation's directory is renamed whole, which leaves each file's
    // identity as it is now: the checksum it was written with stands for it.
    if (!written[i]) {
      auto declared = prepared.manifest.Artifacts.find(artifact.relativePath);
      auto info = root.statFile(path);
      // A failed stat only means that no digest is recorded. The write itself has succeeded, so
      // the publication goes on.
      if (declared != prepared.manifest.Artifacts.end() && info) {
        VouchDigest(info->stamp, kVouchFile, declared->second);
      }
    }
  };
  std::vector<std::thread> writers;
  // Starts at 1 because the calling thread writes artifact 0 itself: three artifacts take two
  // extra threads, and a single one takes none.
  for (std::size_t i = 1; i < prepared.artifacts.size(); ++i) {
    try {
      writers.emplace_back(writeOne, i);
    } catch (const std::system_error&) {
      writeOne(i);
    }
  }
  if (!prepared.artifacts.empty()) writeOne(0);
  // Must come before the slots are read and before any return, because the writers use local
  // variables of this function by reference.
  for (std::thread& writer : writers) writer.join();
  for (const errors::Error& err : written) {
    if (err) return err;
  }
  // Last look at the context: once the manifest is written, a cancellation no longer stops the
  // switch.
  if (errors::Error err = readyCheckContext(context)) return err;
  // The scratch directory is flushed once, before the switch.
  if (errors::Error err = root.writeAtomic(scratch + "/" + std::string(kDatasetManifestFileName),
                                           prepared.manifestBytes, hook, DirectorySync::Deferred)) {
    return err;
  }
  if (errors::Error err = readySwitchGeneration(root, hook, id, *dirExists)) return err;
  // The new dataset is committed; what remains in the scratch place is the
  // previous generation. A failed removal leaves only garbage that the next
  // publication of this request clears, so it does not fail this one.
  (void)root.removeSubtree(scratch);
  return {};
}

// Runs the callback as one operation of the store, under a lock within the process and then a file
// lock, both on the same key, so publications of one request run one after another while other
// requests proceed. The file lock is released first, then the process lock, then the operation
// ends.
errors::Error withAnalysisLock(const std::shared_ptr<DurableObjectStore>& store, const ctx::Context* context,
                               std::string_view analysisRequestID,
                               const std::function<errors::Error(DurableObjectStore&)>& locked) {
  if (!store || !store->root()) return ErrObjectStoreClosed();
  if (!context) return oc::ContractError("ReadyPublisher analysis-lock context is required");
  if (ContextDone(*context)) return ContextError(*context);
  if (!locked) return oc::ContractError("ReadyPublisher analysis callback is required");
  if (errors::Error err = store->beginOperation()) return err;
  // Declared before the process lock's guard and therefore destroyed after it, so the operation is
  // still open while that lock is released. It also ends the operation on the early returns below.
  struct OperationGuard {
    DurableObjectStore& store;
    ~OperationGuard() { store.endOperation(); }
  } operation{*store};

  const std::string key = std::string(kReadyLockKeyPrefix) + std::string(analysisRequestID);
  DurableObjectRoot& root = *store->root();
  auto processLock = acquireObjectStoreProcessLockContext(context, root.identity(), key);
  if (!processLock) return processLock.error();
  struct ProcessLockGuard {
    ProcessLock lock;
    ~ProcessLockGuard() { releaseObjectStoreProcessLock(lock); }
  } processGuard{*processLock};

  auto fileLock = root.lockLogicalKeyContextMode(context, key, objectstore::LockWait::Block);
  if (!fileLock) return fileLock.error();
  // Waiting for the locks can take long, so the context is asked once more before any work starts.
  errors::Error result = ContextDone(*context) ? ContextError(*context) : locked(*store);
  // Released by hand, not left to a destructor, so that a failure can be reported. It is joined to
  // the callback's error if there is one; otherwise the call fails on it alone, although the
  // callback has done its work.
  errors::Error releaseErr = fileLock->release();
  if (releaseErr) return result ? errors::Join({result, releaseErr}) : releaseErr;
  return result;
}

// The failure keeps its text and kinds; the damaged kind is added beside it.
errors::Error readyManifestDamaged(const errors::Error& cause) {
  return errors::Wrap(cause.Text(), errors::Join({cause, ErrReadyManifestDamaged()}));
}

// Returns the manifest with the checksum of the very bytes read. That checksum is the Ready token,
// so it is taken from the bytes as stored and not from a new encoding.
std::expected<std::pair<DatasetManifest, std::string>, errors::Error> loadReadyManifest(const Storage* storage,
                                                                                        std::string_view ref) {
  if (readyStorageMissing(storage))
    return readyFail<std::pair<DatasetManifest, std::string>>("Ready storage is required");
  // The form is checked before the read, so only a ref of the shape ready/<id>/<manifest> reaches
  // the storage.
  if (auto valid = ValidateReadyManifestRef(ref); !valid) return std::unexpected(valid.error());
  auto bytes = storage->ReadRef(ref, kReadyManifestReadLimit);
  if (!bytes) {
    errors::Error err = errors::Wrapf("read Ready manifest", bytes.error());
    // Absent is "nothing committed" and a refused read is the environment's
    // trouble; anything else (a directory in its place, too large) is damage.
    if (errors::Is(err, errors::Condition::NotExist) || errors::Is(err, errors::Condition::Permission)) {
      return std::unexpected(err);
    }
    return std::unexpected(readyManifestDamaged(err));
  }
  auto manifest = DecodePersistedDatasetManifest(*bytes);
  if (!manifest) return std::unexpected(readyManifestDamaged(manifest.error()));
  // The ref is rebuilt from the manifest's own request ID. A manifest copied from ready/a into
  // ready/b decodes well but names a, so it is reported as damaged.
  auto own = ReadyManifestRef(manifest->AnalysisRequestID);
  if (!own || *own != ref) {
    return std::unexpected(
        readyManifestDamaged(readyReaderError("Ready manifest ref identity does not match the DatasetManifest")));
  }
  return std::make_pair(std::move(*manifest), ChecksumBytes(*bytes));
}

errors::Error readyInconsistent(std::string_view detail) {
  // The text is put together as outer, colon, inner, and both errors are joined beneath it, so a
  // caller can test for the general contract error or for the inconsistent dataset.
  const errors::Error inner = oc::WrapErrorKind(ErrReadyDatasetInconsistent(), detail);
  return errors::Wrap(oc::ErrInvalidObjectContract().Text() + ": " + inner.Text(),
                      errors::Join({oc::ErrInvalidObjectContract(), inner}));
}

std::expected<std::map<std::string, std::string>, errors::Error> loadReadyArtifacts(const Storage* storage,
                                                                                    std::string_view ref,
                                                                                    const DatasetManifest& manifest) {
  if (readyStorageMissing(storage)) return readyFail<std::map<std::string, std::string>>("Ready storage is required");
  // Cuts the file name off: ready/req-1/dataset_manifest.json gives ready/req-1. The ref must have
  // passed loadReadyManifest, which guarantees that there is a slash.
  const std::string_view dir = ref.substr(0, ref.rfind('/'));
  std::map<std::string, std::string> refs;
  for (const auto& [path, checksum] : manifest.Artifacts) {  // ascending byte order
    std::string artifactRef = std::string(dir) + "/" + path;
    // Streamed through the digest, not held: the files together are the
    // whole dataset. The file this process published with that checksum,
    // unchanged since, is not read again.
    auto matches = storage->RefHasChecksum(artifactRef, kReadyArtifactReadLimit, kVouchFile, checksum);
    if (!matches) return std::unexpected(errors::Wrapf("read Ready artifact " + QuoteText(path), matches.error()));
    // A read that failed has already returned above with its own cause. The inconsistent kind is
    // kept for files that could be checked and have a different checksum.
    if (!*matches) {
      return std::unexpected(readyInconsistent(fmt::format("Ready artifact {} checksum mismatch", QuoteText(path))));
    }
    refs.emplace(path, std::move(artifactRef));
  }
  return refs;
}

}  // namespace

// These kinds are built on first use inside the function, which C++ makes thread-safe, so they
// don't depend on the order in which static objects of different files are set up. Every call
// returns the same object.
const errors::Error& ErrReadyDatasetAlreadyCommitted() {
  static const errors::Error kind =
      oc::NewErrorKind("Ready dataset is already committed with different canonical manifest bytes");
  return kind;
}

const errors::Error& ErrReadyDatasetInconsistent() {
  static const errors::Error kind = oc::NewErrorKind("Ready dataset is inconsistent with its committed manifest");
  return kind;
}

const errors::Error& ErrReadyManifestDamaged() {
  static const errors::Error kind = oc::NewErrorKind("committed Ready manifest is damaged");
  return kind;
}

// Refuses a missing or closed store right away. The publisher shares ownership, but the store can
// still be closed later, so PublishContext tests again.
std::expected<ReadyPublisher, errors::Error> NewReadyPublisher(std::shared_ptr<DurableObjectStore> store) {
  if (!store || !store->root()) return std::unexpected(ErrObjectStoreClosed());
  ReadyPublisher publisher;
  publisher.store_ = std::move(store);
  return publisher;
}

std::expected<ReadyPublishResult, errors::Error> ReadyPublisher::PublishContext(
    const ctx::Context* context, const BuiltDatasetManifest& built,
    const std::vector<DatasetManifestArtifact>& artifacts) const {
  if (!store_ || !store_->root()) return std::unexpected(ErrObjectStoreClosed());
  if (!context) return readyFail<ReadyPublishResult>("Ready publish context is required");
  if (ContextDone(*context)) return std::unexpected(ContextError(*context));
  // Done outside the lock, so digesting large artifacts doesn't hold up another publisher of the
  // same request. The prepared value borrows from artifacts, which is sound because the call below
  // finishes before this function returns.
  auto prepared = prepareReadyPublish(built, artifacts);
  if (!prepared) return std::unexpected(prepared.error());
  errors::Error err =
      withAnalysisLock(store_, context, prepared->manifest.AnalysisRequestID,
                       [&](DurableObjectStore& store) { return publishLocked(context, store, *prepared); });
  if (err) return std::unexpected(err);
  // prepareReadyPublish has shown this checksum to be that of the manifest bytes, so the token
  // returned here equals the one LoadReady computes from the committed file.
  return ReadyPublishResult{prepared->manifestTarget, built.ManifestChecksum};
}

std::expected<ReadyPublishResult, errors::Error> ReadyPublisher::Publish(
    const BuiltDatasetManifest& built, const std::vector<DatasetManifestArtifact>& artifacts) const {
  // A context of its own that nobody else can cancel; it may live on the stack because
  // PublishContext does its work before returning.
  const ctx::Context background;
  return PublishContext(&background, built, artifacts);
}

std::expected<std::string, errors::Error> ReadyManifestRef(std::string_view analysisRequestID) {
  if (auto valid = validateDatasetManifestAnalysisRequestID(analysisRequestID); !valid) {
    return std::unexpected(valid.error());
  }
  return readyDirOf(analysisRequestID) + "/" + std::string(kDatasetManifestFileName);
}

std::expected<void, errors::Error> ValidateReadyManifestRef(std::string_view ref) {
  if (readyPadded(ref)) return readyFail("Ready manifest ref must be canonical");
  std::vector<std::string_view> parts;
  // Splits at each slash and keeps empty parts. In ready/req-1/dataset_manifest.json the slashes
  // at 5 and 11 give three parts; a slash added at the end gives a fourth, empty one, and the
  // count refuses it.
  for (std::size_t pos = 0;;) {
    const std::size_t slash = ref.find('/', pos);
    parts.push_back(ref.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (parts.size() != 3 || parts[0] != "ready" || parts[2] != kDatasetManifestFileName) {
    return readyFail("Ready manifest ref must match ready/<analysisRequestId>/dataset_manifest.json");
  }
  if (!validateDatasetManifestAnalysisRequestID(parts[1])) {
    return readyFail("Ready manifest ref contains an invalid analysisRequestId");
  }
  return {};
}

// A snapshot is returned only if the manifest and all files it declares check out. As no lock is
// held, a publication may switch between the two steps; a file of the new generation then passes
// only if it still has the checksum in the manifest already read.
std::expected<ReadySnapshot, errors::Error> LoadReady(const Storage* storage, std::string_view ref) {
  auto loaded = loadReadyManifest(storage, ref);
  if (!loaded) return std::unexpected(loaded.error());
  auto refs = loadReadyArtifacts(storage, ref, loaded->first);
  if (!refs) return std::unexpected(refs.error());
  return ReadySnapshot{std::move(loaded->first), std::move(loaded->second), std::move(*refs)};
}

std::expected<std::string, errors::Error> ReadReadyArtifact(const Storage* storage, const ReadySnapshot& snapshot,
                                                            std::string_view relativePath) {
  if (readyStorageMissing(storage)) return readyFail<std::string>("Ready storage is required");
  const std::string path(relativePath);
  // The caller's path is only a key into the snapshot's refs and is never joined to a directory,
  // so nothing outside the declared artifacts can be read through it.
  auto ref = snapshot.ArtifactRefs.find(path);
  if (ref == snapshot.ArtifactRefs.end()) {
    return readyFail<std::string>(fmt::format("Ready artifact {} is not declared", QuoteText(path)));
  }
  // The refs and the checksums are separate maps in a value the caller holds, so a path found in
  // one isn't taken for granted in the other.
  auto checksum = snapshot.Manifest.Artifacts.find(path);
  if (checksum == snapshot.Manifest.Artifacts.end()) {
    return readyFail<std::string>(fmt::format("Ready artifact {} has no manifest checksum", QuoteText(path)));
  }
  auto bytes = storage->ReadRef(ref->second, kReadyArtifactReadLimit);
  if (!bytes) return std::unexpected(errors::Wrapf("read Ready artifact " + QuoteText(path), bytes.error()));
  // The digest is computed again on the bytes about to be returned, because the file may have been
  // replaced since the snapshot was loaded.
  if (ChecksumBytes(*bytes) != checksum->second) {
    return readyFail<std::string>(fmt::format("Ready artifact {} checksum mismatch", QuoteText(path)));
  }
  return bytes;
}

// Three outcomes: an empty optional when no manifest is committed, a snapshot when one fits the
// sealed plan, and an error otherwise. A caller can treat the empty optional as permission to
// build, but must not do so with an error.
std::expected<std::optional<ReadySnapshot>, errors::Error> FindCommittedReady(const Storage* storage,
                                                                              std::string_view ref,
                                                                              const SealedAnalysisPlan& sealed) {
  auto loaded = loadReadyManifest(storage, ref);
  if (!loaded) {
    // Only a missing manifest means that nothing is committed. An artifact missing further down
    // remains an error, since its manifest is there.
    if (errors::Is(loaded.error(), errors::Condition::NotExist)) return std::optional<ReadySnapshot>{};
    return std::unexpected(loaded.error());
  }
  const DatasetManifest& manifest = loaded->first;
  auto plan = validateSealedStagePlanForDatasetManifest(sealed);
  if (!plan) return std::unexpected(errors::Wrapf("validate committed Ready sealed AnalysisPlan", plan.error()));
  if (manifest.AnalysisRequestID != plan->AnalysisRequestID || manifest.StagePlanChecksum != sealed.Checksum()) {
    return readyFail<std::optional<ReadySnapshot>>("committed Ready is bound to a different sealed AnalysisPlan");
  }
  // A committed dataset may cover part of the plan: with five planned items, one to five objects
  // are accepted, while none or six are refused. The loop below then makes sure that each of them
  // was planned.
  if (manifest.ObjectChecksums.empty() || manifest.ObjectChecksums.size() > plan->Items.size()) {
    return readyFail<std::optional<ReadySnapshot>>(
        "committed Ready objectChecksums must be a non-empty subset of the sealed AnalysisPlan");
  }
  std::set<std::string> planKeys;
  for (const AnalysisPlanItem& item : plan->Items) planKeys.insert(item.LogicalKey.String());
  for (const auto& [key, checksum] : manifest.ObjectChecksums) {
    if (!planKeys.contains(key)) {
      return readyFail<std::optional<ReadySnapshot>>(
          fmt::format("committed Ready contains unplanned logicalKey {}", QuoteText(key)));
    }
  }
  auto refs = loadReadyArtifacts(storage, ref, manifest);
  if (!refs) return std::unexpected(refs.error());
  // The manifest reference above points into loaded, so its contents are moved out only here,
  // after the last use.
  return std::optional<ReadySnapshot>{
      ReadySnapshot{std::move(loaded->first), std::move(loaded->second), std::move(*refs)}};
}

// Compares values only and reads no storage, so it vouches for the snapshot as loaded and not for
// the files as they are now.
std::expected<void, errors::Error> ValidateReadyAccess(const ReadySnapshot& snapshot, std::string_view ref,
                                                       std::string_view token) {
  if (auto valid = ValidateReadyManifestRef(ref); !valid) return valid;
  // Refusing an empty token matters for a default snapshot too: its token is empty as well and
  // would otherwise equal the one given.
  if (readyPadded(token)) return readyFail("Ready token must be canonical and non-empty");
  auto own = ReadyManifestRef(snapshot.Manifest.AnalysisRequestID);
  if (!own) return std::unexpected(own.error());
  if (*own != ref) return readyFail("Ready manifest ref identity does not match the DatasetManifest");
  if (token != snapshot.ReadyToken) return readyFail("Ready token does not match the exact DatasetManifest bytes");
  return {};
}

// Holds a result to its status: the two Ready states must lead to a dataset that loads and matches
// the ref, token and request ID, and any other state must carry neither ref nor token.
std::expected<ReadySnapshot, errors::Error> LoadReadyResult(const Storage* storage, const DownloadResult& result) {
  if (result.Status == RuntimeStatusReady || result.Status == RuntimeStatusPartialReady) {
    if (readyStorageMissing(storage)) return readyFail<ReadySnapshot>("Ready storage is required");
    auto snapshot = LoadReady(storage, result.ReadyManifestRef);
    if (!snapshot) return std::unexpected(errors::Wrapf("validate committed Ready result", snapshot.error()));
    if (auto access = ValidateReadyAccess(*snapshot, result.ReadyManifestRef, result.ReadyToken); !access) {
      return std::unexpected(access.error());
    }
    // The access check ties the ref to the manifest but never sees the result's own request ID, so
    // that is compared here.
    if (result.AnalysisRequestID != snapshot->Manifest.AnalysisRequestID) {
      return readyFail<ReadySnapshot>("Ready result analysisRequestId does not match the DatasetManifest");
    }
    return snapshot;
  }
  if (!result.ReadyManifestRef.empty() || !result.ReadyToken.empty()) {
    return readyFail<ReadySnapshot>("non-Ready result cannot contain Ready manifest ref or token");
  }
  // Success with an empty snapshot, which means that there is nothing to load. Callers have to go
  // by the result's status to tell it from a real dataset.
  return ReadySnapshot{};
}

}  // namespace sellbox::jobruntime
