// Pins the stage finaliser: the ready policy decides status and error, successes keep plan order, failure refs carry
// path, code and retryable only when true, and the first unusable item stops the scan. The fixture writes each plan
// item's checkpoint and failure record on a fresh root, and its object store fails the test if ever asked to resolve.
#include "jobruntime/stage_finalizer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jobruntime/analysis_plan.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/logicalkey.hpp"
#include "jobruntime/test_support.hpp"
#include "jobruntime/work_items.hpp"
#include "objectstore/runtime_storage_test_support.hpp"

namespace sellbox::jobruntime {
namespace {

namespace fs = std::filesystem;
namespace oc = objectcontract;
namespace om = objectmodel;

// The fraction uses all nine digits, so a loss of precision anywhere on the way to the file would
// show in the createdAt text.
const om::RuntimeInstant kSftNow{std::chrono::nanoseconds(1765000000123456789)};
// Has to equal the job id that RunnableJob puts into context_: the fixture builds its directories
// from this constant, while the finaliser builds its paths from the context.
constexpr std::string_view kSftJob = "req1__conversation_snapshot";

// The finaliser must never need the object store to finalise.
class SftNoResolver final : public om::ObjectResolver {
 public:
  std::expected<om::ReuseResult, errors::Error> ResolveContext(const ctx::Context*,
                                                               const om::ReuseRequest&) const override {
    // ADD_FAILURE records the failure without returning, which a function with a return value
    // needs; the ASSERT macros would not compile here.
    ADD_FAILURE() << "the stage finaliser resolved an object";
    return std::unexpected(errors::New("unexpected resolve"));
  }
};

// What writeItem leaves on disk for one plan entry. The first four are usable by the finaliser,
// the last four each make it stop the scan.
enum class SftItem { Committed, Reused, Failed, FailedNotRetryable, NoCheckpoint, Running, WrongKey, NoFailureRecord };

class StageFinalizerTest : public ::testing::Test {
  // Must stay declared before root_ and storage_, which are initialised from it in declaration
  // order.
  storage_testing::TempRuntimeStorage store_{"sellbox-stagefin"};

 protected:
  void SetUp() override {
    // The percent sign marks where the job id goes: "runs/%" becomes
    // "runs/req1__conversation_snapshot".
    for (const char* sub : {"staging/%/checkpoints", "staging/%/failures", "runs/%"}) {
      std::string rel = sub;
      rel.replace(rel.find('%'), 1, kSftJob);
      ASSERT_TRUE(storage_.Control.EnsureDir(root_ + "/" + rel));
    }
    auto compact = compactJSONDigest(R"({"a":1})");
    ASSERT_TRUE(compact);
    context_ = jobtest::RunnableJob("req1", "conversation_snapshot", compact->Bytes, root_, kSftNow);
  }
  // A complete finaliser: without the object store Finalize would refuse to run, although it must
  // not call it. The fixed clock makes createdAt predictable.
  [[nodiscard]] StageFinalizer finalizer() const {
    return NewStageFinalizer(storage_.Control)
        .WithNowFunc([] { return kSftNow; })
        .WithObjectStore(std::make_shared<SftNoResolver>());
  }

  // A plan of one conversation item per entry of `items`, in plan order
  // (ids ascending), with each item's files written as described.
  om::StagePlan plan(const std::vector<SftItem>& items, bool allowEmpty = false) {
    // The identity fields are copied from context_ because Finalize rejects a plan that does not
    // fit its job context.
    om::StagePlan out;
    out.SchemaVersion = std::string(om::kStagePlanSchemaVersion);
    out.AnalysisRequestID = context_.AnalysisRequestID;
    out.DownloadJobID = context_.DownloadJobID;
    out.StageID = context_.StageID;
    out.RequestDigest = context_.RequestDigest;
    out.Status = std::string(om::PlanStatusPlanned);
    out.AllowEmpty = allowEmpty;
    out.CreatedAt = kSftNow;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string leaf = "202404" + std::to_string(10 + i) + "_20240430";
      // The parsed key starts with the object type, while ref.LogicalKey below leaves it out and
      // keeps the type in its own field. The finaliser compares the two fields separately.
      const oc::LogicalKey key = oc::ParseLogicalKey("conversation/qk/a1/" + leaf).value();
      om::WorkItemRef ref;
      ref.WorkItemID = WorkItemID(key).value();
      ref.WorkItemType = std::string(om::WorkItemTypeConversationSnapshot);
      ref.Path = "work_items/" + ref.WorkItemID + ".json";
      ref.AccountID = "a1";
      ref.ObjectType = "conversation";
      ref.LogicalKey = "qk/a1/" + leaf;
      out.WorkItems.push_back(ref);
    }
    // Work item ids are derived from the keys, so their order need not follow the order in which
    // the keys were made.
    std::sort(out.WorkItems.begin(), out.WorkItems.end(),
              [](const auto& a, const auto& b) { return a.WorkItemID < b.WorkItemID; });
    // Runs after the sort on purpose: items[i] then describes the entry at plan position i, which
    // the tests rely on when they index stagePlan.WorkItems.
    for (std::size_t i = 0; i < items.size(); ++i) writeItem(out.WorkItems[i], items[i]);
    out.WorkItemCount = static_cast<std::int64_t>(out.WorkItems.size());
    return out;
  }

