// The edit engine from plan to bytes: plans decoded and bounded, validation,
// then each engine (text, delimited, workbook, DOCX/PPTX, PDF forms) checked
// for what it writes and for the fault and exact text of what it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>

#include "docs/docs.hpp"
#include "docs/edits/apply_ooxml_text.hpp"
#include "docs/edits/plan_operations.hpp"
#include "docs/package/zip.hpp"
#include "docs/readers/pdf.hpp"
#include "docs/test_support.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::docs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(DocsMarkdownTest, JSONReindentKeepsOrderAndScalarBytes) {
  EXPECT_EQ(reindentJSON(R"({"z":1e2,"a":[],"s":"\"\u00e9\\"})").value(),
            "{\n  \"z\": 1e2,\n  \"a\": [],\n  \"s\": \"\\\"\\u00e9\\\\\"\n}");
  EXPECT_EQ(reindentJSON(" [ 1 , { \"k\" : null } ] \n").value(), "[\n  1,\n  {\n    \"k\": null\n  }\n] \n");
  // Duplicate keys are one JSON value; two values are not.
  EXPECT_TRUE(isOneJSONValue(R"({"a":1,"a":2})"));
  EXPECT_FALSE(isOneJSONValue(R"({"a":1}{"a":2})"));
  EXPECT_FALSE(reindentJSON("{").has_value());
}

TEST(DocsValidateTest, MarkdownYAMLAndDelimitedRules) {
  auto types = [](std::string_view path, std::string_view content) {
    std::vector<std::string> out;
    for (const auto& i : Validate(path, content).Issues) out.push_back(i.Type + ":" + std::to_string(i.Line));
    return out;
  };
  EXPECT_THAT(types("a.yml", "a: 1\n\tb: \"x\ty\"\n# \t\n- a: 2\n"), ElementsAre("yaml_tab_indentation:2"));
  // Syntax as a parser reads it, over every document of the stream.
  EXPECT_THAT(types("a.yaml", "price: [12, 13"), ElementsAre("invalid_yaml:1"));
  EXPECT_THAT(types("a.yaml", "a: 1\n---\nnested: : bad\n"), ElementsAre("invalid_yaml:3"));
  EXPECT_THAT(types("a.yaml", "name: shop\n- item\n"), ElementsAre("invalid_yaml:2"));
  // Keys repeat only within one mapping: each document, and each record of
  // a list, has its own; tabs are allowed where YAML allows them; an alias
  // must name an anchor defined before it in its document.
  const std::vector<std::pair<std::string, std::vector<std::string>>> yaml = {
      {"name: shop\nitems:\n  - pen\n  - {a: [1, 2]}\n---\nname: other\n", {}},
      {"- name: a\n  qty: 1\n- name: b\n  qty: 2\n", {}},
      {"- name: a\n  name: b\n", {"yaml_duplicate_top_level_key:2"}},
      {"a: 1\nb:\n  a: 2\n  c: {a: 3}\n", {}},
      {"note: \"x\ty\"\ntext: |\n  one\n  \ttwo\nk:\tv\n", {}},
      {"base: &b 1\nx: *b\n", {}},
      {"x: *nope\n", {"invalid_yaml:1"}},
      {"a: &b 1\n---\nx: *b\n", {"invalid_yaml:3"}},
      {"k: 1\n&a k: 2\n*a : 3\n", {"yaml_duplicate_top_level_key:2", "yaml_duplicate_top_level_key:3"}},
      {"a:\n  b: 1\n\tc: 2\n", {"yaml_tab_indentation:3"}},
  };
  for (const auto& [text, want] : yaml) EXPECT_EQ(types("a.yaml", text), want) << text;
  const auto alias = Validate("a.yaml", "x: *nope\n").Issues;
  ASSERT_EQ(alias.size(), 1u);
  EXPECT_EQ(alias[0].Message, "YAML syntax error on line 1, column 4: found undefined alias \"nope\"");
  // A record over two physical lines shifts the numbers after it.
  EXPECT_THAT(types("a.csv", "a,b\n\"x\ny\",1\n1\n"), ElementsAre("inconsistent_column_count:3"));
  EXPECT_THAT(types("a.tsv", "a\tb\n1\t2\n"), ElementsAre());
  EXPECT_THAT(types("a.xml", "<a/><b>t</b>"), ElementsAre());
  const auto xml = Validate("a.xml", "<a>&nope;</a>").Issues;
  ASSERT_EQ(xml.size(), 1u);
  EXPECT_THAT(xml[0].Message, HasSubstr("XML syntax error on line 1: "));
}

TEST(DocsValidateTest, AFileThatDoesNotOpenAsItsTypeIsInvalid) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.pdf", "invalid_pdf"}, {"a.docx", "invalid_docx_zip"}, {"a.pptx", "invalid_pptx_zip"},
      {"a.xlsm", "invalid_xlsx_zip"}};
  for (const auto& [path, code] : cases) {
    const ValidationResult r = Validate(path, "not a doc\n");
    EXPECT_FALSE(r.Valid) << path;
    ASSERT_EQ(r.Issues.size(), 1u) << path;
    EXPECT_EQ(r.Issues[0].Type, code);
  }
  // Packages of another format, or of no office document, and binary bytes
  // where text should be: each refused by name, saying what it holds.
  const std::string docx = testing::makeZip({{"word/document.xml", "<w:document/>"}});
  const std::string xlsx = testing::makeZip({{"xl/workbook.xml", "<workbook/>"}});
  const std::string textZip = testing::makeZip({{"notes.txt", "hello"}});
  std::string random;
  for (int i = 0; i < 2000; ++i) random.push_back(static_cast<char>((i * 7919 + 13) % 251));
  struct Case {
    std::string path, content, code, held;
  };
  const std::vector<Case> refused = {
      {"a.xlsx", docx, "invalid_xlsx_zip", "a DOCX document"},
      {"a.docx", xlsx, "invalid_docx_zip", "an XLSX workbook"},
      {"a.pptx", xlsx, "invalid_pptx_zip", "an XLSX workbook"},
      {"a.docx", textZip, "invalid_docx_zip", "a ZIP archive of other files"},
      {"a.docm", docx, "binary_content", "a DOCX document"},
      {"a.zip", textZip, "binary_content", "a ZIP archive"},
      {"a.bin", random, "binary_content", "binary data"},
      {"a.txt", std::string("line\x01\x02\x03\x04\x05\x06\n"), "binary_content", "binary data"},
      {"report", "%PDF-1.4\n1 0 obj\n", "binary_content", "a PDF document"},
      {"a.docx", "%PDF-1.4\n1 0 obj\n", "invalid_docx_zip", "a PDF document"},
      {"a.pdf", xlsx, "invalid_pdf", "an XLSX workbook"},
  };
  for (const Case& c : refused) {
    const auto fault = documentOpenFault(documentType(c.path), c.content);
    ASSERT_TRUE(fault.has_value()) << c.path;
    EXPECT_EQ(fault->Code, c.code) << c.path;
    EXPECT_THAT(fault->Message, HasSubstr(c.held)) << c.path;
    const ValidationResult r = Validate(c.path, c.content);
    EXPECT_FALSE(r.Valid) << c.path;
    ASSERT_FALSE(r.Issues.empty()) << c.path;
    EXPECT_EQ(r.Issues[0].Type, c.code) << c.path;
    if (documentType(c.path).Format == DocumentFormat::Text) {
      EXPECT_EQ(r.Issues.size(), 1u) << c.path;
    }
  }
  EXPECT_THAT(documentOpenFault(documentType("a.xlsx"), docx)->Hint, HasSubstr("the .docx extension"));
  // Latin-1 and escape-coloured logs are text: the text rules judge them.
  EXPECT_FALSE(documentOpenFault(documentType("a.txt"), "caf\xE9 cr\xE8me\n").has_value());
  EXPECT_FALSE(documentOpenFault(documentType("a.log"), "\x1B[31mERROR\x1B[0m x\f\n").has_value());
  // What opens is judged by its own rules.
  const std::string pdf = testing::classicPDF({"<< /Type /Catalog >>"});
  EXPECT_FALSE(documentOpenFault(documentType("a.pdf"), "junk\n" + pdf).has_value());
  // Cut short before its cross-reference, or ending on one that leads to no
  // trailer, it does not.
  for (const std::string& damaged :
       {pdf.substr(0, pdf.find("xref")), std::string("%PDF-1.4\n1 0 obj << >> endobj\nstartxref\n5\n%%EOF\n")}) {
    const auto fault = documentOpenFault(documentType("a.pdf"), damaged);
    ASSERT_TRUE(fault.has_value()) << damaged;
    EXPECT_EQ(fault->Code, "pdf_damaged");
  }
  EXPECT_FALSE(
      documentOpenFault(documentType("a.docx"), testing::makeZip({{"word/document.xml", "<w:document/>"}})).has_value());
  EXPECT_FALSE(documentOpenFault(documentType("a.txt"), "").has_value());
}

