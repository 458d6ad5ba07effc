// The one-time rebuild of a legacy-only history: its last business days collected again into a resumable
// `.migration` staging area, a new dashboard drawn there, then published with backups and a commit marker.
// The marker decides recovery: a publish cut short after it is completed, before it rolled back; the legacy
// history is kept in an archive folder.
#include "competitoranalysis/monitor/monitor_migration.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/monitor/monitor_dashboard.hpp"
#include "competitoranalysis/monitor/monitor_history.hpp"
#include "competitoranalysis/monitor/monitor_snapshot.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {

// Null by default. When set, it runs in the publishing thread right after the named step, so the
// disk is in exactly that state during the call; the names include "backed-up:snapshots",
// "published:raw", "committed" and "archived".
void (*monitorMigrationPublishStepHook)(std::string_view step) = nullptr;

namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using J = nlohmann::json;
using OJ = nlohmann::ordered_json;

// A state file with another value here is treated as no state, and the next run then clears the
// whole staging area. Changing the value therefore discards work already staged.
constexpr std::string_view kStateSchema = "monitor-history-migration/v1";
// Recovery tests whether the marker exists as a regular file and does not read this text.
constexpr std::string_view kCommitMarker = "ok\n";
// Buyer profile parts that are blanked for past days and listed as not backfilled in field_status.
constexpr std::array<std::string_view, 4> kHistoricalProfileDimensions = {"country", "byr_identity", "source",
                                                                           "shop_keyword"};

void publishStep(std::string_view step) {
  if (monitorMigrationPublishStepHook != nullptr) monitorMigrationPublishStepHook(step);
}

errors::Error fsError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  return errors::WithErrno(fmt::format("{} {}: {}", op, p.string(), ec.message()), ec);
}

// lstat: whether the path exists, without following a link.
std::expected<bool, errors::Error> pathExists(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  // The type is tested before the error code because a library may set the code for a missing path
  // too, and missing is an answer here, not a failure.
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return std::unexpected(fsError("stat", p, ec));
  return true;
}

// A rename does not copy between file systems, so the live, staged and backup paths of an item
// have to be on the same one; otherwise this returns an error.
std::expected<void, errors::Error> renamePath(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(fsError("rename", from, ec));
  return {};
}

std::expected<void, errors::Error> mkdirPrivate(const fs::path& dir) { return pathutils::MkdirAll(dir.string(), 0700); }

// Outcome of one business day. This code writes the status as recovered, partial or unrecoverable;
// snapshot_file is a bare name inside the staged snapshots directory, and error is filled for
// unrecoverable days.
struct StateEntry {
  std::string status, captured_at, snapshot_file, error;
};
// What a later run needs to resume. The entries are keyed by business day, and target_key ties the
// staging area to one target.
struct MigrationState {
  std::string target_key;
  std::map<std::string, StateEntry> entries;
};

// Tells just that the state claims a usable file. The file itself still has to pass
// loadReusableMonitorMigrationSnapshot, since it may be gone or changed.
bool reusableStatus(const StateEntry& e) {
  return (e.status == "recovered" || e.status == "partial") && !e.snapshot_file.empty();
}

// Called before collecting and again after the results are recorded. Empty snapshot_file and error
// fields are left out, and loading turns absent fields back into empty strings.
std::expected<void, errors::Error> saveState(const ctx::Context& context, const fs::path& path,
                                             const MigrationState& state, MonitorTime now) {
  OJ entries = OJ::object();
  for (const auto& [day, e] : state.entries) {
    OJ entry{{"status", e.status}, {"captured_at", e.captured_at}};
    if (!e.snapshot_file.empty()) entry["snapshot_file"] = e.snapshot_file;
    if (!e.error.empty()) entry["error"] = e.error;
    entries[day] = std::move(entry);
  }
  const OJ doc{{"schema_version", kStateSchema},
               {"target_key", state.target_key},
               {"updated_at", formatMonitorRFC3339(now)},
               {"entries", std::move(entries)}};
  return writeJSONAtomicContext(context, path.string(), doc);
}

