/*
 * Lists the sheets of an XLSX package, resolves them to the package entries holding their
 * worksheets, and converts A1 notation to numbers and back. Sheets and relationship targets come
 * from two separate parts, and the relationship id is what joins them when a sheet's part is
 * looked up. Range parsing builds on cell parsing, and formatting on the column letters. Bad input
 * is reported through the return value: ok left false, nullopt or an empty string.
 */
#include "docs/workbook/workbook.hpp"

#include <algorithm>
#include <limits>

#include "docs/package/xml.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {

// The two parts are read independently, so a package lacking one still yields what the other
// holds. A sheet whose id has no target is kept here and shows up later in
// workbookMissingSheetParts.
Workbook parseWorkbook(const ZipArchive& zip) {
  Workbook wb;
  if (auto part = readZipEntry(zip, "xl/workbook.xml")) {
    XMLHandlers h;
    h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
      if (local == "sheet") {
        const std::string state = xmlAttr(attrs, "state");
        // Any state other than the two hidden ones is stored as visible.
        wb.Sheets.push_back({xmlAttr(attrs, "name"), xmlAttr(attrs, "id"),
                             state == "hidden" || state == "veryHidden" ? state : "visible"});
      } else if (local == "definedName") {
        // The set keeps a name once even when several definitions share it, and blank names are
        // dropped.
        std::string name(strutil::TrimSpace(xmlAttr(attrs, "name")));
        if (!name.empty()) wb.DefinedNames.insert(std::move(name));
      }
      return true;
    };
    walkXML(*part, h);
  }
  if (auto rels = readZipEntry(zip, "xl/_rels/workbook.xml.rels")) {
    XMLHandlers h;
    h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
      // If an Id occurs twice, the later Target replaces the earlier one.
      if (local == "Relationship") wb.Targets[xmlAttr(attrs, "Id")] = xmlAttr(attrs, "Target");
      return true;
    };
    walkXML(*rels, h);
  }
  if (wb.Sheets.empty()) {
    std::vector<std::string> parts;
    for (const std::string& name : zip.Names()) {
      if (name.starts_with("xl/worksheets/") && name.ends_with(".xml")) parts.push_back(name);
    }
    // Byte order is not numeric order: sheet1.xml, sheet10.xml, sheet2.xml become Sheet1, Sheet2
    // and Sheet3.
    std::sort(parts.begin(), parts.end());
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const std::string id = "auto_" + std::to_string(k + 1);
      wb.Sheets.push_back({"Sheet" + std::to_string(k + 1), id});
      // Dropping "xl/" gives the target the relative form a relationship would have;
      // normalizeWorkbookTarget puts the folder back.
      wb.Targets[id] = parts[k].substr(3);
    }
  }
  return wb;
}

std::string workbookSheetPart(const Workbook& wb, const workbookSheet& sheet) {
  const auto target = wb.Targets.find(sheet.RelID);
  return target == wb.Targets.end() ? std::string() : normalizeWorkbookTarget(target->second);
}

std::vector<MissingSheetPart> workbookMissingSheetParts(const ZipArchive& zip, const Workbook& wb) {
  std::vector<MissingSheetPart> out;
  if (wb.Sheets.empty()) return out;
  const std::set<std::string_view> present(zip.Names().begin(), zip.Names().end());
  for (const workbookSheet& sheet : wb.Sheets) {
    std::string part = workbookSheetPart(wb, sheet);
    // An empty part means no relationship matched; it is passed on as it is, and the two message
    // functions choose their wording by it.
    if (!part.empty() && present.contains(part)) continue;
    out.push_back({sheet.Name, std::move(part)});
  }
  return out;
}

std::string missingSheetPartClause(const MissingSheetPart& missing) {
  return missing.Part.empty() ? std::string("no relationship names its worksheet part")
                              : "its part " + missing.Part + " is not in the package";
}

std::string missingSheetPartNote(const MissingSheetPart& missing) {
  return "sheet " + strutil::Quote(missing.Sheet) + ": worksheet " +
         (missing.Part.empty() ? std::string("(no relationship names its part)")
                               : missing.Part + " (its part is not in the package)");
}

// Checks run in order and the first fault found is returned, worded to follow the quoted name in a
// message.
std::string sheetNameFault(std::string_view name) {
  if (name.empty()) return "is empty";
  // Length is counted in characters, not bytes, so 31 Chinese characters fit although UTF-8 needs
  // 93 bytes for them.
  if (strutil::RuneCount(name) > kMaxSheetNameChars) {
    return "is longer than " + std::to_string(kMaxSheetNameChars) + " characters";
  }
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos) return "contains one of []:*?/\\";
  for (char c : name) {
    // Without the cast, a signed char would make the bytes of non-ASCII letters negative and pass
    // them off as control characters.
    if (static_cast<unsigned char>(c) < 0x20) return "contains a control character";
  }
  if (name.front() == '\'' || name.back() == '\'') return "starts or ends with an apostrophe";
  // Spreadsheet programs keep this name for the sheet of tracked changes.
  if (strutil::EqualFold(name, "History")) return "is reserved";
  return {};
}

