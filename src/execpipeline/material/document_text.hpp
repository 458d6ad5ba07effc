// Text of the seller's documents for the extract stage: Word, PowerPoint and
// Excel through their XML parts, plain text and Markdown, and JSON (whose
// image_list also names remote pictures).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

struct ExtractedText {
  std::string filename;
  std::string content;  // untrimmed
};

// A list value of the flow as texts: a std::vector<std::string> or a JSON
// list (its text elements); empty when missing or of another type.
[[nodiscard]] std::vector<std::string> valueList(const FlowState& state, std::string_view key);

// The bytes when they are valid UTF-8, else their GBK decoding when that
// succeeds, else the bytes unchanged.
[[nodiscard]] std::string decodeUTF8OrGBK(std::string bytes);

[[nodiscard]] std::expected<std::string, errors::Error> extractTextFromTXT(const std::string& path);
// The text and the http(s) picture addresses of a top-level "image_list".
[[nodiscard]] std::expected<std::pair<std::string, std::vector<std::string>>, errors::Error> extractTextFromJSON(
    const std::string& path);
[[nodiscard]] std::expected<std::string, errors::Error> extractTextFromXLSX(const std::string& path);
[[nodiscard]] std::expected<std::string, errors::Error> extractTextFromDOCX(const std::string& path);
[[nodiscard]] std::expected<std::string, errors::Error> extractTextFromPPTX(const std::string& path);
// Paragraph and table-row lines of one Office XML part; a malformed part
// gives what was read before the fault.
[[nodiscard]] std::string parseOfficeOpenXMLText(std::string_view xml);

// The "extract-texts" step: reads the values work_dir, result_dir,
// doc_files and image_list; writes result/extracted_texts.json (and
// image_list.json when JSON documents named pictures); sets extracted_texts
// (a std::vector<ExtractedText>) and image_list (std::vector<std::string>).
[[nodiscard]] std::expected<void, errors::Error> stepExtractTexts(const ctx::Context& context, FlowState& state);

// Material JSON files: two-space indentation, <, > and & escaped, no final
// line break unless asked (the collect stage's files have one), mode 0644.
[[nodiscard]] std::expected<void, errors::Error> writeMaterialJSON(const std::string& path,
                                                                   const nlohmann::ordered_json& value,
                                                                   bool finalLineBreak = false);

}  // namespace sellbox::execpipeline