// The state, or nullopt when the file is missing, unreadable, of another
// schema or target, or has no entries object.
std::optional<MigrationState> loadMonitorMigrationState(const ctx::Context& context, const fs::path& path,
                                                        const MonitorTarget& target) {
  auto bytes = readFileContext(context, path.string());
  if (!bytes) return std::nullopt;
  auto doc = jsonstrict::Decode(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  const J v = J(*doc);
  // The document is const, and operator[] on a const nlohmann object requires the key to exist, so
  // each lookup is guarded by contains.
  if (stringValue(v.contains("schema_version") ? &v["schema_version"] : nullptr) != kStateSchema) return std::nullopt;
  if (!v.contains("target_key") || !v["target_key"].is_string() || v["target_key"] != target.Key()) {
    return std::nullopt;
  }
  if (!v.contains("entries") || !v["entries"].is_object()) return std::nullopt;
  MigrationState state{target.Key(), {}};
  for (auto it = v["entries"].begin(); it != v["entries"].end(); ++it) {
    // A malformed entry is dropped by itself; its day then has no state and is collected again.
    if (!it->is_object()) continue;
    auto text = [&](const char* key) { return it->contains(key) ? stringValue(&(*it)[key]) : std::string(); };
    state.entries[it.key()] = {text("status"), text("captured_at"), text("snapshot_file"), text("error")};
  }
  return state;
}

// Returns an empty string when there is no product date, which matches no requested day and so
// fails the date checks of the callers.
std::string productDate(const J& snapshot) {
  const J dates = monitorSnapshotDataDates(snapshot);
  return dates.contains("product") ? stringValue(&dates["product"]) : "";
}

// Past days get an empty buyer profile that is marked "not_backfilled", so that the gap is visible
// in the data. Running it twice on the same snapshot with the same time gives the same result,
// which matters because staged files are loaded again in later steps.
void normalizeHistoricalMonitorBuyerProfile(J& snapshot, MonitorTime captured) {
  // On a mutable object operator[] inserts null for a missing key, so this one test covers both an
  // absent field and one of the wrong type.
  if (!snapshot["buyer_profile"].is_object()) snapshot["buyer_profile"] = J::object();
  if (!snapshot["field_status"].is_object()) snapshot["field_status"] = J::object();
  J& profile = snapshot["buyer_profile"];
  profile["nd"] = "30d";
  profile["observed_at"] = formatMonitorRFC3339(captured);
  for (std::string_view dim : kHistoricalProfileDimensions) {
    profile[std::string(dim)] = J::array();
    snapshot["field_status"]["buyer_profile." + std::string(dim)] = "not_backfilled";
  }
}

// Checks a staged file as if it were foreign data, then returns it normalised. The result exists
// in memory only and its snapshot_id has been reset by the normalising, so callers write it back
// through writeStagedSnapshot.
std::expected<J, errors::Error> loadReusableMonitorMigrationSnapshot(const ctx::Context& context,
                                                                     const fs::path& path, std::string_view day,
                                                                     MonitorTime captured, bool current,
                                                                     const MonitorTarget& target) {
  std::error_code ec;
  // The link itself is examined, so a symbolic link is refused as well as a missing file or a
  // directory.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
    return std::unexpected(errors::New("staged monitor snapshot is not a regular file"));
  }
  auto bytes = readFileContext(context, path.string());
  if (!bytes) return std::unexpected(bytes.error());
  auto doc = jsonstrict::Decode(*bytes);
  if (!doc) return std::unexpected(errors::New(doc.error().message));
  if (!doc->is_object()) return std::unexpected(errors::New("staged monitor snapshot is not a JSON object"));
  J snapshot = J(*doc);
  auto text = [&](const char* key) { return snapshot.contains(key) ? stringValue(&snapshot[key]) : std::string(); };
  // Has to come before normalising, which fills in a missing schema_version or source_origin and
  // would hide that the file lacks them.
  if (text("schema_version") != monitorCurrentSnapshotSchema(target) || text("source_origin") != "live" ||
      !monitorSnapshotMatchesTarget(snapshot, target)) {
    return std::unexpected(errors::New("staged monitor snapshot identity contract mismatch"));
  }
  if (auto ok = normalizeMonitorSnapshot(&snapshot, target, captured); !ok) return std::unexpected(ok.error());
  const std::string found = productDate(snapshot);
  // A valid snapshot of another day must not fill this day's place; a snapshot without a product
  // date fails here too.
  if (found != day) {
    return std::unexpected(
        errors::New(fmt::format("staged monitor snapshot product date {} does not match {}", found, day)));
  }
  // The current day keeps the buyer profile it was collected with; product targets skip this step
  // altogether.
  if (target.Type != "product" && !current) normalizeHistoricalMonitorBuyerProfile(snapshot, captured);
  return snapshot;
}

