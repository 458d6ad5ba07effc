// Pins the work record checks: the job context for planning, the plan for worker input, items against their job,
// ref and key, persisted runtime errors, checkpoints, failures and canonical object refs. The records are built in
// memory from witContext, witRef and witCheckpoint; WorkItemsFileTest runs the worker's file operations on a real
// store, where a stored record failing its check is not trusted.
#include "jobruntime/work_items.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "jobruntime/analysis_plan.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "jobruntime/test_support.hpp"
#include "objectstore/runtime_storage_test_support.hpp"

namespace sellbox::jobruntime {
namespace {

namespace fs = std::filesystem;
namespace oc = objectcontract;
namespace om = objectmodel;
using objectcontract::HasErrorKind;

// Seconds since the Unix epoch, 2024-05-01T00:00:00Z. One fixed instant goes into the records
// built here, so two records built apart compare equal and a time differs only where a test
// changes it.
const RuntimeInstant kWitT0{std::chrono::seconds(1714521600)};
// The day in this key has to agree with the default window of witItem, 2024-05-01 to 2024-05-02 at
// +08:00. Changing one without the other makes the default item fail its window check.
constexpr std::string_view kWitMsgKey = "message/qk/a1/20240501";
// Same scope as the message key, so it can serve as that message's dependency. The last day in the
// key is included: a window for it ends at 2024-05-01T00:00:00+08:00, midnight after 30 April.
constexpr std::string_view kWitConvKey = "conversation/qk/a1/20240424_20240430";
// Tests compare whole error texts, prefix included, so a change of wording in the checks shows up
// here as a failure.
const std::string kWitInvPlan = "invalid download runtime plan: ";
const std::string kWitInvObject = "invalid download runtime object: ";

// Aborts on a key that does not parse, because ADD_FAILURE only records the failure and would let
// the helper go on to dereference an empty result.
oc::LogicalKey witKey(std::string_view text) {
  auto key = oc::ParseLogicalKey(text);
  if (!key) {
    ADD_FAILURE() << key.error().Text();
    std::abort();
  }
  return *key;
}

// The root can be replaced so that the file tests can tie the job to their temporary directory.
// The request text is already compact and keeps the trailing zero of 2.50; the digest cases
// recompute the checksum over exactly these bytes.
JobContext witContext(const std::string& root = "/srv/store") {
  return jobtest::RunnableJob("req1", "message_shard", R"({"a":[1,2.50]})", root, kWitT0);
}

// Ids, type and scope are derived from the key and the job, so the default item passes every
// check. The window is passed apart from the key, which lets a test build an item whose window
// contradicts its key.
om::WorkItem witItem(std::string_view keyText = kWitMsgKey, std::string start = "2024-05-01T00:00:00+08:00",
                     std::string end = "2024-05-02T00:00:00+08:00") {
  const oc::LogicalKey key = witKey(keyText);
  const JobContext context = witContext();
  om::WorkItem item;
  item.SchemaVersion = std::string(om::kWorkItemSchemaVersion);
  item.AnalysisRequestID = context.AnalysisRequestID;
  item.DownloadJobID = context.DownloadJobID;
  item.StageID = context.StageID;
  item.WorkItemID = WorkItemID(key).value();
  // The type follows the kind in the key: a message key gives a message shard, and any other kind
  // falls to the conversation snapshot.
  item.WorkItemType = key.ObjectKind() == oc::ObjectKindMessage ? std::string(om::WorkItemTypeMessageShard)
                                                                : std::string(om::WorkItemTypeConversationSnapshot);
  item.AccountID = key.Scope().AccountID;
  item.ObjectType = key.ObjectKind();
  // The item keeps the kind in ObjectType and the key without it, so both fields are needed to
  // rebuild the full key. DependencyLogicalKey, in contrast, is written with its kind.
  item.LogicalKey = logicalKeyWithoutObjectKind(key).value();
  item.TimeRangeStart = std::move(start);
  item.TimeRangeEnd = std::move(end);
  item.RequestDigest = context.RequestDigest;
  item.CreatedAt = kWitT0;
  return item;
}

// Kind, key and path come from one parsed key and therefore agree. The checksum has the right
// form, 64 lowercase hex digits, but belongs to no stored content, so the ref suits only checks
// that do not open the object.
om::PublishedObjectRef witRef(std::string_view keyText = kWitMsgKey) {
  const oc::LogicalKey key = witKey(keyText);
  return om::PublishedObjectRef{key.ObjectKind(), logicalKeyWithoutObjectKind(key).value(),
                                oc::ObjectRelativePath(key).value(), "sha256:" + std::string(64, 'a'), kWitT0};
}

// A succeeded first attempt with a committed object and no reused one, which is the smallest
// record that passes. Cases start from it and break one rule at a time.
om::WorkCheckpoint witCheckpoint() {
  const om::WorkItem item = witItem();
  om::WorkCheckpoint checkpoint;
  checkpoint.SchemaVersion = std::string(om::kWorkCheckpointSchemaVersion);
  checkpoint.AnalysisRequestID = item.AnalysisRequestID;
  checkpoint.DownloadJobID = item.DownloadJobID;
  checkpoint.StageID = item.StageID;
  checkpoint.WorkItemID = item.WorkItemID;
  checkpoint.Status = std::string(om::WorkItemStatusSucceeded);
  checkpoint.Attempt = 1;
  checkpoint.CommittedObject = witRef();
  checkpoint.UpdatedAt = kWitT0;
  return checkpoint;
}

// Code and message have to be the registered pair, as PersistedRuntimeErrors shows. The retryable
// flag is free and may take either value.
const om::RuntimeError kWitJobFailed{"job_failed", "job failed", true};

// Success becomes an empty string, so one table can hold passing and failing cases, with "" for a
// pass. An error whose own text was empty would look like a pass here.
template <class T>
std::string witErrText(const std::expected<T, errors::Error>& result) {
  return result ? std::string() : result.error().Text();
}

// The two roots are not treated alike. The store root argument may carry outer whitespace and a
// trailing slash, while the root in the context may carry the slash but is refused with a leading
// space, as the "padded root" case shows.
TEST(WorkItemsContextTest, PlanningChecksTheJobContext) {
  EXPECT_TRUE(validateJobContextForPlanning("/srv/store", witContext()).has_value());
  EXPECT_TRUE(validateJobContextForPlanning(" /srv/store/ \n", witContext()).has_value());
  EXPECT_TRUE(validateJobContextForPlanning("/srv/store", witContext("/srv/store/")).has_value());

  struct Case {
    const char* name;
    std::function<void(JobContext&)> mutate;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"schema", [](JobContext& c) { c.SchemaVersion = "x"; }, kWitInvPlan + "job context schemaVersion \"x\""},
      {"createdAt", [](JobContext& c) { c.CreatedAt = {}; }, kWitInvPlan + "createdAt is required"},
      {"root", [](JobContext& c) { c.StorageRoot = "/srv/store2"; }, kWitInvPlan + "storage root mismatch"},
      {"padded root", [](JobContext& c) { c.StorageRoot = " /srv/store"; }, kWitInvPlan + "storage root mismatch"},
      {"empty root", [](JobContext& c) { c.StorageRoot = ""; }, kWitInvPlan + "storage root mismatch"},
      {"profile", [](JobContext& c) { c.PolicyProfile = " default"; },
       kWitInvPlan + "policyProfile is required and must be canonical"},
      {"spaced request",
       [](JobContext& c) {
         // The digest is set to that of the compact text, so the case shows that spacing alone is
         // refused, and that the refusal names the form of the request rather than a digest
         // mismatch.
         c.NormalizedRequest = R"({"a": [1, 2.50]})";
         c.RequestDigest = ChecksumBytes(R"({"a":[1,2.50]})");
       },
       kWitInvPlan + "normalizedRequest must be compact canonical JSON"},
      {"digest", [](JobContext& c) { c.RequestDigest = "sha256:00"; },
       "download runtime request digest mismatch: context digest sha256:00 does not match " +
           ChecksumBytes(R"({"a":[1,2.50]})")},
      {"mode", [](JobContext& c) { c.RuntimeMode = "legacy"; }, kWitInvPlan + "invalid runtime mode \"legacy\""},
  };
  for (const Case& c : cases) {
    // A fresh context for each case keeps one mutation from leaking into the next.
    JobContext context = witContext();
    c.mutate(context);
    EXPECT_EQ(witErrText(validateJobContextForPlanning("/srv/store", context)), c.message) << c.name;
  }
  JobContext badID = witContext();
  // The text after "stageId: " comes from the id check itself, so only the prefix is compared and
  // the wording of that check stays free to change.
  badID.StageID = "../x";
  auto bad = validateJobContextForPlanning("/srv/store", badID);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(HasErrorKind(bad.error(), ErrInvalidDownloadRuntimePlan()));
  EXPECT_TRUE(bad.error().Text().starts_with(kWitInvPlan + "stageId: ")) << bad.error().Text();
  JobContext digest = witContext();
  // A digest mismatch has an error kind of its own, so callers can tell it from a malformed plan
  // without reading the text.
  digest.RequestDigest = "sha256:00";
  EXPECT_TRUE(HasErrorKind(validateJobContextForPlanning("/srv/store", digest).error(),
                           ErrDownloadRuntimeRequestDigestMismatch()));
  JobContext blank = witContext();
  // An empty request is reported with the workflow spec kind, unlike the spaced request above,
  // which is an ordinary plan error.
  blank.NormalizedRequest = "";
  EXPECT_TRUE(HasErrorKind(validateJobContextForPlanning("/srv/store", blank).error(), ErrInvalidDownloadWorkflowSpec()));
}

// The plan is filled by hand from the context, since its identity fields must equal those of the
// job. Worker::Run makes this same check before it reads any item.
TEST(WorkItemsContextTest, WorkerInputsCheckThePlan) {
  const JobContext context = witContext();
  om::StagePlan plan;
  plan.SchemaVersion = std::string(om::kStagePlanSchemaVersion);
  plan.AnalysisRequestID = context.AnalysisRequestID;
  plan.DownloadJobID = context.DownloadJobID;
  plan.StageID = context.StageID;
  plan.RequestDigest = context.RequestDigest;
  plan.Status = std::string(om::PlanStatusPlanned);
  plan.WorkItems = {workItemRefFromWorkItem(witItem())};
  plan.WorkItemCount = 1;
  plan.CreatedAt = kWitT0;
  EXPECT_TRUE(validateWorkerInputs("/srv/store", context, plan).has_value());

  // One message covers a wrong status, a count that differs from the list, and an empty plan that
  // was not allowed, so a test on the text cannot tell these three apart.
  const std::string countMessage = kWitInvPlan + "invalid stage plan status or work item count";
  struct Case {
    const char* name;
    std::function<void(om::StagePlan&)> mutate;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"schema", [](om::StagePlan& p) { p.SchemaVersion = "v0"; }, kWitInvPlan + "stage plan schemaVersion \"v0\""},
      {"identity", [](om::StagePlan& p) { p.RequestDigest = "sha256:1"; }, kWitInvPlan + "stage plan identity differs"},
      {"status", [](om::StagePlan& p) { p.Status = "sealed"; }, countMessage},
      {"count off", [](om::StagePlan& p) { p.WorkItemCount = 2; }, countMessage},
      {"empty", [](om::StagePlan& p) { p.WorkItems.clear(); p.WorkItemCount = 0; }, countMessage},
      {"empty allowed", [](om::StagePlan& p) { p.WorkItems.clear(); p.WorkItemCount = 0; p.AllowEmpty = true; }, ""},
      {"duplicate",
       [](om::StagePlan& p) {
         p.WorkItems.push_back(p.WorkItems.front());
         // The count is raised together with the list. Left at 1 it would trip the count check,
         // and the duplicate check would not be what the case tests.
         p.WorkItemCount = 2;
       },
       kWitInvPlan + "duplicate work item \"" + witItem().WorkItemID + "\""},
  };
  for (const Case& c : cases) {
    om::StagePlan changed = plan;
    c.mutate(changed);
    EXPECT_EQ(witErrText(validateWorkerInputs("/srv/store", context, changed)), c.message) << c.name;
  }
  // The storage root is checked on this path too, so a worker opened on another store refuses the
  // plan even though job and plan agree with each other.
  EXPECT_EQ(witErrText(validateWorkerInputs("/srv/other", context, plan)), kWitInvPlan + "storage root mismatch");
}

