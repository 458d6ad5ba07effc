// Pins the job manager: spec normalisation and digests, the job context written once and checked on every later
// Start, Finish's status transitions and ownership checks, and the job lock across processes (a holder's death frees
// it, a writer killed midway leaves readable records). JobManagerTest opens a store per test on a temporary root,
// drives time with JmtClock, and releases sessions a failed assertion left open before closing.
#include "jobruntime/job_manager.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "jobruntime/work_items.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::jobruntime {
namespace {

namespace fs = std::filesystem;
namespace om = objectmodel;
using objectcontract::HasErrorKind;

// This is 2025-12-06T05:46:40Z, the text the record assertions below spell out. A fixed start lets
// the tests compare timestamps exactly.
const RuntimeInstant kJmtT0{std::chrono::seconds(1765000000)};

class JmtDir {
  // Declared before path_, so it is constructed first and the constructor body can copy its name.
  // The member keeps the directory for the whole life of the JmtDir.
  strutil::ScopedTempDir tempDir_{"sellbox-jobs"};

 public:
  JmtDir() {
    path_ = tempDir_.str();
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  // The store sits one level below the temporary directory, and nothing here creates it
  // beforehand, so the tests open a root that does not exist yet.
  [[nodiscard]] std::string root() const { return path_ + "/store"; }

 private:
  std::string path_;
};

// Reads the raw bytes, so tests can tell "nothing was rewritten" from "rewritten with equal
// values". A file that cannot be opened gives an empty string rather than an error.
std::string jmtRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The function returns a value, so gtest's ASSERT macros, which need a void function, cannot be
// used. It records the failure and aborts, because no test can go on without a store.
RuntimeStorage jmtOpen(const std::string& root) {
  auto opened = OpenRuntimeStorage(root, {});
  if (!opened) {
    ADD_FAILURE() << opened.error().Text();
    std::abort();
  }
  return std::move(*opened);
}

// The default request is loosely spaced, has key b before key a and spells a number 2.50. Lost
// token spelling, reordered keys or missed compaction therefore all show up in the expected text
// {"b":[1,2.50],"a":"x y"}.
WorkflowSpec jmtSpec(const std::string& root, std::string request = R"({"b": [1, 2.50], "a": "x y"})") {
  WorkflowSpec spec;
  spec.SchemaVersion = std::string(kWorkflowSpecSchemaVersion);
  spec.AnalysisRequestID = "req1";
  spec.DownloadJobID = "req1__conversation_snapshot";
  spec.StageID = "conversation_snapshot";
  spec.NormalizedRequest = std::move(request);
  spec.RuntimeMode = std::string(RuntimeModeNewDefault);
  spec.StorageRoot = root;
  // The fields are the zel id, the provider, the connector account id and the hasZelId flag, in
  // that order. With the flag true the zel id is required, as the refusal cases below show.
  spec.AccountBinding = AccountBinding{"zel-1", "provider-a", "", true};
  spec.PolicyProfile = "default";
  return spec;
}

// A clock the test moves by hand.
struct JmtClock {
  // The counter is held through a shared pointer so that functions handed out by func() see later
  // moves, even after the clock or the manager has been copied.
  std::shared_ptr<std::atomic<std::int64_t>> nanos =
      std::make_shared<std::atomic<std::int64_t>>(kJmtT0.time_since_epoch().count());
  [[nodiscard]] JobNowFunc func() const {
    // The lambda captures the shared pointer and not this, so it stays valid if it outlives the
    // JmtClock that made it.
    auto shared = nanos;
    return [shared]() { return RuntimeInstant{std::chrono::nanoseconds{shared->load()}}; };
  }
  // It is const because it changes the pointed-to counter and not the member. A negative duration
  // moves the clock back, which the strictly increasing UpdatedAt test uses.
  void advance(std::chrono::nanoseconds by) const { *nanos += by.count(); }
};

// Opens a store per test and closes it at the end; sessions left open by a
// failing assertion are released first so that Close cannot wait for ever.
class JobManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = jmtOpen(dir_.root());
    manager_ = NewJobManager(storage_.Control).WithNowFunc(clock_.func());
  }
  void TearDown() override {
    // A kept session may already have been released by its test, so the result is dropped. What
    // matters is that no session still holds its lock when Close runs on the next line.
    for (const JobSession& session : sessions_) (void)session.Release();
    EXPECT_TRUE(storage_.Close().has_value());
  }
  // Stores a copy for TearDown and returns the session. Call it right after a successful Start,
  // before any assertion that could leave the test early with the job lock still held.
  JobSession keep(JobSession session) {
    sessions_.push_back(session);
    return session;
  }
  // The record lives under runs/ and the context under staging/, both in a directory named after
  // the job id. Tests use these paths to look at the files without going through the manager.
  [[nodiscard]] std::string recordPath(std::string_view job = "req1__conversation_snapshot") const {
    return dir_.root() + "/runs/" + std::string(job) + "/job_record.json";
  }
  [[nodiscard]] std::string contextPath(std::string_view job = "req1__conversation_snapshot") const {
    return dir_.root() + "/staging/" + std::string(job) + "/job_context.json";
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the storage,
  // manager and sessions that work inside it.
  JmtDir dir_;
  JmtClock clock_;
  RuntimeStorage storage_;
  JobManager manager_;
  std::vector<JobSession> sessions_;
};

TEST(JobManagerDigestTest, CompactsWithoutTouchingTokens) {
  auto spaced = compactJSONDigest(" {\"a\" : [1, 2.50 ,\"x  y\\u00e9\"],\n\t\"b\":{} } ");
  ASSERT_TRUE(spaced.has_value()) << spaced.error().Text();
  EXPECT_EQ(spaced->Bytes, R"({"a":[1,2.50,"x  y\u00e9"],"b":{}})");
  auto compact = compactJSONDigest(R"({"a":[1,2.50,"x  y\u00e9"],"b":{}})");
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(spaced->Checksum, compact->Checksum);
  // The checksum is taken over the compact bytes, so differently spaced spellings of one request
  // share a digest, and anyone holding the compact text can recompute it.
  EXPECT_EQ(compact->Checksum, ChecksumBytes(compact->Bytes));
  // A number's spelling and a string's content are part of the request.
  EXPECT_NE(compactJSONDigest(R"({"n":1})")->Checksum, compactJSONDigest(R"({"n":1.0})")->Checksum);
  EXPECT_NE(compactJSONDigest(R"({"s":"a b"})")->Checksum, compactJSONDigest(R"({"s":"ab"})")->Checksum);

  // These are empty input, blank input, two values in a row, a truncated object and a bare word.
  // Each must fail with the spec error kind and name the field at fault.
  for (std::string_view bad : {"", "  \n ", "{} {}", "{\"a\":", "nope"}) {
    auto result = compactJSONDigest(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_TRUE(HasErrorKind(result.error(), ErrInvalidDownloadWorkflowSpec())) << bad;
    EXPECT_NE(result.error().Text().find("normalizedRequest"), std::string::npos) << result.error().Text();
  }
}

TEST(JobManagerNormalizeTest, FillsDigestCompactsAndStamps) {
  WorkflowSpec spec = jmtSpec("/srv/store/./");
  // A creation time supplied by the caller is overwritten with the instant passed to
  // normalizeWorkflowSpec, so the 5 seconds set here must not survive.
  spec.CreatedAt = RuntimeInstant{std::chrono::seconds(5)};
  // Both roots are cleaned before they are compared: " /srv/store " loses its blanks and
  // "/srv/store/./" its tail, so they match. Only the comparison uses the cleaned form.
  auto normalized = normalizeWorkflowSpec(" /srv/store ", kJmtT0, spec);
  ASSERT_TRUE(normalized.has_value()) << normalized.error().Text();
  EXPECT_EQ(normalized->NormalizedRequest, R"({"b":[1,2.50],"a":"x y"})");
  EXPECT_EQ(normalized->RequestDigest, ChecksumBytes(normalized->NormalizedRequest));
  EXPECT_EQ(normalized->CreatedAt, kJmtT0);
  EXPECT_EQ(normalized->StorageRoot, "/srv/store/./");  // kept as given

  // A digest given by the caller is accepted when it equals the computed one. The spec still
  // carries the loosely spaced request, so the digest must be checked against the compacted text.
  spec.RequestDigest = normalized->RequestDigest;
  EXPECT_TRUE(normalizeWorkflowSpec("/srv/store", kJmtT0, spec).has_value());
}

TEST(JobManagerNormalizeTest, RefusesBadSpecs) {
  // Each case starts from a valid spec and breaks one thing, so the error can only come from that
  // change. An empty message means that only the error kind is compared.
  struct Case {
    const char* name;
    std::function<void(WorkflowSpec&)> mutate;
    std::string message;  // exact text
    const errors::Error* kind;
  };
  const std::string inv = "invalid download workflow spec: ";
  const std::string dig = ErrDownloadRuntimeRequestDigestMismatch().Text() + ": ";
  const std::vector<Case> cases = {
      {"schema", [](WorkflowSpec& s) { s.SchemaVersion = "v0"; }, inv + "schemaVersion \"v0\"",
       &ErrInvalidDownloadWorkflowSpec()},
      {"segment", [](WorkflowSpec& s) { s.DownloadJobID = "a/b"; }, "", &ErrInvalidDownloadWorkflowSpec()},
      {"mode", [](WorkflowSpec& s) { s.RuntimeMode = "legacy"; }, inv + "invalid runtime mode \"legacy\"",
       &ErrInvalidDownloadWorkflowSpec()},
      {"blank root", [](WorkflowSpec& s) { s.StorageRoot = "  "; }, inv + "storageRoot is required",
       &ErrInvalidDownloadWorkflowSpec()},
      {"other root", [](WorkflowSpec& s) { s.StorageRoot = "/srv/other"; },
       inv + "storageRoot \"/srv/other\" does not match \"/srv/store\"", &ErrInvalidDownloadWorkflowSpec()},
      {"profile", [](WorkflowSpec& s) { s.PolicyProfile = "default "; },
       inv + "policyProfile is required and must be canonical", &ErrInvalidDownloadWorkflowSpec()},
      {"two values", [](WorkflowSpec& s) { s.NormalizedRequest = "{} []"; }, "", &ErrInvalidDownloadWorkflowSpec()},
      {"blank request", [](WorkflowSpec& s) { s.NormalizedRequest = " \t"; }, inv + "normalizedRequest is required",
       &ErrInvalidDownloadWorkflowSpec()},
      {"digest", [](WorkflowSpec& s) { s.RequestDigest = "sha256:00"; }, "",
       &ErrDownloadRuntimeRequestDigestMismatch()},
      {"zel without id",
       [](WorkflowSpec& s) { s.AccountBinding = AccountBinding{"", "", "conn-1", true}; },
       inv + "accountBinding hasZelId=true requires businessZelId", &ErrInvalidDownloadWorkflowSpec()},
      {"connector without id", [](WorkflowSpec& s) { s.AccountBinding = AccountBinding{"", "", " ", false}; },
       inv + "accountBinding hasZelId=false requires connectorAccountId", &ErrInvalidDownloadWorkflowSpec()},
      {"connector with zel id",
       [](WorkflowSpec& s) { s.AccountBinding = AccountBinding{"zel-1", "", "conn-1", false}; },
       inv + "accountBinding hasZelId=false must not carry businessZelId", &ErrInvalidDownloadWorkflowSpec()},
  };
  // The exact text is compared where a case gives one, so rewording an error in
  // normalizeWorkflowSpec breaks this test. Blank ids count as missing, while the policy profile
  // "default " is refused rather than trimmed.
  for (const Case& c : cases) {
    WorkflowSpec spec = jmtSpec("/srv/store");
    c.mutate(spec);
    auto result = normalizeWorkflowSpec("/srv/store", kJmtT0, spec);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(HasErrorKind(result.error(), *c.kind)) << c.name << ": " << result.error().Text();
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().Text(), c.message) << c.name;
    }
  }
  // The root " . " cleans to the current directory and is treated as missing. The missing root is
  // reported, not the mismatch with the spec's own "/srv/store".
  EXPECT_EQ(normalizeWorkflowSpec(" . ", kJmtT0, jmtSpec("/srv/store")).error().Text(),
            inv + "storage root is required");
  // An identity field that is no path segment is named before its fault.
  WorkflowSpec unsafe = jmtSpec("/srv/store");
  unsafe.StageID = "a/b";
  EXPECT_EQ(normalizeWorkflowSpec("/srv/store", kJmtT0, unsafe).error().Text(),
            inv + "stageId: unsafe download runtime path: path segment \"a/b\" contains separator");
  // The digest message names the computed digest first, then the given one.
  WorkflowSpec spec = jmtSpec("/srv/store");
  spec.RequestDigest = "sha256:00";
  // The expected digest is computed from the same request, so the assertion fixes the order of the
  // two digests in the message without hard-coding a hash.
  const std::string computed = compactJSONDigest(spec.NormalizedRequest)->Checksum;
  EXPECT_EQ(normalizeWorkflowSpec("/srv/store", kJmtT0, spec).error().Text(),
            dig + "normalized request digest " + computed + " does not match sha256:00");
}

