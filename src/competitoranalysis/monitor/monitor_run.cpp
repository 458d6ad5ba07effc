// One monitor run: every enabled target collected once, at most three at a time, under the monitor root's run
// lock; each target's snapshot history kept, its dashboard redrawn, one receipt returned. Only configuration, lock
// and time-zone failures are errors; every other failure is recorded per target in the receipt.
#include "competitoranalysis/monitor/monitor_run.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "biztime/zone.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/monitor/monitor_dashboard.hpp"
#include "competitoranalysis/monitor/monitor_history.hpp"
#include "competitoranalysis/monitor/monitor_migration.hpp"
#include "competitoranalysis/monitor/monitor_snapshot.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/reasons.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectstore/lock.hpp"
#include "pathutils/pathutils.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;

constexpr auto kMonitorRunLockStaleAfter = std::chrono::minutes(15);

// The run's places: at most `limit` targets at once; a waiter gives up when
// its context stops.
class MonitorRunGate {
 public:
  // `limit` has to be positive for `enter` to succeed. RunMonitor passes 0 only when no target is
  // enabled, and then no task calls `enter`.
  explicit MonitorRunGate(int limit) : free_(limit) {}

  // A stopped context wins over a free place, so no target starts once the
  // run has been cancelled.
  bool enter(std::stop_token stop) {
    std::unique_lock lock(mu_);
    // On a stop the wait returns the predicate's value, which is true if a place happens to be
    // free, so the stop is tested again. A false return has taken no place, and the caller must
    // not call `leave`.
    if (!cv_.wait(lock, stop, [this] { return free_ > 0; }) || stop.stop_requested()) return false;
    --free_;
    return true;
  }
  void leave() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    // One freed place can serve one waiter. The mutex is already released here, so the woken
    // thread does not run straight into it.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  // The `_any` variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv_;
  // Guarded by `mu_`. Stays between 0 and the limit as long as every `leave` pairs with an `enter`
  // that returned true.
  int free_;
};

// A failed removal only adds a warning and leaves Status and Error as they are. A directory that
// does not exist is no error for remove_all.
void monitorRunRemoveRaw(const std::string& rawDir, MonitorTargetReceipt& receipt) {
  std::error_code ec;
  fs::remove_all(rawDir, ec);
  if (ec) receipt.Warnings.push_back("raw_cleanup:remove " + rawDir + ": " + ec.message());
}

void monitorRunAppend(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The status block of a dashboard drawn after a failed collection.
nlohmann::ordered_json monitorRunStaleStatus(const std::string& refreshError,
                                             const std::vector<MonitorSnapshotFile>& history,
                                             const MonitorTarget& target, MonitorTime now) {
  // An ordered object keeps insertion order, so the order of these assignments is the order of the
  // keys in the output.
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["status"] = "stale";
  status["refresh_error"] = refreshError;
  const nlohmann::json freshness = monitorLatestSnapshotFreshness(history, target);
  const auto dates = freshness.find("data_dates");
  status["last_success_data_dates"] = dates != freshness.end() ? *dates : nlohmann::json::object();
  // With no frozen date the whole `date_resolution` key is left out. With one, every target gets
  // the product date and store targets get the business date too.
  if (auto frozen = FrozenShopProductDate(now)) {
    nlohmann::ordered_json resolution = nlohmann::ordered_json::object();
    resolution["product"] = monitorDateResolution(*frozen, "");
    if (target.Type == kMonitorTargetStore) resolution["business"] = monitorDateResolution(*frozen, "");
    status["date_resolution"] = std::move(resolution);
  }
  return status;
}

// The status block for a successful collection that added nothing to the history. Its dates come
// from the snapshot just collected, not from the stored one it matched. `date_resolution` is
// written as null when the snapshot has none, whereas the stale block drops the key.
nlohmann::ordered_json monitorRunNoNewDateStatus(const MonitorSnapshot& snapshot) {
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["status"] = "fresh";
  status["no_new_business_date"] = true;
  status["data_dates"] = monitorSnapshotDataDates(snapshot);
  const auto resolution = snapshot.find("date_resolution");
  status["date_resolution"] = resolution != snapshot.end() ? *resolution : nlohmann::json();
  return status;
}

}  // namespace

