// The collect workbook (data.xlsx of a snapshot) against libxlsxwriter
// writing the same cells, in one run: a collect result of 2,000 product
// pages and 50 stores, so the listing sheet has 2,000 rows of 12 cells.
//
//   collect_workbook_bench [directory] [products] [rounds]
//
// Rounds alternate between the two sides; prints the median of each and the
// ratio. The workbook side builds its sheets from the result, goes through
// the in-memory model and the atomic writer (which flushes the file to disk;
// the library alone does not), so the ratio is on the writer's side of fair.
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "competitoranalysis/artifacts/workbook.hpp"
#include "strutil/utf8.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using sellbox::bench::median;
namespace ca = sellbox::competitoranalysis;

// Every field is derived from the loop index, so equal `products` give equal content in each run.
// The stores must be filled first because the products borrow names and URLs from them. A count of
// zero or less leaves the stores with no products.
ca::AnalysisResult benchResult(int products) {
  ca::AnalysisResult r;
  r.Metadata.Mode = "benchmark";
  r.Metadata.Keyword = "蓝牙耳机";
  r.Metadata.CreatedAt = "2026-12-17T00:00:00Z";
  for (int i = 0; i < 50; ++i) {
    ca::StoreBenchmark s;
    s.Profile.SupplierName = "深圳市第" + std::to_string(i) + "电子有限公司";
    s.Profile.StoreURL = "https://store" + std::to_string(i) + ".example.test";
    s.Profile.HomepageDeepDive.FloorSequence = {"店招", "轮播", "商品橱窗", "公司介绍"};
    // Steps of 0.5 run from 60 for store 0 to 84.5 for store 49.
    s.BenchmarkScore.Score = 60 + i * 0.5;
    s.Status.Status = "ok";
    r.Stores.push_back(s);
  }
  for (int i = 0; i < products; ++i) {
    ca::Product p;
    p.Title = "TWS Bluetooth Earbuds 无线蓝牙耳机 model " + std::to_string(i);
    p.ProductURL = "https://www.example.test/product-detail/" + std::to_string(100000 + i) + ".html";
    // The differing moduli keep the columns from repeating together: for i = 20 the price is 3 +
    // 3, "US$6.50", the MOQ 10 * (1 + 2), "30 pieces", and the store is number 20.
    p.Price = "US$" + std::to_string(3 + i % 17) + ".50";
    p.MOQ = std::to_string(10 * (1 + i % 9)) + " pieces";
    // The modulus has to match the number of stores pushed above; a larger one would index past
    // the end of `r.Stores`.
    p.SupplierName = r.Stores[static_cast<std::size_t>(i % 50)].Profile.SupplierName;
    p.StoreURL = r.Stores[static_cast<std::size_t>(i % 50)].Profile.StoreURL;
    p.VisualAnalysis.ImageCount = 6 + i % 4;
    p.VisualAnalysis.MainImageTypes = {"白底图", "场景图"};
    p.VisualAnalysis.DetailModuleSequence = {"参数", "卖点", "包装", "认证", "工厂"};
    p.VisualAnalysis.AssetGaps = {"缺少视频"};
    p.VisualAnalysis.OptimizationRoutes = {"询盘", "样品"};
    p.CollectedAt = "2026-12-17T00:00:00Z";
    r.Products.push_back(p);
  }
  return r;
}

// Serves only to measure column widths. A double counts with the six decimals of `std::to_string`,
// so 60.5 is measured as "60.500000", nine characters; a value of any other kind measures as
// empty.
std::string textOf(const sellbox::xlsx::CellValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  return {};
}

