// The split-material step: a work directory with one spreadsheet listing many products is scanned
// (scan_result.json), then cut by the agent's choice of file, sheet and header row into split_product_NNN
// directories, each with a single-row workbook and copies of its pictures. Earlier splits go only once
// the parameters are checked.
#include "execpipeline/material/product_split_material.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "docs/readers/ooxml.hpp"
#include "docs/readers/pdf.hpp"
#include "docs/readers/text_tables.hpp"
#include "docs/workbook/workbook.hpp"
#include "execpipeline/material/document_text.hpp"
#include "execpipeline/shared/product_excel.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "xlsx/workbook.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kStep = "split-material";
// Creation, cleanup and the scan's folder filter all use this prefix. Directories made under a
// former prefix would no longer be removed and would be listed as picture folders.
constexpr std::string_view kSplitDirPrefix = "split_product_";
// Limits on what a scan reports, not on what it reads: the filled-cell counts of a listed column
// still run over all rows of the sheet.
constexpr std::size_t kRowStatsRows = 10, kSampleRows = 5, kSampleCells = 8, kColumnStats = 8, kListedImages = 10;

// sourceRow is the 1-based row in the sheet. It is kept apart because blank rows are dropped, so a
// product's position in the list does not tell where it came from.
struct DataRow {
  std::size_t sourceRow = 0;
  std::vector<std::string> cells;
};

// A cell of whitespace counts as blank, here and in the counts built on it.
bool blankCell(std::string_view cell) { return strutil::TrimSpace(cell).empty(); }

std::size_t nonBlankCells(const std::vector<std::string>& row) {
  return static_cast<std::size_t>(std::count_if(row.begin(), row.end(), [](const std::string& c) { return !blankCell(c); }));
}

// For work directory reads and writes that fail on disk. Input the caller can correct goes through
// haltPendingFix instead.
errors::Error splitIOError(std::string message) {
  return errors::newError(errors::Category::Internal, std::move(message), {errors::WithReason(reasons::kCliIoError)});
}