// Staged snapshots keep the id of their file name, as live ones do.
std::expected<void, errors::Error> writeStagedSnapshot(const ctx::Context& context, const fs::path& path,
                                                       J& snapshot) {
  // Set last, because normalising puts its own id in this field.
  snapshot["snapshot_id"] = path.stem().string();
  return writeJSONAtomicContext(context, path.string(), snapshot);
}

std::string stagedFileName(MonitorTime captured) { return formatMonitorSnapshotTime(captured) + ".json"; }

}  // namespace

// Reduces the legacy captures to one date per business day, the latest capture winning, and adds
// today with the time now. The result is ascending and holds at most kMonitorMigrationMaxDays
// dates.
std::expected<std::vector<MonitorHistoryDate>, errors::Error> monitorHistoryDates(
    const std::vector<MonitorSnapshotFile>& legacy, MonitorTime now) {
  std::map<std::string, MonitorHistoryDate> byDay;
  for (const MonitorSnapshotFile& f : legacy) {
    // Captures later than now are ignored, as are those for which no business day can be worked
    // out; neither stops the migration.
    if (f.CapturedAt > now) continue;
    auto day = FrozenShopProductDate(f.CapturedAt);
    if (!day) continue;
    auto it = byDay.find(*day);
    if (it == byDay.end() || f.CapturedAt > it->second.CapturedAt) byDay[*day] = {*day, f.CapturedAt, false};
  }
  auto today = FrozenShopProductDate(now);
  if (!today) return std::unexpected(today.error());
  // Comes after the loop so that it replaces a legacy capture of the same day: today is collected
  // as of now and is the one date marked current.
  byDay[*today] = {*today, now, true};
  std::vector<MonitorHistoryDate> out;
  for (auto& [day, d] : byDay) out.push_back(d);
  // The map is sorted by day, so cutting from the front drops the oldest. With two days more than
  // the limit, the first two go. The size test also keeps the subtraction from reaching before the
  // beginning.
  if (out.size() > kMonitorMigrationMaxDays) out.erase(out.begin(), out.end() - kMonitorMigrationMaxDays);
  return out;
}

