// A stage job's work records: their JSON field tables, the checks applied before any record is trusted (job context,
// stage plan, work item, checkpoint, failure record, object reference), and the worker's small file operations.
// Control files are read strictly; a checkpoint is written without a directory flush, since losing one only makes
// its item run again (its object is durable before the checkpoint names it).
#include "jobruntime/work_items.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>
#include <utility>

#include "jobruntime/analysis_plan.hpp"
#include "objectstore/durable_root.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/strict_fields.hpp"
#include "objectmodel/runtime_error_fields.hpp"
#include "jobruntime/work_item_fields.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "objectstore/storage_paths.hpp"
#include "errors/try.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::objectmodel {

// Sits in the namespace of WorkItem so that argument-dependent lookup on
// std::type_identity<WorkItem> can reach it from the generic codec. The same holds for the other
// tables here.
static const auto& FieldsOf(std::type_identity<WorkItem>) {
  namespace f = jsonstrict::fields;
  using R = WorkItem;
  // This table also decides what sameWorkItemFixedContract compares, since that function works on
  // encoded text: a field of the struct left out here would be ignored by it. A blank dependency
  // is not written at all, which is the normal form for a conversation item.
  static const auto table = f::Record<R>(
      "WorkItem", f::Bytes::Frozen, f::Member("schemaVersion", &R::SchemaVersion),
      f::Member("analysisRequestId", &R::AnalysisRequestID), f::Member("downloadJobId", &R::DownloadJobID),
      f::Member("stageId", &R::StageID), f::Member("workItemId", &R::WorkItemID),
      f::Member("workItemType", &R::WorkItemType), f::Member("accountId", &R::AccountID),
      f::Member("objectType", &R::ObjectType), f::Member("logicalKey", &R::LogicalKey),
      f::Member("timeRangeStart", &R::TimeRangeStart), f::Member("timeRangeEnd", &R::TimeRangeEnd),
      f::Member("dependencyLogicalKey", &R::DependencyLogicalKey, f::Emit::OmitEmpty),
      f::Member("requestDigest", &R::RequestDigest),
      f::MemberWith<jobruntime::RecordInstantText>("createdAt", &R::CreatedAt));
  // The function-local static is built once, on first use, with thread-safe initialisation, so
  // handing out a reference is fine for concurrent encoders.
  return table;
}

static const auto& FieldsOf(std::type_identity<WorkItemRef>) {
  namespace f = jsonstrict::fields;
  using R = WorkItemRef;
  // Repeats the descriptive fields of WorkItem and adds the path of its file. A field added to
  // both records must also be copied in workItemRefFromWorkItem, or the comparison in
  // validateWorkItemForExecution will fail for items that set it.
  static const auto table = f::Record<R>(
      "WorkItemRef", f::Bytes::Frozen, f::Member("workItemId", &R::WorkItemID),
      f::Member("workItemType", &R::WorkItemType), f::Member("path", &R::Path), f::Member("accountId", &R::AccountID),
      f::Member("objectType", &R::ObjectType), f::Member("logicalKey", &R::LogicalKey),
      f::Member("timeRangeStart", &R::TimeRangeStart), f::Member("timeRangeEnd", &R::TimeRangeEnd),
      f::Member("dependencyLogicalKey", &R::DependencyLogicalKey, f::Emit::OmitEmpty));
  return table;
}

namespace {

// The plan's entries: a null entry reads as a blank ref, and anything but a
// list is named in the plan's own words.
struct WiRefList : jsonstrict::fields::ValueCodec<std::vector<WorkItemRef>> {
  // Hides just the base codec's Read; the other operations of the list codec are inherited
  // unchanged.
  template <class D>
  static jsonstrict::fields::Result<D> Read(const jsonstrict::fields::Value& v, std::string_view key,
                                            std::vector<WorkItemRef>& out) {
    // Tested before delegating so that an object, string or null in place of the list gets this
    // wording and not the generic type fault.
    if (!v.is_array()) {
      return std::unexpected(errors::New("json: cannot unmarshal workItems into a list of work item refs"));
    }
    return jsonstrict::fields::ValueCodec<std::vector<WorkItemRef>>::Read<D>(v, key, out);
  }
};

}  // namespace