// The item is compared with the job, with its ref in the plan and with its own key. The cases also
// fix the dependency rule: a message may name a conversation of its own scope or none, and a
// conversation may name none.
TEST(WorkItemsExecutionTest, ItemsAreCheckedAgainstJobRefAndKey) {
  const JobContext context = witContext();
  // Two of the lambdas below capture this string by reference, so it has to outlive the table and
  // the loop that runs it.
  const std::string conv(kWitConvKey);
  const om::WorkItem message = witItem();
  // The start lies inside the first day of the key, at 09:30, and still passes. For a conversation
  // the window need not begin at midnight, while its end here is exactly the midnight after the
  // last day.
  const om::WorkItem conversation = witItem(kWitConvKey, "2024-04-24T09:30:00+08:00", "2024-05-01T00:00:00+08:00");
  struct Case {
    const char* name;
    // Held by value, so each case owns its starting item and can choose a message, a conversation
    // or one with a wrong window.
    om::WorkItem base;
    std::function<void(om::WorkItem&)> mutate;
    std::string message;  // "" passes
  };
  const std::vector<Case> cases = {
      {"message without dependency", message, [](om::WorkItem&) {}, ""},
      {"message with own-scope conversation", message, [&](om::WorkItem& i) { i.DependencyLogicalKey = conv; }, ""},
      {"conversation", conversation, [](om::WorkItem&) {}, ""},
      {"schema", message, [](om::WorkItem& i) { i.SchemaVersion = "download_work_item_v1"; },
       kWitInvPlan + "work item schemaVersion \"download_work_item_v1\""},
      {"zero createdAt", message, [](om::WorkItem& i) { i.CreatedAt = {}; }, kWitInvPlan + "work item identity differs"},
      {"other digest", message, [](om::WorkItem& i) { i.RequestDigest = "sha256:1"; },
       kWitInvPlan + "work item identity differs"},
      {"window an hour off", witItem(kWitMsgKey, "2024-05-01T00:00:00+08:00", "2024-05-02T01:00:00+08:00"),
       [](om::WorkItem&) {}, kWitInvPlan + "work item window does not match logicalKey"},
      {"forged id", message, [](om::WorkItem& i) { i.WorkItemID = "object__" + std::string(64, '0'); },
       kWitInvPlan + "WorkItem identity does not match logicalKey"},
      {"message as snapshot", message,
       [](om::WorkItem& i) { i.WorkItemType = std::string(om::WorkItemTypeConversationSnapshot); },
       kWitInvPlan + "Message Object has invalid execution type"},
      {"dependency of another account", message,
       [](om::WorkItem& i) { i.DependencyLogicalKey = "conversation/qk/a2/20240424_20240430"; },
       kWitInvPlan + "Message Object requires a same-scope Conversation dependency"},
      {"dependency is a message", message, [](om::WorkItem& i) { i.DependencyLogicalKey = "message/qk/a1/20240430"; },
       kWitInvPlan + "Message Object requires a same-scope Conversation dependency"},
      {"dependency not a key", message, [](om::WorkItem& i) { i.DependencyLogicalKey = "conversation/qk"; },
       kWitInvPlan + "Message Object requires a same-scope Conversation dependency"},
      {"conversation with dependency", conversation, [&](om::WorkItem& i) { i.DependencyLogicalKey = conv; },
       kWitInvPlan + "Conversation Object has invalid execution type or dependency"},
  };
  for (const Case& c : cases) {
    om::WorkItem item = c.base;
    c.mutate(item);
    // The ref is built from the item after the mutation, so the two agree and the refusal comes
    // from the rule under test rather than from a ref mismatch.
    EXPECT_EQ(witErrText(validateWorkItemForExecution(context, workItemRefFromWorkItem(item), item)), c.message)
        << c.name;
  }
  const om::WorkItem item = witItem();
  om::WorkItemRef ref = workItemRefFromWorkItem(item);
  // The path is relative to the job's staging directory; the file tests join it to that directory
  // to place the item where readWorkItem looks.
  EXPECT_EQ(ref.Path, "work_items/" + item.WorkItemID + ".json");
  // Same wall clock text but another offset: midnight UTC is eight hours later than midnight at
  // +08:00. The ref no longer equals the item, although the item itself is still valid.
  ref.TimeRangeEnd = "2024-05-02T00:00:00Z";
  EXPECT_EQ(witErrText(validateWorkItemForExecution(context, ref, item)),
            kWitInvPlan + "work item ref differs from persisted work item");
}

