// The commands of `sellbox workflow analysis-brief`, each built from the
// workflow group's inputs (catalog cache store, global flags, tool runner).
#pragma once

#include <memory>

#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"

namespace sellbox::app::analysisbrief {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newAnalysisBriefGetDateCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newAnalysisBriefFetchAllDataCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newAnalysisBriefCollectDefaultReportDataCommand(
    const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newAnalysisBriefFormatBriefCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newAnalysisBriefFormatFollowupCommand(
    const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newAnalysisBriefPrepareContextCommand(
    const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newAnalysisBriefExportDetailCommand(const WorkflowGroupInputs& inputs);

}  // namespace sellbox::app::analysisbrief
