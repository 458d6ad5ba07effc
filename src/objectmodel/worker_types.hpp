// What the stage worker exchanges with its callers: the source adapter that
// fetches an object a stored one cannot satisfy, and the summary of one run.
// None of these records has a file form.
//
// Values only; an adapter implementation must accept concurrent calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ctx/context.hpp"
#include "objectmodel/publish.hpp"
#include "objectmodel/runtime_error.hpp"
#include "objectmodel/work_item.hpp"
#include "objectmodel/work_items_extra.hpp"
#include "errors/error.hpp"

namespace sellbox::objectmodel {

struct AdapterResult {
  // The freshly fetched object of the item's key; absent is a build failure.
  std::optional<objectmodel::LatestObjectCandidate> LatestObjectCandidate;
};

// The stage's source. "Try again" is an error that is, or wraps, a
// RuntimeError with Retryable true; anything else is final for this run.
class WorkItemAdapter {
 public:
  virtual ~WorkItemAdapter() = default;
  [[nodiscard]] virtual std::expected<AdapterResult, errors::Error> Execute(
      const ctx::Context* context, const WorkItem& item, const std::optional<WorkCheckpoint>& previous) const = 0;
};

struct WorkerItemResult {
  std::string WorkItemID;
  WorkItemStatus Status;  // "succeeded" or "failed"; empty for an item never executed
  std::optional<PublishedObjectRef> ReusedObject;
  std::optional<PublishedObjectRef> CommittedObject;
  std::string FailurePath;  // failed items: the failure file below the store root
  std::optional<RuntimeError> Error;  // failed items: the error as persisted
  std::string Cause;  // failed items: the cause beside it in the failure file, if any

  friend bool operator==(const WorkerItemResult&, const WorkerItemResult&) = default;
};

struct WorkerRunSummary {
  std::int64_t WorkItemCount = 0;
  std::int64_t SucceededCount = 0;
  std::int64_t FailedCount = 0;
  std::vector<WorkerItemResult> Results;  // one per plan entry, in plan order
  // The error of the first failed result in plan order that carries one.
  std::optional<RuntimeError> FailureCause;

  friend bool operator==(const WorkerRunSummary&, const WorkerRunSummary&) = default;
};

}  // namespace sellbox::objectmodel