TEST(DocsValidateTest, FormulaNamesAndSheetReferences) {
  const std::set<std::string> sheets = {"Data", "Sales Plan"};
  EXPECT_THAT(formulaUnknownNames("Rate*2", {}, sheets), ElementsAre("Rate"));
  EXPECT_THAT(formulaUnknownNames("Rate*2", {"Rate"}, sheets), ElementsAre());
  EXPECT_THAT(formulaUnknownNames("MYFUNC (A1)+IF(A1,\"Total!\",0)", {}, sheets), ElementsAre());
  // The words of a quoted sheet name are no names of their own.
  EXPECT_THAT(formulaUnknownNames("'Sales Plan'!B2", {}, sheets), ElementsAre());
  EXPECT_THAT(formulaUnknownNames("'Q1 Sales'!B2+'Bob''s'!A1+Rate", {}, sheets), ElementsAre("Rate"));
  EXPECT_THAT(formulaUnknownNames("A+XFD+A1+ab12+TRUE+sum+Ab+Ab", {}, sheets), ElementsAre("Ab"));
  // A name is quoted whole, whatever its script or the "?" and "\\" it holds.
  EXPECT_THAT(formulaUnknownNames("\u9500\u552e\u989d*2+Tax?Rate+Rate2\u00e9+\\Net", {}, sheets),
              ElementsAre("Rate2\u00e9", "Tax?Rate", "\\Net", "\u9500\u552e\u989d"));
  // Structured references resolve against the tables and their columns.
  const WorkbookTables tables = {{"TBL", {"V", "UNIT PRICE"}}};
  EXPECT_THAT(formulaUnknownNames("SUM(Tbl[v])+tbl[[#Headers],[Unit Price]]+COUNTA(Tbl[#All])+Tbl", {}, sheets, tables),
              ElementsAre());
  EXPECT_THAT(formulaUnknownNames("SUM(Tbl[w])+Other[v]+[@v]", {}, sheets, tables), ElementsAre("Other", "Tbl[w]"));
  // Numbers with an exponent and names of another workbook name nothing here.
  EXPECT_THAT(formulaUnknownNames("1e-5+3e+2*A1+1.5E10+2e3-Rate", {}, sheets), ElementsAre("Rate"));
  EXPECT_THAT(formulaUnknownNames("[1]Defines!NR_To_A1+'[2]Sales Plan'!Tax+[0]!Rate+Net", {}, sheets),
              ElementsAre("Net"));
}

TEST(DocsValidateTest, PDFLiteralsAndFormFields) {
  EXPECT_EQ(unescapePDFLiteral(R"(a\(b\)\\n\n\q)"), "a(b)\\n\n\\q");
  const std::string pdf =
      "1 0 obj\n<< /FT /Tx /T (Client) /V (Ann\\(B) >>\nendobj\n2 0 obj\n<< /T (Late) /FT /Tx >>\nendobj\n"
      "1 0 obj\n<< /FT /Tx /T (Client) /V (Zed) >>\nendobj\n";
  const PDFFormValidation form = inspectPDFForm(pdf);
  // The field /T before /FT is not listed; object 1's last definition wins.
  ASSERT_EQ(form.Fields.size(), 1u);
  EXPECT_EQ(form.Fields[0].Name, "Client");
  EXPECT_EQ(form.Fields[0].Value, "Zed");
  const PDFObjectSpan span = pdfEnclosingObject(pdf, pdf.find("<< /T (Late)"));
  EXPECT_TRUE(span.Found);
  EXPECT_EQ(span.Key, "2 0");
  EXPECT_FALSE(pdfEnclosingObject(pdf, pdf.find("endobj") + 7).Found);
}

TEST(DocsApplyTest, PlanDecodingIsLenientButTyped) {
  auto plan = ParseApplyPlan(
      R"({"Version":"docs-plan/v1","version":"docs-plan/v1","x":[1],"operations":[{"OP":"set_cell","row":3,"rows":[["a"]],"values":null}]})");
  ASSERT_TRUE(plan.has_value()) << plan.error().Message;
  EXPECT_EQ(plan->Version, "docs-plan/v1");
  ASSERT_EQ(plan->Operations.size(), 1u);
  EXPECT_EQ(plan->Operations[0].Op, "set_cell");
  EXPECT_EQ(plan->Operations[0].Row, 3);
  // Keys match without case; the last spelling in the document wins.
  EXPECT_EQ(ParseApplyPlan(R"({"operations":[{"OLD":"a","old":"b"}]})")->Operations[0].Old, "b");
  EXPECT_EQ(ParseApplyPlan(R"({"operations":[{"old":"b","OLD":"a"}]})")->Operations[0].Old, "a");
  // Neither loses an edit in silence: the repeated and the unknown keys are named.
  EXPECT_THAT(plan->Warnings, ElementsAre(HasSubstr("docs apply plan: key \"version\" is given twice"),
                                          HasSubstr("unknown key \"x\" is ignored")));
  EXPECT_THAT(ParseApplyPlan(R"({"operatons":[],"operations":[{},{"text":"a","Text":"b"}]})")->Warnings,
              ElementsAre(HasSubstr("docs apply plan operation 2: key \"Text\" is given twice"),
                          HasSubstr("unknown key \"operatons\" is ignored; did you mean \"operations\"?")));
  // Read in one pass: a null operation, a null field, a key nothing reads
  // (its value passed over) and letter case keep the meaning a tree gives.
  auto mixed = ParseApplyPlan(
      R"({"operations":[null,{"Op":"append_rows","sheet":null,"extra":{"a":[1,{"b":2}]},"ROWS":[["a"],[]],"value":7.50}]})");
  ASSERT_TRUE(mixed.has_value()) << mixed.error().Message;
  ASSERT_EQ(mixed->Operations.size(), 2u);
  EXPECT_TRUE(mixed->Operations[0].Given.empty());
  const ApplyOperation& rows = mixed->Operations[1];
  EXPECT_EQ(rows.Given, (std::vector<std::string>{"op", "extra", "rows", "value"}));
  EXPECT_EQ(rows.Rows, (std::vector<std::vector<std::string>>{{"a"}, {}}));
  EXPECT_EQ(rows.Value, "7.5");
  EXPECT_EQ(rows.ValueKind, ApplyOperation::ValueType::Number);
  for (const char* bad : {R"({"operations":[{"row":"3"}]})", R"({"operations":[{"values":[1]}]})",
                          R"({"operations":[{"row":1.5}]})", "[]", "{} {}"}) {
    auto r = ParseApplyPlan(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Message.starts_with("decode docs apply plan: ")) << r.error().Message;
  }
  // A number no double holds is named, never stored as 0 or infinity; a
  // zero written any way is one.
  const std::pair<const char*, const char*> numbers[] = {
      {"1e-400", "holds the number 1e-400, too small for a number to hold"},
      {"-0.5e-999", "holds the number -0.5e-999, too small"},
      {"1e400", "holds the number 1e400, beyond the range"},
      {"0e-999", ""},
      {"-0.000", ""},
      {"4.9e-324", ""},
  };
  for (const auto& [number, fault] : numbers) {
    auto r = ParseApplyPlan(std::string(R"({"operations":[{"op":"set_cell","value":)") + number + "}]}");
    if (*fault == '\0') {
      EXPECT_TRUE(r.has_value()) << number;
    } else {
      ASSERT_FALSE(r.has_value()) << number;
      EXPECT_THAT(r.error().Message, HasSubstr(std::string("operation 1 field \"value\" ") + fault)) << number;
    }
  }
}

