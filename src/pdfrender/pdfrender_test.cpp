/*
 * Tests the path from a PDF on disk to numbered JPEG files, and the naming helper by itself. Most
 * cases build small PDFs and run them through the process-wide pool, which needs the real renderer
 * module to load. Two cases use a private pool with a fake instance, to get a failing page and a
 * busy renderer at will. Output goes to a temporary directory for each test, so file names and
 * suffixes do not depend on other tests.
 */
#include "pdfrender/pdfrender.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "pdfrender/test_pdf.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::pdfrender {
namespace {

namespace fs = std::filesystem;
using strutil::ReadTestFile;
using strutil::ScopedTempDir;
using strutil::WriteTestFile;
using testpdf::buildPDF;
using testpdf::square;

// A missing directory lists as empty. Names are sorted since directory iteration has no fixed
// order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PDFRender, CapsPagesWarnsAndSkipsPagesAlreadySeen) {
  ScopedTempDir tmp("pdfrender");
  std::vector<std::string> pages;
  // Pages 2 and 5 are both blank, so page 5 is the one repeated picture among the first 20; the
  // other five pages exceed the cap.
  for (int i = 1; i <= 25; ++i) pages.push_back(i == 2 || i == 5 ? "" : square(i));
  WriteTestFile(tmp.path() / "Spec Sheet: rev?.pdf", buildPDF(pages));
  WriteTestFile(tmp.path() / "other.pdf", buildPDF({"", square(1)}));

