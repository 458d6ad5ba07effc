/*
 * Turns a file's bytes into a ParsedDocument according to the type inferred from its path. PDF
 * goes through text extraction and then the Markdown scan, the other named formats go to parsers
 * of their own, and whatever is left is read as text at the end.
 */
#include "docs/docs.hpp"
#include "docs/text_tables.hpp"

namespace sellbox::docs {

ParsedDocument parsedTextDocument(std::string_view text) {
  ParsedDocument doc;
  doc.Text = std::string(text);
  doc.Lines = splitLines(text);
  doc.Headings = markdownOutline(doc.Lines);
  doc.Tables = markdownTables(doc.Lines);
  return doc;
}

ParsedDocument parseDocument(std::string_view path, std::string_view content) {
  const std::string type = inferType(path);
  if (type == "pdf") return parsedTextDocument(extractPDFText(content));
  if (type == "docx") return parseDOCX(content);
  if (type == "xlsx" || type == "xlsm") return parseXLSX(content);
  if (type == "pptx") return parsePPTX(content);
  if (type == "xml") return parseXMLDocument(content);
  if (type == "yaml" || type == "yml") return parseYAMLDocument(content);
  if (type == "html") return parseHTMLDocument(content);
  ParsedDocument doc;
  doc.Text = std::string(content);
  doc.Lines = splitLines(content);
  doc.Headings = markdownOutline(doc.Lines);
  // The one step that differs from parsedTextDocument: the table detector is given the type and
  // the raw content as well as the lines.
  doc.Tables = detectTables(type, content, doc.Lines);
  return doc;
}

}  // namespace sellbox::docs