static const auto& FieldsOf(std::type_identity<StagePlan>) {
  namespace f = jsonstrict::fields;
  using R = StagePlan;
  // The count is stored beside the list instead of being derived on reading, which lets
  // validateWorkerInputs detect a list that lost or gained entries. A false allowEmpty is left out
  // of the file.
  static const auto table = f::Record<R>(
      "StagePlan", f::Bytes::Frozen, f::Member("schemaVersion", &R::SchemaVersion),
      f::Member("analysisRequestId", &R::AnalysisRequestID), f::Member("downloadJobId", &R::DownloadJobID),
      f::Member("stageId", &R::StageID), f::Member("requestDigest", &R::RequestDigest),
      f::Member("status", &R::Status), f::Member("allowEmpty", &R::AllowEmpty, f::Emit::OmitEmpty),
      f::Member("workItemCount", &R::WorkItemCount), f::MemberWith<WiRefList>("workItems", &R::WorkItems),
      f::MemberWith<jobruntime::RecordInstantText>("createdAt", &R::CreatedAt));
  return table;
}

// The error by its own table (runtime_error_fields.hpp).
static const auto& FieldsOf(std::type_identity<WorkCheckpoint>) {
  namespace f = jsonstrict::fields;
  using R = WorkCheckpoint;
  // Absence carries meaning for the two object refs and the error: validateWorkCheckpointForJob
  // decides from which of them are present whether the record fits its status.
  static const auto table = f::Record<R>(
      "WorkCheckpoint", f::Bytes::Frozen, f::Member("schemaVersion", &R::SchemaVersion),
      f::Member("analysisRequestId", &R::AnalysisRequestID), f::Member("downloadJobId", &R::DownloadJobID),
      f::Member("stageId", &R::StageID), f::Member("workItemId", &R::WorkItemID), f::Member("status", &R::Status),
      f::Member("attempt", &R::Attempt), f::Member("reusedObject", &R::ReusedObject, f::Emit::OmitEmpty),
      f::Member("committedObject", &R::CommittedObject, f::Emit::OmitEmpty),
      f::Member("error", &R::Error, f::Emit::OmitEmpty),
      f::MemberWith<jobruntime::RecordInstantText>("updatedAt", &R::UpdatedAt));
  return table;
}

// The error is always written, null when there is none.
static const auto& FieldsOf(std::type_identity<WorkFailure>) {
  namespace f = jsonstrict::fields;
  using R = WorkFailure;
  // Unlike the error, the cause is dropped when empty. A null error can be represented here, but
  // validateWorkFailureForJob refuses it.
  static const auto table = f::Record<R>(
      "WorkFailure", f::Bytes::Frozen, f::Member("schemaVersion", &R::SchemaVersion),
      f::Member("analysisRequestId", &R::AnalysisRequestID), f::Member("downloadJobId", &R::DownloadJobID),
      f::Member("stageId", &R::StageID), f::Member("workItemId", &R::WorkItemID), f::Member("error", &R::Error),
      f::MemberWith<jobruntime::RecordInstantText>("createdAt", &R::CreatedAt),
      f::Member("cause", &R::Cause, f::Emit::OmitEmpty));
  return table;
}

}  // namespace sellbox::objectmodel

