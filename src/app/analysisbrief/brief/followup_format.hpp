// `format-followup`: the answers of follow-up tool calls made small for an
// agent's context. Generic noise cleanup at every depth, then a compaction
// chosen by the query type; five types end as Markdown tables
// (followup_markdown.hpp), the other four as compact JSON.
//
// Numbers are held as the decimal text they had in the input (the JSON
// layer's exact numbers), so a value is shown with the digits it came with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storedata/tables.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::analysisbrief {

// The nine follow-up types in ascending order.
[[nodiscard]] const std::vector<std::string>& followupTypes();

// The input of a formatting command could not be read (a blank path means
// standard input): the caller's mistake, reported with the file's name.
[[nodiscard]] errors::Error inputReadError(std::string_view inputPath, const errors::Error& cause);

// Text form of a loose follow-up value: null or absent "", a text itself,
// a number its decimal text, true/false, an object "map[k:v ...]" in key
// order, a list "[a b ...]".
[[nodiscard]] std::string followupTextForm(const jsonstrict::Value* value);
[[nodiscard]] std::string followupTextForm(const jsonstrict::Value& value);

// The first `maxBytes` bytes of `text`, shortened to the last whole UTF-8
// character so no character is ever split.
[[nodiscard]] std::string followupCutBytes(std::string_view text, std::size_t maxBytes);

// A copy without noise keys and "...DayList" keys at any depth.
[[nodiscard]] jsonstrict::Value followupGenericCleanup(const jsonstrict::Value& value);

// Removes the keys at every depth, in place.
void followupRecursiveDropKeys(jsonstrict::Value& value, const storedata::AnalysisBriefFieldSet& keys);

[[nodiscard]] jsonstrict::Value followupCompactSingleTrade(const jsonstrict::Value& order);

[[nodiscard]] jsonstrict::Value followupCompactProduct(jsonstrict::Value value);
[[nodiscard]] jsonstrict::Value followupCompactTrade(jsonstrict::Value value);
[[nodiscard]] jsonstrict::Value followupCompactVisitor(jsonstrict::Value value);
[[nodiscard]] jsonstrict::Value followupCompactLogistics(jsonstrict::Value value);
[[nodiscard]] jsonstrict::Value followupCompactAccount(jsonstrict::Value value);
[[nodiscard]] jsonstrict::Value followupCompactWeekly(jsonstrict::Value value);
[[nodiscard]] jsonstrict::Value followupCompactFlow(jsonstrict::Value value);
[[nodiscard]] jsonstrict::Value followupCompactAdvisor(jsonstrict::Value value);
[[nodiscard]] jsonstrict::Value followupCompactAds(jsonstrict::Value value);

// Cleanup, then the type's compaction; a Markdown text for the types with
// a renderer. `type` must be one of followupTypes() (else the cleaned value).
[[nodiscard]] jsonstrict::Value formatFollowup(const jsonstrict::Value& value, std::string_view type);

}  // namespace sellbox::app::analysisbrief
