// The job context, the job record and the job lock as later runs read them
// back: the exact bytes written and the exact faults a damaged copy reports.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "jobruntime/job_manager.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "jobruntime/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::jobruntime {
namespace {

namespace fs = std::filesystem;
namespace om = objectmodel;

const RuntimeInstant kJmgT0{std::chrono::seconds(1765000000)};

JobContext jmgFullContext() {
  JobContext context;
  context.SchemaVersion = std::string(kJobContextSchemaVersion);
  context.AnalysisRequestID = "req1";
  context.DownloadJobID = "req1__conversation_snapshot";
  context.StageID = "conversation_snapshot";
  context.NormalizedRequest = R"({"b":[1,2.50,{}],"a":"x \"y\"","c":{"d":[]}})";
  context.RequestDigest = "sha256:0123";
  context.RuntimeMode = "new_default";
  context.StorageRoot = "/tmp/store";
  context.AccountBinding = AccountBinding{"zel-1", "provider-a", "conn-1", true};
  context.PolicyProfile = "default";
  context.CreatedAt = kJmgT0 + std::chrono::nanoseconds(123456789);
  context.StartedAt = kJmgT0 + std::chrono::seconds(5);
  context.FinishedAt = kJmgT0 + std::chrono::milliseconds(7250);
  context.WallMs = 2250.5;
  return context;
}

JobContext jmgMinimalContext() {
  JobContext context;
  context.SchemaVersion = std::string(kJobContextSchemaVersion);
  context.NormalizedRequest = "7";
  return context;
}

JobRecord jmgFullRecord() {
  JobRecord record;
  record.SchemaVersion = std::string(kJobRecordSchemaVersion);
  record.AnalysisRequestID = "req1";
  record.DownloadJobID = "req1__conversation_snapshot";
  record.RunID = "run-1";
  record.LaunchID = "launch-1";
  record.Status = "failed";
  record.RuntimeMode = "new_default";
  record.RequestDigest = "sha256:0123";
  record.ReadyManifestRef = "ready/req1/dataset_manifest.json";
  record.Error = om::RuntimeError{"job_failed", "the \"job\" failed", false};
  record.CreatedAt = kJmgT0;
  record.UpdatedAt = kJmgT0 + std::chrono::microseconds(1500);
  return record;
}

class JobManagerGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenRuntimeStorage(root(), {});
    ASSERT_TRUE(opened) << opened.error().Text();
    storage_ = std::move(*opened);
    open_ = true;
  }
  void TearDown() override {
    if (open_) {
      EXPECT_TRUE(storage_.Close().has_value());
    }
  }
  [[nodiscard]] std::string root() const { return dir_.str() + "/store"; }
  [[nodiscard]] std::string path(std::string_view name) const { return root() + "/staging/job/" + std::string(name); }

  // Each text written to `file` and read by `read`: its fault without the
  // "decode runtime JSON <path>: " prefix as "@...", "" when it reads.
  void expectFaults(const std::string& file, const std::function<std::string()>& read,
                    std::initializer_list<std::pair<std::string, std::string>> cases) {
    const std::string prefix = "decode runtime JSON " + file + ": ";
    for (const auto& [text, want] : cases) {
      strutil::WriteTestFile(file, text);
      std::string fault = read();
      if (fault.starts_with(prefix)) fault = "@" + fault.substr(prefix.size());
      EXPECT_EQ(fault, want) << text;
    }
  }

  strutil::ScopedTempDir dir_{"sellbox-jobs-golden"};
  RuntimeStorage storage_;
  bool open_ = false;
};