// Deletes from both directories whatever the history does not use: snapshots by file name, raw
// entries by product date. Each entry's Value must be set, because it is dereferenced without a
// test.
std::expected<void, errors::Error> retainMonitorMigrationAssets(const std::string& snapshots_dir,
                                                                const std::string& raw_dir,
                                                                const std::vector<MonitorSnapshotFile>& history) {
  // The raw directory "shared" belongs to no single day and is kept regardless of the history.
  std::set<std::string> files, days{"shared"};
  for (const MonitorSnapshotFile& f : history) {
    files.insert(fs::path(f.Path).filename().string());
    if (const std::string d = productDate(*f.Value); !d.empty()) days.insert(d);
  }
  for (const auto& [dir, keep] : {std::pair{snapshots_dir, &files}, std::pair{raw_dir, &days}}) {
    std::error_code ec;
    // Names are gathered first and removed afterwards, because whether an iterator still sees
    // entries changed during the walk is unspecified.
    std::vector<fs::path> drop;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!keep->contains(it->path().filename().string())) drop.push_back(it->path());
    }
    // A failed step also ends the loop, so this test tells a read error from a normal end; nothing
    // has been deleted from this directory at that point.
    if (ec) return std::unexpected(fsError("list", dir, ec));
    for (const fs::path& p : drop) {
      fs::remove_all(p, ec);
      if (ec) return std::unexpected(fsError("remove", p, ec));
    }
  }
  return {};
}

namespace {

// The three places of one published thing: where readers find it, where the new version waits, and
// where the old version is put during the swap.
struct PublishItem {
  fs::path live, staged, backup;
};

// Publishing walks this list forwards and undoing walks it backwards. Recovery builds the same
// list in a later run, so it must be given the same dashboard path to find the same items.
std::vector<PublishItem> publishItems(const fs::path& target_dir, const fs::path& staging,
                                      const fs::path& dashboard) {
  const fs::path backup = staging / "backup";
  return {{target_dir / "snapshots", staging / "snapshots", backup / "snapshots"},
          {target_dir / "raw", staging / "raw", backup / "raw"},
          {dashboard, staging / "dashboard.html", backup / "dashboard.html"}};
}

// Puts one published item back: the new live item removed, its backup (if
// any) moved back. Best effort.
void rollBack(const PublishItem& item, bool had_backup) {
  std::error_code ec;
  // The new item is deleted first because a directory cannot be renamed onto one that is not
  // empty. Without a backup there was nothing live before, so deleting is the whole undo. The
  // staged copy is not brought back and has to be collected again.
  fs::remove_all(item.live, ec);
  if (had_backup) fs::rename(item.backup, item.live, ec);
}

// After a committed publish the replaced history is kept, not deleted: the
// backup area becomes the first free "legacy-history[-N]" folder of the
// target. Until that rename succeeds the staging area stays, so the next
// run's recovery tries again.
std::expected<void, errors::Error> archiveCommittedBackup(const fs::path& target_dir, const fs::path& staging) {
  const fs::path backup = staging / "backup";
  auto has = pathExists(backup);
  if (!has) return std::unexpected(has.error());
  if (*has) {
    fs::path archive = target_dir / "legacy-history";
    // Tries legacy-history, then legacy-history-2, legacy-history-3 and so on, so earlier archives
    // are left untouched.
    for (int k = 2;; ++k) {
      auto taken = pathExists(archive);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) break;
      archive = target_dir / fmt::format("legacy-history-{}", k);
    }
    if (auto moved = renamePath(backup, archive); !moved) return moved;
    publishStep("archived");
  }
  std::error_code ec;
  // Runs after the backup has left the staging area, since it would otherwise delete the replaced
  // history. The commit marker goes with it.
  fs::remove_all(staging, ec);
  return {};
}

}  // namespace

