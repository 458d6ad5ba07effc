/*
 * Runs the two retention sweeps against a real store in a temporary directory and checks their
 * counts, the files left on disk and the exact error texts. GcTestStore writes launches through
 * the same state functions the program uses, so a sweep reads genuine records. The time is passed
 * in as a fixed instant and liveness as a stub, so results depend neither on the wall clock nor on
 * running processes. Within a test the order of runs matters: a launch sweep records its scan
 * time, and a real object sweep deletes files that later checks rely on.
 */
#include "chatdownload/cleanup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "objectstore/durable_store.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectstore/runtime_storage_test_support.hpp"
#include "objectstore/storage.hpp"

namespace sellbox::chatdownload {
namespace {

namespace fs = std::filesystem;
namespace dr = jobruntime;
using namespace std::chrono_literals;

// Temporary store plus helpers to fill it. control() and objects() hand out pointers into the
// store, so they must not outlive it. The ASSERT checks inside the helpers leave only the helper
// on failure; the calling test goes on.
class GcTestStore : public objectstore::storage_testing::TempRuntimeStorage {
 public:
  GcTestStore() : TempRuntimeStorage("sellbox-gc") {}
  const dr::Storage* control() const { return &storage().Control; }
  dr::DurableObjectStore* objects() const { return storage().Objects.get(); }
  bool hasRequest(std::string_view request) const { return fs::exists(path("runs/.async/" + std::string(request))); }