// A plan is bounded as a document's own JSON is: in depth, and in what its
// decoded form holds; the value of a key nothing reads is passed over.
TEST(DocsApplyTest, PlanJSONIsBoundedInDepthAndSize) {
  auto nested = [](const char* key, std::size_t levels) {
    return std::string("{\"operations\":[{\"op\":\"x\"}],\"") + key + "\":" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  const std::string deepRefusal = "decode docs apply plan: JSON arrays and objects nest past 100000 levels";
  // The root object and the key's value: 100,000 levels in all.
  auto atBound = ParseApplyPlan(nested("deep", 99999));
  ASSERT_TRUE(atBound.has_value()) << atBound.error().Message;
  EXPECT_THAT(atBound->Warnings, ElementsAre(HasSubstr("unknown key \"deep\" is ignored")));
  for (const std::size_t levels : {std::size_t{100000}, std::size_t{1000000}}) {
    const auto past = ParseApplyPlan(nested("deep", levels));
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().Message, deepRefusal);
  }
  // 300,000 empty rows are held as rows; the same under a key nothing
  // reads cost nothing.
  std::string rows;
  for (int i = 0; i < 300000; ++i) rows += i ? ",[]" : "[]";
  const auto held = ParseApplyPlan("{\"operations\":[{\"op\":\"insert_rows\",\"rows\":[" + rows + "]}]}");
  ASSERT_FALSE(held.has_value());
  EXPECT_THAT(held.error().Message, HasSubstr("decode docs apply plan: the plan expands past the budget of 64 MiB"));
  const auto skipped = ParseApplyPlan("{\"operations\":[{\"op\":\"insert_rows\",\"extra\":[" + rows + "]}]}");
  ASSERT_TRUE(skipped.has_value()) << skipped.error().Message;
  EXPECT_EQ(skipped->Operations[0].Given, (std::vector<std::string>{"op", "extra"}));
}

// A plan of many operations decodes to the operations it names, in order:
// the workbook it gives equals the one the same operations built in code give.
TEST(DocsApplyTest, ALargePlanGivesTheWorkbookItsOperationsGive) {
  const std::string pkg = testing::makeZip(
      {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"Data\" r:id=\"rId1\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
       {"xl/worksheets/sheet1.xml",
        "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>"}});
  std::string json = "{\"version\":\"docs-plan/v1\",\"operations\":[";
  std::vector<ApplyOperation> built;
  for (int i = 0; i < 64000; ++i) {
    ApplyOperation op;
    op.Op = "set_cell";
    op.Cell = std::string(1, static_cast<char>('B' + i % 10)) + std::to_string(2 + i / 10);
    op.Value = i % 3 == 0 ? std::to_string(i) : "v " + std::to_string(i);
    op.Given = {"op", "cell", "value"};
    json += std::string(i ? "," : "") + "{\"op\":\"set_cell\",\"cell\":\"" + op.Cell + "\",\"value\":\"" + op.Value +
            "\"}";
    built.push_back(std::move(op));
  }
  json += "]}";
  const auto plan = ParseApplyPlan(json);
  ASSERT_TRUE(plan.has_value()) << plan.error().Message;
  ASSERT_EQ(plan->Operations.size(), built.size());
  EXPECT_EQ(plan->Operations[63999].Cell, "K6401");
  const auto fromPlan = applyXLSX(pkg, plan->Operations);
  const auto fromCode = applyXLSX(pkg, built);
  ASSERT_TRUE(fromPlan.has_value() && fromCode.has_value());
  auto sheet = [](const std::string& bytes) {
    return readZipEntry(*ZipArchive::Open(bytes), "xl/worksheets/sheet1.xml").value_or("");
  };
  const std::string written = sheet(*fromPlan);
  EXPECT_EQ(written, sheet(*fromCode));
  EXPECT_THAT(written, HasSubstr("<c r=\"J6401\" t=\"inlineStr\"><is><t>v 63998</t></is></c><c r=\"K6401\"><v>63999</v></c></row></sheetData>"));
}

// A workbook plan read through from its text hands each operation to the
// edit as it is read again, into one record: every kind of field comes
// back as it was given and none is left from the one before, and a refusal
// still names its operation.
TEST(DocsApplyTest, AWorkbookPlanAppliesAsItsOperationsDo) {
  const std::string pkg = testing::makeZip(
      {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"Data\" r:id=\"rId1\"/><sheet name=\"Two\" r:id=\"rId2\"/>"
                           "</sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId2\" Target=\"worksheets/sheet2.xml\"/></Relationships>"},
       {"xl/worksheets/sheet1.xml",
        "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>"},
       {"xl/worksheets/sheet2.xml", "<worksheet><sheetData/></worksheet>"}});
  const std::string sha = strutil::SHA256Hex(pkg);
  auto planOf = [&](const std::string& operations) {
    return "{\"version\":\"docs-plan/v1\",\"source_sha256\":\"" + sha + "\",\"operations\":[" + operations + "]}";
  };
  const std::string first = "{\"op\":\"set_cell\",\"sheet\":\"Two\",\"cell\":\"B2\",\"value\":1.5}";
  const std::string second = "{\"op\":\"set_cell\",\"cell\":\"C1\",\"value\":true}";
  const std::string text = planOf(
      first + "," + second +
      ",{\"op\":\"insert_rows\",\"row\":1,\"rows\":[[\"a\",\"\"],[],[\"a long text past any short-string room\"]]},"
      "{\"op\":\"set_formula\",\"target\":\"Data\",\"cell\":\"D1\",\"formula\":\"=A1*2\",\"value\":\"2\"},"
      "{\"op\":\"add_column\",\"column\":\"B\",\"name\":\"N\",\"values\":[\"x\",\"y\"]},"
      "{\"op\":\"append_rows\",\"rows\":[[\"z\"]]},"
      "{\"op\":\"rename_sheet\",\"sheet\":\"Two\",\"name\":\"Three\"}");
  auto plan = ParseApplyPlan(text);
  ASSERT_TRUE(plan.has_value()) << plan.error().Message;
  const auto direct = applyXLSX(pkg, plan->Operations);
  const auto applied = Apply("book.xlsx", pkg, *plan, "out.xlsx");
  ASSERT_TRUE(direct.has_value() && applied.has_value()) << (applied ? direct.error().Message : applied.error().Message);
  EXPECT_EQ(applied->Bytes, *direct);
  EXPECT_EQ(applied->Result.OperationCount, 7);
  const Document book = namedDocument("book.xlsx", pkg);
  const auto read = ReadApplyPlan(text, "xlsx");
  ASSERT_TRUE(read.has_value()) << read.error().Message;
  EXPECT_EQ(read->OperationCount, 7u);
  const auto streamed = Apply(book, *read, "out.xlsx");
  ASSERT_TRUE(streamed.has_value()) << streamed.error().Message;
  EXPECT_EQ(streamed->Bytes, *direct);

  // The third of four fails: the refusal names it by its place, the plan
  // held or read again from its text.
  ApplyOperation bad;
  bad.Op = "set_cell";
  bad.Cell = "nowhere";
  bad.Value = "1";
  bad.Given = {"op", "cell", "value"};
  plan->Operations.resize(2);
  plan->Operations.push_back(bad);
  plan->Operations.push_back(plan->Operations[0]);
  EXPECT_EQ(Apply("book.xlsx", pkg, *plan, "out.xlsx").error().Message,
            "docs apply plan operation 3 (set_cell): set_cell requires A1 cell");
  const auto failing =
      ReadApplyPlan(planOf(first + "," + second + ",{\"op\":\"set_cell\",\"cell\":\"nowhere\",\"value\":\"1\"}," + first), "xlsx");
  ASSERT_TRUE(failing.has_value()) << failing.error().Message;
  const auto refused = Apply(book, *failing, "out.xlsx");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Fault, PlanFault::Edit);
  EXPECT_EQ(refused.error().Message, "docs apply plan operation 3 (set_cell): set_cell requires A1 cell");
}

