/*
 * Swaps one worksheet of an existing XLSX package for newly written content, or adds the sheet
 * when the workbook has none of that name. ReplaceSheet reads the archive into a list of entries
 * and parses the three parts that register sheets: content types, workbook and workbook
 * relationships. It removes the old sheet's traces from those trees first, and only then picks a
 * free part name, relationship id and sheet id for the new one, so the old names can be used
 * again. The helpers above it match XML names without regard to prefix and build the worksheet
 * part. Entries that are neither dropped nor among the three pass through with their content
 * unchanged.
 */
#include "xlsx/sheet_replace.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <cmath>
#include <set>
#include <sstream>
#include <variant>
#include <vector>

#include "docs/docs.hpp"
#include "docs/package/zip.hpp"
#include "docs/workbook/workbook.hpp"

namespace sellbox::xlsx {
namespace {

// Part names are spelled as the archive entries are, without a leading slash; the content types
// part spells them with one, which is added where the two meet.
constexpr const char* kReplaceContentTypes = "[Content_Types].xml";
constexpr const char* kReplaceWorkbookPart = "xl/workbook.xml";
constexpr const char* kReplaceWorkbookRels = "xl/_rels/workbook.xml.rels";
constexpr const char* kReplaceRelNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kReplaceWorksheetRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr const char* kReplaceCalcChainRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain";
constexpr const char* kReplaceWorksheetType = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr const char* kReplaceMainNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

errors::Error replacePackageError(std::string_view what) {
  return errors::New(fmt::format("replace workbook sheet: {}", what));
}

// "x:sheet" gives "sheet"; a name without a colon comes back whole. The result is a view into the
// argument, so it lives no longer than that text.
std::string_view replaceLocalName(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first child element with that local name (prefixes vary between
// writers).
pugi::xml_node replaceChild(pugi::xml_node parent, std::string_view local) {
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && replaceLocalName(n.name()) == local) return n;
  }
  return {};
}

// The relationship id attribute of a <sheet>: r:id under whatever prefix
// the root binds to the relationships namespace.
pugi::xml_attribute replaceRelIdAttr(pugi::xml_node sheet) {
  // The colon test keeps an unprefixed id attribute from matching. With no match the empty
  // attribute comes back, whose value() reads as an empty string.
  for (pugi::xml_attribute a = sheet.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    if (name.find(':') != std::string_view::npos && replaceLocalName(name) == "id") return a;
  }
  return {};
}

// Finds the prefix by the namespace it is bound to: xmlns:rel with the relationships URI gives
// "rel". When the root binds none, this adds xmlns:r to it, so the call can change the tree and
// has to come before the workbook is serialised.
std::string replaceRelPrefix(pugi::xml_node root) {
  for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    if (name.starts_with("xmlns:") && std::string_view(a.value()) == kReplaceRelNS) return std::string(name.substr(6));
  }
  root.append_attribute("xmlns:r") = kReplaceRelNS;
  return "r";
}

// Raw format adds no indentation or line breaks to the saved parts.
std::string replaceXMLText(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// The declaration is parsed as a node so that saving writes the part's own one back; pugixml would
// otherwise drop it and put a default one in its place. load_buffer copies the text, so the tree
// does not depend on the string afterwards.
bool replaceParse(pugi::xml_document& doc, const std::string& text) {
  return doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_declaration,
                         pugi::encoding_utf8);
}

// "xl/worksheets/sheet3.xml" -> "xl/worksheets/_rels/sheet3.xml.rels".
std::string replaceRelsPartOf(const std::string& part) {
  const auto slash = part.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? part : part.substr(slash + 1);
  return dir + "_rels/" + base + ".rels";
}

// The stored width of a requested width in characters, as the workbook
// writer stores it for its default font (7-pixel digits, 5 pixels padding),
// so both writers' sheets read back alike.
double replaceStoredWidth(double width) {
  // Width 10 gives 70 + 5 = 75 pixels, and 75 / 7 * 256 floors to 2742, stored as 2742 / 256 =
  // 10.7109375. Below 1 the scale is 12 pixels per unit with no padding; both formulas meet at 12
  // pixels for width 1.
  const double pixels = width < 1 ? std::floor(width * 12 + 0.5) : std::floor(width * 7 + 0.5) + 5;
  return std::floor(pixels / 7 * 256) / 256;
}

// fmt writes the shortest digits that read back as the same double, with no regard to locale. A
// trailing ".0" is cut so that whole numbers appear as integers.
std::string replaceNumberText(double v) {
  std::string s = fmt::format("{}", v);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

// Builds the complete worksheet part. Rows are opened as the row index changes, so the cells have
// to arrive grouped by row and in ascending order; cell keys are zero-based (row, column) pairs.
std::string replaceSheetXML(const Sheet& sheet) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  decl.append_attribute("standalone") = "yes";
  pugi::xml_node ws = doc.append_child("worksheet");
  ws.append_attribute("xmlns") = kReplaceMainNS;
  ws.append_attribute("xmlns:r") = kReplaceRelNS;
  // The schema wants cols before sheetData and at least one col inside it, hence the position and
  // the check for an empty map.
  if (!sheet.columnWidths.empty()) {
    pugi::xml_node cols = ws.append_child("cols");
    for (const auto& [col, width] : sheet.columnWidths) {
      pugi::xml_node c = cols.append_child("col");
      // min and max are one-based and inclusive, so column 2 here becomes min = max = 3.
      c.append_attribute("min") = col + 1;
      c.append_attribute("max") = col + 1;
      c.append_attribute("width") = replaceNumberText(replaceStoredWidth(width)).c_str();
      c.append_attribute("customWidth") = "1";
    }
  }
  pugi::xml_node data = ws.append_child("sheetData");
  pugi::xml_node row;
  std::uint32_t rowIndex = 0;
  for (const auto& [at, entry] : sheet.cells) {
    // Skipping before the row is opened means a row holding only empty cells leaves no row
    // element.
    if (std::holds_alternative<std::monostate>(entry.value)) continue;
    // rowIndex starts at 0, which is also a real row, so the null test on row is what opens the
    // first one.
    if (!row || rowIndex != at.first) {
      rowIndex = at.first;
      row = data.append_child("row");
      row.append_attribute("r") = rowIndex + 1;
    }
    pugi::xml_node c = row.append_child("c");
    // CellName takes the column first, the reverse of the key's order: key (4, 2) is passed as (3,
    // 5).
    c.append_attribute("r") = CellName(at.second + 1, at.first + 1).c_str();
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // Text is stored inside the cell, so the package's shared string table needs no
            // change.
            c.append_attribute("t") = "inlineStr";
            pugi::xml_node t = c.append_child("is").append_child("t");
            // Without xml:space, a reader may trim or fold the outer blanks and line breaks.
            if (!v.empty() && (v.front() == ' ' || v.back() == ' ' || v.find('\n') != std::string::npos)) {
              t.append_attribute("xml:space") = "preserve";
            }
            // Texts XML cannot carry go in the workbook's own _xHHHH_ escape.
            t.text().set(docs::escapeOOXMLControls(v).c_str());
          } else if constexpr (std::is_same_v<T, bool>) {
            c.append_attribute("t") = "b";
            c.append_child("v").text().set(v ? "1" : "0");
          } else if constexpr (std::is_same_v<T, double>) {
            // With no t attribute a cell counts as numeric, which serves this branch and the next.
            c.append_child("v").text().set(replaceNumberText(v).c_str());
          } else if constexpr (!std::is_same_v<T, std::monostate>) {
            // The visitor is compiled for the empty alternative too, although such cells were
            // skipped above; the condition keeps std::to_string from being instantiated for it.
            c.append_child("v").text().set(std::to_string(v).c_str());
          }
        },
        entry.value);
  }
  return replaceXMLText(doc);
}

}  // namespace

