// Three-way compilation of a finished optimisation task: the task's result
// (what the AI proposes), the product's edit context (the current values,
// source of every `before`) and the items the seller selected (what was
// authorised) become one parameter object per edit group, a field-level
// preview and lists of errors and warnings.
//
// Conservative by design: only basicInfo (title, attributes, main images),
// trade (SKU texts and images) and detail (selling point) are written back;
// no operation but ADD, EDIT and REPLACE is ever emitted; a value equal to
// the current one is skipped; any error makes the whole output invalid.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "ir/json_value.hpp"

namespace sellbox::execpipeline {

// The write-back groups, in compilation, preview and file order.
[[nodiscard]] const std::vector<std::string>& optimizeWriteBackGroups();

struct OptimizeCompileOutput {
  // True only when no error was recorded.
  bool Valid = false;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  // Group -> its parameter object (always with `productId`), in group order;
  // only groups with a key besides `productId`.
  std::vector<std::pair<std::string, ir::JSONValue>> EditParams;
  // A JSON list of preview entries.
  ir::JSONValue Preview;
  // A JSON list of item outcomes; absent unless the output is valid.
  ir::JSONValue ItemOutcomes;
};

// Inputs are decoded with exact numbers; none of them is changed.
[[nodiscard]] OptimizeCompileOutput optimizeCompileResult(const nlohmann::ordered_json& result,
                                                          const nlohmann::ordered_json& items,
                                                          const nlohmann::ordered_json& context,
                                                          std::string_view productId);

// The object that holds the edit groups: the value itself, or the object
// found under `data` / `model` (possibly a JSON text) or their `result`.
// The error's text is the message for the error list.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> optimizeUnwrapComponents(
    const nlohmann::ordered_json& value, std::string_view label);

// The selected items of items.json (a list, or an object with an `items`
// list): their object elements in order.
[[nodiscard]] std::vector<nlohmann::ordered_json> optimizeSelectedItems(const nlohmann::ordered_json& items);

}  // namespace sellbox::execpipeline
