/*
 * Builds small results in memory and checks the sheets, rows and cell types that the workbook
 * functions make of them. Some tests call the row builders directly, some ask for the full sheet
 * list, and the rest write a real file and read it back. Passing a validation pointer puts
 * workbookSheetsFor in report mode, where fact tables, authored rows and evidence compete for the
 * same sheet, so those tests pin which source wins. Tests that touch the disk work in a directory
 * named after the process id and remove it as their last step.
 */
#include "competitoranalysis/artifacts/workbook.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "competitoranalysis/evidence/shop_products.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Keeps the sheet order, so an ElementsAre match on the result pins both which sheets exist and
// where they stand.
std::vector<std::string> wbTestNames(const std::vector<WorkbookSheet>& sheets) {
  std::vector<std::string> out;
  for (const auto& s : sheets) out.push_back(s.name);
  return out;
}

// A number cell yields a marker instead of the exception std::get would throw, so a wrong cell
// type shows up as a failed comparison and the test goes on.
std::string wbTestText(const xlsx::CellValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return "<non-text>";
}

TEST(CollectWorkbookTest, AnEmptyRunStillHasItsFixedSheets) {
  AnalysisResult r;
  r.Metadata.Mode = "product";
  const auto sheets = collectWorkbookSheets(r);
  EXPECT_THAT(wbTestNames(sheets), ElementsAre("摘要", "标杆店铺清单", "店铺首页装修深拆", "代表商品Listing深拆", "行动建议"));
  EXPECT_EQ(sheets[0].rows.size(), 8u);
  // The count is read as an integer cell: an empty run must store a numeric 0 here, not blank or
  // text.
  EXPECT_EQ(std::get<std::int64_t>(sheets[0].rows[4][1]), 0);
  // One row means the header alone, so a sheet with nothing to list still shows its columns.
  for (std::size_t i = 1; i < sheets.size(); ++i) EXPECT_EQ(sheets[i].rows.size(), 1u) << sheets[i].name;
  EXPECT_EQ(sheets[1].rows[0].size(), 13u);
  // Eleven columns is the width without decoration facts; DecorationFactsWidenEveryHomepageRow
  // expects this to grow to 22.
  EXPECT_EQ(sheets[2].rows[0].size(), 11u);
  EXPECT_EQ(sheets[3].rows[0].size(), 12u);
}

TEST(CollectWorkbookTest, FactTableBlocksKeepNumbersAndNotes) {
  auto facts = std::make_shared<const nlohmann::json>(nlohmann::json::parse(R"({"tables": {
    "key_metrics_raw": {"headers": ["店铺", "访客"], "rows": [["A", 12], ["B", 1.5]], "notes": ["n1"]},
    "key_metrics_derived": {"headers": ["店铺", "强度"], "rows": [["A", "高"]]},
    "customer_profile": {"headers": []}}})"));
  const WorkbookRows rows =
      reportFactWorkbookRows(facts, {{"经营指数", "key_metrics_raw"}, {"相对强度与趋势", "key_metrics_derived"}});
  // The nine rows are title, header, two data rows and note of the first block, one blank row,
  // then title, header and one data row of the second. No blank row follows the last block.
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(wbTestText(rows[0][0]), "经营指数");
  // JSON integers stay integer cells and 1.5 stays a double; std::get throws if either was turned
  // into text or into the other type.
  EXPECT_EQ(std::get<std::int64_t>(rows[2][1]), 12);
  EXPECT_EQ(std::get<double>(rows[3][1]), 1.5);
  EXPECT_EQ(wbTestText(rows[4][0]), "口径说明");
  EXPECT_TRUE(rows[5].empty());
  EXPECT_EQ(wbTestText(rows[6][0]), "相对强度与趋势");
  // A table that exists but has no headers gives no block at all, not even its title row.
  EXPECT_TRUE(reportFactWorkbookRows(facts, {{"买家画像对标", "customer_profile"}}).empty());
  EXPECT_TRUE(reportFactWorkbookRows(nullptr, {{"x", "key_metrics_raw"}}).empty());
}

