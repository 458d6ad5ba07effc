// Fuzzes the workbook, word and deck readers on the XML of their parts: the
// input's first byte picks the part, the rest is its content in an
// otherwise sound package, read and validated by every view.
#include <cstdint>

#include "docs_fuzz_support.hpp"

namespace d = sellbox::docs;
namespace f = sellbox::docsfuzz;

namespace {

// The sheet's r:id is looked up in kRels, where rId1 leads to the worksheet part. The id has to
// stay the same in both strings, or the workbook no longer reaches its sheet.
const char* const kWorkbook =
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)";
// The target is relative to the xl/ directory, so it names the entry xl/worksheets/sheet1.xml used
// in targets().
const char* const kRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
// A1 has type "s", so its 0 is an index into the shared strings and reads as "Widget" from
// kShared. B1 carries a formula with a structured table reference next to its stored value 1; none
// of the packages below holds a table part.
const char* const kSheet =
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><f>SUM(Tbl[v])</f><v>1</v></c></row></sheetData></worksheet>)";
const char* const kShared =
    R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>Widget</t></si></sst>)";
const char* const kDocument =
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Sales</w:t></w:r></w:p></w:body></w:document>)";
const char* const kSlide =
    R"(<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>Deck</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>)";

// Path only selects the document type by its extension. Part must equal the name of one entry in
// Parts: packageWith replaces the bytes of a matching entry and leaves the package unchanged when
// none matches.
struct Target {
  const char* Path;
  const char* Part;
  std::vector<d::ZipEntry> Parts;
};

// Built on the first call and shared by all later inputs. packageWith takes the parts by value, so
// filling in the fuzzed bytes never alters this table.
const std::vector<Target>& targets() {
  // The position in this list is what an input's first byte selects, so reordering or inserting
  // entries changes what a saved input exercises. The third package leaves out the shared strings,
  // so there A1's index has no string table behind it.
  static const std::vector<Target> t = {
      {"f.xlsx", "xl/worksheets/sheet1.xml",
       {{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels}, {"xl/worksheets/sheet1.xml", kSheet},
        {"xl/sharedStrings.xml", kShared}}},
      {"f.xlsx", "xl/sharedStrings.xml",
       {{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels}, {"xl/worksheets/sheet1.xml", kSheet},
        {"xl/sharedStrings.xml", kShared}}},
      {"f.xlsx", "xl/workbook.xml",
       {{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kRels}, {"xl/worksheets/sheet1.xml", kSheet}}},
      {"f.docx", "word/document.xml", {{"word/document.xml", kDocument}}},
      {"f.pptx", "ppt/slides/slide1.xml", {{"ppt/slides/slide1.xml", kSlide}}},
  };
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // With five targets a first byte of 7 picks index 2, the workbook part. The size check above
  // must come first, since an empty input has no byte to read.
  const Target& t = targets()[data[0] % targets().size()];
  const std::string_view part(reinterpret_cast<const char*>(data) + 1, size - 1);
  // An input of one byte is valid too: it replaces the chosen part with empty content.
  f::readAndValidate(t.Path, f::packageWith(t.Parts, t.Part, part));
  return 0;
}