TEST(WorkItemsExecutionTest, FixedContractIgnoresOnlyCreatedAt) {
  om::WorkItem a = witItem();
  om::WorkItem b = a;
  // Creation time is left out of the comparison, so planning the same work three hours later still
  // counts as the same item. The times stay different below, which leaves the dependency as the
  // sole cause of the false result.
  b.CreatedAt = kWitT0 + std::chrono::hours(3);
  EXPECT_TRUE(sameWorkItemFixedContract(a, b));
  b.DependencyLogicalKey = std::string(kWitConvKey);
  EXPECT_FALSE(sameWorkItemFixedContract(a, b));
}

// The stored message must equal the registered text byte for byte, which keeps free text, such as
// the detail after the colon in the last case, out of persisted records. Code and message are
// compared as they stand: neither outer space nor a change of case is forgiven.
TEST(WorkItemsRecordTest, PersistedRuntimeErrors) {
  const std::string required = "runtime error is required";
  const std::string code = "runtime error code is not registered for persistence";
  const std::string message = "runtime error message must be the stable persisted message for its code";
  // The code is checked before the message: "nope" has no registered message either, yet the error
  // it yields is the one about the code.
  const std::vector<std::pair<std::optional<om::RuntimeError>, std::string>> cases = {
      {kWitJobFailed, ""},
      {om::RuntimeError{"job_failed", "job failed", false}, ""},
      {std::nullopt, required},
      {om::RuntimeError{" job_failed", "job failed", true}, code},
      {om::RuntimeError{"nope", "nope", true}, code},
      {om::RuntimeError{"job_failed", "Job failed", true}, message},
      {om::RuntimeError{"job_failed", "job failed: secret", true}, message},
  };
  for (const auto& [err, want] : cases) {
    // A missing error has no code to print, so the label falls back to "none".
    EXPECT_EQ(witErrText(validatePersistedRuntimeError(err)), want) << (err ? err->Code + "/" + err->Message : "none");
  }
}