  // Gives an equal reference for an equal key, so tests can rebuild what a checkpoint holds and
  // compare it whole. The checksum is taken from the key text, and the fixture writes no object
  // file.
  static om::PublishedObjectRef refFor(const std::string& logicalKey) {
    return om::PublishedObjectRef{"conversation", logicalKey, "objects/conversation/" + logicalKey + ".json",
                                  ChecksumBytes(logicalKey), kSftNow};
  }

  // Starts from a succeeded checkpoint without an object, and each kind then changes what it
  // needs. An ASSERT in here leaves only this helper, so the calling test goes on after it.
  void writeItem(const om::WorkItemRef& ref, SftItem kind) {
    om::WorkCheckpoint checkpoint;
    checkpoint.SchemaVersion = std::string(om::kWorkCheckpointSchemaVersion);
    checkpoint.AnalysisRequestID = context_.AnalysisRequestID;
    checkpoint.DownloadJobID = context_.DownloadJobID;
    checkpoint.StageID = context_.StageID;
    checkpoint.WorkItemID = ref.WorkItemID;
    checkpoint.Attempt = 1;
    checkpoint.UpdatedAt = kSftNow;
    checkpoint.Status = std::string(om::WorkItemStatusSucceeded);
    std::optional<om::RuntimeError> failure;
    switch (kind) {
      // Leaves before the write at the end, so no checkpoint file is made.
      case SftItem::NoCheckpoint: return;
      case SftItem::Committed: checkpoint.CommittedObject = refFor(ref.LogicalKey); break;
      case SftItem::Reused: checkpoint.ReusedObject = refFor(ref.LogicalKey); break;
      // The reference is well formed but names a different date range than the plan entry, so it
      // gets past the checkpoint check and fails at the key comparison.
      case SftItem::WrongKey: checkpoint.CommittedObject = refFor("qk/a1/20230101_20230102"); break;
      case SftItem::Running:
        // Carries an object like a finished item does, so that only the status can be the reason
        // for refusing it.
        checkpoint.Status = "running";
        checkpoint.CommittedObject = refFor(ref.LogicalKey);
        break;
      case SftItem::Failed:
      case SftItem::FailedNotRetryable:
      case SftItem::NoFailureRecord: {
        // The two codes differ along with the flag, which lets a test tell the failure refs apart
        // by position.
        const bool retryable = kind != SftItem::FailedNotRetryable;
        const std::string code = retryable ? "source_rate_limited" : "source_auth_failed";
        failure = om::RuntimeError{code, persistedRuntimeErrorMessage(code), retryable};
        checkpoint.Status = std::string(om::WorkItemStatusFailed);
        // The same error goes into the checkpoint and the failure record. The finaliser fills its
        // failure ref from the record.
        checkpoint.Error = failure;
        break;
      }
    }
    ASSERT_TRUE(writeCheckpoint(storage_.Control, checkpoint));
    // NoFailureRecord still gets its failed checkpoint, written just above, and lacks only the
    // record that the checkpoint calls for.
    if (failure && kind != SftItem::NoFailureRecord) {
      om::WorkFailure record{std::string(om::kWorkFailureSchemaVersion), context_.AnalysisRequestID,
                             context_.DownloadJobID, context_.StageID, ref.WorkItemID, failure, kSftNow, {}};
      const std::string path = root_ + "/staging/" + std::string(kSftJob) + "/failures/" + ref.WorkItemID + ".json";
      ASSERT_TRUE(storage_.Control.WriteJSON(path, WorkFailureToJSON(record)));
    }
  }

