// Placeholders until the async launch is built; this file goes away with it.
#include "app/chatanalysis/download.hpp"

namespace sellbox::app::chatanalysis {

std::expected<void, errors::Error> validateChatAnalysisDownloadRunMode(std::string_view) { return {}; }
std::expected<jsonstrict::Value, errors::Error> startChatAnalysisDownloadAsync(cobracmd::Command&,
                                                                               const chatAnalysisDownloadRunOptions&) {
  return std::unexpected(errors::NewInternal("chat-analysis async download is not built yet"));
}

}  // namespace sellbox::app::chatanalysis
