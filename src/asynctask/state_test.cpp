// Pins the batch state files: batch ids, round trips, a new batch never replacing a file, links refused, the
// exclusive lock, stale copies merging rather than overwriting (across processes too), exact stored bytes and
// faults. StateDir gives each test a nested dir in a temp root and an AsyncSpec polling get-task until DONE.
#include "asynctask/state.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "asynctask/render.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::asynctask {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// SetUp only composes dir_, two levels below the temp root, and creates nothing. A test that saves
// first therefore also proves that Save makes the missing parents, while one that plants files by
// hand has to call create_directories before it.
class StateDir : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"asynctask-test"};

 protected:
  void SetUp() override {
    root_ = tempDir_.path();
    dir_ = (root_ / "nested" / "tasks").string();
  }
  // A file that can't be opened reads as an empty string, so a missing file shows up as a failed
  // comparison and not as an exception.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ir::AsyncSpec spec() const {
    // Optional fields such as the default interval stay unset on purpose of the checks:
    // SaveAndLoadRoundTrip expects default_interval to be left out of the file.
    ir::AsyncSpec s;
    s.TaskIDPath = "data.taskId";
    s.PollTool = "get-task";
    s.PollIDParam = "taskId";
    s.StatusPath = "data.status";
    s.SuccessStates = {"DONE"};
    return s;
  }
  fs::path root_;
  std::string dir_;
};

TEST(BatchID, FormatPrefixAndRandomness) {
  std::regex shape(R"(^batch-\d{4}-\d{2}-\d{2}-[0-9a-f]{4}$)");
  std::string a = NewBatchID("  ");
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  // A blank and an empty prefix both become "batch", so within one day only the random digits can
  // tell these two ids apart.
  EXPECT_NE(a, NewBatchID(""));
  EXPECT_TRUE(NewBatchID(" get-report ").starts_with("get-report-"));
  // A drawn id has to pass the same check that locking and loading apply, or a new batch could not
  // be opened again.
  EXPECT_TRUE(ValidateBatchID(a).has_value());
}

TEST(BatchID, RefusesIdsThatAreNotPlainFileNames) {
  // The cases are an empty id, both kinds of path separator, the two dot names, a hidden name, and
  // a space and a newline, which lie outside [A-Za-z0-9._-].
  for (std::string_view id : {"", "../x", "a/b", ".", "..", ".hidden", "a\\b", "a b", "a\nb"}) {
    auto r = ValidateBatchID(id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().Find()->Reason, "invalid_parameter_value");
  }
}

