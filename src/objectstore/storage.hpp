// The download store's layout and its control-file layer.
//
// A store root holds staging/, runs/, ready/, objects/, indexes/ and locks/
// (directories 0700, files 0600). `OpenRuntimeStorage` opens a root as a
// `RuntimeStorage`: the durable control `Storage` plus the object store, on
// one root handle and one lifecycle. Every durable operation, path builders
// included, holds an operation lease, so after `Close` they all fail with
// ErrObjectStoreClosed. `NewStorage` gives plain storage on a path: ordinary
// file operations guarded by a lexical and a link-resolving containment
// check, no lifecycle; the asynchronous-launch operations and append files
// refuse to run there.
//
// Thread safety: a Storage never changes after construction; any number of
// threads may use it. Concurrent writes to one file: last writer wins.
#pragma once

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "objectstore/durable_root.hpp"
#include "objectstore/fwd.hpp"
#include "objectstore/lock.hpp"
#include "errors/error.hpp"

namespace sellbox::objectcontract {
struct ResourceLimits;
}  // namespace sellbox::objectcontract

namespace sellbox::objectstore {

// "invalid download runtime plan", "invalid download runtime object",
// "checksum mismatch": kinds that invalid plans, invalid objects/records and
// bytes that miss their recorded checksum wrap.
[[nodiscard]] const errors::Error& ErrInvalidDownloadRuntimePlan();
[[nodiscard]] const errors::Error& ErrInvalidDownloadRuntimeObject();
[[nodiscard]] const errors::Error& ErrChecksumMismatch();

// The layout directories, in creation and validation order.
inline constexpr std::array<std::string_view, 6> runtimeStorageLayoutDirectoryNames = {
    "staging", "runs", "ready", "objects", "indexes", "locks"};

// Limits of every control document.
inline constexpr std::int64_t kControlJSONMaxBytes = 4194304;
inline constexpr std::int64_t kControlJSONMaxDepth = 64;
inline constexpr std::int64_t kControlJSONMaxTokens = 500000;

class Storage {
 public:
  // An unset storage: every operation fails with "storage root is required".
  Storage() = default;

  // The root text ("" when unset).
  [[nodiscard]] const std::string& Root() const { return root_; }
  [[nodiscard]] bool Durable() const { return durable_ != nullptr; }

  // Creates the six layout directories (0700).
  [[nodiscard]] std::expected<void, errors::Error> EnsureLayout() const;
  // Creates a directory below the root with its missing parents; their new
  // names are durable by the next ordered write (see DirectorySync).
  [[nodiscard]] std::expected<void, errors::Error> EnsureDir(const std::string& path) const;

  // Paths below the root; every segment is trimmed and must be a safe path
  // segment (ASCII letters, digits, "-", "." and "_"; not "." or "..").
  [[nodiscard]] std::expected<std::string, errors::Error> StagingDir(std::string_view job) const;
  [[nodiscard]] std::expected<std::string, errors::Error> StagingFilePath(
      std::string_view job, const std::vector<std::string>& segments) const;
  [[nodiscard]] std::expected<std::string, errors::Error> RunDir(std::string_view id) const;
  [[nodiscard]] std::expected<std::string, errors::Error> RunFilePath(std::string_view id,
                                                                      const std::vector<std::string>& segments) const;
  [[nodiscard]] std::expected<std::string, errors::Error> ReadyDir(std::string_view id) const;
  // objects/<leading>/<key segments>.json.
  [[nodiscard]] std::expected<std::string, errors::Error> ObjectFilePath(std::string_view leading,
                                                                         std::string_view key) const;

  // A canonical "/"-separated ref below the root to its path; refused when
  // empty, padded, absolute, with a backslash, a drive-letter prefix, an
  // empty, "." or ".." segment, or an unsafe segment.
  [[nodiscard]] std::expected<std::string, errors::Error> ResolveRef(std::string_view ref) const;
  // The bytes of a ref, at most `limit` (which must be positive); with
  // `stamp`, the file's identity through the read (DurableObjectRoot::read).
  [[nodiscard]] std::expected<std::string, errors::Error> ReadRef(std::string_view ref, std::int64_t limit,
                                                                  FileStamp* stamp = nullptr) const;
  // Whether a ref's bytes (at most `limit`) have `checksum` (ChecksumBytes),
  // streamed through the digest rather than held: a file this process
  // vouched for as `vouchedAs` with that checksum, unchanged since, is not
  // read at all. Fails as ReadRef would.
  [[nodiscard]] std::expected<bool, errors::Error> RefHasChecksum(std::string_view ref, std::int64_t limit,
                                                                  std::string_view vouchedAs,
                                                                  std::string_view checksum) const;

  // Control JSON (at most 4 MiB, depth 64, 500,000 tokens, no duplicate
  // member names, exactly one value), its checked bytes handed to `decode`
  // (a field table's reader). A missing file keeps the system's not-exist
  // condition. Failures read "decode runtime JSON <path>: ...".
  [[nodiscard]] std::expected<void, errors::Error> ReadJSONDecoded(
      const std::string& path, const std::function<std::expected<void, errors::Error>(std::string_view)>& decode) const;
  // The untyped document (numbers as exact decimal text).
  [[nodiscard]] std::expected<void, errors::Error> ReadJSON(const std::string& path, nlohmann::ordered_json& target) const;
  // MarshalPersistedJSON, then an atomic replacement with mode 0600.
  [[nodiscard]] std::expected<void, errors::Error> WriteJSON(const std::string& path,
                                                             const nlohmann::ordered_json& value,
                                                             DirectorySync sync = DirectorySync::Ordered) const;
  // Atomic whole-file replacement; durable storage accepts only mode 0600.
  // `sync` applies to durable storage (see DurableObjectRoot::writeAtomic).
  [[nodiscard]] std::expected<void, errors::Error> WriteFileAtomic(const std::string& path, std::string_view bytes,
                                                                   mode_t mode,
                                                                   DirectorySync sync = DirectorySync::Ordered) const;
  // Durable: a missing file is success. Plain: it is an error.
  [[nodiscard]] std::expected<void, errors::Error> RemoveFile(const std::string& path) const;
  // Removes staging/<job>/<segment> and everything below; missing is fine.
  [[nodiscard]] std::expected<void, errors::Error> RemoveStagingSubtree(std::string_view job,
                                                                        std::string_view segment) const;
  // ChecksumBytes of the file (at most 4 MiB).
  [[nodiscard]] std::expected<std::string, errors::Error> ChecksumFile(const std::string& path) const;

