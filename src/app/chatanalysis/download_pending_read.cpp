// Placeholders until the reading commands are built; this file goes away
// with them.
#include "app/chatanalysis/download.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {

// Returns a null pointer from every command factory in this group, with no error to explain it.
// Callers must test the pointer before they dereference it or add it to a parent command. The
// retry factory leaves its store, flags and runner unread.
std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadStatusCommand() { return nullptr; }
std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadRetryCommand(std::shared_ptr<cache::Store>, GlobalFlags&,
                                                                       std::shared_ptr<executor::Runner>) {
  return nullptr;
}
std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadReadReadyCommand() { return nullptr; }
std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadReadAcquisitionStatsCommand() { return nullptr; }
std::unique_ptr<cobracmd::Command> newChatAnalysisObjectGCCommand() { return nullptr; }

}  // namespace sellbox::app::chatanalysis