  SeenImages seen;
  testing::internal::CaptureStderr();
  // The low resolution of 20 keeps the test quick, and the two zeros select the default quality
  // and the default cap of 20 pages.
  auto first = RenderPDFToImages((tmp.path() / "Spec Sheet: rev?.pdf").string(), tmp.str(), &seen, 20, 0, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(err,
            "PDF Warnings: Spec Sheet: rev?.pdf has 25 pages, only first 20 pages will be processed (>20 pages "
            "truncated)\n");
  std::vector<std::string> want;
  // Page 2 is kept as the first blank one and page 5 is missing, which leaves 19 names; the
  // numbers after the gap do not move up. The colon, the question mark and both spaces of the file
  // name show as underscores.
  for (int i = 1; i <= 20; ++i) {
    if (i != 5) want.push_back(fmt::format("pdf_pages/Spec_Sheet__rev__page_{:03d}.jpg", i));
  }
  EXPECT_EQ(*first, want);
  const std::string jpeg = ReadTestFile(tmp.path() / want[0]);
  ASSERT_GE(jpeg.size(), 4u);
  // A JPEG stream begins with the marker FF D8, and the next marker starts with FF again.
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  // The mode must be exactly 0644, so no execute or group write bit may be set.
  EXPECT_EQ(fs::status(tmp.path() / want[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // The blank page of a second PDF was seen already; its other page was
  // drawn by the first one's page 1 too.
  auto second = RenderPDFToImages((tmp.path() / "other.pdf").string(), tmp.str(), &seen, 20, 0, 0);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->empty());

  // Without a seen set every page is written, identical ones included.
  auto all = RenderPDFToImages((tmp.path() / "other.pdf").string(), tmp.str(), nullptr, 20, 0, 0);
  ASSERT_TRUE(all.has_value());
  // The names carry no suffix because the run before skipped both pages and so wrote no file of
  // this stem.
  EXPECT_EQ(*all, (std::vector<std::string>{"pdf_pages/other_page_001.jpg", "pdf_pages/other_page_002.jpg"}));
}

TEST(PDFRender, ClashingStemsGetUniqueNames) {
  ScopedTempDir tmp("pdfrender");
  // "a b" and "a_b" both become the stem "a_b", so the second run finds its first choice of name
  // taken.
  WriteTestFile(tmp.path() / "a b.pdf", buildPDF({square(0)}));
  WriteTestFile(tmp.path() / "a_b.pdf", buildPDF({square(1)}));
  auto a = RenderPDFToImages((tmp.path() / "a b.pdf").string(), tmp.str(), nullptr, 20, 0, 0);
  auto b = RenderPDFToImages((tmp.path() / "a_b.pdf").string(), tmp.str(), nullptr, 20, 0, 0);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, std::vector<std::string>{"pdf_pages/a_b_page_001.jpg"});
  EXPECT_EQ(*b, std::vector<std::string>{"pdf_pages/a_b_page_001_1.jpg"});
}

TEST(PDFRender, WholeFileFailures) {
  ScopedTempDir tmp("pdfrender");
  WriteTestFile(tmp.path() / "broken.pdf", "%PDF-1.4 this is not a document");
  WriteTestFile(tmp.path() / "empty.pdf", buildPDF({}));
  struct Case {
    const char* file;
    const char* prefix;  // "" for success
  };
  // The prefixes show which step refused the file: a missing one fails on reading, a broken one on
  // opening. A valid PDF with no pages is a success with an empty list.
  const Case cases[] = {{"missing.pdf", "read pdf: "}, {"broken.pdf", "open pdf: "}, {"empty.pdf", ""}};
  for (const Case& c : cases) {
    auto r = RenderPDFToImages((tmp.path() / c.file).string(), tmp.str(), nullptr, 0, 0, 0);
    if (*c.prefix == '\0') {
      ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error().Text();
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r.has_value()) << c.file;
      // Searching backwards from position 0 can match only at the start, so this checks the
      // prefix.
      EXPECT_EQ(r.error().Text().rfind(c.prefix, 0), 0u) << r.error().Text();
    }
  }
  // None of the three cases may get as far as creating the directory.
  EXPECT_FALSE(fs::exists(tmp.path() / "pdf_pages"));
}

TEST(PDFRender, RendersAtTheDefaultResolution) {
  ScopedTempDir tmp("pdfrender");
  // Kept in a named variable declared before the document, which needs these bytes for as long as
  // it is open.
  const std::string bytes = buildPDF({square(0)});
  auto pool = processPool();
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  auto lease = (*pool)->Acquire();
  ASSERT_TRUE(lease.has_value());
  auto doc = lease->instance().Open(bytes);
  ASSERT_TRUE(doc.has_value());
  auto raster = (*doc)->RenderPage(0, kDefaultDPI);
  ASSERT_TRUE(raster.has_value()) << raster.error().Text();
  // 200 points at 200 DPI; the square is blue on the white page.
  EXPECT_EQ(raster->width, 556);
  // 200 points * 200 / 72 is 555.6 pixels, rounded up to 556.
  EXPECT_EQ(raster->height, 556);
  const unsigned char* white = raster->pixels;
  EXPECT_EQ((std::array<int, 3>{white[0], white[1], white[2]}), (std::array<int, 3>{255, 255, 255}));
  // PDF measures from the bottom left, while the raster's rows run from the top. The point 25
  // units in from both edges lies 25 * 200 / 72 = 69 pixels away in whole numbers, hence x = 69
  // and y = 556 - 1 - 69 = 486.
  const int y = 556 - 1 - 25 * 200 / 72, x = 25 * 200 / 72;
  const unsigned char* blue = raster->pixels + y * raster->stride + x * 3;
  EXPECT_EQ((std::array<int, 3>{blue[0], blue[1], blue[2]}), (std::array<int, 3>{0, 0, 255}));
}

// Fakes for what the real renderer cannot be made to do on demand.
class FakeDocument final : public Document {
 public:
  // `failing` is a page number counted from 1, unlike the index given to RenderPage.
  FakeDocument(int pages, int failing) : pages_(pages), failing_(failing) {}
  std::expected<int, errors::Error> PageCount() override { return pages_; }
  std::expected<Raster, errors::Error> RenderPage(int index, int) override {
    if (index + 1 == failing_) return std::unexpected(errors::New("bad content stream"));
    // A picture of 4 by 4 pixels, 48 bytes, in a grey that depends on the page: index 3 gives the
    // value 30.
    auto px = std::make_shared<std::vector<unsigned char>>(4 * 4 * 3, static_cast<unsigned char>(index * 10));
    // The shared pointer to the vector becomes the raster's untyped owner and still destroys the
    // vector properly, so the pixels outlive this call.
    return Raster{px->data(), 4, 4, 12, px};
  }
  std::expected<std::string, errors::Error> PageText(int) override { return std::string(); }

