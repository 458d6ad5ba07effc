// The publish template export: each product of a structured product JSON
// becomes a template workbook named after its category, holding the product
// in the product workbook's columns with the template name in front, the
// image-type guidance, the usage notes and the full product JSON.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

// The one step export-template-excel, policy abort. Parameters: in,
// category, out_dir (default: the directory of in), with_date.
[[nodiscard]] CommandFlow newExportTemplateExcelFlow();

// Halts for missing or unusable parameters (a category holding a path
// separator, ".." or a control character included) and an input that does
// not exist yet; writes one workbook per product and sets {templatePaths,
// templateName, productCount}. The first failing workbook ends the step;
// the ones before it stay.
[[nodiscard]] std::expected<void, errors::Error> stepExportTemplateExcel(const ctx::Context& context,
                                                                       FlowState& state);

// The path of a single product's template in `outDir`: "<category>发品模版.xlsx",
// or dated "<category>发品模版<MMDD>.xlsx" when `withDate` is set or the
// undated file exists. MMDD is the local date.
[[nodiscard]] std::string resolveTemplateName(std::string_view category, const std::string& outDir, bool withDate);

// Builds and saves one template workbook (temporary file, then rename).
// Fails with excel_cell_limit when the baseline JSON is longer than a cell
// holds, else with the workbook's internal error; nothing is left at `path`
// after a failure.
[[nodiscard]] std::expected<void, errors::Error> writeTemplateExcel(const nlohmann::ordered_json& product,
                                                                  const std::string& path,
                                                                  std::string_view templateName);

}  // namespace sellbox::execpipeline
