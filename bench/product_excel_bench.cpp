// The product workbook against libxlsxwriter and the workbook reader, in one
// run: 500 products with images, attributes, SKUs, ladders, detail images
// and FAQs.
//
//   product_excel_bench [directory] [products] [rounds] [parse|plain|setup]
//
// Given a side, one round of only that side's parse runs after the set-up and
// nothing is printed: bench/product_excel.py counts each side's instructions
// under callgrind as that run's less the set-up's alone.
//
// Render: the render flow (reading the product JSON, field extraction,
// columns, the workbook model and the atomic save, which flushes the file)
// against libxlsxwriter writing the same cells with the same two formats,
// widths and panes; aim within 2x. Parse: the parse flow (overlay of every
// row on its baseline, then product_edited.json written atomically) against
// the reader's plain read of both sheets' rows; aim within 1.5x. Rounds
// alternate between the sides; the medians and the ratios are printed.
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "execpipeline/excel/product_workbook.hpp"
#include "strutil/utf8.hpp"
#include "xlsx/display_reader.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using sellbox::bench::median;
using sellbox::bench::millis;
using Json = nlohmann::ordered_json;
namespace ep = sellbox::execpipeline;

// Builds one product from its index alone, with no randomness, so every run and both sides see the
// same data. Only the id, title, image links, SKU codes and attribute values vary with i.
Json benchProduct(int i) {
  Json images = Json::array(), attrs = Json::array(), skus = Json::array(), detail = Json::array(), faqs = Json::array();
  for (int k = 0; k < 6; ++k) {
    images.push_back({{"newImageUrl", "https://img.example.test/p" + std::to_string(i) + "/main" + std::to_string(k) + ".jpg"},
                      {"imageSetId", "750"}, {"imageIndex", k}});
  }
  for (int k = 0; k < 8; ++k) {
    // The value is the product index times the attribute index: product 3 has 值6 at k = 2. For k =
    // 0 it is 值0 in every product.
    attrs.push_back({{"attrName", "属性名" + std::to_string(k)}, {"attrValue", "值" + std::to_string(i * k)},
                     {"attrNameId", 1000 + k}, {"attrValueId", 2000 + k}});
  }
  for (int k = 0; k < 4; ++k) {
    // One SKU per k, priced 12.5 to 15.5. The single attribute sits in an explicit Json::array,
    // because a brace list of one element could be taken for the element itself and the array
    // level lost.
    skus.push_back({{"skuCode", "SKU-" + std::to_string(i) + "-" + std::to_string(k)},
                    {"unitPrice", 12.5 + k},
                    {"skuAttributes", Json::array({{{"attrName", "颜色"}, {"attrValue", "色" + std::to_string(k)},
                                                     {"imageUrl", "https://img.example.test/sku" + std::to_string(k) + ".jpg"}}})}});
  }
  for (int k = 0; k < 5; ++k) detail.push_back({{"newImageUrl", "https://img.example.test/d" + std::to_string(k) + ".jpg"}});
  for (int k = 0; k < 3; ++k) faqs.push_back({{"question", "问题 " + std::to_string(k) + "?"}, {"answer", "回答内容, 较长的一段说明文字。"}});
  // Nested brace lists of string-first pairs become objects here, and ordered_json keeps the keys
  // in the order written, so the dumped input is the same text each time.
  return {{"productId", 100000 + i},
          {"basicInfo", {{"productTitle", "Stainless steel vacuum bottle model " + std::to_string(i)},
                         {"categoryName", "Home & Garden > Kitchen > Bottles"},
                         {"productKeywords", "bottle, vacuum, steel"},
                         {"images", images},
                         {"attr", attrs}}},
          {"trade", {{"sku", skus},
                     {"ladderPrices", Json::array({{{"minQuantity", 10}, {"unitPrice", 3.5}}, {{"minQuantity", 100}, {"unitPrice", 3.1}}})}}},
          {"fulfillment", {{"pkgWeight", 1.2}, {"pkgLength", 30}, {"pkgWidth", 10}, {"pkgHeight", 10},
                           {"logisticsProperty", Json::array({"普货", "带电"})},
                           {"shippingTemplateId", 5566},
                           {"ladderPeriod", Json::array({{{"quantity", 100}, {"period", 7}}})}}},
          {"detail", {{"productSellingPoint", "保温 24 小时\n食品级不锈钢\n一键开盖"},
                      {"detailImage", detail},
                      {"companyDesc", "我们是一家专业生产保温杯的工厂, 拥有十年经验。"},
                      {"faqs", faqs}}}};
}

