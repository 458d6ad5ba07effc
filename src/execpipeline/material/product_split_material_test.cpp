// Tests of the split-material step on a work directory in a temp dir, the main fixture a workbook written as its
// XML parts so that it carries merged ranges, a blank row and a header in row 2. They pin what the scan reports,
// how a split cuts rows, fills merged cells and copies pictures, and that bad parameters halt before any removal.
#include "execpipeline/material/product_split_material.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "docs/package/zip.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/readers/pdf.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "xlsx/workbook.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A workbook written as its XML parts, so that it can carry merged ranges:
// sheet "清单" with the header in row 2, products in rows 3, 5 and 6, row 4
// blank, A5:A6 merged holding Blue and D1:E1 merged without a value.
std::string listWorkbook() {
  // The text goes into the XML as it stands, so a caller must escape markup itself: the title in
  // A1 is passed as &lt;2024&gt; and the scan is later expected to show <2024>.
  auto cell = [](const char* ref, const char* text) {
    return fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t>{}</t></is></c>", ref, text);
  };
  // Row 4 is present but blank in two ways, a cell with no value and a cell of two spaces, and
  // both must count as empty. Row 6 has no A cell at all, so the Blue expected for the last
  // product can only come from the merged range A5:A6.
  const std::string sheet =
      "<worksheet><sheetData>"
      "<row r=\"1\">" + cell("A1", "商品清单 &lt;2024&gt;") + "</row>"
      "<row r=\"2\">" + cell("A2", "颜色") + cell("B2", "名称") + cell("C2", "价格") + "</row>"
      "<row r=\"3\">" + cell("A3", "Red") + cell("B3", "杯子") + "<c r=\"C3\"><v>12.5</v></c></row>"
      "<row r=\"4\"><c r=\"A4\"/><c r=\"B4\" t=\"inlineStr\"><is><t>  </t></is></c></row>"
      "<row r=\"5\">" + cell("A5", "Blue") + cell("B5", "盘子") + "<c r=\"C5\"><v>8</v></c></row>"
      "<row r=\"6\">" + cell("B6", "碗") + "<c r=\"C6\"><v>3</v></c></row>"
      "</sheetData><mergeCells count=\"2\"><mergeCell ref=\"A5:A6\"/><mergeCell ref=\"D1:E1\"/></mergeCells></worksheet>";
  // The sheet order and the part order differ on purpose of the check: 说明 comes first but points
  // through rId2 to sheet2.xml, while 清单 comes second and points to sheet1.xml. A reader that
  // paired sheets with parts by position instead of by relationship would describe the wrong one.
  auto bytes = docs::writeZipArchive({
      {"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets><sheet name=\"说明\" r:id=\"rId2\"/><sheet name=\"清单\" "
                          "r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
       "Target=\"worksheets/sheet2.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", sheet},
      {"xl/worksheets/sheet2.xml", "<worksheet><sheetData/></worksheet>"},
  });
  // An ASSERT cannot be used here because it returns without a value. The failure is recorded and
  // an empty string goes back, so the caller carries on without touching a missing result.
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// Gives each test its own work directory and turns the outcome of the step into one JSON value. A
// halt and a success both come back as the step's output, told apart by members such as status;
// other errors come back as an object with error and, where known, reason.
class SplitMaterial : public ::testing::Test {
 protected:
  strutil::ScopedTempDir tmp_{"split-material"};
  // The work directory is a child of the temp directory, so a test can delete and recreate it
  // while the temp directory itself stays.
  fs::path dir() const { return tmp_.path() / "work"; }
  void SetUp() override { fs::create_directories(dir()); }

  // Creates the parent folders, so a path such as pics/a.png needs no setup. Binary mode keeps GBK
  // bytes and line ends as given, and the temporary stream closes at the end of the statement, so
  // the bytes are written out before the step runs.
  void write(const fs::path& rel, std::string_view bytes) {
    fs::create_directories((dir() / rel).parent_path());
    std::ofstream(dir() / rel, std::ios::binary) << bytes;
  }
  // Parsing throws when the file is absent or malformed, which fails the test instead of yielding
  // an empty value.
  static Json readJSON(const fs::path& p) {
    std::ifstream in(p);
    return Json::parse(in);
  }
  // The step's _output, or the error text under "error".
  Json run(Json params) {
    // A call with empty braces passes a null value: contains is false on it, and the first
    // assignment by key turns it into an object. A work_dir given by the test is kept.
    if (!params.contains("work_dir")) params["work_dir"] = dir().string();
    FlowState state;
    state.Params = params;
    auto done = stepSplitMaterial(ctx::Context::Background(), state);
    // A halt also arrives through the error channel, but its answer lies in the output value.
    // Without the IsFlowHalted check, each halt would be reported as a plain failure and the tests
    // on status and message would find nothing.
    if (!done && !IsFlowHalted(done.error())) {
      Json failure = Json::object();
      failure["error"] = done.error().Text();
      const errors::Error& e = done.error();
      if (const auto* s = e.Find()) failure["reason"] = s->Reason;
      return failure;
    }
    // The cast needs the exact stored type, so the step must store an ordered_json; a different
    // type throws, as does an absent output key.
    return std::any_cast<Json>(state.Values->at(std::string(kOutputKey)));
  }
  Json split(Json params) {
    params["split"] = true;
    return run(std::move(params));
  }
};

TEST_F(SplitMaterial, ScanDescribesTablesAndImageFoldersOnly) {
  write("b.csv", "名称,价格\n杯子,12\n");
  write("清单.xlsx", listWorkbook());
  write("old.xls", "legacy");
  write("photo.jpg", "jpg");
  // The first four folders hold a picture just as pics does, so they can be missing from the
  // result only because of their names. The folder named empty is left out because it has no
  // picture.
  for (const char* folder : {"result", ".git", "__MACOSX_x", "split_product_007", "pics", "empty"}) {
    fs::create_directories(dir() / folder);
    if (std::string_view(folder) != "empty") write(fs::path(folder) / "a.png", "png");
  }
  // With a.png this makes 26 pictures, and the upper-case extension must count. The text file and
  // the directory named nested.png must not, or image_count would exceed 26.
  for (int i = 0; i < 25; ++i) write(fmt::format("pics/p{:02d}.JPG", i), "x");
  write("pics/notes.txt", "x");
  fs::create_directories(dir() / "pics" / "nested.png");

  // This workbook, with its 基线JSON sheet and the name Product.xlsx, must not be offered as a
  // source: filesCount stays at 2, for b.csv and 清单.xlsx.
  xlsx::Workbook rendered;
  ASSERT_TRUE(rendered.addSheet("商品信息"));
  auto baseline = rendered.addSheet("基线JSON");
  ASSERT_TRUE(baseline);
  (*baseline)->cells[{1, 1}] = {std::string(R"({"productId":"1"})"), {}};
  // The result of save tests as true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(rendered.save((dir() / "Product.xlsx").string()));

  const Json out = run({});
  // skippedXlsFiles appears because an .xls lies beside readable tables. In the scan of the
  // emptied directory below, the member is absent, not an empty list.
  EXPECT_EQ(out, (Json{{"scanResultPath", (dir() / "scan_result.json").string()},
                       {"filesCount", 2},
                       {"imageDirsCount", 1},
                       {"skippedXlsFiles", {"old.xls"}}}));
  const Json scan = readJSON(dir() / "scan_result.json");
  ASSERT_EQ(scan["files"].size(), 2u);
  EXPECT_EQ(scan["files"][0]["file"], "b.csv");
  EXPECT_EQ(scan["files"][0]["sheets"][0]["name"], "CSV");
  EXPECT_EQ(scan["files"][1]["file"], "清单.xlsx");
  const Json& list = scan["files"][1]["sheets"][1];
  EXPECT_EQ(scan["files"][1]["sheets"][0]["name"], "说明");
  EXPECT_EQ(list["name"], "清单");
  // Counts the rows with at least one non-blank cell, title and header included: row_stats has six
  // entries, one of them 0. The last entry is 2, not 3, because the scan reports cells as they are
  // and does not fill A6 from the merge.
  EXPECT_EQ(list["data_rows"], 5);
  EXPECT_EQ(list["row_stats"], Json({1, 3, 3, 0, 3, 2}));
  EXPECT_EQ(list["merged_ranges"], 2);
  EXPECT_EQ(list["merged_ranges_detail"], Json({"A5:A6", "D1:E1"}));
  EXPECT_EQ(list["sample_rows"][0], (Json{{"A", "商品清单 <2024>"}}));
  EXPECT_EQ(list["sample_rows"][3], (Json{{"A", ""}, {"B", ""}}));
  // Column A has values in rows 1, 2, 3 and 5; B and C in rows 2, 3, 5 and 6. The valueless merge
  // D1:E1 adds no column.
  EXPECT_EQ(list["column_stats"], (Json{{{"col", "A"}, {"non_empty", 4}}, {{"col", "B"}, {"non_empty", 4}},
                                        {{"col", "C"}, {"non_empty", 4}}}));
  ASSERT_EQ(scan["image_dirs"].size(), 1u);
  EXPECT_EQ(scan["image_dirs"][0]["dir"], "pics");
  EXPECT_EQ(scan["image_dirs"][0]["image_count"], 26);
  // The list of names is a sample of at most 10, while image_count above gives the full number.
  EXPECT_EQ(scan["image_dirs"][0]["images"].size(), 10u);
  EXPECT_EQ(scan["image_dirs"][0]["images"][0], "a.png");

  // An empty directory is a valid scan, not a halt. The result file is still written, with empty
  // arrays instead of nulls.
  fs::remove_all(dir());
  fs::create_directories(dir());
  EXPECT_EQ(run({}), (Json{{"scanResultPath", (dir() / "scan_result.json").string()},
                           {"filesCount", 0},
                           {"imageDirsCount", 0}}));
  EXPECT_EQ(readJSON(dir() / "scan_result.json"), (Json{{"files", Json::array()}, {"image_dirs", Json::array()}}));
}

TEST_F(SplitMaterial, SheetSummaryLimits) {
  // The first row has 12 cells to exceed the limit of 8 columns. The limit holds for column_stats
  // and sample_rows, but row_stats still counts all 12.
  const SheetRows rows = {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}, {}, {" x ", "", "y"}};
  const Json info = buildSheetScanInfo("S", rows, {});
  EXPECT_EQ(info["data_rows"], 2);
  EXPECT_EQ(info["row_stats"], Json({12, 0, 2}));
  EXPECT_EQ(info["column_stats"].size(), 8u);
  EXPECT_EQ(info["column_stats"][7], (Json{{"col", "H"}, {"non_empty", 1}}));
  EXPECT_EQ(info["sample_rows"][0].size(), 8u);
  // Samples are trimmed, so " x " shows as x, and an empty cell between others stays as an empty
  // string to keep the column letters right.
  EXPECT_EQ(info["sample_rows"][2], (Json{{"A", "x"}, {"B", ""}, {"C", "y"}}));
  EXPECT_EQ(info["merged_ranges_detail"], Json::array());
}

