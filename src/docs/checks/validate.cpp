// Validation of a document as its format's readers take it: Markdown, YAML,
// JSON Lines and other text, DOCX, XLSX (parts, sheet names, defined names,
// tables and formulas), XML, delimited files and PDF forms. Each finding is
// an issue of the one ValidationResult that Validate returns.
#include <cmark-gfm.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "docs/budget.hpp"
#include "docs/docs.hpp"
#include "docs/package/xml.hpp"
#include "docs/patterns.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/readers/pdf.hpp"
#include "docs/readers/pdf_form.hpp"
#include "docs/readers/structured_text.hpp"
#include "docs/readers/text_tables.hpp"
#include "docs/readers/yaml.hpp"
#include "docs/workbook/formula.hpp"
#include "docs/workbook/sheet_refs.hpp"
#include "docs/workbook/workbook.hpp"
#include "strutil/parser_heap.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {

ValidationIssue issue(std::string type, std::string severity, std::string message, int line = 0,
                      std::string value = {}) {
  ValidationIssue i;
  i.Type = std::move(type);
  i.Severity = std::move(severity);
  i.Message = std::move(message);
  i.Line = line;
  i.Value = std::move(value);
  return i;
}

ValidationIssue error(std::string type, std::string message, int line = 0, std::string value = {}) {
  return issue(std::move(type), "error", std::move(message), line, std::move(value));
}

bool allWhiteSpace(std::string_view s) { return trimSpace(s).empty(); }

ValidationIssue warning(std::string type, std::string message, int line = 0, std::string value = {}) {
  return issue(std::move(type), "warning", std::move(message), line, std::move(value));
}

cmark_mem* markdownParserMemory() {
  static cmark_mem mem{&strutil::ParserHeap::AllocateZeroed, &strutil::ParserHeap::Reallocate,
                       static_cast<void (*)(void*)>(&strutil::ParserHeap::Release)};
  return &mem;
}

// The lines on which CommonMark opens a heading and those on which it opens
// a paragraph, 1-based; nullopt when the parser ran out of memory.
struct MarkdownBlockStarts {
  std::set<int> Headings, Paragraphs;
};
std::optional<MarkdownBlockStarts> markdownBlockStarts(std::string_view content) {
  MarkdownBlockStarts out;
  // The parser allocates on a heap of its own: running out of memory in it
  // throws rather than aborts, and the heap's end frees the tree at once.
  strutil::ParserHeap heap;
  try {
    heap.Call([&] {
      cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_DEFAULT, markdownParserMemory());
      cmark_parser_feed(parser, content.data(), content.size());
      cmark_node* doc = cmark_parser_finish(parser);
      cmark_iter* it = cmark_iter_new(doc);
      for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* n = cmark_iter_get_node(it);
        const cmark_node_type type = cmark_node_get_type(n);
        if (type == CMARK_NODE_HEADING) out.Headings.insert(cmark_node_get_start_line(n));
        if (type == CMARK_NODE_PARAGRAPH) out.Paragraphs.insert(cmark_node_get_start_line(n));
      }
    });
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return out;
}

// Lines that begin a paragraph with what looks like a heading marker but is
// none to CommonMark ("#Title", seven "#"): a heading meant and not written,
// so a warning. A "#" that CommonMark reads as a heading, as code or as a
// paragraph's wrapped line is no finding.
std::vector<ValidationIssue> validateMarkdown(std::string_view content, const std::vector<std::string>& lines) {
  std::vector<ValidationIssue> out;
  const std::optional<MarkdownBlockStarts> starts = markdownBlockStarts(content);
  if (!starts) {
    out.push_back(issue("markdown_headings_not_checked", "info",
                        "Markdown headings were not checked: the document is too large for the Markdown parser."));
    return out;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int line = static_cast<int>(i + 1);
    if (!starts->Paragraphs.contains(line) || starts->Headings.contains(line)) continue;
    const std::string t = trimSpace(lines[i]);
    if (!t.starts_with('#')) continue;
    std::size_t run = 0;
    while (run < t.size() && t[run] == '#') ++run;
    if (run > 6) {
      out.push_back(warning("invalid_markdown_heading_level",
                            "Markdown heading level must be between 1 and 6; this line reads as text.", line, t));
    } else if (run < t.size()) {
      out.push_back(warning("malformed_markdown_heading",
                            "Markdown heading marker must be followed by a space; this line reads as text.", line, t));
    }
  }
  return out;
}

// Whether `line` indents with a tab: one among the blanks before its first
// other character.
bool yamlTabIndented(std::string_view line) {
  for (char c : line) {
    if (c == '\t') return true;
    if (c != ' ') return false;
  }
  return false;
}

