// `hot-product export-xlsx`: the report data of a hot-product insight run
// as a workbook of up to six sheets (hot products by platform, the top five,
// buyer demand, competition, risks, suppliers).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/hotproduct/delivery.hpp"
#include "cobracmd/fwd.hpp"
#include "xlsx/sheet_config_writer.hpp"

namespace sellbox::app::hotproduct {

struct HpColDef {
  std::vector<std::string_view> keys;  // {"index"}: the row-number column
  std::string_view header;
};

// The column table of the first sheet for `platform` (exact match; any other
// value uses the veltrix table).
[[nodiscard]] const std::vector<HpColDef>& columnsFor(std::string_view platform);
// The text of the first key whose value is present and not null nor the
// empty text; "-" when none.
[[nodiscard]] std::string hpString(const JSON& object, const std::vector<std::string_view>& keys);
// The sheets that have at least one row, in workbook order.
[[nodiscard]] std::vector<xlsx::SheetConfig> buildHotProductXLSXConfig(const JSON& report);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newHotProductExportXlsxCommand();

}  // namespace sellbox::app::hotproduct
