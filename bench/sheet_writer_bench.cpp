// The sheet-configuration writer (generateXLSX) against libxlsxwriter
// writing the same cells, in one run: 100,000 mixed cells (texts, repeated
// texts, CJK, doubles, numeric texts, booleans, nulls) in one sheet with a
// header row, frozen first row and column widths.
//
//   sheet_writer_bench [directory] [rows] [rounds]
//
// Rounds alternate between the two sides; prints the median of each and the
// ratio. generateXLSX also flushes the file to disk before its rename (the
// library does not), so the ratio is on the writer's side of fair.
#include <xlsxwriter.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "xlsx/sheet_config_writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using sellbox::bench::median;
using sellbox::bench::millis;
using sellbox::xlsx::Cell;
using sellbox::xlsx::SheetConfig;

constexpr int kCols = 10;

SheetConfig benchSheet(int rows) {
  SheetConfig s;
  s.Name = "Data";
  s.FreezePanes = true;
  for (int c = 0; c < kCols; ++c) s.Headers.emplace_back("列" + std::to_string(c + 1));
  for (int r = 0; r < rows; ++r) {
    std::vector<Cell> row;
    row.emplace_back(static_cast<std::int64_t>(r + 1));
    row.emplace_back("product " + std::to_string(r));
    row.emplace_back("热销商品名称 " + std::to_string(r % 500));
    row.emplace_back(12.5 + r * 0.25);
    row.emplace_back(std::to_string(r * 7));
    row.emplace_back(r % 3 == 0 ? "category-a" : "category-b");
    row.emplace_back(r % 2 == 0);
    row.emplace_back(r % 5 == 0 ? Cell() : Cell("-"));
    row.emplace_back("https://example.test/item/" + std::to_string(r));
    row.emplace_back(static_cast<double>(r) * 1000.0);
    s.Rows.push_back(std::move(row));
  }
  return s;
}

bool writeWithLibrary(const SheetConfig& s, const std::string& path) {
  lxw_workbook* wb = workbook_new(path.c_str());
  if (!wb) return false;
  lxw_worksheet* ws = workbook_add_worksheet(wb, s.Name.c_str());
  lxw_format* header = workbook_add_format(wb);
  format_set_bold(header);
  format_set_bg_color(header, 0x4472C4);
  format_set_border(header, LXW_BORDER_THIN);
  lxw_format* wrap = workbook_add_format(wb);
  format_set_text_wrap(wrap);
  worksheet_freeze_panes(ws, 1, 0);
  for (int c = 0; c < kCols; ++c) {
    worksheet_set_column(ws, c, c, 20, nullptr);
    worksheet_write_string(ws, 0, c, s.Headers[c].get_ref<const std::string&>().c_str(), header);
  }
  for (std::size_t r = 0; r < s.Rows.size(); ++r) {
    const auto& row = s.Rows[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      const Cell& v = row[c];
      const auto rr = static_cast<lxw_row_t>(r + 1);
      const auto cc = static_cast<lxw_col_t>(c);
      if (sellbox::xlsx::isNumeric(v)) {
        worksheet_write_number(ws, rr, cc, std::strtod(sellbox::xlsx::numericStr(v).c_str(), nullptr), nullptr);
      } else {
        worksheet_write_string(ws, rr, cc, sellbox::xlsx::toString(v).c_str(), wrap);
      }
    }
  }
  return workbook_close(wb) == LXW_NO_ERROR;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const int rows = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  const SheetConfig sheet = benchSheet(rows);
  const std::string ours = dir + "/sheet_writer_bench_ours.xlsx";
  const std::string theirs = dir + "/sheet_writer_bench_lib.xlsx";
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    std::vector<SheetConfig> sheets = {sheet};  // generateXLSX prunes in place
    auto t0 = Clock::now();
    if (!sellbox::xlsx::generateXLSX(sheets, ours)) {
      std::fprintf(stderr, "generateXLSX failed\n");
      return 1;
    }
    a.push_back(millis(Clock::now() - t0));
    t0 = Clock::now();
    if (!writeWithLibrary(sheet, theirs)) {
      std::fprintf(stderr, "libxlsxwriter failed\n");
      return 1;
    }
    b.push_back(millis(Clock::now() - t0));
  }
  const double ma = median(a), mb = median(b);
  std::printf("cells: %d, rounds: %d\n", rows * kCols, rounds);
  std::printf("generateXLSX   median %8.1f ms  (%ju bytes)\n", ma,
              static_cast<std::uintmax_t>(std::filesystem::file_size(ours)));
  std::printf("libxlsxwriter  median %8.1f ms  (%ju bytes)\n", mb,
              static_cast<std::uintmax_t>(std::filesystem::file_size(theirs)));
  std::printf("ratio (library / generateXLSX): %.2fx\n", mb / ma);
  std::filesystem::remove(ours);
  std::filesystem::remove(theirs);
  return 0;
}
