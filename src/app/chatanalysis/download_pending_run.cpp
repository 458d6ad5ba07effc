// Placeholders until the blocking run, its errors and the run command are
// built; this file goes away with them.
#include "app/chatanalysis/download.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {

namespace {
// Gives the run-related calls fixed results without starting a run or opening a gateway. Functions
// that return an expected value fail with the internal error built here, and the two error
// constructors return that same error directly. The remaining ones pass their input through, deny
// a conflict or return an empty result.
errors::Error pendingRunError() { return errors::NewInternal("chat-analysis download run is not built yet"); }
}  // namespace

// Returns a copy of the error as it came, so its reason and text reach the caller unchanged.
errors::Error normalizeChatAnalysisDownloadRuntimeError(const errors::Error& err) { return err; }
bool isChatAnalysisRequestBindingConflict(const errors::Error&) { return false; }
// This error and the stage-failed one below are built by the same helper, so a caller cannot tell
// the two apart by their content.
errors::Error newChatAnalysisReadyInconsistentError() { return pendingRunError(); }
errors::Error newChatAnalysisDownloadStageFailedError() { return pendingRunError(); }
// Yields no payload even when the argument holds a runtime error; an empty result here does not
// mean that there was none.
std::optional<jsonstrict::Value> unifyDownloadRuntimeErrorPayload(
    const std::optional<downloadruntime::objectmodel::RuntimeError>&) {
  return std::nullopt;
}
std::expected<jsonstrict::Value, errors::Error> projectDownloadResult(const chatAnalysisDownloadResultProjection&) {
  return std::unexpected(pendingRunError());
}
std::expected<downloads::chatanalysis::CatalogCallerPtr, errors::Error> newDownloadCatalogGateway(
    const ctx::Context&, std::shared_ptr<cache::Store>, GlobalFlags&, std::shared_ptr<executor::Runner>) {
  return std::unexpected(pendingRunError());
}
// The trailing error pointer is not written. Callers must take the failure from the returned value
// and not from that output.
std::expected<jsonstrict::Value, errors::Error> runChatAnalysisDownload(const ctx::Context&,
                                                                         std::shared_ptr<cache::Store>, GlobalFlags&,
                                                                         std::shared_ptr<executor::Runner>,
                                                                         const chatAnalysisDownloadRunInput&,
                                                                         errors::Error*) {
  return std::unexpected(pendingRunError());
}
std::expected<jsonstrict::Value, errors::Error> runChatAnalysisDownloadRequest(cobracmd::Command&,
                                                                                std::shared_ptr<cache::Store>,
                                                                                GlobalFlags&,
                                                                                std::shared_ptr<executor::Runner>,
                                                                                const chatAnalysisDownloadRunOptions&) {
  return std::unexpected(pendingRunError());
}
// Null, like the factories of the reading commands, so it must be tested before use.
std::unique_ptr<cobracmd::Command> newChatAnalysisDownloadRunCommand(std::shared_ptr<cache::Store>, GlobalFlags&,
                                                                     std::shared_ptr<executor::Runner>) {
  return nullptr;
}

}  // namespace sellbox::app::chatanalysis