  // One launch that ran on `host` and ended (ready) at `end`, or stayed in
  // `status` when that is accepted or running; the pointer names `pointer`.
  void addLaunch(std::string_view request, std::string_view launch, LaunchInstant end, std::string_view status,
                 std::string_view host = "host-x", std::optional<LaunchInstant> deadline = std::nullopt) {
    // Times are counted back from `end`: accepted 10 s before, running 5 s before, ready at `end`
    // itself. For a launch left running, `end` is therefore 5 s after its last change.
    LaunchState state = NewAcceptedLaunchState(request, launch, end - 10s);
    state.DeadlineAt = deadline;
    ASSERT_TRUE(WriteLaunchState(*control(), state));
    // Ready is reached only by way of running, so a ready launch makes both transitions, while an
    // accepted one makes none and its `host` goes unused.
    if (status != kLaunchStatusAccepted) {
      ASSERT_TRUE(TransitionLaunchState(control(), request, launch, "running", 4242, host, std::nullopt, end - 5s));
    }
    if (status == kLaunchStatusReady) {
      ASSERT_TRUE(TransitionLaunchState(control(), request, launch, "ready", 0, "", std::nullopt, end));
    }
  }
  // Makes no check that `launch` was added, which lets a test name a launch that does not exist.
  void point(std::string_view request, std::string_view launch) {
    ASSERT_TRUE(WriteCurrentLaunch(*control(), CurrentLaunch{std::string(kCurrentLaunchSchemaVersion),
                                                             std::string(request), std::string(launch), LaunchInstant{1s}}));
  }
};

// Instants relative to a fixed base, 2027-01-15T08:00:00Z; gcT(100 * kGcDay) is
// 2027-04-25T08:00:00Z, the time the state file test expects to read back.
LaunchInstant gcT(std::int64_t seconds) { return LaunchInstant{std::chrono::seconds(1'800'000'000 + seconds)}; }

// Reports any process id as gone, so the made-up 4242 of addLaunch cannot match a process that
// happens to run on the test machine.
const dr::ProcessLivenessFunc gcGone = [](std::int64_t) { return dr::ProcessLivenessAnswer{false, true}; };

constexpr std::int64_t kGcDay = 86'400;
constexpr std::int64_t kGc30d = 30 * kGcDay;

// Covers the age limit, the pointer, and launches that never recorded an end.
TEST(AsyncLaunchGC, RemovesOnlyRequestsWhoseLaunchesAllEndedLongAgo) {
  GcTestStore store;
  const LaunchInstant now = gcT(100 * kGcDay);
  const std::string local = launchLocalHostname();
  // The local-exited case needs a real host name: its launch must be recognised as one of this
  // machine before the liveness answer can count.
  ASSERT_FALSE(local.empty());
  struct Case {
    std::string request;
    LaunchInstant end;
    std::string status;
    std::string host;
    std::optional<LaunchInstant> deadline;
    std::string pointer;
    bool removed;
  };
  // The age limit is strict: 2,592,000 s is kept, 2,592,001 s is removed. Most other rows are 60
  // days old, so age alone would let them go and the row's own trait decides: a pointer to the
  // absent L9, a launch never started, or a run on another host whose deadline has passed.
  const std::vector<Case> cases = {
      {"exactly-30d", now - std::chrono::seconds(kGc30d), "ready", "host-x", {}, "L1", false},
      {"30d-and-1s", now - std::chrono::seconds(kGc30d + 1), "ready", "host-x", {}, "L1", true},
      {"pointer-missing", now - std::chrono::seconds(kGc30d * 2), "ready", "host-x", {}, "L9", false},
      {"accepted-old", now - std::chrono::seconds(kGc30d * 2), "accepted", "", {}, "L1", false},
      {"local-exited", now - std::chrono::seconds(kGc30d * 2), "running", local, {}, "L1", true},
      {"remote-past-deadline", now - std::chrono::seconds(kGc30d * 2), "running", "host-other",
       now - std::chrono::seconds(kGc30d), "L1", false},
  };
  for (const auto& c : cases) {
    store.addLaunch(c.request, "L1", c.end, c.status, c.host, c.deadline);
    store.point(c.request, c.pointer);
  }
  // A second launch still running keeps an otherwise old request.
  store.addLaunch("two-launches", "L1", now - std::chrono::seconds(kGc30d * 2), "ready");
  // L2 went to running 105 s before `now`, and the pointer names it rather than the old L1.
  store.addLaunch("two-launches", "L2", now - 100s, "running", "host-other");
  store.point("two-launches", "L2");

  auto result = RunAsyncLaunchGC(store.control(), now, gcGone);
  ASSERT_TRUE(result) << result.error().Err.Text();
  // Six table rows and two-launches make 7. Removed are 30d-and-1s and local-exited; the other 5
  // are kept.
  EXPECT_EQ(result->Examined, 7);
  EXPECT_EQ(result->Removed, 2);
  EXPECT_EQ(result->Kept, 5);
  for (const auto& c : cases) EXPECT_EQ(store.hasRequest(c.request), !c.removed) << c.request;
  EXPECT_TRUE(store.hasRequest("two-launches"));
}

TEST(AsyncLaunchGC, ScansAtMostDailyAndRemovesAtMost64) {
  GcTestStore store;
  const LaunchInstant now = gcT(100 * kGcDay);
  // Zero-padded names sort in numeric order, so the capped first scan must take req-00 to req-63
  // and leave req-64 to req-69.
  for (int i = 0; i < 70; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "req-%02d", i);
    store.addLaunch(name, "L1", gcT(0), "ready");
    store.point(name, "L1");
  }
  auto first = RunAsyncLaunchGC(store.control(), now, gcGone);
  ASSERT_TRUE(first) << first.error().Err.Text();
  EXPECT_EQ(first->Removed, 64);
  // The scan ends at the cap: the six requests left over are not even counted as examined.
  EXPECT_EQ(first->Examined, 64);
  EXPECT_FALSE(store.hasRequest("req-63"));
  EXPECT_TRUE(store.hasRequest("req-64"));

  // One second short of the interval, the call succeeds with zero counts instead of failing.
  auto tooSoon = RunAsyncLaunchGC(store.control(), now + 24h - 1s, gcGone);
  ASSERT_TRUE(tooSoon);
  EXPECT_EQ(tooSoon->Examined + tooSoon->Removed + tooSoon->Kept, 0);
  EXPECT_TRUE(store.hasRequest("req-64"));

  // The interval is inclusive: exactly 24 h after the recorded scan a new one runs and takes the
  // remaining 6.
  auto next = RunAsyncLaunchGC(store.control(), now + 24h, gcGone);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Removed, 6);
  EXPECT_FALSE(store.hasRequest("req-69"));
}

TEST(AsyncLaunchGC, StateLocksAndRemovalFailures) {
  GcTestStore store;
  const LaunchInstant now = gcT(100 * kGcDay);
  store.addLaunch("req-a", "L1", gcT(0), "ready");
  store.point("req-a", "L1");
  store.addLaunch("req-b", "L1", gcT(0), "ready");
  store.point("req-b", "L1");

  // Another holder of the global lock: nothing happens.
  auto global = store.control()->Locks().Acquire(kAsyncGCLockName, {});
  ASSERT_TRUE(global);
  // A held global lock is no error. Nor may this run record a scan: the next one uses the same
  // `now` and would otherwise fall within the 24 h and examine nothing.
  auto busy = RunAsyncLaunchGC(store.control(), now, gcGone);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->Examined, 0);
  ASSERT_TRUE(global->Release());

  // A request under submission is kept; a failed removal is kept too.
  auto submitting = store.control()->Locks().Acquire(AsyncLaunchLockID("req-a"), {});
  ASSERT_TRUE(submitting);
  // Stands in for the store's own subtree removal. Its error keeps req-b without failing the scan,
  // while req-a is kept by its held lock.
  const AsyncRequestRemover failing = [](std::string_view) -> std::expected<void, errors::Error> {
    return std::unexpected(errors::New("disk says no"));
  };
  auto kept = RunAsyncLaunchGC(store.control(), now, gcGone, failing);
  ASSERT_TRUE(kept) << kept.error().Err.Text();
  EXPECT_EQ(kept->Examined, 2);
  EXPECT_EQ(kept->Kept, 2);
  EXPECT_TRUE(store.hasRequest("req-a"));
  EXPECT_TRUE(store.hasRequest("req-b"));
  ASSERT_TRUE(submitting->Release());

  // The temporary stream closes at the end of the statement, so the sweep reads complete contents.
  // A last scan in 2099 lies after `now` and is refused as invalid.
  std::ofstream(store.path("runs/.chat-analysis-async-gc-state"), std::ios::trunc)
      << R"({"schemaVersion":"chat_analysis_async_gc_state_v1","lastScanAt":"2099-01-01T00:00:00Z"})";
  auto future = RunAsyncLaunchGC(store.control(), now, gcGone);
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().Err.Text(), "async launch GC state is invalid");
  // Both locks are free and the default remover is back, so req-b survives only because the bad
  // state stops the run before any removal.
  EXPECT_TRUE(store.hasRequest("req-b"));
  EXPECT_EQ(RunAsyncLaunchGC(nullptr, now).error().Err.Text(), "async launch GC storage is required");
}

// The scan state is a durable file read back on every run: its bytes and the
// faults a damaged copy reports are held exactly.
TEST(AsyncLaunchGC, StateFileBytesAndFaults) {
  GcTestStore store;
  const LaunchInstant now = gcT(100 * kGcDay);
  const std::string statePath = store.path("runs/.chat-analysis-async-gc-state");
  // Even a scan of a store with no requests writes the state file.
  ASSERT_TRUE(RunAsyncLaunchGC(store.control(), now, gcGone));
  std::ifstream written(statePath);
  const std::string bytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "{\n  \"schemaVersion\": \"chat_analysis_async_gc_state_v1\",\n  \"lastScanAt\": \"2027-04-25T08:00:00Z\"\n}\n");