TEST_F(StateDir, SaveAndLoadRoundTrip) {
  // One input serves several checks below: "z" before "a" for key sorting (ordered_json keeps the
  // order given), "<b>&" for escaping, and a secret-named key both at the top and one level down
  // for redaction.
  Json input = Json::parse(R"({"z":1,"a":"<b>&","chatToken":"secret-value","nested":{"api_token":"x","keep":2}})");
  // The second input is null, which makes an item without any input. The fixed id makes the file
  // name known in advance.
  BatchState st = NewBatchState(dir_, "report-2026-01-02-00000000000000ab", "prod", "get-report", {input, Json()},
                                spec());
  EXPECT_EQ(st.CreatedAt, st.UpdatedAt);
  st.Items[0].TaskID = "t-1";
  TimePoint created = st.CreatedAt;
  // Save stamps UpdatedAt anew; the pause lets the clock move on, so that the strict comparison
  // with the creation time holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(st.Save().has_value());
  EXPECT_EQ(st.CreatedAt, created);
  EXPECT_GT(st.UpdatedAt, created);

  fs::path file = fs::path(dir_) / "report-2026-01-02-00000000000000ab.json";
  struct stat fst {}, dst {};
  ASSERT_EQ(::stat(file.c_str(), &fst), 0);
  ASSERT_EQ(::stat(dir_.c_str(), &dst), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone to
  // compare.
  EXPECT_EQ(fst.st_mode & 0777, 0600);
  EXPECT_EQ(dst.st_mode & 0777, 0700);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  std::string text = read(file);
  // The value must be gone while its key stays, so the file still shows which parameter was
  // passed.
  EXPECT_EQ(text.find("secret-value"), std::string::npos);
  EXPECT_NE(text.find("\"chatToken\": \"[REDACTED]\""), std::string::npos);
  EXPECT_NE(text.find("\\u003cb\\u003e\\u0026"), std::string::npos);
  EXPECT_LT(text.find("\"a\""), text.find("\"z\""));  // input keys sorted
  EXPECT_LT(text.find("\"batch_id\""), text.find("\"created_at\""));
  EXPECT_LT(text.find("\"submit_tool\""), text.find("\"spec\""));
  Json doc = Json::parse(text);
  const Json& second = doc["items"][1];
  // An empty task id, last seen status, error and input are all left out, which leaves three
  // members for an item that was never submitted.
  EXPECT_EQ(second.size(), 3u) << second.dump();  // local_idx, status, updated_at only
  EXPECT_EQ(second["status"], "pending");
  EXPECT_FALSE(doc["spec"].contains("default_interval"));
  EXPECT_TRUE(doc["spec"].contains("status_path"));

  auto loaded = LoadBatchState(dir_, st.BatchID);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->Dir(), dir_);
  EXPECT_EQ(loaded->BatchID, st.BatchID);
  EXPECT_EQ(loaded->CreatedAt, st.CreatedAt);
  EXPECT_EQ(loaded->UpdatedAt, st.UpdatedAt);
  EXPECT_EQ(loaded->Spec, st.Spec);
  // The file holds the redacted input, so equality here also proves that st itself was redacted
  // when it was built, not just its written form.
  EXPECT_EQ(loaded->Items, st.Items);
  // Encoding the loaded copy must give the same bytes, so loading drops nothing that is written,
  // fractions of a second included.
  EXPECT_EQ(EncodeBatchState(*loaded), text);
}

TEST_F(StateDir, NewBatchNeverReplacesAnExistingFile) {
  BatchState first = NewBatchState(dir_, "same-id", "p", "t", {Json::object()}, spec());
  ASSERT_TRUE(first.Save().has_value());
  BatchState second = NewBatchState(dir_, "same-id", "p", "other", {Json::object()}, spec());
  // "same-id" lacks the prefix-date-digits shape of a drawn id, so there are no digits to draw
  // again and the clash is reported as an error.
  auto r = second.Save();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), errors::Condition::Exist));
  EXPECT_EQ(LoadBatchState(dir_, "same-id")->SubmitTool, "t");
  // The creator and later loaders rewrite their own batch freely.
  first.Items[0].Status = "success";
  // After its first save this copy counts as persisted and takes the merge path: the file still
  // has "pending", only this copy changed the item, so "success" is written.
  ASSERT_TRUE(first.Save().has_value());
  auto loaded = LoadBatchState(dir_, "same-id");
  loaded->Items[0].Status = "failed";
  // A terminal status in the file wins only when both sides changed the item. Here the copy loaded
  // "success" and the file still says "success", so the change to "failed" goes through.
  ASSERT_TRUE(loaded->Save().has_value());
  EXPECT_EQ(LoadBatchState(dir_, "same-id")->Items[0].Status, "failed");
}

// The state file is the program's own: a link planted under its name is
// refused, never read through.
TEST_F(StateDir, ALinkAtAStateFileIsNotFollowed) {
  BatchState real = NewBatchState(dir_, "real-id", "p", "t", {Json::object()}, spec());
  ASSERT_TRUE(real.Save().has_value());
  std::filesystem::create_symlink(std::filesystem::path(dir_) / "real-id.json",
                                  std::filesystem::path(dir_) / "linked-id.json");
  // The link points to a valid batch, so reading through it would succeed; only the refusal of
  // links can make this load fail.
  auto loaded = LoadBatchState(dir_, "linked-id");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().Text().find("symbolic link"), std::string::npos) << loaded.error().Text();
  EXPECT_TRUE(LoadBatchState(dir_, "real-id").has_value());
}