// The documents as the YAML library reads them: a key repeated within one
// top-level mapping, then the first fault. A tab is YAML's own where the
// parser takes it (inside quotes, block text, after a key); a fault on a
// line indented with one is reported as that indentation.
std::vector<ValidationIssue> validateYAML(std::string_view content, const std::vector<std::string>& lines) {
  std::vector<ValidationIssue> out;
  YAMLCheck check = checkYAML(content);
  for (const YAMLDuplicateKey& d : check.Duplicates) {
    out.push_back(error("yaml_duplicate_top_level_key", "YAML has a duplicate top-level key.", d.Line,
                        d.Key + " first_seen_line=" + std::to_string(d.FirstLine)));
  }
  auto& fault = check.Fault;
  // The parser meets an unclosed construct after the last line; it is
  // reported just past the end of that line.
  if (fault && !lines.empty() && fault->Line > static_cast<int>(lines.size())) {
    fault->Line = static_cast<int>(lines.size());
    fault->Column = static_cast<int>(lines.back().size()) + 1;
  }
  if (fault && fault->Line >= 1 && fault->Line <= static_cast<int>(lines.size()) &&
      yamlTabIndented(lines[static_cast<std::size_t>(fault->Line - 1)])) {
    out.push_back(error("yaml_tab_indentation", "YAML indentation should use spaces, not tabs.", fault->Line));
  } else if (fault) {
    out.push_back(error("invalid_yaml",
                        "YAML syntax error on line " + std::to_string(fault->Line) + ", column " +
                            std::to_string(fault->Column) + ": " + fault->Problem,
                        fault->Line));
  } else if (!check.Unavailable.empty()) {
    out.push_back(issue("yaml_syntax_not_checked", "warning",
                        "YAML syntax was not checked: the YAML library (Debian package libyaml-0-2) cannot be "
                        "loaded: " + check.Unavailable));
  }
  return out;
}

std::vector<ValidationIssue> validateJSONL(const std::vector<std::string>& lines) {
  std::vector<ValidationIssue> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string t = trimSpace(lines[i]);
    if (t.empty() || isOneJSONValue(t)) continue;
    out.push_back(error("invalid_jsonl_line", "Line is not valid JSON.", static_cast<int>(i + 1)));
  }
  return out;
}

std::vector<ValidationIssue> validateTextLike(std::string_view type, std::string_view content,
                                              const std::vector<std::string>& lines) {
  if (allWhiteSpace(content)) return {error("empty_document", "Document is empty.")};
  // A page in the charset it declares reads as that charset's text.
  if (!strutil::ValidUTF8(content) && !(type == "html" && htmlInDeclaredCharset(content))) {
    return {error("invalid_utf8", "Document is not valid UTF-8 text.")};
  }
  if (type == "md") return validateMarkdown(content, lines);
  if (type == "yml" || type == "yaml") return validateYAML(content, lines);
  if (type == "jsonl") return validateJSONL(lines);
  if (type == "json") {
    if (!isOneJSONValue(content)) return {error("invalid_json", "Document is not valid JSON.")};
    return {};
  }
  if (type == "xml") return validateXML(content);
  if (type == "csv") return validateDelimited(content, ',');
  if (type == "tsv") return validateDelimited(content, '\t');
  return {};
}

std::vector<ValidationIssue> validateDOCX(const std::optional<DOCXInfo>& info) {
  std::vector<ValidationIssue> out;
  if (!info) return out;
  if (info->CommentCount >= 1) {
    out.push_back(issue("docx_comments_present", "warning",
                        "DOCX contains comments. Review them before using the document as final output.", 0,
                        std::to_string(info->CommentCount)));
  }
  if (info->RevisionCount >= 1) {
    out.push_back(issue("docx_tracked_changes_present", "warning",
                        "DOCX contains tracked changes. Accept/reject or preserve them intentionally before final "
                        "delivery.",
                        0, std::to_string(info->RevisionCount)));
  }
  return out;
}

int atoiDefault(std::string_view text, int fallback) {
  const std::string t = strutil::Trim(text);
  if (t.empty()) return fallback;
  std::size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0;
  if (i >= t.size()) return fallback;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return fallback;
    v = v * 10 + (t[i] - '0');
    if (v > 2147483647LL) return fallback;
  }
  return static_cast<int>(t[0] == '-' ? -v : v);
}

std::string stripFormulaStringLiterals(std::string_view formula) {
  std::string out(formula);
  bool in = false;
  for (char& c : out) {
    if (c == '"') {
      in = !in;
      c = ' ';
    } else if (in) {
      c = ' ';
    }
  }
  return out;
}

struct SheetRefSpan {
  std::string Name;
  std::size_t Begin = 0, End = 0;  // the name as written, quotes included, without the "!"
};

// The sheet names written in front of "!": quoted ones with their doubled
// apostrophes read as one, unquoted ones as written. The error #REF! (what
// is left of a reference that lost its cell) names no sheet.
std::vector<SheetRefSpan> formulaSheetRefSpans(std::string_view formula) {
  std::vector<SheetRefSpan> out;
  const re2::StringPiece input(formula.data(), formula.size());
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  while (pos < formula.size() &&
         reFormulaSheetRef().Match(input, pos, formula.size(), re2::RE2::UNANCHORED, groups, 3)) {
    const auto begin = static_cast<std::size_t>(groups[0].data() - formula.data());
    const std::size_t end = begin + groups[0].size();
    pos = end;
    std::string name;
    if (groups[1].data() != nullptr) {
      for (std::size_t k = 0; k < groups[1].size(); ++k) {
        name += groups[1][k];
        if (groups[1][k] == '\'' && k + 1 < groups[1].size() && groups[1][k + 1] == '\'') ++k;
      }
    } else {
      if (begin > 0 && formula[begin - 1] == '#') continue;
      name.assign(groups[2].data(), groups[2].size());
    }
    name = strutil::Trim(name);
    if (!name.empty()) out.push_back({std::move(name), begin, end - 1});
  }
  return out;
}