TEST_F(SplitMaterial, ScanHaltsOnUnreadableTablesAndLegacyOnly) {
  write("old.xls", "x");
  // The ~$ prefix does not exclude a file: it is listed with the other legacy file, and the
  // ~$a.xlsx below is opened and found unreadable.
  write("~$lock.xls", "x");
  Json halt = run({});
  EXPECT_EQ(halt["status"], "pending_fix");
  EXPECT_EQ(halt["message"], "检测到 .xls 旧格式文件: old.xls, ~$lock.xls");
  EXPECT_EQ(halt["details"], Json({"old.xls", "~$lock.xls"}));
  EXPECT_EQ(halt["workDir"], dir().string());

  // With an .xlsx present the directory is no longer legacy-only, so the unreadable table is
  // reported and not the .xls files.
  write("~$a.xlsx", "lock");
  EXPECT_EQ(run({})["message"], "无法读取 xlsx 文件: ~$a.xlsx");
  fs::remove(dir() / "~$a.xlsx");
  // A quote inside an unquoted field breaks the strict quoting rule, so the whole file is refused.
  write("a.csv", "name,note\ncup,6\"x\n");
  EXPECT_EQ(run({})["message"], "无法读取 csv 文件: a.csv");
  EXPECT_FALSE(fs::exists(dir() / "scan_result.json"));
}

