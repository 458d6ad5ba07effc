/*
 * Pins the exact bytes of the CSV exports: the formula guard, the number format, quoting, the cut
 * of long sequences and what a cancelled run leaves behind. The file tests write into a directory
 * from csvTestDir, read the result back as text and remove the directory as their last step.
 */
#include "competitoranalysis/artifacts/csv_export.hpp"
#include "competitoranalysis/shared/test_files.hpp"
#include "strutil/scoped_temp_dir.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stop_token>

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;

fs::path csvTestDir() {
  fs::path d = test::emptyTestDir("csv");
  fs::create_directories(d);
  return d;
}

// "a=b" shows that just the first visible character counts, and the blank cases that nothing is
// added to empty text. The last case starts with a no-break space (bytes C2 A0), which has to be
// skipped as one character.
TEST(CompetitorCSVTest, FormulaGuard) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"=SUM(A1)", "'=SUM(A1)"}, {"  +1 words", "'  +1 words"}, {"-5", "'-5"},   {"@x", "'@x"},
      {"   ", "   "},           {"", ""},                       {"a=b", "a=b"}, {"%1", "%1"},
      {"\tplain", "'\tplain"},   {"\r=x", "'\r=x"},             {"\xC2\xA0=x", "'\xC2\xA0=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeCSVFormula(c.in), c.out) << c.in;
}

TEST(CompetitorCSVTest, FloatsAreShortestWithoutExponent) {
  EXPECT_EQ(csvFloatText(80), "80");
  EXPECT_EQ(csvFloatText(72.5), "72.5");
  EXPECT_EQ(csvFloatText(0.1), "0.1");
  EXPECT_EQ(csvFloatText(0.125), "0.125");
  EXPECT_EQ(csvFloatText(1e21), "1000000000000000000000");
}

// The title gets its apostrophe first and is quoted afterwards, so the apostrophe stands inside
// the quotes. The price is guarded because it is text, while image_count stays a bare 7. Twelve
// modules are cut to m8, and an empty product list still gives the mark and the header.
TEST(CompetitorCSVTest, ProductFileQuotesGuardsAndCutsSequences) {
  const fs::path dir = csvTestDir();
  Product p;
  p.ProductID = "p1";
  p.Title = "=HYPERLINK(\"x\"), ok";
  p.Price = "-3 USD";
  p.VisualAnalysis.ImageCount = 7;
  for (int i = 1; i <= 12; ++i) p.VisualAnalysis.DetailModuleSequence.push_back("m" + std::to_string(i));
  p.VisualAnalysis.OptimizationRoutes = {"a", "b"};
  p.CollectedAt = "line\nbreak";
  ASSERT_TRUE(writeProductCSVContext(ctx::Context(), (dir / "p.csv").string(), {p}));
  EXPECT_EQ(strutil::ReadTestFile(dir / "p.csv"),
            "\xEF\xBB\xBF"
            "product_id,title,product_url,price,moq,supplier_name,store_url,image_count,main_image_types,"
            "detail_module_sequence,asset_gaps,optimization_routes,extraction_confidence,collected_at\n"
            "p1,\"'=HYPERLINK(\"\"x\"\"), ok\",,'-3 USD,,,,7,,m1 > m2 > m3 > m4 > m5 > m6 > m7 > m8,,a / b,,"
            "\"line\nbreak\"\n");
  // Masking with perms::all and comparing for equality also fails when group or others have any
  // access.
  EXPECT_EQ(fs::status(dir / "p.csv").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(writeProductCSVContext(ctx::Context(), (dir / "empty.csv").string(), {}));
  EXPECT_EQ(strutil::ReadTestFile(dir / "empty.csv"),
            "\xEF\xBB\xBF"
            "product_id,title,product_url,price,moq,supplier_name,store_url,image_count,main_image_types,"
            "detail_module_sequence,asset_gaps,optimization_routes,extraction_confidence,collected_at\n");
  fs::remove_all(dir);
}

// The id "-id" is guarded although the counts beside it are raw, and 1e21 appears with all its
// digits. The three empty products matter only for their number.
TEST(CompetitorCSVTest, StoreFileCountsStayRawAndFloorsCutAtTen) {
  const fs::path dir = csvTestDir();
  StoreBenchmark s;
  s.Profile.StoreID = "-id";
  s.Profile.SupplierName = " 供应商";
  s.BenchmarkScore.Score = 1e21;
  s.Profile.HomepageDeepDive.FloorCount = 12;
  for (int i = 1; i <= 12; ++i) s.Profile.HomepageDeepDive.FloorSequence.push_back("f" + std::to_string(i));
  s.Products.resize(3);
  s.Status.DataQuality.KeywordMatchedSamples = 2;
  s.Status.DataQuality.KeywordFallbackSamples = 1;
  ASSERT_TRUE(writeStoreCSVContext(ctx::Context(), (dir / "s.csv").string(), {s}));
  const std::string text = strutil::ReadTestFile(dir / "s.csv");
  EXPECT_THAT(text, ::testing::EndsWith("\n'-id,\" 供应商\",,1000000000000000000000,12,,"
                                        "f1 > f2 > f3 > f4 > f5 > f6 > f7 > f8 > f9 > f10,,3,2,1,\n"));
  fs::remove_all(dir);
}

// The stop is requested before the call, so the export must fail without replacing the content
// already at the path.
TEST(CompetitorCSVTest, CancelledContextLeavesTheOldFile) {
  const fs::path dir = csvTestDir();
  std::ofstream(dir / "p.csv") << "old";
  std::stop_source stop;
  stop.request_stop();
  const ctx::Context cancelled = ctx::Context().WithStopToken(stop.get_token());
  EXPECT_FALSE(writeProductCSVContext(cancelled, (dir / "p.csv").string(), {Product{}}));
  EXPECT_EQ(strutil::ReadTestFile(dir / "p.csv"), "old");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sellbox::competitoranalysis