TEST(DocsApplyTest, DelimitedWriterQuotesExactlyTheRiskyFields) {
  EXPECT_EQ(writeDelimited({{"a", "", "b,c", "q\"", " s", "\\.", "\xC2\xA0nb", "x\ty"}, {}}, ','),
            "a,,\"b,c\",\"q\"\"\",\" s\",\"\\.\",\"\xC2\xA0nb\",x\ty\n\n");
  EXPECT_EQ(writeDelimited({{"x\ty", "z"}}, '\t'), "\"x\ty\"\tz\n");
}

TEST(DocsApplyTest, TextReplaceKeepsLineEnds) {
  ApplyOperation op;
  op.Op = "replace_text";
  op.Old = "a";
  op.Text = "b";
  EXPECT_EQ(applyText("x.md", "a a\r\na\r\n", {op}).value(), "b a\r\na\r\n");
  op.ReplaceAll = true;
  EXPECT_EQ(applyText("x.md", "a a\r\na\r\n", {op}).value(), "b b\r\nb\r\n");
  op.Old = "";
  EXPECT_EQ(applyText("x.md", "a", {op}).error().Message, "replace_text requires old");
}

// A section's block runs to the next heading outside code, so an edit of it
// takes its fences whole.
TEST(DocsApplyTest, BlockEditsTakeFencedCodeWhole) {
  const std::string md = "# Intro\nhi\n## Setup\n````sh\n# install\n```\n# still code\n````\n~~~\n# conf\n~~~\n"
                         "## Next\nend\n";
  ApplyOperation op;
  op.Op = "delete_block";
  op.Target = "h2";
  EXPECT_EQ(applyText("x.md", md, {op}).value(), "# Intro\nhi\n## Next\nend\n");
  op.Op = "replace_block";
  op.Text = "## Setup\nnone";
  EXPECT_EQ(applyText("x.md", md, {op}).value(), "# Intro\nhi\n## Setup\nnone\n## Next\nend\n");
  op.Op = "insert_after";
  op.Text = "after";
  EXPECT_EQ(applyText("x.md", md, {op}).value(), md.substr(0, md.find("## Next")) + "after\n## Next\nend\n");
  // The code's own lines are no targets.
  op.Target = "h4";
  EXPECT_THAT(applyText("x.md", md, {op}).error().Message, HasSubstr("target not found: h4"));
}

std::string sheetOf(const std::string& xlsx) {
  auto zip = ZipArchive::Open(xlsx);
  return readZipEntry(*zip, "xl/worksheets/sheet1.xml").value();
}

std::string book(const std::string& sheet) {
  return testing::makeZip({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
                           {"xl/_rels/workbook.xml.rels",
                            "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
                           {"xl/worksheets/sheet1.xml", sheet}});
}

TEST(DocsApplyTest, WorkbookCellWritesAndDimensions) {
  ApplyOperation set;
  set.Op = "set_cell";
  set.Cell = "b2";
  set.Value = "a&b";
  // Empty sheet data takes the row; a dimension lands after sheetPr.
  EXPECT_EQ(sheetOf(applyXLSX(book("<worksheet><sheetPr/><sheetData/></worksheet>"), {set}).value()),
            "<worksheet><sheetPr/><dimension ref=\"A1:B2\"/><sheetData><row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is><t>"
            "a&amp;b</t></is></c></row></sheetData></worksheet>");
  set.Value = "0042";
  EXPECT_EQ(sheetOf(applyXLSX(book("<worksheet><dimension ref=\"A1\"/><sheetData><row r=\"2\"><c r=\"B2\" s=\"4\" "
                                   "t=\"s\"><v>0</v></c></row></sheetData></worksheet>"),
                              {set})
                        .value()),
            "<worksheet><dimension ref=\"A1:B2\"/><sheetData><row r=\"2\"><c r=\"B2\" s=\"4\" t=\"inlineStr\"><is><t>"
            "0042</t></is></c></row></sheetData></worksheet>");
  for (const char* text : {"nan", "inf", "0x10", "1e5x"}) {
    set.Value = text;
    EXPECT_THAT(sheetOf(applyXLSX(book("<worksheet><sheetData/></worksheet>"), {set}).value()),
                HasSubstr("t=\"inlineStr\"")) << text;
  }
  set.Value = "-1.5";
  EXPECT_THAT(sheetOf(applyXLSX(book("<worksheet><sheetData/></worksheet>"), {set}).value()),
              HasSubstr("<c r=\"B2\"><v>-1.5</v></c>"));
  ApplyOperation col;
  col.Op = "add_column";
  col.Values = {"v1", ""};
  EXPECT_EQ(sheetOf(applyXLSX(book("<worksheet><sheetData><row r=\"1\"><c r=\"D1\"><v>1</v></c></row></sheetData>"
                                   "</worksheet>"),
                              {col})
                        .value()),
            "<worksheet><dimension ref=\"A1:E3\"/><sheetData><row r=\"1\"><c r=\"D1\"><v>1</v></c></row><row r=\"2\">"
            "<c r=\"E2\" t=\"inlineStr\"><is><t>v1</t></is></c></row><row r=\"3\"><c r=\"E3\" t=\"inlineStr\"><is><t>"
            "</t></is></c></row></sheetData></worksheet>");
  ApplyOperation rename;
  rename.Op = "rename_sheet";
  rename.Sheet = "Nope";
  rename.Name = "X";
  EXPECT_EQ(applyXLSX(book("<worksheet/>"), {rename}).error().Message, "worksheet not found: Nope; the workbook's sheets are \"S\"");
  EXPECT_THAT(applyXLSX("not a zip", {set}).error().Message, HasSubstr("read xlsx package: "));
}

// Each engine's refusal says what it refused, whatever words its message
// holds (an old text of another fault's words among them), and where its
// message already names the operation, which.
TEST(DocsApplyTest, EveryEngineSaysWhatItRefused) {
  auto op = [](std::string kind, std::string cell = {}, std::string target = {}) {
    ApplyOperation o;
    o.Op = std::move(kind);
    o.Cell = std::move(cell);
    o.Target = std::move(target);
    o.Sheet = o.Target;
    o.Name = "X";
    o.Value = "1";
    return o;
  };
  const std::string docx = testing::makeZip(
      {{"word/document.xml", "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>hi</w:t></w:r></w:p></w:body>"
                             "</w:document>"}});
  const std::string array = book(
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><f t=\"array\" ref=\"A1:A2\">1</f><v>1</v></c></row>"
      "</sheetData></worksheet>");
  struct Case {
    const char* name;
    std::expected<std::string, EditRefusal> got;
    EditFault fault;
    std::size_t operation;
  };
  const Case cases[] = {
      {"text old", applyText("x.md", "hi", {replaceTextOp("target not found: unsupported", "x")}),
       EditFault::TargetText, 0},
      {"text block", applyText("x.md", "# a\n", {op("delete_block", "", "h9")}), EditFault::Target, 0},
      {"text kind", applyText("x.md", "hi", {op("set_cell", "A1")}), EditFault::Unsupported, 0},
      {"csv kind", applyDelimited("a\n", ',', {replaceTextOp("a", "b")}), EditFault::Unsupported, 0},
      {"csv cell", applyDelimited("a\n", ',', {op("set_cell", "nowhere")}), EditFault::Refused, 0},
      {"sheet", applyXLSX(book("<worksheet/>"), {op("rename_sheet", "", "Nope")}), EditFault::Sheet, 0},
      {"xlsx kind", applyXLSX(array, {replaceTextOp("a", "b")}), EditFault::Unsupported, 0},
      {"xlsx array", applyXLSX(array, {op("set_cell", "B1", "S"), op("set_cell", "A2", "S")}), EditFault::Refused, 2},
      {"docx old", applyOOXMLText("docx", docx, {replaceTextOp("pdf field", "x")}), EditFault::TargetText, 0},
      {"docx kind", applyOOXMLText("docx", docx, {op("set_cell", "A1")}), EditFault::Unsupported, 0},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().Fault, c.fault) << c.name << ": " << c.got.error().Message;
    EXPECT_EQ(c.got.error().Operation, c.operation) << c.name << ": " << c.got.error().Message;
  }
  // Through a plan, the refusal names the operation and keeps what it refused.
  const std::string text = "# a\nhi\n";
  const auto plan = ReadApplyPlan("{\"version\":\"docs-plan/v1\",\"source_sha256\":\"" + strutil::SHA256Hex(text) +
                                      "\",\"operations\":[{\"op\":\"replace_text\",\"old\":\"hi\",\"text\":\"yo\"},"
                                      "{\"op\":\"delete_block\",\"target\":\"h9\"}]}",
                                  "md");
  ASSERT_TRUE(plan.has_value()) << plan.error().Message;
  const auto refused = Apply(namedDocument("x.md", text), *plan, "out.md");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Fault, PlanFault::Edit);
  EXPECT_EQ(refused.error().Edit, EditFault::Target);
  EXPECT_EQ(refused.error().Message, "docs apply plan operation 2 (delete_block): delete_block target not found: h9");
}

