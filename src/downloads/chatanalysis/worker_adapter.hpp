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
#include "downloadruntime/analysis_plan.hpp"
#include "downloadruntime/job_manager.hpp"
#include "downloadruntime/objectmodel/worker_types.hpp"
#include "downloads/chatanalysis/remote_source.hpp"
#include "errors/error.hpp"

namespace sellbox::downloads::chatanalysis {

// The work item of `item` under the stage job `job`. Failures wrap
// ErrInvalidObjectContract.
[[nodiscard]] std::expected<downloadruntime::objectmodel::WorkItem, errors::Error> MapAnalysisPlanItemToWorkItem(
    const downloadruntime::AnalysisPlanItem& item, const downloadruntime::JobContext& job,
    const downloadruntime::objectmodel::RuntimeInstant& createdAt);

class WorkerAdapter final : public downloadruntime::objectmodel::WorkItemAdapter {
 public:
  [[nodiscard]] std::expected<downloadruntime::objectmodel::AdapterResult, errors::Error> Execute(
      const ctx::Context* context, const downloadruntime::objectmodel::WorkItem& item,
      const std::optional<downloadruntime::objectmodel::WorkCheckpoint>& previous) const override;

 private:
  friend std::expected<std::shared_ptr<WorkerAdapter>, errors::Error> NewWorkerAdapter(
      std::shared_ptr<const CandidateSource> source, const std::vector<downloadruntime::AnalysisPlanItem>& items);

  std::shared_ptr<const CandidateSource> source_;
  std::map<std::string, downloadruntime::AnalysisPlanItem, std::less<>> planItemsByWorkID_;
};

// An adapter over one private copy of each stage item. A missing source is
// reported only when a work item executes.
[[nodiscard]] std::expected<std::shared_ptr<WorkerAdapter>, errors::Error> NewWorkerAdapter(
    std::shared_ptr<const CandidateSource> source, const std::vector<downloadruntime::AnalysisPlanItem>& items);

// Internal steps, exposed for the tests.
[[nodiscard]] std::expected<void, errors::Error> validateJobIdentity(
    const downloadruntime::objectmodel::RuntimeInstant& createdAt, const downloadruntime::JobContext& job);
[[nodiscard]] std::expected<void, errors::Error> validatePlanItem(const downloadruntime::AnalysisPlanItem& item);
[[nodiscard]] std::expected<void, errors::Error> validateWorkItemBinding(
    const downloadruntime::AnalysisPlanItem& item, const downloadruntime::objectmodel::WorkItem& work);
// The raw key without its "<kind>/" prefix.
[[nodiscard]] std::expected<std::string, errors::Error> logicalKeyString(
    const downloadruntime::objectcontract::LogicalKey& key);

}  // namespace sellbox::downloads::chatanalysis