bool formulaHasRefError(std::string_view formula) {
  return strutil::Upper(stripFormulaStringLiterals(formula)).find("#REF!") != std::string::npos;
}

struct SheetCounts {
  int Formulas = 0, Errors = 0, Styles = 0, Unknown = 0;
};

// Formulas name sheets in any letter case.
bool workbookHasSheet(const std::set<std::string>& sheets, const std::string& name) {
  if (sheets.contains(name)) return true;
  return std::any_of(sheets.begin(), sheets.end(), [&](const std::string& s) { return sameSheetName(s, name); });
}

// Every XML part of the package parses: a spreadsheet program refuses a
// workbook with one that does not (a raw control character in a string).
void validateXLSXParts(const ZipArchive& zip, std::vector<ValidationIssue>& findings) {
  for (std::size_t k = 0; k < zip.Names().size(); ++k) {
    const std::string& name = zip.Names()[k];
    const std::string lower = strutil::Lower(name);
    if (!lower.ends_with(".xml") && !lower.ends_with(".rels")) continue;
    const auto part = readZipEntryAt(zip, k);
    std::string fault;
    if (!part || walkXML(*part, {}, &fault)) continue;
    if (fault.empty()) fault = "malformed XML";
    findings.push_back(error("invalid_xml_part", "XLSX part " + name + " is not well-formed XML: " + fault, 0, name));
  }
}

// Sheet names a workbook cannot hold, or that another sheet has.
void validateXLSXSheetNames(const Workbook& wb, std::vector<ValidationIssue>& findings) {
  for (std::size_t k = 0; k < wb.Sheets.size(); ++k) {
    const std::string& name = wb.Sheets[k].Name;
    if (const std::string fault = sheetNameFault(name); !fault.empty()) {
      ValidationIssue i = error("invalid_sheet_name", "Sheet name " + fault + "; spreadsheet programs refuse it.", 0,
                                name);
      i.Sheet = name;
      findings.push_back(std::move(i));
    }
    for (std::size_t j = 0; j < k; ++j) {
      if (!sameSheetName(wb.Sheets[j].Name, name)) continue;
      ValidationIssue i = error("duplicate_sheet_name",
                                "Sheet name repeats the name of an earlier sheet (letter case does not count).", 0, name);
      i.Sheet = name;
      findings.push_back(std::move(i));
      break;
    }
  }
}

// Defined names whose cells are gone (#REF!) or whose sheet is missing.
void validateXLSXDefinedNames(const ZipArchive& zip, const std::set<std::string>& sheets,
                              std::vector<ValidationIssue>& findings) {
  const auto part = readZipEntry(zip, "xl/workbook.xml");
  if (!part) return;
  bool in = false;
  std::string name, text;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (local == "definedName") {
      in = true;
      name = xmlAttr(attrs, "name");
      text.clear();
    }
    return true;
  };
  h.Text = [&](std::string_view t) {
    if (in) text.append(t);
    return true;
  };
  h.End = [&](std::string_view local) {
    if (local != "definedName" || !in) return true;
    in = false;
    const std::string f = strutil::Trim(text);
    std::string why;
    // A name whose cells are gone opens and computes #REF!, as spreadsheet
    // programs show it: worth a warning, no damage.
    if (formulaHasRefError(f)) {
      ValidationIssue i = issue("broken_defined_name", "warning",
                                "Defined name holds a #REF! error: the cells it named were deleted or moved off the sheet.",
                                0, name);
      i.Formula = f;
      findings.push_back(std::move(i));
      return true;
    } else {
      for (const std::string& sheet : formulaSheetNames(f)) {
        if (!workbookHasSheet(sheets, sheet)) {
          why = "Defined name references a missing sheet.";
          break;
        }
      }
    }
    if (why.empty()) return true;
    ValidationIssue i = error("broken_defined_name", why, 0, name);
    i.Formula = f;
    findings.push_back(std::move(i));
    return true;
  };
  (void)walkXML(*part, h);
}

// The workbook's tables, from their parts: each table's name and display
// name, with its columns.
WorkbookTables workbookTables(const ZipArchive& zip) {
  WorkbookTables out;
  for (const std::string& name : zip.Names()) {
    if (!name.starts_with("xl/tables/") || !name.ends_with(".xml")) continue;
    const auto part = readZipEntry(zip, name);
    if (!part) continue;
    std::vector<std::string> names;
    std::set<std::string> columns;
    XMLHandlers h;
    h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
      if (local == "table") {
        for (const char* key : {"name", "displayName"}) {
          if (std::string n = strutil::Upper(strutil::Trim(xmlAttr(attrs, key))); !n.empty()) names.push_back(n);
        }
      } else if (local == "tableColumn") {
        columns.insert(strutil::Upper(strutil::Trim(xmlAttr(attrs, "name"))));
      }
      return true;
    };
    (void)walkXML(*part, h);
    for (const std::string& n : names) out[n].insert(columns.begin(), columns.end());
  }
  return out;
}