TEST(CollectWorkbookTest, DecorationFactsWidenEveryHomepageRow) {
  StoreBenchmark plain;
  plain.Profile.SupplierName = "普通店";
  plain.Profile.HomepageDeepDive.FloorCount = 4;
  StoreBenchmark decorated;
  decorated.Profile.SupplierName = "装修店";
  // A null Decoration pointer means no structured facts, which is how the plain store above
  // differs from this one.
  decorated.Profile.HomepageDeepDive.Decoration = std::make_shared<HomepageDecorationFacts>();
  decorated.Profile.HomepageDeepDive.Decoration->Source = "minisite_decoration_mcp";
  decorated.Profile.HomepageDeepDive.Decoration->StoreIdentity = "[金牌] A&B";
  StoreBenchmark unavailable;
  unavailable.Profile.HomepageDeepDive.Decoration = std::make_shared<HomepageDecorationFacts>();
  unavailable.Profile.HomepageDeepDive.Decoration->Status = "unavailable";
  const WorkbookRows rows = homepageRows({plain, decorated, unavailable});
  ASSERT_EQ(rows.size(), 4u);
  // One store with decoration facts widens the header and every other row too: 11 base columns, 10
  // fact columns and 1 note column make 22.
  for (const auto& row : rows) EXPECT_EQ(row.size(), 22u);
  EXPECT_EQ(wbTestText(rows[0][11]), "店铺身份");
  EXPECT_EQ(wbTestText(rows[0][21]), "首页取数说明");
  // Without decoration facts: base columns kept, facts missing, no note.
  EXPECT_EQ(std::get<std::int64_t>(rows[1][2]), 4);
  for (int c = 11; c <= 20; ++c) EXPECT_EQ(wbTestText(rows[1][c]), "本次未取得");
  EXPECT_EQ(wbTestText(rows[1][21]), "");
  // Structured facts replace the base columns and come back unescaped.
  EXPECT_EQ(wbTestText(rows[2][2]), "本次未取得");
  EXPECT_EQ(wbTestText(rows[2][11]), "[金牌] A&B");
  EXPECT_THAT(wbTestText(rows[2][21]), ::testing::StartsWith("首页装修事实来自平台结构化装修数据"));
  // An unavailable status blanks everything from column 2 up to the facts' end at 20, and only the
  // note in column 21 explains why.
  for (int c = 2; c <= 20; ++c) EXPECT_EQ(wbTestText(rows[3][c]), "本次未取得") << c;
  EXPECT_EQ(wbTestText(rows[3][21]), "该店的结构化装修数据与公开首页均未取得，本模块暂缺，不影响其他已取得数据的交付。");
}

TEST(CollectWorkbookTest, StatusLabels) {
  // A status of only white space counts as unknown, while a word without a label, such as queued,
  // is passed through unchanged.
  for (const auto& [status, label] : std::vector<std::pair<const char*, const char*>>{
           {"ok", "已采集"}, {"failed", "采集受限"}, {"partial", "部分采集"}, {" ", "未知"}, {"queued", "queued"}}) {
    EXPECT_EQ(sourceStatusLabel(status), label) << status;
  }
}

TEST(CollectWorkbookTest, WidthsLieBetweenTwelveAndFiftyFromTheFirstRows) {
  xlsx::Workbook wb = xlsx::Workbook::WithDefaultSheet();
  // The three columns cover the three width cases: 60 characters are capped at 50, the
  // 13-character cell set below gets 2 extra and becomes 15, and a two-character header is raised
  // to 12.
  WorkbookRows rows = {{std::string(60, 'x'), std::string("短"), std::string("商品")}};
  for (int i = 0; i < 250; ++i) rows.push_back({std::string("a"), std::string("b"), std::int64_t{1}});
  // With the header and the 250 rows above, this is the 252nd row. Were its 40 characters counted,
  // column 2 would come out wider than the expected 12.
  rows.push_back({std::string("a"), std::string("b"), std::string(40, 'y')});  // row 252: never counted
  // Width goes by characters, not bytes: these 13 take 39 bytes in UTF-8, which would push the
  // column far past 15.
  rows[1][1] = std::string("十一个中文字符的单元格文本");                       // 13 characters: 15 wide
  // An errors::Error is true when it holds an error, so success is asserted with ASSERT_FALSE
  // here, the reverse of the functions that return std::expected.
  ASSERT_FALSE(writeExcelRowsContext(ctx::Context(), wb, "Sheet1", rows));
  const xlsx::Sheet* s = wb.sheet("Sheet1");
  EXPECT_EQ(s->columnWidths.at(0), 50);
  EXPECT_EQ(s->columnWidths.at(1), 15);
  EXPECT_EQ(s->columnWidths.at(2), 12);
  // A sheet without rows says so.
  ASSERT_TRUE(wb.addSheet("空"));
  ASSERT_FALSE(writeExcelRowsContext(ctx::Context(), wb, "空", {}));
  EXPECT_EQ(std::get<std::string>(wb.sheet("空")->cells.at({0, 0}).value), "暂无数据");
}

