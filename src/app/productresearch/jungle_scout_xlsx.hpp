// The research workbook of a round (up to ten sheets from one report data
// object and the two deliverable CSV files it names) and `export-all`, which
// writes the workbook and the HTML page beside the Markdown report.
#pragma once

#include <string>
#include <vector>

#include "app/productresearch/jungle_scout_common.hpp"
#include "xlsx/sheet_config_writer.hpp"

namespace sellbox::app::productresearch {

struct JSSheets {
  std::vector<xlsx::SheetConfig> sheets;
  std::vector<std::string> warnings;
};

// `report` may be null (absent). Warning lines go to `errStream` when given.
[[nodiscard]] JSSheets buildJungleScoutXlsxSheets(const JSJSON* report, const std::string& baseDir,
                                                  std::ostream* errStream);
[[nodiscard]] std::string ddResolveCSVPath(const std::string& baseDir, const std::string& path);

// The result of export-all; never fails.
[[nodiscard]] JSJSON exportJungleScoutAll(std::ostream* errStream, const std::string& baseDir,
                                          const std::string& input, const std::string& skill);

}  // namespace sellbox::app::productresearch