  [[nodiscard]] std::string manifestPath() const {
    return root_ + "/runs/" + std::string(kSftJob) + "/stage_manifest.json";
  }
  // Binary mode keeps the bytes as they are for the exact comparison. A missing manifest gives an
  // empty string, on which writtenManifest would throw.
  [[nodiscard]] std::string writtenBytes() const {
    std::ifstream in(manifestPath(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
  }
  // The ordered type keeps the members as they stand in the file; the plain json type would sort
  // them and hide a wrong order.
  [[nodiscard]] nlohmann::ordered_json writtenManifest() const { return nlohmann::ordered_json::parse(writtenBytes()); }

  const std::string root_ = store_.root();
  const RuntimeStorage& storage_ = store_.storage();
  JobContext context_;
};

TEST_F(StageFinalizerTest, EmptyAllowedPlanIsReadyWithEmptyObjectsAndNoFailuresKey) {
  auto manifest = finalizer().Finalize(context_, plan({}, true), false, 0, std::nullopt);
  ASSERT_TRUE(manifest) << manifest.error().Text();
  EXPECT_EQ(manifest->Status, RuntimeStatusReady);
  EXPECT_FALSE(manifest->Error);

  const nlohmann::ordered_json doc = writtenManifest();
  std::vector<std::string> keys;
  // Collects the names in file order, so the comparison covers order as well as presence: no
  // "failures" and no "error" for a ready stage.
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "analysisRequestId", "downloadJobId", "stageId",
                                            "requestDigest", "status", "workItemCount", "succeededCount",
                                            "failedCount", "objects", "coverage", "createdAt"}));
  EXPECT_EQ(doc["schemaVersion"], "download_stage_manifest_v1");
  EXPECT_EQ(doc["objects"], nlohmann::ordered_json::array());
  // A parsed 0.0 would be dumped as 0.0, so this also pins that a zero ratio is written as a plain
  // 0.
  EXPECT_EQ(doc["coverage"].dump(), R"({"succeededCount":0,"failedCount":0,"objectCount":0,"failureRatio":0})");
  EXPECT_EQ(doc["createdAt"], "2025-12-06T05:46:40.123456789Z");
  EXPECT_EQ(doc["requestDigest"], context_.RequestDigest);
}

// One run of the finaliser and its expected end. The retryable field is compared only when a code
// is expected.
struct SftPolicyCase {
  std::string name;
  std::vector<SftItem> items;
  bool allowPartial;
  double maxRatio;
  std::optional<om::RuntimeError> cause;
  std::string status;
  std::string code;  // "" for no error
  bool retryable;
};

TEST_F(StageFinalizerTest, ReadyPolicyDecidesStatusAndError) {
  // Its message differs from what is expected later: only the code and the retryable flag of a
  // cause survive, and the message becomes the stable one of that code.
  const om::RuntimeError persistedCause{"source_transport_unavailable", "gateway went away", true};
  // An unknown code is replaced by stage_execution_failed, with the flag kept as given.
  const om::RuntimeError foreignCause{"not_a_known_code", "x", false};
  const std::vector<SftPolicyCase> cases = {
      {"all succeeded", {SftItem::Committed, SftItem::Reused}, false, 0, std::nullopt, "ready", "", false},
      {"ratio equals maximum", {SftItem::Committed, SftItem::Failed}, true, 0.5, std::nullopt, "partial_ready", "",
       false},
      {"ratio above maximum", {SftItem::Committed, SftItem::Failed}, true, 0.4, std::nullopt, "failed",
       "stage_ready_policy_failed", true},
      {"partial not allowed, cause given", {SftItem::Failed, SftItem::Committed}, false, 1, persistedCause, "failed",
       "source_transport_unavailable", true},
      {"cause with unregistered code", {SftItem::Committed, SftItem::Failed}, false, 1, foreignCause, "failed",
       "stage_execution_failed", false},
      {"all failed has no object", {SftItem::Failed, SftItem::Failed}, true, 1, std::nullopt, "failed",
       "stage_ready_policy_failed", true},
  };
  for (const SftPolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root, and the same positions give the same item ids, so each plan
    // overwrites the checkpoints of the one before. A leftover failure record does not matter, as
    // it is read only for a failed checkpoint.
    const om::StagePlan stagePlan = plan(c.items);
    auto manifest = finalizer().Finalize(context_, stagePlan, c.allowPartial, c.maxRatio, c.cause);
    ASSERT_TRUE(manifest) << manifest.error().Text();
    EXPECT_EQ(manifest->Status, c.status);
    if (c.code.empty()) {
      EXPECT_FALSE(manifest->Error);
    } else {
      ASSERT_TRUE(manifest->Error);
      EXPECT_EQ(*manifest->Error, (om::RuntimeError{c.code, persistedRuntimeErrorMessage(c.code), c.retryable}));
    }
    // Successes in plan order, each the reference its checkpoint holds.
    std::vector<om::PublishedObjectRef> expectedObjects;
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      if (c.items[i] == SftItem::Committed || c.items[i] == SftItem::Reused) {
        expectedObjects.push_back(refFor(stagePlan.WorkItems[i].LogicalKey));
      }
    }
    EXPECT_EQ(manifest->Objects, expectedObjects);
    // No case here stops the scan, so succeeded and failed together must cover the whole plan.
    EXPECT_EQ(manifest->SucceededCount + manifest->FailedCount, static_cast<std::int64_t>(c.items.size()));
    EXPECT_EQ(manifest->Coverage, stageCoverage(manifest->SucceededCount, manifest->FailedCount,
                                                static_cast<std::int64_t>(expectedObjects.size())));
    // What was written is exactly what was returned.
    EXPECT_EQ(writtenBytes(), MarshalPersistedJSON(StageManifestToJSON(*manifest)).value());
  }
}