TEST(JobManagerBindingTest, EqualityIgnoresProvider) {
  const AccountBinding zel{"zel-1", "p1", "", true};
  const AccountBinding conn{"", "p1", "conn-1", false};
  EXPECT_TRUE(accountBindingEqual(std::nullopt, std::nullopt));
  EXPECT_FALSE(accountBindingEqual(zel, std::nullopt));
  // With hasZelId true only the zel id decides: a different provider and a stray connector id
  // still compare equal. With the flag false the connector account id decides instead.
  EXPECT_TRUE(accountBindingEqual(zel, AccountBinding{"zel-1", "p2", "ignored", true}));
  EXPECT_FALSE(accountBindingEqual(zel, AccountBinding{"zel-2", "p1", "", true}));
  EXPECT_TRUE(accountBindingEqual(conn, AccountBinding{"", "", "conn-1", false}));
  EXPECT_FALSE(accountBindingEqual(conn, AccountBinding{"", "p1", "conn-2", false}));
  // The zel id is the same on both sides but the flag differs, and that alone makes the bindings
  // unequal.
  EXPECT_FALSE(accountBindingEqual(zel, AccountBinding{"zel-1", "p1", "conn-1", false}));
}

TEST(JobManagerInstantTest, RoundTripsAndUnset) {
  const RuntimeInstant t = kJmtT0 + std::chrono::nanoseconds(120000000);
  // The 120000000 ns are written as .12, without trailing zeros. The next line reads the same
  // instant from 13:46:40.12+08:00, since eight hours earlier is 05:46:40.12 in UTC.
  EXPECT_EQ(FormatRecordInstant(t), "2025-12-06T05:46:40.12Z");
  EXPECT_EQ(ParseRecordInstant("2025-12-06T13:46:40.12+08:00").value(), t);
  // A default instant stands for "unset" and is written as year 1 instead of 1970. Parsing maps
  // that text back to the default value, so the round trip keeps "unset".
  EXPECT_EQ(FormatRecordInstant(RuntimeInstant{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(ParseRecordInstant("0001-01-01T00:00:00Z").value(), RuntimeInstant{});
  // The date and time must be joined by T; a blank in its place is refused.
  EXPECT_FALSE(ParseRecordInstant("2025-12-06 05:46:40Z").has_value());
}

TEST_F(JobManagerTest, StartWritesContextAndRunningRecord) {
  // The blanks around the run id are deliberate: the record below must hold "run-1".
  auto session = manager_.Start(" run-1 ", "launch-1", {"owner-1", {}, true}, jmtSpec(dir_.root()));
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  keep(*session);
  for (std::string_view sub : {"staging/req1__conversation_snapshot/plan", "staging/req1__conversation_snapshot/work_items",
                               "runs/req1__conversation_snapshot"}) {
    EXPECT_TRUE(fs::is_directory(dir_.root() + "/" + std::string(sub))) << sub;
  }
  EXPECT_EQ(session->Context.NormalizedRequest, R"({"b":[1,2.50],"a":"x y"})");
  EXPECT_EQ(session->Context.CreatedAt, kJmtT0);
  EXPECT_EQ(session->Record.Status, "running");
  EXPECT_EQ(session->Record.RunID, "run-1");

  // ordered_json keeps the key order of the file, so comparing the dump also pins the order of the
  // fields. No manifest reference and no error appear while they are unset.
  const auto record = nlohmann::ordered_json::parse(jmtRead(recordPath()));
  EXPECT_EQ(record.dump(), R"({"schemaVersion":"download_job_record_v1","analysisRequestId":"req1",)"
                           R"("downloadJobId":"req1__conversation_snapshot","runId":"run-1","launchId":"launch-1",)"
                           R"("status":"running","runtimeMode":"new_default","requestDigest":")" +
                               session->Context.RequestDigest +
                               R"(","createdAt":"2025-12-06T05:46:40Z","updatedAt":"2025-12-06T05:46:40Z"})");
  // The request is indented like the rest of the file, its tokens unchanged.
  const std::string context = jmtRead(contextPath());
  EXPECT_NE(context.find("\"normalizedRequest\": {\n    \"b\": [\n      1,\n      2.50\n    ],\n    \"a\": \"x y\"\n  },"),
            std::string::npos)
      << context;
  // Masking with perms::all leaves the permission bits, and only the owner's read and write bits
  // may be set, which is mode 0600.
  EXPECT_EQ(fs::status(contextPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Reading back must undo the indentation: the stored request is spread over several lines, yet
  // the value returned equals the compact text the digest was taken from.
  auto read = ReadJobContext(storage_.Control, "req1__conversation_snapshot");
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->NormalizedRequest, session->Context.NormalizedRequest);
  EXPECT_TRUE(validateJobContextForPlanning(dir_.root(), *read).has_value());
  EXPECT_EQ(read->AccountBinding, session->Context.AccountBinding);
}

TEST_F(JobManagerTest, SecondStartWhileHeldFailsAndLeavesRecord) {
  auto first = manager_.Start("run-1", "", {"owner-1", {}, true}, jmtSpec(dir_.root()));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  keep(*first);
  const std::string before = jmtRead(recordPath());
  // With the clock moved on, a refused Start that still rewrote the record would leave a new
  // updatedAt as well as a new run id, and the byte comparison would catch it.
  clock_.advance(std::chrono::seconds(1));
  auto second = manager_.Start("run-2", "", {"owner-2", {}, true}, jmtSpec(dir_.root()));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(HasErrorKind(second.error(), ErrDownloadRuntimeLockHeld())) << second.error().Text();
  EXPECT_EQ(jmtRead(recordPath()), before);

  // Once the first session gives the lock back, a new run may take over the job although the first
  // one never called Finish and its record still says "running".
  ASSERT_TRUE(first->Release().has_value());
  auto third = manager_.Start("run-3", "", {"owner-3", {}, true}, jmtSpec(dir_.root()));
  ASSERT_TRUE(third.has_value()) << third.error().Text();
  keep(*third);
  EXPECT_EQ(third->Record.RunID, "run-3");
  EXPECT_EQ(third->Context.CreatedAt, kJmtT0);  // the context of the first run stays
}

TEST_F(JobManagerTest, LaterStartMustPresentTheSameContext) {
  auto first = manager_.Start("run-1", "", {}, jmtSpec(dir_.root()));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // The first run ends as "ready", so the check after the loop can show that a refused Start did
  // not set the record back to "running".
  ASSERT_TRUE(manager_.Finish(*first, "ready", "ready/req1/manifest.json", std::nullopt).has_value());
  ASSERT_TRUE(first->Release().has_value());
  const std::string context = jmtRead(contextPath());

  struct Case {
    const char* name;
    std::function<void(WorkflowSpec&)> mutate;
    const errors::Error* kind;
    std::string contains;
  };
  // Each entry changes one part of the spec and names the error kind expected for it. The first
  // one differs only in writing 2.5 for 2.50, which gives another digest and so counts as another
  // request.
  const std::vector<Case> refused = {
      {"other request", [](WorkflowSpec& s) { s.NormalizedRequest = R"({"b":[1,2.5],"a":"x y"})"; },
       &ErrDownloadRuntimeRequestDigestMismatch(), ": existing sha256:"},
      {"other stage", [](WorkflowSpec& s) { s.StageID = "message_shard"; }, &ErrInvalidDownloadWorkflowSpec(),
       "existing job context identity differs"},
      {"other profile", [](WorkflowSpec& s) { s.PolicyProfile = "strict"; }, &ErrInvalidDownloadWorkflowSpec(),
       "existing job context runtime config differs"},
      {"other account", [](WorkflowSpec& s) { s.AccountBinding = AccountBinding{"zel-2", "", "", true}; },
       &ErrDownloadRuntimeAccountBindingMismatch(), "existing job context account binding differs"},
      {"binding dropped", [](WorkflowSpec& s) { s.AccountBinding.reset(); },
       &ErrDownloadRuntimeAccountBindingMismatch(), "account binding differs"},
  };
  for (const Case& c : refused) {
    WorkflowSpec spec = jmtSpec(dir_.root());
    c.mutate(spec);
    // The same job is tried once per case. Had a refused Start kept the lock, the next case would
    // fail with the lock-held error instead of its own.
    auto result = manager_.Start("run-x", "", {}, spec);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(HasErrorKind(result.error(), *c.kind)) << c.name << ": " << result.error().Text();
    EXPECT_NE(result.error().Text().find(c.contains), std::string::npos) << c.name << ": " << result.error().Text();
  }
  // Neither file may change through the refused Starts: the context is compared byte for byte, and
  // the record must still have the status of the finished run.
  EXPECT_EQ(jmtRead(contextPath()), context);
  EXPECT_EQ(ReadJobRecord(storage_.Control, "req1__conversation_snapshot")->Status, "ready");

  // The job lock was given back each time, and a binding that differs only
  // in its provider is the same account.
  WorkflowSpec same = jmtSpec(dir_.root(), "{ \"b\":[1, 2.50], \"a\":\"x y\" }");
  same.AccountBinding->Provider = "provider-b";
  auto again = manager_.Start("run-2", "", {}, same);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  keep(*again);
  // A new Start may take a job from "ready" back to "running". The refusal to change a terminal
  // status applies to Finish within a session, not to a later run.
  EXPECT_EQ(again->Record.Status, "running");
  EXPECT_EQ(jmtRead(contextPath()), context);
}

TEST_F(JobManagerTest, StoredContextIsCheckedAgainstItsOwnDigest) {
  auto first = manager_.Start("run-1", "", {}, jmtSpec(dir_.root()));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->Release().has_value());
  std::string context = jmtRead(contextPath());
  // The replacement has the same length and leaves valid JSON, so the file still parses. Only the
  // digest stored beside the request, taken from 2.50, no longer fits the 2.51 now in the text.
  context.replace(context.find("2.50"), 4, "2.51");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Start reads it.
  std::ofstream(contextPath(), std::ios::trunc) << context;
  auto result = manager_.Start("run-2", "", {}, jmtSpec(dir_.root()));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(HasErrorKind(result.error(), ErrDownloadRuntimeRequestDigestMismatch()));
  EXPECT_NE(result.error().Text().find("persisted job context normalized request digest"), std::string::npos);
}

// A request the control reader would refuse must not be written: it would
// make the job unreadable for every later run.
TEST_F(JobManagerTest, UnreadableRequestIsRefusedBeforeAnythingIsWritten) {
  // The duplicate key makes this request unacceptable although its syntax is well formed. Start
  // has to notice before it writes the context, so neither file may exist afterwards.
  auto result = manager_.Start("run-1", "", {}, jmtSpec(dir_.root(), R"({"a":1,"a":2})"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(HasErrorKind(result.error(), ErrInvalidDownloadWorkflowSpec())) << result.error().Text();
  EXPECT_FALSE(fs::exists(contextPath()));
  EXPECT_FALSE(fs::exists(recordPath()));
  auto good = manager_.Start("run-1", "", {}, jmtSpec(dir_.root()));
  ASSERT_TRUE(good.has_value()) << good.error().Text();  // the lock was given back
  keep(*good);
}

TEST_F(JobManagerTest, StartJoinsTheReleaseFailure) {
  auto first = manager_.Start("run-1", "", {}, jmtSpec(dir_.root()));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->Release().has_value());
  // The hook is set on a copy, so the fixture's manager keeps its normal release.
  JobManager manager = manager_;
  bool called = false;
  manager.WithStartLockReleaseFunc([&called](const std::optional<LockHandle>& lock) -> std::expected<void, errors::Error> {
    called = true;
    // The hook stands in for the real release, so it must free the lock itself before it reports a
    // failure. Otherwise the job lock would still be held when the fixture closes the store.
    if (lock) (void)lock->Release();
    return std::unexpected(errors::New("release broke"));
  });
  WorkflowSpec spec = jmtSpec(dir_.root());
  // The first run stored another stage, so this Start fails after it has taken the lock and must
  // go through the release hook on its way out.
  spec.StageID = "message_shard";
  auto result = manager.Start("run-2", "", {}, spec);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(called);
  // The refusal keeps its kind and its text, and the release failure is added to it. Neither error
  // may hide the other.
  EXPECT_TRUE(HasErrorKind(result.error(), ErrInvalidDownloadWorkflowSpec()));
  EXPECT_NE(result.error().Text().find("existing job context identity differs"), std::string::npos);
  EXPECT_NE(result.error().Text().find("release broke"), std::string::npos) << result.error().Text();
}

TEST_F(JobManagerTest, FinishTransitions) {
  auto session = manager_.Start("run-1", "", {}, jmtSpec(dir_.root()));
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  keep(*session);
  // None of these ends a job through Finish: "running" is not terminal, "accepted" and "stale" are
  // refused here too, and "bogus" is unknown. The later "ready" still succeeds, so the refusals
  // leave the session usable.
  for (std::string_view status : {"running", "accepted", "stale", "bogus"}) {
    auto refused = manager_.Finish(*session, status, "", std::nullopt);
    ASSERT_FALSE(refused.has_value()) << status;
    EXPECT_EQ(refused.error().Text(),
              "invalid download workflow spec: terminal job status \"" + std::string(status) + "\" is required");
  }
  clock_.advance(std::chrono::seconds(2));
  // A ready job carries a trimmed manifest reference and no error, so the error passed in is
  // dropped. The clock moved by 2 s shows in UpdatedAt, while CreatedAt stays at the start.
  auto ready = manager_.Finish(*session, "ready", " ready/req1/manifest.json ", om::RuntimeError{"job_failed", "x", true});
  ASSERT_TRUE(ready.has_value()) << ready.error().Text();
  EXPECT_EQ(ready->Status, "ready");
  EXPECT_EQ(ready->ReadyManifestRef, "ready/req1/manifest.json");
  EXPECT_FALSE(ready->Error.has_value());
  EXPECT_EQ(ready->UpdatedAt, kJmtT0 + std::chrono::seconds(2));
  EXPECT_EQ(ready->CreatedAt, kJmtT0);
  const std::string stored = jmtRead(recordPath());

  clock_.advance(std::chrono::seconds(2));
  // Repeating the same terminal status succeeds and returns the stored record. The new reference
  // "other" is ignored and UpdatedAt stays at 2 s although the clock now reads 4 s, so a caller
  // may retry Finish.
  auto repeated = manager_.Finish(*session, "ready", "other", std::nullopt);
  ASSERT_TRUE(repeated.has_value()) << repeated.error().Text();
  EXPECT_EQ(*repeated, *ready);
  EXPECT_EQ(jmtRead(recordPath()), stored);  // nothing written

  // Moving from one terminal status to another is refused, and the stored bytes stay as they were.
  auto failed = manager_.Finish(*session, "failed", "", std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "invalid download workflow spec: job status transition \"ready\" -> \"failed\"");
  EXPECT_EQ(jmtRead(recordPath()), stored);
}

TEST_F(JobManagerTest, FailedRecordsCarryASanitisedError) {
  struct Case {
    std::optional<om::RuntimeError> given;
    om::RuntimeError stored;
  };
  // No error given yields the default one. An unknown code becomes job_failed but keeps its flag,
  // here false. A known code is trimmed and kept. The message is always replaced by the fixed text
  // for the code, so "secret details" never reaches the file.
  const std::vector<Case> cases = {
      {std::nullopt, {"job_failed", "job failed", true}},
      {om::RuntimeError{"made_up_code", "secret details", false}, {"job_failed", "job failed", false}},
      {om::RuntimeError{" object_commit_failed ", "anything", true},
       {"object_commit_failed", "object commit failed", true}},
  };
  for (const Case& c : cases) {
    auto session = manager_.Start("run-1", "", {}, jmtSpec(dir_.root()));
    ASSERT_TRUE(session.has_value()) << session.error().Text();
    auto failed = manager_.Finish(*session, "failed", "ready/ignored.json", c.given);
    // The session is released before the result of Finish is asserted, so a failed check leaves no
    // lock behind. These sessions are not passed to keep.
    ASSERT_TRUE(session->Release().has_value());
    ASSERT_TRUE(failed.has_value()) << failed.error().Text();
    EXPECT_EQ(failed->ReadyManifestRef, "");
    ASSERT_TRUE(failed->Error.has_value());
    EXPECT_EQ(*failed->Error, c.stored);
    auto reread = ReadJobRecord(storage_.Control, "req1__conversation_snapshot");
    ASSERT_TRUE(reread.has_value()) << reread.error().Text();
    // The record returned by Finish must equal the one read from disk, so the returned value
    // cannot hold anything that was not stored.
    EXPECT_EQ(*reread, *failed);
    EXPECT_EQ(jmtRead(recordPath()).find("secret"), std::string::npos);
  }
}

TEST_F(JobManagerTest, UpdatedAtStrictlyIncreasesWhenTheClockGoesBack) {
  auto session = manager_.Start("run-1", "", {}, jmtSpec(dir_.root()));
  ASSERT_TRUE(session.has_value());
  keep(*session);
  clock_.advance(-std::chrono::seconds(30));
  auto done = manager_.Finish(*session, "partial_ready", "ready/m.json", std::nullopt);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  // The clock now reads 30 s before the stored UpdatedAt, so Finish uses the stored value plus one
  // nanosecond. Updates therefore stay ordered by time even when the clock goes back.
  EXPECT_EQ(done->UpdatedAt, session->Record.UpdatedAt + std::chrono::nanoseconds(1));
  EXPECT_EQ(FormatRecordInstant(done->UpdatedAt), "2025-12-06T05:46:40.000000001Z");
}

TEST_F(JobManagerTest, FinishChecksOwnershipOfLockAndRecord) {
  auto session = manager_.Start("run-1", "launch-1", {}, jmtSpec(dir_.root()));
  ASSERT_TRUE(session.has_value());
  keep(*session);

  // Another run replaced the record.
  JobRecord other = session->Record;
  other.RunID = "run-9";
  // The record is written past the manager, while the session still holds the job lock. Holding
  // the lock is not enough: Finish also compares the stored record's identity with the session's.
  ASSERT_TRUE(storage_.Control.WriteJSON(recordPath(), JobRecordToJSON(other)).has_value());
  auto replaced = manager_.Finish(*session, "ready", "", std::nullopt);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().Text(), "invalid download workflow spec: current job record identity differs from session");

  // The lock is gone or was never there.
  JobSession noLock = *session;
  // A session without a lock and a session with a default LockHandle fail differently: the first
  // is an invalid spec, the second counts as a lock error because a handle is present but not
  // active.
  noLock.Lock.reset();
  EXPECT_EQ(manager_.Finish(noLock, "ready", "", std::nullopt).error().Text(),
            "invalid download workflow spec: active job session is required");
  JobSession unsetLock = *session;
  unsetLock.Lock = LockHandle{};
  auto inactive = manager_.Finish(unsetLock, "ready", "", std::nullopt);
  ASSERT_FALSE(inactive.has_value());
  EXPECT_TRUE(HasErrorKind(inactive.error(), ErrDownloadRuntimeLockHeld()));
  EXPECT_NE(inactive.error().Text().find("job lock is not active"), std::string::npos);

  // After Release the session still carries its handle, so Finish has to ask whether that handle
  // is still held rather than only whether one exists.
  ASSERT_TRUE(session->Release().has_value());
  auto lost = manager_.Finish(*session, "ready", "", std::nullopt);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(HasErrorKind(lost.error(), ErrDownloadRuntimeLockHeld()));
  EXPECT_NE(lost.error().Text().find("job lock is no longer held"), std::string::npos) << lost.error().Text();

  // A later run holding the lock again is not this session's lock.
  auto next = manager_.Start("run-2", "", {}, jmtSpec(dir_.root()));
  ASSERT_TRUE(next.has_value());
  keep(*next);
  auto stolen = manager_.Finish(*session, "ready", "", std::nullopt);
  ASSERT_FALSE(stolen.has_value());
  EXPECT_NE(stolen.error().Text().find("job lock ownership changed"), std::string::npos) << stolen.error().Text();

  EXPECT_EQ(JobManager().Start("r", "", {}, jmtSpec(dir_.root())).error().Text(),
            "invalid download workflow spec: storage is required");
}

TEST_F(JobManagerTest, FinishWaitsForTheJobRecordLock) {
  auto session = manager_.Start("run-1", "", {}, jmtSpec(dir_.root()));
  ASSERT_TRUE(session.has_value());
  keep(*session);
  // This is a second lock, named after the job with the suffix __job_record, and separate from the
  // job lock the session already holds. Taking it here plays another writer of the record.
  auto busy = storage_.Control.Locks().Acquire("req1__conversation_snapshot__job_record", {"status-writer", {}, true});
  ASSERT_TRUE(busy.has_value()) << busy.error().Text();
  std::thread holder([lock = *busy]() {
    // The holder keeps the lock for 150 ms while the check below asks for at least 100 ms of
    // waiting. The difference allows for the time between starting the thread and reading the
    // clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (void)lock.Release();
  });
  const auto began = std::chrono::steady_clock::now();
  // Finish must wait for the record lock and then succeed, unlike Start, which fails with a
  // lock-held error when the job lock is taken.
  auto done = manager_.Finish(*session, "ready", "ready/m.json", std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - began;
  // The thread is joined before the first assertion that can return, because destroying a joinable
  // std::thread ends the process.
  holder.join();
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_EQ(ReadJobRecord(storage_.Control, "req1__conversation_snapshot")->Status, "ready");
}

// --- several processes ---

// Forks a child that runs `body` with the write end of a pipe, on which the
// child writes one byte once it is under way; waits for that byte.
void jmtForkChild(const std::function<void(int readyFd)>& body, pid_t& child, char& byte) {
  int ready[2];
  // ASSERT only returns from this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well. That is also why the pid and the byte come back through references.
  ASSERT_EQ(::pipe(ready), 0);
  child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The body runs in the child's copy of the test process. If it returns, _exit ends the child
    // without running destructors or exit handlers, so the child never goes on into the remaining
    // tests.
    body(ready[1]);
    ::_exit(0);
  }
  const auto got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(got, 1);
}

// Kills the child and reaps it, leaving its wait status in `status`.
void jmtKillChild(pid_t child, int& status) {
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Reaping the child makes sure it is gone before the caller tries to take its lock, and leaves
  // no zombie behind.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST(JobManagerProcessTest, JobLockExcludesOtherProcessesUntilTheHolderDies) {
  JmtDir dir;
  { ASSERT_TRUE(jmtOpen(dir.root()).Close().has_value()); }
  // The store was opened and closed once above, so the parent holds no open store when it forks,
  // and child and parent each open their own.
  pid_t child = -1;
  char byte = 0;
  ASSERT_NO_FATAL_FAILURE(jmtForkChild(
      [&](int ready) {
        RuntimeStorage storage = jmtOpen(dir.root());
        auto session = NewJobManager(storage.Control).Start("child-run", "", {}, jmtSpec(dir.root()));
        // The byte tells the parent whether Start worked. It is sent after Start, so once the
        // parent reads 'y' the child already holds the job lock.
        const char started = session ? 'y' : 'n';
        if (::write(ready, &started, 1) != 1) ::_exit(3);
        ::pause();  // hold the lock until killed
      },
      child, byte));
  ASSERT_EQ(byte, 'y');

  RuntimeStorage storage = jmtOpen(dir.root());
  JobManager manager = NewJobManager(storage.Control);
  // The child is alive and paused, so this Start must be refused. The record is then read to show
  // that it still names the child's run.
  auto blocked = manager.Start("parent-run", "", {}, jmtSpec(dir.root()));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(HasErrorKind(blocked.error(), ErrDownloadRuntimeLockHeld())) << blocked.error().Text();
  EXPECT_EQ(ReadJobRecord(storage.Control, "req1__conversation_snapshot")->RunID, "child-run");

  int status = 0;
  ASSERT_NO_FATAL_FAILURE(jmtKillChild(child, status));
  // The child never released anything: its death alone must free the lock. The record it left as
  // "running" does not stop the new run from taking the job.
  auto taken = manager.Start("parent-run", "", {}, jmtSpec(dir.root()));
  ASSERT_TRUE(taken.has_value()) << taken.error().Text();
  EXPECT_EQ(taken->Record.RunID, "parent-run");
  EXPECT_TRUE(manager.Finish(*taken, "ready", "ready/m.json", std::nullopt).has_value());
  EXPECT_TRUE(taken->Release().has_value());
  EXPECT_TRUE(storage.Close().has_value());
}

TEST(JobManagerProcessTest, WriterKilledMidwayLeavesReadableRecords) {
  JmtDir dir;
  { ASSERT_TRUE(jmtOpen(dir.root()).Close().has_value()); }
  // Each round kills the writer at another moment, after about 1, 4, 7, 10 and 13 ms, to hit
  // different steps of the cycle. All rounds share one root, so each starts from what the last
  // kill left.
  for (int round = 0; round < 5; ++round) {
    pid_t child = -1;
    char byte = 0;
    ASSERT_NO_FATAL_FAILURE(jmtForkChild(
        [&](int ready) {
          RuntimeStorage storage = jmtOpen(dir.root());
          JobManager manager = NewJobManager(storage.Control);
          bool signalled = false;
          for (int i = 0;; ++i) {
            auto session = manager.Start("run-" + std::to_string(i), "", {}, jmtSpec(dir.root()));
            // Each failing step has its own exit code, which the parent prints: 2 for Start, 4 for
            // Finish, 5 for Release and 3 for the pipe.
            if (!session) ::_exit(2);
            // Even rounds of the loop end as "failed" and odd ones as "ready", so the record keeps
            // changing its contents between writes.
            if (!manager.Finish(*session, i % 2 ? "ready" : "failed", "ready/m.json", std::nullopt)) ::_exit(4);
            if (!session->Release()) ::_exit(5);
            // The signal comes after the first full cycle, so the parent can count on a record
            // being there, whatever the later kill interrupts.
            if (!signalled) {
              const char started = 'y';
              if (::write(ready, &started, 1) != 1) ::_exit(3);
              signalled = true;
            }
          }
        },
        child, byte));
    ::usleep(static_cast<useconds_t>(1000 + round * 3000));
    int status = 0;
    ASSERT_NO_FATAL_FAILURE(jmtKillChild(child, status));
    // A writer that gave up on an error would still be reaped normally, and the test would then
    // prove nothing. Only an end by signal shows that it was working until the kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself: " << WEXITSTATUS(status);

    RuntimeStorage storage = jmtOpen(dir.root());
    auto record = ReadJobRecord(storage.Control, "req1__conversation_snapshot");
    ASSERT_TRUE(record.has_value()) << record.error().Text();
    // All three statuses are valid outcomes, as the kill may fall between Start and Finish or
    // after either terminal write. The point is that the record parses and is never half written.
    EXPECT_TRUE(record->Status == "running" || record->Status == "ready" || record->Status == "failed")
        << record->Status;
    // Starting once more shows that the killed writer's lock is free and that the stored context
    // still passes its checks.
    auto session = NewJobManager(storage.Control).Start("check", "", {}, jmtSpec(dir.root()));
    ASSERT_TRUE(session.has_value()) << session.error().Text();
    EXPECT_TRUE(session->Release().has_value());
    // Closing here leaves no store open in the parent when the next round forks.
    EXPECT_TRUE(storage.Close().has_value());
  }
}

}  // namespace
}  // namespace sellbox::jobruntime
