/*
 * Runs the whole extract flow over work directories built in temporary folders and checks what
 * lands on disk, in the payload and on stderr. The inputs are made in memory: byte strings shaped
 * like PNG and JPEG, archives from the project's own zip writer and small generated PDFs.
 * runExtract turns one flow run into a RunResult, and the tests then read the work directory and
 * result/ for names, bytes and lists. Many expectations rest on order and naming, because clashing
 * names gain a numeric suffix and equal embedded pictures are kept once.
 */
#include "execpipeline/material/material_extract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "docs/package/zip.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/readers/pdf.hpp"
#include "errors/test_support.hpp"
#include "pdfrender/test_pdf.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using strutil::ReadTestFile;
using strutil::WriteTestFile;

// A PNG-shaped stream of `size` bytes (signature, filler, IEND with its CRC).
std::string png(std::size_t size, char fill) {
  // Signature and trailer take 16 bytes, so size must be at least 16 or the unsigned subtraction
  // below wraps; png(200, 'a') holds 184 filler bytes. Different fills give pictures with
  // different bytes, which keeps them apart for the duplicate check.
  const std::string head("\x89PNG\r\n\x1a\n", 8), tail("IEND\xAE\x42\x60\x82", 8);
  return head + std::string(size - head.size() - tail.size(), fill) + tail;
}
// A start marker of three bytes, filler and a two-byte end marker; size must be at least 5.
std::string jpeg(std::size_t size, char fill) {
  return std::string("\xFF\xD8\xFF", 3) + std::string(size - 5, fill) + std::string("\xFF\xD9", 2);
}

std::string zipOf(const std::vector<docs::ZipEntry>& entries) {
  // A failed write is recorded with EXPECT, since ASSERT cannot be used in a function that returns
  // a value; the test then goes on with an empty archive.
  auto bytes = docs::writeZipArchive(entries);
  EXPECT_TRUE(bytes) << bytes.error().Text();
  return bytes ? *bytes : "";
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted by bytes, which puts the
  // non-ASCII name last.
  std::sort(names.begin(), names.end());
  return names;
}

struct RunResult {
  std::expected<FlowResult, errors::Error> flow;
  std::string stderrText;
  Json payload;
};

// One complete run with fresh state. The payload stays a null Json when the flow fails or carries
// another type, so tests check r.flow before they read it.
RunResult runExtract(const std::string& workDir) {
  FlowState state;
  state.Params = ir::JSONValue(Json{{"work_dir", workDir}});
  testing::internal::CaptureStderr();
  RunResult r{newMaterialExtractFlow().ExecuteWithStderr(ctx::Context(), state), "", Json()};
  // Has to follow the run, because this call ends the capture and hands over the text collected so
  // far.
  r.stderrText = testing::internal::GetCapturedStderr();
  if (r.flow) {
    if (const auto* j = std::any_cast<Json>(&r.flow->Payload)) r.payload = *j;
  }
  return r;
}

