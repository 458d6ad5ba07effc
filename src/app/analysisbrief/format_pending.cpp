// Placeholders until the brief formatting commands are built; each goes away
// with its command.
#include "app/analysisbrief/commands.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::analysisbrief {

std::unique_ptr<cobracmd::Command> newAnalysisBriefFormatBriefCommand(const WorkflowGroupInputs&) { return nullptr; }
std::unique_ptr<cobracmd::Command> newAnalysisBriefFormatFollowupCommand(const WorkflowGroupInputs&) {
  return nullptr;
}
std::unique_ptr<cobracmd::Command> newAnalysisBriefPrepareContextCommand(const WorkflowGroupInputs&) {
  return nullptr;
}

}  // namespace sellbox::app::analysisbrief