// Plain joining on purpose of keeping the directory in front: "/w" and "/a" give "/w//a", where
// the path operator of std::filesystem would drop "/w". An empty directory gives the bare name.
std::string underDir(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool isSplitImage(std::string_view name) { return splitImageExtensions().contains(lowerExtension(name)); }

struct NamedEntry {
  std::string name;
  bool directory = false;
};

// The entries of a directory in name order; links are taken for what they
// point at, as a plain listing reports them.
std::expected<std::vector<NamedEntry>, errors::Error> listEntriesByName(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(errors::WithErrno(fmt::format("open {}: {}", dir, ec.message()), ec));
  std::vector<NamedEntry> out;
  for (const fs::directory_entry& e : it) {
    // An entry whose type cannot be read, such as a dangling link, stays in the list as a
    // non-directory and does not fail the listing.
    std::error_code typeEc;
    out.push_back({e.path().filename().string(), e.is_directory(typeEc)});
  }
  // Directory iteration has no fixed order. Sorting by bytes keeps the scan result and the copying
  // order the same from run to run.
  std::sort(out.begin(), out.end(), [](const NamedEntry& a, const NamedEntry& b) { return a.name < b.name; });
  return out;
}

// The image files directly in `dir`, by name.
std::expected<std::vector<std::string>, errors::Error> imageNamesIn(const std::string& dir) {
  auto entries = listEntriesByName(dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> out;
  for (const NamedEntry& e : *entries) {
    if (!e.directory && isSplitImage(e.name)) out.push_back(e.name);
  }
  return out;
}

struct SheetData {
  std::string name;
  SheetRows rows;
  std::vector<std::string> mergedRefs;
};

// Rows that cannot be read in one sheet fail the whole file, while unreadable merge information
// just leaves that sheet's mergedRefs empty.
std::expected<std::vector<SheetData>, errors::Error> scanXLSXSheets(const std::string& path) {
  auto wb = xlsx::DisplayWorkbook::OpenFile(path);
  if (!wb) return std::unexpected(wb.error());
  std::vector<SheetData> out;
  for (const std::string& name : wb->SheetNames()) {
    auto rows = wb->Rows(name);
    if (!rows) return std::unexpected(rows.error());
    SheetData sheet{name, std::move(*rows), {}};
    if (auto merged = wb->MergedRanges(name)) {
      for (const auto& m : *merged) sheet.mergedRefs.push_back(m.Ref);
    }
    out.push_back(std::move(sheet));
  }
  return out;
}

// Gives the CSV the shape of a workbook with one sheet, so the scan builds its report for both
// formats in the same way. A CSV has no merged ranges.
std::expected<std::vector<SheetData>, errors::Error> scanCSVSheet(const std::string& path) {
  auto rows = readCSVRows(path);
  if (!rows) return std::unexpected(rows.error());
  std::vector<SheetData> out;
  out.push_back({"CSV", std::move(*rows), {}});
  return out;
}

// The halt for a table file that cannot be read, by its extension.
errors::Error haltUnreadableTable(FlowState& state, std::string_view ext, const std::string& name) {
  if (ext == ".csv") {
    return haltPendingFix(state, fmt::format("无法读取 csv 文件: {}", name),
                          "请确认文件编码为 UTF-8 或 GBK 后重试 split-material");
  }
  return haltPendingFix(state, fmt::format("无法读取 xlsx 文件: {}", name),
                        "请确认文件未损坏且为合法 .xlsx 后重试 split-material");
}

Json sheetsJSON(const std::vector<SheetData>& sheets) {
  Json out = Json::array();
  for (const SheetData& s : sheets) out.push_back(buildSheetScanInfo(s.name, s.rows, s.mergedRefs));
  return out;
}

// Reports the tables and picture folders from which the caller picks the split's parameters. The
// result is written after all tables have been read, so one unreadable table halts the scan and
// leaves an earlier scan_result.json as it was.
std::expected<void, errors::Error> runScanMode(FlowState& state, const std::string& workDir) {
  auto entries = listEntriesByName(workDir);
  if (!entries) return std::unexpected(splitIOError(fmt::format("read work_dir: {}", entries.error().Text())));
  Json files = Json::array();
  std::vector<std::string> legacy;
  for (const NamedEntry& e : *entries) {
    if (e.directory) continue;
    const std::string path = underDir(workDir, e.name);
    const std::string ext = lowerExtension(e.name);
    // Old binary workbooks are noted without being opened; whether they stop the scan is decided
    // once the other files are known.
    if (ext == ".xls") {
      legacy.push_back(e.name);
      continue;
    }
    if (ext != ".csv" && ext != ".xlsx") continue;
    if (ext == ".xlsx" && probeProductExcel(path).first) continue;  // a workbook the pipeline rendered itself
    auto sheets = ext == ".csv" ? scanCSVSheet(path) : scanXLSXSheets(path);
    if (!sheets) return std::unexpected(haltUnreadableTable(state, ext, e.name));
    files.push_back(Json{{"file", e.name}, {"sheets", sheetsJSON(*sheets)}});
  }
  // Halts when .xls files are present and no other table was accepted. Next to a usable table they
  // are just named in skippedXlsFiles, and a directory with no table at all passes with filesCount
  // 0.
  if (!legacy.empty() && files.empty()) {
    const Json details = legacy;
    return std::unexpected(haltPendingFix(state, fmt::format("检测到 .xls 旧格式文件: {}", strutil::Join(legacy, ", ")),
                                          "split-material 不支持 .xls 旧二进制格式, 请先将文件转存为 .xlsx 后重试",
                                          &details));
  }
  Json imageDirs = Json::array();
  for (const NamedEntry& e : *entries) {
    // Earlier split directories hold copied pictures. Listed here, they would be offered as
    // picture sources although a split removes them before it copies anything.
    if (!e.directory || e.name.starts_with('.') || e.name.starts_with(kSplitDirPrefix) ||
        e.name.starts_with("__MACOSX") || e.name == "result") {
      continue;
    }
    auto images = imageNamesIn(underDir(workDir, e.name));
    // A folder that cannot be read is left out in the same way as one without pictures, so it does
    // not fail the scan.
    if (!images || images->empty()) continue;
    // The count is the full number and just the names are capped: a folder with 25 pictures
    // reports image_count 25 and its first ten names.
    const std::size_t listed = std::min(images->size(), kListedImages);
    imageDirs.push_back(Json{{"dir", e.name},
                             {"image_count", images->size()},
                             {"images", std::vector<std::string>(images->begin(), images->begin() + listed)}});
  }
  // Taken before both arrays are moved into the written document; afterwards their sizes would no
  // longer be the scan's.
  const std::size_t filesCount = files.size(), imageDirsCount = imageDirs.size();
  const std::string scanPath = underDir(workDir, "scan_result.json");
  if (auto w = writeMaterialJSON(scanPath, Json{{"files", std::move(files)}, {"image_dirs", std::move(imageDirs)}}); !w) {
    return std::unexpected(splitIOError(fmt::format("write scan_result.json: {}", w.error().Text())));
  }
  Json out{{"scanResultPath", scanPath}, {"filesCount", filesCount}, {"imageDirsCount", imageDirsCount}};
  if (!legacy.empty()) out["skippedXlsFiles"] = legacy;
  if (!state.Values) state.Values.emplace();
  (*state.Values)[std::string(kOutputKey)] = std::move(out);
  return {};
}

// Returns how many directories went, for the manifest and the output. It stops at the first
// failure, with those before it already removed.
std::expected<std::size_t, errors::Error> cleanupOldSplitDirs(const std::string& workDir) {
  auto entries = listEntriesByName(workDir);
  if (!entries) return std::unexpected(splitIOError(fmt::format("cleanup old split dirs: {}", entries.error().Text())));
  std::size_t removed = 0;
  for (const NamedEntry& e : *entries) {
    // Matches by name alone, whether or not a manifest lists the directory. A link to a directory
    // matches too, and remove_all then deletes the link and not its target.
    if (!e.directory || !e.name.starts_with(kSplitDirPrefix)) continue;
    std::error_code ec;
    fs::remove_all(underDir(workDir, e.name), ec);
    if (ec) {
      return std::unexpected(splitIOError(fmt::format("cleanup old split dirs: remove {}: {}", e.name, ec.message())));
    }
    ++removed;
  }
  return removed;
}

// Writes the header to the first row and the product to the second, whatever rows they had in the
// source.
std::expected<void, errors::Error> writeSingleRowXLSX(const std::string& path, const std::string& sheetName,
                                                      const std::vector<std::string>& header,
                                                      const std::vector<std::string>& cells) {
  xlsx::Workbook wb;
  auto sheet = wb.addSheet(sheetName);
  if (!sheet) return std::unexpected(sheet.error());
  auto put = [&](std::uint32_t row, const std::vector<std::string>& values) -> errors::Error {
    // Tested before the loop because the column index is narrowed to 16 bits there; a wider row
    // must be refused before an index could wrap.
    if (values.size() > xlsx::kMaxColumns) return errors::New("row wider than the sheet's last column");
    for (std::size_t c = 0; c < values.size(); ++c) {
      (*sheet)->cells[{row, static_cast<std::uint16_t>(c)}] = {values[c], {}};
    }
    // An empty Error means success; the callers below test it as a condition.
    return {};
  };
  if (auto e = put(0, header)) return std::unexpected(e);
  if (auto e = put(1, cells)) return std::unexpected(e);
  if (auto e = wb.save(path)) return std::unexpected(e);
  return {};
}

// Copies through memory, within the document size bound, and writes the target atomically with
// mode 0644 instead of the source's own mode.
std::expected<void, errors::Error> copyFileContents(const std::string& from, const std::string& to) {
  auto bytes = pathutils::ReadInputFile(from, {.bound = pathutils::kDocumentInput});
  if (!bytes) return std::unexpected(bytes.error());
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0644;
  return pathutils::WriteFileAtomic(to, *bytes, opts);
}

// The last element of a path, trailing separators ignored ("a/p2/" gives p2).
std::string lastElement(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The separators have to go first because std::filesystem gives an empty filename for a path
  // that ends in one.
  return fs::path(path).filename().string();
}

// The shared root pictures go first and the product's own folder second, so when both hold a file
// of the same name the product's own is written last.
std::expected<void, errors::Error> copyProductImages(const std::string& productDir,
                                                     const std::vector<std::string>& rootImages,
                                                     const std::string& imageDir) {
  for (const std::string& image : rootImages) {
    if (auto c = copyFileContents(image, underDir(productDir, lastElement(image))); !c) return c;
  }
  // No folder of its own is a normal case: the product then has the root pictures alone.
  if (imageDir.empty()) return {};
  auto images = imageNamesIn(imageDir);
  if (!images) return std::unexpected(images.error());
  for (const std::string& name : *images) {
    if (auto c = copyFileContents(underDir(imageDir, name), underDir(productDir, name)); !c) return c;
  }
  return {};
}

// All halts for wrong parameters or table content come before the cleanup, the first change on
// disk, so a rejected call leaves an earlier split as it was. After that the product directories
// are written one by one and the manifest last. A disk failure on the way returns at once, leaving
// the directories made so far and no new manifest.
std::expected<void, errors::Error> runSplitMode(const ctx::Context& context, FlowState& state,
                                                const std::string& workDir) {
  const ir::JSONValue& params = state.Params;
  const std::string targetFile = stringParam(params, "target_file", "");
  if (targetFile.empty()) {
    return std::unexpected(haltPendingFix(state, "split 模式缺少 target_file 参数",
                                          "请传入 --target-file <要拆分的文件名> 后重试 split-material"));
  }
  std::string sheet = stringParam(params, "target_sheet", "");
  const std::string ext = lowerExtension(targetFile);
  // A workbook needs its sheet named, even when it has a single one; a CSV may leave the name out
  // and gets one further down.
  if (ext == ".xlsx" && sheet.empty()) {
    return std::unexpected(haltPendingFix(state, "xlsx 文件缺少 target_sheet 参数",
                                          "请传入 --target-sheet <要拆分的 sheet 名> 后重试 split-material"));
  }
  if (ext == ".xls") {
    return std::unexpected(haltPendingFix(state, "split-material 不支持 .xls 旧二进制格式",
                                          "请先将文件转存为 .xlsx 后重试 split-material"));
  }
  if (ext != ".xlsx" && ext != ".csv") {
    return std::unexpected(haltPendingFix(state, fmt::format("不支持的文件格式: {}", ext),
                                          "--target-file 只支持 .xlsx / .csv, 请修正后重试 split-material"));
  }
  // 1-based as in a spreadsheet; without the parameter the first row is the header.
  std::size_t headerRow = 1;
  if (const std::string text = stringParam(params, "header_row", ""); !text.empty()) {
    // A fraction is accepted and cut by the cast, so 2.7 means row 2, while 0.5 is below 1 and
    // halts.
    const std::optional<double> n = extractFirstNumber(text);
    if (!n || *n < 1) {
      return std::unexpected(haltPendingFix(state, fmt::format("header_row 参数值非法: {}", text),
                                            "--header-row 必须是 ≥1 的行号(1-based), 请修正后重试 split-material"));
    }
    // Beyond any sheet's last row the row count check below refuses it anyway.
    headerRow = *n >= 2e9 ? std::size_t{2000000000} : static_cast<std::size_t>(*n);
  }
  const std::string path = underDir(workDir, targetFile);
  // A file the file system shows late is waited for here; one still absent
  // is the caller's wrong name, not a halt a retry could pass.
  if (auto present = awaitStepInputFile(
          context, path, fmt::format("目标文件不存在: {}", path),
          "--target-file 应是 scan_result.json 中列出的文件名 (先运行 split-material --work_dir <目录> 扫描), "
          "改正后再运行 split-material --split");
      !present) {
    return std::unexpected(present.error());
  }

  // The table is read afresh from the file; scan_result.json is named in hints but not consulted,
  // so edits made since the scan count.
  SheetRows rows;
  if (ext == ".xlsx") {
    auto wb = xlsx::DisplayWorkbook::OpenFile(path);
    if (!wb) return std::unexpected(haltUnreadableTable(state, ext, targetFile));
    const auto& names = wb->SheetNames();
    // The name must match exactly, including case and spaces; the hint lists the names that exist.
    if (std::find(names.begin(), names.end(), sheet) == names.end()) {
      return std::unexpected(haltPendingFix(state, fmt::format("Sheet '{}' 不存在", sheet),
                                            fmt::format("可用 sheet: {}, 请修正 --target-sheet 后重试 split-material",
                                                        strutil::Join(names, ", "))));
    }
    auto read = wb->Rows(sheet);
    if (!read) {
      return std::unexpected(haltPendingFix(state, fmt::format("读取 Sheet '{}' 失败", sheet),
                                            "请确认文件未损坏后重试 split-material"));
    }
    rows = std::move(*read);
    // A merged range shows its value in one cell, so a brand merged over A2:A4 would reach just
    // the product of row 2. Filling comes before the blank-row test below, so a row whose sole
    // content is a merged value counts as a product. The scan does not fill, and its counts can be
    // lower.
    if (auto merged = wb->MergedRanges(sheet)) fillMergedValues(rows, *merged);
  } else {
    auto read = readCSVRows(path);
    if (!read) return std::unexpected(haltUnreadableTable(state, ext, targetFile));
    rows = std::move(*read);
    // The name becomes the sheet title of the product workbooks and source_sheet in the manifest.
    // A target_sheet given for a CSV is kept and used the same way.
    if (sheet.empty()) sheet = "CSV";
  }

  // With the header in row 3 the sheet needs at least four rows. This also guards the header
  // access below.
  if (rows.size() < headerRow + 1) {
    return std::unexpected(haltPendingFix(
        state, fmt::format("'{}' 数据不足, 无法拆分", targetFile),
        fmt::format("至少需要表头行(第 {} 行) + 1 行数据; 请核对 --header-row 是否判定正确后重试 split-material",
                    headerRow)));
  }
  // A reference into rows, which must not be changed or moved from while the header is still
  // needed.
  const std::vector<std::string>& header = rows[headerRow - 1];
  std::vector<DataRow> products;
  // headerRow is 1-based and r is 0-based, so r starts right after the header. With the header in
  // row 2 the first look is at rows[2], sheet row 3, and it is stored as sourceRow 3.
  for (std::size_t r = headerRow; r < rows.size(); ++r) {
    if (nonBlankCells(rows[r]) > 0) products.push_back({r + 1, rows[r]});
  }
  if (products.empty()) {
    return std::unexpected(haltPendingFix(state, fmt::format("'{}' 没有非空数据行", targetFile),
                                          "请核对 --header-row 是否判定正确后重试 split-material"));
  }
  // A product workbook cell holds at most 32,767 characters; a longer one
  // is named before any folder is made, rather than failing mid-way.
  constexpr std::size_t kMaxCellChars = 32767;
  // Counts characters and not bytes: a Chinese character takes three bytes in UTF-8 and counts
  // once. The row and column in the message are those of the source sheet, so the caller can find
  // the cell.
  auto tooLong = [&](const std::vector<std::string>& cells, std::size_t sourceRow) -> std::optional<errors::Error> {
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const std::size_t n = strutil::RuneCount(cells[c]);
      if (n <= kMaxCellChars) continue;
      return haltPendingFix(
          state,
          fmt::format("'{}' 第 {} 行 {} 列的单元格有 {} 个字符, 超过工作簿单元格上限 {} 个字符, 无法写入商品工作簿",
                      targetFile, sourceRow, xlsx::ColumnLetter(c + 1), n, kMaxCellChars),
          "请把该单元格缩短到 32767 个字符以内(或拆到多个单元格)后重试 split-material");
    }
    return std::nullopt;
  };
  // The header is checked too because it is copied into each product workbook.
  if (auto e = tooLong(header, headerRow)) return std::unexpected(*e);
  for (const DataRow& row : products) {
    if (auto e = tooLong(row.cells, row.sourceRow)) return std::unexpected(*e);
  }

  auto root = listEntriesByName(workDir);
  if (!root) return std::unexpected(splitIOError(fmt::format("collect root images: {}", root.error().Text())));
  // Pictures lying directly in the work directory belong to no single product and are copied to
  // all of them.
  std::vector<std::string> rootImages;
  for (const NamedEntry& e : *root) {
    if (!e.directory && isSplitImage(e.name)) rootImages.push_back(underDir(workDir, e.name));
  }

  const std::string imageDirsText = stringParam(params, "image_dirs", "");
  // Folders pair with products by position: the first name goes to the first row that is not
  // blank. The checks below protect that pairing.
  std::vector<std::string> imageDirs;
  if (!imageDirsText.empty()) {
    for (const std::string& part : strutil::Split(imageDirsText, ",")) {
      imageDirs.emplace_back(strutil::TrimSpace(part));
      // An empty element halts instead of being skipped, since dropping it would shift the later
      // folders onto the wrong rows.
      if (imageDirs.back().empty()) {
        return std::unexpected(haltPendingFix(
            state, "--image-dirs 含空元素",
            "请按数据行顺序传入等量、非空的子目录名(如 --image-dirs product1,product2,...); 若某行确实无图片目录, "
            "请去掉该参数回退全量共享后重试 split-material"));
      }
    }
    // Compared with the rows that are kept: three filled rows with a blank one between them need
    // three names, not four.
    if (imageDirs.size() != products.size()) {
      return std::unexpected(haltPendingFix(
          state, fmt::format("--image-dirs 数量({})与商品行数({})不一致", imageDirs.size(), products.size()),
          "按数据行顺序传入等量子目录名(如 --image-dirs product1,product2,...), 或去掉该参数回退全量共享后重试 "
          "split-material"));
    }
    // Names become full paths here, and the manifest later takes the last element back out.
    // Repeated names are accepted, so two products may share a folder.
    for (std::string& dir : imageDirs) {
      const std::string joined = underDir(workDir, dir);
      if (std::error_code ec; !fs::is_directory(joined, ec)) {
        return std::unexpected(haltPendingFix(state, fmt::format("图片子目录不存在: {}", dir),
                                              "请核对 scan_result.json 中的 image_dirs 目录名后重试 split-material"));
      }
      dir = joined;
    }
  }

  // Old directories are removed and not just overwritten: going from five products to three would
  // otherwise leave split_product_004 and split_product_005 behind as if they were current.
  auto cleaned = cleanupOldSplitDirs(workDir);
  if (!cleaned) return std::unexpected(cleaned.error());

  Json entries = Json::array();
  // Numbers start at 1 and are padded to at least three digits, so the first is split_product_001
  // and the thousandth split_product_1000.
  for (std::size_t m = 1; m <= products.size(); ++m) {
    const DataRow& row = products[m - 1];
    const std::string dir = underDir(workDir, fmt::format("{}{:03d}", kSplitDirPrefix, m));
    if (auto made = pathutils::MkdirAll(dir, 0755); !made) {
      return std::unexpected(splitIOError(fmt::format("create {}: {}", dir, made.error().Text())));
    }
    const std::string file = fmt::format("product_{:03d}.xlsx", m);
    const std::string filePath = underDir(dir, file);
    if (auto w = writeSingleRowXLSX(filePath, sheet, header, row.cells); !w) {
      return std::unexpected(splitIOError(fmt::format("write {}: {}", filePath, w.error().Text())));
    }
    const std::string imageDir = imageDirs.empty() ? std::string() : imageDirs[m - 1];
    if (auto c = copyProductImages(dir, rootImages, imageDir); !c) {
      return std::unexpected(splitIOError(fmt::format("copy images for product {}: {}", m, c.error().Text())));
    }
    // index counts the kept products and source_row names the sheet row. With the header in row 1
    // and row 3 blank, the product from row 4 has index 2 and source_row 4.
    entries.push_back(Json{{"dir", dir},
                           {"file", file},
                           {"image_dir", imageDir.empty() ? Json(nullptr) : Json(lastElement(imageDir))},
                           {"index", m},
                           {"non_empty_cells", nonBlankCells(row.cells)},
                           {"source_row", row.sourceRow}});
  }

  const std::size_t count = products.size();
  // image_dirs keeps the parameter text as it was given, while the entry of a product names the
  // folder it actually used; both are null without the parameter.
  const Json manifest{{"cleaned_old_dirs", *cleaned},
                      {"count", count},
                      {"header_row", headerRow},
                      {"image_dirs", imageDirsText.empty() ? Json(nullptr) : Json(imageDirsText)},
                      {"products", std::move(entries)},
                      {"source_file", targetFile},
                      {"source_sheet", sheet},
                      {"split", true}};
  const std::string manifestPath = underDir(workDir, "split_manifest.json");
  if (auto w = writeMaterialJSON(manifestPath, manifest); !w) {
    return std::unexpected(splitIOError(fmt::format("write split_manifest.json: {}", w.error().Text())));
  }
  // The output carries the manifest's path and the counts; the product list itself is found in the
  // manifest.
  if (!state.Values) state.Values.emplace();
  (*state.Values)[std::string(kOutputKey)] =
      Json{{"splitManifestPath", manifestPath}, {"split", true}, {"count", count}, {"cleanedOldDirs", *cleaned}};
  return {};
}

}  // namespace

