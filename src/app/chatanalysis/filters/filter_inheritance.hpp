// fetch-messages from a conversation filter result of one filter id into the
// filters directory of another: the result is copied there once as
// conversations_convfilter_inherited.json, re-labelled for the new id, and
// the messages are collected from that copy.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/chatanalysis/collect/fetch_messages_core.hpp"
#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {

inline constexpr std::string_view kInheritedConversationFile = "conversations_convfilter_inherited.json";

// The filter id of <...>/sessions/<id>/filters (both names in any letter
// case); nullopt for any other shape.
[[nodiscard]] std::optional<std::string> filterIDFromFiltersDir(std::string_view dir);

// Options unchanged unless --output-dir was given and the input is a
// conversation filter result of another filter id; then InputFile and
// OutputDir name the inherited copy and the target filters directory.
[[nodiscard]] std::expected<FetchMessagesOptions, errors::Error>
prepareFilterFetchMessagesOptions(FetchMessagesOptions options);

}  // namespace sellbox::app::chatanalysis
