// Tests of the download launch state: lock ids, validation, the files (round trip, mode, the current-launch
// pointer and full state with the exact faults of damaged copies), write rules, transitions and effective status.
// LsTestStore opens a runtime store in a temporary directory for each test; times are whole seconds after a fixed
// epoch (lsT) and lsRunning is a valid running state to bend.
#include "chatdownload/launch_state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "objectcontract/canonicaljson.hpp"
#include "objectstore/runtime_storage_test_support.hpp"
#include "objectstore/storage.hpp"

namespace sellbox::chatdownload {
namespace {

namespace fs = std::filesystem;
namespace dr = jobruntime;
namespace om = objectmodel;
using namespace std::chrono_literals;

// Wraps the temporary store so that a test needs one local object. Tests reuse the same ids, such
// as req-1 and L1, and this works because each of them builds its own LsTestStore and so starts
// from an empty directory.
class LsTestStore : public objectstore::storage_testing::TempRuntimeStorage {
 public:
  LsTestStore() : TempRuntimeStorage("sellbox-launch") {}
  // Hands out a reference into the storage the base class holds, so the store object must outlive
  // it and any pointer made from it.
  const dr::Storage& control() const { return storage().Control; }
};

// lsT(0) is 2027-01-15T08:00:00Z, the time spelled out in the expected file texts below; lsT(600)
// is 08:10:00Z. A negative argument gives a time before the launch was created.
LaunchInstant lsT(std::int64_t seconds) { return LaunchInstant{std::chrono::seconds(1'800'000'000 + seconds)}; }

// Binary mode keeps the bytes as stored, since the tests compare whole files. A file that cannot
// be opened yields "", which fails such a comparison.
std::string lsReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Goes around the store and its validation, so a test can plant damaged content. Parent
// directories are created because a test may write into a request directory the store has never
// made.
void lsWriteFile(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Replaces the first match only. A pattern that no longer occurs is recorded as a test failure and
// the text comes back unchanged, so a damaged copy cannot silently turn into the good one.
std::string lsReplace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "no " << from << " in " << text;
  else text.replace(at, from.size(), to);
  return text;
}

// Maps success to "", so one EXPECT_EQ can demand either success or an exact fault, and a mismatch
// prints the text. It never touches the value, which lets it serve std::expected<void, ...> too.
template <class T>
std::string lsErr(const std::expected<T, errors::Error>& result) {
  return result ? std::string() : result.error().Text();
}

// Gives a state that passes validation: a non-zero PID, a host without padding, and creation at
// lsT(0) before the start at lsT(1). Tests bend single fields of it, so an added validation rule
// must be met here as well.
LaunchState lsRunning(std::int64_t pid = 42, std::string host = "host-a") {
  LaunchState state = NewAcceptedLaunchState("req-1", "L1", lsT(0));
  state.Status = "running";
  state.PID = pid;
  state.Hostname = std::move(host);
  state.StartedAt = lsT(1);
  // Moves together with StartedAt, because the validator refuses a start later than the last
  // update.
  state.UpdatedAt = lsT(1);
  return state;
}

TEST(LaunchStateLockIDs, TrimmedAndDistinct) {
  EXPECT_EQ(AsyncLaunchLockID(" req-1 "), AsyncLaunchLockID("req-1"));
  // substr(7) drops the seven-character prefix that ChecksumBytes puts before the hex digits; the
  // lock id carries the digits alone.
  EXPECT_EQ(AsyncLaunchLockID("req-1"),
            "chat_analysis_async_" + dr::ChecksumBytes("req-1").substr(7));
  EXPECT_EQ(asyncLaunchTransitionLockID(" req-1", "L1 "), asyncLaunchTransitionLockID("req-1", "L1"));
  // The explicit length is needed: 5 bytes of "req-1", the NUL and 2 bytes of "L1" make 8. Without
  // it the string would end at the NUL and only "req-1" would be hashed.
  EXPECT_EQ(asyncLaunchTransitionLockID("req-1", "L1"),
            "chat_analysis_async_transition_" + dr::ChecksumBytes(std::string("req-1\0L1", 8)).substr(7));
  // The separator keeps "a"+"bc" apart from "ab"+"c".
  EXPECT_NE(asyncLaunchTransitionLockID("a", "bc"), asyncLaunchTransitionLockID("ab", "c"));
}

// Each case bends one valid running state and expects the exact message, which pins down the rule
// that fired and, where several are broken, which one is checked first.
TEST(LaunchStateValidate, RejectsBadStates) {
  struct Case {
    const char* name;
    std::function<void(LaunchState&)> change;
    const char* want;
  };
  // "updated before created" also leaves StartedAt, lsT(1), later than UpdatedAt, lsT(-1). The
  // expected text is the general timestamp fault, so that check has to run before the one on
  // startedAt.
  const std::vector<Case> cases = {
      {"schema", [](LaunchState& s) { s.SchemaVersion = "x"; }, "unsupported async launch schema \"x\""},
      {"padded request", [](LaunchState& s) { s.AnalysisRequestID = " r"; }, "async launch analysisRequestId is invalid"},
      {"empty launch", [](LaunchState& s) { s.LaunchID = ""; }, "async launch launchId is invalid"},
      {"updated before created", [](LaunchState& s) { s.UpdatedAt = lsT(-1); }, "async launch timestamps are invalid"},
      {"deadline before created", [](LaunchState& s) { s.DeadlineAt = lsT(-1); }, "async launch deadlineAt is invalid"},
      {"running without pid", [](LaunchState& s) { s.PID = 0; }, "running async launch fields are invalid"},
      {"running padded host", [](LaunchState& s) { s.Hostname = "h "; }, "running async launch fields are invalid"},
      {"ready without finish", [](LaunchState& s) { s.Status = "ready"; }, "ready async launch fields are invalid"},
      {"failed without error",
       [](LaunchState& s) {
         s.Status = "failed";
         // Equals UpdatedAt and is no earlier than the start, so the missing error is the only
         // thing left to object to.
         s.FinishedAt = lsT(1);
       },
       "failed async launch terminal fields are required"},
      {"failed half process",
       [](LaunchState& s) {
         s.Status = "failed";
         s.FinishedAt = lsT(1);
         // PID 42 and host-a stay while the start time goes. A failed launch carries all three
         // process fields or none of them; none is the legal form for a launch that failed
         // straight from accepted.
         s.StartedAt.reset();
         // The error is in its sanitised form here, so the refusal can only come from the process
         // fields.
         s.Error = om::RuntimeError{"async_worker_failed", "async worker failed", true};
       },
       "failed async launch process fields are invalid"},
      {"failed unsanitised error",
       [](LaunchState& s) {
         s.Status = "failed";
         s.FinishedAt = lsT(1);
         // The code is a known one but "boom" is not the fixed text that belongs to it. The
         // validator compares the message with the code, which keeps raw detail out of the file.
         s.Error = om::RuntimeError{"async_worker_failed", "boom", true};
       },
       "failed async launch error is not safe for persistence"},
      {"unknown status", [](LaunchState& s) { s.Status = "done"; }, "invalid async launch status \"done\""},
      {"started after updated", [](LaunchState& s) { s.StartedAt = lsT(2); }, "async launch startedAt is invalid"},
      {"finish before start",
       [](LaunchState& s) {
         s.Status = "ready";
         s.StartedAt = lsT(1);
         // lsT(0) is not before creation, also lsT(0), nor after the update at lsT(1), so only the
         // order of start and finish is broken.
         s.FinishedAt = lsT(0);
       },
       "async launch finishedAt precedes startedAt"},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, so that one change does not leak into the next.
    LaunchState state = lsRunning();
    c.change(state);
    EXPECT_EQ(lsErr(validateLaunchState(state)), c.want) << c.name;
  }
  // Checked apart from the table because the table starts from a running state. A PID alone is
  // enough to make an accepted launch invalid.
  LaunchState accepted = NewAcceptedLaunchState("req-1", "L1", lsT(0));
  accepted.PID = 3;
  EXPECT_EQ(lsErr(validateLaunchState(accepted)), "accepted async launch contains running or terminal fields");
}

TEST(LaunchStateFiles, RoundTripFormatAndMode) {
  LsTestStore store;
  // The padded ids must come out trimmed, both in the path and in the file. The half second checks
  // the time format: it is written as .5Z, without trailing zeros.
  LaunchState accepted = NewAcceptedLaunchState(" req-1 ", " L1 ", lsT(0) + 500ms);
  accepted.DeadlineAt = lsT(600);
  ASSERT_EQ(lsErr(WriteLaunchState(store.control(), accepted)), "");
  const std::string statePath = store.path("runs/.async/req-1/L1/launch-state");
  // Holds the exact layout: two-space indent, member order and a final newline. The launch has no
  // PID, host, start, finish or error, and those members are left out rather than written as null
  // or 0.
  EXPECT_EQ(lsReadFile(statePath),
            "{\n"
            "  \"schemaVersion\": \"chat_analysis_async_launch_v1\",\n"
            "  \"analysisRequestId\": \"req-1\",\n"
            "  \"launchId\": \"L1\",\n"
            "  \"status\": \"accepted\",\n"
            "  \"createdAt\": \"2027-01-15T08:00:00.5Z\",\n"
            "  \"deadlineAt\": \"2027-01-15T08:10:00Z\",\n"
            "  \"updatedAt\": \"2027-01-15T08:00:00.5Z\"\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(statePath.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Padded differently from the write, yet it must reach the same file, so the reader trims the
  // ids too.
  auto read = ReadLaunchState(store.control(), "req-1 ", " L1");
  ASSERT_TRUE(read) << lsErr(read);
  // Whole-state equality also shows that the half second in CreatedAt and UpdatedAt survives the
  // trip through text.
  EXPECT_EQ(*read, accepted);

  CurrentLaunch current{std::string(kCurrentLaunchSchemaVersion), "req-1", "L1", lsT(0)};
  ASSERT_EQ(lsErr(WriteCurrentLaunch(store.control(), current)), "");
  auto pointer = ReadCurrentLaunch(store.control(), " req-1");
  ASSERT_TRUE(pointer) << lsErr(pointer);
  EXPECT_EQ(pointer->LaunchID, "L1");

  // A pointer of another request copied into this request's directory.
  lsWriteFile(store.path("runs/.async/req-2/current-launch"), lsReadFile(store.path("runs/.async/req-1/current-launch")));
  // The reader compares the id inside the file with the request that was asked for. Without that,
  // a copied pointer would send req-2 to a launch of req-1.
  EXPECT_EQ(lsErr(ReadCurrentLaunch(store.control(), "req-2")), "async current launch analysisRequestId mismatch");
  auto missing = ReadCurrentLaunch(store.control(), "req-3");
  ASSERT_FALSE(missing);
  // The condition, not the text, is what lets a caller tell a request that was never launched from
  // a damaged pointer.
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist));
  // A default LaunchInstant stands for no time at all, so the writer refuses it instead of storing
  // the epoch.
  EXPECT_EQ(lsErr(WriteCurrentLaunch(store.control(), CurrentLaunch{std::string(kCurrentLaunchSchemaVersion), "req-1",
                                                                     "L1", LaunchInstant{}})),
            "async current launch updatedAt is required");

  // Unknown members are refused by the strict reader.
  lsWriteFile(statePath, R"({"schemaVersion":"chat_analysis_async_launch_v1","analysisRequestId":"req-1",)"
                         R"("launchId":"L1","status":"accepted","createdAt":"2027-01-15T08:00:00Z",)"
                         R"("updatedAt":"2027-01-15T08:00:00Z","extra":1})");
  // The other members form a valid accepted state, leaving "extra" as the only ground for refusal.
  EXPECT_FALSE(ReadLaunchState(store.control(), "req-1", "L1"));
}

// The current-launch pointer is read back on every resume: its bytes and the
// faults a damaged copy reports are held exactly.
TEST(LaunchStateFiles, CurrentPointerBytesAndFaults) {
  LsTestStore store;
  const std::string path = store.path("runs/.async/req-1/current-launch");
  ASSERT_EQ(lsErr(WriteCurrentLaunch(store.control(), CurrentLaunch{std::string(kCurrentLaunchSchemaVersion), "req-1",
                                                                     "L1", lsT(0) + 250ms})),
            "");
  // The 250 ms of the update time must appear as .25Z, with the trailing zero dropped.
  EXPECT_EQ(lsReadFile(path), "{\n  \"schemaVersion\": \"chat_analysis_async_current_launch_v1\",\n  \"analysisRequestId\": \"req-1\",\n  \"launchId\": \"L1\",\n  \"updatedAt\": \"2027-01-15T08:00:00.25Z\"\n}\n");
  const std::string good = lsReadFile(path);
  // Decoder faults begin with the file path, which lies in a temporary directory and differs per
  // run. The table writes "@" for this prefix.
  const std::string decode = "decode runtime JSON " + path + ": ";
  // Member names match whatever their case, as the first row shows. Type faults and unknown
  // members are reported in document order: with launchId before extra the type fault wins, with
  // the order swapped the unknown member does. Rows without "@" got through decoding as JSON and
  // failed on a time or a required field.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"SCHEMAVERSION":"chat_analysis_async_current_launch_v1","analysisRequestId":"req-1","launchId":"L1",)"
       R"("updatedAt":"2027-01-15T08:00:00Z"})",
       ""},
      {R"({"schemaVersion":1})", R"(@json: cannot unmarshal number into field "schemaVersion" of type string)"},
      {R"({"launchId":["L1"],"extra":1})", R"(@json: cannot unmarshal array into field "launchId" of type string)"},
      {R"({"extra":1,"launchId":["L1"]})", R"(@json: unknown field "extra")"},
      {R"({"launchId":"L1","launchId":"L2"})", R"(@invalid object contract: invalid JSON: duplicate object key "launchId")"},
      {R"({"schemaVersion":"chat_analysis_async_current_launch_v1","analysisRequestId":"req-1","launchId":"L1"})",
       "async current launch updatedAt is required"},
      {R"({"schemaVersion":"chat_analysis_async_current_launch_v1","analysisRequestId":"req-1","launchId":"L1",)"
       R"("updatedAt":"soon"})",
       R"(parsing time "soon" as RFC 3339: invalid format)"},
      {"[]", "@json: cannot unmarshal array into a record"},
  };
  for (const auto& [text, want] : cases) {
    lsWriteFile(path, text);
    std::string got = lsErr(ReadCurrentLaunch(store.control(), "req-1"));
    // Faults without the prefix stay as they are, so the table also fixes which stage reports each
    // one.
    if (got.starts_with(decode)) got = "@" + got.substr(decode.size());
    EXPECT_EQ(got, want) << text;
  }
  // Putting the good bytes back shows that the faults came from the content and that a failed read
  // leaves nothing behind.
  lsWriteFile(path, good);
  EXPECT_EQ(lsErr(ReadCurrentLaunch(store.control(), "req-1")), "");
}

// A launch state carrying every member, and the faults a damaged copy
// reports, held exactly.
TEST(LaunchStateFiles, FullStateBytesAndFaults) {
  LsTestStore store;
  const dr::Storage* st = &store.control();
  LaunchState accepted = NewAcceptedLaunchState("req-1", "L1", lsT(0));
  accepted.DeadlineAt = lsT(600);
  ASSERT_EQ(lsErr(WriteLaunchState(*st, accepted)), "");
  ASSERT_TRUE(TransitionLaunchState(st, "req-1", "L1", "running", 77, "host-a", std::nullopt, lsT(2)));
  // PID 0 and an empty host do not erase what running recorded: the file below still has 77 and
  // host-a. The message "x" is replaced by the fixed text for object_commit_failed, while the
  // retryable flag is kept.
  ASSERT_TRUE(TransitionLaunchState(st, "req-1", "L1", "failed", 0, "",
                                    om::RuntimeError{"object_commit_failed", "x", true}, lsT(3) + 1ms));
  const std::string path = store.path("runs/.async/req-1/L1/launch-state");
  const std::string good = lsReadFile(path);
  EXPECT_EQ(good, "{\n  \"schemaVersion\": \"chat_analysis_async_launch_v1\",\n  \"analysisRequestId\": \"req-1\",\n  \"launchId\": \"L1\",\n  \"status\": \"failed\",\n  \"pid\": 77,\n  \"hostname\": \"host-a\",\n  \"createdAt\": \"2027-01-15T08:00:00Z\",\n  \"startedAt\": \"2027-01-15T08:00:02Z\",\n  \"deadlineAt\": \"2027-01-15T08:10:00Z\",\n  \"finishedAt\": \"2027-01-15T08:00:03.001Z\",\n  \"updatedAt\": \"2027-01-15T08:00:03.001Z\",\n  \"error\": {\n    \"code\": \"object_commit_failed\",\n    \"message\": \"object commit failed\",\n    \"retryable\": true\n  }\n}\n");

  const std::string decode = "decode runtime JSON " + path + ": ";
  // 77.0 is refused for an integer member although its value is whole. A null hostname decodes
  // like an absent one, so the fault comes later, from a PID and start time left without a host.
  // The nested error record is as strict about unknown members as the outer one.
  const std::pair<std::string, std::string> cases[] = {
      {lsReplace(good, "\"pid\": 77", "\"pid\": \"77\""), R"(@json: cannot unmarshal string into field "pid" of type int64)"},
      {lsReplace(good, "\"pid\": 77", "\"pid\": 77.0"), R"(@json: cannot unmarshal number 77.0 into field "pid" of type int64)"},
      {lsReplace(good, "\"retryable\": true", "\"retryable\": \"yes\""), R"(@json: cannot unmarshal string into field "retryable" of type bool)"},
      {lsReplace(good, "\"retryable\": true", "\"retryable\": true, \"extra\": 1"), R"(@json: unknown field "extra")"},
      {lsReplace(good, "\"pid\": 77", "\"pid\": 77, \"extra\": 1"), R"(@json: unknown field "extra")"},
      {lsReplace(good, "\"pid\": 77", "\"pid\": 77, \"pid\": 77"), R"(@invalid object contract: invalid JSON: duplicate object key "pid")"},
      {lsReplace(good, "\"hostname\": \"host-a\"", "\"hostname\": null"), "failed async launch process fields are invalid"},
      {R"({"error":5})", "@json: cannot unmarshal number into a record"},
      {R"({"error":{"code":1}})", R"(@json: cannot unmarshal number into field "code" of type string)"},
  };
  for (const auto& [text, want] : cases) {
    lsWriteFile(path, text);
    // The reader must refuse the copy whether the damage breaks the decoding or only the rules
    // between fields.
    std::string got = lsErr(ReadLaunchState(*st, "req-1", "L1"));
    if (got.starts_with(decode)) got = "@" + got.substr(decode.size());
    EXPECT_EQ(got, want) << text;
  }
  lsWriteFile(path, good);
  EXPECT_EQ(lsErr(ReadLaunchState(*st, "req-1", "L1")), "");
}

// WriteLaunchState compares the new state with the stored one. These cases fix which changes it
// lets through and, where a state breaks two rules, which is named.
TEST(LaunchStateWrite, LifecycleRules) {
  LsTestStore store;
  const auto& st = store.control();
  // The state is valid in itself, but nothing is stored yet, and a first write must be accepted.
  EXPECT_EQ(lsErr(WriteLaunchState(st, lsRunning())), "async launch must begin in accepted state");
  LaunchState accepted = NewAcceptedLaunchState("req-1", "L1", lsT(0));
  ASSERT_EQ(lsErr(WriteLaunchState(st, accepted)), "");
  // Writing the same status twice is refused at this level. TransitionLaunchState is the one that
  // accepts a repeat, by not writing.
  EXPECT_EQ(lsErr(WriteLaunchState(st, accepted)), "invalid async launch transition \"accepted\" -> \"accepted\"");
  // Also a repeat of accepted, but the creation time is lsT(5) instead of lsT(0). The immutable
  // fields are named, so they are compared before the transition is judged.
  LaunchState other = NewAcceptedLaunchState("req-1", "L1", lsT(5));
  EXPECT_EQ(lsErr(WriteLaunchState(st, other)), "async launch immutable fields changed");

  ASSERT_EQ(lsErr(WriteLaunchState(st, lsRunning())), "");
  LaunchState ready = lsRunning();
  ready.Status = "ready";
  ready.FinishedAt = lsT(10);
  ready.UpdatedAt = lsT(10);
  ASSERT_EQ(lsErr(WriteLaunchState(st, ready)), "");
  LaunchState older = ready;
  older.Status = "failed";
  older.FinishedAt = lsT(5);
  older.UpdatedAt = lsT(5);
  // A complete, sanitised error keeps the state valid in itself. It goes from ready to failed and
  // back from lsT(10) to lsT(5), and the time is what gets reported.
  older.Error = om::RuntimeError{"async_worker_failed", "async worker failed", true};
  EXPECT_EQ(lsErr(WriteLaunchState(st, older)), "async launch updatedAt moved backwards");
  // Once a host is recorded it is as fixed as the ids and the creation time.
  LaunchState changedHost = ready;
  changedHost.Hostname = "host-b";
  EXPECT_EQ(lsErr(WriteLaunchState(st, changedHost)), "async launch immutable fields changed");
  auto stored = ReadLaunchState(st, "req-1", "L1");
  ASSERT_TRUE(stored);
  // The refused writes must leave the file as the last successful one wrote it.
  EXPECT_EQ(*stored, ready);
}

TEST(LaunchStateTransition, DrivesTheLifecycle) {
  LsTestStore store;
  const dr::Storage* st = &store.control();
  ASSERT_EQ(lsErr(WriteLaunchState(*st, NewAcceptedLaunchState("req-1", "L1", lsT(0)))), "");

  // The move is refused by field validation: an accepted launch has no PID, host or start time
  // yet, and ready needs them.
  EXPECT_EQ(lsErr(TransitionLaunchState(st, "req-1", "L1", "ready", 0, "", std::nullopt, lsT(1))),
            "ready async launch fields are invalid");
  EXPECT_EQ(lsErr(TransitionLaunchState(st, "req-1", "L1", "paused", 0, "", std::nullopt, lsT(1))),
            "unsupported async launch transition target \"paused\"");

  auto running = TransitionLaunchState(st, "req-1", "L1", "running", 77, " host-a ", std::nullopt, lsT(2));
  ASSERT_TRUE(running) << lsErr(running);
  // The host is trimmed before it is stored; left padded, it would fail the running rules.
  EXPECT_EQ(running->Hostname, "host-a");
  EXPECT_EQ(running->StartedAt, lsT(2));
  // The same process reporting again gets the stored state back, with the update time still lsT(2)
  // and not lsT(3). Submitter and worker can thus both report running.
  auto again = TransitionLaunchState(st, "req-1", "L1", "running", 77, "host-a", std::nullopt, lsT(3));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->UpdatedAt, lsT(2));  // nothing written
  // A different PID is not a repeat. Accepting it would let a second process take over a launch
  // that already has one.
  EXPECT_EQ(lsErr(TransitionLaunchState(st, "req-1", "L1", "running", 78, "host-a", std::nullopt, lsT(3))),
            "async launch running process identity changed");

