#include "chatdownload/cleanup.hpp"

#include <nlohmann/json.hpp>

#include "objectstore/durable_root.hpp"
#include "objectstore/durable_store.hpp"
#include "jobruntime/job_manager.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/strict_fields.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::chatdownload {

namespace dr = jobruntime;
namespace oc = objectcontract;

namespace {

constexpr std::string_view kGcDomain = "ulvo";

LaunchInstant gcNow(LaunchInstant now) {
  if (now != LaunchInstant{}) return now;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::unexpected<AsyncLaunchGCFailure> gcFail(errors::Error err, AsyncLaunchGCResult counts = {}) {
  return std::unexpected(AsyncLaunchGCFailure{std::move(err), counts});
}

dr::LockOptions gcLockOptions(std::string_view owner) {
  dr::LockOptions options;
  options.Owner = std::string(owner);
  options.RecoverOrphaned = true;
  return options;
}

// The scan state as stored: its instant as record text.
struct GcStateFile {
  std::string SchemaVersion;
  std::string LastScanAt;
};

const auto& FieldsOf(std::type_identity<GcStateFile>) {
  namespace f = jsonstrict::fields;
  static const auto table = f::Record<GcStateFile>("async launch GC state", f::Bytes::Frozen,
                                                   f::Member("schemaVersion", &GcStateFile::SchemaVersion),
                                                   f::Member("lastScanAt", &GcStateFile::LastScanAt));
  return table;
}

// Reads the scan state; nullopt when there is none yet.
std::expected<std::optional<AsyncLaunchGCState>, errors::Error> gcReadState(const dr::Storage& storage,
                                                                          const std::string& path,
                                                                          LaunchInstant now) {
  GcStateFile file;
  auto read = storage.ReadJSONDecoded(path, [&](std::string_view data) { return oc::DecodeStrictFields(data, file); });
  if (!read) {
    if (errors::Is(read.error(), errors::Condition::NotExist)) return std::optional<AsyncLaunchGCState>{};
    return std::unexpected(errors::Wrapf("read async launch GC state", read.error()));
  }
  AsyncLaunchGCState state;
  state.SchemaVersion = std::move(file.SchemaVersion);
  const errors::Error invalid = errors::New("async launch GC state is invalid");
  if (!file.LastScanAt.empty()) {
    auto parsed = dr::ParseRecordInstant(file.LastScanAt);
    if (!parsed) return std::unexpected(invalid);
    state.LastScanAt = *parsed;
  }
  if (state.SchemaVersion != kAsyncGCStateSchemaVersion || state.LastScanAt == LaunchInstant{} ||
      state.LastScanAt > now) {
    return std::unexpected(invalid);
  }
  return std::optional<AsyncLaunchGCState>{state};
}

}  // namespace

bool asyncLaunchRequestDeletable(const dr::Storage& storage, std::string_view analysisRequestID, LaunchInstant now,
                                 const dr::ProcessLivenessFunc& liveness) {
  auto current = ReadCurrentLaunch(storage, analysisRequestID);
  if (!current) return false;
  auto launches = storage.ListAsyncLaunchIDs(analysisRequestID);
  if (!launches || launches->empty()) return false;
  const std::string host = launchLocalHostname();
  bool pointerListed = false;
  for (const std::string& launch : *launches) {
    auto state = ReadLaunchState(storage, analysisRequestID, launch);
    if (!state) return false;
    auto evaluated = EvaluateLaunch(now, host, liveness, *state);
    if (!evaluated) return false;
    if (evaluated->Status == kLaunchStatusAccepted || evaluated->Status == kLaunchStatusRunning) return false;
    LaunchInstant end{};
    if (state->FinishedAt) {
      end = *state->FinishedAt;
    } else if (evaluated->Error && strutil::TrimView(evaluated->Error->Code) == kAsyncWorkerExitedCode) {
      end = state->UpdatedAt;
    } else {
      // A running launch that only passed its deadline may still be working.
      return false;
    }
    if (end == LaunchInstant{} || end > now) return false;
    if (now - end <= kAsyncGCRetention) return false;
    if (launch == current->LaunchID) pointerListed = true;
  }
  return pointerListed;
}

std::expected<AsyncLaunchGCResult, AsyncLaunchGCFailure> RunAsyncLaunchGC(const dr::Storage* storage,
                                                                          LaunchInstant now,
                                                                          const dr::ProcessLivenessFunc& liveness,
                                                                          const AsyncRequestRemover& remover) {
  if (storage == nullptr || storage->Root().empty()) return gcFail(errors::New("async launch GC storage is required"));
  now = gcNow(now);
  const dr::LockManager locks = storage->Locks();
  auto global = locks.Acquire(kAsyncGCLockName, gcLockOptions(kAsyncGCLockOwner));
  if (!global) {
    if (oc::HasErrorKind(global.error(), dr::ErrDownloadRuntimeLockHeld())) return AsyncLaunchGCResult{};
    return gcFail(errors::Wrapf("acquire async launch GC lock", global.error()));
  }
  struct GcRelease {
    dr::LockHandle handle;
    ~GcRelease() { (void)handle.Release(); }
  } globalRelease{*global};

  auto statePath = storage->RunDir(kAsyncGCStateFileName);
  if (!statePath) return gcFail(statePath.error());
  auto state = gcReadState(*storage, *statePath, now);
  if (!state) return gcFail(state.error());
  if (*state && now - (*state)->LastScanAt < kAsyncGCMinInterval) return AsyncLaunchGCResult{};

  auto requests = storage->ListAsyncRequestIDs();
  if (!requests) return gcFail(errors::Wrapf("list async requests for GC", requests.error()));

  const dr::ProcessLivenessFunc probe = liveness ? liveness : dr::ProcessLivenessFunc(dr::ProcessLiveness);
  const AsyncRequestRemover remove =
      remover ? remover : AsyncRequestRemover([storage](std::string_view request) {
        return storage->RemoveAsyncRequestSubtree(request);
      });

  AsyncLaunchGCResult counts;
  for (const std::string& request : *requests) {
    if (counts.Removed >= kAsyncGCMaxRemovalsPerScan) break;
    ++counts.Examined;
    // The submit lock of the request: never remove a tree being submitted.
    auto lock = locks.Acquire(AsyncLaunchLockID(request), gcLockOptions(kAsyncGCRequestLockOwner));
    if (!lock) {
      ++counts.Kept;
      continue;
    }
    if (asyncLaunchRequestDeletable(*storage, request, now, probe) && remove(request)) {
      ++counts.Removed;
    } else {
      ++counts.Kept;
    }
    (void)lock->Release();
  }

  const GcStateFile scanned{std::string(kAsyncGCStateSchemaVersion), dr::FormatRecordInstant(now)};
  if (auto written = storage->WriteJSON(*statePath, jsonstrict::fields::Encode(scanned)); !written) {
    return gcFail(errors::Wrapf("write async launch GC state", written.error()), counts);
  }
  return counts;
}

bool isHourlyLeaf(std::string_view leaf) {
  const std::size_t first = leaf.find('_');
  if (first == std::string_view::npos) return false;
  const std::string_view rest = leaf.substr(first + 1);
  // A third part means the split did not give exactly two.
  if (rest.find('_') != std::string_view::npos) return false;
  return first == 8 && rest.size() == 10;
}

std::vector<oc::ObjectScope> listObjectAccounts(dr::DurableObjectStore* store, std::string_view kind) {
  std::vector<oc::ObjectScope> scopes;
  if (store == nullptr) return scopes;
  for (std::string& account : store->ListAccountIDs(kind, kGcDomain)) {
    scopes.push_back(oc::ObjectScope{std::string(kGcDomain), std::move(account)});
  }
  return scopes;
}

std::expected<ObjectGCResult, ObjectGCFailure> RunObjectGC(const ctx::Context* context, dr::DurableObjectStore* store,
                                                           std::chrono::nanoseconds ttl, bool dryRun,
                                                           LaunchInstant now) {
  if (store == nullptr) return std::unexpected(ObjectGCFailure{errors::New("object store is required"), {}});
  now = gcNow(now);
  const std::chrono::nanoseconds effectiveTTL = ttl > std::chrono::nanoseconds::zero() ? ttl : kObjectGCDefaultTTL;
  const ctx::Context background;
  const ctx::Context& active = context != nullptr ? *context : background;

  ObjectGCResult result;
  result.DryRun = dryRun;
  for (std::string_view kind : {oc::ObjectKindMessage, oc::ObjectKindConversation}) {
    for (const oc::ObjectScope& scope : listObjectAccounts(store, kind)) {
      for (const oc::LogicalKey& key : store->ListObjectKeys(kind, scope.Domain, scope.AccountID)) {
        if (dr::ContextDone(active)) {
          return std::unexpected(ObjectGCFailure{dr::ContextError(active), std::move(result)});
        }
        ++result.Scanned;
        ObjectGCItem item;
        item.LogicalKey = key.String();
        item.ObjectKind = std::string(kind);
        if (!isHourlyLeaf(key.Leaf())) {
          item.LeafType = "daily";
          item.Action = "skipped_daily";
          ++result.Skipped;
          result.Details.push_back(std::move(item));
          continue;
        }
        item.LeafType = "hourly";
        auto mtime = store->ObjectFileMtime(key);
        if (!mtime) {
          item.Action = "error";
          item.Error = mtime.error().Text();
          ++result.Errors;
        } else {
          item.Age = now - std::chrono::time_point_cast<std::chrono::nanoseconds>(*mtime);
          if (item.Age < effectiveTTL) {
            item.Action = "skipped_within_ttl";
            ++result.Skipped;
          } else if (dryRun) {
            item.Action = "would_remove";
            ++result.Removed;
          } else if (errors::Error removed = store->RemoveObjectUnderLock(&active, key); removed) {
            item.Action = "error";
            item.Error = removed.Text();
            ++result.Errors;
          } else {
            item.Action = "removed";
            ++result.Removed;
          }
        }
        result.Details.push_back(std::move(item));
      }
    }
  }
  return result;
}

}  // namespace sellbox::chatdownload
