// The proof a resumed run demands of every checkpoint before it continues:
// against the frozen plan (adapter order, variant lists, parameter names,
// selections) and against the ledger of stored raw pages. Any contradiction
// is refused with reason resume_manifest_invalid; nothing is changed.
#pragma once

#include <expected>
#include <vector>

#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/collect/checkpoint_evidence.hpp"
#include "storeengine/shared/collect_checkpoint.hpp"
#include "storeengine/shared/collect_manifest.hpp"
#include "storeengine/plans/execution_plan.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"

namespace sellbox::storeengine {

// Every dataset manifest that holds a checkpoint (and has a plan dataset at
// its position) is validated; the first failure is returned.
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsCheckpointBindings(
    const LocalStoreAnalyticsWorkspace& workspace, const LocalStoreAnalyticsManifest& manifest,
    const LocalStoreAnalyticsExecutionPlan& plan);

// The async task test of a checkpoint (nothing to do without a task).
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsCheckpointTask(
    const LocalStoreAnalyticsSourceAdapter& activeAdapter, const LocalStoreAnalyticsCheckpoint& checkpoint,
    const std::vector<LocalStoreAnalyticsCheckpointArtifact>& activeArtifacts);

// A dataset error that leaves the dataset resumable: the cancellation or
// deadline error itself (not wrapped), or a first structured error with
// reason source_task_incomplete.
[[nodiscard]] bool isLocalStoreAnalyticsResumablePending(const errors::Error& err);

}  // namespace sellbox::storeengine
