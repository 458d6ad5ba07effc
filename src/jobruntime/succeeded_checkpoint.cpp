/*
 * Records that an item of a sealed plan has succeeded, as a small JSON document holding the plan's
 * checksum. Binding first compares the caller's plan with the stored one, then keeps the stored
 * checksum and keys in a state that commits and reads share. Both operations check the key against
 * that state before they derive a path from the request ID and key. Commits go through a read,
 * compare or write step under a lock, while reads only decode and compare the checksum. Encoding
 * and decoding share one validation, and stored bytes must also re-encode to themselves.
 */
#include "jobruntime/succeeded_checkpoint.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "objectstore/durable_root.hpp"
#include "objectstore/durable_store.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/strict_fields.hpp"
#include "errors/try.hpp"

namespace sellbox::jobruntime {
namespace {

namespace oc = objectcontract;

constexpr std::string_view kScpChecksumPrefix = "sha256:";

template <class T>
std::unexpected<errors::Error> scpFail(std::string_view detail) {
  return std::unexpected(oc::ContractError(detail));
}

// Accepts exactly 7 + 64 = 71 characters. Upper-case hex is refused, so a digest has a single
// accepted spelling and checksums can be compared as plain strings.
bool scpCanonicalChecksum(std::string_view text) {
  if (text.size() != kScpChecksumPrefix.size() + 64 || !text.starts_with(kScpChecksumPrefix)) return false;
  for (char c : text.substr(kScpChecksumPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The checkpoint as stored; a member may only be absent as null.
struct ScpFile {
  std::optional<std::int64_t> SchemaVersion;
  std::optional<std::string> StagePlanChecksum;
};

// The member names must agree with kMembers in DecodeSucceededCheckpointWithLimits: a member added
// only here would be encoded and then refused on reading. The table is a function-local static, so
// the returned reference stays valid.
const auto& FieldsOf(std::type_identity<ScpFile>) {
  namespace f = jsonstrict::fields;
  static const auto table =
      f::Record<ScpFile>("SucceededCheckpoint", f::Bytes::Frozen, f::Member("schemaVersion", &ScpFile::SchemaVersion),
                         f::Member("stagePlanChecksum", &ScpFile::StagePlanChecksum));
  return table;
}

// Ends the operation on every return path. Create it only after beginOperation has succeeded, or
// an operation that did not start would be ended; the store pointer is not owned and must outlive
// the guard.
struct ScpOperationGuard {
  DurableObjectStore* store;
  ~ScpOperationGuard() { store->endOperation(); }
};

// Gives the accessors of an unbound binding something lasting to refer to; a reference to a
// temporary string would dangle.
const std::string& scpEmpty() {
  static const std::string empty;
  return empty;
}

// The write-once step under the key lock: a stored checkpoint is never
// overwritten, only compared.
errors::Error commitSucceededBound(const AnalysisPlanStore& store, const std::string& path, const std::string& lockName,
                                   const std::string& bytes) {
  const std::shared_ptr<DurableObjectStore>& objects = store.objects();
  // Reading and writing happen under the same lock. Otherwise two commits of one key could both
  // find no file and both write.
  return store.withImmutablePathLock(lockName, [&]() -> errors::Error {
    const std::shared_ptr<DurableObjectRoot>& root = objects->root();
    auto stored = root->read(path, store.limits().MaxCheckpointBytes);
    if (!stored) {
      // Only a missing file leads to a write. Any other read error is returned, so a checkpoint
      // that exists but cannot be read is not replaced.
      if (errors::Is(stored.error(), errors::Condition::NotExist))
        return root->writeAtomic(path, bytes, objects->hook(), DirectorySync::Deferred);  // a rerun writes it again
      return stored.error();
    }
    // Decoding comes before the comparison so that a damaged file reports what is wrong with it,
    // not a conflict with another commit.
    if (auto r = DecodePersistedSucceededCheckpointWithLimits(*stored, store.limits(), objects->resourceLimits()); !r) {
      return r.error();
    }
    // A repeated commit for the same plan produces the same bytes and succeeds without writing. A
    // valid checkpoint holding another plan's checksum differs and is refused.
    if (*stored == bytes) return {};
    return ErrSucceededCheckpointAlreadyCommitted();
  });
}

std::expected<SucceededCheckpoint, errors::Error> readSucceededBound(const AnalysisPlanStore& store,
                                                                     const std::string& path) {
  const std::shared_ptr<DurableObjectStore>& objects = store.objects();
  if (auto err = objects->beginOperation()) return std::unexpected(err);
  ScpOperationGuard operation{objects.get()};
  auto stored = objects->root()->read(path, store.limits().MaxCheckpointBytes);
  if (!stored) return std::unexpected(stored.error());
  return DecodePersistedSucceededCheckpointWithLimits(*stored, store.limits(), objects->resourceLimits());
}

}  // namespace

const errors::Error& ErrSucceededCheckpointAlreadyCommitted() {
  static const errors::Error kind = oc::NewErrorKind("succeeded checkpoint is already committed with different bytes");
  return kind;
}

std::expected<void, errors::Error> validateSucceededCheckpoint(const SucceededCheckpoint& checkpoint,
                                                               const AnalysisPlanLimits& limits) {
  // Unusable limits fail even a correct checkpoint. A default-constructed checkpoint fails as
  // well, since its schema version is 0.
  if (auto r = limits.Validate(); !r) return r;
  if (checkpoint.SchemaVersion != 1) {
    return scpFail<void>(fmt::format("SucceededCheckpoint.schemaVersion must be {}", 1));
  }
  if (!scpCanonicalChecksum(checkpoint.StagePlanChecksum)) {
    return scpFail<void>("SucceededCheckpoint.stagePlanChecksum must be canonical SHA-256");
  }
  return {};
}

// For request ID req1 and a work item ID W the path is staging/req1__analysis/checkpoints/W.json.
// The plan's checksum is not part of it, so plans with the same request ID and key share one file.
std::expected<std::string, errors::Error> SucceededCheckpointRelativePath(std::string_view requestID,
                                                                          const oc::LogicalKey& key) {
  if (auto r = validateAnalysisPlanIdentifier("analysisRequestId", requestID, 128); !r) {
    return std::unexpected(r.error());
  }
  auto workItem = WorkItemID(key);
  if (!workItem) return std::unexpected(workItem.error());
  std::string path = "staging/" + AnalysisDownloadJobID(requestID) + "/checkpoints/" + *workItem + ".json";
  if (auto r = validatedAnalysisPlanRelativePath(path); !r) return std::unexpected(r.error());
  return path;
}

std::expected<std::string, errors::Error> MarshalCanonicalSucceededCheckpointWithLimits(
    const SucceededCheckpoint& checkpoint, const AnalysisPlanLimits& limits) {
  if (auto r = validateSucceededCheckpoint(checkpoint, limits); !r) return std::unexpected(r.error());
  const ScpFile file{checkpoint.SchemaVersion, checkpoint.StagePlanChecksum};
  auto bytes = oc::MarshalCanonicalJSON(jsonstrict::fields::Encode(file), oc::CanonicalMemberOrder::Stored);
  if (!bytes) return bytes;
  // The limit applies to the encoded bytes, so it can only be checked after encoding. Reads use
  // the same MaxCheckpointBytes.
  if (auto r = oc::ValidateObjectStoreDocumentSize(*bytes, limits.MaxCheckpointBytes, "SucceededCheckpoint"); !r) {
    return std::unexpected(r.error());
  }
  return bytes;
}

std::expected<SucceededCheckpoint, errors::Error> DecodeSucceededCheckpointWithLimits(
    std::string_view data, const AnalysisPlanLimits& limits, const oc::ResourceLimits& resourceLimits) {
  SELLBOX_TRY(
      CheckPlanStoreDocument(data, limits.MaxCheckpointBytes, "SucceededCheckpoint", limits, resourceLimits));
  static constexpr std::string_view kMembers[] = {"schemaVersion", "stagePlanChecksum"};
  if (auto r = oc::DecodeExactObjectFields(data, kMembers, kMembers, "SucceededCheckpoint"); !r) {
    return std::unexpected(r.error());
  }
  ScpFile file;
  if (auto r = oc::DecodeStrictFields(data, file); !r) {
    return scpFail<SucceededCheckpoint>(fmt::format("decode SucceededCheckpoint: {}", r.error().Text()));
  }
  // A null member passes the exact-name check but leaves its optional empty. This test must come
  // before the dereferences below, and it keeps null distinct from 0 or an empty string.
  if (!file.SchemaVersion || !file.StagePlanChecksum) {
    return scpFail<SucceededCheckpoint>("SucceededCheckpoint fields cannot be null");
  }
  SucceededCheckpoint checkpoint{*file.SchemaVersion, std::move(*file.StagePlanChecksum)};
  if (auto r = validateSucceededCheckpoint(checkpoint, limits); !r) return std::unexpected(r.error());
  return checkpoint;
}

std::expected<SucceededCheckpoint, errors::Error> DecodePersistedSucceededCheckpointWithLimits(
    std::string_view data, const AnalysisPlanLimits& limits, const oc::ResourceLimits& resourceLimits) {
  auto checkpoint = DecodeSucceededCheckpointWithLimits(data, limits, resourceLimits);
  if (!checkpoint) return checkpoint;
  auto bytes = MarshalCanonicalSucceededCheckpointWithLimits(*checkpoint, limits);
  if (!bytes) return std::unexpected(bytes.error());
  // Extra whitespace, for example, can decode to the same two values yet differs from the
  // re-encoded text and is refused. The commit step relies on this when it compares checkpoints
  // byte by byte.
  if (*bytes != data) {
    return scpFail<SucceededCheckpoint>("persisted SucceededCheckpoint is not exact canonical bytes");
  }
  return checkpoint;
}

std::expected<AnalysisPlanCheckpointBinding, errors::Error> AnalysisPlanStore::BindSucceededCheckpoints(
    const SealedAnalysisPlan& sealed) const {
  if (auto err = ensureOpen()) return std::unexpected(err);
  if (sealed.AnalysisRequestID().empty()) return std::unexpected(ErrAnalysisPlanBindingMismatch());
  auto stored = Read(sealed.AnalysisRequestID());
  if (!stored) {
    // Only a missing plan becomes the not-sealed error, which keeps the original text; other read
    // failures pass through unchanged.
    if (errors::Is(stored.error(), errors::Condition::NotExist)) {
      return std::unexpected(oc::WrapErrorKind(ErrAnalysisPlanNotSealed(), stored.error().Text()));
    }
    return std::unexpected(stored.error());
  }
  // A matching request ID is not enough: checksum and canonical bytes must both agree. From here
  // on the state is filled from the stored plan, not from the argument.
  if (stored->Checksum() != sealed.Checksum() || stored->CanonicalBytes() != sealed.CanonicalBytes()) {
    return std::unexpected(ErrAnalysisPlanBindingMismatch());
  }
  auto state = std::make_shared<AnalysisPlanCheckpointBinding::State>();
  state->repository = *this;
  state->analysisRequestID = stored->AnalysisRequestID();
  state->stagePlanChecksum = stored->Checksum();
  AnalysisPlan plan = stored->Plan();
  for (AnalysisPlanItem& item : plan.Items) {
    // The text must be taken before the key is moved into the map. plan is a local object, so its
    // items can be emptied.
    std::string raw = item.LogicalKey.String();
    state->logicalKeys.emplace(std::move(raw), std::move(item.LogicalKey));
  }
  return AnalysisPlanCheckpointBinding(std::move(state));
}

const std::string& AnalysisPlanCheckpointBinding::AnalysisRequestID() const {
  return state_ ? state_->analysisRequestID : scpEmpty();
}

const std::string& AnalysisPlanCheckpointBinding::StagePlanChecksum() const {
  return state_ ? state_->stagePlanChecksum : scpEmpty();
}

// The null test has to come first because the later steps dereference state_. Callers rely on it
// too: once this succeeds they use state_ without testing it again.
std::expected<void, errors::Error> AnalysisPlanCheckpointBinding::validateKey(const oc::LogicalKey& key) const {
  if (!state_) return std::unexpected(ErrObjectStoreClosed());
  if (auto err = state_->repository.ensureOpen()) return std::unexpected(err);
  auto found = state_->logicalKeys.find(key.String());
  // All four fields: a forged key with a plan key's raw text is refused too.
  if (found == state_->logicalKeys.end() || !(found->second == key)) {
    return std::unexpected(ErrAnalysisPlanBindingMismatch());
  }
  return {};
}

std::expected<SucceededCheckpoint, errors::Error> AnalysisPlanCheckpointBinding::CommitSucceeded(
    const oc::LogicalKey& key) const {
  if (auto r = validateKey(key); !r) return std::unexpected(r.error());
  const AnalysisPlanStore& store = state_->repository;
  SucceededCheckpoint checkpoint{1, state_->stagePlanChecksum};
  auto bytes = MarshalCanonicalSucceededCheckpointWithLimits(checkpoint, store.limits());
  if (!bytes) return std::unexpected(bytes.error());
  auto path = SucceededCheckpointRelativePath(state_->analysisRequestID, key);
  if (!path) return std::unexpected(path.error());
  auto workItem = WorkItemID(key);
  if (!workItem) return std::unexpected(workItem.error());
  // The lock name uses the same request ID and work item ID as the path, so commits to one file
  // meet at one lock while other items take other names.
  const std::string lockName = "succeeded-checkpoint:" + state_->analysisRequestID + ":" + *workItem;
  if (auto err = commitSucceededBound(store, *path, lockName, *bytes)) return std::unexpected(err);
  return checkpoint;
}

std::expected<SucceededCheckpoint, errors::Error> AnalysisPlanCheckpointBinding::ReadSucceeded(
    const oc::LogicalKey& key) const {
  if (auto r = validateKey(key); !r) return std::unexpected(r.error());
  auto path = SucceededCheckpointRelativePath(state_->analysisRequestID, key);
  if (!path) return std::unexpected(path.error());
  auto checkpoint = readSucceededBound(state_->repository, *path);
  if (!checkpoint) return checkpoint;
  // A well-formed checkpoint can still belong to another plan, because the path does not depend on
  // the checksum. Without this comparison, that plan's success would count for this one.
  if (checkpoint->StagePlanChecksum != state_->stagePlanChecksum) {
    return std::unexpected(ErrAnalysisPlanBindingMismatch());
  }
  return checkpoint;
}

}  // namespace sellbox::jobruntime
