// seal-reply-preview: replies generated in one go from a Ready dataset are
// sealed into the whole reply batch without remote calls.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::cobracmd {
class Command;
}

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisSealReplyPreviewCommand();

[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> chatAnalysisSealReplyPreview(
    std::string_view readyManifestFile, std::string_view readyToken, std::string_view identitySHA256,
    std::string_view requestFile, std::string_view outputDir);

}  // namespace sellbox::app::chatanalysis
