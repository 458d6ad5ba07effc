// What every command that writes a workbook to --output shares on its
// command line: that flag, the checked --format, and the receipt it prints.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app {

// Adds the local --output flag (the workbook's path, no short form), which
// takes the place of the root's, and the checked --format every command has;
// marks --output as the workbook's, so that neither a failure envelope nor the
// receipt is ever written there.
struct ExportFlagValues {
  std::string Output;
};
void registerExportOutputFlags(cobracmd::Command& cmd, ExportFlagValues& values);

// The receipt {ok, path, rows_total, sheets} as the data of the success
// envelope, printed in the --format asked for; warnings, when there are any,
// join it as "warnings".
[[nodiscard]] std::expected<void, errors::Error> writeExportReceipt(cobracmd::Command& cmd, std::string_view path,
                                                                    std::size_t sheets, std::size_t rowsTotal,
                                                                    const std::vector<std::string>& warnings = {});

}  // namespace sellbox::app
