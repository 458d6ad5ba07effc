// Placeholders until request input and run preparation are built; this
// file goes away with them.
#include "app/chatanalysis/download.hpp"

namespace sellbox::app::chatanalysis {

namespace {
// Answers the input and preparation calls with fixed results that do not depend on their
// arguments. Functions that can report failure share the internal error built here; the others
// return a neutral value: false, an empty JSON object or an unset factory. No request is resolved
// and no store location is computed.
errors::Error pendingInputError() { return errors::NewInternal("chat-analysis download input is not built yet"); }
}  // namespace

// Reports false even after request flags were given, so callers cannot use it to detect them.
bool chatAnalysisDownloadRequestFlags::provided() const { return false; }
std::expected<DownloadRequest, errors::Error> resolveDownloadRequest(DownloadInstant,
                                                                     const chatAnalysisDownloadRunOptions&) {
  return std::unexpected(pendingInputError());
}
std::expected<chatAnalysisPreparedRun, errors::Error> prepareChatAnalysisRun(const ctx::Context&, DownloadInstant,
                                                                             const chatAnalysisDownloadRunOptions&) {
  return std::unexpected(pendingInputError());
}
std::expected<std::chrono::nanoseconds, errors::Error> downloadRunTimeout(double) {
  return std::unexpected(pendingInputError());
}
std::expected<chatAnalysisDownloadStoreLocation, errors::Error> resolveStoreRoot(std::string_view, std::string_view,
                                                                                 std::string_view) {
  return std::unexpected(pendingInputError());
}
// The function-local static is one object for the whole process. A factory assigned through the
// returned reference therefore stays in force for later calls.
chatAnalysisSessionResolverFactory& newChatAnalysisSessionResolver() {
  static chatAnalysisSessionResolverFactory f;
  return f;
}
std::expected<void, errors::Error> checkRetryAccountMatch(const std::optional<DownloadAccountBinding>&,
                                                          const std::optional<DownloadAccountBinding>&) {
  return std::unexpected(pendingInputError());
}
jsonstrict::Value chatAnalysisDownloadRequestJSON(const DownloadRequest&) { return jsonstrict::Value::object(); }

}  // namespace sellbox::app::chatanalysis
