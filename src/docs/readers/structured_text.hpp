// YAML, XML and HTML read by line scans, patterns and the XML tokenizer; no
// YAML or HTML parser is involved and malformed input never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docs/model.hpp"

namespace sellbox::docs {


[[nodiscard]] std::optional<StructureInfo> inspectStructuredText(std::string_view type, std::string_view content);
[[nodiscard]] ParsedDocument parseYAMLDocument(std::string_view content);
[[nodiscard]] ParsedDocument parseXMLDocument(std::string_view content);
[[nodiscard]] ParsedDocument parseHTMLDocument(std::string_view content);
[[nodiscard]] std::vector<Heading> yamlOutline(const std::vector<std::string>& lines);
[[nodiscard]] std::vector<std::string> yamlKeys(const std::vector<std::string>& lines);
// With `pathOffsets`, the byte offset where each path's first element opens.
[[nodiscard]] StructureInfo inspectXML(std::string_view content, std::vector<std::size_t>* pathOffsets = nullptr);
[[nodiscard]] StructureInfo inspectHTML(std::string_view content);
[[nodiscard]] std::string renderHTMLMarkdown(std::string_view content);
// A page whose bytes are no UTF-8, as UTF-8 read in the charset its first
// bytes declare; nullopt when it is UTF-8, declares none, or declares one
// this reader does not know.
[[nodiscard]] std::optional<std::string> htmlInDeclaredCharset(std::string_view content);
[[nodiscard]] std::string htmlTitle(std::string_view content);
[[nodiscard]] std::vector<Heading> htmlOutline(std::string_view content);
[[nodiscard]] std::vector<TableInfo> htmlTables(std::string_view content);
[[nodiscard]] std::vector<std::string> htmlLinks(std::string_view content);
[[nodiscard]] std::vector<std::string> htmlTextLines(std::string_view content);
[[nodiscard]] std::string cleanHTMLText(std::string_view fragment);

}  // namespace sellbox::docs
