// The private workspace of a collect output directory: an owner manifest
// beside `.competitor-analysis`, which holds the published runs, the staging
// area, `current.json` and the write lock. One writer at a time holds the
// lock, whose heartbeat thread keeps its modification time fresh; a lock
// left by a dead process is reaped once it has gone stale. Recovery removes
// what an interrupted writer left, and only what carries this owner's marks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// The one owner mark of the workspace, the lock, staging marks and manifests.
inline constexpr const char* kArtifactOwner = "tarvo-cli/competitor-analysis";
inline constexpr const char* kArtifactWorkspaceName = ".competitor-analysis";
inline constexpr const char* kArtifactOwnerFileName = ".competitor-analysis-owner.json";
inline constexpr const char* kArtifactStagingMarkName = ".staging-owner.json";

// 16 random bytes as 32 lower-case hex digits.
[[nodiscard]] std::expected<std::string, errors::Error> newArtifactToken();

// Creates or validates the owner manifest, the workspace, `runs` and
// `staging` under the absolute, existing output directory; returns the
// workspace path. A workspace that nobody claimed is never adopted.
[[nodiscard]] std::expected<std::string, errors::Error> ensureArtifactWorkspace(const ctx::Context& context,
                                                                                const std::string& outputDir);
// Validates an existing workspace for reading; creates nothing.
[[nodiscard]] std::expected<std::string, errors::Error> loadArtifactWorkspace(const ctx::Context& context,
                                                                              const std::string& outputDir);

// The timing of the lock; tests shorten it.
struct ArtifactLockTiming {
  std::chrono::milliseconds wait{30000};       // how long an acquirer waits for a held lock
  std::chrono::milliseconds poll{50};          // between attempts
  std::chrono::milliseconds heartbeat{10000};  // between refreshes
  std::chrono::milliseconds stale{120000};     // a lock older than this is reaped
};

// A held `write.lock`. release() stops the heartbeat and deletes the file
// when it is still ours; a lock dropped without release() only stops its
// heartbeat (the file then goes stale and is reaped by the next writer).
class ArtifactLock {
 public:
  ArtifactLock(std::string path, std::string token, std::string record, std::chrono::milliseconds heartbeat);
  ArtifactLock(const ArtifactLock&) = delete;
  ArtifactLock& operator=(const ArtifactLock&) = delete;
  ~ArtifactLock();

  // The heartbeat is healthy and the file still holds our record.
  [[nodiscard]] errors::Error assertOwned() const;
  [[nodiscard]] errors::Error release();
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& token() const { return token_; }

 private:
  void stop();
  void beat(std::chrono::milliseconds interval);
  [[nodiscard]] errors::Error refresh() const;
  [[nodiscard]] errors::Error assertPathOwned() const;

  std::string path_;
  std::string token_;
  std::string record_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopRequested_ = false;
  errors::Error heartbeatErr_;
  std::once_flag stopOnce_;
  std::thread thread_;
};

// Takes `<workspace>/write.lock`, waiting for a foreign holder up to the
// timing's wait, and starts the heartbeat.
[[nodiscard]] std::expected<std::unique_ptr<ArtifactLock>, errors::Error> acquireArtifactWorkspaceLockContext(
    const ctx::Context& context, const std::string& workspace, const ArtifactLockTiming& timing = {});

// Removes the staging directories and `current.json` temporaries of
// interrupted runs that carry this owner's marks; the lock must be held.
[[nodiscard]] std::expected<void, errors::Error> recoverArtifactTransactions(const ctx::Context& context,
                                                                            const std::string& workspace,
                                                                            const ArtifactLock& lock);
// Deletes one staging entry if, and only if, it is a directory marked by
// this owner (a staging mark or a sealed manifest).
[[nodiscard]] std::expected<void, errors::Error> removeOwnedStagingPath(const std::string& path);

// The bytes of the mark that claims a staging directory for this owner
// while the run identified by `token` is written into it.
[[nodiscard]] std::string artifactStagingMarkBytes(const std::string& token);

// Whether bytes decode as a snapshot manifest of this owner (schema 1).
[[nodiscard]] bool isOwnedArtifactManifestBytes(std::string_view bytes);

}  // namespace sellbox::competitoranalysis