TEST(DocsApplyTest, NoteDrawingsMoveWithTheirCells) {
  auto note = [](int row, int col, const std::string& anchor) {
    return "<x:ClientData ObjectType=\"Note\"><x:Anchor>" + anchor + "</x:Anchor><x:Row>" + std::to_string(row) +
           "</x:Row><x:Column>" + std::to_string(col) + "</x:Column></x:ClientData>";
  };
  const std::string vml = "<xml>" + note(0, 0, "1, 15, 0, 2, 3, 15, 4, 16") + note(2, 1, "2, 15, 1, 10, 4, 15, 5, 4") +
                          "</xml>";
  const std::string xlsx = testing::makeZip(
      {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
       {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"3\"><c r=\"B3\"><v>1</v></c></row></sheetData>"
                                    "<legacyDrawing r:id=\"rId2\"/></worksheet>"},
       {"xl/worksheets/_rels/sheet1.xml.rels",
        "<Relationships><Relationship Id=\"rId2\" Type=\"http://x/relationships/vmlDrawing\" "
        "Target=\"../drawings/vmlDrawing1.vml\"/></Relationships>"},
       {"xl/drawings/vmlDrawing1.vml", vml}});
  auto drawing = [](const std::string& out) {
    return readZipEntry(*ZipArchive::Open(out), "xl/drawings/vmlDrawing1.vml").value();
  };
  // The note on the third row moves down, its box with it; the one above stays as written.
  ApplyOperation rows;
  rows.Op = "insert_rows";
  rows.Row = 2;
  rows.Rows = {{"x"}};
  EXPECT_EQ(drawing(applyXLSX(xlsx, {rows}).value()),
            "<xml>" + note(0, 0, "1, 15, 0, 2, 3, 15, 4, 16") +
                "<x:ClientData ObjectType=\"Note\"><x:Anchor>2, 15, 2, 10, 4, 15, 6, 4</x:Anchor><x:Row>3</x:Row>"
                "<x:Column>1</x:Column></x:ClientData></xml>");
  ApplyOperation col;
  col.Op = "add_column";
  col.Column = "B";
  col.Name = "h";
  EXPECT_EQ(drawing(applyXLSX(xlsx, {col}).value()),
            "<xml>" + note(0, 0, "1, 15, 0, 2, 3, 15, 4, 16") +
                "<x:ClientData ObjectType=\"Note\"><x:Anchor>3, 15, 1, 10, 5, 15, 5, 4</x:Anchor><x:Row>2</x:Row>"
                "<x:Column>2</x:Column></x:ClientData></xml>");
}

TEST(DocsApplyTest, PackagesAreRewrittenInOrderAndRunsOnlyMatchText) {
  const std::string doc =
      "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t xml:space=\"preserve\">Fish &amp; chips</w:t></w:r>"
      "<w:r><w:t>half</w:t></w:r><w:r><w:t>way</w:t></w:r></w:p></w:body></w:document>";
  const std::string pkg = testing::makeZip({{"b.txt", "keep"}, {"word/document.xml", doc}, {"a.txt", "also"}});
  ApplyOperation op;
  op.Op = "replace_text";
  op.Old = "& chips";
  op.Text = "<and> \"peas\"";
  const auto out = applyOOXMLText("docx", pkg, {op});
  ASSERT_TRUE(out.has_value()) << out.error().Message;
  const auto zip = ZipArchive::Open(*out);
  EXPECT_THAT(zip->Names(), ElementsAre("b.txt", "word/document.xml", "a.txt"));
  EXPECT_THAT(readZipEntry(*zip, "word/document.xml").value(),
              HasSubstr("<w:t xml:space=\"preserve\">Fish &lt;and&gt; &#34;peas&#34;</w:t>"));
  for (const char* old : {"w:body", "preserve"}) {
    op.Old = old;
    EXPECT_EQ(applyOOXMLText("docx", pkg, {op}).error().Message, "replace_text target text not found") << old;
  }
  // Text a reader shows as one, written in two runs: the new text takes the
  // first run's place, the second keeps its element and loses its text.
  op.Old = "lfwa";
  op.Text = "-";
  EXPECT_THAT(readZipEntry(*ZipArchive::Open(applyOOXMLText("docx", pkg, {op}).value()), "word/document.xml").value(),
              HasSubstr("<w:r><w:t>ha-</w:t></w:r><w:r><w:t>y</w:t></w:r>"));
}