// libxlsxwriter alone: the same sheets, cells and column widths.
double libraryRound(const std::vector<ca::WorkbookSheet>& sheets, const std::string& path) {
  // The clock starts before the workbook exists, so creating it counts towards the library's time.
  const auto t0 = Clock::now();
  lxw_workbook* wb = workbook_new(path.c_str());
  for (const auto& sheet : sheets) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, sheet.name.c_str());
    // Starting at 1 gives even a sheet without rows one column width.
    std::size_t cols = 1;
    for (const auto& row : sheet.rows) cols = std::max(cols, row.size());
    for (std::size_t c = 0; c < cols; ++c) {
      // Widths stay within 12 to 50, judged from the first 200 rows: a longest text of 5 gives 12,
      // one of 20 gives 22, and one of 60 is capped at 50.
      std::size_t width = 12;
      for (std::size_t r = 0; r < std::min<std::size_t>(200, sheet.rows.size()); ++r) {
        // Rows may be shorter than the widest one, so the column has to be checked for each row.
        if (c < sheet.rows[r].size()) {
          width = std::max(width, std::min<std::size_t>(50, sellbox::strutil::RuneCount(textOf(sheet.rows[r][c])) + 2));
        }
      }
      worksheet_set_column(ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), static_cast<double>(width), nullptr);
    }
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
        const auto& v = sheet.rows[r][c];
        const auto row = static_cast<lxw_row_t>(r);
        const auto col = static_cast<lxw_col_t>(c);
        if (const auto* s = std::get_if<std::string>(&v)) {
          worksheet_write_string(ws, row, col, s->c_str(), nullptr);
        } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
          // The library takes numbers as doubles, so integers beyond 2^53 may be rounded.
          worksheet_write_number(ws, row, col, static_cast<double>(*i), nullptr);
        } else if (const auto* d = std::get_if<double>(&v)) {
          worksheet_write_number(ws, row, col, *d, nullptr);
        }
      }
    }
  }
  // The library assembles and saves the file on close, so this call has to fall inside the timed
  // span. It also frees `wb`, which must not be used afterwards.
  if (workbook_close(wb) != LXW_NO_ERROR) {
    std::fprintf(stderr, "library write failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sheet assembly is inside this time, while `libraryRound` is handed finished sheets.
double workbookRound(const ca::AnalysisResult& result, const std::string& path) {
  const auto t0 = Clock::now();
  auto ok = ca::writeCollectWorkbookContext(sellbox::ctx::Context(), path, result);
  if (!ok) {
    std::fprintf(stderr, "workbook write failed: %s\n", ok.error().Text().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const int products = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
  const ca::AnalysisResult result = benchResult(products);
  // Built once, outside both timings, and only read by the library side in every round.
  const std::vector<ca::WorkbookSheet> sheets = ca::collectWorkbookSheets(result);
  const std::string ours = dir + "/bench-collect-workbook.xlsx";
  const std::string theirs = dir + "/bench-collect-library.xlsx";
  std::vector<double> a, b, assembly, model;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(workbookRound(result, ours));
    b.push_back(libraryRound(sheets, theirs));
    // A separate pass that splits the cost into assembly and model. It writes no file and adds
    // nothing to the samples in `a`.
    const auto t0 = Clock::now();
    auto built = ca::collectWorkbookSheets(result);
    const auto t1 = Clock::now();
    sellbox::xlsx::Workbook wb;
    // `built` belongs to this round, so moving its rows out leaves `sheets` whole for the next
    // library round.
    for (auto& sheet : built) {
      (void)wb.addSheet(sheet.name);
      (void)ca::writeExcelRowsContext(sellbox::ctx::Context(), wb, sheet.name, std::move(sheet.rows));
    }
    // Read while `wb` and `built` are still alive, so destroying them is not counted.
    const auto t2 = Clock::now();
    assembly.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    model.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  // With the default 9 rounds this is the fifth smallest sample, so a few slow rounds do not shift
  // it much.
  const double ma = median(a), mb = median(b);
  std::printf("collect workbook (%d products): %.2f ms median\n", products, ma);
  std::printf("libxlsxwriter same cells:       %.2f ms median\n", mb);
  // Above 1 the workbook side is slower: 130 ms against 100 ms prints 1.300. The aim is only
  // printed; the exit code stays 0 whatever the ratio.
  std::printf("ratio: %.3f (aim <= 1.3)\n", ma / mb);
  // These come from the separate pass, so they need not add up with the remaining work to the
  // median above.
  std::printf("of the workbook side: sheet assembly %.2f ms, model %.2f ms\n", median(assembly), median(model));
  std::filesystem::remove(ours);
  std::filesystem::remove(theirs);
  return 0;
}
