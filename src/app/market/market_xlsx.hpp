// The market analysis and blue-ocean workbooks built from a report data file.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/market/market_values.hpp"
#include "cobracmd/fwd.hpp"
#include "xlsx/sheet_config_writer.hpp"

namespace sellbox::app::market {

[[nodiscard]] std::expected<MJ, errors::Error> readReportJSON(std::string_view path);
// The non-empty market sheets, in workbook order.
[[nodiscard]] std::vector<xlsx::SheetConfig> buildXlsxSheets(const MJ& report);
// Always the four blue-ocean sheets.
[[nodiscard]] std::vector<xlsx::SheetConfig> blueOceanBuildXlsxSheets(const MJ& report);

[[nodiscard]] std::optional<MJ> xlsxFirstKey(const MJ& object, const MKeys& keys);
[[nodiscard]] xlsx::Cell xlsxSafeStr(const std::optional<MJ>& value);
[[nodiscard]] xlsx::Cell xlsxSafeNum(const std::optional<MJ>& value);
[[nodiscard]] std::string xlsxStr(const std::optional<MJ>& value);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newMarketExportXlsxCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newMarketExportXlsxBlueOceanCommand();

}  // namespace sellbox::app::market
