// Test helpers of src/docs: ZIP packages built in memory, and the engine's
// operations on a document named by a path alone.
#pragma once

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "docs/docs.hpp"
#include "pdfrender/classic_pdf.hpp"

namespace sellbox::docs::testing {

// A ZIP archive holding the entries in the given order (Deflate).
inline std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // The extra reference keeps the buffer alive past zip_close, which gives up the archive's own
  // reference. Without it the finished bytes would be gone before they are read back below.
  zip_source_keep(buffer);
  // ZIP_TRUNCATE starts an empty archive whatever the source holds, so the zero-length buffer is
  // not rejected as a malformed ZIP.
  zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : entries) {
    // libzip releases this block with free(), so it must come from malloc. The extra byte keeps
    // the request above zero for an empty entry, where malloc may return null.
    char* copy = static_cast<char*>(malloc(data.size() + 1));
    memcpy(copy, data.data(), data.size());
    // The last argument, 1, hands the copy over to the source. The bytes are read when zip_close
    // writes the archive, not here.
    zip_source_t* s = zip_source_buffer(z, copy, data.size(), 1);
    // A successful add passes s to the archive, so it is not freed here. The flag marks the name
    // as UTF-8.
    zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  // Compression and writing into the buffer happen at this point, so the buffer can be opened for
  // reading only afterwards.
  zip_close(z);
  std::string out;
  zip_source_open(buffer);
  char buf[4096];
  zip_int64_t n;
  while ((n = zip_source_read(buffer, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  zip_source_close(buffer);
  // Drops the reference taken by zip_source_keep, the last one left.
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

// A PDF of the given object bodies (object n is bodies[n-1], the catalog
// first) with a classic cross-reference table.
inline std::string classicPDF(const std::vector<std::string>& bodies) { return pdfrender::ClassicPDF(bodies); }

// A one-sheet workbook of `rows` rows of five typed cells (shared and inline
// strings, integers, decimals, booleans), for the benchmarks.
inline std::string benchWorkbook(int rows) {
  std::string shared = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  std::string sheet =
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  for (int r = 1; r <= rows; ++r) {
    // Each row brings a string of its own, so the shared table grows with the sheet.
    shared += "<si><t>product " + std::to_string(r) + "</t></si>";
    const std::string n = std::to_string(r);
    // Shared-string indexes count from 0, so row r points at r - 1. Row 100 holds index 99
    // ("product 100"), 300, 3.5 (100 % 97 is 3), "note 100" and true.
    sheet += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(r - 1) + "</v></c><c r=\"B" + n +
             "\"><v>" + std::to_string(r * 3) + "</v></c><c r=\"C" + n + "\"><v>" + std::to_string(r % 97) +
             ".5</v></c><c r=\"D" + n + "\" t=\"inlineStr\"><is><t>note " + n + "</t></is></c><c r=\"E" + n +
             "\" t=\"b\"><v>1</v></c></row>";
  }
  shared += "</sst>";
  sheet += "</sheetData></worksheet>";
  // The sheet is reached through its relationship id: the workbook names rId1, and the
  // relationship of that id gives a target relative to xl/. The two ids, and the target and the
  // last entry's name, must stay in step.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"xl/workbook.xml",
       "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Data\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {"xl/sharedStrings.xml", shared},
      {"xl/worksheets/sheet1.xml", sheet}};
  return makeZip(entries);
}

// Climbs two directories from the source directory to the root that holds tests/. When
// SELLBOX_TEST_SRCDIR is unset the fallback is relative, so the test must then run from that root.
inline std::string fixturePath(const std::string& name) {
  const char* src = std::getenv("SELLBOX_TEST_SRCDIR");
  return std::string(src ? src : "src/docs") + "/../../tests/e2e/fixtures/docs/" + name;
}

}  // namespace sellbox::docs::testing

// The operations on a document of the type its name gives, as the intake
// decides it for content that opens as that type.
namespace sellbox::docs {

// The path alone picks the type and the content is passed on unexamined, so a test that wants
// another type changes the name.
inline Document namedDocument(std::string_view path, std::string_view content) {
  return {path, content, documentType(path)};
}
// The inner call passes a Document, so overload resolution picks the engine's function and not
// this one again. The overloads below rely on the same difference in parameters.
inline ParsedDocument parseDocument(std::string_view path, std::string_view content) {
  return parseDocument(namedDocument(path, content));
}
inline InspectResult Inspect(std::string_view path, std::string_view content) {
  return Inspect(namedDocument(path, content));
}
inline MarkdownResult ReadMarkdown(std::string_view path, std::string_view content) {
  return ReadMarkdown(namedDocument(path, content));
}
inline DigestResult Digest(std::string_view path, std::string_view content) {
  return Digest(namedDocument(path, content));
}
inline ValidationResult Validate(std::string_view path, std::string_view content) {
  return Validate(namedDocument(path, content));
}
inline ChunkResult ChunkDocumentResult(std::string_view path, std::string_view content, const ChunkOptions& o) {
  return ChunkDocumentResult(namedDocument(path, content), o);
}
inline Extracted ExtractTarget(std::string_view path, std::string_view content, std::string_view target,
                               const ChunkOptions& o) {
  return ExtractTarget(namedDocument(path, content), target, o);
}
inline Extracted ExtractNamedChunk(std::string_view path, std::string_view content, std::string_view name,
                                   const ChunkOptions& o) {
  return ExtractNamedChunk(namedDocument(path, content), name, o);
}
inline Extracted ExtractRange(std::string_view path, std::string_view content, std::string_view sheet,
                              std::string_view range) {
  return ExtractRange(namedDocument(path, content), sheet, range);
}
inline Extracted ExtractPage(std::string_view path, std::string_view content, int page) {
  return ExtractPage(namedDocument(path, content), page);
}
inline Extracted ExtractSlide(std::string_view path, std::string_view content, int slide) {
  return ExtractSlide(namedDocument(path, content), slide);
}
// The type comes from `path`; `outPath` has no say in it.
inline std::expected<Applied, PlanRefusal> Apply(std::string_view path, std::string_view content,
                                                 const ApplyPlan& plan, std::string_view outPath) {
  return Apply(namedDocument(path, content), plan, outPath);
}
inline std::expected<std::string, EditRefusal> applyText(std::string_view path, std::string_view text,
                                                         const std::vector<ApplyOperation>& ops) {
  return applyText(namedDocument(path, text), ops);
}
// The line count is the caller's and is not checked against the content here.
inline FileManifest Manifest(std::string_view path, std::string_view content, int lineCount) {
  return Manifest(namedDocument(path, content), lineCount);
}
// A replace_text operation of a plan.
inline ApplyOperation replaceTextOp(std::string old, std::string text, bool all = false) {
  // Fields not set below keep the defaults of ApplyOperation.
  ApplyOperation op;
  op.Op = "replace_text";
  op.Old = std::move(old);
  op.Text = std::move(text);
  op.ReplaceAll = all;
  return op;
}

}  // namespace sellbox::docs
