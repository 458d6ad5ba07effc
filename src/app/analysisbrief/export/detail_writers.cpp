// The writers of a proven-complete detail export: a JSON document or a
// one-sheet workbook, chosen by the output's extension.
#include <charconv>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "app/analysisbrief/export/detail_export.hpp"
#include "app/analysisbrief/export/detail_output.hpp"
#include "app/analysisbrief/export/workbook.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using AbdwJSON = jsonstrict::Value;

// Sheet limits of the xlsx format. The row limit includes the header row, and the cell limit is
// compared with code points, not bytes.
constexpr std::size_t abdwMaxSheetRows = 1048576;
constexpr std::size_t abdwMaxColumns = 16384;
constexpr std::size_t abdwMaxCellChars = 32767;

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. "中" takes
// three bytes and counts as 1. The text is not validated.
std::size_t abdwCodePoints(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Decides by name whether numbers in a column must stay text. "buyerId", "orderID" and "order_ID"
// match; "idea" and "paid" don't, since a bare lower-case "id" counts only as the whole name.
bool abdwIdentifierColumn(std::string_view name) {
  if (name == "id" || name.ends_with("Id") || name.ends_with("ID")) return true;
  // Without this guard, size() - 3 would wrap around for a shorter name and substr would throw.
  if (name.size() < 3) return false;
  return strutil::EqualFold(name.substr(name.size() - 3), "_id");
}

// The error names neither row nor field; the workbook writer adds both.
std::expected<xlsx::CellValue, errors::Error> abdwText(std::string text) {
  if (abdwCodePoints(text) > abdwMaxCellChars) return std::unexpected(errors::New("value exceeds Excel cell limit; use .json output"));
  return xlsx::CellValue{std::move(text)};
}

// A number held as decimal text: an integer cell when it has at most 15
// significant digits, a number cell for decimals and exponents, else text.
xlsx::CellValue abdwNumberText(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Leading zeros don't count towards the 15 digits: "-000123" has three significant digits and
  // becomes the integer -123. For "0" nothing remains, which also passes.
  std::string_view significant = digits;
  while (significant.starts_with('0')) significant.remove_prefix(1);
  const bool decimal = digits.find_first_of(".eE") != std::string_view::npos;
  if (decimal || significant.size() <= 15) {
    std::int64_t i = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    // The parse must consume the whole text. For "12.50" it stops at the point without an error,
    // so the pointer check sends it on to the double parse, giving 12.5.
    if (ec == std::errc() && ptr == text.data() + text.size()) return i;
    std::string_view forDouble = text;
    // from_chars accepts no leading plus, so the integer parse above fails on "+5" and the value
    // is read here as a double.
    if (forDouble.starts_with('+')) forDouble.remove_prefix(1);
    double d = 0;
    auto [dptr, dec] = std::from_chars(forDouble.data(), forDouble.data() + forDouble.size(), d);
    // A value outside the range of a double, such as "1e400", reports an error and falls through
    // to the unchanged text.
    if (dec == std::errc() && dptr == forDouble.data() + forDouble.size()) return d;
  }
  return text;
}

std::string abdwSheetName(std::string_view type) {
  if (type == "product") return "商品明细";
  if (type == "visitor") return "访客明细";
  if (type == "account") return "员工明细";
  return "数据明细";
}

// Sorted keys make equal input encode to equal bytes, which keeps the digest stable. An indent of
// -1 gives the compact form used inside cells, 2 the layout of the document.
jsonstrict::EncodeOptions abdwEncodeOptions(int indent) {
  jsonstrict::EncodeOptions options;
  options.indent = indent;
  options.sort_keys = true;
  options.escape_html = true;
  return options;
}

}  // namespace

std::expected<xlsx::CellValue, errors::Error> detailExcelCell(std::string_view column,
                                                                                  const jsonstrict::Value& value) {
  // The order of the checks matters: null becomes an empty text cell even in an identifier column,
  // and the identifier rule must run before the numeric ones, or an id of 7 would become a number.
  if (value.is_null()) return xlsx::CellValue{std::string()};
  const bool literal = jsonstrict::IsNumberLiteral(value);
  // Reply numbers that decoded as doubles were exact decimal texts too, so
  // an identifier column keeps them as that text.
  if (abdwIdentifierColumn(column) && (literal || value.is_number())) {
    return xlsx::CellValue{jsonstrict::NumberText(value)};
  }
  if (value.is_boolean()) return xlsx::CellValue{value.get<bool>()};
  // Reply integers decode as 64-bit values; past 15 significant digits a
  // spreadsheet number would drop digits, so they follow the decimal-text
  // rule and stay exact text.
  if (value.is_number_integer()) return abdwNumberText(jsonstrict::NumberText(value));
  if (value.is_number_float()) return xlsx::CellValue{value.get<double>()};
  if (value.is_string()) return abdwText(value.get<std::string>());
  if (literal) return abdwNumberText(jsonstrict::NumberText(value));
  // Arrays and objects end here as compact JSON text, and the cell limit applies to the encoded
  // length, escapes included.
  return abdwText(jsonstrict::Encode(value, abdwEncodeOptions(-1)));
}

