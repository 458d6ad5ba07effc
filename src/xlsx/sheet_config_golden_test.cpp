/*
 * Runs small JSON texts through decodeXLSXConfig and compares one line of text per case, either
 * the decoded configuration or the exact refusal message. A successful result is flattened by
 * scgShow, so a single string comparison covers names, flags, headers and rows together. The cases
 * hold no state between them, and new ones can be added to the table without touching the loop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xlsx/sheet_config_writer.hpp"

namespace sellbox::xlsx {
namespace {

// The configuration as one line: each sheet's members, headers and rows in
// their compact JSON text.
std::string scgShow(const Config& c) {
  std::string out;
  for (const auto& s : c.Sheets) {
    // Two flag letters stand between the bars: "F-" means frozen panes without wrapped text, and
    // "--" means neither.
    out += "[" + s.Name + "|" + (s.FreezePanes ? "F" : "-") + (s.WrapText ? "W" : "-") + "|";
    for (const auto& h : s.Headers) out += h.dump() + ",";
    out += "|";
    // Cell(r) turns the row's vector into one JSON array, so an empty row prints as [] and can be
    // told from no row.
    for (const auto& r : s.Rows) out += Cell(r).dump() + ",";
    out += "]";
  }
  return out;
}

// Two cases pin the order of the checks: name 2 with rows [1] is refused for its name whichever
// key comes first. Another shows that an earlier duplicate is dropped unchecked: the list holding
// the name [] gives no refusal, because a later "Sheets" replaces it.
TEST(SheetConfigGoldenTest, ReadsAndRefuses) {
  struct Case {
    const char* text;
    std::string want;  // scgShow of the result, or the refusal
  };
  const std::vector<Case> cases = {
      {"null", ""},
      {"{}", ""},
      {R"({"sheets":null})", ""},
      {R"({"SHEETS":[{"Name":"a","name":"b","freeze_panes":true,"Wrap_Text":true,"headers":["h",1,null,{"x":2}],)"
       R"("rows":[[1,"x",null],null,[]],"extra":{}},null,{}]})",
       R"([b|FW|"h",1,null,{"x":2},|[1,"x",null],[],[],][|--||][|--||])"},
      {R"({"sheets":[{"name":null,"freeze_panes":null,"headers":null,"rows":null}]})", R"([|--||])"},
      {"[1]", R"(cannot decode array into config (want object))"},
      {R"("x")", R"(cannot decode string into config (want object))"},
      {R"({"sheets":{}})", R"(cannot decode object into field config.sheets (want array))"},
      {R"({"sheets":"x"})", R"(cannot decode string into field config.sheets (want array))"},
      {R"({"sheets":[{"name":"a"},7]})", R"(cannot decode number into sheets[1] (want object))"},
      {R"({"sheets":[{"name":"a"},{"name":1}]})", R"(cannot decode number into field sheets[1].name (want string))"},
      {R"({"sheets":[{"name":"a"},{"name":[]}],"Sheets":[{"name":"b"}]})", R"([b|--||])"},
      {R"({"sheets":[{"freeze_panes":"yes"}]})",
       R"(cannot decode string into field sheets[0].freeze_panes (want boolean))"},
      {R"({"sheets":[{"wrap_text":0}]})", R"(cannot decode number into field sheets[0].wrap_text (want boolean))"},
      {R"({"sheets":[{"headers":{}}]})", R"(cannot decode object into field sheets[0].headers (want array))"},
      {R"({"sheets":[{"rows":"x"}]})", R"(cannot decode string into field sheets[0].rows (want array))"},
      {R"({"sheets":[{"name":"a"},{"rows":[[],null,1,"x"]}]})",
       R"(cannot decode number into sheets[1].rows[2] (want array))"},
      {R"({"sheets":[{"name":2,"rows":[1]}]})", R"(cannot decode number into field sheets[0].name (want string))"},
      {R"({"sheets":[{"rows":[1],"name":2}]})", R"(cannot decode number into field sheets[0].name (want string))"},
      {R"({"sheets":[{"rows":[1],"freeze_panes":2}]})",
       R"(cannot decode number into field sheets[0].freeze_panes (want boolean))"},
      {"{", R"(unexpected end of JSON input)"},
      {R"({"sheets":[]} x)", R"(invalid character 'x' looking for beginning of value)"},
  };
  for (const auto& c : cases) {
    auto got = decodeXLSXConfig(c.text);
    // Success and refusal share one string, so an unexpected refusal shows its message in the
    // failure output.
    const std::string text = got ? scgShow(*got) : got.error().Text();
    EXPECT_EQ(text, c.want) << c.text;
  }
}

}  // namespace
}  // namespace sellbox::xlsx
