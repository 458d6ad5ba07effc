// The split stage: a work directory holding one spreadsheet that lists many
// products is described (scan, the default: scan_result.json) and then cut,
// at the agent's choice of file, sheet and header row, into one
// split_product_NNN directory per data row with a single-row workbook and
// copies of the product's pictures (split: split_manifest.json).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"
#include "xlsx/display_reader.hpp"

namespace sellbox::execpipeline {

using SheetRows = std::vector<std::vector<std::string>>;

// The "split-material" step. Reads the parameters work_dir, split,
// target_file, target_sheet, header_row and image_dirs; sets the value
// work_dir (the absolute work directory) and _output (the result or a
// halt). Problems the user must fix halt pending_fix, a work directory or
// target file not yet visible halts pending_dependency; file-system and
// encoding failures are errors with reason cli_io_error or
// cli_internal_error.
[[nodiscard]] std::expected<void, errors::Error> stepSplitMaterial(const ctx::Context& context, FlowState& state);

// The flow of the stage: the one step "split-material", policy abort.
[[nodiscard]] CommandFlow productSplitMaterialFlow();

// The records of a CSV file: UTF-8 (a leading mark dropped) or else GBK;
// quotes strict, records of any length, blank lines skipped, blanks kept.
[[nodiscard]] std::expected<SheetRows, errors::Error> readCSVRows(const std::string& path);

// Every merged range whose value is not blank is written into each of its
// cells that lies in a row of `rows`, the row padded up to the range's last
// column. Ranges whose references do not name two cells are skipped.
void fillMergedValues(SheetRows& rows, const std::vector<xlsx::MergedRange>& merged);

// The scan summary of one sheet (members name, data_rows, row_stats,
// merged_ranges, merged_ranges_detail, sample_rows, column_stats).
[[nodiscard]] nlohmann::ordered_json buildSheetScanInfo(const std::string& name, const SheetRows& rows,
                                                        const std::vector<std::string>& mergedRefs);

}  // namespace sellbox::execpipeline