// Swaps the staged items in one by one, then syncs, writes the marker and archives. Any error
// before the marker undoes the items already swapped; after it the publish stands. The staging
// path should be the target's ".migration", the one place where recovery looks.
std::expected<void, errors::Error> publishMonitorMigration(const std::string& target_dir_text,
                                                           const std::string& staging_text,
                                                           const std::string& dashboard_path) {
  const fs::path target_dir(target_dir_text), staging(staging_text);
  const fs::path backup = staging / "backup";
  std::error_code ec;
  // This deletes any earlier backup, which after an interrupted publish may hold the sole copy of
  // the old history. Recovery therefore has to run first.
  fs::remove_all(backup, ec);
  if (ec) return std::unexpected(fsError("remove", backup, ec));
  if (auto made = mkdirPrivate(backup); !made) return made;
  const std::vector<PublishItem> items = publishItems(target_dir, staging, dashboard_path);
  // Entry i tells whether items[i] had a live version before; its length is the number of items
  // swapped completely.
  std::vector<bool> hadBackup;
  auto rollBackPublished = [&] {
    // Counts down without wrapping below zero: the test reads i before the decrement, so two
    // entries visit 1, then 0, and stop.
    for (std::size_t i = hadBackup.size(); i-- > 0;) rollBack(items[i], hadBackup[i]);
  };
  for (const PublishItem& item : items) {
    auto exists = pathExists(item.live);
    if (!exists) {
      rollBackPublished();
      return std::unexpected(exists.error());
    }
    if (*exists) {
      // If this fails, the item is still live and needs no undo; only the items before it are
      // rolled back.
      if (auto moved = renamePath(item.live, item.backup); !moved) {
        rollBackPublished();
        return std::unexpected(errors::Wrapf("stage monitor migration backup", moved.error()));
      }
      publishStep("backed-up:" + item.live.filename().string());
    }
    if (auto moved = renamePath(item.staged, item.live); !moved) {
      // This item is not in hadBackup yet, so the rollback below would pass it over. Its old
      // version is put back here, while the live place is still empty.
      if (*exists) fs::rename(item.backup, item.live, ec);
      rollBackPublished();
      return std::unexpected(errors::Wrapf("publish monitor migration", moved.error()));
    }
    hadBackup.push_back(*exists);
    publishStep("published:" + item.live.filename().string());
  }
  // The moves must be on disk before the marker that says they are done.
  std::set<fs::path> parents;
  for (const PublishItem& item : items) {
    parents.insert(item.live.parent_path());
    parents.insert(item.backup.parent_path());
  }
  for (const fs::path& dir : parents) {
    if (auto synced = pathutils::SyncDir(dir.string()); !synced) {
      rollBackPublished();
      return std::unexpected(errors::Wrapf("commit monitor migration publish", synced.error()));
    }
  }
  // The point of no return. The background context keeps a cancelled caller from stopping the run
  // between the finished swap and its marker.
  if (auto marked = writeFileAtomicContext(ctx::Context::Background(), (staging / "publish-complete").string(),
                                           kCommitMarker, 0600);
      !marked) {
    rollBackPublished();
    return std::unexpected(errors::Wrapf("commit monitor migration publish", marked.error()));
  }
  publishStep("committed");
  (void)archiveCommittedBackup(target_dir, staging);
  // Reports success even if archiving failed, since the new history is already live; the marker
  // and backup left in staging let the next recovery finish the archiving.
  return {};
}

// Must run before a new migration touches the staging area. A marker means finish the archiving; a
// backup without a marker means put the old items back.
std::expected<void, errors::Error> recoverInterruptedMonitorMigrationPublish(const std::string& target_dir_text,
                                                                             const std::string& dashboard_path) {
  const fs::path target_dir(target_dir_text), staging = target_dir / ".migration";
  const fs::path backup = staging / "backup";
  auto has = pathExists(backup);
  if (!has) return std::unexpected(has.error());
  std::error_code ec;
  const bool committed = fs::is_regular_file(fs::symlink_status(staging / "publish-complete", ec));
  // A committed publish stopped after archiving its backup still leaves the
  // staging root to remove.
  if (committed) return archiveCommittedBackup(target_dir, staging);
  // Neither marker nor backup: no swap is left half done, and the staged work stays in place for
  // the run to resume.
  if (!*has) return {};
  for (const PublishItem& item : publishItems(target_dir, staging, dashboard_path)) {
    auto backed = pathExists(item.backup);
    if (!backed) return std::unexpected(backed.error());
    // Example: a stop just after raw was backed up leaves backups of snapshots and raw. Both are
    // restored, while the dashboard has no backup, was not yet touched, and is skipped.
    if (!*backed) continue;
    // Clears the way for the rename, which would fail on a directory with content. The old version
    // is still in the backup at this moment.
    fs::remove_all(item.live, ec);
    if (ec) return std::unexpected(fsError("remove", item.live, ec));
    if (auto made = mkdirPrivate(item.live.parent_path()); !made) return made;
    if (auto moved = renamePath(item.backup, item.live); !moved) {
      return std::unexpected(errors::Wrapf("restore interrupted monitor migration", moved.error()));
    }
  }
  // Reached once every backup has been moved back. If an earlier step fails, the folder stays, and
  // a repeated recovery skips the items already restored.
  fs::remove_all(backup, ec);
  if (ec) return std::unexpected(fsError("remove", backup, ec));
  return {};
}

