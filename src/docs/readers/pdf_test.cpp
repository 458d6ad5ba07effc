/*
 * Checks the PDF text reader and the XFA data filler against small inputs whose right output is
 * spelled out. The early tests feed raw content streams or hand-made stream wrappers to the
 * lexical scan, while the later ones build a whole PDF in memory or load fixture files, so that
 * page counts and font maps come into play. The last test edits an XFA packet and compares either
 * the rewritten XML or the exact refusal text. The tests share no mutable state and can run in any
 * order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "docs/readers/pdf.hpp"
#include "docs/readers/pdf_form.hpp"
#include "docs/test_support.hpp"

namespace sellbox::docs {
namespace {

using ::testing::ElementsAre;

// Opens in binary so that no line-end translation alters stream bytes. A fixture that cannot be
// opened gives an empty string, not an error, so it shows up only in the caller's expectations.
std::string pdfFixture(const std::string& name) {
  std::ifstream in(testing::fixturePath(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DocsPDFTest, TextOperatorsAndStringForms) {
  // Each content stream is paired with the lines it must give. Octal \351 is the byte E9 and comes
  // out as the two UTF-8 bytes of é; code \002 comes out as the two letters "fi". An odd hex digit
  // is padded with a zero, so <4> is 0x40, "@". Strings before Tf or the unknown Tjx, outside BT,
  // or never closed give nothing.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"BT /F1 12 Tf 72 712 Td (Hello World) Tj ET", {"Hello World"}},
      {"BT (Caf\\351) Tj ET", {"Caf\xC3\xA9"}},
      {"BT (\\002ne) Tj ET", {"fine"}},
      {"BT (a\\(b\\)) Tj ET", {"a(b)"}},
      {"BT (a(b)c)Tj ET", {"a(b)c"}},
      {"BT <48656C6C6F> Tj ET", {"Hello"}},
      {"BT <4> Tj ET", {"@"}},
      {"BT [(Hel) -20 (lo)] TJ ET", {"Hel", "lo"}},
      {"BT (quoted) ' 1 2 (dq) \" ET", {"quoted", "dq"}},
      {"BT (font) Tf (glued) Tjx ET", {}},
      {"(no text object) Tj", {}},
      {"BT (unclosed Tj", {}},
  };
  for (const auto& [stream, lines] : cases) EXPECT_EQ(extractPDFStrings(stream), lines) << stream;
}

TEST(DocsPDFTest, FragmentsCoalesceIntoWords) {
  // Covers three joins at once: "Inter-" loses its hyphen before "national", "grow" and "ing"
  // fuse, and whole words such as "trade" and "is" get a space between them.
  const std::string stream =
      "BT [(Inter-)] TJ (national) Tj (trade) Tj (is) Tj (grow) Tj (ing) Tj (fast) Tj (in) Tj (the) Tj (region) Tj ET";
  EXPECT_THAT(extractPDFStrings(stream), ElementsAre("International trade is growing fast in the region"));
  EXPECT_FALSE(shouldConcatenatePDFToken("NASA", "rocks"));
  EXPECT_TRUE(shouldConcatenatePDFToken("wor", "d"));
  EXPECT_FALSE(shouldConcatenatePDFToken("wor", "a"));
  EXPECT_FALSE(shouldConcatenatePDFToken("the", "re"));
  EXPECT_FALSE(shouldConcatenatePDFToken("mail", "x@y"));
  // Long words do not glue on; long lines break once past 68 characters.
  EXPECT_FALSE(shouldConcatenatePDFToken("important", "ly"));
  std::string many = "BT";
  // Thirty four-letter words joined by single spaces would take 149 characters, so one line of at
  // most 68 cannot hold them.
  for (int i = 0; i < 30; ++i) many += " (Word) Tj";
  const auto lines = extractPDFStrings(many + " ET");
  ASSERT_GE(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_LE(l.size(), 68u);
}

TEST(DocsPDFTest, StreamsInflatedAndScannedInFileOrder) {
  const std::string plain = "BT (one) Tj ET";
  std::string packed(compressBound(plain.size()), '\0');
  // compressBound gives the worst-case size. compress takes n as the capacity and leaves the real
  // length in it, so the resize must follow, or padding zeros would end up inside the PDF stream.
  uLongf n = packed.size();
  compress(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(plain.data()), plain.size());
  packed.resize(n);
  const std::string pdf = "1 0 obj << /Filter /FlateDecode >>\nstream\r\n" + packed +
                          "\nendstream\n2 0 obj << /Filter /FlateDecode >>\nstream\nnot zlib BT (x) Tj ET\nendstream"
                          "\n3 0 obj << >>\nstream\nBT (three) Tj ET\r\n";
  // Three outcomes: the first stream is inflated, the second claims FlateDecode but is not zlib
  // data and is passed on raw, and the third has no endstream and is left out.
  EXPECT_THAT(pdfStreams(pdf), ElementsAre("BT (one) Tj ET", "not zlib BT (x) Tj ET"));
  EXPECT_EQ(extractPDFText(pdf), "one\nx");
  std::string out;
  // The two bytes cut belong to the four-byte checksum that ends zlib data, so a truncated stream
  // must fail even though its text is complete.
  EXPECT_FALSE(inflateZlib(packed.substr(0, packed.size() - 2), out));
  EXPECT_TRUE(inflateZlib(packed, out));
  // The text is 14 bytes, well over the 3 given here.
  EXPECT_FALSE(inflateZlib(packed, out, 3));
}

TEST(DocsPDFTest, LinesCapStopsBeforeTheNextStream) {
  std::string first = "stream\nBT";
  for (int i = 0; i < 20; ++i) first += " (line" + std::to_string(i) + " is long enough to stay a line) Tj";
  first += " ET\nendstream\n";
  int visited = 0;
  const std::string pdf = first + "stream\nBT (later) Tj ET\nendstream";
  // The callback's result says whether to go on: the first call makes visited 1, and 1 < 1 is
  // false, so the second stream is not visited.
  forEachPDFStream(pdf, [&](std::string_view) { return ++visited < 1; });
  EXPECT_EQ(visited, 1);
  const auto lines = extractPDFLines(pdf, 12);
  ASSERT_EQ(lines.size(), 12u);
  // Numbering starts at 0, so the twelfth line begins with "line11"; rfind from position 0 tests
  // for a prefix.
  EXPECT_EQ(lines.back().rfind("line11", 0), 0u);
}

TEST(DocsPDFTest, InspectionCountsAndOCRVerdict) {
  const PDFInfo scanned = inspectPDF(pdfFixture("scanned.pdf"));
  EXPECT_EQ(scanned.PageCount, 3);
  EXPECT_EQ(scanned.TextLineCount, 0);
  EXPECT_GE(scanned.ImageCount, 1);
  EXPECT_FALSE(scanned.HasText);
  EXPECT_TRUE(scanned.NeedsOCR);
  EXPECT_EQ(pdfReadFallback(pdfFixture("scanned.pdf")),
            "## PDF\n\n(no extractable text; needs_ocr=true; page_count=3; image_count=1)");
  const PDFInfo text = inspectPDF(pdfFixture("report.pdf"));
  EXPECT_EQ(text.PageCount, 3);
  EXPECT_TRUE(text.HasText);
  EXPECT_FALSE(text.NeedsOCR);
  EXPECT_EQ(pdfReadFallback(pdfFixture("report.pdf")), "");
  // Page objects inside compressed object streams are invisible to a raw
  // scan; the library reads them.
  const PDFInfo packed = inspectPDF(pdfFixture("objstream.pdf"));
  EXPECT_EQ(packed.PageCount, 3);
  EXPECT_TRUE(packed.HasText);
  // Blank input has no text either, yet that alone must not ask for OCR.
  EXPECT_FALSE(inspectPDF("   ").NeedsOCR);
}

// Pages whose text is drawn with a two-byte font: the codes mean nothing
// without the font's Unicode map, as browsers and word processors write them.
std::string compositeFontPDF(const std::vector<std::string>& pageCodes) {
  // Maps the two-byte codes 0001 to 0004 to H, i, space and é.
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /U def\n"
      "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "4 beginbfchar <0001> <0048> <0002> <0069> <0003> <0020> <0004> <00E9> endbfchar\n"
      "endcmap CMapName currentdict /CMap defineresource pop end end";
  // Position decides the object number: index 0 is object 1, so the font is 3, its descendant 4
  // and the map 5, as the references say. The empty second entry holds the place of the page tree,
  // which needs the page numbers.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "",
      "<< /Type /Font /Subtype /Type0 /BaseFont /Sub /Encoding /Identity-H /DescendantFonts [4 0 R] "
      "/ToUnicode 5 0 R >>",
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Sub /CIDSystemInfo << /Registry (Adobe) /Ordering "
      "(Identity) /Supplement 0 >> /DW 500 >>",
      "<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap + "\nendstream"};
  std::string kids;
  for (const std::string& codes : pageCodes) {
    // Each page takes two objects, itself and then its content: pages are 6, 8, 10 and contents 7,
    // 9, 11. The number must be taken before the push.
    const std::size_t page = objects.size() + 1;
    kids += std::to_string(page) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(page + 1) + " 0 R >>");
    const std::string content = "BT /F1 12 Tf 10 50 Td <" + codes + "> Tj ET";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageCodes.size()) + " >>";
  return testing::classicPDF(objects);
}

TEST(DocsPDFTest, TextIsDecodedThroughTheFontsUnicodeMaps) {
  // "Hi" on page 1, nothing on page 2, "Hi é" on page 3.
  const std::string pdf = compositeFontPDF({"00010002", "", "0001000200030004"});
  // The empty second page leaves no blank line in the joined text, though the page walk below
  // still reports it.
  EXPECT_EQ(extractPDFText(pdf), "Hi\nHi \xC3\xA9");
  std::vector<std::pair<int, std::vector<std::string>>> pages;
  EXPECT_EQ(forEachPDFPage(pdf, [&](int n, std::vector<std::string> lines) {
              pages.emplace_back(n, std::move(lines));
              return true;
            }),
            3);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_THAT(pages[0].second, ElementsAre("Hi"));
  EXPECT_TRUE(pages[1].second.empty());
  EXPECT_EQ(pages[2].first, 3);
  const PDFInfo info = inspectPDF(pdf);
  EXPECT_EQ(info.PageCount, 3);
  EXPECT_EQ(info.TextLineCount, 2);
  EXPECT_TRUE(info.HasText);
  EXPECT_FALSE(info.NeedsOCR);
  // What the library cannot open is read lexically, each stream a page.
  EXPECT_EQ(forEachPDFPage("stream\nBT (loose) Tj ET\nendstream", [](int, std::vector<std::string> lines) {
              EXPECT_THAT(lines, ElementsAre("loose"));
              return true;
            }),
            -1);
}

// The data packet of an XFA form as its designer writes it: two City
// values in the groups Ship and Bill, two Line values told apart by their
// place, and a value the data keeps as rich text.
constexpr std::string_view kXFAData =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<xfa:datasets xmlns:xfa=\"http://www.xfa.org/schema/xfa-data/1.0/\">\r\n"
    "  <xfa:data><form1><Name>Old</Name><Ship><City>Here</City></Ship><Bill><City>There</City></Bill>"
    "<Line>a</Line><Line>b</Line><Note><body xmlns=\"http://www.w3.org/1999/xhtml\"><p>x</p></body></Note>"
    "<!-- kept --></form1></xfa:data>\r\n"
    "</xfa:datasets>\r\n";

TEST(DocsPDFTest, XFADataTakesEachValueInItsFieldsOnePlace) {
  // Exactly one of the last two strings is set. Indices count from 0, so Line[1] is the second
  // Line and Line[2] has no place. A shortened name works while it fits one element: Bill.City
  // does, City alone fits two.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // field, the element it fills (as it reads after the edit), or the refusal's end
      {"form1[0].#subform[0].Name[0]", "<Name>New &amp; &lt;more&gt;</Name>", ""},
      {"Name", "<Name>New &amp; &lt;more&gt;</Name>", ""},
      {"form1[0].Ship[0].City[0]", "<Ship><City>New &amp; &lt;more&gt;</City></Ship>", ""},
      {"Bill.City", "<Bill><City>New &amp; &lt;more&gt;</City></Bill>", ""},
      {"form1[0].Line[1]", "<Line>a</Line><Line>New &amp; &lt;more&gt;</Line>", ""},
      {"City", "", "field City has several places in its XFA data"},
      {"Line", "", "field Line has several places in its XFA data"},
      {"form1[0].Line[2]", "", "field form1[0].Line[2] has no place in its XFA data"},
      {"Note", "", "field Note has no place in its XFA data"},
      {"Other.Name", "", "field Other.Name has no place in its XFA data"},
  };
  for (const auto& [field, filled, refusal] : cases) {
    auto out = fillXFAData(kXFAData, {{field, "New & <more>"}});
    if (!refusal.empty()) {
      // Reading error() needs a result that holds no value, hence an assertion that ends the test.
      ASSERT_FALSE(out) << field;
      EXPECT_EQ(out.error(), refusal) << field;
      continue;
    }
    ASSERT_TRUE(out) << field << ": " << out.error();
    EXPECT_THAT(*out, ::testing::HasSubstr(filled)) << field;
  }
  // A field set to the text it holds gives back the bytes of the packet:
  // line ends, declaration and comment as written.
  auto same = fillXFAData(kXFAData, {{"Name", "Old"}, {"Ship.City", "Here"}});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, kXFAData);
  // One stream holding the whole form, its data packet in any prefix.
  auto whole = fillXFAData(
      "<xdp:xdp xmlns:xdp=\"http://ns.adobe.com/xdp/\"><template><field name=\"A\"/></template>"
      "<datasets xmlns=\"http://www.xfa.org/schema/xfa-data/1.0/\"><data><f><A>1</A></f></data></datasets></xdp:xdp>",
      {{"f[0].A[0]", "2"}});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_THAT(*whole, ::testing::HasSubstr("<template><field name=\"A\"/></template>"));
  EXPECT_THAT(*whole, ::testing::HasSubstr("<data><f><A>2</A></f></data>"));
  // Data the packet does not hold, or cannot hold, is refused, never guessed.
  EXPECT_EQ(fillXFAData("<datasets><data><Name/></data></datasets>", {{"Name", "x"}}).error(),
            "its XFA datasets hold no data element");
  // Only the start is compared, since further detail may follow it.
  EXPECT_THAT(fillXFAData("<xfa:datasets", {{"Name", "x"}}).error(), ::testing::StartsWith("its XFA data does not read"));
  // XML 1.0 has no way to write U+0001, not even as a character reference, so escaping cannot help
  // here.
  EXPECT_EQ(fillXFAData(kXFAData, {{"Name", "a\x01"}}).error(),
            "the value of field Name holds a control character XML cannot carry");
}

}  // namespace
}  // namespace sellbox::docs