  // The call that failed from accepted succeeds now, because the running step filled in the
  // process fields.
  auto ready = TransitionLaunchState(st, "req-1", "L1", "ready", 0, "", std::nullopt, lsT(4));
  ASSERT_TRUE(ready) << lsErr(ready);
  // Repeating a finished status is harmless as well: the finish recorded at lsT(4) stands.
  auto readyAgain = TransitionLaunchState(st, "req-1", "L1", "ready", 0, "", std::nullopt, lsT(9));
  ASSERT_TRUE(readyAgain);
  EXPECT_EQ(readyAgain->UpdatedAt, lsT(4));
  // Ready is final, so a late failure report cannot overturn it.
  EXPECT_EQ(lsErr(TransitionLaunchState(st, "req-1", "L1", "failed", 0, "", std::nullopt, lsT(9))),
            "invalid async launch transition \"ready\" -> \"failed\"");

  // Missing launch: the reader's not-found failure, and the lock is released.
  auto missing = TransitionLaunchState(st, "req-1", "L9", "failed", 0, "", std::nullopt, lsT(1));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist));
  // Taking the lock again proves that the failed transition let go of it. A leaked lock would make
  // this call retry for its 5 s and then fail.
  auto relock = acquireAsyncLaunchTransitionLock(st, "req-1", "L9");
  ASSERT_TRUE(relock) << lsErr(relock);
  EXPECT_TRUE(relock->Release());
  // A null storage comes back as an error and not as a crash.
  EXPECT_EQ(lsErr(acquireAsyncLaunchTransitionLock(nullptr, "req-1", "L1")), "async launch transition storage is required");
}