// A succeeded checkpoint has exactly one object ref and no error; a failed one has an error and no
// ref. No other status is accepted, because a checkpoint records only a finished attempt.
TEST(WorkItemsRecordTest, CheckpointsAndFailures) {
  const JobContext context = witContext();
  const std::string id = witItem().WorkItemID;
  // Shared by three cases: both refs, no ref, and a ref together with an error.
  const std::string exactlyOne = kWitInvPlan + "succeeded checkpoint requires exactly one committed or reused Object";
  struct Case {
    const char* name;
    std::function<void(om::WorkCheckpoint&)> mutate;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"committed", [](om::WorkCheckpoint&) {}, ""},
      {"reused",
       [](om::WorkCheckpoint& c) {
         // The copy must come first; resetting the committed ref before it would leave both refs
         // empty and turn this into the "no ref" case.
         c.ReusedObject = c.CommittedObject;
         c.CommittedObject.reset();
       },
       ""},
      {"failed",
       [](om::WorkCheckpoint& c) {
         // A failed checkpoint differs from the succeeded base in three ways at once: the status,
         // the removed ref and the added error. The two later "failed" cases each leave out one of
         // these steps.
         c.Status = "failed";
         c.CommittedObject.reset();
         c.Error = kWitJobFailed;
         c.Attempt = 3;
       },
       ""},
      {"schema", [](om::WorkCheckpoint& c) { c.SchemaVersion = "v"; }, kWitInvPlan + "checkpoint schemaVersion \"v\""},
      {"other item", [](om::WorkCheckpoint& c) { c.WorkItemID = "object__x"; },
       kWitInvPlan + "checkpoint identity differs"},
      {"attempt 0", [](om::WorkCheckpoint& c) { c.Attempt = 0; },
       kWitInvPlan + "checkpoint attempt and updatedAt are required"},
      {"no updatedAt", [](om::WorkCheckpoint& c) { c.UpdatedAt = {}; },
       kWitInvPlan + "checkpoint attempt and updatedAt are required"},
      {"both refs", [](om::WorkCheckpoint& c) { c.ReusedObject = c.CommittedObject; }, exactlyOne},
      {"no ref", [](om::WorkCheckpoint& c) { c.CommittedObject.reset(); }, exactlyOne},
      {"succeeded with error", [](om::WorkCheckpoint& c) { c.Error = kWitJobFailed; }, exactlyOne},
      {"bad ref", [](om::WorkCheckpoint& c) { c.CommittedObject->Checksum = "sha256:00"; },
       kWitInvPlan + "checkpoint object: " + kWitInvObject + "object ref must bind canonical path, sha256, and publishedAt"},
      {"failed with ref",
       [](om::WorkCheckpoint& c) {
         // The committed ref of the base record is left in place on purpose, and the error is set
         // so that the ref is the only thing wrong.
         c.Status = "failed";
         c.Error = kWitJobFailed;
       },
       kWitInvPlan + "failed checkpoint cannot contain an object ref"},
      {"failed without error",
       [](om::WorkCheckpoint& c) {
         c.Status = "failed";
         c.CommittedObject.reset();
       },
       kWitInvPlan + "checkpoint error: runtime error is required"},
      {"running", [](om::WorkCheckpoint& c) { c.Status = "running"; },
       kWitInvPlan + "checkpoint status \"running\" is not terminal"},
  };
  for (const Case& c : cases) {
    // The base is rebuilt for each case because the mutations reset optionals that a later case
    // may dereference.
    om::WorkCheckpoint checkpoint = witCheckpoint();
    c.mutate(checkpoint);
    EXPECT_EQ(witErrText(validateWorkCheckpointForJob(id, checkpoint, context)), c.message) << c.name;
  }

  // Filled by position, so the order of the fields in WorkFailure matters here. The literal ids
  // must equal those witContext gives for request req1 and stage message_shard; the last, empty
  // member is the optional cause text.
  om::WorkFailure failure{std::string(om::kWorkFailureSchemaVersion), "req1", "req1__message_shard", "message_shard",
                          id, kWitJobFailed, kWitT0, {}};
  EXPECT_TRUE(validateWorkFailureForJob(failure, id, context).has_value());
  // The record is unchanged and only the expected id differs, which is the situation of a failure
  // file stored under another item's name.
  EXPECT_EQ(witErrText(validateWorkFailureForJob(failure, "object__other", context)),
            kWitInvPlan + "work failure identity differs");
  om::WorkFailure noError = failure;
  noError.Error.reset();
  EXPECT_EQ(witErrText(validateWorkFailureForJob(noError, id, context)),
            kWitInvPlan + "work failure error: runtime error is required");
  om::WorkFailure noTime = failure;
  noTime.CreatedAt = {};
  EXPECT_EQ(witErrText(validateWorkFailureForJob(noTime, id, context)),
            kWitInvPlan + "work failure createdAt is required");
}

