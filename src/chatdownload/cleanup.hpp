// Retention sweeps of the download store: old async launch trees, and chat
// objects with an hourly leaf once they are older than a time-to-live.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "chatdownload/launch_state.hpp"
#include "objectstore/fwd.hpp"
#include "objectstore/lock.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectstore/storage.hpp"
#include "errors/error.hpp"

namespace sellbox::chatdownload {

inline constexpr std::string_view kAsyncGCStateSchemaVersion = "chat_analysis_async_gc_state_v1";
inline constexpr std::string_view kAsyncGCStateFileName = ".chat-analysis-async-gc-state";
inline constexpr std::string_view kAsyncGCLockName = "chat_analysis_async_gc";
inline constexpr std::string_view kAsyncGCLockOwner = "chat-analysis-async-gc";
inline constexpr std::string_view kAsyncGCRequestLockOwner = "chat-analysis-async-gc-request";
inline constexpr std::chrono::hours kAsyncGCMinInterval{24};
inline constexpr std::chrono::seconds kAsyncGCRetention{2'592'000};
inline constexpr int kAsyncGCMaxRemovalsPerScan = 64;
inline constexpr std::chrono::hours kObjectGCDefaultTTL{24};

struct AsyncLaunchGCState {
  std::string SchemaVersion;
  LaunchInstant LastScanAt{};
};

struct AsyncLaunchGCResult {
  int Examined = 0;
  int Removed = 0;
  int Kept = 0;
};

// Removes the async tree of one request; an error keeps the request.
using AsyncRequestRemover = std::function<std::expected<void, errors::Error>(std::string_view analysisRequestID)>;

// A failure of the scan itself may come with the counts gathered so far
// (the state write is the last step).
struct AsyncLaunchGCFailure {
  errors::Error Err;
  AsyncLaunchGCResult Counts;
};

// At most one full scan per 24 h; removes at most 64 request trees whose
// launches all ended more than 30 days ago. Zero `now` = current time; empty
// functions use the store's liveness and subtree removal.
[[nodiscard]] std::expected<AsyncLaunchGCResult, AsyncLaunchGCFailure> RunAsyncLaunchGC(
    const objectstore::Storage* storage, LaunchInstant now,
    const objectstore::ProcessLivenessFunc& liveness = {}, const AsyncRequestRemover& remover = {});

[[nodiscard]] bool asyncLaunchRequestDeletable(const objectstore::Storage& storage,
                                               std::string_view analysisRequestID, LaunchInstant now,
                                               const objectstore::ProcessLivenessFunc& liveness);

struct ObjectGCItem {
  std::string LogicalKey;
  std::string ObjectKind;  // "message" | "conversation"
  std::string LeafType;    // "hourly" | "daily"
  std::chrono::nanoseconds Age{0};
  std::string Action;  // skipped_daily | skipped_within_ttl | would_remove | removed | error
  std::string Error;   // omitted when empty
};

struct ObjectGCResult {
  int Scanned = 0;
  int Removed = 0;
  int Skipped = 0;
  int Errors = 0;
  bool DryRun = false;
  std::vector<ObjectGCItem> Details;
};

// A cancelled context stops the sweep: the failure comes with what was
// gathered up to it.
struct ObjectGCFailure {
  errors::Error Err;
  ObjectGCResult Partial;
};

[[nodiscard]] std::expected<ObjectGCResult, ObjectGCFailure> RunObjectGC(const ctx::Context* context,
                                                                         objectstore::DurableObjectStore* store,
                                                                         std::chrono::nanoseconds ttl, bool dryRun,
                                                                         LaunchInstant now);

// YYYYMMDD_YYYYMMDDHH (by part lengths); everything else is daily.
[[nodiscard]] bool isHourlyLeaf(std::string_view leaf);

// One scope (domain "ulvo") per account directory of the kind; a listing
// failure gives none.
[[nodiscard]] std::vector<objectcontract::ObjectScope> listObjectAccounts(
    objectstore::DurableObjectStore* store, std::string_view kind);

}  // namespace sellbox::chatdownload