// libxlsxwriter writing the cells the render writes, precomputed.
void plainWrite(const std::string& path, const std::vector<std::string>& headers,
                const std::vector<std::vector<std::string>>& cells, const std::vector<double>& widths,
                const std::vector<std::string>& titles, const std::vector<std::string>& baselines) {
  // The workbook owns the formats and sheets added below; workbook_close frees them all, so
  // nothing is released one by one.
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_format* header = workbook_add_format(wb);
  format_set_bold(header);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, 0xD9E1F2);
  // Horizontal and vertical alignment are separate properties set through the same call, so the
  // second call adds to the first instead of replacing it.
  format_set_align(header, LXW_ALIGN_CENTER);
  format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);
  lxw_format* body = workbook_add_format(wb);
  format_set_align(body, LXW_ALIGN_VERTICAL_TOP);
  format_set_text_wrap(body);
  lxw_worksheet* info = workbook_add_worksheet(wb, "商品信息");
  // widths, headers and each row of cells share one column order, so c means the same column in
  // all three loops. The null format leaves the column's default style alone.
  for (std::size_t c = 0; c < widths.size(); ++c) worksheet_set_column(info, c, c, widths[c], nullptr);
  for (std::size_t c = 0; c < headers.size(); ++c) worksheet_write_string(info, 0, c, headers[c].c_str(), header);
  // Row 0 holds the headers, so product r lands in sheet row r + 1.
  for (std::size_t r = 0; r < cells.size(); ++r) {
    for (std::size_t c = 0; c < cells[r].size(); ++c) {
      // An empty value still becomes a styled cell. libxlsxwriter ignores a blank written without
      // a format, so body has to be passed here.
      if (cells[r][c].empty()) {
        worksheet_write_blank(info, r + 1, c, body);
      } else {
        worksheet_write_string(info, r + 1, c, cells[r][c].c_str(), body);
      }
    }
  }
  worksheet_freeze_panes(info, 1, 0);
  lxw_worksheet* base = workbook_add_worksheet(wb, "基线JSON");
  worksheet_set_column(base, 0, 0, 30, nullptr);
  worksheet_set_column(base, 1, 1, 120, nullptr);
  worksheet_write_string(base, 0, 0, "英文标题", header);
  worksheet_write_string(base, 0, 1, "基线JSON", header);
  // titles and baselines run in parallel, one entry per product, so titles.size() bounds both.
  for (std::size_t r = 0; r < titles.size(); ++r) {
    worksheet_write_string(base, r + 1, 0, titles[r].c_str(), nullptr);
    worksheet_write_string(base, r + 1, 1, baselines[r].c_str(), body);
  }
  worksheet_freeze_panes(base, 1, 0);
  // The file is assembled and written in this call, so it has to stay inside the timed part. A
  // failure aborts, as a round without a finished file would give a meaningless time.
  if (workbook_close(wb) != LXW_NO_ERROR) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  // The run deletes this directory with everything in it when it finishes, a directory named on
  // the command line included, so give it one of its own.
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "product_excel_bench";
  const int products = argc > 2 ? std::atoi(argv[2]) : 500;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  // Empty means the full timed comparison; any other value takes the single-side branch.
  const std::string side = argc > 4 ? argv[4] : "";
  std::filesystem::create_directories(dir);
  Json list = Json::array();
  for (int i = 0; i < products; ++i) list.push_back(benchProduct(i));
  const std::string in = (dir / "product.json").string();
  // The temporary stream closes at the end of this statement, so the JSON is on file before the
  // render opens it.
  std::ofstream(in) << list.dump();

  // The same cells for the plain writer, made outside its timing.
  std::vector<Json> items(list.begin(), list.end());
  std::vector<ep::ProductFields> fields;
  for (const Json& p : items) fields.push_back(ep::extractProductFields(p));
  // The columns are built from the fields of all products together, so extraction has to be
  // complete first.
  const std::vector<ep::ExcelColumn> cols = ep::buildProductColumns(fields);
  std::vector<std::string> headers;
  std::vector<double> widths;
  for (const auto& c : cols) {
    headers.push_back(c.Name);
    std::size_t w = sellbox::strutil::RuneCount(c.Name);
    // The width is counted in characters, not bytes, and starts from the header. Each value counts
    // for at most 60, so one long text can't stretch the column.
    for (const auto& f : fields) w = std::max(w, std::min<std::size_t>(sellbox::strutil::RuneCount(c.Getter(f)), 60));
    // Adds 4 for padding, then caps at 65. A longest value of 58 gives 62 and one of 200 gives 60
    // + 4 = 64; the cap only matters for a header of more than 61 characters.
    widths.push_back(static_cast<double>(std::min<std::size_t>(w + 4, 65)));
  }
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> titles, baselines;
  for (std::size_t k = 0; k < items.size(); ++k) {
    std::vector<std::string> row;
    for (const auto& c : cols) row.push_back(c.Getter(fields[k]));
    cells.push_back(std::move(row));
    titles.push_back(ep::productBaselineTitle(items[k]));
    baselines.push_back(ep::productBaselineJSON(items[k]));
  }

  const std::string ours = (dir / "Product.xlsx").string();
  const std::string plain = (dir / "plain.xlsx").string();
  const std::string edited = (dir / "product_edited.json").string();
  std::vector<double> renderOurs, renderPlain, parseOurs, parsePlain;
  const auto context = sellbox::ctx::Context::Background();
  if (!side.empty()) {
    // Every side renders first, "setup" included: the two parses need the workbook, and the
    // render's cost then cancels out in the subtraction.
    if (!ep::renderProductExcel(context, in, ours)) return 1;
    if (side == "parse") {
      sellbox::execpipeline::FlowState state;
      state.Params = Json{{"in", ours}, {"out", edited}};
      if (!ep::newParseProductExcelFlow().ExecuteWithStderr(context, state)) return 1;
    } else if (side == "plain") {
      auto wb = sellbox::xlsx::DisplayWorkbook::OpenFile(ours);
      std::size_t n = 0;
      // Adding up the row counts makes use of what was read; a total of zero fails the run.
      for (const char* sheet : {"商品信息", "基线JSON"}) n += wb->Rows(sheet)->size();
      if (n == 0) return 1;
    } else if (side != "setup") {
      // An unknown side is refused only here, after the render, and leaves the directory in place.
      return 2;
    }
    std::filesystem::remove_all(dir);
    return 0;
  }
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    // Each round renders to the same path again, and both parses below read the workbook this call
    // has just written.
    auto rendered = ep::renderProductExcel(context, in, ours);
    if (!rendered || !rendered->contains("excelPath")) {
      std::fprintf(stderr, "render failed\n");
      return 1;
    }
    renderOurs.push_back(millis(Clock::now() - t0));
    t0 = Clock::now();
    plainWrite(plain, headers, cells, widths, titles, baselines);
    renderPlain.push_back(millis(Clock::now() - t0));

    // Each side's work is timed up to the release of what it read, so both
    // pay for freeing their rows.
    t0 = Clock::now();
    {
      sellbox::execpipeline::FlowState state;
      state.Params = Json{{"in", ours}, {"out", edited}};
      auto parsed = ep::newParseProductExcelFlow().ExecuteWithStderr(context, state);
      if (!parsed) {
        std::fprintf(stderr, "parse failed: %s\n", parsed.error().Text().c_str());
        return 1;
      }
    }
    // The clock is read after the block closes, so destroying the flow state and the result is
    // counted.
    parseOurs.push_back(millis(Clock::now() - t0));
    t0 = Clock::now();
    {
      // Opens the rendered workbook, not plain.xlsx, so both readers work on the same bytes.
      auto wb = sellbox::xlsx::DisplayWorkbook::OpenFile(ours);
      std::size_t n = 0;
      for (const char* sheet : {"商品信息", "基线JSON"}) n += wb->Rows(sheet)->size();
      if (n == 0) return 1;
    }
    parsePlain.push_back(millis(Clock::now() - t0));
  }
  const double ro = median(renderOurs), rp = median(renderPlain), po = median(parseOurs), pp = median(parsePlain);
  std::printf("products %d, columns %zu, rounds %d\n", products, cols.size(), rounds);
  // The ratio is the flow's median over the library's, so a value above 1 means the flow is
  // slower.
  std::printf("render-product-excel   %8.1f millis   libxlsxwriter plain write %8.1f millis   ratio %.2f (aim <= 2.0)\n", ro, rp,
              ro / rp);
  std::printf("parse-product-excel    %8.1f millis   reader plain row read     %8.1f millis   ratio %.2f (aim <= 1.5)\n", po, pp,
              po / pp);
  std::filesystem::remove_all(dir);
  return 0;
}