TEST(LaunchStateTransition, FailedErrorsAreSanitised) {
  LsTestStore store;
  const dr::Storage* st = &store.control();
  struct Case {
    const char* launch;
    std::optional<om::RuntimeError> given;
    om::RuntimeError want;
  };
  // Without an error the general worker failure is filled in, retryable. An unknown code is
  // replaced together with its message, so "token=abc" never reaches the file, but its retryable
  // flag of false is kept. A known code is trimmed and kept, with its fixed message in place of
  // the raw detail.
  const std::vector<Case> cases = {
      {"A", std::nullopt, {"async_worker_failed", "async worker failed", true}},
      {"B", om::RuntimeError{"weird secret code", "token=abc", false}, {"async_worker_failed", "async worker failed", false}},
      {"C", om::RuntimeError{" object_commit_failed ", "raw detail", false},
       {"object_commit_failed", "object commit failed", false}},
  };
  for (const auto& c : cases) {
    // Each case gets its own launch id, since a launch that has failed cannot start over.
    ASSERT_EQ(lsErr(WriteLaunchState(*st, NewAcceptedLaunchState("req-1", c.launch, lsT(0)))), "");
    auto failed = TransitionLaunchState(st, "req-1", c.launch, "failed", 0, "", c.given, lsT(1));
    ASSERT_TRUE(failed) << c.launch << ": " << lsErr(failed);
    // The launch fails straight from accepted, so there is no process to record.
    EXPECT_EQ(failed->PID, 0);
    ASSERT_TRUE(failed->Error);
    EXPECT_EQ(*failed->Error, c.want) << c.launch;
    auto stored = ReadLaunchState(*st, "req-1", c.launch);
    ASSERT_TRUE(stored) << lsErr(stored);
    // The returned state must equal the file, so a caller sees the sanitised error and not the one
    // it passed in.
    EXPECT_EQ(*stored, *failed);
  }
}

