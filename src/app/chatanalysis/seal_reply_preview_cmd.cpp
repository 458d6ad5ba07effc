/*
 * Sealing a reply preview returns a "not built" error and writes nothing to the output directory.
 * The command factory returns a null pointer, which a caller has to check before use.
 */
#include "app/chatanalysis/seal_reply_preview_cmd.hpp"

#include <nlohmann/json.hpp>

#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {

std::unique_ptr<cobracmd::Command> newChatAnalysisSealReplyPreviewCommand() { return nullptr; }
std::expected<jsonstrict::Value, errors::Error> chatAnalysisSealReplyPreview(std::string_view, std::string_view,
                                                                            std::string_view, std::string_view,
                                                                            std::string_view) {
  return std::unexpected(errors::New("not built"));
}

}  // namespace sellbox::app::chatanalysis