// Runs in five steps: reuse staged days, collect the rest, record the outcome, assemble the new
// history, publish. The live history is not touched before the last step. The outcome is reported
// through the receipt alone.
void runMonitorHistoryMigration(const ctx::Context& context, const std::string& target_dir_text,
                                const std::string& dashboard_path, MonitorTime now, MonitorCollector* collector,
                                const MonitorConfig& config, const MonitorTarget& target,
                                const std::vector<MonitorSnapshotFile>& legacy, MonitorTargetReceipt& receipt) {
  receipt.Decision = "history_recollection";
  // Set to failed up front, so that each early return leaves a failed receipt; the last line turns
  // it into complete.
  receipt.Status = "failed";
  auto stop = [&](std::string text) { receipt.Error = std::move(text); };
  // Dereferences receipt.Migration, so it may be used only after that has been assigned below. A
  // return through plain stop leaves the migration's own status unchanged.
  auto failMigration = [&](std::string text) {
    receipt.Migration->Status = "failed";
    stop(std::move(text));
  };

  auto dates = monitorHistoryDates(legacy, now);
  if (!dates) return stop(dates.error().Text());
  receipt.Migration = MonitorMigrationReceipt{"running", static_cast<std::int64_t>(dates->size()), 0, 0, 0, "failed"};
  if (collector == nullptr) return stop("monitor collector is unavailable");

  const fs::path target_dir(target_dir_text), staging = target_dir / ".migration";
  const fs::path statePath = staging / "migration.json", snapshotsDir = staging / "snapshots",
                 rawDir = staging / "raw";
  std::optional<MigrationState> loaded = loadMonitorMigrationState(context, statePath, target);
  if (!loaded) {
    std::error_code ec;
    // State that cannot be matched to this target makes the staged files meaningless, so all of
    // staging goes, a leftover backup included; recovery must have dealt with that already.
    fs::remove_all(staging, ec);
    if (ec) return stop(fsError("remove", staging, ec).Text());
    loaded = MigrationState{target.Key(), {}};
  }
  MigrationState& state = *loaded;
  for (const fs::path& dir : {snapshotsDir, rawDir}) {
    if (auto made = mkdirPrivate(dir); !made) return stop(made.error().Text());
  }

  // Reuse pass.
  std::vector<MonitorHistoryDate> toCollect;
  // Points into the dates vector, which is not changed afterwards. One of the dates is today, so
  // the pointer is set once the loop has run.
  const MonitorHistoryDate* currentDay = nullptr;
  for (const MonitorHistoryDate& d : *dates) {
    if (d.Current) currentDay = &d;
    auto entry = state.entries.find(d.DataDate);
    if (entry != state.entries.end() && reusableStatus(entry->second)) {
      const fs::path file = snapshotsDir / entry->second.snapshot_file;
      // A failed check is no error here: the day falls through to the list to be collected.
      if (auto snap = loadReusableMonitorMigrationSnapshot(context, file, d.DataDate, d.CapturedAt, d.Current, target)) {
        if (auto wrote = writeStagedSnapshot(context, file, *snap); !wrote) return stop(wrote.error().Text());
        continue;
      }
    }
    // A past day already found unrecoverable is not requested again, and its saved error is
    // reported later. The current day is tried anew in each run, since nothing can be published
    // without it.
    if (entry != state.entries.end() && entry->second.status == "unrecoverable" && !d.Current) continue;
    toCollect.push_back(d);
  }
  // Saved before the collecting starts, because a run that finds no state file wipes staging,
  // along with the days already reused.
  if (auto saved = saveState(context, statePath, state, now); !saved) return stop(saved.error().Text());

  // Collect.
  std::map<std::string, MonitorHistoryEntry> returned;
  auto collectFailed = [&](const errors::Error& err) {
    receipt.Reason = monitorCollectionFailureReason(err.Text());
    stop(err.Text());
  };
  if (MonitorHistoryCollector* history = monitorHistoryCollectorOf(collector)) {
    if (!toCollect.empty()) {
      auto result = history->CollectMonitorHistory(context, target, rawDir.string(), toCollect);
      if (!result) return collectFailed(result.error());
      for (MonitorHistoryEntry& e : result->Entries) {
        const std::string day = monitorNormalizeDataDate(e.DataDate);
        // Results without a readable date are dropped, so their day ends as "no_result"; if a day
        // comes back twice, the later entry wins.
        if (!day.empty()) returned[day] = std::move(e);
      }
    }
  } else {
    receipt.Warnings.push_back("history_recollection_collector_unavailable:current_baseline_only");
    // The current day is asked for whenever the reuse pass left it to be
    // collected, also when its state still names a staged file that is gone
    // (a publish rolled back after the swap), so one run recovers it.
    const bool wanted = std::any_of(toCollect.begin(), toCollect.end(),
                                    [](const MonitorHistoryDate& d) { return d.Current; });
    if (wanted) {
      // The pointer is set here: wanted is true only if a current date was among the dates walked
      // in the reuse pass.
      const fs::path dayRaw = rawDir / currentDay->DataDate;
      std::error_code ec;
      fs::remove_all(dayRaw, ec);  // the collector is given an empty directory
      if (auto made = mkdirPrivate(dayRaw); !made) return stop(made.error().Text());
      auto result = collector->CollectMonitorTarget(context, target, dayRaw.string(), currentDay->CapturedAt);
      if (!result) return collectFailed(result.error());
      // Only the current day can be returned on this path. Past days still waiting to be collected
      // get no result and are recorded as unrecoverable.
      if (result->Snapshot) {
        returned[currentDay->DataDate] = {currentDay->DataDate, currentDay->CapturedAt, result->Snapshot, "", ""};
      }
    }
  }

  // Record what came back.
  for (const MonitorHistoryDate& d : toCollect) {
    // Starts from the worst outcome, and only the branch that has written a file changes it, so
    // each failure path just has to supply its error.
    StateEntry entry{"unrecoverable", formatMonitorRFC3339(d.CapturedAt), "", ""};
    auto it = returned.find(d.DataDate);
    if (it == returned.end() || !it->second.Snapshot) {
      entry.error = it == returned.end() || it->second.Error.empty() ? "no_result" : it->second.Error;
    } else {
      J snapshot = *it->second.Snapshot;
      if (auto ok = normalizeMonitorSnapshot(&snapshot, target, d.CapturedAt); !ok) {
        entry.error = ok.error().Text();
      } else if (const std::string found = productDate(snapshot); found != d.DataDate) {
        entry.error = "product_data_date_mismatch:" + found;
      } else {
        const std::string name = stagedFileName(d.CapturedAt);
        // The file is written before the state that names it is saved. If the run stops in
        // between, the day has no usable entry and is collected again.
        if (auto wrote = writeStagedSnapshot(context, snapshotsDir / name, snapshot); !wrote) {
          return stop(wrote.error().Text());
        }
        entry.status = strutil::Trim(it->second.Status) == "partial" ? "partial" : "recovered";
        entry.snapshot_file = name;
      }
    }
    state.entries[d.DataDate] = std::move(entry);
  }
  if (auto saved = saveState(context, statePath, state, now); !saved) return stop(saved.error().Text());

  // Assemble the new history.
  std::vector<MonitorSnapshotFile> history;
  std::string currentPath;
  bool currentRecovered = false;
  MonitorMigrationReceipt& m = *receipt.Migration;
  for (const MonitorHistoryDate& d : *dates) {
    const StateEntry& entry = state.entries[d.DataDate];
    if (!reusableStatus(entry)) {
      ++m.UnrecoverableDateCount;
      receipt.Warnings.push_back("history_date_unrecoverable:" + d.DataDate + ":" + entry.error);
      continue;
    }
    const fs::path file = snapshotsDir / entry.snapshot_file;
    // Reads the freshly collected files back as well. This is where their past days get the
    // blanked buyer profile, since the recording step above only normalises.
    auto snap = loadReusableMonitorMigrationSnapshot(context, file, d.DataDate, d.CapturedAt, d.Current, target);
    if (!snap) {
      ++m.UnrecoverableDateCount;
      receipt.Warnings.push_back("history_date_unrecoverable:" + d.DataDate + ":staged_snapshot_unreadable");
      continue;
    }
    if (auto wrote = writeStagedSnapshot(context, file, *snap); !wrote) return failMigration(wrote.error().Text());
    ++(entry.status == "partial" ? m.PartialDateCount : m.RecoveredDateCount);
    // The time comes from the state, not from this run: a current day staged at 10:05 and resumed
    // at 11:00 keeps 10:05. The run's own time is used if the saved text cannot be parsed.
    const MonitorTime captured = strutil::ParseRFC3339Time(entry.captured_at).value_or(d.CapturedAt);
    history.push_back({(target_dir / "snapshots" / entry.snapshot_file).string(), captured,
                       std::make_shared<J>(std::move(*snap))});
    if (d.Current) {
      currentPath = history.back().Path;
      currentRecovered = true;
    }
  }
  // Gaps in past days are accepted, but a history without today is not published. Staging is kept,
  // so a later run can resume from it.
  if (!currentRecovered) {
    return failMigration("current single-day baseline was not recovered; legacy dashboard was preserved");
  }
  m.CurrentBaseline = "success";
  sortMonitorHistory(history);

  // The dashboard is drawn from the staged files; the paths above are where
  // they will live once published.
  std::vector<MonitorSnapshotFile> staged = history;
  for (MonitorSnapshotFile& f : staged) f.Path = (snapshotsDir / fs::path(f.Path).filename()).string();
  // Removes staged files and raw directories that no entry uses, such as leftovers of earlier
  // attempts, because publishing moves both directories as a whole.
  if (auto kept = retainMonitorMigrationAssets(snapshotsDir.string(), rawDir.string(), staged); !kept) {
    return failMigration(kept.error().Text());
  }
  // Drawn into staging, so the dashboard in use stays as it is until publishing swaps it.
  if (auto drawn = RenderMonitorDashboard(context, (staging / "dashboard.html").string(), staged, now, target, config);
      !drawn) {
    return failMigration(drawn.error().Text());
  }
  if (auto published = publishMonitorMigration(target_dir.string(), staging.string(), dashboard_path); !published) {
    return failMigration(published.error().Text());
  }
  // One partial or unrecoverable day is enough for "complete_with_gaps"; the receipt's overall
  // status below is "complete" either way.
  m.Status = m.PartialDateCount > 0 || m.UnrecoverableDateCount > 0 ? "complete_with_gaps" : "complete";
  receipt.Collected = true;
  // This is the path under the live snapshots directory, which holds the file only now that
  // publishing has succeeded.
  receipt.SnapshotPath = currentPath;
  receipt.Status = "complete";
}

}  // namespace sellbox::competitoranalysis