  // Decode faults share this long prefix with the temporary path in it; the table writes "@" for
  // it. Faults without "@" must match in full.
  const std::string decode = "read async launch GC state: decode runtime JSON " + statePath + ": ";
  const std::string invalid = "async launch GC state is invalid";
  const std::string_view v1 = R"("schemaVersion":"chat_analysis_async_gc_state_v1")";
  struct Case {
    std::string file;
    std::string fault;  // "" when the state reads
  };
  // In the fmt strings `{{{}` gives a literal brace followed by v1. The rows pin that keys match
  // regardless of case, that the first fault in file order wins (compare the two rows with both
  // `extra` and a numeric version), and that `null` decodes to an empty record, which is then
  // invalid, while `[]` already fails to decode.
  const Case cases[] = {
      {fmt::format(R"({{{},"lastScanAt":"2025-01-01T00:00:00Z"}})", v1), ""},
      {R"({"SchemaVERSION":"chat_analysis_async_gc_state_v1","LASTSCANAT":"2025-01-01T00:00:00Z"})", ""},
      {R"({"schemaVersion":1,"lastScanAt":"2025-01-01T00:00:00Z"})", R"(@json: cannot unmarshal number into field "schemaVersion" of type string)"},
      {fmt::format(R"({{{},"lastScanAt":["x"]}})", v1), R"(@json: cannot unmarshal array into field "lastScanAt" of type string)"},
      {fmt::format(R"({{{},"lastScanAt":"2025-01-01T00:00:00Z","extra":1}})", v1), R"(@json: unknown field "extra")"},
      {R"({"schemaVersion":1,"extra":1})", R"(@json: cannot unmarshal number into field "schemaVersion" of type string)"},
      {R"({"extra":1,"schemaVersion":1})", R"(@json: unknown field "extra")"},
      {fmt::format(R"({{{},{}}})", v1, v1), R"(@invalid object contract: invalid JSON: duplicate object key "schemaVersion")"},
      {fmt::format(R"({{{}}})", v1), invalid},
      {fmt::format(R"({{{},"lastScanAt":null}})", v1), invalid},
      {R"({"schemaVersion":"v0","lastScanAt":"2025-01-01T00:00:00Z"})", invalid},
      {fmt::format(R"({{{},"lastScanAt":"yesterday"}})", v1), invalid},
      {"null", invalid},
      {"[]", "@json: cannot unmarshal array into a record"},
  };
  for (const Case& c : cases) {
    // Truncating replaces the state a preceding good row's run wrote. The readable rows carry a
    // scan time in 2025, well over 24 h before `now`.
    std::ofstream(statePath, std::ios::trunc) << c.file;
    auto run = RunAsyncLaunchGC(store.control(), now, gcGone);
    if (c.fault.empty()) {
      // The message after a check is evaluated only when it fails, so error() is not called on a
      // successful run.
      EXPECT_TRUE(run) << c.file << ": " << run.error().Err.Text();
    } else {
      ASSERT_FALSE(run) << c.file;
      std::string text = run.error().Err.Text();
      if (text.starts_with(decode)) text = "@" + text.substr(decode.size());
      EXPECT_EQ(text, c.fault) << c.file;
    }
  }
}

