// The latest-object publisher: the only writer of Message and Conversation objects. Under the key lock it loads
// the stored object (one that breaks the object contract counts as absent), compares observation instants, then
// records, and commits the candidate, keeps the stored one, reports a conflict or asks for an authoritative refetch.
#include "objectstore/publisher.hpp"

#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "objectstore/durable_store.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/objects.hpp"
#include "objectstore/reuse_resolver.hpp"
#include "objectstore/storage.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/raw.hpp"

namespace sellbox::objectstore {

namespace {

namespace oc = objectcontract;
namespace om = objectmodel;

// A candidate after all checks that need no lock. pubDecide and the commit work from this and no
// longer look at the candidate itself.
struct PubPreparedCandidate {
  oc::LogicalKey key;
  // The canonical bytes: the candidate's own when it came canonical (it
  // outlives the publish), else a text of its own, so that an object is not
  // held twice while it is committed.
  std::optional<std::string> ownCanonical;
  // A view into the caller's candidate, set only when that text was canonical already; it is empty
  // when ownCanonical holds the text.
  std::string_view candidateBytes;
  oc::ObjectCoverage coverage;
  std::string checksum;
  std::string observedThrough;
  // Ordinary publishes ignore this; a recovery demands that it is true.
  bool complete = false;

  [[nodiscard]] std::string_view canonical() const { return ownCanonical ? *ownCanonical : candidateBytes; }
};

// The bytes and the checksum come from the text as stored. Canonicalizing that text serves only to
// check it and to learn its coverage.
struct PubCurrentObject {
  std::string bytes;
  oc::ObjectCoverage coverage;
  std::string checksum;
  std::string observedThrough;
};

// Tests plain equality field by field, for binding a proof to its candidate. How two coverages
// relate, such as one containing the other, is answered by CompareObjectCoverage.
bool pubSameCoverage(const oc::ObjectCoverage& a, const oc::ObjectCoverage& b) {
  return a.LogicalKey == b.LogicalKey && a.Kind == b.Kind && a.Scope == b.Scope && a.Window == b.Window;
}

errors::Error pubStoreCheck(const std::shared_ptr<DurableObjectStore>& store) {
  if (!store || !store->root()) return ErrObjectStoreClosed();
  return {};
}

// The caller supplies the wording for a null context, so that publishing and recovery can be told
// apart in the error.
errors::Error pubContextCheck(const ctx::Context* context, std::string_view missingDetail) {
  if (context == nullptr) return oc::ContractError(missingDetail);
  if (ContextDone(*context)) return ContextError(*context);
  return {};
}

}  // namespace

// A checksum that came with the candidate is returned as it stands; one is computed only when the
// field is empty.
std::string CandidateChecksum(const om::LatestObjectCandidate& candidate) {
  return candidate.Checksum.empty() ? ChecksumBytes(candidate.Object) : candidate.Checksum;
}

namespace {

// Runs without the key lock and reads nothing stored. The steps depend on each other: the key must
// be valid before the object is checked against it, and the observation is validated against the
// window found in the object.
std::expected<PubPreparedCandidate, errors::Error> pubPrepare(const om::LatestObjectCandidate& candidate,
                                                             const oc::ResourceLimits& limits) {
  if (auto valid = oc::ValidateLogicalKeyValue(candidate.LogicalKey); !valid) {
    return std::unexpected(valid.error());
  }
  auto canonical = canonicalizeLatestObjectCandidate(candidate.Object, candidate.LogicalKey, limits);
  if (!canonical) return std::unexpected(canonical.error());
  auto observation = om::ValidateSourceObservationProof(candidate.Observation, canonical->Coverage.Window.Start,
                                                        canonical->Coverage.Window.EndExclusive);
  if (!observation) return std::unexpected(observation.error());
  PubPreparedCandidate prepared;
  prepared.key = candidate.LogicalKey;
  // Bytes that were canonical already keep the checksum they were made with.
  const bool same = canonical->SameAs(candidate.Object);
  // Worked out before the canonical text is moved away below. A checksum that came with text in
  // another form does not describe the canonical text, so in that case a new one is computed.
  prepared.checksum = same ? CandidateChecksum(candidate) : ChecksumBytes(canonical->Bytes);
  if (same) {
    prepared.candidateBytes = candidate.Object;
  } else {
    prepared.ownCanonical = std::move(canonical->Bytes);
  }
  canonical->Bytes = std::string();
  prepared.coverage = std::move(canonical->Coverage);
  prepared.observedThrough = std::move(observation->ObservedThrough);
  prepared.complete = observation->Complete;
  return prepared;
}

// A stored file that breaks the object contract counts as absent, so the
// candidate replaces it; only other read failures stop the publish.
std::expected<std::optional<PubCurrentObject>, errors::Error> pubLoadCurrent(const LockedDurableObjectStore& view,
                                                                            const oc::LogicalKey& key,
                                                                            const oc::ResourceLimits& limits) {
  auto read = view.readMerged();
  if (!read) {
    // No file yet is the normal case for a key's first publish.
    if (errors::Is(read.error(), errors::Condition::NotExist)) return std::optional<PubCurrentObject>{};
    if (!oc::HasErrorKind(read.error(), oc::ErrInvalidObjectContract())) return std::unexpected(read.error());
    return std::optional<PubCurrentObject>{};
  }
  // Whatever error this gives, the stored object counts as absent, and the candidate is then
  // committed without comparing coverage or instants.
  auto canonical = canonicalizeLatestObjectCandidate(read->first, key, limits);
  if (!canonical) return std::optional<PubCurrentObject>{};
  PubCurrentObject current;
  // Must come before the next line, which moves the text out of read.
  current.checksum = ChecksumBytes(read->first);
  current.bytes = std::move(read->first);
  current.coverage = std::move(canonical->Coverage);
  current.observedThrough = std::move(read->second);
  return std::optional<PubCurrentObject>{std::move(current)};
}

// -1 when the candidate was observed earlier than the current object, +1
// when later, 0 at the same instant.
std::expected<int, errors::Error> pubCompareObservation(std::string_view candidate, std::string_view current) {
  // Compares moments and not texts: if both forms parse, 13:20 at +08:00 and 06:20 at +01:00 are
  // the same moment and give 0. An instant that cannot be parsed, on either side, is an error and
  // stops the publish.
  auto cand = om::parseObservedThroughInstant(candidate);
  if (!cand) return std::unexpected(cand.error());
  auto cur = om::parseObservedThroughInstant(current);
  if (!cur) return std::unexpected(cur.error());
  if (cand->SameMoment(*cur)) return 0;
  return cand->Before(*cur) ? -1 : 1;
}

// conversationId -> the record's exact bytes; a later record of one id
// replaces an earlier one.
std::expected<std::map<std::string, std::string>, errors::Error> pubMessageRecordsByConversationID(
    std::string_view bytes, const oc::LogicalKey& key, const oc::ResourceLimits& limits) {
  auto object = oc::DecodePersistedMessageObjectWithLimits(bytes, key, limits);
  if (!object) return std::unexpected(object.error());
  auto records = jsonstrict::Decode(object->Records);
  if (!records) {
    return std::unexpected(oc::ContractError("decode canonical Message records: " + records.error().message));
  }
  if (!records->is_array()) {
    return std::unexpected(oc::ContractError("decode canonical Message records: records must be an array"));
  }
  std::map<std::string, std::string> byID;
  // The raw slice of each record is kept so that records can later be compared byte for byte.
  // Decoding serves only to find the id.
  for (std::string_view raw : jsonstrict::RawElements(object->Records)) {
    auto record = jsonstrict::Decode(raw);
    const jsonstrict::Value* id = record ? jsonstrict::Member(*record, "conversationId") : nullptr;
    // The id is null when the record failed to decode. Testing it first keeps the later terms from
    // dereferencing a failed result.
    if (id == nullptr || !record->is_object() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      return std::unexpected(oc::ContractError("canonical Message record identity is invalid"));
    }
    byID[id->get<std::string>()] = std::string(raw);
  }
  return byID;
}

// True when each record of small is in big under the same id with identical bytes. An empty small
// is a subset of anything, while one changed byte in a shared record makes the answer false.
bool pubRecordSubset(const std::map<std::string, std::string>& small, const std::map<std::string, std::string>& big) {
  for (const auto& [id, bytes] : small) {
    auto it = big.find(id);
    if (it == big.end() || it->second != bytes) return false;
  }
  return true;
}

// The order is strict: an extending side has all records of the other unchanged and at least one
// more.
enum class PubRecordOrder { CandidateExtendsCurrent, CurrentExtendsCandidate, Neither };

std::expected<PubRecordOrder, errors::Error> pubCompareEqualObservationRecords(std::string_view current,
                                                                              std::string_view candidate,
                                                                              const oc::LogicalKey& key,
                                                                              const oc::ResourceLimits& limits) {
  auto cur = pubMessageRecordsByConversationID(current, key, limits);
  if (!cur) return std::unexpected(cur.error());
  auto cand = pubMessageRecordsByConversationID(candidate, key, limits);
  if (!cand) return std::unexpected(cand.error());
  // Sizes count distinct ids. With c1 stored and c1, c2 offered, sizes 1 and 2, the candidate
  // extends the current object if the text of c1 is unchanged. Two sides of equal size give
  // Neither, even when their records are the same.
  if (cur->size() < cand->size() && pubRecordSubset(*cur, *cand)) return PubRecordOrder::CandidateExtendsCurrent;
  if (cand->size() < cur->size() && pubRecordSubset(*cand, *cur)) return PubRecordOrder::CurrentExtendsCandidate;
  return PubRecordOrder::Neither;
}

om::LatestObjectPublishResult pubCommittedResult(const PubPreparedCandidate& prepared) {
  return {std::string(om::LatestObjectCommitted), prepared.checksum, prepared.observedThrough, true};
}

// Describes the stored object and not the candidate, so a caller whose candidate was not written
// learns the checksum and instant that are in force.
om::LatestObjectPublishResult pubCurrentResult(std::string_view disposition, const PubCurrentObject& current,
                                               bool satisfied) {
  return {std::string(disposition), current.checksum, current.observedThrough, satisfied};
}

// Keeps the answer apart from the write, so that pubDecide has no side effects. A result that says
// committed is only true once pubPublishLocked has done the write.
struct PubDecision {
  om::LatestObjectPublishResult result;
  bool write = false;
};

// Settles the publish in stages: coverage first, then observation instants, then bytes, and for
// Message objects the single records. Only the commit outcome asks for a write.
std::expected<PubDecision, errors::Error> pubDecide(const PubCurrentObject& current,
                                                    const PubPreparedCandidate& prepared,
                                                    const oc::ResourceLimits& limits) {
  const oc::CoverageComparison cov = oc::CompareObjectCoverage(current.coverage, prepared.coverage);
  const PubDecision refetch{{std::string(om::LatestObjectNeedsAuthoritativeRefetch), "", "", false}, false};
  // Returned before the instants are parsed, since neither object could stand in for the other
  // whichever is newer. The refetch result carries no checksum and no instant.
  if (cov == oc::CoverageComparison::Incomparable) return refetch;
  auto obs = pubCompareObservation(prepared.observedThrough, current.observedThrough);
  if (!obs) return std::unexpected(obs.error());
  const auto kept = [&](bool satisfied) {
    return PubDecision{pubCurrentResult(om::LatestObjectKeptCurrent, current, satisfied), false};
  };
  const auto conflict = [&] { return PubDecision{pubCurrentResult(om::LatestObjectConflict, current, false), false}; };
  const PubDecision commit{pubCommittedResult(prepared), true};

  switch (cov) {
    case oc::CoverageComparison::CurrentCoversCandidate:
      // The wider stored object is never replaced by a narrower one. If it covers the whole day
      // and the candidate ends at 13:00, a candidate observed earlier or at the same instant is
      // satisfied by it; one observed later is not, and the stored object still stays.
      return kept(*obs <= 0);
    case oc::CoverageComparison::CandidateExpandsCurrent:
      // The candidate covers more but is older, so writing it would take the shared part back to
      // an earlier state. The stored object stays, unsatisfied because it lacks the wider range.
      if (*obs < 0) return kept(false);
      // The records are not consulted here: a wider candidate from the same instant is a conflict
      // even if it merely adds to the stored ones.
      if (*obs == 0) return conflict();
      return commit;
    case oc::CoverageComparison::Equal:
      break;
    case oc::CoverageComparison::Incomparable:
      return refetch;
  }
  // Coverage is equal from here on, so a later observation wins and an earlier one is already
  // satisfied by the stored object.
  if (*obs < 0) return kept(true);
  if (*obs > 0) return commit;
  if (prepared.canonical() == current.bytes) {
    // Same object at the same instant written differently: record the
    // candidate's text of it.
    if (prepared.observedThrough == current.observedThrough) return kept(true);
    return commit;
  }
  // Only Message objects are compared record by record. Differing Conversation objects from the
  // same instant are a conflict.
  if (prepared.key.ObjectKind() != oc::ObjectKindMessage) return conflict();
  // The current text goes first; swapping the two would turn the order around and let a smaller
  // object replace a larger one.
  auto order = pubCompareEqualObservationRecords(current.bytes, prepared.canonical(), prepared.key, limits);
  if (!order) return std::unexpected(order.error());
  switch (*order) {
    case PubRecordOrder::CandidateExtendsCurrent:
      // The instant is the same, but the candidate adds records without changing a stored one, so
      // writing it loses nothing.
      return commit;
    case PubRecordOrder::CurrentExtendsCandidate:
      return kept(true);
    case PubRecordOrder::Neither:
      break;
  }
  // Reached when both sides hold records the other lacks, or when a shared id has different bytes.
  // Nothing at one instant tells which is right.
  return conflict();
}

errors::Error pubCommitLocked(const LockedDurableObjectStore& view, const PubPreparedCandidate& prepared) {
  // The checksum must describe exactly the text passed with it; pubPrepare chose the two together.
  return view.writeMergedCanonical(prepared.canonical(), prepared.observedThrough, prepared.checksum);
}

// Must run under the key's lock, which the view stands for. Loading, deciding and writing are one
// step: if another publish could write in between, the decision would rest on an object that is no
// longer stored.
std::expected<om::LatestObjectPublishResult, errors::Error> pubPublishLocked(const LockedDurableObjectStore& view,
                                                                            const PubPreparedCandidate& prepared,
                                                                            const oc::ResourceLimits& limits) {
  auto current = pubLoadCurrent(view, prepared.key, limits);
  if (!current) return std::unexpected(current.error());
  PubDecision decision;
  if (!current->has_value()) {
    decision = PubDecision{pubCommittedResult(prepared), true};
  } else {
    auto decided = pubDecide(**current, prepared, limits);
    if (!decided) return std::unexpected(decided.error());
    decision = std::move(*decided);
  }
  if (decision.write) {
    // A failed write returns its error in place of the prepared result, so a commit is not
    // reported unless the write succeeded.
    if (errors::Error err = pubCommitLocked(view, prepared)) return std::unexpected(err);
  }
  return decision.result;
}

std::expected<om::LatestObjectPublishResult, errors::Error> pubPublishPreparedContext(
    DurableObjectStore& store, const ctx::Context* context, const PubPreparedCandidate& prepared) {
  // The callback under the lock can return only an error, so the result leaves it through this
  // variable.
  std::optional<om::LatestObjectPublishResult> result;
  const oc::ResourceLimits limits = store.resourceLimits();
  errors::Error err = store.withLogicalKeyLockContext(context, prepared.key, [&](const LockedDurableObjectStore& view) {
    auto published = pubPublishLocked(view, prepared, limits);
    if (!published) return published.error();
    result = std::move(*published);
    return errors::Error{};
  });
  // Checked before the result, because the lock call can report an error even after the callback
  // has set one.
  if (err) return std::unexpected(err);
  // Covers a lock call that reports success without having run the callback.
  if (!result) return std::unexpected(oc::ContractError("publish ended without a result"));
  return std::move(*result);
}

}  // namespace

// Tries the cheap way first: text that is canonical already is only matched, and a new text is
// built only when that match says no. Kinds other than Message and Conversation are refused before
// any parsing.
std::expected<CanonicalLatestObject, errors::Error> canonicalizeLatestObjectCandidate(
    std::string_view objectBytes, const oc::LogicalKey& key, const oc::ResourceLimits& limits) {
  const oc::ObjectKind& kind = key.ObjectKind();
  if (kind != oc::ObjectKindMessage && kind != oc::ObjectKindConversation) {
    return std::unexpected(oc::ContractError("unsupported object kind " + QuoteText(kind)));
  }
  // There are three outcomes: an error ends the call, a match means the input is canonical, and an
  // empty answer falls through to building the canonical text.
  auto matched = oc::MatchCanonicalObjectTextWithLimits(objectBytes, key, limits);
  if (!matched) return std::unexpected(matched.error());
  if (*matched) {
    if (kind == oc::ObjectKindConversation) {
      // The set of ids is dropped; the call is made for its error, so that a Conversation object
      // with unreadable ids is refused.
      if (auto ids = latestObjectConversationIDs((*matched)->Records); !ids) return std::unexpected(ids.error());
    }
    // The text stays empty so that the object is not copied, and the closing true marks the input
    // itself as canonical. A caller must then use its own bytes, as pubPrepare does.
    return CanonicalLatestObject{
        std::string(), {key, kind, std::move((*matched)->Scope), std::move((*matched)->Window)}, true};
  }
  auto got = oc::CanonicalizeObjectTextWithLimits(objectBytes, key, limits);
  if (!got) return std::unexpected(got.error());
  if (kind == oc::ObjectKindConversation) {
    // The records are read while got still holds its text, which the return below moves out.
    if (auto ids = latestObjectConversationIDs(got->Records()); !ids) return std::unexpected(ids.error());
  }
  return CanonicalLatestObject{std::move(got->Bytes), {key, kind, std::move(got->Scope), std::move(got->Window)}};
}

std::expected<std::set<std::string>, errors::Error> latestObjectConversationIDs(std::string_view records) {
  auto ids = reuseRecordIDs(records);
  if (!ids) {
    // The cause is carried over as text only; its own error kind gives way to the contract error.
    return std::unexpected(
        oc::ContractError("decode Conversation records for conversationId set: " + ids.error().Text()));
  }
  return ids;
}

std::expected<LatestObjectPublisher, errors::Error> NewLatestObjectPublisher(std::shared_ptr<DurableObjectStore> store) {
  if (errors::Error err = pubStoreCheck(store)) return std::unexpected(err);
  return LatestObjectPublisher(std::move(store));
}

std::expected<om::LatestObjectPublishResult, errors::Error> LatestObjectPublisher::PublishContext(
    const ctx::Context* context, const om::LatestObjectCandidate& candidate) const {
  // The store was checked when the publisher was made, but it is checked again here because its
  // root may be gone by now.
  if (errors::Error err = pubStoreCheck(store_)) return std::unexpected(err);
  if (errors::Error err = pubContextCheck(context, "publisher context is required")) return std::unexpected(err);
  // Prepared before the lock is taken, so a bad candidate fails without waiting for the key and
  // other writers are not held up by the parsing.
  auto prepared = pubPrepare(candidate, store_->resourceLimits());
  if (!prepared) return std::unexpected(prepared.error());
  return pubPublishPreparedContext(*store_, context, *prepared);
}

std::expected<om::LatestObjectPublishResult, errors::Error> LatestObjectPublisher::Publish(
    const om::LatestObjectCandidate& candidate) const {
  // A default context with no stop token attached, so the caller has no means to cancel this
  // publish.
  const ctx::Context background;
  return PublishContext(&background, candidate);
}

// Proves something about the candidate alone: no lock is taken and no stored object is read. The
// proof therefore says nothing about how the later publish will be decided.
std::expected<AuthoritativeRecoveryProof, errors::Error> LatestObjectPublisher::NewAuthoritativeRecoveryProof(
    const om::LatestObjectCandidate& candidate, const oc::ObjectCoverage& expected) const {
  if (errors::Error err = pubStoreCheck(store_)) return std::unexpected(err);
  auto prepared = pubPrepare(candidate, store_->resourceLimits());
  if (!prepared) return std::unexpected(prepared.error());
  // Wider coverage is refused as well as narrower: a candidate that reaches 13:20 gets no proof
  // for an expected end of 13:00. An incomplete observation is refused even when the coverage is
  // exact.
  if (!prepared->complete || oc::CompareObjectCoverage(prepared->coverage, expected) != oc::CoverageComparison::Equal) {
    return std::unexpected(
        oc::ContractError("recovery proof requires exact expected coverage and a complete Source snapshot"));
  }
  AuthoritativeRecoveryProof proof;
  proof.key = prepared->key;
  proof.checksum = prepared->checksum;
  proof.coverage = prepared->coverage;
  proof.observedThrough = prepared->observedThrough;
  proof.expectedCoverage = expected;
  return proof;
}

std::expected<om::LatestObjectPublishResult, errors::Error> LatestObjectPublisher::RecoverContext(
    const ctx::Context* context, const om::LatestObjectCandidate& candidate,
    const AuthoritativeRecoveryProof& proof) const {
  if (errors::Error err = pubStoreCheck(store_)) return std::unexpected(err);
  if (errors::Error err = pubContextCheck(context, "publisher recovery context is required")) {
    return std::unexpected(err);
  }
  // Prepared anew and not taken from the proof, since the candidate passed here need not be the
  // one the proof was made for.
  auto prepared = pubPrepare(candidate, store_->resourceLimits());
  if (!prepared) return std::unexpected(prepared.error());
  // Every part has to agree. A candidate with the same key and window but one changed record
  // normally has another checksum, and one observed at another time has another instant; either
  // breaks the binding.
  const bool binds = prepared->complete && proof.key == prepared->key && proof.checksum == prepared->checksum &&
                     pubSameCoverage(proof.coverage, prepared->coverage) &&
                     pubSameCoverage(proof.expectedCoverage, prepared->coverage) &&
                     proof.observedThrough == prepared->observedThrough;
  if (!binds) {
    return std::unexpected(oc::ContractError("authoritative recovery proof does not bind this exact candidate"));
  }
  // The proof gives no right to overwrite. The ordinary decision still applies, so a recovery
  // candidate older than a stored object of equal coverage leaves that object in place.
  return pubPublishPreparedContext(*store_, context, *prepared);
}

std::expected<om::LatestObjectPublishResult, errors::Error> LatestObjectPublisher::Recover(
    const om::LatestObjectCandidate& candidate, const AuthoritativeRecoveryProof& proof) const {
  const ctx::Context background;
  return RecoverContext(&background, candidate, proof);
}

}  // namespace sellbox::objectstore