TEST(WorkItemsRecordTest, ObjectRefsBindCanonicalPathChecksumAndTime) {
  // One text answers for a wrong checksum, a wrong path and a missing time, so the case name in
  // the output is what tells which rule broke.
  const std::string bind = kWitInvObject + "object ref must bind canonical path, sha256, and publishedAt";
  struct Case {
    const char* name;
    std::function<void(om::PublishedObjectRef&)> mutate;
    std::string message;
  };
  // The checksum must be exactly 64 lowercase hex digits, which is why 63, 70 and upper case all
  // fail. The path must equal the one derived from the key, with forward slashes, so 20240502
  // fails against a key for 20240501.
  const std::vector<Case> cases = {
      {"canonical", [](om::PublishedObjectRef&) {}, ""},
      {"upper hex", [](om::PublishedObjectRef& r) { r.Checksum = "sha256:" + std::string(64, 'A'); }, bind},
      {"70 digits", [](om::PublishedObjectRef& r) { r.Checksum = "sha256:" + std::string(70, 'a'); }, bind},
      {"63 digits", [](om::PublishedObjectRef& r) { r.Checksum = "sha256:" + std::string(63, 'a'); }, bind},
      {"backslashes", [](om::PublishedObjectRef& r) { r.Path = "objects\\message\\qk\\a1\\20240501.json"; }, bind},
      {"other path", [](om::PublishedObjectRef& r) { r.Path = "objects/message/qk/a1/20240502.json"; }, bind},
      {"no time", [](om::PublishedObjectRef& r) { r.PublishedAt = {}; }, bind},
  };
  for (const Case& c : cases) {
    om::PublishedObjectRef ref = witRef();
    c.mutate(ref);
    EXPECT_EQ(witErrText(validateCanonicalPublishedObjectRef(ref)), c.message) << c.name;
  }
  om::PublishedObjectRef badKey = witRef();
  // Path and checksum are still those of a good ref. The key is parsed before anything can be
  // compared with it, so the error names the key instead of the shared binding message.
  badKey.LogicalKey = "qk/a1";
  auto bad = validateCanonicalPublishedObjectRef(badKey);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with(kWitInvObject + "object ref logicalKey: ")) << bad.error().Text();
}