// Returns all records, blank ones included, since the callers use the position of a row as its row
// number.
std::expected<SheetRows, errors::Error> readCSVRows(const std::string& path) {
  auto bytes = pathutils::ReadInputFile(path, {.bound = pathutils::kTextInput});
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view text = *bytes;
  // Left in place, the byte order mark would stick to the text of the first cell.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string decoded;
  // UTF-8 is tried first because many UTF-8 byte sequences also decode as GB18030, into the wrong
  // characters. Text that fails the test is read as GB18030, which includes GBK.
  if (!strutil::ValidUTF8(text)) {
    auto gbk = textencoding::DecodeNegotiatedGB18030ToUTF8(text);
    if (!gbk) return std::unexpected(errors::Wrapf("decode csv", gbk.error()));
    decoded = std::move(*gbk);
    // The view now points into decoded, which is declared outside this block so that it lives
    // until the records are read.
    text = decoded;
  }
  docs::CSVRecords records = docs::readCSV(text, ',');
  // One malformed record fails the file; the rows read before it are not returned, so a split
  // cannot run on part of a table.
  if (records.Error) {
    return std::unexpected(errors::New(
        fmt::format("parse error on line {}, column {}: {}", records.Error->Line, records.Error->Column,
                    records.Error->Message)));
  }
  return std::move(records.Records);
}