  // Durable only: opens the file for appending (created 0600, parents
  // 0700); the caller writes and closes it.
  [[nodiscard]] std::expected<pathutils::UniqueFd, errors::Error> OpenAppendFile(const std::string& path) const;
  // Durable only: the names under runs/.async (missing is empty), sorted.
  [[nodiscard]] std::expected<std::vector<std::string>, errors::Error> ListAsyncRequestIDs() const;
  // Durable only: the launch names of a request (no "current-launch"),
  // sorted; a request without a directory reports not-exist.
  [[nodiscard]] std::expected<std::vector<std::string>, errors::Error> ListAsyncLaunchIDs(
      std::string_view request) const;
  [[nodiscard]] std::expected<void, errors::Error> RemoveAsyncRequestSubtree(std::string_view request) const;
  [[nodiscard]] std::expected<void, errors::Error> RemoveAsyncLaunchSubtree(std::string_view request,
                                                                            std::string_view launch) const;

  // Durable storage: the store's durable lock manager. Plain storage: a
  // plain manager on <root>/locks. Unset storage: a manager without
  // directory.
  [[nodiscard]] LockManager Locks() const;

 private:
  friend Storage NewStorage(std::string_view root);
  friend Storage newDurableStorage(std::string root, std::shared_ptr<const lock_internal::DurableBinding> binding);

  struct Lease;
  [[nodiscard]] std::expected<Lease, errors::Error> acquireDurableLease() const;
  [[nodiscard]] std::expected<std::string, errors::Error> validateRoot() const;
  [[nodiscard]] std::expected<std::string, errors::Error> durableRelativePath(std::string_view path) const;
  struct DurablePath;
  [[nodiscard]] std::expected<DurablePath, errors::Error> leaseDurablePath(std::string_view path) const;
  [[nodiscard]] std::expected<void, errors::Error> ensureWithinRoot(const std::string& path) const;
  [[nodiscard]] std::expected<std::string, errors::Error> joinRoot(const std::vector<std::string>& segments) const;
  [[nodiscard]] std::expected<std::string, errors::Error> joinValidatedSegments(
      const std::vector<std::string>& segments) const;
  [[nodiscard]] std::expected<std::string, errors::Error> readFile(const std::string& path, std::int64_t limit,
                                                                   FileStamp* stamp = nullptr) const;
  [[nodiscard]] std::expected<std::string, errors::Error> readControlJSON(const std::string& path) const;
  [[nodiscard]] std::expected<void, errors::Error> writeFileAtomic(const std::string& path, std::string_view bytes,
                                                                   mode_t mode) const;
  [[nodiscard]] std::expected<std::vector<std::string>, errors::Error> listAsyncDirectory(
      const std::string& relDir, bool missingIsEmpty) const;
  [[nodiscard]] std::expected<std::string, errors::Error> prefixedPath(std::string_view top, std::string_view id,
                                                                       const std::vector<std::string>& segments) const;

  std::string root_;
  std::shared_ptr<const lock_internal::DurableBinding> durable_;
};

// Plain storage on `root` (trimmed and cleaned; "" stays unset).
[[nodiscard]] Storage NewStorage(std::string_view root);

// Durable storage over an opened root (the binding carries the root handles,
// lifecycle and write hook).
[[nodiscard]] Storage newDurableStorage(std::string root, std::shared_ptr<const lock_internal::DurableBinding> binding);

struct RuntimeStorage {
  Storage Control;
  std::shared_ptr<DurableObjectStore> Objects;

  // Closes Objects: waits for every operation and held lock, closes the
  // root once, and gives every caller that result. Unset closes to success.
  [[nodiscard]] std::expected<void, errors::Error> Close() const;
};

// Creates the root if needed (a canonical absolute path that is no
// file-system root) and the layout; fails, leaving nothing open, with the
// root layer's error or "create runtime dir <name>: ...".
[[nodiscard]] std::expected<RuntimeStorage, errors::Error> OpenRuntimeStorage(
    std::string_view root, const objectcontract::ResourceLimits& limits, const WriteHook& hook = {});
// Opens a store that must already exist with all six layout directories;
// creates nothing. A missing or non-directory layout entry fails with
// "validate existing runtime dir <name>: ...".
[[nodiscard]] std::expected<RuntimeStorage, errors::Error> OpenExistingRuntimeStorage(
    std::string_view root, const objectcontract::ResourceLimits& limits, const WriteHook& hook = {});

// The canonical byte form of a control document (objects keep their stored
// member order; two-space indentation; final line feed). Failure: "marshal
// runtime JSON: ...".
[[nodiscard]] std::expected<std::string, errors::Error> MarshalPersistedJSON(const nlohmann::ordered_json& value);

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of the bytes.
[[nodiscard]] std::string ChecksumBytes(std::string_view bytes);

}  // namespace sellbox::objectstore