// A plan edits its parts as its operations would one plan each: every
// operation finds the text the ones before it left, across runs, breaks,
// text boxes and parts, and refuses as it would alone.
TEST(DocsApplyTest, APlanEditsAsItsOperationsDoOneByOne) {
  const std::string body =
      "<w:document xmlns:w=\"urn:w\" xmlns:mc=\"urn:mc\" "
      "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"><w:body>"
      "<w:p><w:r><w:t>Fish &amp; chips</w:t></w:r><w:r><w:br/></w:r><w:r><w:t>half</w:t></w:r><w:r><w:tab/></w:r>"
      "<w:r><w:t>way</w:t></w:r><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wps:txbx>"
      "<w:txbxContent><w:p><w:r><w:t>box text</w:t></w:r></w:p></w:txbxContent></wps:txbx></w:drawing></mc:Choice>"
      "<mc:Fallback><w:pict><w:txbxContent><w:p><w:r><w:t>box text</w:t></w:r></w:p></w:txbxContent></w:pict>"
      "</mc:Fallback></mc:AlternateContent></w:r><w:r><w:t>end</w:t></w:r></w:p>"
      "<w:p><w:r><w:t xml:space=\"preserve\">price </w:t></w:r><w:r><w:t>10</w:t></w:r>"
      "<w:fldSimple w:instr=\"DATE\"><w:r><w:t>1 Jan</w:t></w:r></w:fldSimple></w:p>"
      "<w:p><w:r><w:t>odd</w:t><w:br><w:x/></w:br><w:t>break</w:t></w:r></w:p></w:body></w:document>";
  const std::string header = "<w:hdr xmlns:w=\"urn:w\"><w:p><w:r><w:t>price 10</w:t></w:r></w:p></w:hdr>";
  const std::string pkg = testing::makeZip({{"word/document.xml", body}, {"word/header1.xml", header}});
  auto replace = [](std::string old, std::string text, bool all = false) {
    return replaceTextOp(std::move(old), std::move(text), all);
  };
  auto parts = [](const std::string& zip) { return readZipEntries(*ZipArchive::Open(zip)).value(); };
  // The package after each operation alone, or the refusal the failing one
  // gives alone, numbered as in the plan.
  auto oneByOne = [&](const std::vector<ApplyOperation>& ops) -> std::expected<std::string, std::string> {
    std::string at = pkg;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      auto done = applyOOXMLText("docx", at, {ops[i]});
      if (!done) {
        std::string why = done.error().Message;
        const std::string alone = "replace_text operation 1:";
        if (why.starts_with(alone)) why.replace(0, alone.size(), "replace_text operation " + std::to_string(i + 1) + ":");
        return std::unexpected(why);
      }
      at = std::move(*done);
    }
    return at;
  };
  const std::vector<ApplyOperation> edits = {
      replace("chips\nhalf", "peas"),     replace("peas\tway", "a b\tc"), replace("box text", "Box", true),
      replace("price 10", "cost 9 ", true), replace("Box", "box"),        replace("cost", "price"),
      replace("cend", "c!"),              replace("Fish", "Fish"),         replace("odd", "even"),
  };
  std::vector<std::vector<ApplyOperation>> plans = {
      edits,
      {replace("chips", "x"), replace("10", "12"), replace("121 Jan", "x")},           // crosses the field after an edit
      {replace("half", ""), replace("\n\t", "x")},                                  // only a break and a tab left
      {replace("Fish", "Cod"), replace("odd\nbreak", "x")},                          // a break holding an element
      {replace("way", "road"), replace("way", "road")},                             // no longer there
  };
  // Enough whole walks that later operations search through the text's
  // index: text an edit made, the first of several occurrences where an
  // edited paragraph comes first, text too short to index, the index again
  // after a part read anew, text an edit removed.
  std::vector<ApplyOperation> indexed(24, replace("break", "break"));
  for (const auto& e : {replace("Fish", "price 10 Fish"), replace("price 10", "P"), replace("price 10", "Q"),
                        replace("P Fish", "Cod"), replace("10", "11"), replace("box", "Box", true),
                        replace("odd", "even")}) {
    indexed.push_back(e);
  }
  indexed.insert(indexed.end(), 24, replace("break", "break"));
  for (const auto& e : {replace("Cod &", "Hake &"), replace("Box text", "box text", true), replace("price 11", "cost")}) {
    indexed.push_back(e);
  }
  plans.push_back(indexed);
  indexed.push_back(replace("price 1", "x"));
  plans.push_back(indexed);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const auto whole = applyOOXMLText("docx", pkg, plans[i]);
    const auto alone = oneByOne(plans[i]);
    ASSERT_EQ(whole.has_value(), alone.has_value()) << i << ": " << (whole ? alone.error() : whole.error().Message);
    if (whole) {
      EXPECT_EQ(parts(*whole), parts(*alone)) << i;
    } else {
      EXPECT_EQ(whole.error().Message, alone.error()) << i;
    }
  }
  const std::string edited = readZipEntry(*ZipArchive::Open(applyOOXMLText("docx", pkg, edits).value()),
                                          "word/document.xml").value();
  // The text box's anchor stays between the words on either side of it;
  // the tab old and new text both hold stays the tab element it was.
  EXPECT_THAT(edited, HasSubstr("<w:r><w:t>Fish &amp; a b</w:t></w:r><w:r></w:r><w:r><w:t></w:t></w:r>"
                                "<w:r><w:tab/></w:r><w:r><w:t>c</w:t></w:r><w:r><mc:AlternateContent>"));
  EXPECT_THAT(edited, HasSubstr("</mc:AlternateContent></w:r><w:r><w:t>!</w:t></w:r></w:p>"));
  EXPECT_THAT(edited, HasSubstr("<w:t>box</w:t></w:r></w:p></w:txbxContent></wps:txbx></w:drawing></mc:Choice>"
                                "<mc:Fallback><w:pict><w:txbxContent><w:p><w:r><w:t>box</w:t>"));
  EXPECT_THAT(edited, HasSubstr("<w:t xml:space=\"preserve\">price 9 </w:t></w:r><w:r><w:t></w:t>"));
  EXPECT_THAT(edited, HasSubstr("<w:t>even</w:t>"));
  const auto broken = applyOOXMLText("docx", pkg, plans[3]);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message,
            "replace_text would leave malformed XML in word/document.xml: XML syntax error on line 1: mismatched tag");
}

// Marks stay between the words they stood between through every edit of a
// plan, whether the part's map follows the edits or is read again.
TEST(DocsApplyTest, MarksKeepTheirPlaceThroughAPlan) {
  const std::string doc =
      "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>Alpha beta</w:t></w:r>"
      "<w:r><w:footnoteReference w:id=\"1\"/></w:r><w:r><w:t xml:space=\"preserve\"> gamma </w:t></w:r>"
      "<w:commentRangeStart w:id=\"0\"/><w:r><w:t>delta</w:t></w:r><w:commentRangeEnd w:id=\"0\"/>"
      "<w:r><w:t xml:space=\"preserve\"> beta end</w:t></w:r></w:p></w:body></w:document>";
  const std::string pkg = testing::makeZip({{"word/document.xml", doc}});
  const std::vector<ApplyOperation> ops = {replaceTextOp("beta", "BETA!", true), replaceTextOp("gamma delta", "gamma Delta"),
                                           replaceTextOp("Alpha BETA!", "Alpha"), replaceTextOp("Delta BETA!", "Delta, beta")};
  auto edited = applyOOXMLText("docx", pkg, ops);
  ASSERT_TRUE(edited.has_value()) << edited.error().Message;
  const std::string xml = readZipEntry(*ZipArchive::Open(*edited), "word/document.xml").value();
  // The shown words and the marks, in the order the part holds them.
  std::string order;
  for (std::size_t i = 0; i < xml.size();) {
    if (xml.compare(i, 4, "<w:t") == 0 && (xml[i + 4] == '>' || xml[i + 4] == ' ')) {
      const std::size_t from = xml.find('>', i) + 1, to = xml.find("</w:t>", from);
      order += xml.substr(from, to - from);
      i = to;
    } else if (xml.compare(i, 21, "<w:footnoteReference ") == 0) {
      order += "[fn]";
      ++i;
    } else if (xml.compare(i, 21, "<w:commentRangeStart ") == 0 || xml.compare(i, 19, "<w:commentRangeEnd ") == 0) {
      order += xml[i + 15] == 'S' ? "[c" : "c]";
      ++i;
    } else {
      ++i;
    }
  }
  EXPECT_EQ(order, "Alpha[fn] gamma [cDeltac], beta end");
  // A word on both sides of a mark changed is refused, naming it.
  auto moved = applyOOXMLText("docx", pkg, {replaceTextOp("beta gamma", "one two")});
  ASSERT_FALSE(moved.has_value());
  EXPECT_THAT(moved.error().Message, HasSubstr("changes the words on both sides of the reference to footnote 1 "
                                               "(w:footnoteReference), which stands after \"beta\""));
}