TEST_F(StageFinalizerTest, FailureRefsCarryPathCodeAndRetryableOnlyWhenTrue) {
  // With partial results allowed and a maximum of 1, two failures of three items still give
  // partial_ready, so the refs can be checked without an error in the way.
  const om::StagePlan stagePlan = plan({SftItem::Failed, SftItem::FailedNotRetryable, SftItem::Committed});
  auto manifest = finalizer().Finalize(context_, stagePlan, true, 1, std::nullopt);
  ASSERT_TRUE(manifest) << manifest.error().Text();
  EXPECT_EQ(manifest->Status, RuntimeStatusPartialReady);
  const nlohmann::ordered_json failures = writtenManifest()["failures"];
  ASSERT_EQ(failures.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(failures[i]["workItemId"], stagePlan.WorkItems[i].WorkItemID);
    EXPECT_EQ(failures[i]["path"],
              "staging/" + std::string(kSftJob) + "/failures/" + stagePlan.WorkItems[i].WorkItemID + ".json");
  }
  EXPECT_EQ(failures[0]["code"], "source_rate_limited");
  EXPECT_EQ(failures[0]["retryable"], true);
  EXPECT_EQ(failures[1]["code"], "source_auth_failed");
  // The key must be absent, not false, as the field table leaves out an empty value.
  EXPECT_FALSE(failures[1].contains("retryable"));
  EXPECT_DOUBLE_EQ(writtenManifest()["coverage"]["failureRatio"].get<double>(), 2.0 / 3.0);
}

// The broken item comes after a run of good ones; code and retryable are those of the error it
// must cause.
struct SftStopCase {
  std::string name;
  SftItem broken;
  std::string code;
  bool retryable;
};

