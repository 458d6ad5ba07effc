#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "jsonstrict/lenient.hpp"
#include "xlsx/sheet_config_writer.hpp"

namespace sellbox::xlsx {
namespace {

std::string listRefusal(const Cell& v, std::string_view where) {
  return fmt::format("cannot decode {} into {} (want array)", jsonstrict::LenientKindName(v), where);
}

}  // namespace

std::expected<XLSXConfig, std::string> decodeXLSXConfig(std::string_view text) {
  auto doc = jsonstrict::DecodeLenient(text);
  if (!doc) return std::unexpected(doc.error().message);
  XLSXConfig config;
  jsonstrict::LenientRecord top(*doc, "config");
  const Cell* sheets = top.List("sheets");
  if (!top.ok()) return std::unexpected(top.error());
  if (!sheets) return config;
  for (std::size_t i = 0; i < sheets->size(); ++i) {
    const Cell& raw = (*sheets)[i];
    jsonstrict::LenientRecord r(raw, fmt::format("sheets[{}]", i));
    SheetConfig sheet;
    r.Text("name", sheet.Name);
    r.Bool("freeze_panes", sheet.FreezePanes);
    r.Bool("wrap_text", sheet.WrapText);
    if (const Cell* headers = r.List("headers")) sheet.Headers.assign(headers->begin(), headers->end());
    if (const Cell* rows = r.List("rows")) {
      for (std::size_t j = 0; j < rows->size(); ++j) {
        const Cell& row = (*rows)[j];
        if (row.is_null()) {
          sheet.Rows.emplace_back();
        } else if (!row.is_array()) {
          r.Refuse(listRefusal(row, fmt::format("{}.rows[{}]", r.where(), j)));
        } else {
          sheet.Rows.emplace_back(row.begin(), row.end());
        }
      }
    }
    if (!r.ok()) return std::unexpected(r.error());
    config.Sheets.push_back(std::move(sheet));
  }
  return config;
}

}  // namespace sellbox::xlsx