TEST(MaterialExtract, ArchivesUnpackFlatIntoTheRoot) {
  strutil::ScopedTempDir tmp("extract");
  const fs::path wd = tmp.path();
  WriteTestFile(wd / "1.png", png(200, 'r'));
  const std::string gbkName = "\xB2\xFA\xC6\xB7.png";  // 产品.png stored in GBK
  // Of these nine entries four survive: both pictures called 1.png, the GBK-named one and
  // notes.txt. As 1.png already exists in the root, the two become 1_1.png and 1_2.png in archive
  // order.
  WriteTestFile(wd / "pics.zip", zipOf({{"imgs/", ""},
                                        {"imgs/1.png", png(200, 'a')},
                                        {"1.png", png(200, 'b')},
                                        {gbkName, png(200, 'c')},
                                        {"__MACOSX/._photo.png", png(200, 'd')},
                                        {".hidden.png", png(200, 'e')},
                                        {"inner.zip", "PK"},
                                        {"empty.png", ""},
                                        {"notes.txt", "hello"}}));
  // Starts like a zip but cannot be opened, so it must cost one warning and leave the other
  // archive's pictures in place.
  WriteTestFile(wd / "damaged.zip", "PK\x03\x04 not really");
  fs::create_directories(wd / "sub");
  WriteTestFile(wd / "sub" / "nested.zip", zipOf({{"x.png", png(200, 'x')}}));

  RunResult r = runExtract(wd.string());
  ASSERT_TRUE(r.flow) << r.flow.error().Text();
  EXPECT_NE(r.stderrText.find("WARN: extract zip damaged.zip: "), std::string::npos) << r.stderrText;
  // pics.zip is gone after unpacking, while the damaged archive stays where it was.
  EXPECT_EQ(listing(wd), (std::vector<std::string>{"1.png", "1_1.png", "1_2.png", "damaged.zip", "notes.txt", "result",
                                                   "sub", "产品.png"}));
  EXPECT_EQ(ReadTestFile(wd / "1_1.png"), png(200, 'a'));
  EXPECT_EQ(ReadTestFile(wd / "1_2.png"), png(200, 'b'));
  // Archives in subfolders are not unpacked, so x.png appears in no listing.
  EXPECT_TRUE(fs::exists(wd / "sub" / "nested.zip"));
  EXPECT_EQ(Json::parse(ReadTestFile(wd / "result" / "image_list.json")),
            Json({"1.png", "1_1.png", "1_2.png", "产品.png"}));
  EXPECT_EQ(r.payload, (Json{{"workDir", wd.string()},
                             {"resultDir", (wd / "result").string()},
                             {"imageCount", 4},
                             {"textCount", 1},
                             {"pdfPagesCount", 0}}));
  // Without a rendered page the list file is not written at all, rather than written empty.
  EXPECT_FALSE(fs::exists(wd / "result" / "pdf_pages_local.json"));
}

TEST(MaterialExtract, EmbeddedPicturesAreTakenOnceUnderUniqueNames) {
  strutil::ScopedTempDir tmp("extract");
  const fs::path wd = tmp.path();
  const std::string shared = png(300, 's');
  // The XML under word/media is 300 bytes long, so it is left out for its type, not its size.
  WriteTestFile(wd / "a.docx", zipOf({{"word/document.xml", "<w:document/>"},
                                      {"word/media/image1.png", shared},
                                      {"word/media/notes.xml", png(300, 'n')}}));
  // The first picture repeats the bytes from a.docx and is dropped; the second lies outside the
  // media folder that belongs to a docx.
  WriteTestFile(wd / "b.docx", zipOf({{"word/media/image1.png", shared}, {"xl/media/image9.png", png(300, 'w')}}));
  // tiny.png has 90 bytes and falls under the 100-byte limit, big.jpeg with 400 does not.
  WriteTestFile(wd / "deck.pptx", zipOf({{"ppt/media/tiny.png", png(90, 't')}, {"ppt/media/big.jpeg", jpeg(400, 'j')}}));
  // Takes the name the embedded picture would get, which forces that one to docx_image1_1.png.
  WriteTestFile(wd / "docx_image1.png", png(300, 'o'));
  // Two PNG streams, a JPEG, a repeat of the first and a PNG cut short.
  WriteTestFile(wd / "catalog.ppt", "junk" + png(150, '1') + "mid" + png(160, '2') + jpeg(170, '3') + png(150, '1') +
                                        std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'c'));
  WriteTestFile(wd / "sheet.xls", "x" + jpeg(120, '4'));
  WriteTestFile(wd / "broken.pptx", "not a zip");

  RunResult r = runExtract(wd.string());
  ASSERT_TRUE(r.flow) << r.flow.error().Text();
  EXPECT_NE(r.stderrText.find("WARN: extract images from broken.pptx: "), std::string::npos) << r.stderrText;
  // The number in the ppt names restarts for each format: two PNG streams give 0 and 1, and the
  // JPEG starts at 0 again.
  EXPECT_EQ(Json::parse(ReadTestFile(wd / "result" / "image_list.json")),
            Json({"docx_image1.png", "docx_image1_1.png", "ppt_catalog_0.png", "ppt_catalog_1.png",
                  "ppt_catalog_0.jpg", "pptx_big.jpeg", "xls_sheet_0.jpg"}));
  EXPECT_EQ(ReadTestFile(wd / "result" / "docx_image1_1.png"), shared);
  EXPECT_EQ(ReadTestFile(wd / "result" / "ppt_catalog_1.png"), png(160, '2'));
  EXPECT_FALSE(fs::exists(wd / "result" / "pptx_tiny.png"));
}

