// The word-processing reader: a DOCX body read into headings, lines and
// tables as a word processor shows it, and the comments, tracked changes and
// other parts inspection reports. It never fails: a part that cannot be read
// ends where its fault is, as every Office Open XML reader here does.
#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "docs/budget.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/workbook/workbook.hpp"
#include "docs/package/xml.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {

int docxHeadingLevel(std::string_view styleID) {
  std::string s;
  for (char c : trimSpace(styleID)) {
    if (c != ' ') s.push_back(c);
  }
  s = strutil::Lower(s);
  if (!s.starts_with("heading")) return 0;
  const std::string rest = s.substr(7);
  if (rest.empty() || rest.size() > 3) return 0;
  int n = 0;
  for (char c : rest) {
    if (!strutil::IsASCIIDigit(c)) return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 6 ? n : 0;
}

namespace {

// Without a grid of its own a table is taken as wide as a word processor's
// widest table.
constexpr std::size_t kMaxDOCXGridColumns = 63;

// A count of grid columns (w:gridSpan, w:gridBefore); 0 when it is no
// decimal number.
std::size_t gridCount(std::string_view value) {
  const std::string t = trimSpace(value);
  if (t.empty() || t.size() > 9) return 0;
  std::size_t n = 0;
  for (char c : t) {
    if (!strutil::IsASCIIDigit(c)) return 0;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

namespace {

// One table open in the walk: an outer one stays open below the tables
// nested in its cells.
struct DOCXOpenTable {
  std::size_t Index = 0;  // into the document's tables, reserved when it opens
  std::vector<std::vector<std::string>> Rows;
  std::vector<std::string> Row;
  std::string Cell;
  bool InRow = false, InCell = false, RowStarted = false, InGrid = false;
  // Grid columns the current cell spans, and those the row leaves empty
  // before its first cell: a merged cell takes the columns it covers, so the
  // cells after it stay under their own headers.
  std::size_t Span = 1;
  // The table's grid width (its w:gridCol entries): no row is padded past
  // it, so a forged span of millions costs nothing.
  std::size_t GridColumns = 0;
};

// Empty cells for the grid columns a row skips or a merged cell covers.
bool docxPadRow(DOCXOpenTable& t, std::size_t n) {
  const std::size_t width = t.GridColumns > 0 ? t.GridColumns : kMaxDOCXGridColumns;
  n = std::min(n, width > t.Row.size() ? width - t.Row.size() : 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!chargeDocumentText(0)) return false;
    t.Row.emplace_back();
  }
  return true;
}

// The marker read shows where a note's reference or a comment's mark
// stands, which an edit keeps on its word; empty for any other element.
std::string docxMarkMarker(std::string_view local, const std::vector<XMLAttr>& attrs) {
  const std::string id = trimSpace(xmlAttr(attrs, "id"));
  if (local == "footnoteReference") return "[footnote " + id + "]";
  if (local == "endnoteReference") return "[endnote " + id + "]";
  if (local == "commentReference") return "[comment " + id + "]";
  return {};
}

}  // namespace

ParsedDocument parseDOCX(std::string_view bytes) {
  ParsedDocument doc;
  auto zip = ZipArchive::Open(bytes);
  if (!zip) return doc;
  auto part = readZipEntry(*zip, "word/document.xml");
  if (!part) return doc;

  // Paragraphs open in the walk: a text box's paragraphs lie inside the
  // paragraph that anchors it, and each is a block of its own after it, so
  // neither loses its text. Tables counts the tables open when it began: a
  // paragraph belongs to the innermost paragraph or cell opened after them.
  struct OpenPara {
    std::string Text, Style;
    std::size_t Tables = 0;
    std::vector<std::pair<std::string, std::string>> After;  // text, style
  };
  std::vector<OpenPara> paras;
  OOXMLShown shown(OOXMLText::Document);
  // Tables are numbered in the order they open, an outer one before those
  // nested in its cells; each keeps its own rows, and the outer cell that
  // holds a nested table names it ("[table_2]") where it stands.
  std::vector<DOCXOpenTable> open;
  // Tables that turned out to have no rows give their number back.
  std::vector<bool> kept;
  // The table each one opened inside, by its place in doc.Tables; -1 for none.
  std::vector<int> holders;
  // A closed table's rows into its reserved place; false when it has none.
  auto keep = [&](DOCXOpenTable& t) {
    if (t.Rows.empty()) return false;
    TableInfo& info = doc.Tables[t.Index];
    info.Columns = t.Rows.front();
    info.Rows.assign(std::make_move_iterator(t.Rows.begin() + 1), std::make_move_iterator(t.Rows.end()));
    info.RowCount = static_cast<int>(info.Rows.size());
    info.Delimiter = "cell";
    kept[t.Index] = true;
    return true;
  };
  // Where shown text goes now: the innermost paragraph, else a cell.
  auto sink = [&]() -> std::string* {
    if (!paras.empty() && paras.back().Tables == open.size()) return &paras.back().Text;
    if (!open.empty() && open.back().InCell) return &open.back().Cell;
    return nullptr;
  };
  // A cell's paragraphs are its lines.
  auto addToCell = [&](std::string& cell, std::string_view text) {
    if (text.empty()) return;
    if (!cell.empty()) cell += '\n';
    cell.append(text);
  };

  // A ruby's guide, shown after its base in brackets: written before
  // the base, it waits for the ruby's end.
  std::string guide;
  // A picture's place, marked when it closes without a text box inside:
  // a text box's paragraphs are shown as blocks of their own.
  struct OpenPicture {
    std::string* Sink;
    std::size_t At, Paragraphs;
  };
  std::vector<OpenPicture> pictures;
  std::size_t paragraphsOpened = 0;

  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    std::string_view stands;
    if (!shown.Start(local, attrs, &stands)) return true;
    if (local == "drawing" || local == "pict") {
      std::string* to = shown.InRubyGuide() ? nullptr : sink();
      pictures.push_back({to, to ? to->size() : 0, paragraphsOpened});
    } else if (const std::string marker = docxMarkMarker(local, attrs); !marker.empty()) {
      if (std::string* to = sink(); to && !shown.InRubyGuide()) to->append(marker);
    }
    if (local == "p") ++paragraphsOpened;
    if (!stands.empty()) {
      if (shown.InRubyGuide()) {
        guide.append(stands);
      } else if (std::string* to = sink()) {
        to->append(stands);
      }
    } else if (local == "p") {
      if (!chargeDocumentHolding(sizeof(OpenPara))) return false;
      paras.push_back({{}, {}, open.size(), {}});
    } else if (local == "pStyle") {
      if (!paras.empty()) paras.back().Style = xmlAttr(attrs, "val");
    } else if (local == "tbl") {
      if (!chargeDocumentHolding(sizeof(TableInfo))) return false;
      DOCXOpenTable t;
      t.Index = doc.Tables.size();
      doc.Tables.emplace_back();
      doc.TablePlaces.push_back(static_cast<int>(doc.Lines.size()));
      kept.push_back(false);
      holders.push_back(-1);
      open.push_back(std::move(t));
    } else if (!open.empty()) {
      DOCXOpenTable& t = open.back();
      if (local == "tblGrid") {
        t.InGrid = true;
      } else if (local == "gridCol") {
        if (t.InGrid) ++t.GridColumns;
      } else if (local == "tr") {
        t.Row.clear();
        t.InRow = true;
        t.RowStarted = false;
      } else if (local == "tc") {
        if (t.InRow) {
          t.Cell.clear();
          t.InCell = true;
          t.RowStarted = true;
          t.Span = 1;
        }
      } else if (local == "gridSpan") {
        if (t.InCell) t.Span = std::max<std::size_t>(gridCount(xmlAttr(attrs, "val")), 1);
      } else if (local == "gridBefore") {
        if (t.InRow && !t.RowStarted && !docxPadRow(t, gridCount(xmlAttr(attrs, "val")))) return false;
      }
    }
    return true;
  };
  h.Text = [&](std::string_view text) {
    shown.Text(text);
    if (!shown.InText()) return true;
    if (shown.InRubyGuide()) {
      guide.append(text);
    } else if (std::string* to = sink()) {
      to->append(text);
    }
    return true;
  };
  h.End = [&](std::string_view local) {
    if (!shown.End(local)) return true;
    if ((local == "drawing" || local == "pict") && !pictures.empty()) {
      const OpenPicture pic = pictures.back();
      pictures.pop_back();
      if (pic.Sink != nullptr && pic.Paragraphs == paragraphsOpened && pic.Sink == sink()) {
        pic.Sink->insert(std::min(pic.At, pic.Sink->size()), "[picture]");
      }
    } else if (local == "ruby") {
      if (std::string* to = sink(); to && !guide.empty()) *to += "(" + guide + ")";
      guide.clear();
    } else if (local == "p") {
      if (paras.empty()) return true;
      OpenPara p = std::move(paras.back());
      paras.pop_back();
      std::vector<std::pair<std::string, std::string>> blocks;
      blocks.emplace_back(trimSpace(p.Text), std::move(p.Style));
      for (auto& b : p.After) blocks.push_back(std::move(b));
      if (!paras.empty() && paras.back().Tables == p.Tables) {
        for (auto& b : blocks) paras.back().After.push_back(std::move(b));
      } else if (p.Tables > 0 && p.Tables == open.size() && open.back().InCell) {
        for (const auto& b : blocks) addToCell(open.back().Cell, b.first);
      } else if (p.Tables == 0) {
        for (auto& [t, style] : blocks) {
          if (t.empty()) continue;
          if (!chargeDocumentText(t.size())) return false;
          doc.Lines.push_back(t);
          if (const int level = docxHeadingLevel(style); level >= 1) {
            doc.Headings.push_back({"h" + std::to_string(doc.Headings.size() + 1), level, t,
                                    static_cast<int>(doc.Lines.size())});
          }
        }
      }
    } else if (open.empty()) {
      return true;
    } else if (local == "tblGrid") {
      open.back().InGrid = false;
    } else if (local == "tc") {
      DOCXOpenTable& t = open.back();
      if (t.InCell) {
        if (!chargeDocumentText(t.Cell.size())) return false;
        t.Row.push_back(trimSpace(t.Cell));
        if (!docxPadRow(t, t.Span - 1)) return false;
      }
      t.InCell = false;
    } else if (local == "tr") {
      DOCXOpenTable& t = open.back();
      if (t.InRow) {
        if (!chargeDocumentHolding(sizeof(std::vector<std::string>))) return false;
        t.Rows.push_back(std::move(t.Row));
        t.Row.clear();
      }
      t.InRow = false;
    } else if (local == "tbl") {
      DOCXOpenTable t = std::move(open.back());
      open.pop_back();
      if (!open.empty()) holders[t.Index] = static_cast<int>(open.back().Index);
      if (keep(t) && !open.empty() && open.back().InCell) {
        // Its number among the kept tables: all that opened before it are
        // closed, or hold it and so have rows.
        const auto n = std::count(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(t.Index) + 1, true) +
                       std::count_if(open.begin(), open.end(), [&](const DOCXOpenTable& o) { return !kept[o.Index]; });
        std::string& cell = open.back().Cell;
        if (!trimSpace(cell).empty()) cell += ' ';
        cell += "[table_" + std::to_string(n) + "]";
      }
    }
    return true;
  };
  walkXML(*part, h);
  // What a spent budget left is refused anyway: no copies of it.
  if (documentBudgetSpent()) return {};
  // A table cut off by a fault in the part keeps the rows read before it.
  while (!open.empty()) {
    DOCXOpenTable t = std::move(open.back());
    open.pop_back();
    if (t.InRow && !t.Row.empty()) t.Rows.push_back(std::move(t.Row));
    (void)keep(t);
  }
  std::vector<TableInfo> tables;
  std::vector<int> places, keptHolders, renumbered(doc.Tables.size(), -1);
  for (std::size_t i = 0; i < doc.Tables.size(); ++i) {
    if (!kept[i]) continue;
    renumbered[i] = static_cast<int>(tables.size());
    doc.Tables[i].ID = "table_" + std::to_string(tables.size() + 1);
    tables.push_back(std::move(doc.Tables[i]));
    places.push_back(doc.TablePlaces[i]);
    // A holder opened before the table it holds, so it is numbered already.
    keptHolders.push_back(holders[i] < 0 ? -1 : renumbered[static_cast<std::size_t>(holders[i])]);
  }
  doc.Tables = std::move(tables);
  doc.TablePlaces = std::move(places);
  doc.TableHolders = std::move(keptHolders);
  doc.Text = joinLines(doc.Lines);
  return doc;
}

std::vector<DOCXComment> parseDOCXComments(const ZipArchive& zip) {
  std::vector<DOCXComment> out;
  auto part = readZipEntry(zip, "word/comments.xml");
  if (!part) return out;
  // A comment's paragraphs are its lines, each read as the body's are.
  std::optional<DOCXComment> open;
  std::vector<std::string> lines;
  std::string line, guide;
  OOXMLShown shown(OOXMLText::Document);
  auto append = [&](std::string_view text) { (shown.InRubyGuide() ? guide : line).append(text); };
  auto endLine = [&] {
    if (std::string t = trimSpace(line); !t.empty()) lines.push_back(std::move(t));
    line.clear();
  };
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    std::string_view stands;
    if (!shown.Start(local, attrs, &stands)) return true;
    if (local == "comment") {
      open = DOCXComment{xmlAttr(attrs, "id"), xmlAttr(attrs, "author"), xmlAttr(attrs, "date"), ""};
      lines.clear();
      line.clear();
    } else if (open && !stands.empty()) {
      append(stands);
    }
    return true;
  };
  h.Text = [&](std::string_view text) {
    shown.Text(text);
    if (open && shown.InText()) append(text);
    return true;
  };
  h.End = [&](std::string_view local) {
    if (!shown.End(local) || !open) return true;
    if (local == "ruby") {
      if (!guide.empty()) line += "(" + guide + ")";
      guide.clear();
    } else if (local == "p") {
      endLine();
    } else if (local == "comment") {
      endLine();
      open->Text = strutil::Join(lines, "\n");
      if (!open->Text.empty()) out.push_back(std::move(*open));
      open.reset();
    }
    return true;
  };
  walkXML(*part, h);
  return out;
}

std::vector<DOCXRevision> parseDOCXRevisions(std::string_view documentXML) {
  std::vector<DOCXRevision> out;
  std::optional<DOCXRevision> open;
  int depth = 0;
  bool inText = false;
  std::string buf;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (!open) {
      const char* type = local == "ins"        ? "insert"
                         : local == "del"      ? "delete"
                         : local == "moveTo"   ? "move_to"
                         : local == "moveFrom" ? "move_from"
                                               : nullptr;
      if (type) {
        open = DOCXRevision{type, xmlAttr(attrs, "id"), xmlAttr(attrs, "author"), xmlAttr(attrs, "date"), ""};
        buf.clear();
        depth = 1;
      }
      return true;
    }
    if (local == "t" || local == "delText") inText = true;
    ++depth;
    return true;
  };
  h.Text = [&](std::string_view text) {
    if (open && inText) buf.append(text);
    return true;
  };
  h.End = [&](std::string_view local) {
    if (!open) return true;
    if (local == "t" || local == "delText") inText = false;
    if (depth == 1) {
      open->Text = trimSpace(buf);
      out.push_back(std::move(*open));
      open.reset();
    }
    --depth;
    return true;
  };
  walkXML(documentXML, h);
  return out;
}