TEST(CollectWorkbookTest, CancelledContextWritesNothing) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("wb-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // the write is tried.
  std::ofstream(dir / "data.xlsx") << "old";
  std::stop_source stop;
  stop.request_stop();
  AnalysisResult r;
  // The stop was requested before the call, and the file that was already there must keep its
  // content rather than be truncated or replaced.
  EXPECT_FALSE(writeCollectWorkbookContext(ctx::Context().WithStopToken(stop.get_token()), (dir / "data.xlsx").string(), r));
  std::ifstream in(dir / "data.xlsx");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  fs::remove_all(dir);
}

TEST(ReportWorkbookTest, AnEmptyRunHasTopProductsAndRecommendationsOnly) {
  AnalysisResult r;
  ShopProductEvidenceValidation v;
  auto sheets = workbookSheetsFor(r, &v, {}, {});
  EXPECT_THAT(wbTestNames(sheets), ElementsAre("高订单指数Top5商品", "行动建议"));
  ASSERT_EQ(sheets[0].rows.size(), 2u);
  // With no expected domains the sheet still carries one placeholder row below its header, not an
  // empty table.
  EXPECT_EQ(wbTestText(sheets[0].rows[1][3]), "本次未取得");
  // The domains are listed with b first, yet the rows checked below have a in row 1 and b in row
  // 2; b has no product and so gets the missing text.
  v.expected_domains = {"b.example.test", "a.example.test"};
  v.top_products["a.example.test"] = {{"a.example.test", "1", "耳机", "https://a.example.test/p/1", 42}};
  sheets = workbookSheetsFor(r, &v, {}, {});
  ASSERT_EQ(sheets[0].rows.size(), 3u);
  EXPECT_EQ(std::get<std::int64_t>(sheets[0].rows[1][0]), 1);
  EXPECT_EQ(wbTestText(sheets[0].rows[1][2]), "a.example.test");
  EXPECT_EQ(std::get<std::int64_t>(sheets[0].rows[1][4]), 42);
  EXPECT_EQ(wbTestText(sheets[0].rows[2][2]), "b.example.test");
  EXPECT_EQ(wbTestText(sheets[0].rows[2][3]), "本次未取得");
}

TEST(ReportWorkbookTest, FactsTopProductsWinOverAuthoredRowsAndBringTheirNotes) {
  AnalysisResult r;
  r.ReportFacts = std::make_shared<const nlohmann::json>(nlohmann::json::parse(R"({"tables": {"top_products":
    {"headers": ["店铺", "商品链接"], "rows": [["A", "[看](https://x.example.test/p) "]], "notes": ["近30天"]}}})"));
  ShopProductEvidenceValidation v;
  ReportWorkbookRows authored;
  authored.topProducts = {{std::string("作者表")}, {std::string("行")}};
  authored.crossPlatform = {{std::string("平台")}, {std::string("某站")}};
  ReportWorkbookReaders helpers;
  // For the cell in the facts above, "](" is found at byte 4, so the address starts at byte 6 and
  // runs 24 bytes up to the closing bracket at 30. The trailing space is dropped with the bracket.
  helpers.linkTarget = [](std::string_view cell) {
    const auto open = cell.find("](");
    return open == std::string_view::npos ? std::string(cell) : std::string(cell.substr(open + 2, cell.find(')') - open - 2));
  };
  auto sheets = workbookSheetsFor(r, &v, authored, helpers);
  EXPECT_THAT(wbTestNames(sheets), ElementsAre("高订单指数Top5商品", "跨平台参考", "行动建议"));
  // Header, one product and one note make three rows: unlike the fact blocks, this sheet has no
  // title row, and the note sits beside its label in the second cell.
  ASSERT_EQ(sheets[0].rows.size(), 3u);
  EXPECT_EQ(wbTestText(sheets[0].rows[1][1]), "https://x.example.test/p");
  EXPECT_EQ(wbTestText(sheets[0].rows[2][0]), "口径说明");
  EXPECT_EQ(wbTestText(sheets[0].rows[2][1]), "近30天");
}