SheetCounts validateXLSXSheet(const std::string& sheet, std::string_view part, const std::set<std::string>& sheets,
                              const std::set<std::string>& defined, const WorkbookTables& tables, int cellFormats,
                              std::size_t sharedCount, std::vector<ValidationIssue>& findings) {
  SheetCounts n;
  bool inCell = false;
  int textTarget = 0;  // 1 formula, 2 value
  std::string ref, type, formula, value;
  int style = -1;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (local == "c") {
      inCell = true;
      ref = xmlAttr(attrs, "r");
      type = xmlAttr(attrs, "t");
      style = -1;
      for (const XMLAttr& a : attrs) {
        if (a.Local != "s") continue;
        int v = 0;
        bool ok = !a.Value.empty();
        for (char c : a.Value) {
          if (c < '0' || c > '9' || v > 100000000) {
            ok = false;
            break;
          }
          v = v * 10 + (c - '0');
        }
        if (ok) style = v;
        break;
      }
      formula.clear();
      value.clear();
    } else if (inCell && local == "f") {
      textTarget = 1;
    } else if (inCell && local == "v") {
      textTarget = 2;
    }
    return true;
  };
  h.Text = [&](std::string_view text) {
    if (textTarget == 1) formula.append(text);
    if (textTarget == 2) value.append(text);
    return true;
  };
  h.End = [&](std::string_view local) {
    if (local == "f" || local == "v") textTarget = 0;
    if (local != "c" || !inCell) return true;
    inCell = false;
    // Shown and judged as a person writes it, without the storage prefixes.
    const std::string f = withoutFunctionPrefixes(strutil::Trim(formula));
    const std::string v = strutil::Trim(value);
    if (!f.empty()) {
      if (const std::string fault = formulaSyntaxFault(f); !fault.empty()) {
        ValidationIssue i = error("formula_syntax_error", "Formula cannot be computed: " + fault + ".", 0, f);
        i.Sheet = sheet;
        i.Cell = ref;
        i.Formula = f;
        findings.push_back(std::move(i));
      }
      for (const std::string& form : formulaPeerForms(f)) {
        // The program that wrote it reads and computes it; others may not.
        ValidationIssue i = issue("formula_peer_form", "warning", "Formula uses a form only some spreadsheet programs "
                                  "read: " + form + ".", 0, f);
        i.Sheet = sheet;
        i.Cell = ref;
        i.Formula = f;
        findings.push_back(std::move(i));
      }
      for (const std::string& name : formulaSheetNames(f)) {
        if (!workbookHasSheet(sheets, name)) {
          ValidationIssue i = error("broken_sheet_ref", "Formula references a missing sheet.");
          i.Sheet = sheet;
          i.Cell = ref;
          i.Formula = f;
          findings.push_back(std::move(i));
          break;
        }
      }
      if (formulaHasRefError(f)) {
        // The workbook opens and the cell computes #REF!: content to review, not damage.
        ValidationIssue i = issue("formula_ref_error", "warning",
                                  "Formula holds a #REF! error: a cell it referenced was deleted or moved off the sheet.",
                                  0, "#REF!");
        i.Sheet = sheet;
        i.Cell = ref;
        i.Formula = f;
        findings.push_back(std::move(i));
      }
      // Parameters are told from names in their stored form.
      for (const std::string& name : formulaUnknownNames(withFunctionPrefixes(f), defined, sheets, tables)) {
        ValidationIssue i = issue("unknown_name_ref", "warning",
                                  "Formula references a name that is not present in workbook definedNames.", 0, name);
        i.Sheet = sheet;
        i.Cell = ref;
        i.Formula = f;
        findings.push_back(std::move(i));
        ++n.Unknown;
      }
      ++n.Formulas;
    }
    if (xlsxSharedIndexMissing(type, v, sharedCount)) {
      // Every view shows the cell empty; the string it was written with is gone.
      ValidationIssue i = error("shared_string_missing",
                                "Cell names shared string " + (v.empty() ? std::string("(none)") : v) +
                                    ", which the shared-string table of " + std::to_string(sharedCount) +
                                    " strings does not hold.",
                                0, v);
      i.Sheet = sheet;
      i.Cell = ref;
      findings.push_back(std::move(i));
    }
    if (isXLSXErrorValue(v) || type == "e") {
      // What a formula computed (#DIV/0!, #N/A) is the workbook's content, not damage.
      ValidationIssue i = issue("formula_error_value", "warning", "Cell contains an Excel error value.", 0, v);
      i.Sheet = sheet;
      i.Cell = ref;
      i.Formula = f;
      findings.push_back(std::move(i));
      ++n.Errors;
    }
    if (const A1Cell at = parseA1Cell(ref); at.ok && (at.Column > kMaxSheetColumns || at.Row > kMaxSheetRows)) {
      ValidationIssue i =
          error("cell_out_of_range", "Cell lies beyond the sheet's last column XFD or last row 1048576.", 0, ref);
      i.Sheet = sheet;
      i.Cell = ref;
      findings.push_back(std::move(i));
    }
    if (style >= 0 && cellFormats > 0 && style >= cellFormats) {
      ValidationIssue i =
          error("style_index_out_of_range", "Cell references a style index outside cellXfs.", 0, std::to_string(style));
      i.Sheet = sheet;
      i.Cell = ref;
      findings.push_back(std::move(i));
      ++n.Styles;
    }
    return true;
  };
  (void)walkXML(part, h);
  return n;
}

}  // namespace