namespace sellbox::jobruntime {
namespace {

namespace oc = objectcontract;
namespace om = objectmodel;
namespace si = storage_internal;

// Measured in bytes, not characters, because it is compared with std::string::size().
constexpr std::size_t kWiMaxPersistedMessageBytes = 1024;

// Returns std::unexpected rather than an error, so one helper serves functions with different
// value types: it converts to a std::expected of any of them.
std::unexpected<errors::Error> wiPlan(std::string_view detail) {
  return std::unexpected(oc::WrapErrorKind(ErrInvalidDownloadRuntimePlan(), detail));
}

// Separate from wiPlan so that faults in an object reference carry their own kind. A checkpoint
// check that finds such a fault passes on its text under the plan kind.
std::unexpected<errors::Error> wiObject(std::string_view detail) {
  return std::unexpected(oc::WrapErrorKind(ErrInvalidDownloadRuntimeObject(), detail));
}

// "<kind>: <detail><second>" keeping both the kind and the second error
// reachable.
// The record of a control file read strictly; its faults worded as the
// storage words a strict read's.
template <class R>
std::expected<R, errors::Error> wiReadFile(const Storage& storage, const std::string& path) {
  // Starts out default-constructed and is filled by the callback through the reference. On failure
  // the macro returns first, so a half-filled record does not reach the caller.
  R record;
  SELLBOX_TRY(
      storage.ReadJSONDecoded(path, [&](std::string_view data) { return oc::DecodeStrictFields(data, record); }));
  return record;
}

std::expected<std::string, errors::Error> wiStagingFile(const Storage& storage, std::string_view jobID,
                                                        std::string_view dir, std::string_view workItemID) {
  // All per-item files share one scheme: for work item `x` the job's staging directory holds
  // `x.json` under the given subdirectory. The ID alone therefore links an item to its checkpoint
  // and its failure record.
  return storage.StagingFilePath(jobID, {std::string(dir), std::string(workItemID) + ".json"});
}

// True for empty text, so a caller has to check the length itself, as
// validateCanonicalPublishedObjectRef does. Upper-case digits are refused, which leaves one
// spelling per digest.
bool wiIsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// --- JSON forms -------------------------------------------------------------------

nlohmann::ordered_json WorkItemToJSON(const om::WorkItem& item) { return jsonstrict::fields::Encode(item); }

nlohmann::ordered_json WorkItemRefToJSON(const om::WorkItemRef& ref) { return jsonstrict::fields::Encode(ref); }

nlohmann::ordered_json StagePlanToJSON(const om::StagePlan& plan) { return jsonstrict::fields::Encode(plan); }

nlohmann::ordered_json PublishedObjectRefToJSON(const om::PublishedObjectRef& ref) {
  return jsonstrict::fields::Encode(ref);
}

nlohmann::ordered_json WorkCheckpointToJSON(const om::WorkCheckpoint& checkpoint) {
  return jsonstrict::fields::Encode(checkpoint);
}

nlohmann::ordered_json WorkFailureToJSON(const om::WorkFailure& failure) {
  return jsonstrict::fields::Encode(failure);
}

// Decoding is all that happens in this and the three readers below: a record that parses may still
// belong to another job. The matching validate function has to run before its content is used.
std::expected<om::WorkItem, errors::Error> readWorkItemFile(const Storage& storage, const std::string& path) {
  return wiReadFile<om::WorkItem>(storage, path);
}

std::expected<om::StagePlan, errors::Error> readStagePlanFile(const Storage& storage, const std::string& path) {
  return wiReadFile<om::StagePlan>(storage, path);
}

std::expected<om::WorkCheckpoint, errors::Error> readWorkCheckpointFile(const Storage& storage,
                                                                       const std::string& path) {
  return wiReadFile<om::WorkCheckpoint>(storage, path);
}

std::expected<om::WorkFailure, errors::Error> readWorkFailureFile(const Storage& storage, const std::string& path) {
  return wiReadFile<om::WorkFailure>(storage, path);
}

// --- derivations --------------------------------------------------------------------

om::WorkItemRef workItemRefFromWorkItem(const om::WorkItem& item) {
  om::WorkItemRef ref;
  ref.WorkItemID = item.WorkItemID;
  ref.WorkItemType = item.WorkItemType;
  // Relative to the staging directory and built from the ID just as wiStagingFile names the file.
  // Since the path is derived, a ref with a different path fails the comparison in
  // validateWorkItemForExecution.
  ref.Path = std::string(kWorkItemsDirName) + "/" + item.WorkItemID + ".json";
  ref.AccountID = item.AccountID;
  ref.ObjectType = item.ObjectType;
  ref.LogicalKey = item.LogicalKey;
  ref.TimeRangeStart = item.TimeRangeStart;
  ref.TimeRangeEnd = item.TimeRangeEnd;
  ref.DependencyLogicalKey = item.DependencyLogicalKey;
  return ref;
}

bool sameWorkItemFixedContract(const om::WorkItem& a, const om::WorkItem& b) {
  // Works on copies because the creation time has to be cleared on both sides. Two items planned
  // at different moments for the same work then compare equal, while a difference in any other
  // encoded member still counts.
  om::WorkItem left = a;
  om::WorkItem right = b;
  left.CreatedAt = {};
  right.CreatedAt = {};
  // Comparing encoded text ties equality to what would be persisted.
  return jsonstrict::Encode(WorkItemToJSON(left)) == jsonstrict::Encode(WorkItemToJSON(right));
}

// --- checks -------------------------------------------------------------------------

std::expected<void, errors::Error> validateJobContextForPlanning(std::string_view storeRoot,
                                                                const JobContext& context) {
  // The schema version is checked first, since the meaning of the remaining fields depends on it.
  if (context.SchemaVersion != kJobContextSchemaVersion) {
    return wiPlan(fmt::format("job context schemaVersion {}", QuoteText(context.SchemaVersion)));
  }
  if (!om::RuntimeInstantSet(context.CreatedAt)) return wiPlan("createdAt is required");
  // Takes the error kind as an argument, so a bad identity segment is already reported as an
  // invalid plan and needs no further wrapping.
  if (errors::Error err = JobIdentitySegmentsError(ErrInvalidDownloadRuntimePlan(), context.AnalysisRequestID,
                                                   context.DownloadJobID, context.StageID)) {
    return std::unexpected(std::move(err));
  }
  // Both roots are cleaned so that two spellings of one path can match. Trimming is applied to the
  // store's root alone; the context's value is taken as written.
  if (context.StorageRoot.empty() || si::cleanPath(context.StorageRoot) != si::cleanPath(strutil::Trim(storeRoot))) {
    return wiPlan("storage root mismatch");
  }
  // Canonical means no surrounding whitespace: `default` passes, `default ` with a trailing space
  // does not.
  if (context.PolicyProfile.empty() || strutil::Trim(context.PolicyProfile) != context.PolicyProfile) {
    return wiPlan("policyProfile is required and must be canonical");
  }
  SELLBOX_ASSIGN_OR_RETURN(CompactJSON request, compactJSONDigest(context.NormalizedRequest));
  // The stored request must already equal its compact form. For example, `{"a": 1}` is refused
  // because compacting removes the space. After this test the computed checksum is known to cover
  // exactly the stored bytes, which the digest comparison below relies on.
  if (request.Bytes != context.NormalizedRequest) return wiPlan("normalizedRequest must be compact canonical JSON");
  if (context.RequestDigest != request.Checksum) {
    // Has its own kind, so a caller can tell a changed request from a malformed context.
    return std::unexpected(oc::WrapErrorKind(
        ErrDownloadRuntimeRequestDigestMismatch(),
        fmt::format("context digest {} does not match {}", context.RequestDigest, request.Checksum)));
  }
  // The detail is left empty because the cause already says what is wrong with the mode.
  if (auto mode = ValidateRuntimeMode(context.RuntimeMode); !mode) {
    return std::unexpected(WrapKindWithCause(ErrInvalidDownloadRuntimePlan(), "", mode.error()));
  }
  return {};
}

std::expected<void, errors::Error> validateWorkerInputs(std::string_view storeRoot, const JobContext& context,
                                                       const om::StagePlan& plan) {
  // The context comes first because it is the yardstick: the plan's identity is compared with it
  // below.
  SELLBOX_TRY(validateJobContextForPlanning(storeRoot, context));
  if (plan.SchemaVersion != om::kStagePlanSchemaVersion) {
    return wiPlan(fmt::format("stage plan schemaVersion {}", QuoteText(plan.SchemaVersion)));
  }
  // The request digest is part of the identity, so a plan made for an earlier request text is
  // refused even when all three IDs match.
  if (plan.AnalysisRequestID != context.AnalysisRequestID || plan.DownloadJobID != context.DownloadJobID ||
      plan.StageID != context.StageID || plan.RequestDigest != context.RequestDigest) {
    return wiPlan("stage plan identity differs");
  }
  // Cast to the signed type of the persisted count; otherwise the comparison would mix signed and
  // unsigned, and a negative count from a file could turn into a huge one.
  const auto count = static_cast<std::int64_t>(plan.WorkItems.size());
  // With two refs, a count of 3 is refused. With none, a count of 0 passes only if allowEmpty is
  // set. The flag permits an empty plan but does not demand one, so it is harmless on a plan with
  // items.
  if (plan.Status != om::PlanStatusPlanned || plan.WorkItemCount != count || (count == 0 && !plan.AllowEmpty)) {
    return wiPlan("invalid stage plan status or work item count");
  }
  // Holds views into the refs' strings, which is valid because the plan is not modified and
  // outlives the set.
  std::set<std::string_view> seen;
  for (const om::WorkItemRef& ref : plan.WorkItems) {
    // Two refs with the same ID would share one checkpoint file and one failure file, so the
    // result of one would pass for the other's.
    if (!seen.insert(ref.WorkItemID).second) {
      return wiPlan(fmt::format("duplicate work item {}", QuoteText(ref.WorkItemID)));
    }
  }
  return {};
}

std::expected<void, errors::Error> validateWorkItemForExecution(const JobContext& context,
                                                               const om::WorkItemRef& expected,
                                                               const om::WorkItem& item) {
  if (item.SchemaVersion != om::kWorkItemSchemaVersion) {
    return wiPlan(fmt::format("work item schemaVersion {}", QuoteText(item.SchemaVersion)));
  }
  // Ties the item to this job and to this exact request. The creation time is merely required to
  // be set; its value is not compared with anything.
  if (item.AnalysisRequestID != context.AnalysisRequestID || item.DownloadJobID != context.DownloadJobID ||
      item.StageID != context.StageID || item.RequestDigest != context.RequestDigest ||
      !om::RuntimeInstantSet(item.CreatedAt)) {
    return wiPlan("work item identity differs");
  }
  // Rebuilds the ref from the item and compares it whole, so the plan entry and the item file must
  // agree on type, account, key, time range, dependency and path.
  if (workItemRefFromWorkItem(item) != expected) return wiPlan("work item ref differs from persisted work item");
  SELLBOX_ASSIGN_OR_RETURN(WorkItemCoverage coverage, workItemCoverage(item));
  const oc::LogicalKey& key = coverage.Key;
  // The ID is recomputed from the key instead of being believed. Agreement between plan and item
  // proves little if both carry the same wrong ID, so this check stands apart from the ref
  // comparison above.
  SELLBOX_ASSIGN_OR_RETURN(std::string derivedID, WorkItemID(key));
  if (derivedID != item.WorkItemID || item.AccountID != key.Scope().AccountID || item.ObjectType != key.ObjectKind()) {
    return wiPlan("WorkItem identity does not match logicalKey");
  }
  // From here on the rules depend on the object kind. Each branch returns by itself, so a kind
  // without a branch falls through to the refusal at the end.
  if (key.ObjectKind() == oc::ObjectKindMessage) {
    if (item.WorkItemType != om::WorkItemTypeMessageShard) return wiPlan("Message Object has invalid execution type");
    // The dependency is optional for a message. When present it is a full key including its kind,
    // unlike logicalKey, which leaves the kind out.
    if (!item.DependencyLogicalKey.empty()) {
      auto dependency = oc::ParseLogicalKey(item.DependencyLogicalKey);
      // For `message/qk/a1/20240501`, a dependency under `conversation/qk/a1/` fits, while one for
      // another account or domain does not. The short circuit keeps a failed parse from being
      // dereferenced.
      if (!dependency || dependency->ObjectKind() != oc::ObjectKindConversation ||
          dependency->Scope().Domain != key.Scope().Domain ||
          dependency->Scope().AccountID != key.Scope().AccountID) {
        return wiPlan("Message Object requires a same-scope Conversation dependency");
      }
    }
    return {};
  }
  if (key.ObjectKind() == oc::ObjectKindConversation) {
    // A conversation is the root of the dependency relation, so it may not name a dependency of
    // its own.
    if (item.WorkItemType != om::WorkItemTypeConversationSnapshot || !item.DependencyLogicalKey.empty()) {
      return wiPlan("Conversation Object has invalid execution type or dependency");
    }
    return {};
  }
  return wiPlan(fmt::format("unsupported object kind {}", QuoteText(key.ObjectKind())));
}

// Returns plain errors without a kind, because the checkpoint and failure checks each put their
// own prefix before the text and add the plan kind.
std::expected<void, errors::Error> validatePersistedRuntimeError(const std::optional<om::RuntimeError>& err) {
  if (!err) return std::unexpected(errors::New("runtime error is required"));
  // Has to precede the message check, which looks up the expected text by code.
  if (!isPersistedRuntimeErrorCode(err->Code)) {
    return std::unexpected(errors::New("runtime error code is not registered for persistence"));
  }
  // The message must equal the fixed text for its code, so details of a particular failure, such
  // as paths or server replies, cannot pass as a persisted message. The length test runs first and
  // spares the lookup for oversized input.
  if (err->Message.size() > kWiMaxPersistedMessageBytes || err->Message != persistedRuntimeErrorMessage(err->Code)) {
    return std::unexpected(errors::New("runtime error message must be the stable persisted message for its code"));
  }
  return {};
}

std::expected<void, errors::Error> validateWorkCheckpointForJob(std::string_view expectedWorkItemID,
                                                               const om::WorkCheckpoint& checkpoint,
                                                               const JobContext& context) {
  if (checkpoint.SchemaVersion != om::kWorkCheckpointSchemaVersion) {
    return wiPlan(fmt::format("checkpoint schemaVersion {}", QuoteText(checkpoint.SchemaVersion)));
  }
  // The work item ID comes from the caller, not from the record, so a checkpoint file copied under
  // another item's name is noticed.
  if (checkpoint.AnalysisRequestID != context.AnalysisRequestID || checkpoint.DownloadJobID != context.DownloadJobID ||
      checkpoint.StageID != context.StageID || checkpoint.WorkItemID != expectedWorkItemID) {
    return wiPlan("checkpoint identity differs");
  }
  // Attempts count from 1, so the zero of a default-constructed record is refused.
  if (checkpoint.Attempt < 1 || !om::RuntimeInstantSet(checkpoint.UpdatedAt)) {
    return wiPlan("checkpoint attempt and updatedAt are required");
  }
  if (checkpoint.Status == om::WorkItemStatusFailed) {
    // A failed item has published nothing on its own behalf; an object ref here would contradict
    // the status.
    if (checkpoint.ReusedObject || checkpoint.CommittedObject) {
      return wiPlan("failed checkpoint cannot contain an object ref");
    }
    // A missing error fails here as well, so a failed checkpoint must state its reason.
    if (auto valid = validatePersistedRuntimeError(checkpoint.Error); !valid) {
      return wiPlan("checkpoint error: " + valid.error().Text());
    }
    return {};
  }
  if (checkpoint.Status == om::WorkItemStatusSucceeded) {
    // The two has_value() results are equal when both refs are absent or both are present, and
    // either case is refused. What remains is exactly one ref, and no error beside it.
    if (checkpoint.Error || checkpoint.ReusedObject.has_value() == checkpoint.CommittedObject.has_value()) {
      return wiPlan("succeeded checkpoint requires exactly one committed or reused Object");
    }
    // Dereferencing the second choice is valid because of the check above: without a reused
    // object, the committed one must exist.
    const om::PublishedObjectRef& ref = checkpoint.ReusedObject ? *checkpoint.ReusedObject : *checkpoint.CommittedObject;
    if (auto valid = validateCanonicalPublishedObjectRef(ref); !valid) {
      return wiPlan("checkpoint object: " + valid.error().Text());
    }
    return {};
  }
  // Reached by every status other than failed and succeeded. A checkpoint records an outcome, so a
  // state of work in progress is not accepted.
  return wiPlan(fmt::format("checkpoint status {} is not terminal", QuoteText(checkpoint.Status)));
}

std::expected<void, errors::Error> validateWorkFailureForJob(const om::WorkFailure& failure,
                                                            std::string_view expectedWorkItemID,
                                                            const JobContext& context) {
  if (failure.SchemaVersion != om::kWorkFailureSchemaVersion) {
    return wiPlan(fmt::format("work failure schemaVersion {}", QuoteText(failure.SchemaVersion)));
  }
  // Same identity rule as for checkpoints: three IDs from the job and the item ID from the caller.
  if (failure.AnalysisRequestID != context.AnalysisRequestID || failure.DownloadJobID != context.DownloadJobID ||
      failure.StageID != context.StageID || failure.WorkItemID != expectedWorkItemID) {
    return wiPlan("work failure identity differs");
  }
  // The table writes an absent error as null, and such a record can be decoded, but it is refused
  // here because a failure without a reason is of no use.
  if (auto valid = validatePersistedRuntimeError(failure.Error); !valid) {
    return wiPlan("work failure error: " + valid.error().Text());
  }
  if (!om::RuntimeInstantSet(failure.CreatedAt)) return wiPlan("work failure createdAt is required");
  return {};
}

std::expected<void, errors::Error> validateCanonicalPublishedObjectRef(const om::PublishedObjectRef& ref) {
  // The ref stores kind and key apart, and they are joined for parsing: `message` and
  // `qk/a1/20240501` give `message/qk/a1/20240501`.
  auto key = oc::ParseLogicalKey(ref.ObjectType + "/" + ref.LogicalKey);
  if (!key) return wiObject("object ref logicalKey: " + key.error().Text());
  // The path is derived from the key under `objects` and compared below, so a ref cannot name one
  // object and point at the file of another.
  SELLBOX_ASSIGN_OR_RETURN(std::string path, oc::relativePath("objects", *key));
  const std::string_view checksum = ref.Checksum;
  // 71 is the 7-character prefix plus 64 hex digits. The order of the tests matters: substr throws
  // when its start lies past the end, and the size test rules that out before it runs.
  const bool canonicalChecksum =
      checksum.size() == 71 && checksum.starts_with("sha256:") && wiIsLowerHex(checksum.substr(7));
  if (ref.Path != path || !canonicalChecksum || !om::RuntimeInstantSet(ref.PublishedAt)) {
    return wiObject("object ref must bind canonical path, sha256, and publishedAt");
  }
  return {};
}

std::expected<void, errors::Error> validateCommittedObjectRef(const om::PublishedObjectRef& ref,
                                                             const om::WorkItem& item,
                                                             const oc::LogicalKey& candidateKey) {
  // Establishes first that the ref is sound in itself; the comparisons below then need to cover
  // identity alone.
  SELLBOX_TRY(validateCanonicalPublishedObjectRef(ref));
  SELLBOX_ASSIGN_OR_RETURN(std::string withoutKind, logicalKeyWithoutObjectKind(candidateKey));
  // Compares with both the work item and the candidate, since the item says what was asked for and
  // the candidate what was produced. For candidate `message/qk/a1/20240501` the ref must hold type
  // `message` and key `qk/a1/20240501`, and the item must hold the same pair.
  if (ref.ObjectType != item.ObjectType || ref.ObjectType != candidateKey.ObjectKind() ||
      ref.LogicalKey != item.LogicalKey || ref.LogicalKey != withoutKind) {
    // Passes the identity mismatch along as the cause, to set this case apart from the other
    // object faults.
    return std::unexpected(WrapKindWithCause(ErrInvalidDownloadRuntimeObject(), "committed object identity differs from WorkItem: ",
                                     ErrCommitIdentityMismatch()));
  }
  return {};
}

// --- the worker's file operations -------------------------------------------------------

std::expected<void, errors::Error> ensureWorkerDirs(const Storage& storage, std::string_view jobID) {
  SELLBOX_ASSIGN_OR_RETURN(std::string staging, storage.StagingDir(strutil::Trim(jobID)));
  // Creates the two directories the worker writes into. The work items directory is not among
  // them, as the worker just reads from it. The first failure ends the loop, which may leave one
  // directory created.
  for (std::string_view name : {kCheckpointsDirName, kFailuresDirName}) {
    const std::string dir = si::joinPaths(staging, name);
    if (auto made = storage.EnsureDir(dir); !made) {
      return std::unexpected(errors::Wrapf(fmt::format("create worker dir {}", dir), made.error()));
    }
  }
  return {};
}

std::expected<om::WorkItem, errors::Error> readWorkItem(const Storage& storage, const JobContext& context,
                                                        const om::WorkItemRef& ref) {
  // The ID comes from the plan and becomes part of a file name in the next step, so it has to be a
  // valid path segment before a path is built.
  if (errors::Error err = validatePathSegment(ref.WorkItemID)) return std::unexpected(err);
  SELLBOX_ASSIGN_OR_RETURN(std::string path,
                           wiStagingFile(storage, context.DownloadJobID, kWorkItemsDirName, ref.WorkItemID));
  auto item = readWorkItemFile(storage, path);
  if (!item) {
    // Only the cause's text: a missing file and a broken one look the same.
    return wiPlan("persisted WorkItem: " + item.error().Text());
  }
  // A file that decodes is still compared with the context and with the ref that led to it, so
  // callers get an item that matches its plan entry.
  SELLBOX_TRY(validateWorkItemForExecution(context, ref, *item));
  return item;
}

// Has three outcomes: a validated checkpoint, an empty optional when the item has none yet, and an
// error for a file that exists but cannot be used. Callers must test the outer result before the
// optional.
std::expected<std::optional<om::WorkCheckpoint>, errors::Error> readPreviousCheckpoint(const Storage& storage,
                                                                                      std::string_view workItemID,
                                                                                      const JobContext& context) {
  SELLBOX_ASSIGN_OR_RETURN(std::string path,
                           wiStagingFile(storage, context.DownloadJobID, kCheckpointsDirName, workItemID));
  auto checkpoint = readWorkCheckpointFile(storage, path);
  if (!checkpoint) {
    // Only absence counts as no checkpoint. Treating a damaged file the same way would hide the
    // damage and quietly run the item again.
    if (errors::Is(checkpoint.error(), errors::Condition::NotExist)) return std::optional<om::WorkCheckpoint>{};
    return wiPlan("persisted WorkCheckpoint: " + checkpoint.error().Text());
  }
  // A checkpoint from another job or item stops here, so it cannot make the current item look
  // finished.
  SELLBOX_TRY(validateWorkCheckpointForJob(workItemID, *checkpoint, context));
  return std::optional<om::WorkCheckpoint>{std::move(*checkpoint)};
}

// Can be repeated: after a successful call the failure record is gone, whether this call removed
// it or there was none.
std::expected<void, errors::Error> removeFailureArtifact(const Storage& storage, std::string_view jobID,
                                                         std::string_view workItemID) {
  SELLBOX_ASSIGN_OR_RETURN(std::string path, wiStagingFile(storage, jobID, kFailuresDirName, workItemID));
  if (auto removed = storage.RemoveFile(path); !removed) {
    // Asking for removal and examining the error, instead of testing for the file first, leaves no
    // gap in which another process could remove it between the two steps.
    if (errors::Is(removed.error(), errors::Condition::NotExist)) return {};
    return std::unexpected(
        errors::Wrapf(fmt::format("remove stale work failure {}", workItemID), removed.error()));
  }
  return {};
}

// The file is chosen from the checkpoint's own job and item IDs, which is where
// readPreviousCheckpoint looks for it. The content is written as given; its rules are applied when
// it is read back.
std::expected<void, errors::Error> writeCheckpoint(const Storage& storage, const om::WorkCheckpoint& checkpoint) {
  SELLBOX_ASSIGN_OR_RETURN(std::string path,
                           wiStagingFile(storage, checkpoint.DownloadJobID, kCheckpointsDirName, checkpoint.WorkItemID));
  // A checkpoint lost in a crash only makes its item run again (its object
  // is durable before the checkpoint names it); the next ordered write of
  // the stage flushes the directory for all of them at once.
  return storage.WriteJSON(path, WorkCheckpointToJSON(checkpoint), DirectorySync::Deferred);
}

}  // namespace sellbox::jobruntime