TEST_F(StateDir, ClashingDrawnIdIsDrawnAgain) {
  // This id does have the drawn shape, four hex digits after a date, which is what allows Save to
  // pick another one where "same-id" had to fail.
  const std::string taken = "report-2026-01-02-0a0b";
  BatchState first = NewBatchState(dir_, taken, "p", "t", {Json::object()}, spec());
  ASSERT_TRUE(first.Save().has_value());
  const std::string before = read(fs::path(dir_) / (taken + ".json"));

  BatchState second = NewBatchState(dir_, taken, "p", "other", {Json::object()}, spec());
  ASSERT_TRUE(second.Save().has_value());
  // The caller has to read BatchID again after the first save, since the id passed to
  // NewBatchState may no longer be the batch's.
  EXPECT_NE(second.BatchID, taken);
  // Only the last four digits are drawn again; the prefix and the date are kept, even though that
  // date is not taken from today.
  EXPECT_TRUE(std::regex_match(second.BatchID, std::regex(R"(^report-2026-01-02-[0-9a-f]{4}$)"))) << second.BatchID;
  EXPECT_EQ(read(fs::path(dir_) / (taken + ".json")), before);
  EXPECT_EQ(LoadBatchState(dir_, second.BatchID)->SubmitTool, "other");
}

TEST_F(StateDir, LockIsExclusiveAndReleasedOnScopeExit) {
  fs::create_directories(dir_);
  {
    auto held = BatchFileLock::Acquire(dir_, "b-1");
    ASSERT_TRUE(held.has_value()) << held.error().Text();
    // Two locks within one process exclude each other too, because flock belongs to the open file
    // description and this call opens its own. The short wait keeps the test quick and appears in
    // the message as "30ms".
    auto second = BatchFileLock::Acquire(dir_, "b-1", std::chrono::milliseconds(30));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Text(), "batch b-1 is locked by another process (waited 30ms)");
    // The lock is per batch: with "b-1" still held, "b-2" is free at the first try, so a wait of
    // zero is enough.
    EXPECT_TRUE(BatchFileLock::Acquire(dir_, "b-2", std::chrono::milliseconds(0)).has_value());
  }
  // Leaving the block destroyed the holder and released the lock. The lock file itself remains,
  // and must not count as being locked.
  EXPECT_TRUE(BatchFileLock::Acquire(dir_, "b-1", std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(BatchFileLock::Acquire(dir_, "../b-1").has_value());

  // A save waits for the holder instead of writing beside it.
  BatchState st = NewBatchState(dir_, "b-3", "p", "t", {Json::object()}, spec());
  ASSERT_TRUE(st.Save().has_value());
  auto held = BatchFileLock::Acquire(dir_, "b-3");
  ASSERT_TRUE(held.has_value());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Assigning an error destroys the lock value inside the expected, and its destructor releases
    // the lock. The main thread leaves held alone from the thread's start until the join, so the
    // two don't race on it.
    held = std::unexpected(errors::New("released"));
  });
  st.Items[0].Status = "success";
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(st.Save().has_value());
  // The clock starts after the releasing thread does, so part of its 50 ms sleep may already be
  // over; the bound is 40 ms for that reason. The save's own limit, kBatchLockWait, is far longer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
  release.join();
}

