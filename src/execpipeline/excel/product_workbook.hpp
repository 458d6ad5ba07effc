// The product workbook: the editable fields of a product, their columns
// ("商品信息", one row per product) and the baseline sheet ("基线JSON") that
// keeps each product's complete JSON; rendering it and reading it back.
// The field record and the column table also serve the completeness
// workbook and the template export.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"
#include "execpipeline/shared/product_excel.hpp"
#include "ir/json_value.hpp"

namespace sellbox::xlsx {
class Workbook;
struct CellStyle;
}  // namespace sellbox::xlsx

namespace sellbox::execpipeline {

inline constexpr std::string_view kProductInfoSheet = "商品信息";
inline constexpr std::string_view kProductBaselineSheet = "基线JSON";
// The longest text a cell may hold, in characters.
inline constexpr std::size_t kExcelCellTextLimit = 32700;

struct KvPair {
  std::string K;
  std::string V;
};

struct SkuRow {
  std::string Code;
  std::string Spec;
  std::string Image;
  std::string Price;
};

// The fields a seller edits, as cell texts.
struct ProductFields {
  std::string Title;
  std::string Category;
  std::string Keywords;
  std::vector<std::string> Images;
  std::vector<KvPair> Attrs;
  std::vector<SkuRow> SKUs;
  std::vector<KvPair> Ladders;  // (minimum quantity, unit price)
  std::vector<KvPair> Periods;  // (quantity, days)
  std::string Weight;
  std::string Length;
  std::string Width;
  std::string Height;
  std::string LogisticsProp;
  std::string ShippingTpl;
  std::string SellingPoints;
  std::vector<std::string> DetailImgs;
  std::string CompanyDesc;
  std::vector<std::string> CompanyImgs;
  std::vector<std::pair<std::string, std::string>> FAQs;  // (question, answer)
};

struct ExcelColumn {
  std::string Name;
  std::function<std::string(const ProductFields&)> Getter;
};

// The products of a product JSON file: one object or a list of objects,
// each cloud envelope unwrapped to its product. On failure the list is
// empty and the message says why ("商品数组为空", "第 N 个商品不是 JSON 对象",
// "JSON 顶层既非对象也非数组", "输入 JSON 解析失败").
[[nodiscard]] std::pair<std::vector<nlohmann::ordered_json>, std::string> parseProductsTop(std::string_view bytes);

[[nodiscard]] ProductFields extractProductFields(const nlohmann::ordered_json& product);

// The columns over all products, so every row has the same columns: the
// numbered groups as wide as the longest list (one ladder and one period
// pair at least).
[[nodiscard]] std::vector<ExcelColumn> buildProductColumns(const std::vector<ProductFields>& fields);

// The title shown beside a baseline: the first non-empty of
// basicInfo.productTitle, titleEn, title.
[[nodiscard]] std::string productBaselineTitle(const nlohmann::ordered_json& product);

// The baseline JSON text: indented by two, keys ascending, <, >, &, U+2028
// and U+2029 escaped.
[[nodiscard]] std::string productBaselineJSON(const nlohmann::ordered_json& product);

// The two styles of the product sheets: bold centred header on a D9E1F2
// fill, and wrapped top-aligned body text.
[[nodiscard]] xlsx::CellStyle productHeaderStyle();
[[nodiscard]] xlsx::CellStyle productBodyStyle();

// Saves the workbook through a temporary file in the target's directory,
// renamed over `path` on success (mode 0644); nothing is left at `path`
// after a failure, and an existing file there stays as it was.
[[nodiscard]] std::expected<void, errors::Error> saveWorkbookReplacing(const xlsx::Workbook& workbook,
                                                                      const std::string& path);

// The internal error "render excel (<stage>): <cause>", reason
// cli_internal_error.
[[nodiscard]] errors::Error renderExcelInternalError(std::string_view stage, const errors::Error& cause);

// Writes the product workbook to `out` (its directory created 0755 when
// missing). A product whose baseline JSON exceeds the cell limit fails with
// excel_cell_limit; other failures with renderExcelInternalError. No file is
// written on failure.
[[nodiscard]] std::expected<void, errors::Error> writeProductExcel(const std::vector<nlohmann::ordered_json>& products,
                                                                  const std::vector<ProductFields>& fields,
                                                                  const std::string& out);

// The render step: parameters `in` and `out` (default Product.xlsx beside
// `in`); `_output` is {excelPath, productCount} or a halt object.
[[nodiscard]] std::expected<void, errors::Error> stepRenderProductExcel(const ctx::Context& context, FlowState& state);
// The flow "render-product-excel" of that one step, policy abort.
[[nodiscard]] CommandFlow newRenderProductExcelFlow();

// Runs the render flow once for `in` -> `out` (for callers rendering many
// items): the `_output` object ({excelPath, productCount} on success, the
// halt object with its `status` on a halt), or the flow's error.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> renderProductExcel(const ctx::Context& context,
                                                                                    const std::string& in,
                                                                                    const std::string& out);

// --- parsing back ---

// A numbered header: `prefix`, ASCII digits and exactly one of `suffixes`
// (图片12 for "图片" and {""}); the number (saturating) and the suffix.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::string>> matchNumberedHeader(
    std::string_view header, std::string_view prefix, std::initializer_list<std::string_view> suffixes);

struct ExcelParseError {
  std::string code;
  std::string msg;
  std::string hint;
};

struct ExcelParseResult {
  // The product object for one product, else the list of products.
  ir::JSONValue payload;
  std::size_t count = 0;
};

// Reads the workbook and lays each row of "商品信息" over its baseline.
[[nodiscard]] std::expected<ExcelParseResult, ExcelParseError> parseProductExcelToJSON(const std::string& path,
                                                                                     bool requireImage, bool strip);

// One sheet row: (header, cell text) in ascending byte order of the header,
// each header once; the headers view the caller's header list.
using ExcelRow = std::vector<std::pair<std::string_view, std::string>>;
// Lays one sheet row over the baseline, in place; returns the detail
// members written from the sheet.
[[nodiscard]] std::set<std::string, std::less<>> overlayProductRow(nlohmann::ordered_json& baseline, const ExcelRow& row,
                                                                   bool strip);

// The parse step: parameters in, out, probe, require_image,
// strip_agent_edit_ai_detail.
[[nodiscard]] std::expected<void, errors::Error> stepParseProductExcel(const ctx::Context& context, FlowState& state);
[[nodiscard]] CommandFlow newParseProductExcelFlow();

}  // namespace sellbox::execpipeline