TEST(LaunchStateEvaluate, EffectiveStatus) {
  // The first flag says whether the process is alive, the second whether that could be determined.
  // {false, true} is a process known to be gone, {false, false} one that cannot be examined.
  const dr::ProcessLivenessFunc gone = [](std::int64_t) { return dr::ProcessLivenessAnswer{false, true}; };
  const dr::ProcessLivenessFunc alive = [](std::int64_t) { return dr::ProcessLivenessAnswer{true, true}; };
  const dr::ProcessLivenessFunc unknown = [](std::int64_t) { return dr::ProcessLivenessAnswer{false, false}; };
  LaunchState running = lsRunning();
  // Deadline 100 plus the 300 s of grace puts the limit at 400 for the cases below.
  running.DeadlineAt = lsT(100);
  LaunchState accepted = NewAcceptedLaunchState("req-1", "L1", lsT(0));
  accepted.DeadlineAt = lsT(100);
  struct Case {
    const char* name;
    LaunchState state;
    std::int64_t at;
    std::string host;
    dr::ProcessLivenessFunc liveness;
    std::string status;
    std::string code;
  };
  // At 400 a launch on another host is still running; at 401 it has failed. The answer "gone" is
  // ignored for host-b, because a PID means nothing on another computer. A live local process
  // outlasts its deadline, a missing liveness function counts as unknown, and an accepted launch
  // is not failed however late it is.
  const std::vector<Case> cases = {
      {"local process gone before deadline", running, 50, "host-a", gone, "failed", "async_worker_exited"},
      {"local alive long after deadline", running, 10'000, "host-a", alive, "running", ""},
      {"local unknown after deadline", running, 401, "host-a", unknown, "failed", "async_worker_deadline_exceeded"},
      {"other host 300s after deadline", running, 400, "host-b", gone, "running", ""},
      {"other host 301s after deadline", running, 401, "host-b", gone, "failed", "async_worker_deadline_exceeded"},
      {"no liveness", running, 401, "host-a", nullptr, "failed", "async_worker_deadline_exceeded"},
      {"accepted long after deadline", accepted, 100'000, "host-a", gone, "accepted", ""},
  };
  for (const auto& c : cases) {
    auto got = EvaluateLaunch(lsT(c.at), c.host, c.liveness, c.state);
    ASSERT_TRUE(got) << c.name << ": " << lsErr(got);
    EXPECT_EQ(got->Status, c.status) << c.name;
    // An empty code in the table means that no error may be present.
    EXPECT_EQ(got->Error ? got->Error->Code : "", c.code) << c.name;
    if (got->Error) {
      EXPECT_TRUE(got->Error->Retryable) << c.name;
    }
  }
  // lsT(0) lies before the recorded start at lsT(1). The evaluation reports an error instead of
  // guessing a status from a clock that is behind the record.
  EXPECT_EQ(lsErr(EvaluateLaunch(lsT(0), "host-a", alive, running)), "async launch timestamps are in the future");
}

}  // namespace
}  // namespace sellbox::chatdownload