TEST(ObjectGC, LeafShapes) {
  // Both parts are measured, not the total: the last row has 7 and 11 digits, 19 characters with
  // the underscore like a valid 8 and 10, and is still daily.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"20260805_2026080514", true}, {"20260805_2026081114", true}, {"20260805", false},
      {"20260805_20260806", false},  {"20260805_2026080514_x", false}, {"2026080_20260805141", false},
  };
  for (const auto& [leaf, hourly] : cases) EXPECT_EQ(isHourlyLeaf(leaf), hourly) << leaf;
}

TEST(ObjectGC, RemovesOldHourlyObjectsOnly) {
  GcTestStore store;
  const LaunchInstant now = gcT(0);
  // Age comes from the file's modification time, not its name: the leaf dated 20260806 is given
  // the greater age here and is the one removed.
  const std::map<std::string, std::chrono::hours> files = {
      {"objects/message/ulvo/a1/20260805_2026080514.json", 23h},
      {"objects/message/ulvo/a1/20260806_2026080610.json", 24h},
      {"objects/message/ulvo/a1/20260801.json", 1000h},
      {"objects/conversation/ulvo/a1/20260801_20260805.json", 1000h},
      {"objects/conversation/ulvo/a2/20260805_2026081114.json", 48h},
  };
  for (const auto& [rel, age] : files) {
    const std::string path = store.path(rel);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "{}";
    // Set after the write, which would otherwise leave the current time. The filesystem takes its
    // own clock and resolution, hence the conversion and the cast.
    const auto mtime = std::chrono::file_clock::from_sys(now - age);
    fs::last_write_time(path, std::chrono::time_point_cast<fs::file_time_type::duration>(mtime));
  }
  // A zero time-to-live means the default 24 h, and the limit is inclusive: 23 h is skipped, 24 h
  // goes. A null context is accepted. The dry run comes first because it needs all five files, and
  // its Removed counts what would be removed.
  auto dry = RunObjectGC(nullptr, store.objects(), 0ns, true, now);
  ASSERT_TRUE(dry) << dry.error().Err.Text();
  EXPECT_EQ(dry->Scanned, 5);
  EXPECT_EQ(dry->Removed, 2);
  EXPECT_EQ(dry->Skipped, 3);
  EXPECT_TRUE(dry->DryRun);
  for (const auto& [rel, age] : files) EXPECT_TRUE(fs::exists(store.path(rel))) << rel;

  auto real = RunObjectGC(nullptr, store.objects(), 0ns, false, now);
  ASSERT_TRUE(real) << real.error().Err.Text();
  std::map<std::string, std::string> actions;
  // Keyed by logical key, which is the path without `objects/` and `.json`. The map loses the
  // sweep's order, so that is checked on Details itself.
  for (const auto& item : real->Details) actions[item.LogicalKey] = item.Action + "/" + item.LeafType;
  EXPECT_EQ(actions, (std::map<std::string, std::string>{
                         {"message/ulvo/a1/20260805_2026080514", "skipped_within_ttl/hourly"},
                         {"message/ulvo/a1/20260806_2026080610", "removed/hourly"},
                         {"message/ulvo/a1/20260801", "skipped_daily/daily"},
                         {"conversation/ulvo/a1/20260801_20260805", "skipped_daily/daily"},
                         {"conversation/ulvo/a2/20260805_2026081114", "removed/hourly"},
                     }));
  EXPECT_EQ(real->Errors, 0);
  EXPECT_FALSE(fs::exists(store.path("objects/message/ulvo/a1/20260806_2026080610.json")));
  EXPECT_FALSE(fs::exists(store.path("objects/conversation/ulvo/a2/20260805_2026081114.json")));
  EXPECT_TRUE(fs::exists(store.path("objects/message/ulvo/a1/20260805_2026080514.json")));

  // Messages come before conversations, and a cancelled sweep stops early.
  EXPECT_EQ(real->Details.front().ObjectKind, "message");
  std::stop_source stop;
  // Stopped before the sweep begins. Three objects are still in the store, so a Scanned of 0 is
  // due to the cancellation and not to an empty store.
  stop.request_stop();
  const ctx::Context cancelled = ctx::Context::Background().WithStopToken(stop.get_token());
  auto stopped = RunObjectGC(&cancelled, store.objects(), 0ns, false, now);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Partial.Scanned, 0);
  EXPECT_EQ(RunObjectGC(nullptr, nullptr, 0ns, false, now).error().Err.Text(), "object store is required");
}

}  // namespace
}  // namespace sellbox::chatdownload
