/*
 * Probing opens the workbook, requires both sheets, then looks in the baseline sheet for one row
 * that decodes. The two text helpers are independent of it and keep no state: one scans a cell
 * text for its first number, the other turns a decoded value into cell text, sending doubles
 * through doubleText so that whole ones lose their fraction.
 */
#include "execpipeline/shared/product_excel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "xlsx/display_reader.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kProductSheet = "商品信息";
constexpr std::string_view kBaselineSheet = "基线JSON";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A double that survives a round trip through a 64-bit integer is written
// as that integer.
std::string doubleText(double d) {
  // The upper bound is strict because 2^63 does not fit a signed 64-bit integer, and casting it
  // would be undefined. 12.0 gives "12"; 1e20 is whole but out of range, so it falls through to
  // plainValueText.
  if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d) {
    return fmt::format("{}", static_cast<std::int64_t>(d));
  }
  return plainValueText(Json(d));
}

}  // namespace

std::pair<bool, std::string> probeProductExcel(const std::string& path) {
  auto wb = xlsx::DisplayWorkbook::OpenFile(path);
  if (!wb) return {false, fmt::format("无法读取 Excel: {}", wb.error().Text())};
  const auto& names = wb->SheetNames();
  auto has = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  if (!has(kProductSheet)) return {false, "缺少 Sheet「商品信息」"};
  if (!has(kBaselineSheet)) return {false, "缺少 Sheet「基线JSON」"};
  // The baseline is read as the parse reads it: a formula without a cached
  // value is no JSON text.
  auto rows = wb->Rows(kBaselineSheet, xlsx::FormulaWithoutValue::Empty);
  if (!rows) return {false, fmt::format("无法读取基线 Sheet: {}", rows.error().Text())};
  // Index 0 is the heading row. A short row, a blank cell or a text of another kind, such as an
  // array, is passed over, so one good row further down is enough.
  for (std::size_t r = 1; r < rows->size(); ++r) {
    const auto& row = (*rows)[r];
    if (row.size() < 2) continue;
    const std::string_view text = strutil::TrimSpace(row[1]);
    if (text.empty()) continue;
    auto value = jsonstrict::Decode(text);
    if (value && (value->is_object() || value->is_null())) return {true, ""};
  }
  return {false, "Sheet「基线JSON」无有效 JSON 数据"};
}

std::optional<double> extractFirstNumber(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t start = i;
    if (text[i] == '-') {
      // A dash without a digit behind it is skipped, not kept as a sign: "- 4" gives 4, while
      // "a-b-7" gives -7.
      if (i + 1 >= text.size() || !isDigit(text[i + 1])) continue;
    } else if (!isDigit(text[i])) {
      continue;
    }
    std::size_t j = text[i] == '-' ? i + 1 : i;
    while (j < text.size() && isDigit(text[j])) ++j;
    // The point is taken only with a digit after it, so "1." is read as "1".
    if (j + 1 < text.size() && text[j] == '.' && isDigit(text[j + 1])) {
      j += 1;
      while (j < text.size() && isDigit(text[j])) ++j;
    }
    // Plain decimal digits: from_chars rounds them as strtod does, without
    // a copy; a number out of its range is left to strtod.
    const std::string_view digits = text.substr(start, j - start);
    double v = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    const std::optional<double> d = res.ec == std::errc() && res.ptr == digits.data() + digits.size()
                                        ? std::optional<double>(v)
                                        : strutil::ParseFloat64(digits);
    // The first number decides: if it has no finite double, the scan ends here and later numbers
    // are not tried.
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

std::string jsonScalarText(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (jsonstrict::IsNumberLiteral(value)) {
    std::string literal = jsonstrict::NumberText(value);
    // Returned before any conversion to double, which would round a long id such as
    // 123456789012345678901.
    if (literal.find_first_of(".eE") == std::string::npos) return literal;
    const std::optional<double> d = strutil::ParseFloat64(literal);
    // "1e400" overflows a double, so its own text is kept.
    if (!d || !std::isfinite(*d)) return literal;
    return doubleText(*d);
  }
  if (value.is_number_float()) return doubleText(value.get<double>());
  return plainValueText(value);
}

}  // namespace sellbox::execpipeline
