/*
 * Checks the document readers on small files built in a temporary directory, then the whole
 * extraction step on a mixed folder. The fixture writes raw bytes or packs XML parts into a ZIP
 * archive, so a Word or PowerPoint file needs no more than the parts under test. The step test
 * looks at what reaches the caller by three ways: the warnings on stderr, the JSON files in the
 * result directory and the returned status.
 */
#include "execpipeline/material/document_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

#include "docs/package/zip.hpp"
#include "docs/readers/ooxml.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"
#include "xlsx/workbook.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class DocumentText : public strutil::TempDirTest<std::filesystem::path> {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "result");
  }
  std::string write(const std::string& name, std::string_view bytes) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string zip(const std::string& name, const std::vector<docs::ZipEntry>& entries) {
    auto bytes = docs::writeZipArchive(entries);
    // A function that returns a value can't use ASSERT_TRUE, so a failed archive is recorded here
    // and an empty file is written instead. The error is read only when the check fails.
    EXPECT_TRUE(bytes) << bytes.error().Text();
    return write(name, bytes ? *bytes : "");
  }
  static std::string readBack(const fs::path& p) { return strutil::ReadTestFile(p); }
};

TEST_F(DocumentText, OfficeXMLParagraphsAndTables) {
  const char* doc =
      R"(<w:document xmlns:w="x"><w:body><w:p><w:r><w:t>Intro </w:t></w:r><w:r><w:t>text</w:t></w:r></w:p>)"
      R"(<w:tbl><w:tr><w:tc><w:p><w:t>A</w:t></w:p></w:tc><w:tc><w:p></w:p></w:tc><w:tc><w:p><w:t>C</w:t></w:p></w:tc></w:tr></w:tbl>)"
      R"(<w:p><w:t>  </w:t></w:p><w:p><w:t>After</w:t></w:p></w:body></w:document>)";
  // The two runs of the first paragraph join without an added separator, the empty middle cell
  // keeps its place between the bars, and the blank paragraph gives no line.
  EXPECT_EQ(parseOfficeOpenXMLText(doc), "Intro text\nA |  | C\nAfter");
  // A malformed part keeps what came before the fault.
  EXPECT_EQ(parseOfficeOpenXMLText("<a:p><a:t>kept</a:t></a:p><a:p><a:t>lost</b>"), "kept");
}