TEST_F(JobManagerGoldenTest, JobContextBytesAndReadBack) {
  const JobContext full = jmgFullContext();
  auto fullBytes = MarshalJobContext(full);
  ASSERT_TRUE(fullBytes) << fullBytes.error().Text();
  EXPECT_EQ(*fullBytes,
            "{\n  \"schemaVersion\": \"download_job_context_v1\",\n  \"analysisRequestId\": \"req1\",\n"
            "  \"downloadJobId\": \"req1__conversation_snapshot\",\n  \"stageId\": \"conversation_snapshot\",\n"
            "  \"normalizedRequest\": {\n    \"b\": [\n      1,\n      2.50,\n      {}\n    ],\n"
            "    \"a\": \"x \\\"y\\\"\",\n    \"c\": {\n      \"d\": []\n    }\n  },\n"
            "  \"requestDigest\": \"sha256:0123\",\n  \"runtimeMode\": \"new_default\",\n"
            "  \"storageRoot\": \"/tmp/store\",\n  \"accountBinding\": {\n    \"businessZelId\": \"zel-1\",\n"
            "    \"provider\": \"provider-a\",\n    \"connectorAccountId\": \"conn-1\",\n    \"hasZelId\": true\n  },\n"
            "  \"policyProfile\": \"default\",\n  \"createdAt\": \"2025-12-06T05:46:40.123456789Z\",\n"
            "  \"startedAt\": \"2025-12-06T05:46:45Z\",\n  \"finishedAt\": \"2025-12-06T05:46:47.25Z\",\n"
            "  \"wallMs\": 2250.5\n}\n");
  auto minimalBytes = MarshalJobContext(jmgMinimalContext());
  ASSERT_TRUE(minimalBytes) << minimalBytes.error().Text();
  EXPECT_EQ(*minimalBytes,
            "{\n  \"schemaVersion\": \"download_job_context_v1\",\n  \"analysisRequestId\": \"\",\n"
            "  \"downloadJobId\": \"\",\n  \"stageId\": \"\",\n  \"normalizedRequest\": 7,\n  \"requestDigest\": \"\",\n"
            "  \"runtimeMode\": \"\",\n  \"storageRoot\": \"\",\n  \"policyProfile\": \"\",\n"
            "  \"createdAt\": \"0001-01-01T00:00:00Z\"\n}\n");
  // Numbers of the timing member as the writer has always spelled them.
  for (const auto& [wall, text] : std::initializer_list<std::pair<double, std::string_view>>{
           {0, "0"}, {12, "12"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"}, {-3.25, "-3.25"}}) {
    JobContext context = jmgMinimalContext();
    context.WallMs = wall;
    auto bytes = MarshalJobContext(context);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_NE(bytes->find("\n  \"wallMs\": " + std::string(text) + "\n}\n"), std::string::npos) << *bytes;
  }

  // What the writer wrote reads back as it was; a binding without ids too.
  JobContext unbound = jmgMinimalContext();
  unbound.AccountBinding = AccountBinding{};
  for (const JobContext& context : {full, jmgMinimalContext(), unbound}) {
    strutil::WriteTestFile(path("job_context.json"), MarshalJobContext(context).value());
    auto back = ReadJobContextFile(storage_.Control, path("job_context.json"));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, context);
  }
  EXPECT_EQ(AccountBindingToJSON(AccountBinding{}).dump(), R"({"hasZelId":false})");
}

TEST_F(JobManagerGoldenTest, JobContextFaults) {
  const std::string full = MarshalJobContext(jmgFullContext()).value();
  const std::string file = path("job_context.json");
  std::string request;
  JobContext got;
  const auto read = [&]() -> std::string {
    auto context = ReadJobContextFile(storage_.Control, file);
    if (!context) return context.error().Text();
    got = *context;
    request = context->NormalizedRequest;
    return "";
  };
  const auto with = [&](std::string_view from, std::string_view to) { return jobtest::Replaced(full, from, to); };
  const std::string stage = "\"stageId\": \"conversation_snapshot\"";
  const std::string created = "\"createdAt\": \"2025-12-06T05:46:40.123456789Z\"";
  const std::string wall = "\"wallMs\": 2250.5";
  const std::string zel = "\"hasZelId\": true";
  expectFaults(file, read,
               {
                   {with(stage, "\"stageId\": 7"), R"(@json: cannot unmarshal number into field "stageId" of type string)"},
                   {with(stage, "\"stageId\": {\"a\": 1}"),
                    R"(@json: cannot unmarshal object into field "stageId" of type string)"},
                   {with(created, "\"createdAt\": 5"),
                    R"(@decode createdAt: json: cannot unmarshal number into field "v" of type string)"},
                   {with(created, "\"createdAt\": \"yesterday\""),
                    R"(@parsing time "yesterday" as RFC 3339: invalid format)"},
                   {with("\"startedAt\": \"2025-12-06T05:46:45Z\"", "\"startedAt\": true"),
                    R"(@decode startedAt: json: cannot unmarshal bool into field "v" of type string)"},
                   {with("\"finishedAt\": \"2025-12-06T05:46:47.25Z\"", "\"finishedAt\": \"2025-13-01T00:00:00Z\""),
                    R"(@parsing time "2025-13-01T00:00:00Z" as RFC 3339: invalid format)"},
                   {with(wall, "\"wallMs\": \"12\""),
                    R"(@json: cannot unmarshal "12" into Go struct field wallMs of type float64)"},
                   {with(wall, "\"wallMs\": [1,  2]"),
                    R"(@json: cannot unmarshal [1,  2] into Go struct field wallMs of type float64)"},
                   {with(wall, "\"wallMs\": 1e400"),
                    R"(@json: cannot unmarshal 1e400 into Go struct field wallMs of type float64)"},
                   {with(zel, "\"hasZelId\": \"yes\""),
                    R"(@json: cannot unmarshal string into field "hasZelId" of type bool)"},
                   {with(zel, "\"hasZelId\": true, \"zz\": 1"), R"(@json: unknown field "zz")"},
                   {with("\"accountBinding\": {", "\"accountBinding\": [], \"x\": {"),
                    "@json: cannot unmarshal array into a record"},
                   {with(stage, stage + ", \"stageId\": \"x\""),
                    R"(@invalid object contract: invalid JSON: duplicate object key "stageId")"},
                   {"[1]", "@json: cannot unmarshal array into record"},
                   {"{\"stageId\": \"a\"} {}", "@invalid object contract: JSON has multiple top-level values"},
               });

  // Members it does not know are passed over; names match in any letter case.
  expectFaults(file, read, {{with(stage, stage + ", \"zz\": {\"q\": 1}"), ""}});
  EXPECT_EQ(got, jmgFullContext());
  expectFaults(file, read, {{with(stage, "\"STAGEID\": \"other\""), ""}});
  EXPECT_EQ(got.StageID, "other");
  // Null members leave their defaults; a null request reads as none.
  expectFaults(file, read,
               {{R"({"stageId": null, "accountBinding": null, "createdAt": null, "wallMs": null,)"
                 R"( "normalizedRequest": null})",
                 ""}});
  EXPECT_EQ(got, JobContext{});
  // A request that does not compact comes back as stored.
  expectFaults(file, read, {{R"({"normalizedRequest": [1, 2]})", ""}});
  EXPECT_EQ(request, "[1,2]");
  expectFaults(file, read, {{"null", ""}});
  EXPECT_EQ(got, JobContext{});
}

TEST_F(JobManagerGoldenTest, JobRecordBytesFaultsAndReadBack) {
  const std::string file = path("job_record.json");
  ASSERT_TRUE(storage_.Control.WriteJSON(file, JobRecordToJSON(jmgFullRecord())));
  const std::string full = strutil::ReadTestFile(file);
  EXPECT_EQ(full,
            "{\n  \"schemaVersion\": \"download_job_record_v1\",\n  \"analysisRequestId\": \"req1\",\n"
            "  \"downloadJobId\": \"req1__conversation_snapshot\",\n  \"runId\": \"run-1\",\n"
            "  \"launchId\": \"launch-1\",\n  \"status\": \"failed\",\n  \"runtimeMode\": \"new_default\",\n"
            "  \"requestDigest\": \"sha256:0123\",\n  \"readyManifestRef\": \"ready/req1/dataset_manifest.json\",\n"
            "  \"error\": {\n    \"code\": \"job_failed\",\n    \"message\": \"the \\\"job\\\" failed\",\n"
            "    \"retryable\": false\n  },\n  \"createdAt\": \"2025-12-06T05:46:40Z\",\n"
            "  \"updatedAt\": \"2025-12-06T05:46:40.0015Z\"\n}\n");
  JobRecord minimal;
  minimal.Status = "running";
  ASSERT_TRUE(storage_.Control.WriteJSON(file, JobRecordToJSON(minimal)));
  EXPECT_EQ(strutil::ReadTestFile(file),
            "{\n  \"schemaVersion\": \"\",\n  \"analysisRequestId\": \"\",\n  \"downloadJobId\": \"\",\n"
            "  \"status\": \"running\",\n  \"createdAt\": \"0001-01-01T00:00:00Z\",\n"
            "  \"updatedAt\": \"0001-01-01T00:00:00Z\"\n}\n");
  auto back = ReadJobRecordFile(storage_.Control, file);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, minimal);

  JobRecord got;
  const auto read = [&]() -> std::string {
    auto record = ReadJobRecordFile(storage_.Control, file);
    if (!record) return record.error().Text();
    got = *record;
    return "";
  };
  const auto with = [&](std::string_view from, std::string_view to) { return jobtest::Replaced(full, from, to); };
  const std::string retry = "\"retryable\": false";
  expectFaults(file, read,
               {
                   {full, ""},
                   {with("\"status\": \"failed\"", "\"status\": false"),
                    R"(@json: cannot unmarshal bool into field "status" of type string)"},
                   {with(retry, "\"retryable\": \"no\""),
                    R"(@json: cannot unmarshal string into field "retryable" of type bool)"},
                   {with(retry, retry + ", \"zz\": 1"), R"(@json: unknown field "zz")"},
                   {with("\"error\": {", "\"error\": \"boom\", \"x\": {"), "@json: cannot unmarshal string into a record"},
                   {with("\"updatedAt\": \"2025-12-06T05:46:40.0015Z\"", "\"updatedAt\": 1"),
                    R"(@decode updatedAt: json: cannot unmarshal number into field "v" of type string)"},
                   {with("\"createdAt\": \"2025-12-06T05:46:40Z\"", "\"createdAt\": \"2025-12-06\""),
                    R"(@parsing time "2025-12-06" as RFC 3339: invalid format)"},
                   {with(retry, retry + ", \"retryable\": true"),
                    R"(@invalid object contract: invalid JSON: duplicate object key "retryable")"},
               });
  // The record the writer wrote is read back whole (its unknown members
  // passed over, names in any letter case).
  expectFaults(file, read, {{with("\"status\"", "\"zz\": [1], \"Status\""), ""}});
  EXPECT_EQ(got, jmgFullRecord());
  // An empty error is still an error; a null one none.
  expectFaults(file, read, {{R"({"error": {}, "Error": {"CODE": "c", "message": null}})", ""}});
  ASSERT_TRUE(got.Error.has_value());
  EXPECT_EQ(*got.Error, (om::RuntimeError{"c", "", false}));
  expectFaults(file, read, {{R"({"error": null, "status": "ready"})", ""}});
  EXPECT_FALSE(got.Error.has_value());
  EXPECT_EQ(got.Status, "ready");
}