nlohmann::ordered_json MonitorRunReceiptJSON(const MonitorRunReceipt& receipt) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema_version"] = receipt.SchemaVersion;
  out["config_path"] = receipt.ConfigPath;
  out["generated_at"] = receipt.GeneratedAt;
  out["status"] = receipt.Status;
  nlohmann::ordered_json targets = nlohmann::ordered_json::array();
  for (const auto& target : receipt.Targets) targets.push_back(MonitorTargetReceiptJSON(target));
  out["targets"] = std::move(targets);
  out["complete"] = receipt.Complete;
  out["partial"] = receipt.Partial;
  out["failed"] = receipt.Failed;
  if (!receipt.Reason.empty()) out["reason"] = receipt.Reason;
  return out;
}

std::expected<MonitorLockRelease, errors::Error> acquireMonitorLock(const std::string& lockPath) {
  const std::string dir = pathutils::SlashDir(lockPath);
  // The lock name is the file name without its last extension, so a path ending in `run.lock` asks
  // the manager of that directory for `run`.
  std::string name(pathutils::SlashBase(lockPath));
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  objectstore::LockOptions options;
  options.Owner = std::string(kMonitorRunLockOwner);
  options.StaleAfter = kMonitorRunLockStaleAfter;
  options.RecoverOrphaned = true;
  auto lock = objectstore::NewLockManagerAt(dir).Acquire(name, options);
  if (!lock) {
    // Only a lock held by another run becomes a validation error with a reason and a hint; other
    // failures to acquire are passed on wrapped.
    if (objectcontract::HasErrorKind(lock.error(), objectstore::ErrDownloadRuntimeLockHeld())) {
      return std::unexpected(errors::NewValidation(
          "monitor run is already active",
          {errors::WithReason(reasons::kMonitorRunActive),
           errors::WithHint("Another monitor run of this configuration is still going; let it finish, then run "
                            "again if its receipt is not what you need.")}));
    }
    return std::unexpected(errors::Wrapf("acquire monitor run lock", lock.error()));
  }
  // The closure keeps its own copy of the handle, so it can outlive this function. The caller has
  // to invoke it, and a failing release is ignored.
  return MonitorLockRelease([handle = *lock] { (void)handle.Release(); });
}