 private:
  int pages_, failing_;
};

// Ignores the bytes and always gives 9 pages with the seventh failing. It does not override
// EncodeJPEG, so tests with it run the portable encoder.
class FakeInstance final : public Instance {
 public:
  std::expected<std::unique_ptr<Document>, errors::Error> Open(std::string_view) override {
    return std::make_unique<FakeDocument>(9, 7);
  }
};

TEST(PDFRender, AFailingPageIsSkippedWithoutShiftingLaterNumbers) {
  ScopedTempDir tmp("pdfrender");
  // The content is never parsed, but the file has to exist because it is read before the fake is
  // asked to open it.
  WriteTestFile(tmp.path() / "cat.pdf", "any");
  Pool pool(std::make_unique<FakeInstance>(), std::chrono::milliseconds(50));
  testing::internal::CaptureStderr();
  auto r = renderWithPool(pool, (tmp.path() / "cat.pdf").string(), tmp.str(), nullptr, 0, 0, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(err, "WARN: render cat.pdf page 7: bad content stream\n");
  ASSERT_EQ(r->size(), 8u);
  // Index 5 is page 6 and index 6 is already page 8: the failed page leaves a gap in the numbers
  // but none in the list.
  EXPECT_EQ((*r)[5], "pdf_pages/cat_page_006.jpg");
  EXPECT_EQ((*r)[6], "pdf_pages/cat_page_008.jpg");
  EXPECT_EQ(listing(tmp.path() / "pdf_pages").size(), 8u);
}

TEST(PDFRender, ABusyInstanceTimesOut) {
  ScopedTempDir tmp("pdfrender");
  WriteTestFile(tmp.path() / "cat.pdf", "any");
  Pool pool(std::make_unique<FakeInstance>(), std::chrono::milliseconds(50));
  // Stays in scope to the end of the test, so the instance is never free while the other thread
  // waits its 50 ms.
  auto held = pool.Acquire();
  ASSERT_TRUE(held.has_value());
  // Starts out as a success with an empty list, so the check for failure below also proves that
  // the thread stored its result.
  std::expected<std::vector<std::string>, errors::Error> r;
  // A second thread is required, since trying to lock a timed_mutex again from the thread that
  // owns it is undefined behaviour.
  std::thread other([&] { r = renderWithPool(pool, (tmp.path() / "cat.pdf").string(), tmp.str(), nullptr, 0, 0, 0); });
  other.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("acquire PDF renderer instance"), std::string::npos) << r.error().Text();
  // The lease comes before any file work, so a time-out leaves no directory.
  EXPECT_FALSE(fs::exists(tmp.path() / "pdf_pages"));
}

TEST(PDFRender, SanitizedStems) {
  struct Case {
    std::string_view in, want;
  };
  // Covers each replaced character, a name with two dots that loses only the last part, non-ASCII
  // text kept as it is, a name without an extension, and a stray byte FF that becomes EF BF BD,
  // the UTF-8 form of U+FFFD.
  const Case cases[] = {
      {"Spec Sheet: rev?.pdf", "Spec_Sheet__rev_"},
      {"a/b\\c*d\"e<f>g|h.pdf", "a_b_c_d_e_f_g_h"},
      {"目录.v2.pdf", "目录.v2"},
      {"noext", "noext"},
      {std::string_view("bad\xFFname.pdf"), "bad\xEF\xBF\xBDname"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeStem(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace sellbox::pdfrender