namespace {

// The paragraphs of a header, footer or notes part as the body's are read,
// trimmed, blank ones left out. A paragraph inside another (a text box)
// is a line of its own before the rest of the one that holds it.
std::vector<std::string> docxPartParagraphs(std::string_view part) {
  std::vector<std::string> out;
  std::vector<std::string> open;
  std::string guide;
  OOXMLShown shown(OOXMLText::Document);
  auto append = [&](std::string_view text) {
    if (shown.InRubyGuide()) {
      guide.append(text);
    } else if (!open.empty()) {
      open.back().append(text);
    }
  };
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    std::string_view stands;
    if (!shown.Start(local, attrs, &stands)) return true;
    if (local == "p") {
      open.emplace_back();
    } else if (!stands.empty()) {
      append(stands);
    }
    return true;
  };
  h.Text = [&](std::string_view text) {
    shown.Text(text);
    if (shown.InText()) append(text);
    return true;
  };
  h.End = [&](std::string_view local) {
    if (!shown.End(local)) return true;
    if (local == "ruby") {
      if (!open.empty() && !guide.empty()) open.back() += "(" + guide + ")";
      guide.clear();
    } else if (local == "p" && !open.empty()) {
      std::string t = trimSpace(open.back());
      open.pop_back();
      if (t.empty()) return true;
      if (!chargeDocumentText(t.size())) return false;
      out.push_back(std::move(t));
    }
    return true;
  };
  walkXML(part, h);
  return out;
}