TEST(ReportWorkbookTest, AuthoredHomepageRowsOnlyWithoutDecorationFacts) {
  AnalysisResult r;
  StoreBenchmark s;
  s.Profile.SupplierName = "店";
  r.Stores.push_back(s);
  ShopProductEvidenceValidation v;
  ReportWorkbookRows authored;
  authored.homepage = {{std::string("店铺名称")}, {std::string("作者写的")}};
  auto sheets = workbookSheetsFor(r, &v, authored, {});
  ASSERT_EQ(sheets[1].name, "店铺首页装修深拆");
  EXPECT_EQ(wbTestText(sheets[1].rows[1][0]), "作者写的");
  // An empty facts object is enough to switch: the pointer being set, not its content, makes the
  // generated rows replace the authored ones.
  r.Stores[0].Profile.HomepageDeepDive.Decoration = std::make_shared<HomepageDecorationFacts>();
  sheets = workbookSheetsFor(r, &v, authored, {});
  ASSERT_EQ(sheets[1].name, "店铺首页装修深拆");
  EXPECT_EQ(wbTestText(sheets[1].rows[1][0]), "店");
}

TEST(ReportWorkbookTest, AnUnreadableReportFallsBackToEvidenceUnlessCancelled) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("rwb-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  AnalysisResult r;
  Product p;
  p.Title = "证据商品";
  r.Products.push_back(p);
  ShopProductEvidenceValidation v;
  ReportWorkbookReaders readers;
  // Only this reader is set; the other three and both helper callbacks stay empty, so the call
  // also shows that they are optional.
  readers.listing = [](const ctx::Context&, const std::string& path)
      -> std::expected<std::optional<WorkbookRows>, errors::Error> {
    return std::unexpected(errors::New("open " + path + ": no such file"));
  };
  const std::string out = (dir / "report.xlsx").string();
  ASSERT_TRUE(WriteReportWorkbookWithMarkdownContext(ctx::Context(), out, (dir / "missing.md").string(), r, v, readers));
  std::ifstream in(out, std::ios::binary);
  auto sheets = xlsx::ReadWorkbook(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(sheets);
  // The evidence top products come first, so the listing sheet is second; its row 0 is the header
  // and row 1 the product from the run.
  ASSERT_EQ((*sheets)[1].name, "代表商品Listing深拆");
  EXPECT_EQ((*sheets)[1].rows.at(1).at(0), "证据商品");
  std::stop_source stop;
  stop.request_stop();
  // The reader ignores its context and returns the same error as before, so the ended context
  // alone turns the fallback into a failure.
  EXPECT_FALSE(WriteReportWorkbookWithMarkdownContext(ctx::Context().WithStopToken(stop.get_token()),
                                                      (dir / "never.xlsx").string(), "x.md", r, v, readers));
  EXPECT_FALSE(fs::exists(dir / "never.xlsx"));
  fs::remove_all(dir);
}

// Where the office suite is installed, it must open the collect workbook.
TEST(CollectWorkbookTest, TheOfficeSuiteConvertsTheWorkbook) {
  const char* soffice = nullptr;
  for (const char* p : {"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice"}) {
    // The loop does not stop at a hit, so when both paths are executable the second is used.
    if (::access(p, X_OK) == 0) soffice = p;
  }
  if (soffice == nullptr) GTEST_SKIP() << "soffice is not installed (libreoffice-calc-nogui)";
  const fs::path dir = fs::path(::testing::TempDir()) / ("wb-office-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  AnalysisResult r;
  r.Metadata.Mode = "store";
  r.Recommendations.push_back({"P1", "主图", "证据", "行动"});
  ASSERT_TRUE(writeCollectWorkbookContext(ctx::Context(), (dir / "data.xlsx").string(), r));
  // The profile directory lies inside the test directory, so the run does not share a profile with
  // an office instance of the user. The single quotes keep the shell from splitting the filter
  // name at its spaces.
  const std::string cmd = std::string(soffice) + " --headless -env:UserInstallation=file://" + (dir / "profile").string() +
                          " --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76' --outdir " + dir.string() + " " + (dir / "data.xlsx").string() +
                          " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "data.csv");
  // The conversion to CSV exports the first sheet by default, so the text looked for has to come
  // from the summary.
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(in), {}), ::testing::HasSubstr("分析类型"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sellbox::competitoranalysis
