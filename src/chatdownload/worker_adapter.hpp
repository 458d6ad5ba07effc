// The seam between the generic download job runtime and the chat source:
// plan items become persisted work items, and a work item the store cannot
// satisfy is fetched from the candidate source after proving it still
// describes exactly its sealed plan item.
//
// Read-only after construction; Execute may run from many tasks at once.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ctx/context.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/job_manager.hpp"
#include "objectmodel/worker_types.hpp"
#include "chatdownload/shared/plan_item.hpp"
#include "chatdownload/source/remote_source.hpp"
#include "errors/error.hpp"

namespace sellbox::chatdownload {

// The work item of `item` under the stage job `job`. Failures wrap
// ErrInvalidObjectContract.
[[nodiscard]] std::expected<objectmodel::WorkItem, errors::Error> MapAnalysisPlanItemToWorkItem(
    const jobruntime::AnalysisPlanItem& item, const jobruntime::JobContext& job,
    const objectmodel::RuntimeInstant& createdAt);

class WorkerAdapter final : public objectmodel::WorkItemAdapter {
 public:
  [[nodiscard]] std::expected<objectmodel::AdapterResult, errors::Error> Execute(
      const ctx::Context* context, const objectmodel::WorkItem& item,
      const std::optional<objectmodel::WorkCheckpoint>& previous) const override;

 private:
  friend std::expected<std::shared_ptr<WorkerAdapter>, errors::Error> NewWorkerAdapter(
      std::shared_ptr<const CandidateSource> source, const std::vector<jobruntime::AnalysisPlanItem>& items);

  std::shared_ptr<const CandidateSource> source_;
  std::map<std::string, jobruntime::AnalysisPlanItem, std::less<>> planItemsByWorkID_;
};

// An adapter over one private copy of each stage item. A missing source is
// reported only when a work item executes.
[[nodiscard]] std::expected<std::shared_ptr<WorkerAdapter>, errors::Error> NewWorkerAdapter(
    std::shared_ptr<const CandidateSource> source, const std::vector<jobruntime::AnalysisPlanItem>& items);

// Internal steps, exposed for the tests.
[[nodiscard]] std::expected<void, errors::Error> validateJobIdentity(
    const objectmodel::RuntimeInstant& createdAt, const jobruntime::JobContext& job);
[[nodiscard]] std::expected<void, errors::Error> validateWorkItemBinding(
    const jobruntime::AnalysisPlanItem& item, const objectmodel::WorkItem& work);
// The raw key without its "<kind>/" prefix.
[[nodiscard]] std::expected<std::string, errors::Error> logicalKeyString(
    const objectcontract::LogicalKey& key);

}  // namespace sellbox::chatdownload