// Two writers, each holding a stale copy, settle different items: the
// second save must keep the first one's results.
TEST_F(StateDir, StaleCopiesMergeInsteadOfOverwriting) {
  // Three items cover the merge cases: item 0 is changed only by a, item 1 only by b, and item 2
  // by both.
  BatchState created = NewBatchState(dir_, "m-1", "p", "t", {Json::object(), Json::object(), Json::object()}, spec());
  ASSERT_TRUE(created.Save().has_value());
  auto a = LoadBatchState(dir_, "m-1");
  auto b = LoadBatchState(dir_, "m-1");
  a->Items[0].Status = "success";
  // The status stays "pending" here; a new LastSeenStatus alone already counts as a change to the
  // item.
  a->Items[2].LastSeenStatus = "running";
  ASSERT_TRUE(a->Save().has_value());
  b->Items[1].Status = "failed";
  b->Items[2].Status = "success";  // both touched item 2: the finished result wins
  // Against the state b loaded, item 0 changed only in the file and becomes "success", item 1
  // changed only in b and becomes "failed". Item 2 changed on both sides, but the file's "pending"
  // is not terminal, so b's "success" is taken.
  ASSERT_TRUE(b->Save().has_value());
  EXPECT_EQ(b->Items[0].Status, "success");  // the other writer's update is visible here too

  auto disk = LoadBatchState(dir_, "m-1");
  std::vector<std::string> statuses;
  for (const TaskItem& item : disk->Items) statuses.push_back(item.Status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"success", "failed", "success"}));

  // A task finished in the file is not reopened by a copy that saw it pending.
  created.Items[0].Status = "pending";
  // Setting "pending" changes nothing for this copy, which still has that status from its own
  // save; this line is what makes the item differ. With both sides changed and the file's status
  // terminal, the file's item is kept whole.
  created.Items[0].LastSeenStatus = "queued";
  ASSERT_TRUE(created.Save().has_value());
  EXPECT_EQ(LoadBatchState(dir_, "m-1")->Items[0].Status, "success");
}

