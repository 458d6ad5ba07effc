// The manifest lock: a file "<manifest>.lock" created exclusively, which keeps
// two runs (in one process or several) off the same parts manifest.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/frame/contracts/static_contracts.hpp"
#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {

// A held lock. While held, a background heartbeat refreshes `created_at` so
// a long run is never taken for stale. Release() (or destruction) removes the
// lock file when it is still ours. Not copyable; movable.
class ManifestLock {
 public:
  ManifestLock();
  ~ManifestLock();
  ManifestLock(ManifestLock&&) noexcept;
  ManifestLock& operator=(ManifestLock&&) noexcept;
  ManifestLock(const ManifestLock&) = delete;
  ManifestLock& operator=(const ManifestLock&) = delete;

  void Release();
  [[nodiscard]] bool Held() const;
  // Rewrites `created_at` now when the file is still ours; the heartbeat
  // calls this. Returns false when the lock is no longer ours.
  bool Refresh();

  struct State;

 private:
  friend std::expected<ManifestLock, errors::Error> acquireManifestLock(
      std::string_view manifestPath);
  std::unique_ptr<State> state_;
};

// Creates "<manifestPath>.lock". A live holder: validation error reason
// "manifest_locked" (exit 30). A stale lock is renamed away, re-checked and
// removed, then creation is retried once. Other creation failures unchanged.
[[nodiscard]] std::expected<ManifestLock, errors::Error> acquireManifestLock(
    std::string_view manifestPath);

[[nodiscard]] bool manifestLockIsStale(std::string_view lockPath);

// Whether a process id names a running process (false for pid <= 0).
[[nodiscard]] bool processAlive(std::int64_t pid);

// Now as RFC 3339 text in the fixed zone UTC+08:00, whole seconds
// ("2025-01-02T03:04:05+08:00"): the time form of locks and manifests.
[[nodiscard]] std::string nowCSTRFC3339();

// True when err (or a structured error inside it) has reason "manifest_locked".
[[nodiscard]] bool isManifestLocked(const errors::Error& err);

// What a command that found its manifest held by another run did not do:
// status "failed", error_reason "manifest_locked", the error's message and
// hint, and the manifest and lock paths for the agent to act on.
[[nodiscard]] nlohmann::ordered_json manifestLockedPayload(const std::string& manifestPath,
                                                                      const errors::Error& err);
// The refusal of such a command (30 manifest_locked), that payload in its
// details: it did nothing it was asked.
[[nodiscard]] errors::Error manifestLockedRefusal(const std::string& manifestPath,
                                                              const errors::Error& err);
// That refusal as a contract declares it.
[[nodiscard]] StaticExitCode manifestLockedExit();

}  // namespace sellbox::app::chatanalysis