// Converts and checks all rows before the target is written, so a refused row or field never
// leaves a partial workbook under `path`.
std::expected<std::string, errors::Error> writeAnalysisBriefDetailWorkbook(std::string_view path,
                                                                           std::string_view type,
                                                                           const std::vector<jsonstrict::Value>& rows,
                                                                           bool overwrite) {
  // The extra one is the header, so at most 1048575 data rows fit.
  if (rows.size() + 1 > abdwMaxSheetRows) {
    return std::unexpected(errors::New("detail rows exceed Excel limit; use .json output"));
  }
  // Collects the union of field names, sorted and without duplicates: rows {"b":1} and {"a":2}
  // give the columns a, b. Each row in `cells` holds only its own fields.
  std::set<std::string> columnSet;
  std::vector<SheetRow> cells;
  cells.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t number = i + 1;
    if (!rows[i].is_object()) {
      return std::unexpected(errors::New(fmt::format("detail row {} is not an object; use .json output", number)));
    }
    SheetRow row;
    for (const auto& [key, value] : rows[i].items()) {
      if (key.empty()) {
        return std::unexpected(
            errors::New(fmt::format("detail row {} contains an empty field name; use .json output", number)));
      }
      auto cell = detailExcelCell(key, value);
      if (!cell) {
        return std::unexpected(errors::Wrap(
            fmt::format("detail row {} field {}: {}", number, key, cell.error().Text()), cell.error()));
      }
      columnSet.insert(key);
      row.emplace(key, std::move(*cell));
    }
    cells.push_back(std::move(row));
  }
  // Can only be checked after the loop, because rows may differ in their fields and the full set
  // is known only then.
  if (columnSet.size() > abdwMaxColumns) {
    return std::unexpected(errors::New("detail fields exceed Excel column limit; use .json output"));
  }
  std::vector<std::string> columns(columnSet.begin(), columnSet.end());
  // With no rows, or only empty objects, there is no field name to show; a placeholder heading
  // keeps the sheet from having no columns.
  if (columns.empty()) columns.push_back("无数据");

  xlsx::Workbook workbook;
  const std::string sheetName = abdwSheetName(type);
  // The sheet is added first because the next call addresses it by name.
  if (auto sheet = workbook.addSheet(sheetName); !sheet) return std::unexpected(sheet.error());
  if (errors::Error err = writeAnalysisBriefTradeSheet(workbook, sheetName, columns, std::move(cells))) {
    return std::unexpected(err);
  }
  auto bytes = workbook.bytes(dirOf(path));
  if (!bytes) return std::unexpected(bytes.error());
  if (errors::Error err = writeAnalysisBriefFinalBytes(path, *bytes, overwrite)) return std::unexpected(err);
  // Hashes the same buffer that was handed to the file writer, so the digest describes the
  // published bytes without reading them back.
  return strutil::SHA256Hex(*bytes);
}

std::expected<std::string, errors::Error> writeAnalysisBriefDetailRows(std::string_view path, std::string_view type,
                                                                       const std::vector<jsonstrict::Value>& rows,
                                                                       bool overwrite) {
  // The extension comes back lower-cased, so "out.XLSX" takes this branch too. Any other extension
  // yields JSON.
  if (outputExtension(path) == ".xlsx") return writeAnalysisBriefDetailWorkbook(path, type, rows, overwrite);
  AbdwJSON document = AbdwJSON::object();
  // Rows go in without the cell conversion, so the sheet limits and the identifier rule don't
  // apply to JSON output.
  document["rows"] = AbdwJSON(rows);
  document["type"] = std::string(type);
  const std::string bytes = jsonstrict::Encode(document, abdwEncodeOptions(2));
  if (errors::Error err = writeAnalysisBriefFinalBytes(path, bytes, overwrite)) return std::unexpected(err);
  return strutil::SHA256Hex(bytes);
}

}  // namespace sellbox::app::analysisbrief