// "/xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" all give the
// second spelling.
std::string normalizeWorkbookTarget(std::string_view target) {
  if (target.empty()) return {};
  if (target.starts_with('/')) target.remove_prefix(1);
  if (target.starts_with("xl/")) return std::string(target);
  return packagePartPath("xl", target);
}

std::string packagePartPath(std::string_view folder, std::string_view target) {
  std::vector<std::string> parts;
  if (!target.starts_with('/') && !folder.empty()) parts.emplace_back(folder);
  for (const std::string& seg : strutil::Split(target, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so the path cannot climb above the package
      // root.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  return strutil::Join(parts, "/");
}

// Letters are read as base 26 digits running from 1 to 26: AB7 gives 1 * 26 + 2 = column 28, row
// 7. The fields are filled only at the end, so a refused text returns zeros with ok false. The
// sheet's own limits are not checked here; XFE1 parses as column 16385.
A1Cell parseA1Cell(std::string_view text) {
  A1Cell cell;
  const std::string s(strutil::TrimSpace(strutil::Trim(text)));
  if (s.empty()) return cell;
  // Dividing by 32 leaves room for one more step of times 26 plus 26, so the sum cannot overflow
  // before the check after it.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 32;
  std::size_t i = 0;
  std::int64_t column = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + (c - 'A' + 1);
    if (column > kMax) return cell;
  }
  // Letters alone ("B") or no letters at all ("7") make no cell.
  if (i == 0 || i == s.size()) return cell;
  std::size_t j = i;
  if (s[j] == '+') ++j;
  if (j == s.size()) return cell;
  std::int64_t row = 0;
  for (; j < s.size(); ++j) {
    if (!strutil::IsASCIIDigit(s[j])) return cell;
    row = row * 10 + (s[j] - '0');
    if (row > kMax) return cell;
  }
  if (row <= 0) return cell;
  cell.Column = column;
  cell.Row = row;
  cell.ok = true;
  return cell;
}

A1Range parseA1Range(std::string_view text) {
  A1Range range;
  const std::string s(strutil::TrimSpace(text));
  if (s.empty()) return range;
  const std::vector<std::string> parts = strutil::Split(s, ":");
  if (parts.size() != 1 && parts.size() != 2) return range;
  const A1Cell a = parseA1Cell(parts[0]);
  // A single cell serves as both corners.
  const A1Cell b = parseA1Cell(parts.size() == 2 ? parts[1] : parts[0]);
  if (!a.ok || !b.ok) return range;
  // The corners may come in any order: C5:A2 becomes columns 1 to 3, rows 2 to 5.
  range.FirstColumn = std::min(a.Column, b.Column);
  range.LastColumn = std::max(a.Column, b.Column);
  range.FirstRow = std::min(a.Row, b.Row);
  range.LastRow = std::max(a.Row, b.Row);
  range.ok = true;
  return range;
}

// Subtracting 1 before dividing is needed because there is no zero digit: 28 gives B, then (28 -
// 1) / 26 = 1 gives A, hence AB, and 26 gives Z alone. Zero or less yields an empty string.
std::string columnLetters(std::int64_t n) {
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
    n = (n - 1) / 26;
  }
  return out;
}

std::string formatA1Range(std::int64_t firstColumn, std::int64_t firstRow, std::int64_t lastColumn,
                          std::int64_t lastRow) {
  const std::string a = columnLetters(firstColumn) + std::to_string(firstRow);
  const std::string b = columnLetters(lastColumn) + std::to_string(lastRow);
  return a == b ? a : a + ":" + b;
}

bool isXLSXErrorValue(std::string_view text) {
  const std::string v = strutil::Upper(strutil::Trim(text));
  return v == "#N/A" || v == "#NUM!" || v == "#REF!" || v == "#NAME?" || v == "#NULL!" || v == "#DIV/0!" ||
         v == "#VALUE!";
}

std::optional<std::string> canonicalCellRef(std::string_view text) {
  const A1Cell c = parseA1Cell(text);
  if (!c.ok) return std::nullopt;
  return columnLetters(c.Column) + std::to_string(c.Row);
}

}  // namespace sellbox::docs