TEST_F(StageFinalizerTest, FirstUnusableItemStopsTheScanKeepingWhatCameBefore) {
  // The item after the broken one has a failed checkpoint but no failure
  // record: reading it would change the code, so it must not be read.
  const std::vector<SftStopCase> cases = {
      {"missing checkpoint", SftItem::NoCheckpoint, "checkpoint_unreadable", true},
      {"non-terminal checkpoint", SftItem::Running, "checkpoint_unreadable", true},
      {"object of another key", SftItem::WrongKey, "published_object_invalid", false},
      {"failure record missing", SftItem::NoFailureRecord, "failure_artifact_unreadable", true},
  };
  // A long stage has its checkpoints read side by side; later broken items
  // must not change which one stops the scan.
  for (const std::size_t before : {std::size_t{1}, std::size_t{21}}) {
    for (const SftStopCase& c : cases) {
      SCOPED_TRACE(c.name + " after " + std::to_string(before));
      std::error_code ec;
      // Item ids repeat between cases, so a checkpoint from an earlier case would be found where
      // NoCheckpoint needs none. The failures directory can stay, because none of the kinds used
      // in this test writes a record.
      fs::remove_all(root_ + "/staging/" + std::string(kSftJob) + "/checkpoints", ec);
      ASSERT_TRUE(storage_.Control.EnsureDir(root_ + "/staging/" + std::string(kSftJob) + "/checkpoints"));
      std::vector<SftItem> items(before, SftItem::Committed);
      items.push_back(c.broken);
      // With 21 good items first, the broken one is at index 21, this one at 22, twelve good ones
      // at 23 to 34, WrongKey at 35 and NoCheckpoint at 36. The later checkpoints are read too,
      // but must not be judged.
      items.push_back(SftItem::NoFailureRecord);
      if (before > 1) {
        items.insert(items.end(), 12, SftItem::Committed);
        items.push_back(SftItem::WrongKey);
        items.push_back(SftItem::NoCheckpoint);
      }
      const om::StagePlan stagePlan = plan(items);
      // The most lenient policy and a cause are passed on purpose: neither may turn a stopped scan
      // into another status or replace the error of the broken item.
      auto manifest = finalizer().Finalize(context_, stagePlan, true, 1, om::RuntimeError{"job_failed", "x", true});
      ASSERT_TRUE(manifest) << manifest.error().Text();
      EXPECT_EQ(manifest->Status, RuntimeStatusFailed);
      ASSERT_TRUE(manifest->Error);
      EXPECT_EQ(*manifest->Error, (om::RuntimeError{c.code, persistedRuntimeErrorMessage(c.code), c.retryable}));
      const auto n = static_cast<std::int64_t>(before);
      // The broken item is counted neither as succeeded nor as failed, so the two counts add up to
      // less than the plan holds.
      EXPECT_EQ(manifest->SucceededCount, n);
      EXPECT_EQ(manifest->FailedCount, 0);
      std::vector<om::PublishedObjectRef> kept;
      for (std::size_t i = 0; i < before; ++i) kept.push_back(refFor(stagePlan.WorkItems[i].LogicalKey));
      EXPECT_EQ(manifest->Objects, kept);
      // The ratio covers counted items only: 21 succeeded and 0 failed give 0, although the stage
      // failed.
      EXPECT_EQ(manifest->Coverage, (StageCoverage{n, 0, n, 0}));
      EXPECT_EQ(writtenManifest()["error"]["code"], c.code);
    }
  }
}

TEST_F(StageFinalizerTest, InputFailuresAreErrorsAndWriteNothing) {
  const om::StagePlan good = plan({SftItem::Committed});

  // Has storage but no object store, which is enough to be refused even though the plan itself is
  // good.
  auto noStore = NewStageFinalizer(storage_.Control).Finalize(context_, good, false, 0, std::nullopt);
  ASSERT_FALSE(noStore);
  EXPECT_EQ(noStore.error().Text(), "invalid download runtime plan: Finalizer backend is required");
  EXPECT_TRUE(oc::HasErrorKind(noStore.error(), ErrInvalidDownloadRuntimePlan()));

  // Only the stage id differs from the context, so a single mismatch must be enough for the input
  // check to fail.
  om::StagePlan otherJob = good;
  otherJob.StageID = "message_shard";
  auto mismatch = finalizer().Finalize(context_, otherJob, false, 0, std::nullopt);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(oc::HasErrorKind(mismatch.error(), ErrInvalidDownloadRuntimePlan()));

  // SetUp has already made the runs directory, so a missing file here means that neither call
  // wrote a manifest.
  EXPECT_FALSE(fs::exists(manifestPath()));
}

TEST_F(StageFinalizerTest, RerunReplacesTheEarlierManifest) {
  // Partial results are not allowed, so one failure among two items fails the stage and leaves a
  // manifest with both "failures" and "error".
  ASSERT_TRUE(finalizer().Finalize(context_, plan({SftItem::Committed, SftItem::Failed}), false, 0, std::nullopt));
  EXPECT_EQ(writtenManifest()["status"], "failed");
  // A retry of the failed item succeeded.
  auto manifest = finalizer().Finalize(context_, plan({SftItem::Committed, SftItem::Reused}), false, 0, std::nullopt);
  ASSERT_TRUE(manifest) << manifest.error().Text();
  const nlohmann::ordered_json doc = writtenManifest();
  EXPECT_EQ(doc["status"], "ready");
  // The second item's failure record from the first run is still on disk, but its checkpoint now
  // says succeeded, so the record is ignored. The absent keys also show that the file was replaced
  // and not merged.
  EXPECT_FALSE(doc.contains("error"));
  EXPECT_FALSE(doc.contains("failures"));
}

}  // namespace
}  // namespace sellbox::jobruntime