TEST_F(SplitMaterial, WorkDirProblemsHaltOrAreRefused) {
  write("file.txt", "x");
  const std::string missing = (dir() / "late").string();
  const std::string file = (dir() / "file.txt").string();
  EXPECT_EQ(run({{"work_dir", "  "}}), (Json{{"status", "pending_fix"},
                                             {"ready", false},
                                             {"message", "缺少 work_dir 参数"},
                                             {"next_step", "请传入 --work_dir <工作目录绝对路径> 后重试 split-material"}}));
  // What is still missing after a short wait is refused by name, not
  // answered as a halt to retry.
  int sleeps = 0;
  // The sleep function is a replaceable object reached by reference, so a change outlives the test
  // unless it is put back. Only EXPECT checks stand between here and the restore, because a
  // failing ASSERT would return early and leave a function that refers to this test's locals.
  auto saved = sleepWithContext();
  sleepWithContext() = [&](const ctx::Context&, std::chrono::milliseconds) -> std::expected<void, errors::Error> {
    ++sleeps;
    return {};
  };
  const Json late = run({{"work_dir", missing + "/"}});
  EXPECT_EQ(late["reason"], "missing_required_file");
  EXPECT_EQ(late["error"], "work_dir 目录不存在: " + missing);
  // The wait gives up after 20 sleeps; as the replacement returns at once, the test takes no real
  // time for them.
  EXPECT_EQ(sleeps, 20);
  const Json target = split({{"target_file", "none.csv"}});
  EXPECT_EQ(target["reason"], "missing_required_file");
  EXPECT_EQ(target["error"], "目标文件不存在: " + (dir() / "none.csv").string());
  // A directory that appears during the wait is scanned.
  sleepWithContext() = [&](const ctx::Context&, std::chrono::milliseconds) -> std::expected<void, errors::Error> {
    // Creating the directory inside the sleep shows that the step looks again after waiting.
    // Repeated calls do no harm, since create_directories accepts an existing directory.
    fs::create_directories(missing);
    return {};
  };
  EXPECT_EQ(run({{"work_dir", missing}})["filesCount"], 0);
  sleepWithContext() = saved;
  EXPECT_EQ(run({{"work_dir", file}})["message"], "work_dir 不是目录: " + file);
}