// The item, the committed ref and the candidate's key must all name one object. Recording a ref to
// some other object would mark the item done with the wrong content.
TEST(WorkItemsRecordTest, CommittedRefMustNameTheItemsObject) {
  const om::WorkItem item = witItem();
  EXPECT_TRUE(validateCommittedObjectRef(witRef(), item, witKey(kWitMsgKey)).has_value());
  // Ref and key agree with each other in both cases and differ from the item, once by day and once
  // by account, so agreement between those two alone is not enough.
  for (std::string_view other : {"message/qk/a1/20240502", "message/qk/a2/20240501"}) {
    auto refOther = validateCommittedObjectRef(witRef(other), item, witKey(other));
    ASSERT_FALSE(refOther.has_value()) << other;
    EXPECT_TRUE(HasErrorKind(refOther.error(), ErrInvalidDownloadRuntimeObject()));
    // The error answers to two kinds: the broader one for a bad object and the narrower one for a
    // mismatch, so a caller may test for either.
    EXPECT_TRUE(HasErrorKind(refOther.error(), ErrCommitIdentityMismatch()));
    EXPECT_EQ(refOther.error().Text(), kWitInvObject + "committed object identity differs from WorkItem: commit identity mismatch");
  }
  // The reverse case: the ref fits the item, but the key of the candidate is for the next day.
  auto candidateOther = validateCommittedObjectRef(witRef(), item, witKey("message/qk/a1/20240502"));
  ASSERT_FALSE(candidateOther.has_value());
  EXPECT_TRUE(HasErrorKind(candidateOther.error(), ErrCommitIdentityMismatch()));
}