TEST_F(DocumentText, ReadersOfEachKind) {
  auto docx = extractTextFromDOCX(zip("a.docx", {{"word/document.xml", "<w:p><w:t>hello</w:t></w:p>"}}));
  ASSERT_TRUE(docx) << docx.error().Text();
  EXPECT_EQ(*docx, "hello");
  auto nodoc = extractTextFromDOCX(zip("b.docx", {{"word/other.xml", "<x/>"}}));
  ASSERT_FALSE(nodoc);
  EXPECT_EQ(nodoc.error().Text(), "word/document.xml not found in " + (dir_ / "b.docx").string());

  // Slide 10 is stored before slide 2 on purpose, to show that the number decides the order. Slide
  // 2 has no text and still gets its heading; the .rels part must not count as a slide.
  auto pptx = extractTextFromPPTX(zip("c.pptx", {{"ppt/slides/slide10.xml", "<a:p><a:t>ten</a:t></a:p>"},
                                                 {"ppt/slides/slide2.xml", "<a:p></a:p>"},
                                                 {"ppt/slides/_rels/slide2.xml.rels", "<r/>"}}));
  ASSERT_TRUE(pptx) << pptx.error().Text();
  EXPECT_EQ(*pptx, "[Slide 2]\n[Slide 10]\nten");
  // An archive without slides is an error, not an empty text.
  EXPECT_FALSE(extractTextFromPPTX(zip("d.pptx", {{"x.xml", "<x/>"}})));

  xlsx::Workbook wb;
  auto* s1 = *wb.addSheet("Items");
  s1->cells[{0, 0}].value = std::string(" name ");
  // Column 1 stays unset, so the row has a gap that the expected text "name | price" closes.
  s1->cells[{0, 2}].value = std::string("price");
  s1->cells[{1, 0}].value = std::int64_t{5};
  (void)wb.addSheet("Empty");
  std::string book = (dir_ / "e.xlsx").string();
  // save() gives back something that tests true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(wb.save(book));
  auto sheets = extractTextFromXLSX(book);
  ASSERT_TRUE(sheets) << sheets.error().Text();
  EXPECT_EQ(*sheets, "[Sheet: Items]\nname | price\n5\n[Sheet: Empty]");

  // D6 opens a two-byte UTF-8 sequence, but D0 can't continue it, so the text falls through to the
  // GBK decoding.
  auto gbk = extractTextFromTXT(write("g.txt", "\xD6\xD0\xCE\xC4"));
  ASSERT_TRUE(gbk);
  EXPECT_EQ(*gbk, "中文");
  // A byte order mark is valid UTF-8 and therefore stays in the text.
  auto bom = extractTextFromTXT(write("b.md", "\xEF\xBB\xBFhi"));
  EXPECT_EQ(*bom, "\xEF\xBB\xBFhi");

  // The keys are out of order and 2.50 has a spare zero, so the expected text shows sorting and
  // number form at once. Of the three list elements, only the one with an https address becomes a
  // picture.
  auto j = extractTextFromJSON(write("p.json", R"({"z":1,"image_list":["https://x/1.png","local.png",5],"a":2.50})"));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->first, "{\n  \"a\": 2.5,\n  \"image_list\": [\n    \"https://x/1.png\",\n    \"local.png\",\n    5\n  ],\n  \"z\": 1\n}");
  EXPECT_EQ(j->second, std::vector<std::string>{"https://x/1.png"});
  auto raw = extractTextFromJSON(write("r.json", "{not json"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->first, "{not json");
}

TEST_F(DocumentText, StepWritesTextsAndExtendsTheImageList) {
  write("blank.txt", "   \n");
  write("a.json", R"({"image_list":["https://cdn/x.png","https://cdn/y.png"]})");
  write("b.json", R"({"image_list":["https://cdn/x.png"]})");
  write("old.xls", "binary");
  write("doc.pdf", "%PDF");
  write("broken.docx", "not a zip");
  FlowState st;
  st.Values.emplace();
  (*st.Values)["work_dir"] = dir_.string();
  (*st.Values)["result_dir"] = (dir_ / "result").string();
  (*st.Values)["doc_files"] =
      std::vector<std::string>{"a.json", "b.json", "blank.txt", "broken.docx", "doc.pdf", "old.xls"};
  (*st.Values)["image_list"] = std::vector<std::string>{"local.jpg", "https://cdn/y.png"};
  testing::internal::CaptureStderr();
  auto r = stepExtractTexts(ctx::Context(), st);
  // Fetched before any assertion can leave the test, as the capture would otherwise stay open.
  std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(warnings.find("WARN: extract text from broken.docx: "), std::string::npos) << warnings;

  Json texts = Json::parse(readBack(dir_ / "result" / "extracted_texts.json"));
  std::vector<std::string> names;
  for (const Json& t : texts) names.push_back(t["filename"]);
  // blank.txt has nothing to keep, broken.docx ended in the warning and doc.pdf has no reader
  // here; old.xls stays because its note counts as text.
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.json", "old.xls"}));
  EXPECT_EQ(texts[2]["content"], "[Unsupported: .xls text extraction not yet available in sellbox]");
  // y was listed before and keeps its place; x is named by both JSON files but is appended once.
  EXPECT_EQ(Json::parse(readBack(dir_ / "result" / "image_list.json")),
            Json({"local.jpg", "https://cdn/y.png", "https://cdn/x.png"}));
  EXPECT_EQ(fs::status(dir_ / "result" / "extracted_texts.json").permissions() & fs::perms::all,
            fs::perms(0644));
  EXPECT_NE(readBack(dir_ / "result" / "extracted_texts.json").back(), '\n');
}

}  // namespace
}  // namespace sellbox::execpipeline