TEST_F(JobManagerGoldenTest, SessionLockIsReadLeniently) {
  JobManager manager = NewJobManager(storage_.Control);
  WorkflowSpec spec;
  spec.SchemaVersion = std::string(kWorkflowSpecSchemaVersion);
  spec.AnalysisRequestID = "req1";
  spec.DownloadJobID = "req1__conversation_snapshot";
  spec.StageID = "conversation_snapshot";
  spec.NormalizedRequest = "{}";
  spec.RuntimeMode = std::string(RuntimeModeNewDefault);
  spec.StorageRoot = root();
  spec.PolicyProfile = "default";
  auto session = manager.Start("run-1", "", {}, spec);
  ASSERT_TRUE(session) << session.error().Text();
  const std::string file = session->Lock->Path();
  const std::string original = strutil::ReadTestFile(file);
  const std::string lockID = session->Lock->LockID();
  const std::string idMember = "\"lockId\": \"" + lockID + "\"";
  const auto validate = [&]() -> std::string {
    auto valid = validateSessionLock(storage_.Control, *session);
    return valid ? "" : valid.error().Text();
  };
  expectFaults(file, validate,
               {
                   {original, ""},
                   {jobtest::Replaced(original, idMember, "\"LOCKID\": \"" + lockID + "\", \"zz\": {}"), ""},
                   {jobtest::Replaced(original, idMember, "\"lockId\": 42"),
                    R"(@json: cannot unmarshal number into field "lockId" of type string)"},
                   {jobtest::Replaced(original, idMember, "\"lockId\": \"other\""),
                    "download runtime lock held: job lock ownership changed"},
                   {jobtest::Replaced(original, idMember, "\"lockId\": null"),
                    "download runtime lock held: job lock ownership changed"},
                   {"[]", "@json: cannot unmarshal array into record"},
               });
  strutil::WriteTestFile(file, original);
  EXPECT_TRUE(session->Release());
}

}  // namespace
}  // namespace sellbox::jobruntime