TEST_F(StateDir, ConcurrentProcessesLoseNoItemUpdate) {
  constexpr int kItems = 40;
  std::vector<Json> inputs(kItems, Json::object());
  BatchState created = NewBatchState(dir_, "race-1", "p", "t", inputs, spec());
  ASSERT_TRUE(created.Save().has_value());
  std::vector<pid_t> children;
  for (int worker = 0; worker < 2; ++worker) {
    // Real processes are used so that each side has its own descriptors and its own memory, as two
    // separate runs of the program would.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code, since a failed expectation in it would not reach
    // the parent. Ending with _exit keeps it from running exit handlers or carrying on with the
    // remaining tests.
    if (pid == 0) {
      auto st = LoadBatchState(dir_, "race-1");
      int failures = st ? 0 : 1;
      // Worker 0 takes the even items and worker 1 the odd ones, saving after each, so nearly
      // every save may meet a file the other has changed since. A failed load skips the loop
      // through the st check.
      for (int i = worker; st && i < kItems; i += 2) {
        st->Items[i].Status = "success";
        st->Items[i].LastSeenStatus = "worker-" + std::to_string(worker);
        if (!st->Save()) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Both children must be reaped before the file is read, or the check below could see a batch
  // that is still being written. A child ended by a signal also fails, as WIFEXITED is then false.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto disk = LoadBatchState(dir_, "race-1");
  ASSERT_TRUE(disk.has_value());
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(disk->Items[i].Status, "success") << i;
    // Item 7, for example, must carry "worker-1". A lost update would leave an item pending with
    // an empty LastSeenStatus.
    EXPECT_EQ(disk->Items[i].LastSeenStatus, "worker-" + std::to_string(i % 2)) << i;
  }
}

TEST_F(StateDir, LoadAndSaveFailures) {
  // The directory is a private member that the two friend functions can set, so a state built
  // directly has none and its save must fail instead of writing somewhere relative.
  BatchState orphan;
  orphan.BatchID = "x";
  EXPECT_EQ(orphan.Save().error().Text(), "batch state has no directory configured");

  auto missing = LoadBatchState(dir_, "nope");
  ASSERT_FALSE(missing.has_value());
  // The read error comes through unchanged, which lets a caller tell a batch that does not exist
  // from one that is damaged.
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist));

  EXPECT_FALSE(LoadBatchState(dir_, "../../etc/passwd").has_value());

  fs::create_directories(dir_);
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // load on the next line.
  std::ofstream(fs::path(dir_) / "bad.json") << "{\"items\": 3}";
  auto bad = LoadBatchState(dir_, "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("parse batch state bad: ")) << bad.error().Text();
  // Unknown members are ignored and absent ones, the times and the spec here, get their defaults.
  std::ofstream(fs::path(dir_) / "extra.json") << R"({"batch_id":"extra","unknown":{"x":1},"items":[]})";
  EXPECT_TRUE(LoadBatchState(dir_, "extra").has_value());
}

// The stored bytes stay as they are, and so does the text of each fault a
// damaged file is refused with.
TEST_F(StateDir, StoredBytesAndReadingFaults) {
  // The state is filled in by hand, without NewBatchState, to fix the times. Its token is
  // therefore still in plain form in memory, and the "[REDACTED]" below shows that encoding
  // redacts as well.
  BatchState st;
  st.BatchID = "b-1";
  st.CreatedAt = *ParseTime("2026-01-02T03:04:05Z");
  st.UpdatedAt = *ParseTime("2026-01-02T03:04:06.5Z");
  st.Product = "prod";
  st.SubmitTool = "get-report";
  st.Spec = spec();
  // Between them the two items leave out each optional member: the first has no error, the second
  // no task id or last seen status and an input of {}, which is not written.
  st.Items = {{0, Json::parse(R"({"z":1,"a":"<","token":"t"})"), "t-1", "success", "DONE", "", st.CreatedAt},
              {1, Json::object(), "", "pending", "", "boom", st.UpdatedAt}};
  EXPECT_EQ(EncodeBatchState(st), R"({
  "batch_id": "b-1",
  "created_at": "2026-01-02T03:04:05Z",
  "updated_at": "2026-01-02T03:04:06.5Z",
  "product": "prod",
  "submit_tool": "get-report",
  "spec": {
    "task_id_path": "data.taskId",
    "poll_tool": "get-task",
    "poll_id_param": "taskId",
    "status_path": "data.status",
    "success_states": [
      "DONE"
    ]
  },
  "items": [
    {
      "local_idx": 0,
      "input": {
        "a": "\u003c",
        "token": "[REDACTED]",
        "z": 1
      },
      "task_id": "t-1",
      "status": "success",
      "last_seen_status": "DONE",
      "updated_at": "2026-01-02T03:04:05Z"
    },
    {
      "local_idx": 1,
      "status": "pending",
      "error": "boom",
      "updated_at": "2026-01-02T03:04:06.5Z"
    }
  ]
}
)");

  fs::create_directories(dir_);
  // Each pair is a file's text and the end of the message it must be refused with. A document has
  // just one fault and omits other members, so the message can only come from the member under
  // test.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", R"(not an object)"},
      {R"({"batch_id":1})", R"(member "batch_id": not a string)"},
      {R"({"created_at":"yesterday"})", R"(member "created_at": invalid time "yesterday")"},
      {R"({"updated_at":7})", R"(member "updated_at": not a string)"},
      {R"({"spec":3})", R"(ir: field "async": expected an object)"},
      {R"({"items":{}})", R"(member "items": not a list)"},
      {R"({"items":[1]})", R"(item: not an object)"},
      {R"({"items":[{"local_idx":"1"}]})", R"(member "local_idx": not an integer)"},
      {R"({"items":[{"local_idx":1.5}]})", R"(member "local_idx": not an integer)"},
      {R"({"items":[{"input":[]}]})", R"(member "input": not an object)"},
      {R"({"items":[{"status":2}]})", R"(member "status": not a string)"},
      {R"({"items":[{"updated_at":"x"}]})", R"(member "updated_at": invalid time "x")"},
  };
  for (const auto& [text, want] : cases) {
    std::ofstream(fs::path(dir_) / "bad.json", std::ios::trunc) << text;
    auto bad = LoadBatchState(dir_, "bad");
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_EQ(bad.error().Text(), "parse batch state bad: " + std::string(want)) << text;
  }
  // A null member, and an empty time, read as if the member were absent, unlike the wrong types
  // above. The input then stays unset instead of becoming {}.
  std::ofstream(fs::path(dir_) / "nulls.json", std::ios::trunc)
      << R"({"batch_id":null,"created_at":"","spec":null,"items":[{"local_idx":null,"input":null,"status":null}]})";
  auto nulls = LoadBatchState(dir_, "nulls");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().Text();
  ASSERT_EQ(nulls->Items.size(), 1u);
  EXPECT_FALSE(nulls->Items[0].Input.has_value());
}