TEST(MaterialExtract, PDFPagesShareTheSeenSetAndABadPDFOnlyWarns) {
  strutil::ScopedTempDir tmp("extract");
  const fs::path wd = tmp.path();
  using pdfrender::testpdf::buildPDF;
  WriteTestFile(wd / "a.pdf", buildPDF({"", pdfrender::testpdf::square(3)}));
  // Its single blank page renders like the first page of a.pdf, so it adds nothing and the page
  // count stays at 2.
  WriteTestFile(wd / "b.pdf", buildPDF({""}));
  WriteTestFile(wd / "bad.pdf", "%PDF-1.4 garbage");

  RunResult r = runExtract(wd.string());
  ASSERT_TRUE(r.flow) << r.flow.error().Text();
  EXPECT_NE(r.stderrText.find("WARN: render PDF bad.pdf: open pdf: "), std::string::npos) << r.stderrText;
  EXPECT_EQ(Json::parse(ReadTestFile(wd / "result" / "pdf_pages_local.json")),
            Json({"pdf_pages/a_page_001.jpg", "pdf_pages/a_page_002.jpg"}));
  EXPECT_EQ(r.payload["pdfPagesCount"], 2);
  // Rendered pages go to their own list and never into the picture list.
  EXPECT_EQ(Json::parse(ReadTestFile(wd / "result" / "image_list.json")), Json::array());
}

TEST(MaterialExtract, HaltsAndFailuresBeforeAnyExtraction) {
  strutil::ScopedTempDir tmp("extract");
  const fs::path nothing = tmp.path() / "nothing";
  // The directory exists but offers nothing to extract: a .doc, a .csv and a picture that sits in
  // a subfolder.
  fs::create_directories(nothing / "sub");
  WriteTestFile(nothing / "a.doc", "x");
  WriteTestFile(nothing / "b.csv", "x");
  WriteTestFile(nothing / "sub" / "p.png", png(200, 'p'));
  WriteTestFile(tmp.path() / "plain.txt", "x");
  struct Case {
    std::string workDir;
    std::string status;  // "" for a failure
    std::string text;    // message, or the error's start
  };
  const std::string missing = (tmp.path() / "later").string();
  // The trailing slash in the third case checks that the path is reported without it.
  const Case cases[] = {
      {"   ", "pending_fix", "缺少 work_dir 参数"},
      {missing, "", "flow step 1 (extract-zips): work_dir 目录不存在: " + missing},
      {nothing.string() + "/", "pending_dependency", "work_dir 下尚未扫描到任何可提取的素材文件: " + nothing.string()},
      {(tmp.path() / "plain.txt").string(), "", "flow step 1 (extract-zips): the path is a regular file, not a directory: directory "},
  };
  for (const Case& c : cases) {
    RunResult r = runExtract(c.workDir);
    if (c.status.empty()) {
      ASSERT_FALSE(r.flow) << c.workDir;
      // Searching backwards from position 0 matches at the start alone, so the rest of the error
      // text may vary.
      EXPECT_EQ(r.flow.error().Text().rfind(c.text, 0), 0u) << r.flow.error().Text();
      continue;
    }
    ASSERT_TRUE(r.flow) << c.workDir << ": " << r.flow.error().Text();
    EXPECT_EQ(r.payload["status"], c.status) << c.workDir;
    EXPECT_EQ(r.payload["message"], c.text);
    EXPECT_EQ(r.payload["ready"], false);
  }
  EXPECT_EQ(errors::ReasonOf(runExtract(missing).flow.error()), "missing_required_file");
  // is_empty throws on a missing path, so this also proves that result/ had been created before
  // the halt.
  EXPECT_TRUE(fs::is_empty(nothing / "result"));
  EXPECT_EQ(runExtract(nothing.string()).payload["workDir"], nothing.string());
}

}  // namespace
}  // namespace sellbox::execpipeline