std::vector<ValidationIssue> validateXML(std::string_view content) {
  std::string fault;
  if (walkXML(content, {}, &fault)) return {};
  if (fault.empty()) fault = "XML syntax error on line 1: malformed XML";
  return {error("invalid_xml", fault)};
}

std::vector<ValidationIssue> validateDelimited(std::string_view content, char separator) {
  const CSVRecords read = readCSV(content, separator);
  if (read.Error) return {error("delimited_parse_error", read.Error->Text())};
  if (read.Records.empty()) return {error("empty_document", "Delimited document has no rows.")};
  std::vector<ValidationIssue> out;
  const std::size_t width = read.Records.front().size();
  for (std::size_t i = 1; i < read.Records.size(); ++i) {
    if (read.Records[i].size() == width) continue;
    out.push_back(error("inconsistent_column_count", "Row has a different column count than the header row.",
                        static_cast<int>(i + 1), std::to_string(read.Records[i].size())));
  }
  return out;
}


namespace {

bool formulaNameChar(char c) {
  // A byte of a letter outside ASCII belongs to the name it stands in.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '\\' || c == '?' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The column names a structured reference's brackets name: the innermost
// bracketed texts that are not special items (#All, #Data, #Headers,
// #Totals, #This Row) nor empty; "'" escapes a bracket or "#" in a name.
std::vector<std::string> structuredColumns(std::string_view brackets) {
  std::vector<std::string> out;
  std::string current;
  int depth = 0;
  bool inner = false;
  for (std::size_t i = 0; i < brackets.size(); ++i) {
    const char c = brackets[i];
    if (c == '\'' && i + 1 < brackets.size()) {
      current += brackets[++i];
      continue;
    }
    if (c == '[') {
      ++depth;
      current.clear();
      inner = true;
    } else if (c == ']') {
      std::string name = strutil::Trim(current);
      if (inner && !name.empty() && name.front() == '@') name = strutil::Trim(name.substr(1));
      if (inner && !name.empty() && name.front() != '#') out.push_back(std::move(name));
      inner = false;
      current.clear();
      if (--depth == 0) break;
    } else if (inner) {
      current += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> formulaUnknownNames(std::string_view formula, const std::set<std::string>& defined,
                                             const std::set<std::string>& sheets, const WorkbookTables& tables) {
  std::string blank = stripFormulaStringLiterals(formula);
  std::set<std::string> reported;
  // Error values (#NAME?, #NULL!) are operands, not names.
  for (std::size_t i = 0; i < blank.size(); ++i) {
    if (const std::size_t n = formulaErrorValueAt(blank, i)) {
      std::fill(blank.begin() + static_cast<std::ptrdiff_t>(i), blank.begin() + static_cast<std::ptrdiff_t>(i + n), ' ');
      i += n - 1;
    }
  }
  // Structured references: a name right before "[" is a table, the
  // brackets its columns; neither is a defined name. Brackets of their own
  // ([@col] inside a table, an external book's [1]) are left out.
  for (std::size_t i = 0; i < blank.size(); ++i) {
    if (blank[i] != '[') continue;
    std::size_t end = formulaBracketEnd(blank, i);
    if (end == std::string::npos) break;
    // A name of another workbook ([0]!Rate, [1]Defines!Rate,
    // '[1]My sheet'!Rate) is defined there, not here.
    const std::string_view inside = std::string_view(blank).substr(i + 1, end - i - 1);
    const bool book = !inside.empty() && std::all_of(inside.begin(), inside.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    std::size_t bang = end + 1;
    if (book && i > 0 && blank[i - 1] == '\'') {
      const std::size_t close = blank.find('\'', end + 1);
      bang = close == std::string::npos ? blank.size() : close + 1;
    } else if (book) {
      while (bang < blank.size() && (formulaNameChar(blank[bang]) || blank[bang] == ':')) ++bang;
    }
    if (bang < blank.size() && blank[bang] == '!' && (bang == end + 1 || book)) {
      std::size_t k = bang + 1;
      while (k < blank.size() && formulaNameChar(blank[k])) ++k;
      std::fill(blank.begin() + static_cast<std::ptrdiff_t>(end + 1), blank.begin() + static_cast<std::ptrdiff_t>(k), ' ');
    }
    std::size_t start = i;
    while (start > 0 && formulaNameChar(blank[start - 1])) --start;
    const std::string table = blank.substr(start, i - start);
    if (!table.empty() && !std::isdigit(static_cast<unsigned char>(table.front()))) {
      const auto found = tables.find(strutil::Upper(table));
      if (found == tables.end()) {
        reported.insert(table);
      } else {
        for (const std::string& column : structuredColumns(std::string_view(blank).substr(i, end + 1 - i))) {
          if (!found->second.contains(strutil::Upper(column))) reported.insert(table + "[" + column + "]");
        }
      }
    }
    std::fill(blank.begin() + static_cast<std::ptrdiff_t>(start), blank.begin() + static_cast<std::ptrdiff_t>(end + 1),
              ' ');
    i = end;
  }
  // A number written with an exponent (1e-5, 3E+2, 1.5e10) holds no name.
  for (std::size_t i = 0; i < blank.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(blank[i]))) continue;
    if (i > 0 && (formulaNameChar(blank[i - 1]) || blank[i - 1] == '$')) {
      while (i + 1 < blank.size() && formulaNameChar(blank[i + 1])) ++i;
      continue;
    }
    std::size_t k = i;
    while (k < blank.size() && std::isdigit(static_cast<unsigned char>(blank[k]))) ++k;
    if (k < blank.size() && blank[k] == '.') {
      ++k;
      while (k < blank.size() && std::isdigit(static_cast<unsigned char>(blank[k]))) ++k;
    }
    if (k < blank.size() && (blank[k] == 'e' || blank[k] == 'E')) {
      std::size_t d = k + 1;
      if (d < blank.size() && (blank[d] == '+' || blank[d] == '-')) ++d;
      if (d < blank.size() && std::isdigit(static_cast<unsigned char>(blank[d]))) {
        while (d < blank.size() && std::isdigit(static_cast<unsigned char>(blank[d]))) ++d;
        std::fill(blank.begin() + static_cast<std::ptrdiff_t>(i), blank.begin() + static_cast<std::ptrdiff_t>(d), ' ');
        k = d;
      }
    }
    i = k > i ? k - 1 : i;
  }
  std::set<std::string> referenced;
  // The words of a sheet name in front of "!" are no names of their own.
  for (SheetRefSpan& s : formulaSheetRefSpans(blank)) {
    std::fill(blank.begin() + static_cast<std::ptrdiff_t>(s.Begin), blank.begin() + static_cast<std::ptrdiff_t>(s.End),
              ' ');
    referenced.insert(std::move(s.Name));
  }
  // Walk tokens with their positions so the character after each is known.
  re2::StringPiece rest(blank);
  re2::StringPiece match;
  static const re2::RE2 tokenRe("(" + reFormulaName().pattern() + ")");
  while (re2::RE2::FindAndConsume(&rest, tokenRe, &match)) {
    const std::string t(match.data(), match.size());
    const std::size_t after = static_cast<std::size_t>(match.data() + match.size() - blank.data());
    if (knownFormulaFunctions().contains(strutil::Upper(t))) continue;
    // A LET or LAMBDA parameter, as stored.
    if (strutil::Upper(t).starts_with("_XLPM.")) continue;
    // A function passed as a value (BYROW(A1:A3,_xleta.SUM)).
    if (strutil::Upper(t).starts_with("_XLETA.")) continue;
    if (re2::RE2::FullMatch(t, reFormulaCellRef())) continue;
    if (defined.contains(t) || sheets.contains(t) || referenced.contains(t)) continue;
    if (tables.contains(strutil::Upper(t))) continue;  // a whole table, as Tbl alone names it
    if (t.size() <= 3 && std::all_of(t.begin(), t.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) continue;
    std::size_t j = after;
    while (j < blank.size() && (blank[j] == ' ' || blank[j] == '\t')) ++j;
    if (j < blank.size() && blank[j] == '(') continue;
    reported.insert(t);
  }
  return {reported.begin(), reported.end()};
}

XLSXValidation validateXLSX(std::string_view bytes, std::vector<ValidationIssue>& findings) {
  XLSXValidation v;
  const auto zip = ZipArchive::Open(bytes);
  if (!zip) {
    findings.push_back(error("invalid_xlsx_zip", "XLSX file is not a readable OOXML zip package."));
    return v;
  }
  validateXLSXParts(*zip, findings);
  const Workbook wb = parseWorkbook(*zip);
  validateXLSXSheetNames(wb, findings);
  // The views read the other sheets, but the package is broken: an edit
  // refuses it, so it is no valid workbook.
  for (const MissingSheetPart& missing : workbookMissingSheetParts(*zip, wb)) {
    ValidationIssue i = error("xlsx_sheet_part_missing", "XLSX package lists sheet " + strutil::Quote(missing.Sheet) +
                                                             " but " + missingSheetPartClause(missing) +
                                                             ", so the sheet cannot be read.");
    i.Sheet = missing.Sheet;
    i.Value = missing.Part;
    findings.push_back(std::move(i));
  }
  int cellFormats = 0;
  if (const auto styles = readZipEntry(*zip, "xl/styles.xml")) {
    XMLHandlers h;
    h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
      if (local == "fills" && atoiDefault(xmlAttr(attrs, "count"), 0) == 1) {
        findings.push_back(
            error("fills_missing_required_defaults", "XLSX styles.xml must include the default none and gray125 fills."));
        ++v.StyleIssueCount;
      }
      if (local == "cellXfs") cellFormats = atoiDefault(xmlAttr(attrs, "count"), 0);
      return true;
    };
    (void)walkXML(*styles, h);
  }
  std::set<std::string> features;
  for (const std::string& name : zip->Names()) {
    if (name == "xl/vbaProject.bin") features.insert("vba_macro");
    if (name.starts_with("xl/pivotTables/")) features.insert("pivot_table");
    if (name.starts_with("xl/charts/")) features.insert("chart");
    if (name.starts_with("xl/slicers/") || name.starts_with("xl/slicerCaches/")) features.insert("slicer");
  }
  for (const std::string& f : features) {
    findings.push_back(issue("xlsx_advanced_feature_present", "warning",
                             "XLSX contains " + f + "; use minimal OOXML edits and validate after applying changes.", 0,
                             f));
    v.Features.push_back(f);
  }
  std::set<std::string> sheetNames;
  std::vector<std::string> names;
  for (const workbookSheet& s : wb.Sheets) {
    sheetNames.insert(s.Name);
    names.push_back(s.Name);
  }
  validateXLSXDefinedNames(*zip, sheetNames, findings);
  const WorkbookTables tables = workbookTables(*zip);
  // The table's strings counted, not held: an index past them is a finding.
  std::size_t sharedCount = 0;
  if (const auto strings = readZipEntry(*zip, "xl/sharedStrings.xml")) {
    XMLHandlers h;
    h.Start = [&](std::string_view local, const std::vector<XMLAttr>&) {
      if (local == "si") ++sharedCount;
      return true;
    };
    (void)walkXML(*strings, h);
  }
  for (const workbookSheet& s : wb.Sheets) {
    const auto target = wb.Targets.find(s.RelID);
    if (target == wb.Targets.end()) continue;
    const auto part = readZipEntry(*zip, normalizeWorkbookTarget(target->second));
    if (!part) continue;
    const SheetCounts n = validateXLSXSheet(s.Name, *part, sheetNames, wb.DefinedNames, tables, cellFormats, sharedCount, findings);
    v.FormulaCount += n.Formulas;
    v.ErrorCount += n.Errors;
    v.StyleIssueCount += n.Styles;
    v.UnknownNameCount += n.Unknown;
  }
  v.Sheets = std::move(names);
  return v;
}

std::string unescapePDFLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char n = text[i + 1];
    switch (n) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '(': case ')': case '\\': out.push_back(n); break;
      default:
        out.push_back('\\');
        out.push_back(n);
    }
    ++i;
  }
  return out;
}

namespace {

// The form dictionaries the raw bytes show, for files the PDF library does
// not read or whose fields hang in no form tree.
std::vector<PDFField> scannedPDFFormFields(std::string_view pdf) {
  std::vector<PDFField> fields;
  re2::StringPiece input(pdf.data(), pdf.size());
  re2::StringPiece whole, type, name, value;
  static const re2::RE2 wrapped("(" + rePDFFormField().pattern() + ")");
  // An incremental update redefines an object after its first definition;
  // the field keeps the place of its first definition and the values of its
  // last one.
  std::map<std::string, std::size_t> byObject;
  while (re2::RE2::FindAndConsume(&input, wrapped, &whole, &type, &name, &value)) {
    PDFField f;
    f.Type = std::string(type.data(), type.size());
    f.Name = strutil::Trim(unescapePDFLiteral(std::string_view(name.data(), name.size())));
    f.Value = value.data() ? strutil::Trim(unescapePDFLiteral(std::string_view(value.data(), value.size()))) : "";
    const PDFObjectSpan obj = pdfEnclosingObject(pdf, static_cast<std::size_t>(whole.data() - pdf.data()));
    if (obj.Found) {
      const auto [it, fresh] = byObject.emplace(obj.Key, fields.size());
      if (!fresh) {
        fields[it->second] = std::move(f);
        continue;
      }
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

}  // namespace

std::vector<PDFField> pdfFormFieldList(std::string_view pdf) {
  // The form as the edit finds it: through the PDF library, which also reads
  // object streams, hexadecimal and UTF-16 names. The library inflates
  // object streams beyond the document's budget, so the budget pays for
  // every stream first (each once) and a spent one keeps the file from it.
  forEachPDFStream(pdf, [](std::string_view) { return true; });
  if (!documentBudgetSpent()) {
    if (auto fields = pdfFormFields(pdf)) return std::move(*fields);
  }
  return scannedPDFFormFields(pdf);
}

PDFFormValidation inspectPDFForm(std::string_view pdf) {
  PDFFormValidation v;
  v.Fields = pdfFormFieldList(pdf);
  const PDFInfo info = inspectPDF(pdf);
  v.PageCount = info.PageCount;
  v.ImageCount = info.ImageCount;
  v.TextLineCount = info.TextLineCount;
  v.NeedsOCR = info.NeedsOCR;
  v.HasFields = !v.Fields.empty();
  v.FieldCount = static_cast<int>(v.Fields.size());
  return v;
}

ValidationResult refusedPackageValidation(const Document& document, std::string code, std::string message) {
  ValidationResult r;
  r.File = Manifest(document, 0);
  // The facts of a package that is not read: empty.
  if (document.Type.Format == DocumentFormat::Workbook) r.XLSX = XLSXValidation{};
  if (document.Type.Format == DocumentFormat::PPTX) r.PPTX = inspectPPTXPackage({});
  r.Issues.push_back(error(std::move(code), std::move(message)));
  r.Valid = false;
  return r;
}

ValidationResult Validate(const Document& document) {
  ValidationResult r;
  const std::string_view content = document.Content;
  const DocumentType& kind = document.Type;
  const std::string& type = kind.Name;
  // A part declared past the bound of one part is found before any part is
  // inflated, as every view finds it.
  const std::optional<DocumentOpenFault> fault = documentOpenFault(kind, content);
  // A package that cannot be read as it is (a part damaged, over its bound,
  // named but absent, or read otherwise by other readers) is reported as
  // such; no reader or rule walks its parts, which read as nothing.
  const bool package = kind.Package();
  const bool unreadable = fault && package;
  const ParsedDocument doc = unreadable ? ParsedDocument{} : parseDocument(document);
  r.File = Manifest(document, static_cast<int>(doc.Lines.size()));
  // A document past its budget is refused by the caller; no rule walks it
  // first, or a hostile one costs the checks' time before the refusal.
  if (documentBudgetSpent()) return r;
  static const std::set<std::string> textLike = {"md",   "txt", "text", "log", "html", "csv",
                                                 "tsv",  "json", "jsonl", "xml", "yml", "yaml"};
  if (fault && kind.Format == DocumentFormat::Text) {
    // Binary bytes: no text rule has anything to say about them.
  } else if (unreadable) {
    return refusedPackageValidation(document, fault->Code, fault->Message);
  } else if (textLike.contains(type)) {
    // A check that could not run is a warning; the findings are errors.
    for (ValidationIssue& i : validateTextLike(type, content, doc.Lines)) {
      (i.Severity == "error" ? r.Issues : r.Warnings).push_back(std::move(i));
    }
  } else if (kind.Format == DocumentFormat::PDF) {
    r.PDF = inspectPDFForm(content);
    if (r.PDF->NeedsOCR) {
      r.Warnings.push_back(issue("pdf_needs_ocr", "warning",
                                 "PDF has pages but no extractable text. Run OCR or provide a text-based PDF before "
                                 "asking the agent to summarize the content.",
                                 0, std::to_string(r.PDF->PageCount)));
    }
  } else if (kind.Format == DocumentFormat::Workbook) {
    // The workbook rules report a package that does not open themselves.
    std::vector<ValidationIssue> findings;
    r.XLSX = validateXLSX(content, findings);
    for (ValidationIssue& f : findings) {
      (f.Severity == "warning" || f.Severity == "info" ? r.Warnings : r.Issues).push_back(std::move(f));
    }
  } else if (kind.Format == DocumentFormat::DOCX) {
    r.DOCX = inspectDOCXPackage(content);
    r.Warnings = validateDOCX(r.DOCX);
  } else if (kind.Format == DocumentFormat::PPTX) {
    r.PPTX = inspectPPTXPackage(content);
    if (!r.PPTX->PassedOver.empty()) {
      r.Warnings.push_back(issue("pptx_content_passed_over", "warning",
                                 "PPTX slides show diagrams or charts whose parts are not in the package; their text "
                                 "is not read: " + strutil::Join(r.PPTX->PassedOver, "; ") + ".",
                                 0, std::to_string(r.PPTX->PassedOver.size())));
    }
    if (r.PPTX->NeedsOCR && !r.PPTX->HasText && r.PPTX->ImageCount > 0) {
      r.Warnings.push_back(issue("pptx_needs_ocr", "warning",
                                 "PPTX has slides and images but no extractable text. Use OCR or a visual workflow "
                                 "before asking the agent to summarize image-only slides.",
                                 0, std::to_string(r.PPTX->SlideCount)));
    }
  } else {
    r.Warnings.push_back(issue("validation_not_available", "info",
                               "No specialized validation rules are available for this file type yet."));
  }
  // A file that does not open as its type is no valid document of it,
  // whatever its (empty) facts say. The workbook rules report a file that is
  // no ZIP themselves.
  if (fault && std::none_of(r.Issues.begin(), r.Issues.end(),
                            [&](const ValidationIssue& i) { return i.Type == fault->Code; })) {
    r.Issues.insert(r.Issues.begin(), error(fault->Code, fault->Message));
  }
  r.Valid = r.Issues.empty();
  return r;
}

}  // namespace sellbox::docs
