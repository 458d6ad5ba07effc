// The tiered analysis brief: the text form of loose values that every
// section uses, the header, the report context, the Tier-1 Markdown and
// formatBrief, which also writes the Tier-2 detail files.
#pragma once

#include <string>

#include "jsonstrict/json.hpp"

namespace sellbox::app::analysisbrief {

// The default text form of a value: a text unchanged; true/false; integers
// and number literals as their digits; doubles as the shortest digits,
// plain when the decimal exponent is -4..5, else "1.5e+06"; objects as
// "map[k:v ...]" with sorted keys; lists as "[a b]"; null "<nil>".
[[nodiscard]] std::string briefTextForm(const jsonstrict::Value& value);
// The same, but "" for an absent (nullptr) or null value.
[[nodiscard]] std::string briefText(const jsonstrict::Value* value);

// "# 经营数据摘要", the fact line, the error and warning lines.
[[nodiscard]] std::string briefBuildHeader(const jsonstrict::Value& input);
// im, ads, status, warnings, errors and the optional shop_name / shop_id.
[[nodiscard]] jsonstrict::Value briefBuildReportContext(const jsonstrict::Value& input);
// The Tier-1 brief: header and the non-empty sections joined by rules.
[[nodiscard]] std::string briefBuildMarkdown(const jsonstrict::Value& input);

// The brief result of a fetch-all-data result object (a non-object counts
// as an empty one). The Tier-2 files go to <baseDir>/.sellbox_tmp/tier2;
// an empty baseDir is the working directory. Never fails: a detail file
// that cannot be written is left out and named in "warnings".
[[nodiscard]] jsonstrict::Value formatBrief(const jsonstrict::Value& input, const std::string& baseDir = {});

}  // namespace sellbox::app::analysisbrief