TEST_F(SplitMaterial, SplitCutsRowsFillsMergedCellsAndCopiesImages) {
  write("清单.xlsx", listWorkbook());
  // x.png exists both here and in p1 to show which one wins, logo.jpg only here to show that root
  // pictures reach each product. p3 stays empty, so its product gets root pictures alone.
  write("x.png", "root-x");
  write("logo.jpg", "root-logo");
  write("p1/x.png", "own-x");
  write("p2/y.webp", "own-y");
  fs::create_directories(dir() / "p3");
  fs::create_directories(dir() / "split_product_old");
  fs::create_directories(dir() / "split_product_001");

  // Loose input is accepted: the sheet name is trimmed, 第2行 is read as row 2, and the folder list
  // yields p1, p2 and p3, handed to the products in row order.
  const Json out = split({{"target_file", "清单.xlsx"}, {"target_sheet", " 清单 "}, {"header_row", "第2行"},
                          {"image_dirs", " p1, p2/ ,p3"}});
  EXPECT_EQ(out, (Json{{"splitManifestPath", (dir() / "split_manifest.json").string()},
                       {"split", true},
                       {"count", 3},
                       {"cleanedOldDirs", 2}}));
  const std::string d1 = (dir() / "split_product_001").string(), d2 = (dir() / "split_product_002").string();
  const std::string d3 = (dir() / "split_product_003").string();
  const Json manifest = readJSON(dir() / "split_manifest.json");
  // Members must also come in this order, because ordered_json compares objects as sequences.
  // image_dirs keeps the given text apart from its outer blanks, while each image_dir is the
  // cleaned name. source_row is the sheet's own row number counted from 1, so the blank row 4
  // leaves a gap there but none in index.
  EXPECT_EQ(manifest, (Json{{"cleaned_old_dirs", 2},
                            {"count", 3},
                            {"header_row", 2},
                            {"image_dirs", "p1, p2/ ,p3"},
                            {"products",
                             {{{"dir", d1}, {"file", "product_001.xlsx"}, {"image_dir", "p1"}, {"index", 1},
                               {"non_empty_cells", 3}, {"source_row", 3}},
                              {{"dir", d2}, {"file", "product_002.xlsx"}, {"image_dir", "p2"}, {"index", 2},
                               {"non_empty_cells", 3}, {"source_row", 5}},
                              {{"dir", d3}, {"file", "product_003.xlsx"}, {"image_dir", "p3"}, {"index", 3},
                               {"non_empty_cells", 3}, {"source_row", 6}}}},
                            {"source_file", "清单.xlsx"},
                            {"source_sheet", "清单"},
                            {"split", true}}));
  EXPECT_FALSE(fs::exists(dir() / "split_product_old"));

  auto wb = xlsx::DisplayWorkbook::OpenFile(d3 + "/product_003.xlsx");
  ASSERT_TRUE(wb.has_value());
  EXPECT_THAT(wb->SheetNames(), ElementsAre("清单"));
  // Blue was merged over A5:A6 and stored only in A5; filling before the cut gives row 6 its
  // colour. That is also why its non_empty_cells is 3 while the scan counted 2.
  EXPECT_EQ(*wb->Rows("清单"), (SheetRows{{"颜色", "名称", "价格"}, {"Blue", "碗", "3"}}));
  EXPECT_EQ(strutil::ReadTestFile(d3 + "/logo.jpg"), "root-logo");
  // The product's own folder wins over a root picture of the same name; product 2 has no x.png of
  // its own and so gets the root one.
  EXPECT_EQ(strutil::ReadTestFile(d1 + "/x.png"), "own-x");
  EXPECT_EQ(strutil::ReadTestFile(d1 + "/logo.jpg"), "root-logo");
  EXPECT_EQ(strutil::ReadTestFile(d2 + "/x.png"), "root-x");
  EXPECT_EQ(strutil::ReadTestFile(d2 + "/y.webp"), "own-y");
  struct stat st{};
  ASSERT_EQ(::stat((dir() / "split_manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string text = strutil::ReadTestFile(dir() / "split_manifest.json");
  // The manifest ends right after its closing brace, with no newline.
  EXPECT_EQ(text.back(), '}');

  // Without image folders every product shares the root pictures, and the
  // second split replaces the first.
  EXPECT_EQ(split({{"target_file", "清单.xlsx"}, {"target_sheet", "清单"}, {"header_row", "2.9"}})["cleanedOldDirs"], 3);
  const Json again = readJSON(dir() / "split_manifest.json");
  // Both members must be present and null, not left out: the document is const, and indexing a
  // const object by a missing key is not allowed.
  EXPECT_EQ(again["image_dirs"], nullptr);
  EXPECT_EQ(again["products"][0]["image_dir"], nullptr);
  // The first split left own-x at this path, so the new content proves that the directory was cut
  // again.
  EXPECT_EQ(strutil::ReadTestFile(d1 + "/x.png"), "root-x");
}

// The scan reports the facts the agent decides on, and a formula without a
// cached value is one: its cell is not blank, it shows its formula, and the
// split product keeps that text (as the material readers show it).
TEST_F(SplitMaterial, FormulasWithoutACachedValueShowTheirFormula) {
  // B2 carries a formula but no value element, so there is no computed result to show.
  const std::string sheet =
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>名称</t></is></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><t>价格</t></is></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>杯子</t></is></c><c r=\"B2\"><f>C2*2</f></c></row>"
      "</sheetData></worksheet>";
  auto bytes = docs::writeZipArchive({
      {"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", sheet},
  });
  ASSERT_TRUE(bytes.has_value());
  write("f.xlsx", *bytes);
  run({});
  const Json info = readJSON(dir() / "scan_result.json")["files"][0]["sheets"][0];
  EXPECT_EQ(info["sample_rows"][1], (Json{{"A", "杯子"}, {"B", "=C2*2"}}));
  // The two are the header and the formula cell; treating the formula as blank would give 1.
  EXPECT_EQ(info["column_stats"][1], (Json{{"col", "B"}, {"non_empty", 2}}));

  // No header_row is passed, so row 1 serves as the header and row 2 is the one product.
  EXPECT_EQ(split({{"target_file", "f.xlsx"}, {"target_sheet", "S"}})["count"], 1);
  auto wb = xlsx::DisplayWorkbook::OpenFile((dir() / "split_product_001" / "product_001.xlsx").string());
  ASSERT_TRUE(wb.has_value());
  EXPECT_EQ(*wb->Rows("S"), (SheetRows{{"名称", "价格"}, {"杯子", "=C2*2"}}));
}

TEST_F(SplitMaterial, SplitParameterProblemsHaltBeforeRemovingAnything) {
  write("清单.xlsx", listWorkbook());
  write("short.csv", "only,header\n");
  // The second record is a quoted blank: it passes the check that a row follows the header, then
  // fails the check for a non-blank one. short.csv fails the earlier check.
  write("blank.csv", "h\n\" \"\n");
  fs::create_directories(dir() / "split_product_old");
  fs::create_directories(dir() / "p1");
  struct Case {
    Json params;
    std::string message;
  };
  // The cases also fix the order of the checks. a.xls and data.xlsm do not exist, yet the answer
  // is about their format, so that check comes before the wait for the file. The list p1,,p1 has
  // three parts for three products and still halts on its empty one, and p1,nope,p1 has the right
  // number, so the search for the folders is reached.
  const Case cases[] = {
      {{}, "split 模式缺少 target_file 参数"},
      {{{"target_file", "清单.xlsx"}}, "xlsx 文件缺少 target_sheet 参数"},
      {{{"target_file", "a.xls"}}, "split-material 不支持 .xls 旧二进制格式"},
      {{{"target_file", "data.xlsm"}, {"target_sheet", "S"}}, "不支持的文件格式: .xlsm"},
      {{{"target_file", "清单.xlsx"}, {"target_sheet", "清单"}, {"header_row", "0"}}, "header_row 参数值非法: 0"},
      {{{"target_file", "清单.xlsx"}, {"target_sheet", "清单"}, {"header_row", "-1"}}, "header_row 参数值非法: -1"},
      {{{"target_file", "清单.xlsx"}, {"target_sheet", "清单"}, {"header_row", " abc "}}, "header_row 参数值非法: abc"},
      {{{"target_file", "清单.xlsx"}, {"target_sheet", "清单x"}}, "Sheet '清单x' 不存在"},
      {{{"target_file", "清单.xlsx"}, {"target_sheet", "清单"}, {"header_row", "6"}}, "'清单.xlsx' 数据不足, 无法拆分"},
      {{{"target_file", "short.csv"}}, "'short.csv' 数据不足, 无法拆分"},
      {{{"target_file", "blank.csv"}}, "'blank.csv' 没有非空数据行"},
      {{{"target_file", "清单.xlsx"}, {"target_sheet", "清单"}, {"header_row", "2"}, {"image_dirs", "p1,,p1"}},
       "--image-dirs 含空元素"},
      {{{"target_file", "清单.xlsx"}, {"target_sheet", "清单"}, {"header_row", "2"}, {"image_dirs", "p1"}},
       "--image-dirs 数量(1)与商品行数(3)不一致"},
      {{{"target_file", "清单.xlsx"}, {"target_sheet", "清单"}, {"header_row", "2"}, {"image_dirs", "p1,nope,p1"}},
       "图片子目录不存在: nope"},
  };
  for (const Case& c : cases) {
    const Json halt = split(c.params);
    EXPECT_EQ(halt["status"], "pending_fix") << c.params.dump() << halt.dump();
    EXPECT_EQ(halt["message"], c.message) << c.params.dump();
  }
  // The hint lists the sheets in workbook order, so the agent can correct the name without another
  // scan.
  EXPECT_EQ(split({{"target_file", "清单.xlsx"}, {"target_sheet", "清单x"}})["next_step"],
            "可用 sheet: 说明, 清单, 请修正 --target-sheet 后重试 split-material");
  // A target file still missing after the short wait is refused, and
  // nothing of the earlier split is removed.
  auto saved = sleepWithContext();
  sleepWithContext() = [](const ctx::Context&, std::chrono::milliseconds) -> std::expected<void, errors::Error> {
    return {};
  };
  const Json late = split({{"target_file", "late.csv"}});
  sleepWithContext() = saved;
  EXPECT_EQ(late["reason"], "missing_required_file");
  // Still there after all the halts above: the old directories may be removed only once each
  // parameter has been checked, or a typing error would cost the user the earlier split.
  EXPECT_TRUE(fs::exists(dir() / "split_product_old"));
  EXPECT_FALSE(fs::exists(dir() / "split_manifest.json"));
}

TEST_F(SplitMaterial, CSVInGBKSplitsUnderItsOwnSheetName) {
  // 名称,价格 / 红色杯子,12 in GBK, no byte-order mark.
  write("goods.csv", "\xC3\xFB\xB3\xC6,\xBC\xDB\xB8\xF1\r\n\xBA\xEC\xC9\xAB\xB1\xAD\xD7\xD3,12\r\n\r\n");
  const Json out = split({{"target_file", "goods.csv"}});
  ASSERT_EQ(out["count"], 1) << out.dump();
  const Json manifest = readJSON(dir() / "split_manifest.json");
  // A CSV file has no sheets, so the fixed name CSV stands in, both in the manifest and as the
  // sheet of the product workbook.
  EXPECT_EQ(manifest["source_sheet"], "CSV");
  auto wb = xlsx::DisplayWorkbook::OpenFile((dir() / "split_product_001" / "product_001.xlsx").string());
  ASSERT_TRUE(wb.has_value());
  EXPECT_EQ(*wb->Rows("CSV"), (SheetRows{{"名称", "价格"}, {"红色杯子", "12"}}));

  EXPECT_EQ(*readCSVRows((dir() / "goods.csv").string()), (SheetRows{{"名称", "价格"}, {"红色杯子", "12"}}));
  // The mark is dropped but the blank before a is kept, doubled quotes become single ones, and the
  // comma inside quotes does not split the field. The last record keeps its single field and is
  // not padded to two.
  write("bom.csv", "\xEF\xBB\xBF a,\"b,\"\"c\"\"\"\n\n1\n");
  EXPECT_EQ(*readCSVRows((dir() / "bom.csv").string()), (SheetRows{{" a", "b,\"c\""}, {"1"}}));
}

TEST_F(SplitMaterial, FileSystemFailuresAfterCleanupAreErrors) {
  write("goods.csv", "name\ncup\n");
  // The link has a picture's name but its target does not exist, so it is picked up as a root
  // picture and fails when copied.
  fs::create_symlink(dir() / "gone.png", dir() / "broken.png");
  const Json failure = split({{"target_file", "goods.csv"}});
  EXPECT_EQ(failure["reason"], "cli_io_error");
  EXPECT_THAT(failure["error"].get<std::string>(), ::testing::StartsWith("copy images for product 1: "));
  // The workbook is written before the pictures are copied, and a failure does not undo it. The
  // manifest comes last, so its absence marks a split that did not finish.
  EXPECT_TRUE(fs::exists(dir() / "split_product_001" / "product_001.xlsx"));
  EXPECT_FALSE(fs::exists(dir() / "split_manifest.json"));
}

TEST(SplitMaterialMerge, FillsOnlyRangesWithAValue) {
  SheetRows rows = {{"颜色", "名称"}, {"Red"}, {}, {"", "x"}};
  // A2:A3 pads the empty third row to one cell and fills it. A1:C1 widens the first row to three
  // and overwrites 名称. B3:B9 has a blank value, so it neither fills nor pads. A4 is a single cell
  // and zz has no row number, so both are skipped and the last row keeps its empty first cell.
  fillMergedValues(rows, {{"A2:A3", "Red"}, {"A1:C1", "颜色"}, {"B3:B9", "  "}, {"A4", "Z"}, {"zz:A4", "Q"}});
  EXPECT_EQ(rows, (SheetRows{{"颜色", "颜色", "颜色"}, {"Red"}, {"Red"}, {"", "x"}}));
}

}  // namespace
}  // namespace sellbox::execpipeline