// Every element that holds runs as one unit keeps its words through an
// edit: one inside it changes them, one that would move words across its
// edge or leave it empty is refused naming it; a field's words are never
// edited at all. Each kind of the table is built here around "our site".
TEST(DocsApplyTest, EveryContainerKeepsItsWords) {
  const std::map<std::string_view, std::function<std::string(const std::string&)>> wrap = {
      {"hyperlink", [](const std::string& r) { return "<w:hyperlink w:anchor=\"b\">" + r + "</w:hyperlink>"; }},
      {"smartTag", [](const std::string& r) { return "<w:smartTag w:element=\"place\">" + r + "</w:smartTag>"; }},
      {"customXml", [](const std::string& r) { return "<w:customXml w:element=\"client\">" + r + "</w:customXml>"; }},
      {"sdt", [](const std::string& r) { return "<w:sdt><w:sdtPr/><w:sdtContent>" + r + "</w:sdtContent></w:sdt>"; }},
      {"dir", [](const std::string& r) { return "<w:dir w:val=\"rtl\">" + r + "</w:dir>"; }},
      {"bdo", [](const std::string& r) { return "<w:bdo w:val=\"rtl\">" + r + "</w:bdo>"; }},
      {"bookmarkStart",
       [](const std::string& r) { return "<w:bookmarkStart w:id=\"1\" w:name=\"b\"/>" + r + "<w:bookmarkEnd w:id=\"1\"/>"; }},
      {"fldChar",
       [](const std::string& r) {
         return "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>DOCPROPERTY Client</w:instrText></w:r>"
                "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" + r + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
       }},
      {"fldSimple", [](const std::string& r) { return "<w:fldSimple w:instr=\"DOCPROPERTY Client\">" + r + "</w:fldSimple>"; }},
      {"hlinkClick", [](const std::string&) {
         return std::string("<a:r><a:rPr><a:hlinkClick r:id=\"rId1\"/></a:rPr><a:t>our </a:t></a:r>"
                            "<a:r><a:rPr b=\"1\"><a:hlinkClick r:id=\"rId1\"/></a:rPr><a:t>site</a:t></a:r>");
       }},
      {"fld", [](const std::string&) { return std::string("<a:fld id=\"{1}\" type=\"datetime\"><a:t>our site</a:t></a:fld>"); }},
  };
  for (const ooxmledit::OOXMLContainerKind& kind : ooxmledit::kOOXMLContainers) {
    const auto held = wrap.find(kind.Element);
    ASSERT_NE(held, wrap.end()) << kind.Element;
    const bool deck = kind.Part == OOXMLText::Slide;
    const std::string part = deck ? "ppt/slides/slide1.xml" : "word/document.xml";
    const auto run = [&](const std::string& t) {
      return deck ? "<a:r><a:t>" + t + "</a:t></a:r>" : "<w:r><w:t xml:space=\"preserve\">" + t + "</w:t></w:r>";
    };
    const std::string paragraph = run("Visit ") + held->second(run("our site")) + run(" today.");
    const std::string xml =
        deck ? "<p:sld xmlns:a=\"a\" xmlns:p=\"p\" xmlns:r=\"r\"><p:txBody><a:p>" + paragraph + "</a:p></p:txBody></p:sld>"
             : "<w:document xmlns:w=\"urn:w\"><w:body><w:p>" + paragraph + "</w:p></w:body></w:document>";
    const std::string pkg = testing::makeZip({{part, xml}});
    const bool computed = kind.How == ooxmledit::OOXMLContainerKind::Holds::Computed;
    const std::string named = computed ? " field" : std::string(kind.Name);
    for (const auto& [old, text, words] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"our", "my", "my site"}, {"Visit our", "See our", "our site"}, {"site today", "site now", "our site"},
             {"our site", "the shop", "the shop"}, {"Visit our", "See my", ""}, {"site today", "page now", ""},
             {"our site", "", ""}, {"Visit our site today.", "See the shop now!", ""}}) {
      const auto out = applyOOXMLText(deck ? "pptx" : "docx", pkg, {replaceTextOp(old, text)});
      if (words.empty() || (computed && words != "our site")) {
        ASSERT_FALSE(out.has_value()) << kind.Element << ": " << old;
        EXPECT_THAT(out.error().Message, HasSubstr(named)) << kind.Element << ": " << old;
        continue;
      }
      ASSERT_TRUE(out.has_value()) << kind.Element << ": " << old << ": " << out.error().Message;
      const std::string edited = readZipEntry(*ZipArchive::Open(*out), part).value();
      // The words the part holds between the first run and the last.
      const std::string r = deck ? "a:r>" : "w:r>";
      const std::size_t from = edited.find("</" + r) + r.size() + 2;
      const std::string within = edited.substr(from, edited.rfind("<" + r) - from);
      std::string inside;
      const std::string t = deck ? "<a:t" : "<w:t";
      for (std::size_t at = within.find(t); at != std::string::npos; at = within.find(t, at + 1)) {
        if (within[at + 4] != '>' && within[at + 4] != ' ') continue;
        const std::size_t text0 = within.find('>', at) + 1;
        inside += within.substr(text0, within.find('<', text0) - text0);
      }
      EXPECT_EQ(inside, words) << kind.Element << ": " << old << "\n" << edited;
    }
  }
}

TEST(DocsApplyTest, TextAFieldComputesIsRefusedByTheFieldsInstruction) {
  auto run = [](const std::string& inner) { return "<w:r>" + inner + "</w:r>"; };
  auto mark = [&](const char* type) { return run(std::string("<w:fldChar w:fldCharType=\"") + type + "\"/>"); };
  // An IF field whose instruction holds a DOCPROPERTY field, then plain
  // text, an empty simple field and a simple DATE field.
  const std::string doc =
      "<w:document xmlns:w=\"urn:w\"><w:body><w:p>" + mark("begin") + run("<w:instrText>IF </w:instrText>") +
      mark("begin") + run("<w:instrText xml:space=\"preserve\"> DOCPROPERTY Client </w:instrText>") +
      mark("separate") + run("<w:t>Acme</w:t>") + mark("end") +
      run("<w:instrText> = &quot;&quot; &quot;none&quot; &quot;known&quot;</w:instrText>") + mark("separate") +
      run("<w:t>known</w:t>") + mark("end") + run("<w:t>plain known Acme</w:t>") +
      "<w:fldSimple w:instr=\"PAGE\"/><w:fldSimple w:instr=\" DATE \\@ &quot;d MMM&quot; \">" +
      run("<w:t>1 Jan</w:t>") + "</w:fldSimple>" + run("<w:t>after</w:t>") + "</w:p></w:body></w:document>";
  const std::string pkg = testing::makeZip({{"word/document.xml", doc}});
  // The DOCPROPERTY field lies in the IF field's instruction, which shows
  // nothing: "Acme" is found in the plain text after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Acme", ""},
      {"known Acme", ""},
      {"known", "lies in the result of the IF field"},
      {"knownplain", "crosses the result of the IF field"},
      {"1 Jan", "lies in the result of the DATE field (instruction \"DATE \\\\@ \\\"d MMM\\\"\")"},
      {"1 Janafter", "crosses the result of the DATE field"},
      {"plain", ""},
      {"after", ""},
  };
  for (const auto& [old, field] : cases) {
    ApplyOperation op;
    op.Op = "replace_text";
    op.Old = old;
    op.Text = "x";
    const auto out = applyOOXMLText("docx", pkg, {op});
    if (field.empty()) {
      EXPECT_TRUE(out.has_value()) << old << ": " << out.error().Message;
      continue;
    }
    ASSERT_FALSE(out.has_value()) << old;
    EXPECT_THAT(out.error().Message, ::testing::StartsWith("replace_text operation 1: the text \"" + old + "\" in word/document.xml"));
    EXPECT_THAT(out.error().Message, HasSubstr(field)) << out.error().Message;
  }
  ApplyOperation every;
  every.Op = "replace_text";
  every.Old = "Acme";
  every.Text = "Beta";
  every.ReplaceAll = true;
  const std::string edited = readZipEntry(*ZipArchive::Open(applyOOXMLText("docx", pkg, {every}).value()),
                                          "word/document.xml").value();
  EXPECT_THAT(edited, HasSubstr("<w:t>Acme</w:t>"));
  EXPECT_THAT(edited, HasSubstr("<w:t>plain known Beta</w:t>"));
}

}  // namespace
}  // namespace sellbox::docs