// Copies the value of a merged range into all its cells, in place. For "B2:C3" the rows at index 1
// and 2 get it in cells 1 and 2, and are first widened to three cells if they are shorter.
void fillMergedValues(SheetRows& rows, const std::vector<xlsx::MergedRange>& merged) {
  for (const xlsx::MergedRange& range : merged) {
    const std::size_t colon = range.Ref.find(':');
    // A reference without a colon covers no range, and a blank value would just wipe cells.
    if (colon == std::string::npos || blankCell(range.Value)) continue;
    const docs::A1Cell first = docs::parseA1Cell(std::string_view(range.Ref).substr(0, colon));
    const docs::A1Cell last = docs::parseA1Cell(std::string_view(range.Ref).substr(colon + 1));
    // The last column decides how wide the rows become below, so it is bounded before any row is
    // resized.
    if (!first.ok || !last.ok || last.Column > docs::kMaxSheetColumns) continue;
    // Rows are not added: a range A2:A1000 over a table of 50 rows ends at row 50.
    for (std::int64_t r = first.Row; r <= last.Row && r <= static_cast<std::int64_t>(rows.size()); ++r) {
      std::vector<std::string>& row = rows[static_cast<std::size_t>(r - 1)];
      if (row.size() < static_cast<std::size_t>(last.Column)) row.resize(static_cast<std::size_t>(last.Column));
      for (std::int64_t c = first.Column; c <= last.Column; ++c) row[static_cast<std::size_t>(c - 1)] = range.Value;
    }
  }
}