// Finds an id that neither a snapshot file nor a raw directory uses, and claims it by creating the
// raw directory. If `T.json` exists and `raw/T_2` was left behind, the attempt gets `T_3`. The
// snapshot file itself is not created here.
std::expected<MonitorAttemptPaths, errors::Error> reserveMonitorAttemptPaths(const std::string& targetDir,
                                                                             const std::string& snapshotsDir,
                                                                             MonitorTime capturedAt) {
  const std::string rawRoot = pathutils::JoinPath(targetDir, "raw");
  // The raw root must exist first: the mkdir below creates one level only and would fail with
  // ENOENT, which is returned as an error.
  if (auto made = pathutils::MkdirAll(rawRoot, 0700); !made) return std::unexpected(made.error());
  const std::string base = formatMonitorSnapshotTime(capturedAt);
  for (int k = 1;; ++k) {
    const std::string id = k == 1 ? base : base + "_" + std::to_string(k);
    const std::string snapshotPath = pathutils::JoinPath(snapshotsDir, id + ".json");
    struct stat st{};
    // lstat does not follow links, so even a dangling link under this name counts as taken.
    if (::lstat(snapshotPath.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return std::unexpected(errors::FromErrno("lstat", snapshotPath, errno));
    const std::string rawDir = pathutils::JoinPath(rawRoot, id);
    // mkdir tests and claims the name in one step. EEXIST moves on to the next suffix; any other
    // error ends the search.
    if (::mkdir(rawDir.c_str(), 0700) == 0) {
      // mkdir narrows the mode by the umask; the attempt stays private either way.
      (void)::chmod(rawDir.c_str(), 0700);
      return MonitorAttemptPaths{id, rawDir};
    }
    if (errno != EEXIST) return std::unexpected(errors::FromErrno("mkdir", rawDir, errno));
  }
}

// Returns a receipt in every case, with failures recorded in it. The snapshot is stored before
// retention and drawing, so a receipt can say `failed` because of the dashboard while Collected
// and SnapshotPath are set and the new snapshot stays in the history.
MonitorTargetReceipt runMonitorTarget(const ctx::Context& context, const std::string& root, MonitorTime now,
                                      MonitorCollector* collector, const MonitorConfig& config,
                                      const MonitorTarget& target) {
  MonitorTargetReceipt receipt = newMonitorTargetReceipt(target);
  const std::string targetDir = monitorTargetDir(root, target);
  const std::string dashboardPath = pathutils::JoinPath(targetDir, monitorDashboardFileName(target));
  receipt.DashboardPath = dashboardPath;
  // Returns a copy of the receipt as filled so far, so warnings and the decision recorded before
  // the failure are kept.
  auto fail = [&receipt](const errors::Error& err) {
    receipt.Status = "failed";
    receipt.Error = err.Text();
    return receipt;
  };

  // Has to come before the directory is created and the history loaded: a publish cut short may
  // have left the snapshots half swapped, and the load below would read that state.
  if (auto recovered = recoverInterruptedMonitorMigrationPublish(targetDir, dashboardPath); !recovered) {
    return fail(recovered.error());
  }
  const std::string snapshotsDir = pathutils::JoinPath(targetDir, "snapshots");
  if (auto made = pathutils::MkdirAll(snapshotsDir, 0700); !made) return fail(made.error());

  MonitorSnapshotLoad loaded = loadMonitorSnapshots(context, snapshotsDir, target);
  monitorRunAppend(receipt.Warnings, loaded.warnings);
  std::vector<MonitorSnapshotFile> history = std::move(loaded.current);
  // One readable current-schema snapshot is enough to skip the migration, even when legacy files
  // lie beside it.
  if (history.empty() && loaded.legacy_present) {
    receipt.Warnings.push_back("history_recollection:frozen_t_minus_2_single_day");
    runMonitorHistoryMigration(context, targetDir, dashboardPath, now, collector, config, target, loaded.legacy,
                               receipt);
    return receipt;
  }

  // Set before the checks that follow, so a receipt that fails on them still tells which kind of
  // run it was.
  receipt.Decision = history.empty() ? "cold_start" : "refresh";
  if (collector == nullptr) return fail(errors::New("monitor collector is unavailable"));

  auto attempt = reserveMonitorAttemptPaths(targetDir, snapshotsDir, now);
  if (!attempt) return fail(attempt.error());

  auto collected = collector->CollectMonitorTarget(context, target, attempt->RawDir, now);
  // Status becomes `partial` only if older history exists and could be redrawn. Otherwise it keeps
  // its initial value, and RunMonitor counts whatever is neither complete nor partial as failed.
  if (!collected) {
    receipt.Error = collected.error().Text();
    receipt.Reason = monitorCollectionFailureReason(receipt.Error);
    if (!history.empty()) {
      // Keep showing what the history has, marked as not refreshed.
      auto drawn = renderMonitorDashboard(context, dashboardPath, history, now, target, config,
                                          monitorRunStaleStatus(receipt.Error, history, target, now));
      if (drawn) receipt.Status = "partial";
    }
    monitorRunRemoveRaw(attempt->RawDir, receipt);
    return receipt;
  }

  MonitorSnapshotPtr snapshot = collected->Snapshot;
  // Works on the snapshot in place, and must precede the comparisons below so that they see the
  // normalized form.
  if (auto normal = normalizeMonitorSnapshot(snapshot.get(), target, now); !normal) {
    monitorRunRemoveRaw(attempt->RawDir, receipt);
    return fail(normal.error());
  }
  (*snapshot)["snapshot_id"] = attempt->SnapshotID;
  monitorRunAppend(receipt.Warnings, monitorSnapshotDateWarnings(*snapshot));

  // Newest first: a snapshot of the same business day ends the search; an
  // equal one among those without business dates is taken when none is.
  const MonitorSnapshotFile* sameDay = nullptr;
  // Both pointers point into `history`, so they may be used only until it is appended to or
  // sorted.
  const MonitorSnapshotFile* sameContent = nullptr;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const MonitorSnapshot& older = *it->Value;
    if (monitorSameBusinessDate(older, *snapshot, target)) {
      sameDay = &*it;
      break;
    }
    if (sameContent == nullptr && monitorBusinessDatesUnavailable(older, *snapshot, target) &&
        monitorSameSnapshotContent(older, *snapshot)) {
      sameContent = &*it;
    }
  }
  // The same business day wins even if a newer entry without dates had equal content.
  const MonitorSnapshotFile* match = sameDay != nullptr ? sameDay : sameContent;

  // A same-day match with different content falls through and is replaced further down. A
  // `sameContent` match has already met this condition.
  if (match != nullptr && monitorSameSnapshotContent(*match->Value, *snapshot)) {
    receipt.Decision = "no_new_business_date";
    receipt.SnapshotPath = match->Path;
    receipt.Warnings.push_back("no_new_business_date:snapshot_not_appended");
    monitorRunRemoveRaw(attempt->RawDir, receipt);
    auto drawn = renderMonitorDashboard(context, dashboardPath, history, now, target, config,
                                        monitorRunNoNewDateStatus(*snapshot));
    if (!drawn) return fail(drawn.error());
    receipt.Status = "complete";
    return receipt;
  }

  const std::string snapshotPath = pathutils::JoinPath(snapshotsDir, attempt->SnapshotID + ".json");
  // Written before the old snapshot of the day is removed, so a failed write leaves the stored
  // history as it was.
  if (auto written = writeJSONAtomicContext(context, snapshotPath, *snapshot); !written) {
    monitorRunRemoveRaw(attempt->RawDir, receipt);
    return fail(written.error());
  }
  MonitorSnapshotFile fresh{snapshotPath, std::chrono::floor<std::chrono::seconds>(now), snapshot};
  if (sameDay == nullptr) {
    history.push_back(std::move(fresh));
  } else {
    // A copy, because the loop below overwrites the very entry `sameDay` points to, while the old
    // path is still needed for the comparison and for the raw cleanup.
    const MonitorSnapshotFile old = *sameDay;
    // A file already gone counts as removed. On any other failure the new file is taken back, so
    // that the day does not end up with two snapshots.
    if (::unlink(old.Path.c_str()) != 0 && errno != ENOENT) {
      const errors::Error err = errors::FromErrno("remove", old.Path, errno);
      (void)::unlink(snapshotPath.c_str());
      return fail(errors::Wrapf("replace revised monitor snapshot", err));
    }
    receipt.Decision = "same_business_date_updated";
    receipt.Warnings.push_back("same_business_date:revised_snapshot_replaced");
    for (auto& entry : history) {
      if (entry.Path == old.Path) entry = fresh;
    }
    monitorRunAppend(receipt.Warnings,
                     cleanupRemovedMonitorRaw(targetDir, old.Path, old.CapturedAt, *old.Value, history));
  }
  // A revised snapshot sits at its predecessor's position but carries the new capture time, so the
  // order has to be restored before the oldest entries are cut.
  sortMonitorHistory(history);
  receipt.Collected = true;
  receipt.SnapshotPath = snapshotPath;

  // A retention failure is only a warning, and the dashboard is then drawn from the untrimmed
  // history.
  MonitorPruneResult pruned = pruneMonitorHistory(targetDir, history, config.RetentionSnapshots);
  if (pruned.error) {
    receipt.Warnings.push_back("retention:" + pruned.error->Text());
  } else {
    monitorRunAppend(receipt.Warnings, pruned.warnings);
    const auto keep = static_cast<std::size_t>(config.RetentionSnapshots);
    // Drops the oldest entries from memory: with 8 entries and a retention of 5, the first 3 go.
    // Without the size test, a shorter history would put the end iterator before the beginning.
    if (history.size() > keep) history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(keep));
  }

  if (auto drawn = RenderMonitorDashboard(context, dashboardPath, history, now, target, config); !drawn) {
    return fail(drawn.error());
  }
  receipt.Status = "complete";
  return receipt;
}

