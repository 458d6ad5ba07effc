// The stage manifest is read back by the download status and by later
// stages: its exact bytes, with and without its optional members, are held
// here.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include "jobruntime/stage_finalizer.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::jobruntime {
namespace {

namespace om = objectmodel;

// Builds both fixtures from one base: with full false it returns after the identifiers, digest,
// status and time; with full true it goes on to replace the status and add counts, an object,
// failures, coverage and an error. A change above the early return therefore affects both expected
// texts.
StageManifest smgManifest(bool full) {
  StageManifest manifest;
  manifest.SchemaVersion = std::string(kStageManifestSchemaVersion);
  manifest.AnalysisRequestID = "req1";
  manifest.DownloadJobID = "req1__message_shard";
  manifest.StageID = "message_shard";
  manifest.RequestDigest = "sha256:" + std::string(64, 'a');
  manifest.Status = "ready";
  // 1714521600 is 2024-05-01T00:00:00Z. The extra 120 ns exercise the fraction: nine digits would
  // read .000000120, and the expected text drops the trailing zero to give .00000012. The object's
  // publishedAt, a whole second, is expected with no fraction at all.
  manifest.CreatedAt = RuntimeInstant{std::chrono::seconds(1714521600) + std::chrono::nanoseconds(120)};
  if (!full) return manifest;
  manifest.Status = "partial_ready";
  manifest.WorkItemCount = 3;
  manifest.SucceededCount = 1;
  manifest.FailedCount = 2;
  manifest.Objects = {om::PublishedObjectRef{"message", "qk/a1/20240501", "objects/message/qk/a1/20240501.json",
                                             "sha256:" + std::string(64, 'b'),
                                             RuntimeInstant{std::chrono::seconds(1714521601)}}};
  // The first failure prints its code and retryable true; the second, with an empty code and
  // false, is expected to print neither member. The error below differs: its retryable is expected
  // even when false.
  manifest.Failures = {StageFailureRef{"object__2", "staging/req1__message_shard/failures/object__2.json",
                                       "job_failed", true},
                       StageFailureRef{"object__3", "staging/req1__message_shard/failures/object__3.json", "", false}};
  // Two failures among 1 + 2 items give 2/3, expected in the text as 0.6666666666666666.
  manifest.Coverage = stageCoverage(1, 2, 1);
  manifest.Error = om::RuntimeError{"stage_execution_failed", "stage \"execution\" failed", false};
  return manifest;
}

const std::string kSmgFull = R"({
  "schemaVersion": "download_stage_manifest_v1",
  "analysisRequestId": "req1",
  "downloadJobId": "req1__message_shard",
  "stageId": "message_shard",
  "requestDigest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "status": "partial_ready",
  "workItemCount": 3,
  "succeededCount": 1,
  "failedCount": 2,
  "objects": [
    {
      "objectType": "message",
      "logicalKey": "qk/a1/20240501",
      "path": "objects/message/qk/a1/20240501.json",
      "checksum": "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "publishedAt": "2024-05-01T00:00:01Z"
    }
  ],
  "failures": [
    {
      "workItemId": "object__2",
      "path": "staging/req1__message_shard/failures/object__2.json",
      "code": "job_failed",
      "retryable": true
    },
    {
      "workItemId": "object__3",
      "path": "staging/req1__message_shard/failures/object__3.json"
    }
  ],
  "coverage": {
    "succeededCount": 1,
    "failedCount": 2,
    "objectCount": 1,
    "failureRatio": 0.6666666666666666
  },
  "error": {
    "code": "stage_execution_failed",
    "message": "stage \"execution\" failed",
    "retryable": false
  },
  "createdAt": "2024-05-01T00:00:00.00000012Z"
}
)";

// With nothing added, objects stays as an empty array and coverage is still written in full, while
// failures and error are left out. The zero ratio is expected as 0, not 0.0.
const std::string kSmgMinimal = R"({
  "schemaVersion": "download_stage_manifest_v1",
  "analysisRequestId": "req1",
  "downloadJobId": "req1__message_shard",
  "stageId": "message_shard",
  "requestDigest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "status": "ready",
  "workItemCount": 0,
  "succeededCount": 0,
  "failedCount": 0,
  "objects": [],
  "coverage": {
    "succeededCount": 0,
    "failedCount": 0,
    "objectCount": 0,
    "failureRatio": 0
  },
  "createdAt": "2024-05-01T00:00:00.00000012Z"
}
)";

TEST(StageManifestGoldenTest, ManifestBytes) {
  strutil::ScopedTempDir dir{"sellbox-stage-manifest-golden"};
  auto storage = OpenRuntimeStorage(dir.str() + "/store", {});
  ASSERT_TRUE(storage.has_value()) << storage.error().Text();
  const std::string path = dir.str() + "/store/runs/req1__message_shard/stage_manifest.json";
  StageManifest allFailed = smgManifest(false);
  // Only the coverage changes, so the top-level failedCount stays 0 in this case. Three failures
  // out of three give a ratio of 1, expected without a decimal point.
  allFailed.Coverage = stageCoverage(0, 3, 0);
  // As the minimal manifest, but every item failed.
  const std::string_view zero = "\"failedCount\": 0,\n    \"objectCount\": 0,\n    \"failureRatio\": 0\n";
  std::string allFailedBytes = kSmgMinimal;
  // The search text runs over three lines because "failedCount": 0 also occurs at the top level,
  // where objects follows it; only the coverage block matches in full. If the minimal text changes
  // so that nothing matches, find gives npos and replace throws std::out_of_range.
  allFailedBytes.replace(allFailedBytes.find(zero), zero.size(),
                         "\"failedCount\": 3,\n    \"objectCount\": 0,\n    \"failureRatio\": 1\n");
  const std::tuple<const char*, StageManifest, std::string> cases[] = {
      {"full", smgManifest(true), kSmgFull},
      {"minimal", smgManifest(false), kSmgMinimal},
      {"all failed", allFailed, allFailedBytes},
  };
  for (const auto& [name, manifest, want] : cases) {
    // The cases share one path, so each write has to replace the previous manifest completely for
    // the next comparison to hold.
    ASSERT_TRUE(storage->Control.WriteJSON(path, StageManifestToJSON(manifest)).has_value());
    std::ifstream in(path);
    // Stream buffer iterators do not skip whitespace, so indentation and the final newline are
    // compared too.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), want) << name;
  }
  EXPECT_TRUE(storage->Close().has_value());
}

}  // namespace
}  // namespace sellbox::jobruntime
