// The latest-object publisher: the only writer of Message and Conversation
// objects. Under the key lock it reads what is stored, compares the
// candidate with it and then commits the candidate, keeps the stored object,
// reports a conflict, or asks for an authoritative refetch.
//
// Thread safety: the publisher holds no mutable state and may be shared by
// any number of threads; publishes of one key are serialised by the key lock
// (within the process and across processes), different keys run in parallel.
#pragma once

#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectcontract/objects.hpp"
#include "objectmodel/publish.hpp"
#include "errors/error.hpp"

#include "objectstore/fwd.hpp"
namespace sellbox::objectstore {

// Binds one exact prepared candidate to the coverage its caller expects.
// Made only by LatestObjectPublisher::NewAuthoritativeRecoveryProof.
class AuthoritativeRecoveryProof {
 public:
  AuthoritativeRecoveryProof() = default;

 private:
  friend class LatestObjectPublisher;

  objectcontract::LogicalKey key;
  std::string checksum;
  objectcontract::ObjectCoverage coverage;
  std::string observedThrough;
  objectcontract::ObjectCoverage expectedCoverage;
};

class LatestObjectPublisher {
 public:
  // A publisher without a store: every operation fails with ErrObjectStoreClosed.
  LatestObjectPublisher() = default;

  // Publishes the candidate against the key's stored object. "Conflict" and
  // "NeedsAuthoritativeRefetch" are results, not errors. Fails, leaving the
  // stored object as it was, with ErrObjectStoreClosed, "publisher context
  // is required" (no context), the context's error once it has ended, the
  // candidate's validation errors, the key lock's error, a read error other
  // than not-exist or contract, or the write's error.
  [[nodiscard]] std::expected<objectmodel::LatestObjectPublishResult, errors::Error> PublishContext(
      const ctx::Context* context, const objectmodel::LatestObjectCandidate& candidate) const;
  [[nodiscard]] std::expected<objectmodel::LatestObjectPublishResult, errors::Error> Publish(
      const objectmodel::LatestObjectCandidate& candidate) const;

  // A proof that the candidate was observed completely and covers exactly
  // `expected`; otherwise "recovery proof requires exact expected coverage
  // and a complete Source snapshot" (or the candidate's validation errors).
  [[nodiscard]] std::expected<AuthoritativeRecoveryProof, errors::Error> NewAuthoritativeRecoveryProof(
      const objectmodel::LatestObjectCandidate& candidate, const objectcontract::ObjectCoverage& expected) const;

  // Re-checks that the proof binds this exact candidate ("authoritative
  // recovery proof does not bind this exact candidate", before any lock),
  // then decides exactly as PublishContext does.
  [[nodiscard]] std::expected<objectmodel::LatestObjectPublishResult, errors::Error> RecoverContext(
      const ctx::Context* context, const objectmodel::LatestObjectCandidate& candidate,
      const AuthoritativeRecoveryProof& proof) const;
  [[nodiscard]] std::expected<objectmodel::LatestObjectPublishResult, errors::Error> Recover(
      const objectmodel::LatestObjectCandidate& candidate, const AuthoritativeRecoveryProof& proof) const;

  [[nodiscard]] const std::shared_ptr<DurableObjectStore>& store() const { return store_; }

 private:
  friend std::expected<LatestObjectPublisher, errors::Error> NewLatestObjectPublisher(
      std::shared_ptr<DurableObjectStore> store);
  explicit LatestObjectPublisher(std::shared_ptr<DurableObjectStore> store) : store_(std::move(store)) {}

  std::shared_ptr<DurableObjectStore> store_;
};

// ErrObjectStoreClosed when the store is absent or has no durable root.
[[nodiscard]] std::expected<LatestObjectPublisher, errors::Error> NewLatestObjectPublisher(
    std::shared_ptr<DurableObjectStore> store);

// --- shared inside the package ---

// An object document in canonical bytes and the coverage it names.
struct CanonicalLatestObject {
  std::string Bytes;
  objectcontract::ObjectCoverage Coverage;
  // The input was canonical already: it stands for Bytes, left empty, so
  // that a large object is not held twice to be compared.
  bool InputCanonical = false;

  [[nodiscard]] bool SameAs(std::string_view input) const { return InputCanonical || Bytes == input; }
};

// ChecksumBytes of the candidate's Object: the one it carries, else taken now.
[[nodiscard]] std::string CandidateChecksum(const objectmodel::LatestObjectCandidate& candidate);

// Decodes `objectBytes` (need not be canonical) as the key's kind of object
// and re-encodes it canonically; a Conversation's records must also yield
// their conversationId set. Other kinds: "unsupported object kind %q".
[[nodiscard]] std::expected<CanonicalLatestObject, errors::Error> canonicalizeLatestObjectCandidate(
    std::string_view objectBytes, const objectcontract::LogicalKey& key, const objectcontract::ResourceLimits& limits);

// The conversationId values of the records (a record without one gives "";
// repeats collapse), or "decode Conversation records for conversationId
// set: ..." when the text is not a JSON array of objects whose
// conversationId members are strings.
[[nodiscard]] std::expected<std::set<std::string>, errors::Error> latestObjectConversationIDs(
    std::string_view records);

}  // namespace sellbox::objectstore