// The kinds of part read apart from the body, in the order they are given.
constexpr std::string_view kDOCXOtherKinds[] = {"header", "footer", "footnotes", "endnotes"};

std::size_t docxOtherKindIndex(std::string_view kind) {
  for (std::size_t i = 0; i < std::size(kDOCXOtherKinds); ++i) {
    if (kDOCXOtherKinds[i] == kind) return i;
  }
  return std::size(kDOCXOtherKinds);
}

// The part's kind from a relationship type (its last path segment), or from
// the part's name (word/header2.xml) for a package without relationships.
std::string docxOtherKind(std::string_view typeOrName) {
  std::string_view last = typeOrName.substr(typeOrName.rfind('/') + 1);
  if (last.ends_with(".xml")) {
    last.remove_suffix(4);
    while (!last.empty() && strutil::IsASCIIDigit(last.back())) last.remove_suffix(1);
  }
  return docxOtherKindIndex(last) < std::size(kDOCXOtherKinds) ? std::string(last) : std::string();
}

}  // namespace

std::vector<DOCXPartText> parseDOCXOtherParts(const ZipArchive& zip) {
  std::vector<std::pair<std::string, std::string>> parts;  // kind, part name
  std::set<std::string> seen;
  if (const auto rels = readZipEntry(zip, "word/_rels/document.xml.rels")) {
    XMLHandlers h;
    h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
      if (local != "Relationship" || xmlAttr(attrs, "TargetMode") == "External") return true;
      std::string kind = docxOtherKind(xmlAttr(attrs, "Type"));
      if (kind.empty()) return true;
      const std::string target = xmlAttr(attrs, "Target");
      std::string name = packagePartPath("", target.starts_with('/') ? target : "word/" + target);
      if (seen.insert(name).second) parts.emplace_back(std::move(kind), std::move(name));
      return true;
    };
    walkXML(*rels, h);
  } else {
    for (const std::string& name : zip.Names()) {
      if (!name.starts_with("word/") || name.find('/', 5) != std::string::npos) continue;
      std::string kind = docxOtherKind(name);
      if (!kind.empty() && seen.insert(name).second) parts.emplace_back(std::move(kind), name);
    }
  }
  // By kind, then as a person numbers them (header2 before header10).
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) {
    const std::size_t ka = docxOtherKindIndex(a.first), kb = docxOtherKindIndex(b.first);
    if (ka != kb) return ka < kb;
    if (a.second.size() != b.second.size()) return a.second.size() < b.second.size();
    return a.second < b.second;
  });
  std::vector<DOCXPartText> out;
  for (auto& [kind, name] : parts) {
    const auto part = readZipEntry(zip, name);
    if (!part) continue;
    std::vector<std::string> lines = docxPartParagraphs(*part);
    if (documentBudgetSpent()) return {};
    if (lines.empty()) continue;
    out.push_back({std::move(kind), std::move(name), std::move(lines)});
  }
  return out;
}

std::optional<DOCXInfo> inspectDOCXPackage(std::string_view bytes) {
  auto zip = ZipArchive::Open(bytes);
  if (!zip) return std::nullopt;
  DOCXInfo info;
  info.OtherParts = parseDOCXOtherParts(*zip);
  info.Comments = parseDOCXComments(*zip);
  info.CommentCount = static_cast<int>(info.Comments.size());
  info.HasComments = info.CommentCount > 0;
  if (auto part = readZipEntry(*zip, "word/document.xml")) {
    info.Revisions = parseDOCXRevisions(*part);
    info.RevisionCount = static_cast<int>(info.Revisions.size());
  }
  if (info.CommentCount == 0 && info.RevisionCount == 0 && info.OtherParts.empty()) return std::nullopt;
  return info;
}

}  // namespace sellbox::docs