// --- the worker's file operations on a real store ---

class WorkItemsFileTest : public ::testing::Test {
  // Declared before root_ and storage_, which are initialised from it. Members are set up in
  // declaration order and destroyed in reverse, so the temporary store also outlives the reference
  // to it.
  storage_testing::TempRuntimeStorage store_{"sellbox-workitems"};

 protected:
  void SetUp() override {
    // The job must carry the root of the temporary store, because the root is part of what the
    // worker input check compares.
    context_ = witContext(root_);
    item_ = witItem();
  }
  void TearDown() override {
    // Closed explicitly so that an error on closing fails the test, before the member that owns
    // the store is destroyed.
    EXPECT_TRUE(storage_.Close().has_value());
  }
  [[nodiscard]] std::string staging(std::string_view rel) const {
    // The directory is the job id that witContext yields for req1 and message_shard. Spelling it
    // out pins the layout on disk instead of asking the code under test for it.
    return root_ + "/staging/req1__message_shard/" + std::string(rel);
  }

  const std::string root_ = store_.root();
  const RuntimeStorage& storage_ = store_.storage();
  JobContext context_;
  om::WorkItem item_;
};

TEST_F(WorkItemsFileTest, CheckpointsRoundTripAndMissingMeansNone) {
  const Storage& control = storage_.Control;
  // Nothing has been written and the job's directories are not made yet. That is a success with an
  // empty optional, which the worker reads as a first attempt.
  auto none = readPreviousCheckpoint(control, item_.WorkItemID, context_);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  // The padded id must lead to the same directories as the trimmed one; the two checks below look
  // under the unpadded name.
  ASSERT_TRUE(ensureWorkerDirs(control, " req1__message_shard ").has_value());
  EXPECT_TRUE(fs::is_directory(staging("checkpoints")));
  EXPECT_TRUE(fs::is_directory(staging("failures")));

  om::WorkCheckpoint checkpoint = witCheckpoint();
  // 1500 ns is not a whole number of microseconds, so the comparison after reading fails if the
  // stored time loses its nanoseconds.
  checkpoint.UpdatedAt = kWitT0 + std::chrono::nanoseconds(1500);
  ASSERT_TRUE(writeCheckpoint(control, checkpoint).has_value());
  auto read = readPreviousCheckpoint(control, item_.WorkItemID, context_);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, checkpoint);

  // The same item is written again with another outcome. The checkpoint file is named by item id,
  // so the second write replaces the first and a reader sees only the latest attempt.
  checkpoint.Attempt = 2;
  checkpoint.Status = "failed";
  checkpoint.CommittedObject.reset();
  checkpoint.Error = kWitJobFailed;
  ASSERT_TRUE(writeCheckpoint(control, checkpoint).has_value());
  EXPECT_EQ(**readPreviousCheckpoint(control, item_.WorkItemID, context_), checkpoint);

  // A stored checkpoint that fails its check is not trusted.
  checkpoint.Error = om::RuntimeError{"job_failed", "Job failed", true};
  // Writing succeeds although the message has the wrong case: the check takes place on reading, so
  // code that writes checkpoints has to supply a valid error itself.
  ASSERT_TRUE(writeCheckpoint(control, checkpoint).has_value());
  EXPECT_EQ(witErrText(readPreviousCheckpoint(control, item_.WorkItemID, context_)),
            kWitInvPlan + "checkpoint error: runtime error message must be the stable persisted message for its code");

  // Unknown members are refused.
  auto doc = WorkCheckpointToJSON(witCheckpoint());
  // The extra member is added to the JSON document directly, since writeCheckpoint takes the typed
  // record and could not produce it.
  doc["extra"] = 1;
  ASSERT_TRUE(control.WriteJSON(staging("checkpoints/" + item_.WorkItemID + ".json"), doc).has_value());
  auto strict = readPreviousCheckpoint(control, item_.WorkItemID, context_);
  ASSERT_FALSE(strict.has_value());
  EXPECT_TRUE(strict.error().Text().starts_with(kWitInvPlan + "persisted WorkCheckpoint: ")) << strict.error().Text();
}

