// Template assembly of a joint material and template publish: the extract
// stage's outputs under <work_dir>/template/result become
// <work_dir>/result/template.json, one object per template file with its
// text and the remote image links that belong to it. Also the readers of
// image link lists and user files the collect flows share.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

// Step "assemble-template": does nothing unless the parameter "template" is
// true; otherwise halts while the template directory or its extraction is
// not ready, else writes template.json into the value "result_dir".
// Internal errors: "write template.json: ..." (cli_io_error).
[[nodiscard]] std::expected<void, errors::Error> stepAssembleTemplateJSON(const ctx::Context& context,
                                                                        FlowState& state);

// The remote links, in order and duplicates kept, of a file holding a JSON
// list of texts or an object whose image_list is one; empty when the file
// cannot be read or holds neither.
[[nodiscard]] std::vector<std::string> readTemplateCDNImages(const std::string& path);

// A text beginning with "http://" or "https://" (case-sensitive).
[[nodiscard]] bool isRemoteLink(std::string_view text);

// `text` as a JSON list of texts (null elements read as ""; a null list as
// empty); nullopt for anything else.
[[nodiscard]] std::optional<std::vector<std::string>> decodeTextList(std::string_view text);

// The bytes of a user file in UTF-8, or as they are when no conversion
// applies; the read error when the file cannot be read.
[[nodiscard]] std::expected<std::string, errors::Error> readExternalBytesOrRaw(const std::string& path);

}  // namespace sellbox::execpipeline
