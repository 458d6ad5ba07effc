// The Markdown report a render-report command reads from its --input.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "pathutils/input.hpp"

namespace sellbox::app {

// The --input path `flag` made safe and checked against `bound` before
// anything reads it: the Markdown parser needs many times a file's size in
// memory. A missing file or a folder is "report markdown input does not
// exist" with `missingHint`, an empty file "report markdown input is empty"
// with `emptyHint`, both invalid_parameter_value; another refusal is the
// checker's own.
[[nodiscard]] std::expected<std::string, errors::Error> checkReportMarkdownInput(std::string_view flag,
                                                                                 pathutils::InputBound bound,
                                                                                 std::string missingHint,
                                                                                 std::string emptyHint);

}  // namespace sellbox::app
