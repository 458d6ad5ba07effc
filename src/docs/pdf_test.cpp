/*
 * Checks PDF text reading from the inside out: strings within one content stream, the joining of
 * fragments into words, the inflating and walking of streams, and last the page and image counts
 * with the OCR verdict. Most inputs are small PDF fragments written inline, with no
 * cross-reference table, so the tested functions must work by scanning bytes. Only the inspection
 * test reads fixture files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "docs/pdf.hpp"
#include "docs/test_support.hpp"

namespace sellbox::docs {
namespace {

using ::testing::ElementsAre;

// Binary mode keeps compressed streams byte for byte. A fixture that cannot be opened gives an
// empty string, so it shows up as wrong counts in the test and not as a read error.
std::string pdfFixture(const std::string& name) {
  std::ifstream in(testing::fixturePath(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DocsPDFTest, TextOperatorsAndStringForms) {
  // Escapes are octal: \351 is byte E9, expected as the two UTF-8 bytes of é, and \002 is expected
  // as the letters fi. An odd hex digit is padded with zero, so <4> is 40, the at sign. The last
  // three rows expect nothing: an operator must match as a whole token, text counts only between
  // BT and ET, and an unclosed string is dropped.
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
  // Thirty words hold 120 letters even without spaces, so they cannot fit one line of 68 and at
  // least two must come out.
  for (int i = 0; i < 30; ++i) many += " (Word) Tj";
  const auto lines = extractPDFStrings(many + " ET");
  ASSERT_GE(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_LE(l.size(), 68u);
}

TEST(DocsPDFTest, StreamsInflatedAndScannedInFileOrder) {
  const std::string plain = "BT (one) Tj ET";
  std::string packed(compressBound(plain.size()), '\0');
  // compress takes the buffer's capacity in n and leaves the written size there; without the
  // resize the stream would end in zero padding.
  uLongf n = packed.size();
  compress(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(plain.data()), plain.size());
  packed.resize(n);
  const std::string pdf = "1 0 obj << /Filter /FlateDecode >>\nstream\r\n" + packed +
                          "\nendstream\n2 0 obj << /Filter /FlateDecode >>\nstream\nnot zlib BT (x) Tj ET\nendstream"
                          "\n3 0 obj << >>\nstream\nBT (three) Tj ET\r\n";
  // The second stream claims Flate but is not zlib data, and is expected back as its raw bytes.
  // The third has no endstream and is left out.
  EXPECT_THAT(pdfStreams(pdf), ElementsAre("BT (one) Tj ET", "not zlib BT (x) Tj ET"));
  EXPECT_EQ(extractPDFText(pdf), "one\nx");
  std::string out;
  // Two bytes short cuts only into the checksum at the end of the zlib data, and that alone must
  // fail. The limit of 3 further down is under the 14 bytes of plain text.
  EXPECT_FALSE(inflateZlib(packed.substr(0, packed.size() - 2), out));
  EXPECT_TRUE(inflateZlib(packed, out));
  EXPECT_FALSE(inflateZlib(packed, out, 3));
}

TEST(DocsPDFTest, LinesCapStopsBeforeTheNextStream) {
  std::string first = "stream\nBT";
  // Each string is at least 35 characters, so two with a space between them make 71, past the 68
  // limit, and every string stays a line of its own.
  for (int i = 0; i < 20; ++i) first += " (line" + std::to_string(i) + " is long enough to stay a line) Tj";
  first += " ET\nendstream\n";
  int visited = 0;
  const std::string pdf = first + "stream\nBT (later) Tj ET\nendstream";
  forEachPDFStream(pdf, [&](std::string_view) { return ++visited < 1; });
  EXPECT_EQ(visited, 1);
  const auto lines = extractPDFLines(pdf, 12);
  ASSERT_EQ(lines.size(), 12u);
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
  // Page objects inside compressed object streams are invisible to the scan.
  const PDFInfo packed = inspectPDF(pdfFixture("objstream.pdf"));
  EXPECT_EQ(packed.PageCount, 0);
  // No visible page must not be taken for a scan, or a readable file with packed page objects
  // would be sent to OCR.
  EXPECT_FALSE(packed.NeedsOCR);
  EXPECT_FALSE(inspectPDF("   ").NeedsOCR);
}

}  // namespace
}  // namespace sellbox::docs