TEST_F(WorkItemsFileTest, WorkItemsAreReadStrictlyAndChecked) {
  const Storage& control = storage_.Control;
  const om::WorkItemRef ref = workItemRefFromWorkItem(item_);
  // A missing item file is an error, unlike a missing checkpoint, because the plan has promised
  // the item.
  auto missing = readWorkItem(control, context_, ref);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(HasErrorKind(missing.error(), ErrInvalidDownloadRuntimePlan()));
  EXPECT_TRUE(missing.error().Text().starts_with(kWitInvPlan + "persisted WorkItem: ")) << missing.error().Text();
  // The condition "does not exist" is hidden by the wrapping, so a caller that tolerates absent
  // files cannot take a broken plan for a harmless gap.
  EXPECT_FALSE(errors::Is(missing.error(), errors::Condition::NotExist));

  ASSERT_TRUE(control.WriteJSON(staging(ref.Path), WorkItemToJSON(item_)).has_value());
  auto read = readWorkItem(control, context_, ref);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, item_);

  // The file is still found, as path and id are unchanged; only the comparison between ref and
  // stored item can refuse it.
  om::WorkItemRef otherRef = ref;
  otherRef.AccountID = "a2";
  EXPECT_EQ(witErrText(readWorkItem(control, context_, otherRef)),
            kWitInvPlan + "work item ref differs from persisted work item");
  om::WorkItemRef unsafe = ref;
  // An id that would climb out of the directory is refused with an error that lacks the plan kind,
  // which tells this refusal from the one for an unreadable or missing record.
  unsafe.WorkItemID = "../x";
  auto refused = readWorkItem(control, context_, unsafe);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(HasErrorKind(refused.error(), ErrInvalidDownloadRuntimePlan()));
}

TEST_F(WorkItemsFileTest, FailureArtifactsAreRemovedIdempotently) {
  const Storage& control = storage_.Control;
  ASSERT_TRUE(ensureWorkerDirs(control, "req1__message_shard").has_value());
  // The directory exists but holds no file for this item. Removing nothing must succeed, because
  // the worker removes the artifact after each success, whether or not an earlier attempt failed.
  EXPECT_TRUE(removeFailureArtifact(control, "req1__message_shard", item_.WorkItemID).has_value());
  const om::WorkFailure failure{std::string(om::kWorkFailureSchemaVersion), "req1", "req1__message_shard",
                                "message_shard", item_.WorkItemID, kWitJobFailed, kWitT0, {}};
  const std::string path = staging("failures/" + item_.WorkItemID + ".json");
  ASSERT_TRUE(control.WriteJSON(path, WorkFailureToJSON(failure)).has_value());
  // Read back first, so the later check that the file is gone cannot pass merely because it was
  // not written properly.
  auto back = readWorkFailureFile(control, path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, failure);
  EXPECT_TRUE(removeFailureArtifact(control, "req1__message_shard", item_.WorkItemID).has_value());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(WorkItemsFileTest, StagePlanRoundTrips) {
  om::StagePlan plan;
  plan.SchemaVersion = std::string(om::kStagePlanSchemaVersion);
  plan.AnalysisRequestID = "req1";
  plan.DownloadJobID = "req1__message_shard";
  plan.StageID = "message_shard";
  plan.RequestDigest = context_.RequestDigest;
  plan.Status = "planned";
  // The planned item carries a dependency, so an item with one goes through the round trip, and
  // the plan read back must still pass the input check.
  om::WorkItem dependent = item_;
  dependent.DependencyLogicalKey = std::string(kWitConvKey);
  plan.WorkItems = {workItemRefFromWorkItem(dependent)};
  plan.WorkItemCount = 1;
  plan.CreatedAt = kWitT0;
  const std::string path = staging("plan/stage_plan.json");
  ASSERT_TRUE(storage_.Control.WriteJSON(path, StagePlanToJSON(plan)).has_value());
  auto back = readStagePlanFile(storage_.Control, path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, plan);
  EXPECT_TRUE(validateWorkerInputs(root_, context_, *back).has_value());

  plan.WorkItems.clear();
  plan.WorkItemCount = 0;
  // Without this flag surviving the round trip, the stored plan would be refused by the input
  // check, since an empty list is accepted only when allowed.
  plan.AllowEmpty = true;
  ASSERT_TRUE(storage_.Control.WriteJSON(path, StagePlanToJSON(plan)).has_value());
  auto empty = readStagePlanFile(storage_.Control, path);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, plan);
}

}  // namespace
}  // namespace sellbox::jobruntime
