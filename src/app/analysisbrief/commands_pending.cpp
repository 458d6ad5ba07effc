// Placeholders until the analysis-brief commands are built; each goes away
// with its command.
#include "app/analysisbrief/commands.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::analysisbrief {

std::unique_ptr<cobracmd::Command> newAnalysisBriefGetDateCommand(const WorkflowGroupInputs&) { return nullptr; }
std::unique_ptr<cobracmd::Command> newAnalysisBriefFetchAllDataCommand(const WorkflowGroupInputs&) { return nullptr; }
std::unique_ptr<cobracmd::Command> newAnalysisBriefCollectDefaultReportDataCommand(const WorkflowGroupInputs&) {
  return nullptr;
}
std::unique_ptr<cobracmd::Command> newAnalysisBriefExportDetailCommand(const WorkflowGroupInputs&) { return nullptr; }

}  // namespace sellbox::app::analysisbrief