// Describes a sheet before anyone has said which row is the header, so data_rows counts every row
// with content, the header included.
Json buildSheetScanInfo(const std::string& name, const SheetRows& rows, const std::vector<std::string>& mergedRefs) {
  std::size_t dataRows = 0, widest = 0;
  for (const auto& row : rows) {
    if (nonBlankCells(row) > 0) ++dataRows;
    widest = std::max(widest, row.size());
  }
  Json rowStats = Json::array();
  // Blank rows keep their place with a 0, so entry 0 is sheet row 1 and the caller can count from
  // there to a header row.
  for (std::size_t r = 0; r < rows.size() && r < kRowStatsRows; ++r) rowStats.push_back(nonBlankCells(rows[r]));
  Json samples = Json::array();
  for (std::size_t r = 0; r < rows.size() && r < kSampleRows; ++r) {
    // Cells are keyed by column letter, A to H at most, with their text trimmed. A row without
    // cells gives an empty object, which keeps the samples in step with the sheet's rows.
    Json sample = Json::object();
    for (std::size_t c = 0; c < rows[r].size() && c < kSampleCells; ++c) {
      sample[xlsx::ColumnLetter(c + 1)] = std::string(strutil::TrimSpace(rows[r][c]));
    }
    samples.push_back(std::move(sample));
  }
  Json columns = Json::array();
  for (std::size_t c = 0; c < widest && c < kColumnStats; ++c) {
    std::size_t filled = 0;
    for (const auto& row : rows) {
      // Rows may differ in length; one that ends before this column counts as blank there.
      if (c < row.size() && !blankCell(row[c])) ++filled;
    }
    columns.push_back(Json{{"col", xlsx::ColumnLetter(c + 1)}, {"non_empty", filled}});
  }
  return Json{{"name", name},
              {"data_rows", dataRows},
              {"row_stats", std::move(rowStats)},
              {"merged_ranges", mergedRefs.size()},
              {"merged_ranges_detail", mergedRefs},
              {"sample_rows", std::move(samples)},
              {"column_stats", std::move(columns)}};
}