// Takes the whole package as bytes and returns a new one, leaving the input as it was. The sheet
// is matched by its exact name, and its replacement goes to the end of the sheet list, not to the
// old position.
std::expected<std::string, errors::Error> ReplaceSheet(std::string_view bytes, const Sheet& sheet) {
  // Adding the name to a throwaway workbook applies that class's own name checks before the
  // archive is opened.
  if (auto named = Workbook().addSheet(sheet.name); !named) return std::unexpected(named.error());
  auto zip = docs::ZipArchive::Open(bytes);
  if (!zip) return std::unexpected(replacePackageError("not a readable XLSX package"));
  auto entries = docs::readZipEntries(*zip);
  if (!entries) return std::unexpected(replacePackageError(fmt::format("cannot read part {:?}", entries.error().Message)));

  // The pointer refers into entries, so it is good only until the contents are moved out at the
  // end.
  auto find = [&](std::string_view name) -> std::string* {
    for (auto& [n, content] : *entries) {
      if (n == name) return &content;
    }
    return nullptr;
  };
  std::string* typesText = find(kReplaceContentTypes);
  std::string* bookText = find(kReplaceWorkbookPart);
  std::string* relsText = find(kReplaceWorkbookRels);
  if (!typesText || !bookText || !relsText) return std::unexpected(replacePackageError("workbook parts are missing"));
  pugi::xml_document types, book, rels;
  if (!replaceParse(types, *typesText) || !replaceParse(book, *bookText) || !replaceParse(rels, *relsText)) {
    return std::unexpected(replacePackageError("workbook parts are not well-formed XML"));
  }
  pugi::xml_node typesRoot = types.document_element();
  pugi::xml_node bookRoot = book.document_element();
  pugi::xml_node relsRoot = rels.document_element();
  pugi::xml_node sheets = replaceChild(bookRoot, "sheets");
  if (!sheets) return std::unexpected(replacePackageError("workbook lists no sheets"));

  std::set<std::string> dropped;
  auto dropOverride = [&](const std::string& part) {
    for (pugi::xml_node o = typesRoot.first_child(); o;) {
      // The sibling is fetched first because removing a node ends its use for stepping on. The
      // loops over defined names and relationships below do the same.
      pugi::xml_node next = o.next_sibling();
      if (replaceLocalName(o.name()) == "Override" && std::string_view(o.attribute("PartName").value()) == "/" + part) {
        typesRoot.remove_child(o);
      }
      o = next;
    }
  };
  // Removes the relationship with this id and returns the part it pointed to, or an empty string
  // when none matches. The target is read before the removal, which destroys the node holding it.
  auto dropRelationship = [&](std::string_view id) -> std::string {
    for (pugi::xml_node r = relsRoot.first_child(); r; r = r.next_sibling()) {
      if (replaceLocalName(r.name()) == "Relationship" && std::string_view(r.attribute("Id").value()) == id) {
        std::string target = docs::normalizeWorkbookTarget(r.attribute("Target").value());
        relsRoot.remove_child(r);
        return target;
      }
    }
    return {};
  };

  // Take the old sheet out, with what refers to it by position or part.
  int index = 0, removedIndex = -1;
  for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
    // Only elements are counted, so index stays equal to the zero-based sheet position that
    // localSheetId, activeTab and firstSheet refer to.
    if (s.type() != pugi::node_element) continue;
    if (std::string_view(s.attribute("name").value()) == sheet.name) {
      removedIndex = index;
      const std::string part = dropRelationship(replaceRelIdAttr(s).value());
      if (!part.empty()) {
        dropped.insert(part);
        // The sheet's own relationships part goes with it; left behind, it would attach to a new
        // sheet that takes the same part name.
        dropped.insert(replaceRelsPartOf(part));
        dropOverride(part);
      }
      sheets.remove_child(s);
      break;
    }
    ++index;
  }
  // A name that was not in the workbook shifts no positions, so all of this is skipped, the
  // calculation chain included.
  if (removedIndex >= 0) {
    if (pugi::xml_node names = replaceChild(bookRoot, "definedNames")) {
      for (pugi::xml_node d = names.first_child(); d;) {
        pugi::xml_node next = d.next_sibling();
        if (pugi::xml_attribute local = d.attribute("localSheetId")) {
          // With sheet 1 removed, a name local to 1 is deleted, one local to 2 moves to 1, and one
          // local to 0 stays. Names without localSheetId belong to the whole workbook and are
          // kept.
          const int at = local.as_int();
          if (at == removedIndex) names.remove_child(d);
          else if (at > removedIndex) local = at - 1;
        }
        d = next;
      }
      // The schema does not allow an empty definedNames element.
      if (!names.first_child()) bookRoot.remove_child(names);
    }
    if (pugi::xml_node views = replaceChild(bookRoot, "bookViews")) {
      for (pugi::xml_node v = views.first_child(); v; v = v.next_sibling()) {
        for (const char* attr : {"activeTab", "firstSheet"}) {
          // Positions at or past the removed sheet go back to the first tab and are not shifted
          // down: with sheet 1 removed, 2 becomes 0.
          if (pugi::xml_attribute a = v.attribute(attr); a && a.as_int() >= removedIndex) a = 0;
        }
      }
    }
    // The chain names cells by sheet; the application rebuilds it.
    for (pugi::xml_node r = relsRoot.first_child(); r;) {
      pugi::xml_node next = r.next_sibling();
      if (std::string_view(r.attribute("Type").value()) == kReplaceCalcChainRel) {
        const std::string part = docs::normalizeWorkbookTarget(r.attribute("Target").value());
        dropped.insert(part);
        dropOverride(part);
        relsRoot.remove_child(r);
      }
      r = next;
    }
  }

  // Fresh names for the new sheet's part, relationship and id.
  std::set<std::string> names;
  // Dropped parts count as free. If sheet1.xml and sheet3.xml remain, the new part is sheet2.xml.
  for (const auto& [n, content] : *entries) {
    if (!dropped.contains(n)) names.insert(n);
  }
  int number = 1;
  while (names.contains(fmt::format("xl/worksheets/sheet{}.xml", number))) ++number;
  const std::string part = fmt::format("xl/worksheets/sheet{}.xml", number);
  std::set<std::string> ids;
  for (pugi::xml_node r = relsRoot.first_child(); r; r = r.next_sibling()) ids.insert(r.attribute("Id").value());
  int rid = 1;
  while (ids.contains(fmt::format("rId{}", rid))) ++rid;
  const std::string relId = fmt::format("rId{}", rid);
  // One above the highest id still listed: 1 and 4 give 5, and an empty list gives 1.
  unsigned sheetId = 0;
  for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
    sheetId = std::max(sheetId, s.attribute("sheetId").as_uint());
  }

  // Taking the name of an existing entry keeps its prefix, such as "x:sheet".
  pugi::xml_node added = sheets.append_child(sheets.first_child() ? sheets.first_child().name() : "sheet");
  added.append_attribute("name") = sheet.name.c_str();
  added.append_attribute("sheetId") = sheetId + 1;
  added.append_attribute((replaceRelPrefix(bookRoot) + ":id").c_str()) = relId.c_str();
  pugi::xml_node rel = relsRoot.append_child("Relationship");
  rel.append_attribute("Id") = relId.c_str();
  rel.append_attribute("Type") = kReplaceWorksheetRel;
  // "xl/worksheets/sheet2.xml" becomes "worksheets/sheet2.xml".
  rel.append_attribute("Target") = part.substr(3).c_str();  // relative to xl/
  pugi::xml_node over = typesRoot.append_child("Override");
  over.append_attribute("PartName") = ("/" + part).c_str();
  over.append_attribute("ContentType") = kReplaceWorksheetType;

  std::vector<docs::ZipEntry> out;
  out.reserve(entries->size() + 1);
  // Entries keep their order. The three edited parts are written from their trees, and the rest
  // are moved, so entries must not be read after this loop.
  for (auto& [n, content] : *entries) {
    if (dropped.contains(n)) continue;
    if (n == kReplaceContentTypes) out.emplace_back(n, replaceXMLText(types));
    else if (n == kReplaceWorkbookPart) out.emplace_back(n, replaceXMLText(book));
    else if (n == kReplaceWorkbookRels) out.emplace_back(n, replaceXMLText(rels));
    else out.emplace_back(std::move(n), std::move(content));
  }
  out.emplace_back(part, replaceSheetXML(sheet));
  auto packed = docs::writeZipArchive(out);
  if (!packed) return std::unexpected(replacePackageError(packed.error().Text()));
  return std::move(*packed);
}

}  // namespace sellbox::xlsx