namespace sellbox::docs {
namespace {

TEST(DocsMarkdownTest, PackageRenderings) {
  const std::string tbl = "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>h</w:t></w:r></w:p></w:tc></w:tr><w:tr><w:tc><w:p><w:r>"
                          "<w:t>v</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
  const std::string docx = testing::makeZip(
      {{"word/document.xml", "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>Body</w:t></w:r></w:p>" + tbl +
                                 "<w:p><w:r><w:t>Between</w:t></w:r></w:p>" + tbl + "</w:body></w:document>"}});
  const std::string md = ReadMarkdown("r.docx", docx).Markdown;
  // Each table where it stands among the paragraphs.
  EXPECT_EQ(md, "## 文档内容\n\nBody\n\n### 表格 1\n\n| h |\n| --- |\n| v |\n\nBetween\n\n### 表格 2\n\n"
                "| h |\n| --- |\n| v |");

  const std::string xlsx = testing::makeZip(
      {{"xl/workbook.xml", "<workbook><sheets><sheet name=\" \" r:id=\"rId1\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
       {"xl/worksheets/sheet1.xml",
        "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c></row></sheetData>"
        "</worksheet>"}});
  EXPECT_EQ(ReadMarkdown("b.xlsx", xlsx).Markdown, "## Sheet: Sheet 1\n\n| a |\n| --- |");
  const MarkdownResult empty = ReadMarkdown("e.pptx", testing::makeZip({{"ppt/presentation.xml", "<p/>"}}));
  EXPECT_EQ(empty.Markdown, "");
  EXPECT_EQ(empty.CharCount, 0);
  EXPECT_EQ(empty.LineCount, 0);
  const std::string pdf =
      "%PDF-1.4\n1 0 obj\n<< /Length 3 >>\nstream\nabc\nendstream\nendobj\n2 0 obj\n<< /Length 3 >>\nstream\nxyz\n"
      "endstream\nendobj\n3 0 obj\n<< /Length 20 >>\nstream\nBT (Third) Tj ET\nendstream\nendobj\n";
  EXPECT_TRUE(ReadMarkdown("p.pdf", pdf).Markdown.starts_with("## 第 1 页\n\nThird")) << ReadMarkdown("p.pdf", pdf).Markdown;
}

}  // namespace
}  // namespace sellbox::docs

namespace sellbox::docs {
namespace {

using testing::classicPDF;

TEST(DocsApplyTest, PDFFieldUpdatesAppendTheObjectsAndAnXrefSection) {
  // Two fields share the partial name Name, under Ship and under Bill.
  auto form = [](const std::string& acroForm) {
    return classicPDF({"<< /Type /Catalog /AcroForm << /Fields [2 0 R 3 0 R]" + acroForm + " >> >>",
                       "<< /T (Ship) /Kids [4 0 R] >>", "<< /T (Bill) /Kids [5 0 R] >>",
                       "<< /Subtype /Widget /FT /Tx /T (Name) /Parent 2 0 R /Rect [0 0 90 12] >>",
                       "<< /Subtype /Widget /FT /Tx /T (Name) /Parent 3 0 R /Rect [0 0 90 12] /V (old) >>"});
  };
  const std::string pdf = form(" /DA (/Helv 9 Tf 0 g)");
  ApplyOperation op;
  op.Op = "set_pdf_field";
  op.Field = "Bill.Name";
  op.Value = "a$1 (x)";
  const auto out = applyPDF(pdf, {op});
  ASSERT_TRUE(out.has_value()) << out.error().Message;
  ASSERT_TRUE(out->starts_with(pdf));
  const std::string tail = out->substr(pdf.size());
  EXPECT_TRUE(tail.starts_with("5 0 obj\n<<")) << tail;
  EXPECT_THAT(tail, HasSubstr("/V (a$1 \\(x\\))"));
  EXPECT_THAT(tail, HasSubstr("xref\n5 1\n"));
  // The widget had no appearance and the form no font resources: the
  // standard font and a new appearance drawing the value with it take the
  // next free objects.
  EXPECT_THAT(tail, HasSubstr("6 0 obj\n<< /BaseFont /Helvetica"));
  EXPECT_THAT(tail, HasSubstr("/AP << /N 7 0 R >>"));
  EXPECT_THAT(tail, HasSubstr("7 0 obj\n<< /BBox [ 0 0 90 12 ]"));
  EXPECT_THAT(tail, HasSubstr("/SbHelv 9 Tf 0 g"));
  EXPECT_THAT(tail, HasSubstr("(a$1 \\(x\\)) Tj"));
  EXPECT_THAT(tail, HasSubstr("trailer\n<< /Size 8 "));
  EXPECT_THAT(tail, ::testing::Not(HasSubstr("NeedAppearances")));
  const std::size_t sx = out->rfind("startxref\n");
  EXPECT_EQ(out->substr(std::stoul(out->substr(sx + 10)), 4), "xref");
  EXPECT_THAT(tail, HasSubstr("/Prev " + std::to_string(pdf.find("xref\n0 6"))));
  // A second value replaces the first in a further update of the same object.
  op.Value = "b";
  const auto again = applyPDF(*out, {op});
  ASSERT_TRUE(again.has_value()) << again.error().Message;
  auto listed = [](const std::string& bytes) {
    std::vector<std::string> names;
    for (const PDFField& f : inspectPDFForm(bytes).Fields) names.push_back(f.QualifiedName + "=" + f.Value);
    return names;
  };
  EXPECT_THAT(listed(*again), ElementsAre("Ship.Name=", "Bill.Name=b"));
  // Without a default appearance the value is still drawn, in the standard
  // font fitted to the box, and no viewer is left to draw it.
  const std::string bare = form("");
  const auto drawn = applyPDF(bare, {op});
  ASSERT_TRUE(drawn.has_value()) << drawn.error().Message;
  EXPECT_THAT(drawn->substr(bare.size()), HasSubstr("(b) Tj"));
  EXPECT_THAT(drawn->substr(bare.size()), ::testing::Not(HasSubstr("NeedAppearances")));
  struct Refusal {
    std::string field, message;
  };
  const std::vector<Refusal> refusals = {
      {"Name", "pdf field name \"Name\" matches several fields (Bill.Name, Ship.Name): give one's fully qualified name"},
      {"bill.name", "pdf field not found: bill.name"},
      {"ill.Name", "pdf field not found: ill.Name"},
  };
  for (const Refusal& r : refusals) {
    op.Field = r.field;
    EXPECT_EQ(applyPDF(pdf, {op}).error().Message, r.message);
    EXPECT_EQ(applyPDF(pdf, {op}).error().Fault, EditFault::PDFField) << r.field;
  }
  // A cross-reference the reader has to rebuild gives no safe place for the update.
  std::string broken = pdf;
  broken.replace(broken.rfind("startxref\n") + 10, std::string::npos, "9\n%%EOF\n");
  op.Field = "Bill.Name";
  EXPECT_THAT(applyPDF(broken, {op}).error().Message, HasSubstr("set_pdf_field cannot update a damaged PDF"));
  EXPECT_EQ(applyPDF(broken, {op}).error().Fault, EditFault::PDFDamaged);
}

TEST(DocsApplyTest, PDFFormsAreReadThroughTheirFieldTree) {
  // A parent field lends its type to its named kid; a field whose only kid
  // is a widget is itself the terminal field, here named in UTF-16 hex.
  const std::string pdf = classicPDF({"<< /Type /Catalog /AcroForm << /Fields [2 0 R 3 0 R] >> >>",
                                      "<< /T (addr) /FT /Tx /Kids [4 0 R] >>",
                                      "<< /FT /Btn /T <FEFF004F004B> /V /Off /Kids [5 0 R] >>",
                                      "<< /T ( street ) /V (Main \\(1\\)) /Parent 2 0 R >>",
                                      "<< /Subtype /Widget /Parent 3 0 R /AS /Off /AP << /N << /Yes 6 0 R /Off 6 0 R >> >> >>",
                                      "<< /Length 0 >>\nstream\n\nendstream"});
  auto listed = [](const std::string& bytes) {
    std::vector<std::string> out;
    for (const PDFField& f : inspectPDFForm(bytes).Fields) {
      out.push_back(f.Name + "|" + f.Type + "|" + f.Value + "|" + f.QualifiedName);
    }
    return out;
  };
  EXPECT_THAT(listed(pdf), ElementsAre("street|Tx|Main (1)|addr.street", "OK|Btn|Off|OK"));
  ApplyOperation op;
  op.Op = "set_pdf_field";
  op.Field = "OK";
  // A button takes one of its states, with or without the name's slash.
  for (const char* value : {"Yes", "/Yes"}) {
    op.Value = value;
    const auto out = applyPDF(pdf, {op});
    ASSERT_TRUE(out.has_value()) << out.error().Message;
    EXPECT_TRUE(out->starts_with(pdf));
    EXPECT_THAT(listed(*out), ElementsAre("street|Tx|Main (1)|addr.street", "OK|Btn|Yes|OK"));
    EXPECT_THAT(out->substr(pdf.size()), HasSubstr("/AS /Yes"));
  }
  op.Value = "\xE2\x9C\x93";
  EXPECT_EQ(applyPDF(pdf, {op}).error().Message, "pdf field OK takes one of its states (Off, Yes), not \"\xE2\x9C\x93\"");
}

}  // namespace
}  // namespace sellbox::docs