// Settles the work directory first and then runs one of the two modes on it. Both rely on getting
// an absolute path to an existing directory.
std::expected<void, errors::Error> stepSplitMaterial(const ctx::Context& context, FlowState& state) {
  const std::string given = stringParam(state.Params, "work_dir", "");
  if (given.empty()) {
    return std::unexpected(
        haltPendingFix(state, "缺少 work_dir 参数", "请传入 --work_dir <工作目录绝对路径> 后重试 split-material"));
  }
  std::error_code ec;
  // A relative path is taken from the process's current directory.
  fs::path absolute = fs::absolute(given, ec);
  if (ec) {
    return std::unexpected(haltPendingFix(state, fmt::format("work_dir 路径无法解析: {}", given),
                                          "请检查路径合法性后重试 split-material"));
  }
  // Normalising keeps a trailing separator, so "/w/./a/" becomes "/w/a/" and the loop then cuts it
  // to "/w/a". The root "/" stays as it is.
  std::string workDir = absolute.lexically_normal().string();
  while (workDir.size() > 1 && workDir.back() == '/') workDir.pop_back();
  // Stored before the directory is looked for, so the state names it even when the step stops
  // below.
  if (!state.Values) state.Values.emplace();
  (*state.Values)["work_dir"] = workDir;
  if (auto present = awaitStepInputFile(context, workDir, fmt::format("work_dir 目录不存在: {}", workDir),
                                        "请先创建工作目录并把素材拷入, 或改正 --work_dir, 再运行 split-material");
      !present) {
    return std::unexpected(present.error());
  }
  // The status follows links, so a link to a directory passes. If it cannot be read the result is
  // no directory either, and the halt below covers both.
  const fs::file_status status = fs::status(workDir, ec);
  if (!fs::is_directory(status)) {
    return std::unexpected(haltPendingFix(state, fmt::format("work_dir 不是目录: {}", workDir),
                                          "work_dir 必须是目录而不是文件, 请传入正确的工作目录后重试 split-material"));
  }
  // Without the parameter the step scans, which leaves earlier split directories alone; replacing
  // them has to be asked for.
  if (boolParam(state.Params, "split", false)) return runSplitMode(context, state, workDir);
  return runScanMode(state, workDir);
}

CommandFlow productSplitMaterialFlow() {
  // One step serves both modes, so scanning and splitting are two runs of this flow, with the
  // caller choosing the table in between.
  return AbortingFlow({{std::string(kStep), stepSplitMaterial, true}});
}

}  // namespace sellbox::execpipeline