std::expected<MonitorRunReceipt, errors::Error> RunMonitor(const ctx::Context& context, const std::string& configPath,
                                                           MonitorTime now, MonitorCollector* collector) {
  auto config = LoadMonitorConfig(context, configPath);
  if (!config) return std::unexpected(config.error());
  // The configuration file's directory is the monitor root: the lock file and the target
  // directories are located from it.
  const std::string root = pathutils::SlashDir(configPath);
  auto release = acquireMonitorLock(pathutils::JoinPath(root, kMonitorRunLockFile));
  if (!release) return std::unexpected(release.error());
  // Releases the lock on every return from here on, after the target threads have been joined in
  // the inner block below.
  struct Releaser {
    MonitorLockRelease& release;
    ~Releaser() { release(); }
  } held{*release};
  // Only checks that the zone loads. Doing so before any target starts turns a failure into one
  // error for the run.
  if (auto zone = biztime::LoadZone(kMonitorTimeZone); !zone) return std::unexpected(zone.error());

  MonitorRunReceipt receipt;
  receipt.SchemaVersion = std::string(kMonitorRunReceiptSchema);
  receipt.ConfigPath = configPath;
  receipt.GeneratedAt = formatMonitorRFC3339(now);

  std::vector<const MonitorTarget*> enabled;
  for (const auto& target : config->Targets) {
    if (target.Enabled) enabled.push_back(&target);
  }
  // Sized before the threads start. Each task writes only its own slot, so no mutex is needed, and
  // receipts keep the configuration's order whichever target finishes first.
  receipt.Targets.resize(enabled.size());
  {
    // Declared before `tasks` so that it is destroyed after them: the jthreads join at the end of
    // this block, and the counting below relies on that.
    MonitorRunGate gate(std::min<int>(static_cast<int>(enabled.size()), kMonitorMaxParallelTargets));
    std::vector<std::jthread> tasks;
    tasks.reserve(enabled.size());
    for (std::size_t i = 0; i < enabled.size(); ++i) {
      // Every enabled target gets a thread at once, and the gate limits how many work. `i` is
      // captured by value because the loop goes on changing it.
      tasks.emplace_back([&, i] {
        const MonitorTarget& target = *enabled[i];
        if (!gate.enter(context.StopToken())) {
          MonitorTargetReceipt skipped = newMonitorTargetReceipt(target);
          skipped.Error = ContextErr(context).Text();
          receipt.Targets[i] = std::move(skipped);
          return;
        }
        receipt.Targets[i] = runMonitorTarget(context, root, now, collector, *config, target);
        gate.leave();
      });
    }
  }

  for (const auto& target : receipt.Targets) {
    if (target.Status == "complete") {
      ++receipt.Complete;
    } else if (target.Status == "partial") {
      ++receipt.Partial;
    } else {
      ++receipt.Failed;
    }
  }
  // Tested first because with no targets 0 of 0 would count as complete. Of three targets, two
  // complete and one failed give `degraded`, as do one partial and two failed; three failed give
  // `failed`.
  if (enabled.empty()) {
    receipt.Status = "failed";
  } else if (receipt.Complete == static_cast<std::int64_t>(enabled.size())) {
    receipt.Status = "complete";
  } else {
    receipt.Status = receipt.Complete + receipt.Partial > 0 ? "degraded" : "failed";
  }
  // The first target in configuration order that has a reason gives the run its reason. If no
  // target completed, this also turns `degraded` into `failed`, for instance with one partial
  // target that carries a reason.
  for (const auto& target : receipt.Targets) {
    if (target.Reason.empty()) continue;
    receipt.Reason = target.Reason;
    if (receipt.Complete == 0) receipt.Status = "failed";
    break;
  }
  return receipt;
}

}  // namespace sellbox::competitoranalysis