TEST_F(StateDir, ListBatchesNewestFirst) {
  // Nothing has created the directory yet, so this is the case of a missing directory, not of an
  // empty one.
  auto empty = ListBatches(dir_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // A directory whose name ends in ".json" must not be listed. The call also creates dir_ for the
  // files below.
  fs::create_directories(fs::path(dir_) / "sub.json");
  for (const char* name : {"old.json", "new.json", ".json", "stray.json.tmp", "notes.txt"})
    std::ofstream(fs::path(dir_) / name) << "{}";
  auto now = fs::file_time_type::clock::now();
  // The times are set explicitly because files written in quick succession could share one,
  // leaving the order open.
  fs::last_write_time(fs::path(dir_) / "old.json", now - std::chrono::hours(2));
  fs::last_write_time(fs::path(dir_) / ".json", now - std::chrono::hours(1));
  fs::last_write_time(fs::path(dir_) / "new.json", now);
  auto ids = ListBatches(dir_);
  ASSERT_TRUE(ids.has_value());
  // ".json" is listed with an empty id, and its place between the other two shows that times
  // decide: sorted by name it would come first or last.
  EXPECT_EQ(*ids, (std::vector<std::string>{"new", "", "old"}));
}

TEST(BatchSummary, CountsExactStatuses) {
  BatchState st;
  st.BatchID = "b";
  for (const char* s : {"success", "Success", "failed", "submit_failed", "pending", "weird"}) {
    TaskItem item;
    item.Status = s;
    item.TaskID = std::string("id-") + s;
    st.Items.push_back(item);
  }
  TaskItem noID;  // pending without a task id: never polled
  noID.Status = "pending";
  st.Items.push_back(noID);
  Summary s = st.Summary();
  // Seven items less one succeeded, one failed and one submit_failed leave 4 pending. These are
  // "pending", "Success", "weird" and the item without an id: whatever has no exact terminal
  // status counts as pending here.
  EXPECT_EQ(s, (Summary{"b", 7, 1, 1, 1, 4}));
  // Polling is stricter than the count: of those four, just the one that is exactly "pending" and
  // has a task id is returned.
  EXPECT_EQ(st.PendingTaskIDs(), std::vector<std::string>{"id-pending"});
  EXPECT_FALSE(st.AllTerminal());
  EXPECT_EQ(SummaryJSON(s).dump(), R"({"batch_id":"b","total":7,"succeeded":1,"failed":1,"submit_failed":1,"pending":4})");
  EXPECT_FALSE(SummaryJSON(Summary{"b", 1, 1, 0, 0, 0}).contains("submit_failed"));
}

TEST(Time, FormatAndParse) {
  TimePoint t = TimePoint(std::chrono::seconds(1767312000)) + std::chrono::milliseconds(120);
  // 120 ms is written as ".12", not ".120", as trailing zeros are dropped; a whole second has no
  // fraction at all.
  EXPECT_EQ(FormatTime(t), "2026-01-02T00:00:00.12Z");
  EXPECT_EQ(FormatTime(TimePoint(std::chrono::seconds(1767312000))), "2026-01-02T00:00:00Z");
  EXPECT_EQ(*ParseTime("2026-01-02T00:00:00.12Z"), t);
  // 08:00 at an offset of +08:00 is midnight UTC, hence the same moment. The next line refuses a
  // space where the "T" belongs.
  EXPECT_EQ(*ParseTime("2026-01-02T08:00:00.12+08:00"), t);
  EXPECT_FALSE(ParseTime("2026-01-02 00:00:00").has_value());
}

TEST(Render, ElapsedAndLines) {
  using namespace std::chrono;
  // Time is rounded to the nearest second before it is split, so 59.5 s becomes a full minute
  // while 59.499 s stays at 59. Minutes don't roll over into hours: 3903 s is 65 * 60 + 3.
  struct {
    nanoseconds d;
    const char* want;
  } elapsed[] = {{0s, "00:00"}, {milliseconds(59500), "01:00"}, {milliseconds(59499), "00:59"}, {3903s, "65:03"}};
  for (const auto& c : elapsed) EXPECT_EQ(FormatElapsed(c.d), c.want);

  // The counts are total, succeeded, failed, submit_failed and pending. Pending items give the
  // dots even when some have failed, then any failure gives the cross. A failed submission alone,
  // the last row, still gives the tick.
  struct {
    Summary s;
    const char* mark;
  } marks[] = {{{"b", 2, 2, 0, 0, 0}, "\u2713"},
               {{"b", 2, 1, 1, 0, 0}, "\u2717"},
               {{"b", 3, 1, 1, 0, 1}, "\u22ef"},
               {{"b", 2, 1, 0, 1, 0}, "\u2713"}};
  for (const auto& c : marks) {
    std::ostringstream out;
    LineRenderer(&out).Tick(c.s, 5s);
    std::string pending = std::to_string(c.s.Pending);
    EXPECT_EQ(out.str(), "  " + std::string(c.mark) + " " + std::to_string(c.s.Succeeded) + " done | " +
                             std::to_string(c.s.Failed) + " failed | " + pending + " pending     [00:05]\n");
  }

  std::ostringstream lines;
  LineRenderer(&lines).Final({"b1", 3, 2, 1, 0, 0}, 61s);
  // With 2 items pending the closing line says that polling stopped early, and shows no elapsed
  // time.
  LineRenderer(&lines).Final({"b1", 3, 1, 0, 0, 2}, 61s);
  EXPECT_EQ(lines.str(),
            "Done in 01:01. 2 succeeded | 1 failed. batch_id=b1\n"
            "Stopped before all done. 1 done | 0 failed | 2 still pending. batch_id=b1\n");

  std::ostringstream jsonl;
  JSONLRenderer r(&jsonl);
  // submit_failed is 1 here yet has no member in the line, unlike in SummaryJSON. Tick and Final
  // differ only in the "final" flag.
  r.Tick({"b<1>", 3, 1, 1, 1, 0}, 2s);
  r.Final({"b<1>", 3, 1, 1, 1, 0}, 2s);
  EXPECT_EQ(jsonl.str(),
            "{\"batch_id\":\"b\\u003c1\\u003e\",\"total\":3,\"succeeded\":1,\"failed\":1,\"pending\":0,"
            "\"elapsed\":\"00:02\",\"final\":false}\n"
            "{\"batch_id\":\"b\\u003c1\\u003e\",\"total\":3,\"succeeded\":1,\"failed\":1,\"pending\":0,"
            "\"elapsed\":\"00:02\",\"final\":true}\n");
  LineRenderer(nullptr).Tick({}, 0s);  // no writer: nothing happens
}

}  // namespace
}  // namespace sellbox::asynctask
