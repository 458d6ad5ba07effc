/*
 * Defines the render-selection-messages entry points with fixed answers: the factory returns a
 * null pointer, so its result must be tested before use, and the three functions ignore their
 * arguments and return the error "not built". Callers therefore take the error path and get no
 * payload or seller id.
 */
#include "app/chatanalysis/render_selection_messages_cmd.hpp"

#include <nlohmann/json.hpp>

#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {

std::unique_ptr<cobracmd::Command> newChatAnalysisRenderSelectionMessagesCommand() { return nullptr; }
std::expected<std::string, errors::Error> chatAnalysisLoadRenderCurrentSellerZelID(
    const ChatAnalysisRenderSelectionOptions&, std::string_view) {
  return std::unexpected(errors::New("not built"));
}
std::expected<jsonstrict::Value, errors::Error> chatAnalysisRenderSelectionMessages(
    const ChatAnalysisRenderSelectionOptions&, std::string_view) {
  return std::unexpected(errors::New("not built"));
}
std::expected<jsonstrict::Value, errors::Error> chatAnalysisRenderLoadedSelectionMessages(
    const ChatAnalysisRenderSelectionOptions&, std::string_view, std::string_view,
    const ChatAnalysisLoadedSelectionPair&) {
  return std::unexpected(errors::New("not built"));
}

}  // namespace sellbox::app::chatanalysis
