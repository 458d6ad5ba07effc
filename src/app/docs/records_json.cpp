// The engine's records as the docs commands and artifacts print them: key
// order and omissions as the record types define them.
#include <nlohmann/json.hpp>

#include "app/docs/shared.hpp"
#include "docs/docs.hpp"
#include "docs/workbook/workbook.hpp"

namespace sellbox::app::docs {

using json = nlohmann::ordered_json;
namespace d = sellbox::docs;

namespace {

// The first `cap` of `items` (all when fewer), each as `encode` writes it.
template <class T>
json firstAsJSON(const std::vector<T>& items, std::size_t cap, json (*encode)(const T&)) {
  // Starts from an explicit array, so an empty input or a cap of 0 prints [] and not null. With
  // five items and a cap of 3 the first three are written; nothing in the array shows that others
  // were dropped, so a caller that cuts has to say so itself.
  json out = json::array();
  for (std::size_t i = 0; i < items.size() && i < cap; ++i) out.push_back(encode(items[i]));
  return out;
}

}  // namespace

json headingJSON(const d::Heading& h) {
  return json{{"id", h.ID}, {"level", h.Level}, {"text", h.Text}, {"line", h.Line}};
}

// Callers that want the whole list pass its size as the cap, as inspectResultJSON does.
json headingsJSON(const std::vector<d::Heading>& headings, std::size_t cap) {
  return firstAsJSON(headings, cap, headingJSON);
}

// row_count comes from the record and is written even when rows is left out, so it is not to be
// worked out from the length of the printed rows.
json tableJSON(const d::TableInfo& t) {
  json j = json::object();
  j["id"] = t.ID;
  j["line"] = t.Line;
  if (!t.Columns.empty()) j["columns"] = t.Columns;
  if (!t.Rows.empty()) j["rows"] = t.Rows;
  j["row_count"] = t.RowCount;
  j["delimiter"] = t.Delimiter;
  return j;
}

// The counts are written even at zero, while the lists appear only when they hold something.
// Comments and revisions treat missing text differently: a comment has its text key even when
// empty, a revision drops it. Absent id, author and date are dropped for both.
json docxInfoJSON(const d::DOCXInfo& info) {
  json j = json::object();
  j["has_comments"] = info.HasComments;
  j["comment_count"] = info.CommentCount;
  if (!info.Comments.empty()) {
    json list = json::array();
    for (const d::DOCXComment& c : info.Comments) {
      json e = json::object();
      if (!c.ID.empty()) e["id"] = c.ID;
      if (!c.Author.empty()) e["author"] = c.Author;
      if (!c.Date.empty()) e["date"] = c.Date;
      e["text"] = c.Text;
      list.push_back(std::move(e));
    }
    j["comments"] = std::move(list);
  }
  j["revision_count"] = info.RevisionCount;
  if (!info.Revisions.empty()) {
    json list = json::array();
    for (const d::DOCXRevision& r : info.Revisions) {
      json e = json::object();
      e["type"] = r.Type;
      if (!r.ID.empty()) e["id"] = r.ID;
      if (!r.Author.empty()) e["author"] = r.Author;
      if (!r.Date.empty()) e["date"] = r.Date;
      if (!r.Text.empty()) e["text"] = r.Text;
      list.push_back(std::move(e));
    }
    j["revisions"] = std::move(list);
  }
  // Headers, footers and notes that hold text, which read shows after the body.
  if (!info.OtherParts.empty()) {
    json list = json::array();
    for (const d::DOCXPartText& p : info.OtherParts) {
      // Gives the number of lines and not the lines themselves, which keeps the listing short.
      list.push_back(json{{"kind", p.Kind}, {"part", p.Part}, {"line_count", p.Lines.size()}});
    }
    j["other_parts"] = std::move(list);
  }
  return j;
}

json pptxInfoJSON(const d::PPTXInfo& p) {
  return json{{"slide_count", p.SlideCount},       {"text_slide_count", p.TextSlideCount},
              {"text_line_count", p.TextLineCount}, {"image_count", p.ImageCount},
              {"has_text", p.HasText},             {"needs_ocr", p.NeedsOCR},
              {"diagram_count", p.DiagramCount},   {"chart_count", p.ChartCount},
              {"hidden_slides", p.HiddenSlides},   {"passed_over", p.PassedOver}};
}

namespace {

// has_fields, field_count and, when there are any, the fields.
void addPDFFieldsJSON(json& j, const std::vector<d::PDFField>& fields) {
  // Both keys are derived from the list, so they cannot disagree with the fields printed after
  // them. An empty list yields false and 0 with no fields key.
  j["has_fields"] = !fields.empty();
  j["field_count"] = fields.size();
  if (fields.empty()) return;
  json list = json::array();
  for (const d::PDFField& f : fields) {
    json e{{"name", f.Name}};
    if (!f.QualifiedName.empty()) e["qualified_name"] = f.QualifiedName;
    if (!f.Type.empty()) e["type"] = f.Type;
    if (!f.Value.empty()) e["value"] = f.Value;
    list.push_back(std::move(e));
  }
  j["fields"] = std::move(list);
}

}  // namespace

json pdfInfoJSON(const d::PDFInfo& p) {
  json j{{"page_count", p.PageCount},   {"stream_count", p.StreamCount}, {"text_line_count", p.TextLineCount},
         {"image_count", p.ImageCount}, {"has_text", p.HasText},         {"needs_ocr", p.NeedsOCR}};
  // Written only when true; a reader takes a missing key to mean that the figures are not from a
  // sample.
  if (p.Sampled) j["sampled"] = true;
  addPDFFieldsJSON(j, p.Fields);
  return j;
}

// Only kind is certain to be present. The remaining keys depend on which members the record has
// filled, so one function serves several kinds of structure.
json structureJSON(const d::StructureInfo& s) {
  json j = json::object();
  j["kind"] = s.Kind;
  if (!s.Title.empty()) j["title"] = s.Title;
  if (!s.Root.empty()) j["root"] = s.Root;
  if (!s.Keys.empty()) j["keys"] = s.Keys;
  if (!s.Paths.empty()) j["paths"] = s.Paths;
  if (!s.Links.empty()) j["links"] = s.Links;
  if (!s.Namespaces.empty()) j["namespaces"] = s.Namespaces;
  return j;
}

// lastRow limits the cell marks to the rows a caller shows, and cells switches their listing off
// altogether. Sheets, passed_over and cell_count are not affected by either, so the totals stay
// those of the whole workbook.
json xlsxInfoJSON(const d::XLSXInfo& info, std::size_t lastRow, bool cells) {
  json j = json::object();
  j["date_system"] = info.DateSystem;
  json sheets = json::array();
  for (const d::XLSXSheetInfo& s : info.Sheets) {
    json e{{"name", s.Name}, {"state", s.State}, {"hidden", s.Hidden()}};
    if (!s.Table.empty()) e["table"] = s.Table;
    sheets.push_back(std::move(e));
  }
  j["sheets"] = std::move(sheets);
  if (!info.PassedOver.empty()) j["passed_over"] = info.PassedOver;
  // Counts marks, not cells: a run of equal marks down a column is one entry here, and its length
  // is given by count below.
  j["cell_count"] = info.Cells.size();
  if (!cells) {
    // Marks that exist but are not listed still count as truncated, so a reader does not take the
    // missing list for a workbook without any.
    if (!info.Cells.empty()) j["cells_truncated"] = true;
    return j;
  }
  json list = json::array();
  for (const d::XLSXCellMark& m : info.Cells) {
    // The test is on Row, while the printed reference uses FirstRow and LastRow. A run that passes
    // the test is printed with its full range, not cut at lastRow.
    if (m.Row > lastRow) continue;
    const std::string first = d::columnLetters(m.Column) + std::to_string(m.FirstRow);
    json e{{"sheet", m.Sheet}, {"cell", first}, {"kind", m.Kind}};
    // A mark that covers several rows gets a range and an inclusive count. In column C from row 2
    // to row 5 the cell is C2, the range C2:C5 and the count 5 - 2 + 1 = 4; a single cell has
    // neither key.
    if (m.LastRow > m.FirstRow) {
      e["range"] = first + ":" + d::columnLetters(m.Column) + std::to_string(m.LastRow);
      e["count"] = m.LastRow - m.FirstRow + 1;
    }
    if (!m.Value.empty()) e["value"] = m.Value;
    if (!m.ISO.empty()) e["iso"] = m.ISO;
    // Whether the shown text is a formula's or a value's, where it could be either.
    if (m.Kind == "formula" || m.Kind == "text") {
      e["formula"] = m.Formula;
      // False for kind "formula" and true for kind "text", the only two kinds that reach this
      // line.
      e["cached"] = m.Kind != "formula";
    }
    list.push_back(std::move(e));
  }
  // Compares what was written with what exists, so the flag appears when the row test skipped at
  // least one mark: 10 marks with 7 listed sets it, 10 listed does not. It has to run before the
  // list is moved into the result.
  if (list.size() < info.Cells.size()) j["cells_truncated"] = true;
  j["cells"] = std::move(list);
  return j;
}

// needs_llm is written whatever its value, but needs_ocr only when true.
json summaryJSON(const d::Summary& s) {
  json j{{"title", s.Title},
         {"title_source", s.TitleSource},
         {"title_confidence", s.TitleConfidence},
         {"outline_count", s.OutlineCount},
         {"table_count", s.TableCount},
         {"chunk_count", s.ChunkCount},
         {"needs_llm", s.NeedsLLM}};
  if (s.NeedsOCR) j["needs_ocr"] = true;
  return j;
}

// The blocks for single formats are optional members, dereferenced only after their test, and a
// result without one has no such key. Outline and tables are written uncut.
json inspectResultJSON(const d::InspectResult& r) {
  json j = json::object();
  j["file"] = manifestJSON(r.File);
  j["summary"] = summaryJSON(r.Summary);
  if (!r.Outline.empty()) j["outline"] = headingsJSON(r.Outline, r.Outline.size());
  if (!r.Tables.empty()) {
    json tables = json::array();
    for (const d::TableInfo& t : r.Tables) tables.push_back(tableJSON(t));
    j["tables"] = std::move(tables);
  }
  if (r.DOCX) j["docx"] = docxInfoJSON(*r.DOCX);
  if (r.PPTX) j["pptx"] = pptxInfoJSON(*r.PPTX);
  if (r.PDF) j["pdf"] = pdfInfoJSON(*r.PDF);
  if (r.Struct) j["structure"] = structureJSON(*r.Struct);
  if (r.XLSX) j["xlsx"] = xlsxInfoJSON(*r.XLSX);
  return j;
}

json markdownResultJSON(const d::MarkdownResult& r) {
  json j{{"file", manifestJSON(r.File)},
         {"markdown", r.Markdown},
         {"char_count", r.CharCount},
         {"line_count", r.LineCount}};
  if (r.XLSX) j["xlsx"] = xlsxInfoJSON(*r.XLSX);
  return j;
}

json issueJSON(const d::ValidationIssue& i) {
  json j{{"type", i.Type}, {"severity", i.Severity}, {"message", i.Message}};
  if (i.Line != 0) j["line"] = i.Line;
  if (!i.Sheet.empty()) j["sheet"] = i.Sheet;
  if (!i.Cell.empty()) j["cell"] = i.Cell;
  if (!i.Formula.empty()) j["formula"] = i.Formula;
  if (!i.Value.empty()) j["value"] = i.Value;
  return j;
}

json issuesJSON(const std::vector<d::ValidationIssue>& issues, std::size_t cap) {
  return firstAsJSON(issues, cap, issueJSON);
}

json xlsxValidationJSON(const d::XLSXValidation& x) {
  json j = json::object();
  // Null says that the list of sheets was not established, which an empty array would hide. The
  // parentheses matter: with braces the JSON library can wrap the list in a second array.
  j["sheets"] = x.Sheets ? json(*x.Sheets) : json(nullptr);
  j["formula_count"] = x.FormulaCount;
  j["error_count"] = x.ErrorCount;
  j["style_issue_count"] = x.StyleIssueCount;
  if (x.UnknownNameCount != 0) j["unknown_name_count"] = x.UnknownNameCount;
  if (!x.Features.empty()) j["features"] = x.Features;
  return j;
}

// The record's own has_fields and field_count are written first and stand when no fields are
// listed. When some are, addPDFFieldsJSON assigns both again from the list; the keys keep their
// place, as assigning to an existing key does not move it.
json pdfFormJSON(const d::PDFFormValidation& p) {
  json j{{"page_count", p.PageCount},   {"image_count", p.ImageCount}, {"text_line_count", p.TextLineCount},
         {"needs_ocr", p.NeedsOCR},     {"has_fields", p.HasFields},   {"field_count", p.FieldCount}};
  if (!p.Fields.empty()) addPDFFieldsJSON(j, p.Fields);
  return j;
}

// valid is taken from the record and not worked out from the issues printed beside it. The docx
// and pptx blocks match those of inspect, but xlsx and pdf have a different shape under the same
// key, so a reader has to know which command wrote them.
json validationResultJSON(const d::ValidationResult& r) {
  json j = json::object();
  j["file"] = manifestJSON(r.File);
  j["valid"] = r.Valid;
  if (!r.Issues.empty()) j["issues"] = issuesJSON(r.Issues, r.Issues.size());
  if (!r.Warnings.empty()) j["warnings"] = issuesJSON(r.Warnings, r.Warnings.size());
  if (r.DOCX) j["docx"] = docxInfoJSON(*r.DOCX);
  if (r.XLSX) j["xlsx"] = xlsxValidationJSON(*r.XLSX);
  if (r.PPTX) j["pptx"] = pptxInfoJSON(*r.PPTX);
  if (r.PDF) j["pdf"] = pdfFormJSON(*r.PDF);
  return j;
}

}  // namespace sellbox::app::docs
