// Test support for the selection tests and those that start from a sealed
// selection: what select-buyers hands the selection writer for a filter run.
#pragma once

#include <string>
#include <string_view>

#include "app/chatanalysis/selection/selection_snapshot.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis::selectiontest {

// The selection of `conversations` (a JSON list) from the filter run `dir`'s
// convfilter_all result, described "d".
inline SelectionWriteInput SelectionInput(const std::string& dir, std::string_view conversations) {
  SelectionWriteInput in;
  in.filterRunDir = dir;
  in.sourceConversationFile = dir + "/filters/conversations_convfilter_all.json";
  in.selection = {{"schemaVersion", 1}, {"description", "d"}};
  const jsonstrict::Value list = *jsonstrict::Decode(conversations);
  in.conversations.assign(list.begin(), list.end());
  return in;
}

}  // namespace sellbox::app::chatanalysis::selectiontest
