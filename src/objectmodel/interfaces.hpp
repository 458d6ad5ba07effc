// What the planner, the worker and the finalisers of the download runtime
// see of the object store: four small interfaces and the records they pass.
// Implementations copy every record and byte string that crosses them, so
// callers may change theirs at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ctx/context.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectmodel/finalize_capture.hpp"
#include "objectmodel/publish.hpp"
#include "objectmodel/reuse.hpp"
#include "objectmodel/work_item.hpp"
#include "errors/error.hpp"

namespace sellbox::objectmodel {

// A Conversation object that a second, independent read confirmed.
struct VerifiedConversationSnapshot {
  std::string CanonicalObject;  // the verified object bytes, a private copy
  std::string ObservedThrough;  // the observation instant stored with it
};

// The worker's request to commit a freshly fetched object.
struct WorkItemObjectCommit {
  objectmodel::WorkItem WorkItem;
  // May be the zero value for a Conversation item (the item's own key and
  // exact coverage are used then); a Message item must bring it.
  objectmodel::ReuseRequest ReuseRequest;
  std::optional<objectmodel::LatestObjectCandidate> LatestObjectCandidate;
  std::string CanonicalObject;  // the candidate's bytes as the worker saw them
  std::string Checksum;         // ChecksumBytes of those bytes
  // Set by a committer's caller that has just checked this very candidate
  // against WorkItem (identity and canonical bytes): the commit does not
  // canonicalise it again. The bytes are still held to CanonicalObject and
  // Checksum, or to Checksum alone when CanonicalObject is left empty.
  bool CandidateCheckedForItem = false;
};

// Every operation takes an optional context: none fails, an ended one gives
// its own error.

class ObjectResolver {
 public:
  virtual ~ObjectResolver() = default;
  [[nodiscard]] virtual std::expected<ReuseResult, errors::Error> ResolveContext(const ctx::Context* context,
                                                                                 const ReuseRequest& request) const = 0;
};

class ObjectCapturer {
 public:
  virtual ~ObjectCapturer() = default;
  [[nodiscard]] virtual std::expected<FinalizeCaptureResult, errors::Error> CaptureContext(
      const ctx::Context* context, const std::vector<ReuseRequest>& requests) const = 0;
};

class PlannerObjectStore {
 public:
  virtual ~PlannerObjectStore() = default;
  [[nodiscard]] virtual std::expected<VerifiedConversationSnapshot, errors::Error>
  ReadVerifiedConversationSnapshotContext(const ctx::Context* context, const objectcontract::LogicalKey& key) const = 0;
  [[nodiscard]] virtual std::expected<ReuseResult, errors::Error> ResolveContext(const ctx::Context* context,
                                                                                 const ReuseRequest& request) const = 0;
};

class WorkItemObjectCommitter {
 public:
  virtual ~WorkItemObjectCommitter() = default;
  [[nodiscard]] virtual std::expected<PublishedObjectRef, errors::Error> CommitObject(
      const ctx::Context* context, const WorkItemObjectCommit& commit) const = 0;
};

}  // namespace sellbox::objectmodel
