// The small documents the docs examples name, built here from each format's
// package structure so that every example line runs on a real file of its
// type: the schema carries them whole, base64-encoded, beside the text ones.
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/docs/shared.hpp"
#include "docs/package/zip.hpp"
#include "pdfrender/classic_pdf.hpp"
#include "strutil/base64.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::docs {

using json = nlohmann::ordered_json;

namespace {

// Builds small Word, Excel, PowerPoint and PDF files in memory and hands them out by file name,
// either as a record or as JSON with base64 content. The three Office builders write their XML as
// strings, share the content-type and relationship helpers, and end in exampleZip; the PDF builder
// lists numbered objects instead. exampleDocuments runs the four builders once, on first use, and
// keeps the results in a static list under several names. The public functions at the end search
// that list, and they answer with null when example files are not wanted or the name is unknown.
constexpr const char* kXMLHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
// Used in two ways: as the namespace bound to the r prefix, and as the stem of each relationship
// type, where exampleRels adds a slash and a word such as "styles".
constexpr const char* kRelNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kPkgRelNS = "http://schemas.openxmlformats.org/package/2006/relationships";
// Ends in a dot because callers append a tail straight to it. It serves both the part overrides
// inside a package and the media types of whole documents in exampleDocuments.
constexpr const char* kOOXMLType = "application/vnd.openxmlformats-officedocument.";

// A package's parts, undated so that the same document hashes the same on
// every run (the apply plans are bound to its checksum).
std::string exampleZip(const std::vector<sellbox::docs::ZipEntry>& parts) {
  // A failed write becomes an empty string rather than an error; exampleDocuments later drops each
  // entry whose bytes are empty, so the failure never reaches a caller as a broken file.
  auto bytes = sellbox::docs::writeZipArchive(parts, /*undated=*/true, 9);
  return bytes ? std::move(*bytes) : std::string();
}

// Each override pairs a part name, with its leading slash, with the tail of its type:
// "/word/styles.xml" and "wordprocessingml.styles+xml" give the full type once kOOXMLType is put
// in front. Parts without an override fall back to the two defaults by extension, which is how the
// .rels parts get their type.
std::string exampleContentTypes(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::string out = std::string(kXMLHead) +
                    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  for (const auto& [part, type] : overrides)
    out += fmt::format("<Override PartName=\"{}\" ContentType=\"{}{}\"/>", part, kOOXMLType, type);
  return out + "</Types>";
}

// Relationships as (id, type under the office relationships, target).
std::string exampleRels(const std::vector<std::tuple<std::string, std::string, std::string>>& rels) {
  // The ids must equal the r:id values in the part that owns the relationships, and a target is
  // resolved from that part's folder. That is why the package root names "word/document.xml" while
  // the document itself names just "styles.xml". Nothing is escaped, so the arguments must already
  // be valid in an XML attribute.
  std::string out = std::string(kXMLHead) + fmt::format("<Relationships xmlns=\"{}\">", kPkgRelNS);
  for (const auto& [id, type, target] : rels)
    out += fmt::format("<Relationship Id=\"{}\" Type=\"{}/{}\" Target=\"{}\"/>", id, kRelNS, type, target);
  return out + "</Relationships>";
}

std::string exampleDocx() {
  constexpr const char* w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  // An empty style leaves out the paragraph properties, so the paragraph takes the default style,
  // Normal. The text goes in unescaped: an ampersand or a less-than sign in it would break the
  // XML.
  auto para = [](const char* style, const char* text) {
    const std::string props = *style ? fmt::format("<w:pPr><w:pStyle w:val=\"{}\"/></w:pPr>", style) : "";
    return fmt::format("<w:p>{}<w:r><w:t>{}</w:t></w:r></w:p>", props, text);
  };
  // The style names used here must match the styleId values that the style lambda generates below;
  // otherwise the headings would point at styles the package does not define.
  const std::string body = para("Heading1", "Quarterly report") + para("", "Sales and returns of the quarter.") +
                           para("Heading2", "Sales") + para("", "Sales rose 12% on the quarter.") +
                           para("Heading2", "Returns") + para("", "Returns fell to 2% of orders.");
  // Outline levels count from 0 while heading names count from 1: level 1 gives "Heading1" with
  // outlineLvl 0, and level 2 gives "Heading2" with outlineLvl 1.
  auto style = [](int level) {
    return fmt::format(
        "<w:style w:type=\"paragraph\" w:styleId=\"Heading{0}\"><w:name w:val=\"heading {0}\"/>"
        "<w:basedOn w:val=\"Normal\"/><w:pPr><w:outlineLvl w:val=\"{1}\"/></w:pPr><w:rPr><w:b/></w:rPr></w:style>",
        level, level - 1);
  };
  // Adding a part takes three matching edits: the entry itself, its content-type override, and a
  // relationship from the part that refers to it.
  return exampleZip({
      {"[Content_Types].xml", exampleContentTypes({{"/word/document.xml", "wordprocessingml.document.main+xml"},
                                                   {"/word/styles.xml", "wordprocessingml.styles+xml"}})},
      {"_rels/.rels", exampleRels({{"rId1", "officeDocument", "word/document.xml"}})},
      {"word/document.xml", fmt::format("{}<w:document xmlns:w=\"{}\"><w:body>{}</w:body></w:document>", kXMLHead, w,
                                        body)},
      {"word/_rels/document.xml.rels", exampleRels({{"rId1", "styles", "styles.xml"}})},
      {"word/styles.xml",
       fmt::format("{}<w:styles xmlns:w=\"{}\"><w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\">"
                   "<w:name w:val=\"Normal\"/></w:style>{}{}</w:styles>",
                   kXMLHead, w, style(1), style(2))},
  });
}

// A "Summary" sheet of a header row and 19 rows of six columns (A1:F20).
std::string exampleXlsx() {
  constexpr const char* s = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  // Strings are written inline in the cell, so the package needs no shared-strings part and no
  // index into one.
  auto text = [](const std::string& ref, const std::string& t) {
    return fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t>{}</t></is></c>", ref, t);
  };
  auto number = [](const std::string& ref, long v) { return fmt::format("<c r=\"{}\"><v>{}</v></c>", ref, v); };
  std::string rows = "<row r=\"1\">";
  const char* headers[] = {"Month", "Region", "Orders", "Units", "Revenue", "Returns"};
  // The column letter is computed from the index: c = 0 gives "A1" and c = 5 gives "F1". The bound
  // of 6 must stay equal to the number of headers.
  for (int c = 0; c < 6; ++c) rows += text(fmt::format("{}1", char('A' + c)), headers[c]);
  rows += "</row>";
  const char* regions[] = {"North", "South", "East", "West"};
  // Every value derives from the row number, so the content is the same on each run. Row 2 gets
  // month 01, regions[2] = East, 12 orders, 60 units, revenue 900 and 2 returns. Months wrap after
  // twelve rows, so row 14 is month 01 again, and row 20 ends at month 07 with North, 30, 600,
  // 9000 and 2.
  for (int r = 2; r <= 20; ++r) {
    rows += fmt::format("<row r=\"{}\">", r) + text(fmt::format("A{}", r), fmt::format("2026-{:02}", (r - 2) % 12 + 1)) +
            text(fmt::format("B{}", r), regions[r % 4]) + number(fmt::format("C{}", r), 10L + r) +
            number(fmt::format("D{}", r), 30L * r) + number(fmt::format("E{}", r), 450L * r) +
            number(fmt::format("F{}", r), r % 3) + "</row>";
  }
  // The dimension A1:F20 below is a literal, not computed: it has to change along with the row
  // loop or the header list.
  return exampleZip({
      {"[Content_Types].xml", exampleContentTypes({{"/xl/workbook.xml", "spreadsheetml.sheet.main+xml"},
                                                   {"/xl/worksheets/sheet1.xml", "spreadsheetml.worksheet+xml"}})},
      {"_rels/.rels", exampleRels({{"rId1", "officeDocument", "xl/workbook.xml"}})},
      {"xl/workbook.xml", fmt::format("{}<workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets><sheet name=\"Summary\" "
                                      "sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>",
                                      kXMLHead, s, kRelNS)},
      {"xl/_rels/workbook.xml.rels", exampleRels({{"rId1", "worksheet", "worksheets/sheet1.xml"}})},
      {"xl/worksheets/sheet1.xml", fmt::format("{}<worksheet xmlns=\"{}\"><dimension ref=\"A1:F20\"/><sheetData>{}"
                                               "</sheetData></worksheet>",
                                               kXMLHead, s, rows)},
  });
}

// Two slides, each a title and a line of text, on one plain master and layout.
std::string examplePptx() {
  // Shared by the slides, the master, the layout and the presentation, which use the p and r
  // prefixes or the a prefix. The theme declares its own namespace, as it needs a alone.
  const std::string ns = fmt::format(
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:r=\"{}\" "
      "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"",
      kRelNS);
  // The opening of every shape tree, before any shape. It takes id 1, so the shapes on a slide
  // start at 2.
  const std::string group =
      "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>";
  // A non-empty placeholder makes a placeholder shape of that type, an empty one a plain text box.
  // Positions are in EMU, 914400 to the inch: x is half an inch and the width nine inches, which
  // leaves half an inch on the right of the ten-inch slide.
  auto shape = [](int id, const char* placeholder, long y, const char* text) {
    return fmt::format(
        "<p:sp><p:nvSpPr><p:cNvPr id=\"{}\" name=\"Shape {}\"/><p:cNvSpPr{}/><p:nvPr>{}</p:nvPr></p:nvSpPr>"
        "<p:spPr><a:xfrm><a:off x=\"457200\" y=\"{}\"/><a:ext cx=\"8229600\" cy=\"1143000\"/></a:xfrm>"
        "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/>"
        "<a:p><a:r><a:rPr lang=\"en-US\"/><a:t>{}</a:t></a:r></a:p></p:txBody></p:sp>",
        id, id, *placeholder ? "" : " txBox=\"1\"",
        *placeholder ? fmt::format("<p:ph type=\"{}\"/>", placeholder) : "", y, text);
  };
  // The title box ends at 274638 + 1143000 = 1417638, above the text box that starts at 1600200,
  // so the two do not overlap. Ids 2 and 3 follow the group's id 1.
  auto slide = [&](const char* title, const char* line) {
    return fmt::format("{}<p:sld {}><p:cSld><p:spTree>{}{}{}</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/>"
                       "</p:clrMapOvr></p:sld>",
                       kXMLHead, ns, group, shape(2, "title", 274638, title), shape(3, "", 1600200, line));
  };
  std::string colors;
  // The theme schema expects these twelve names in this order, and the master's colour map refers
  // to them, so neither the names nor the order can be changed freely.
  const std::pair<const char*, const char*> scheme[] = {
      {"dk1", "000000"}, {"lt1", "FFFFFF"}, {"dk2", "1F2937"}, {"lt2", "F3F4F6"}, {"accent1", "2563EB"},
      {"accent2", "DC2626"}, {"accent3", "16A34A"}, {"accent4", "CA8A04"}, {"accent5", "9333EA"},
      {"accent6", "0891B2"}, {"hlink", "1D4ED8"}, {"folHlink", "7C3AED"}};
  for (const auto& [name, rgb] : scheme) colors += fmt::format("<a:{0}><a:srgbClr val=\"{1}\"/></a:{0}>", name, rgb);
  // phClr stands for whichever colour the shape using the style supplies, so one fill serves for
  // all shapes.
  const std::string fill = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
  const std::string line = "<a:ln w=\"9525\">" + fill + "</a:ln>";
  const std::string effect = "<a:effectStyle><a:effectLst/></a:effectStyle>";
  const std::string font = "<a:latin typeface=\"Arial\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/>";
  // Each of the four format lists repeats its entry three times because the schema asks for at
  // least three in each.
  const std::string theme = fmt::format(
      "{}<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"Plain\"><a:themeElements>"
      "<a:clrScheme name=\"Plain\">{}</a:clrScheme><a:fontScheme name=\"Plain\"><a:majorFont>{}</a:majorFont>"
      "<a:minorFont>{}</a:minorFont></a:fontScheme><a:fmtScheme name=\"Plain\"><a:fillStyleLst>{}{}{}"
      "</a:fillStyleLst><a:lnStyleLst>{}{}{}</a:lnStyleLst><a:effectStyleLst>{}{}{}</a:effectStyleLst>"
      "<a:bgFillStyleLst>{}{}{}</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>",
      kXMLHead, colors, font, font, fill, fill, fill, line, line, line, effect, effect, effect, fill, fill, fill);
  // The layout id must differ from the master id in the presentation part, 2147483648, since the
  // two kinds share one id space. rId1 is resolved through the master's own relationships, where
  // it is the layout.
  const std::string master = fmt::format(
      "{}<p:sldMaster {}><p:cSld><p:spTree>{}</p:spTree></p:cSld><p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" "
      "tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" accent3=\"accent3\" accent4=\"accent4\" "
      "accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" folHlink=\"folHlink\"/><p:sldLayoutIdLst>"
      "<p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst></p:sldMaster>",
      kXMLHead, ns, group);
  const std::string layout = fmt::format(
      "{}<p:sldLayout {}><p:cSld name=\"Title and text\"><p:spTree>{}</p:spTree></p:cSld><p:clrMapOvr>"
      "<a:masterClrMapping/></p:clrMapOvr></p:sldLayout>",
      kXMLHead, ns, group);
  // The order of the sldId entries sets the slide order, here rId2 then rId3. The theme's rId4 is
  // not mentioned in this XML; its relationship type identifies it.
  const std::string presentation = fmt::format(
      "{}<p:presentation {}><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>"
      "<p:sldIdLst><p:sldId id=\"256\" r:id=\"rId2\"/><p:sldId id=\"257\" r:id=\"rId3\"/></p:sldIdLst>"
      "<p:sldSz cx=\"9144000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>",
      kXMLHead, ns);
  // One relationship part serves both slides, because they lie in the same folder and the relative
  // target is the same for each.
  const std::string toLayout = exampleRels({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"}});
  return exampleZip({
      {"[Content_Types].xml",
       exampleContentTypes({{"/ppt/presentation.xml", "presentationml.presentation.main+xml"},
                            {"/ppt/slideMasters/slideMaster1.xml", "presentationml.slideMaster+xml"},
                            {"/ppt/slideLayouts/slideLayout1.xml", "presentationml.slideLayout+xml"},
                            {"/ppt/slides/slide1.xml", "presentationml.slide+xml"},
                            {"/ppt/slides/slide2.xml", "presentationml.slide+xml"},
                            {"/ppt/theme/theme1.xml", "theme+xml"}})},
      {"_rels/.rels", exampleRels({{"rId1", "officeDocument", "ppt/presentation.xml"}})},
      {"ppt/presentation.xml", presentation},
      {"ppt/_rels/presentation.xml.rels", exampleRels({{"rId1", "slideMaster", "slideMasters/slideMaster1.xml"},
                                                       {"rId2", "slide", "slides/slide1.xml"},
                                                       {"rId3", "slide", "slides/slide2.xml"},
                                                       {"rId4", "theme", "theme/theme1.xml"}})},
      {"ppt/slideMasters/slideMaster1.xml", master},
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
       exampleRels({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"}, {"rId2", "theme", "../theme/theme1.xml"}})},
      {"ppt/slideLayouts/slideLayout1.xml", layout},
      {"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
       exampleRels({{"rId1", "slideMaster", "../slideMasters/slideMaster1.xml"}})},
      {"ppt/slides/slide1.xml", slide("Quarterly review", "Sales rose 12% on the quarter.")},
      {"ppt/slides/slide2.xml", slide("Next quarter", "Open two new markets.")},
      {"ppt/slides/_rels/slide1.xml.rels", toLayout},
      {"ppt/slides/_rels/slide2.xml.rels", toLayout},
      {"ppt/theme/theme1.xml", theme},
  });
}

// Two pages of text, the first holding the text field buyerName the form
// plan fills.
std::string examplePdf() {
  // Length counts the content bytes alone: the newline put before endstream is not part of it.
  // Taking it from content.size() keeps it right when the text is edited.
  auto stream = [](const std::string& content) {
    return fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content);
  };
  // annots is pasted in directly after the contents reference, so a non-empty value must bring its
  // own leading space.
  auto page = [](int contents, const char* annots) {
    return fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
                       "/Contents {} 0 R{} >>",
                       contents, annots);
  };
  // References such as "5 0 R" count these entries from 1 in the order listed: 1 catalog, 2 page
  // tree, 3 and 4 pages, 5 font, 6 first page's text, 7 form field, 8 second page's text.
  // Inserting an entry anywhere but at the end shifts the later numbers and means rewriting the
  // references. Object 7 is both field and widget, hence its place in the form's Fields and in the
  // first page's Annots.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [7 0 R] /DA (/Helv 0 Tf 0 g) "
      "/DR << /Font << /Helv 5 0 R >> >> >> >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
      page(6, " /Annots [7 0 R]"),
      page(8, ""),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      stream("BT /F1 20 Tf 72 720 Td (Quarterly report) Tj ET\nBT /F1 12 Tf 72 690 Td (Sales rose 12% on the "
             "quarter.) Tj ET\nBT /F1 12 Tf 72 640 Td (Buyer name:) Tj ET"),
      "<< /FT /Tx /T (buyerName) /V () /DA (/Helv 12 Tf 0 g) /Type /Annot /Subtype /Widget "
      "/Rect [160 632 420 656] /F 4 /P 3 0 R >>",
      stream("BT /F1 16 Tf 72 720 Td (Next quarter) Tj ET\nBT /F1 12 Tf 72 690 Td (Open two new markets.) Tj ET"),
  };
  // The second header line is a PDF comment of four bytes above 127, the customary hint to other
  // programs that the file is binary.
  return pdfrender::ClassicPDF(objects, "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
}

const std::vector<ExampleDocument>& exampleDocuments() {
  // A function-local static: the lambda runs once, on the first call, and the list stays unchanged
  // afterwards, so pointers to its elements remain valid while the program runs.
  static const std::vector<ExampleDocument> documents = [] {
    const std::string docx = exampleDocx(), xlsx = exampleXlsx(), pptx = examplePptx(), pdf = examplePdf();
    const std::string word = std::string(kOOXMLType) + "wordprocessingml.document";
    const std::string sheet = std::string(kOOXMLType) + "spreadsheetml.sheet";
    const std::string slides = std::string(kOOXMLType) + "presentationml.presentation";
    // Several names share one content, such as input.docx and report.docx, so each command example
    // can use its own file name without another builder.
    std::vector<ExampleDocument> all = {
        {"input.docx", docx, word},   {"report.docx", docx, word},    {"workbook.xlsx", xlsx, sheet},
        {"book.xlsx", xlsx, sheet},   {"deck.pptx", pptx, slides},    {"report.pdf", pdf, "application/pdf"},
        {"form.pdf", pdf, "application/pdf"}};
    // Without the archive library no package is made: those lines keep the
    // text example.
    std::erase_if(all, [](const ExampleDocument& d) { return d.Bytes.empty(); });
    return all;
  }();
  return documents;
}

}  // namespace

const ExampleDocument* exampleDocument(std::string_view path) {
  // Asked first, so that no document is built when the files are not wanted. Callers cannot tell
  // this null from that of an unknown name.
  if (!staticExampleFilesWanted()) return nullptr;
  for (const ExampleDocument& d : exampleDocuments())
    if (d.Path == path) return &d;
  return nullptr;
}

json exampleFileJSON(const ExampleDocument& document) {
  // The bytes are binary and could not stand in a JSON string as they are. The ordered JSON type
  // keeps base64 ahead of media_type.
  return json{{"base64", strutil::Base64Encode(document.Bytes)}, {"media_type", document.MediaType}};
}

// Keys follow the order of the given paths. Unknown paths are skipped, and a repeated path
// rewrites its own key. When nothing matched, the result is a null pointer rather than an empty
// object, so callers must test it.
std::shared_ptr<json> examplesByPath(std::initializer_list<std::string_view> paths) {
  json out = json::object();
  for (std::string_view path : paths)
    if (const ExampleDocument* d = exampleDocument(path)) out[d->Path] = exampleFileJSON(*d);
  return out.empty() ? nullptr : std::make_shared<json>(std::move(out));
}

}  // namespace sellbox::app::docs
